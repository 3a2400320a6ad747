// The streams that a session builds, and what their owners' deleter leaves behind.

#include "base/ssrc_registry.h"
#include "channel/rtp_stream.h"
#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "session/rtp_session_client.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

constexpr uint32_t kRemoteSsrc = 0x5EED0001;
constexpr CodecInfo kOpus{CODEC_TYPE_AUDIO_FIRST, 111, 48000};

class SessionStreams : public test::CVirtualClockTest {
protected:
    SessionStreams() { Make(QRTP_SESSION_AUDIO); }
    ~SessionStreams() override { Release(); }

    void Make(QRTPSessionType type)
    {
        Release();
        QRTPSessionParams params;
        params.sessionType = type;
        m_interface = QRTPCreateRTPSessionClient(params, false);
        if (m_interface == nullptr)
            return;
        m_interface->IncreaseReference();
        m_session = dynamic_cast<CRTPSessionClient*>(m_interface);
    }
    void Release()
    {
        if (m_interface != nullptr)
            m_interface->DecreaseReference();
        m_interface = nullptr;
        m_session = nullptr;
    }

    IRTPSessionClient* m_interface = nullptr;
    CRTPSessionClient* m_session = nullptr;
};

TEST_F(SessionStreams, ARemoteStreamIsBuiltOnceAndItsSsrcIsInUseWhileItLives)
{
    bool created = false;
    auto first = m_session->BuildRemoteStream(kRemoteSsrc, kOpus, created);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    EXPECT_TRUE(IsSSRCInUse(kRemoteSsrc));
    auto again = m_session->BuildRemoteStream(kRemoteSsrc, kOpus, created);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(created);
    EXPECT_EQ(m_session->GetRemoteStream(kRemoteSsrc), first);

    first.reset();
    again.reset();
    EXPECT_EQ(m_session->GetRemoteStream(kRemoteSsrc), nullptr);
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
}

TEST_F(SessionStreams, AStreamOfACollidingSsrcIsTracedAndBuiltAllTheSame)
{
    const test::CTraceCapture trace(kTraceWarning);
    const uint32_t local = GenerateSSRC();
    auto sending = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
    ASSERT_NE(sending, nullptr);
    auto receiving = m_session->BuildRemoteStream(local, kOpus);
    ASSERT_NE(receiving, nullptr);
    EXPECT_NE(receiving, sending);
    EXPECT_TRUE(trace.Contains("BuildRemoteStream, local and remote SSRC collision!!! ssrc=" + std::to_string(local)));
}

TEST_F(SessionStreams, ADyingStreamLeavesTheNewerStreamOfItsSsrcAlone)
{
    auto older = m_session->BuildRemoteStream(kRemoteSsrc, kOpus);
    ASSERT_NE(older, nullptr);
    // A BYE takes the stream out of the map while a channel still holds it; the SSRC then comes back.
    m_session->OnRecvBYE(kRemoteSsrc);
    auto newer = m_session->BuildRemoteStream(kRemoteSsrc, kOpus);
    ASSERT_NE(newer, nullptr);
    ASSERT_NE(newer, older);

    older.reset();
    EXPECT_EQ(m_session->GetRemoteStream(kRemoteSsrc), newer);
    EXPECT_TRUE(IsSSRCInUse(kRemoteSsrc));
    newer.reset();
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
}

TEST_F(SessionStreams, AStreamThatOutlivesItsSessionOnlyFreesItsSsrc)
{
    auto receiving = m_session->BuildRemoteStream(kRemoteSsrc, kOpus);
    const uint32_t local = GenerateSSRC();
    auto sending = m_session->BuildStream(local, kOpus.clockRate, STREAM_OUT);
    ASSERT_NE(receiving, nullptr);
    ASSERT_NE(sending, nullptr);
    Release();
    receiving.reset();
    sending.reset();
    EXPECT_FALSE(IsSSRCInUse(kRemoteSsrc));
    // A freed local SSRC can be reserved again.
    EXPECT_TRUE(RegisterGeneratedSSRC(local));
    RemoveSSRC(local);
}

TEST_F(SessionStreams, StreamsAreFoundInTheirDirectionOnly)
{
    auto stream = m_session->BuildStream(GenerateSSRC(), 48000, STREAM_OUT);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(m_session->GetStream(stream->GetSSRC(), STREAM_OUT), stream);
    EXPECT_EQ(m_session->GetStream(stream->GetSSRC(), STREAM_IN), nullptr);
    EXPECT_EQ(m_session->GetStream(stream->GetSSRC(), STREAM_NONE), nullptr);
}

} // namespace
} // namespace qrtp
