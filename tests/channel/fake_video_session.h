/*
 * Gives channel tests a session whose paced sending is real while its wire stays fake. The
 * constructor fills the outbound configuration with the codecs, the token bucket and, if asked, a
 * started scheduler, which the pacing context shares. Streams are built to suit the session type
 * and entered in the local or remote map by direction. WaitForSendingThread and OnSendingThread
 * line a test up with the scheduler's thread, which the destructor stops.
 */
#pragma once

#include "channel/as_stream.h"
#include "channel/rtp_channel_video.h"
#include "channel/video_stream.h"
#include "fake_channel_session.h"
#include "send/pacing_test_support.h"
#include "send/smooth_send_scheduler.h"
#include "send/token_bucket.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <memory>

namespace qrtp::test {

/// A video or screen-share session as its channels see it: the fake session's wire and sinks, with a real paced-send
/// scheduler on its own "smoothsend" thread, ticking on the virtual clock, and a session token bucket.
class CFakeVideoSession : public CFakeChannelSession {
public:
    static constexpr uint8_t kH264PayloadType = 96;
    static constexpr uint8_t kAV1PayloadType = 98;
    static constexpr uint32_t kVideoClockRate = 90000;
    /// The session bucket paces well above what the tests send.
    static constexpr uint32_t kSessionRate = 4'000'000;

    explicit CFakeVideoSession(QRTPSessionType type, bool withScheduler = true) : CFakeChannelSession(type)
    {
        RegisterCodec(CODEC_TYPE_H264, kH264PayloadType, kVideoClockRate);
        RegisterCodec(CODEC_TYPE_AV1, kAV1PayloadType, kVideoClockRate);
        COutboundConfig& outbound = Context().GetOutboundConfig();
        outbound.SetPacketizationMode(1);
        outbound.SetVideoTokenBucket(m_sessionBucket);
        m_pacing->sessionType = type;
        m_pacing->hasRtx = false;
        m_pacing->hasFec = false;
        // Scheduler() returns an empty pointer from here on, and OnSendingThread, which
        // dereferences it, must not be called.
        if (!withScheduler)
            return;
        m_scheduler = std::make_shared<CSmoothSendingScheduler>(outbound.GetFecBandwidthProbingContext());
        EXPECT_EQ(m_scheduler->Start(type == QRTP_SESSION_SCREEN_SHARE ? "smoothsend_s" : "smoothsend", true,
                                     kThreadTypeSmoothSend),
                  QRTP_ERR_NOERR);
        outbound.SetScheduler(m_scheduler);
        m_pacing->scheduler = m_scheduler;
    }
    ~CFakeVideoSession() override
    {
        // The outbound configuration and the pacing context were given the scheduler too, so its
        // end is not left to the release of `m_scheduler`. In the destructor's body the bucket and
        // the pacing context still exist while the thread winds down.
        if (m_scheduler)
            m_scheduler->Stop();
    }

    std::shared_ptr<CRTPStream> BuildStream(uint32_t ssrc, uint32_t clockRate, StreamDirection direction) override
    {
        std::shared_ptr<CRTPStream> stream;
        if (Context().GetSessionType() == QRTP_SESSION_SCREEN_SHARE)
            stream = std::make_shared<CASStream>(*this, ssrc, clockRate, direction);
        else
            stream = std::make_shared<CVideoStream>(*this, ssrc, clockRate, direction);
        // Incoming streams must land in the remote map, because BuildRemoteStream searches there.
        CRTPStreamMap& map = direction == STREAM_OUT ? Context().GetLocalStreamMap() : Context().GetRemoteStreamMap();
        map.AddStream(ssrc, stream);
        return stream;
    }
    std::shared_ptr<CRTPStream> BuildRemoteStream(uint32_t ssrc, const CodecInfo& codec) override
    {
        // A repeated SSRC gets the stream it already has; building again would start a second one
        // without the first one's state.
        if (auto live = Context().GetRemoteStreamMap().FindStreamAs<CRTPStream>(ssrc))
            return live;
        return BuildStream(ssrc, codec.clockRate, STREAM_IN);
    }
    std::shared_ptr<IPacingContext> GetPacingContext() const override { return m_pacing; }
    void WaitForSendingThread() override
    {
        CFakeChannelSession::WaitForSendingThread();
        // The empty task is sent to the scheduler's thread and waited for; without a scheduler the
        // base class's wait is enough.
        if (m_scheduler)
            RunInCmThread(
                m_scheduler->Thread(), [] {}, Dispatch::Send);
    }

    /// Runs `work` on the sending thread and waits for it.
    template <class Work>
    void OnSendingThread(Work work)
    {
        RunInCmThread(m_scheduler->Thread(), std::move(work), Dispatch::Send);
    }

    const std::shared_ptr<CSmoothSendingScheduler>& Scheduler() const { return m_scheduler; }
    CFakePacingContext& Pacing() { return *m_pacing; }

private:
    std::shared_ptr<CTokenBucket> m_sessionBucket = std::make_shared<CTokenBucket>(kSessionRate);
    std::shared_ptr<CFakePacingContext> m_pacing = std::make_shared<CFakePacingContext>();
    std::shared_ptr<CSmoothSendingScheduler> m_scheduler;
};

} // namespace qrtp::test
