/*
 * Creates sessions through the public factory call and checks what each one leaves behind in
 * shared, process-wide state: the trace, the network indicator and the RTCP thread. Sessions come
 * back with a reference count of zero, so each test takes a reference and drops it to destroy what
 * it made. That shared state must be clear again afterwards, because later tests look at the same
 * singletons.
 */
#include "base/thread_singleton.h"
#include "qrtp/qrtp.h"
#include "send/network_indicator.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::CTraceCapture;

class SessionFactory : public test::CVirtualClockTest {};

IRTPSessionClient* Create(QRTPSessionType type, bool freshApi = false, bool enableRTCP = true)
{
    QRTPSessionParams params;
    params.sessionType = type;
    params.enableRTCP = enableRTCP;
    return QRTPCreateRTPSessionClient(params, freshApi);
}

TEST_F(SessionFactory, UnknownTypesMakeNothingAndTraceNothing)
{
    const CTraceCapture trace;
    for (const bool freshApi : {false, true}) {
        EXPECT_EQ(Create(QRTP_SESSION_UNKNOWN, freshApi), nullptr);
        EXPECT_EQ(Create(static_cast<QRTPSessionType>(6), freshApi), nullptr);
    }
    EXPECT_EQ(trace.Count(), 0U);
}

TEST_F(SessionFactory, TypesAreTracedByTheirTagAndRegisteredUntilTheLastRelease)
{
    struct Case {
        QRTPSessionType type;
        const char* tag;
    };
    for (const Case c :
         {Case{QRTP_SESSION_AUDIO, "[CheckPoint][Audio]"}, Case{QRTP_SESSION_AUDIO_SLIDE, "[CheckPoint][Audio_Slide]"},
          Case{QRTP_SESSION_VIDEO, "[CheckPoint][Video]"}, Case{QRTP_SESSION_SCREEN_SHARE, "[CheckPoint][ScreenShare]"},
          Case{QRTP_SESSION_GAMESTATE, "[CheckPoint][Gamestate]"}}) {
        // A capture for each case restarts the counts, so one type's lines cannot satisfy the
        // check of the next.
        const CTraceCapture trace;
        IRTPSessionClient* session = Create(c.type);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(trace.Count(c.tag), 1U) << c.tag;
        EXPECT_TRUE(trace.Contains("QRTPCreateRTPSessionClient RTP Session is created for session="));
        // Registered once by the factory: a second registration is refused.
        EXPECT_FALSE(CNetworkIndicatorImp::Instance().RegisterSessionClient(session));
        EXPECT_TRUE(CNetworkIndicatorImp::Instance().IsStarted());

        // The count goes from 0 to 1 and back to 0, which destroys the session; the pointer must
        // not be used after the decrease.
        EXPECT_EQ(session->IncreaseReference(), 1U);
        EXPECT_EQ(session->DecreaseReference(), 0U);
        EXPECT_FALSE(CNetworkIndicatorImp::Instance().IsStarted());
        EXPECT_EQ(trace.Count("::Uninit"), 1U);
    }
}

TEST_F(SessionFactory, WithTheMaskBelowInfoTheSessionIsMadeWithoutTheLine)
{
    const CTraceCapture trace(kTraceWarning);
    IRTPSessionClient* session = Create(QRTP_SESSION_AUDIO);
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(trace.Contains("[CheckPoint]"));
    // This pair is what frees the session. Without it the session would stay registered with the
    // indicator.
    session->IncreaseReference();
    session->DecreaseReference();
}

TEST_F(SessionFactory, TheRtcpThreadEndsWithTheLastSession)
{
    IRTPSessionClient* first = Create(QRTP_SESSION_AUDIO);
    // Made without RTCP, yet it alone must keep the thread alive once the first session is gone.
    IRTPSessionClient* second = Create(QRTP_SESSION_AUDIO, false, false);
    first->IncreaseReference();
    second->IncreaseReference();
    EXPECT_NE(GetRTCPThread(), nullptr);
    first->DecreaseReference();
    EXPECT_NE(GetRTCPThread(), nullptr);
    second->DecreaseReference();
    EXPECT_EQ(GetRTCPThread(), nullptr);
    EXPECT_FALSE(CNetworkIndicatorImp::Instance().IsStarted());
}

} // namespace
} // namespace qrtp
