// The simulcast switches of the session and the paced pass that the engine may ask for.

#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "session/rtp_session_client.h"
#include "simulcast/simulcast_requester.h"
#include "simulcast/simulcast_responser.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

class SessionSimulcast : public test::CVirtualClockTest {
protected:
    static IRTPSessionClient* Create(QRTPSessionType type)
    {
        QRTPInit();
        QRTPSessionParams params;
        params.sessionType = type;
        IRTPSessionClient* session = QRTPCreateRTPSessionClient(params, false);
        session->IncreaseReference();
        return session;
    }
};

TEST_F(SessionSimulcast, AnUnknownScrVersionIsReportedAndStillUsedByBothSides)
{
    IRTPSessionClient* session = Create(QRTP_SESSION_VIDEO);
    const auto context = dynamic_cast<CRTPSessionClient*>(session)->Context();
    const auto requester = context->GetSimulcastRequester().lock();
    const auto responser = context->GetSimulcastResponser().lock();
    ASSERT_NE(requester, nullptr);
    ASSERT_NE(responser, nullptr);
    for (const uint8_t version : {1, 2, 3, 4, 5, 6}) {
        const test::CTraceCapture trace;
        EXPECT_EQ(session->SetSorvikSCRVersion(version), QRTP_ERR_NOERR);
        const bool known = version != 2 && version != 6;
        EXPECT_EQ(trace.Count("QRTP_ASSERT failed: QRTP_ERR_NOERR == res"), known ? 0U : 1U) << int{version};
        EXPECT_EQ(requester->GetSCRVersion(), version);
        EXPECT_EQ(responser->GetSCRVersion(), version);
    }
    session->DecreaseReference();
}

TEST_F(SessionSimulcast, OnlyPacedSessionsRunAPassOnTheirSendingThread)
{
    for (const QRTPSessionType type : {QRTP_SESSION_AUDIO, QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE}) {
        IRTPSessionClient* session = Create(type);
        EXPECT_EQ(session->RunModeOnSendThread(), type == QRTP_SESSION_AUDIO ? QRTP_ERR_INVALID_PARAM : QRTP_ERR_NOERR);
        session->DecreaseReference();
    }
}

} // namespace
} // namespace qrtp
