/*
 * Drives the video and screen-share send buffers by hand on a virtual clock and checks what leaves
 * them, when and in what order. A test queues frames through Feed, and Tick moves the clock 20 ms
 * and runs each buffer's timer. Media leaves through the recording sink, while retransmissions and
 * FEC go through queues in the fake pacing context. Sending is limited by the buffer's own token
 * bucket, a session bucket and the group bucket above it. The sink, context and buckets outlive a
 * single buffer, so tests that loop over cases must clear or refill them between rounds.
 */
#include "send/frame_smooth_send_buffer_as.h"
#include "send/frame_smooth_send_buffer_video.h"

#include "pacing_test_support.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace qrtp {
namespace {

using test::FrameShape;

/// One packet as the sink saw it.
struct SentPacket {
    uint32_t ssrc;
    uint32_t captureTickMs;
    uint32_t index;
    uint32_t bytes;
    uint32_t atMs;
};

/// Records what a buffer sends; refuses every packet while `refuse` is set.
class CRecordingSink : public IFrameSendBufferSink {
public:
    uint32_t OnOutputData(CCmMessageBlock& /*payload*/, FramePacketSendInfo& info, const CFrameUnit& frame) override
    {
        // Counts refused packets too, so a packet that is refused twice and then taken adds three
        // here but one entry to the sent list.
        ++offered;
        if (refuse)
            return kRefusal;
        sent.push_back({frame.GetSSRC(), frame.MediaInfo().captureTick, info.packetIndex, info.packetLength, NowMs()});
        return 0;
    }
    // The comma expression counts the call and then returns 0, the same value with which the sink
    // accepts a packet.
    uint32_t OnFrameSent(uint32_t /*channelId*/) override { return ++framesSent, 0; }
    uint32_t OnT0FrameDropped(uint32_t /*ssrc*/) override { return ++t0Drops, 0; }
    uint32_t OnMaxDelayReached(uint32_t /*ssrc*/) override { return ++maxDelayReached, 0; }
    void OnSendBufferStatus(uint32_t /*channelId*/, uint32_t bufferedBytes, uint32_t /*frameCount*/,
                            uint32_t /*maxBytes*/) override
    {
        lastBufferedBytes = bufferedBytes;
    }

    uint64_t SentBytes() const
    {
        uint64_t total = 0;
        for (const SentPacket& packet : sent)
            total += packet.bytes;
        return total;
    }
    /// Every packet once, frame after frame, in order.
    bool InOrder() const
    {
        for (size_t i = 1; i < sent.size(); ++i) {
            const SentPacket& a = sent[i - 1];
            const SentPacket& b = sent[i];
            // Index 0 may follow any index, because several frames can share one capture time: 9
            // then 0 passes, 3 then 5 fails. When the capture time grows, the index is not
            // checked. The stream id is not looked at either, so this suits a single stream.
            if (b.captureTickMs < a.captureTickMs ||
                (b.captureTickMs == a.captureTickMs && b.index != a.index + 1 && b.index != 0))
                return false;
        }
        return true;
    }

    static constexpr uint32_t kRefusal = 0xFFFFFFFF;
    bool refuse = false;
    uint32_t offered = 0;
    std::vector<SentPacket> sent;
    uint32_t framesSent = 0;
    uint32_t t0Drops = 0;
    uint32_t maxDelayReached = 0;
    uint32_t lastBufferedBytes = 0;
};

/// Buffers without a scheduler, ticked by hand on the virtual clock, under a session bucket and a group bucket.
class SmoothSendBufferTest : public test::CVirtualClockTest {
protected:
    // One tick of 20 ms earns 6400 bytes at this rate, and the 30-ms burst that several tests
    // count on is 9600 bytes.
    static constexpr uint32_t kRate = 320000;
    static constexpr uint32_t kTickMs = 20;

    std::unique_ptr<CFrameSmoothSendBufferVideo> MakeVideo(uint32_t rate = kRate, bool transportType1 = false)
    {
        auto buffer = std::make_unique<CFrameSmoothSendBufferVideo>(&sink, transportType1, "", context);
        buffer->UpdateBandwidth(rate);
        // Takes whatever bucket the fixture holds now, so a test that replaces the session bucket
        // must do so before it calls this.
        buffer->SetTokenBucket(session);
        return buffer;
    }

    /// The screen-share or the video variant, with the given sink, at the fixture's rate and under its session bucket.
    std::unique_ptr<CFrameSmoothSendBuffer> MakeEither(bool screenShare, CRecordingSink& to)
    {
        std::unique_ptr<CFrameSmoothSendBuffer> buffer;
        if (screenShare)
            buffer = std::make_unique<CFrameSmoothSendBufferAS>(&to, "", context);
        else
            buffer = std::make_unique<CFrameSmoothSendBufferVideo>(&to, false, "", context);
        buffer->UpdateBandwidth(kRate);
        buffer->SetTokenBucket(session);
        return buffer;
    }

    /// Runs `ticks` ticks of every buffer.
    template <class... Buffers>
    void Tick(uint32_t ticks, Buffers&... buffers)
    {
        for (uint32_t i = 0; i < ticks; ++i) {
            // The clock moves once for all buffers, before their timers run, so they compete for
            // the same 20 ms of tokens and the first argument is served first.
            test::CVirtualTime::AdvanceMs(kTickMs);
            (buffers.OnTimerFromSmoothSender(), ...);
        }
    }

    void Feed(CFrameSmoothSendBuffer& buffer, const FrameShape& shape, uint32_t frames)
    {
        // Acceptance with 0 does not mean that the frame is kept: frames dropped for overload or
        // overflow return 0 as well, so tests also check the frame count. A failed assertion
        // leaves only this helper, not the test that called it.
        for (uint32_t i = 0; i < frames; ++i)
            ASSERT_EQ(buffer.InputData(factory.Make(shape, NowMs())), 0u);
    }

    std::shared_ptr<test::CFakePacingContext> context = std::make_shared<test::CFakePacingContext>();
    std::shared_ptr<CTokenBucket> group = std::make_shared<CTokenBucket>(6029312);
    // Reads the group bucket while it is being initialised, so the group must stay declared above
    // it. The group's rate is far above the session's, which leaves the session as the limit until
    // a test lowers the group.
    std::shared_ptr<CTokenBucket> session = [this] {
        auto bucket = std::make_shared<CTokenBucket>(kRate);
        bucket->SetParentBucket(group);
        return bucket;
    }();
    CRecordingSink sink;
    test::CFrameFactory factory;
};

TEST_F(SmoothSendBufferTest, SaturatedStreamHoldsItsRateInOrder)
{
    for (const uint32_t packetBytes : {1200u, 15000u, 30000u}) {
        // Assigning a fresh value keeps the sink's address, which each buffer stores as a pointer.
        sink = CRecordingSink{};
        auto buffer = MakeVideo();
        // More than 10 s of media, all of one capture time so that nothing ages out.
        const uint32_t packets = 3'400'000 / packetBytes;
        // Rounds up to whole frames: 1200-byte packets give 2833 / 10 + 1 = 284 frames, or
        // 3,408,000 bytes. The 500 ticks can take 3,200,000, so the buffer never runs dry and the
        // measured rate is the pacing rate.
        Feed(*buffer, FrameShape{.packets = 10, .packetBytes = packetBytes}, packets / 10 + 1);
        const uint32_t startMs = NowMs();
        Tick(500, *buffer);

        const double rate = static_cast<double>(sink.SentBytes()) * 1000 / (NowMs() - startMs);
        EXPECT_NEAR(rate, kRate, kRate * 0.01) << packetBytes << "-byte packets";
        EXPECT_TRUE(sink.InOrder()) << packetBytes;
        if (packetBytes == 1200) {
            // The first tick lands 20 ms after the start, so the slots in use are 1 to 500 and
            // slot 0 stays empty.
            std::vector<uint64_t> perTick(501, 0);
            for (const SentPacket& packet : sink.sent)
                perTick[(packet.atMs - startMs) / kTickMs] += packet.bytes;
            // No tick may send more than the 30-ms burst, 320000 x 0.03 = 9600 bytes. Only the
            // smallest packets are held to this, as a single packet of the other sizes is larger
            // than the burst.
            EXPECT_LE(*std::max_element(perTick.begin(), perTick.end()), 9600u);
        }
        // The session bucket outlives this round's buffer, so its tokens are reset and a second
        // passes before the next packet size.
        session->ResetTokens();
        test::CVirtualTime::AdvanceMs(1000);
    }
}

TEST_F(SmoothSendBufferTest, TwoSendersShareTheGroupRate)
{
    // Lowers the group to the rate of one session. Each session alone could use all of it, so the
    // total stays at one rate only if both draw on the shared parent.
    group->SetRateInBytePerSec(kRate);
    auto sessionB = std::make_shared<CTokenBucket>(kRate);
    sessionB->SetParentBucket(group);
    auto a = MakeVideo();
    auto b = std::make_unique<CFrameSmoothSendBufferVideo>(&sink, false, "", context);
    b->SetTokenBucket(sessionB);
    Feed(*a, FrameShape{.ssrc = 1, .packets = 10, .packetBytes = 1200}, 300);
    Feed(*b, FrameShape{.ssrc = 2, .packets = 10, .packetBytes = 1200}, 300);
    const uint32_t startMs = NowMs();
    Tick(500, *a, *b);
    const double rate = static_cast<double>(sink.SentBytes()) * 1000 / (NowMs() - startMs);
    EXPECT_NEAR(rate, kRate, kRate * 0.01);
    const auto fromA =
        std::count_if(sink.sent.begin(), sink.sent.end(), [](const SentPacket& p) { return p.ssrc == 1; });
    // Asks only that neither stream starves; how evenly the two share is left open.
    EXPECT_GT(fromA, 0);
    EXPECT_LT(static_cast<size_t>(fromA), sink.sent.size());
}

TEST_F(SmoothSendBufferTest, AnotherStreamDoesNotForgiveTheDebtOfAnOversizePacket)
{
    for (const bool sameSession : {true, false}) {
        sink = CRecordingSink{};
        group->SetRateInBytePerSec(kRate);
        auto sessionB = std::make_shared<CTokenBucket>(kRate);
        sessionB->SetParentBucket(group);
        auto a = MakeVideo();
        auto b = MakeVideo();
        // Both buffers start under the same session bucket. In the second round the second buffer
        // moves to its own, and the group bucket is the only one in which they meet.
        if (!sameSession)
            b->SetTokenBucket(sessionB);
        // A packet of 30000 bytes exceeds the 9600-byte burst and leaves its bucket in debt, which
        // takes about 94 ms of the rate to repay. If a small packet of the other stream could wipe
        // out that debt, the total would rise above the rate.
        Feed(*a, FrameShape{.ssrc = 1, .packets = 10, .packetBytes = 30000}, 20);
        Feed(*b, FrameShape{.ssrc = 2, .packets = 10, .packetBytes = 1200}, 400);
        const uint32_t startMs = NowMs();
        Tick(500, *a, *b);
        const double rate = static_cast<double>(sink.SentBytes()) * 1000 / (NowMs() - startMs);
        EXPECT_NEAR(rate, kRate, kRate * 0.01) << (sameSession ? "one session" : "one group");
        group->ResetTokens();
        test::CVirtualTime::AdvanceMs(1000);
    }
}

TEST_F(SmoothSendBufferTest, LargePacketsStillFlowUnderASmallGroupBucketThatAudioSpendsFrom)
{
    group->SetRateInBytePerSec(100000);
    auto buffer = MakeVideo();
    Feed(*buffer, FrameShape{.packets = 10, .packetBytes = 8000}, 20);
    const uint32_t startMs = NowMs();
    for (uint32_t tick = 0; tick < 500; ++tick) {
        test::CVirtualTime::AdvanceMs(kTickMs);
        // Audio takes its 800 of the 2000 tokens that the group earns per tick before the buffer
        // runs, straight from the group and past the session. That leaves 1200 per tick, the 60000
        // bytes per second expected below, while each packet needs 8000 bytes.
        group->ConsumeTokens(800); // 40000 bytes per second of audio
        buffer->OnTimerFromSmoothSender();
    }
    const double rate = static_cast<double>(sink.SentBytes()) * 1000 / (NowMs() - startMs);
    EXPECT_NEAR(rate, 60000, 60000 * 0.05);
}

TEST_F(SmoothSendBufferTest, OversizeRetransmissionsKeepTheRateTogetherWithMedia)
{
    auto buffer = MakeVideo();
    // The 40 retransmissions make 1,200,000 bytes of the 3,200,000 that ten seconds allow, so
    // media may fill only the other 2,000,000.
    context->rtxQueue.assign(40, 30000);
    Feed(*buffer, FrameShape{.packets = 10, .packetBytes = 1200}, 300);
    const uint32_t startMs = NowMs();
    Tick(500, *buffer);
    uint64_t rtxBytes = 0;
    for (const uint32_t size : context->rtxSent)
        rtxBytes += size;
    EXPECT_EQ(context->rtxSent.size(), 40u);
    const double rate = static_cast<double>(sink.SentBytes() + rtxBytes) * 1000 / (NowMs() - startMs);
    EXPECT_NEAR(rate, kRate, kRate * 0.01) << "the debt of each retransmission stands";
}

TEST_F(SmoothSendBufferTest, RetransmissionsThenFecThenMedia)
{
    // Replaced before MakeVideo so that the buffer gets this bucket; it has no parent, which
    // leaves the group out of the sums below.
    session = std::make_shared<CTokenBucket>(60000);
    auto buffer = MakeVideo(60000);
    Feed(*buffer, FrameShape{.packets = 1, .packetBytes = 500}, 1);
    context->rtxQueue = {1300};
    context->fecQueue = {200};

    // 20 ms of the session's 60000 bytes per second: 1200 tokens, too few for the retransmission.
    buffer->OnTimerFromSmoothSender();
    EXPECT_TRUE(context->rtxSent.empty());
    EXPECT_TRUE(context->fecSent.empty());
    EXPECT_TRUE(sink.sent.empty()) << "a waiting retransmission holds media back";

    // Then the retransmission and the FEC packet; the 30-ms burst of 1800 bytes leaves no room for media.
    Tick(1, *buffer);
    EXPECT_EQ(context->rtxSent, std::vector<uint32_t>{1300});
    EXPECT_EQ(context->fecSent, std::vector<uint32_t>{200});
    EXPECT_TRUE(sink.sent.empty());
    // The session has 1800 - 1500 = 300 tokens left; 20 ms add 1200, and the 500-byte packet fits.
    Tick(1, *buffer);
    EXPECT_EQ(sink.sent.size(), 1u);
}

TEST_F(SmoothSendBufferTest, OversizeRetransmissionLeavesAtALowRate)
{
    session = std::make_shared<CTokenBucket>(20000);
    auto buffer = MakeVideo(20000);
    // At 20000 bytes per second, 30 ms earn 600 bytes, less than half of one such packet. A rule
    // that waited for a full packet's tokens within that burst would block the queue and the media
    // behind it for ever.
    context->rtxQueue = {1400, 1400};
    Feed(*buffer, FrameShape{.packets = 2, .packetBytes = 1400}, 1);
    Tick(200, *buffer);
    EXPECT_EQ(context->rtxSent.size(), 2u);
    EXPECT_EQ(sink.sent.size(), 2u);
}

TEST_F(SmoothSendBufferTest, OverloadDropsHigherLayersFirstAndBreaksAtALostBaseFrame)
{
    auto buffer = MakeVideo();
    // With nothing leaving, the frame counts below change only through arrivals and drops. The
    // clock is not moved: the ages come from the capture ticks alone.
    session->SetRateInBytePerSec(0); // nothing leaves
    for (const uint8_t priority : {0, 2, 1, 2})
        Feed(*buffer, FrameShape{.priority = priority, .captureTickMs = 1000}, 1);
    Feed(*buffer, FrameShape{.priority = 1, .captureTickMs = 1900}, 1);
    // The arriving frame is 900 ms younger than the oldest. Five frames less the two of the least
    // important layer leave three, and the delay is reported once for both.
    EXPECT_EQ(buffer->GetFrameCount(), 3u) << "both frames of priority 2 dropped";
    EXPECT_EQ(sink.maxDelayReached, 1u);

    Feed(*buffer, FrameShape{.priority = 0, .captureTickMs = 1900}, 1);
    // The two frames of priority 1 go this time, which leaves the base frames of 1000 and 1900.
    EXPECT_EQ(buffer->GetFrameCount(), 2u) << "the base frame stays at 900 ms, within the grace";

    // Now the oldest base frame is 1100 ms behind, past the grace. Losing it breaks the frames
    // that build on it, so the buffer empties and refuses frames until a key frame arrives.
    Feed(*buffer, FrameShape{.priority = 0, .captureTickMs = 2100}, 1);
    EXPECT_TRUE(buffer->IsInT0Break());
    EXPECT_EQ(sink.t0Drops, 1u);
    EXPECT_EQ(buffer->GetFrameCount(), 0u) << "both base frames, and the arriving one, are dropped";

    Feed(*buffer, FrameShape{.priority = 1, .captureTickMs = 2200}, 1);
    Feed(*buffer, FrameShape{.priority = 0, .captureTickMs = 2300}, 1);
    EXPECT_EQ(buffer->GetFrameCount(), 0u);
    // Frames refused during the break, base frames included, raise no further report.
    EXPECT_EQ(sink.t0Drops, 1u);

    Feed(*buffer, FrameShape{.priority = 0, .keyFrame = true, .captureTickMs = 2400}, 1);
    EXPECT_FALSE(buffer->IsInT0Break());
    EXPECT_EQ(buffer->GetFrameCount(), 1u);
}

TEST_F(SmoothSendBufferTest, KeyFrameAfterALongBacklogStartsNoBreak)
{
    auto buffer = MakeVideo();
    session->SetRateInBytePerSec(0);
    Feed(*buffer, FrameShape{.captureTickMs = 1000}, 2);
    // The backlog is 1100 ms, enough to start a break in the test above. A key frame needs none of
    // the older frames, so they are dropped without a break or a report and only the key frame
    // stays.
    Feed(*buffer, FrameShape{.keyFrame = true, .captureTickMs = 2100}, 1);
    EXPECT_FALSE(buffer->IsInT0Break());
    EXPECT_EQ(sink.t0Drops, 0u);
    EXPECT_EQ(buffer->GetFrameCount(), 1u);
}

TEST_F(SmoothSendBufferTest, RefusalsShorterThanTheMaximumDelayLoseNoMedia)
{
    for (const bool screenShare : {false, true}) {
        sink = CRecordingSink{};
        std::unique_ptr<CFrameSmoothSendBuffer> buffer;
        if (screenShare)
            buffer = std::make_unique<CFrameSmoothSendBufferAS>(&sink, "", context);
        else
            buffer = MakeVideo(kRate, true);
        // Repeats what MakeVideo has done, because the screen-share buffer built by hand still
        // needs both calls.
        buffer->UpdateBandwidth(kRate);
        buffer->SetTokenBucket(session);
        sink.refuse = true;
        for (uint32_t frame = 0; frame < 20; ++frame)
            Feed(*buffer, FrameShape{.captureTickMs = NowMs(), .packets = 5, .packetBytes = 1000}, 1);
        // Refuses for 25 x 20 = 500 ms, short of the maximum delay, so no frame may age out.
        Tick(25, *buffer);
        EXPECT_TRUE(sink.sent.empty());
        sink.refuse = false;
        Tick(100, *buffer);
        // Twenty frames of five packets: a refused packet stays in the buffer and is offered
        // again, neither lost nor sent twice. The 100000 bytes need about 313 ms, well within the
        // two seconds given.
        EXPECT_EQ(sink.sent.size(), 100u) << (screenShare ? "screen share" : "video");
        EXPECT_TRUE(sink.InOrder());
        EXPECT_EQ(sink.framesSent, 20u);
        session->ResetTokens();
    }
}

TEST_F(SmoothSendBufferTest, ScreenShareLetsAPacketGoOnHalfItsTokensAndReportsBytesUntilEmpty)
{
    auto buffer = std::make_unique<CFrameSmoothSendBufferAS>(&sink, "", context);
    buffer->SetTokenBucket(session);
    Feed(*buffer, FrameShape{.packets = 2, .packetBytes = 5000}, 1);
    // Each arriving frame triggers a report of the bytes held in total, before any timer has run.
    EXPECT_EQ(sink.lastBufferedBytes, 10000u);
    Feed(*buffer, FrameShape{.packets = 4, .packetBytes = 5000}, 1);
    EXPECT_EQ(sink.lastBufferedBytes, 30000u);
    Tick(1, *buffer);
    EXPECT_EQ(sink.lastBufferedBytes, 30000u);
    Tick(30, *buffer);
    EXPECT_EQ(sink.sent.size(), 6u);
    EXPECT_EQ(sink.lastBufferedBytes, 0u);
}

TEST_F(SmoothSendBufferTest, ScreenShareNeedsTokensForHalfAPacket)
{
    struct Case {
        uint32_t ownRate;
        // Signed, because a packet that goes on half its tokens takes the balance below zero.
        int32_t tokens;
        bool goes;
    };
    // Half of the 1200-byte packet is 600. At 35000 bytes per second 20 ms make 700 tokens, enough
    // to go; at 25000 they make 500, which is too few.
    for (const Case c : {Case{35000, 700, true}, Case{25000, 500, false}}) {
        sink = CRecordingSink{};
        auto buffer = std::make_unique<CFrameSmoothSendBufferAS>(&sink, "", context);
        buffer->SetTokenBucket(session);
        buffer->UpdateBandwidth(c.ownRate);
        Feed(*buffer, FrameShape{.packets = 1, .packetBytes = 1200}, 1);
        // A change of the probing flag trims the tokens to 20 ms of the rate.
        buffer->SetProbing(1);
        buffer->SetProbing(0);
        ASSERT_EQ(buffer->OwnBucket().QueryAvailableTokensInByte(false, 1200), c.tokens);
        // Run without advancing the clock, so that no tokens are added to the balance just
        // checked.
        buffer->OnTimerFromSmoothSender();
        EXPECT_EQ(sink.sent.size(), c.goes ? 1u : 0u) << c.ownRate;
        // The whole packet is charged, not the half that let it go: 700 - 1200 = -500. A packet
        // that stays costs nothing.
        EXPECT_EQ(buffer->OwnBucket().QueryAvailableTokensInByte(false, 1200), c.goes ? c.tokens - 1200 : c.tokens);
    }
}

/// Stops a send loop that reports its status without end, by throwing out of it.
class CRunawayGuardSink : public CRecordingSink {
public:
    void OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount, uint32_t maxBytes) override
    {
        // Throws at report 10001, far more than five ticks should produce, so an endless loop
        // fails the test instead of hanging it.
        if (++reports > kMaxReports)
            throw std::runtime_error("the send loop does not end");
        CRecordingSink::OnSendBufferStatus(channelId, bufferedBytes, frameCount, maxBytes);
    }
    static constexpr uint32_t kMaxReports = 10000;
    uint32_t reports = 0;
};

TEST_F(SmoothSendBufferTest, FragmentsWithoutPayloadAreSkippedByBothBuffers)
{
    for (const bool screenShare : {false, true}) {
        test::CFrameFactory frames; // a pool of its own, whose fragments never had a block
        // Declared before the buffer and so destroyed after it, as the buffer keeps a pointer to
        // the sink; the same order keeps the frame pool alive for frames still queued.
        CRunawayGuardSink guard;
        const std::unique_ptr<CFrameSmoothSendBuffer> buffer = MakeEither(screenShare, guard);
        // Two fragments that never got a payload block, before two that carry 1000 bytes each.
        Pooled<CFrameUnit> frame = frames.pools.GetFrameUnit();
        frame->SetStreamInfo(0x1000, 90000, NowMs());
        frame->MediaInfo().channelId = 1;
        frame->AddDataUnit()->AllocateFragments(2, 1000, frames.pools, /*allocateBlock=*/false);
        CVideoDataUnit* media = frame->AddDataUnit();
        media->SetMediaSize(2000);
        // Moves the write position of each block so that it holds 1000 bytes; allocating a block
        // does not by itself fill it.
        for (auto& fragment : media->AllocateFragments(2, 1000, frames.pools, /*allocateBlock=*/true))
            fragment->GetPayloadBlock()->AdvanceTopLevelWritePtr(1000);
        ASSERT_EQ(buffer->InputData(std::move(frame)), 0u);

        EXPECT_NO_THROW(Tick(5, *buffer)) << (screenShare ? "screen share" : "video");
        EXPECT_EQ(guard.sent.size(), 2u) << (screenShare ? "screen share" : "video");
        EXPECT_EQ(guard.SentBytes(), 2000u);
        // The frame counts as sent although two of its four fragments never reached the sink.
        EXPECT_EQ(guard.framesSent, 1u);
        session->ResetTokens();
    }
}

TEST_F(SmoothSendBufferTest, EveryFrameThatFindsTheBufferUnregisteredTracesTheTimerStart)
{
    // Without a scheduler the registration fails, and the next frame tries again.
    auto buffer = MakeVideo();
    const test::CTraceCapture trace;
    Feed(*buffer, FrameShape{.packets = 1, .packetBytes = 1000}, 2);
    EXPECT_EQ(trace.Count("OnInputData: Start Timer! ssrc=4096"), 2u);
}

TEST_F(SmoothSendBufferTest, VideoYieldsToAScreenShareBacklogAndGetsItsRateBack)
{
    context->bandwidthShare = true;
    auto sessionShare = std::make_shared<CTokenBucket>(1000);
    // The share publishes how far it is behind through the group bucket, where the video buffer
    // reads it, so both sessions need the same parent.
    sessionShare->SetParentBucket(group);
    auto share = std::make_unique<CFrameSmoothSendBufferAS>(&sink, "", context);
    // A fast stream stuck behind a slow session bucket: what it needs is the time that it has waited.
    share->UpdateBandwidth(100'000'000);
    share->SetTokenBucket(sessionShare);
    Feed(*share, FrameShape{.ssrc = 7, .packets = 100, .packetBytes = 1000}, 1);
    auto video = MakeVideo();
    Feed(*video, FrameShape{.ssrc = 8}, 1);

    // The share ticks first, so the video buffer sees the status of the same tick. After 45 ticks
    // the backlog is about 900 ms, still below the first limit of 1000.
    Tick(45, *share, *video);
    EXPECT_EQ(session->GetRateDiscount(), 1.0F);
    Tick(10, *share, *video);
    EXPECT_EQ(session->GetRateDiscount(), CFrameSmoothSendBufferVideo::kYieldDiscount) << "more than 1000 ms behind";
    EXPECT_FALSE(context->reduceTo180p);
    // In all 165 ticks, or 3300 ms. Past the second limit the video gets its full rate back and
    // the request for a lower resolution takes the place of the discount.
    Tick(110, *share, *video);
    EXPECT_TRUE(context->reduceTo180p) << "more than 3000 ms behind";
    EXPECT_EQ(session->GetRateDiscount(), 1.0F);

    // The share stops, and so does the video buffer; the one built after the status went stale undoes the flag.
    share.reset();
    // The flag lives in the context and outlasts the buffer that set it, so a new buffer must be
    // able to clear a flag it never raised.
    video.reset();
    test::CVirtualTime::AdvanceMs(300);
    video = MakeVideo();
    Feed(*video, FrameShape{.ssrc = 8}, 1);
    Tick(1, *video);
    EXPECT_FALSE(context->reduceTo180p);
    EXPECT_EQ(session->GetRateDiscount(), 1.0F);
}

TEST_F(SmoothSendBufferTest, ProductsPast32BitsNeitherWrapNorOverflow)
{
    // Bandwidth x maximum delay: 5e11 would wrap to 1783793664 in 32 bits; 2e10 bytes saturate.
    auto buffer = MakeVideo();
    buffer->SetMaxDelay(5000);
    // Rate times delay is divided by 1000 for milliseconds: 100,000,000 x 5000 / 1000 =
    // 500,000,000, which fits 32 bits although the product does not.
    buffer->UpdateBandwidth(100'000'000);
    EXPECT_EQ(buffer->GetMaxBytes(), 500'000'000u);
    buffer->UpdateBandwidth(4'000'000'000U);
    EXPECT_EQ(buffer->GetMaxBytes(), UINT32_MAX);

    // Remaining bytes x 1000: 4,320,000 bytes at 1 MB/s need 4320 ms, far behind; in 32 bits it would read 25 ms.
    // The transport refuses every packet, so all of them stay.
    context->bandwidthShare = true;
    auto sessionShare = std::make_shared<CTokenBucket>(1000);
    sessionShare->SetParentBucket(group);
    auto share = std::make_unique<CFrameSmoothSendBufferAS>(&sink, "", context);
    share->UpdateBandwidth(1'000'000);
    share->SetTokenBucket(sessionShare);
    Feed(*share, FrameShape{.ssrc = 7, .packets = 108, .packetBytes = 40000}, 1);
    sink.refuse = true;
    Tick(6, *share); // 120 ms buffered: enough to count what is left to send
    EXPECT_EQ(group->SendingStatus().GetSendingStatus(NowMs()), CSendingStatus::STATE_FAR_BEHIND);
}

TEST_F(SmoothSendBufferTest, ABufferBuiltAfterSharingEndedUndoesTheYield)
{
    context->bandwidthShare = true;
    // Publishes a backlog of 1500 ms without a screen-share buffer. It lies between the limits of
    // 1000 and 3000, so the video yields part of its rate but does not ask for a lower resolution.
    group->SendingStatus().UpdateSendingStatus(1500, NowMs());
    auto video = MakeVideo();
    Feed(*video, FrameShape{.ssrc = 8}, 1);
    Tick(1, *video);
    ASSERT_EQ(session->GetRateDiscount(), CFrameSmoothSendBufferVideo::kYieldDiscount);

    video.reset();
    // The discount stays on the session bucket after the buffer is gone. Here sharing itself is
    // switched off, so the new buffer must restore the rate without waiting for the status to go
    // stale.
    context->bandwidthShare = false;
    video = MakeVideo();
    Feed(*video, FrameShape{.ssrc = 8}, 1);
    Tick(1, *video);
    EXPECT_EQ(session->GetRateDiscount(), 1.0F);
    EXPECT_FALSE(context->reduceTo180p);
}

TEST_F(SmoothSendBufferTest, ResetEmptiesTheBufferAndLeavesTheSchedulerAndScreenShareAlsoItsRepairQueues)
{
    context->scheduler = std::make_shared<CSmoothSendingScheduler>(nullptr);
    for (const bool screenShare : {false, true}) {
        sink = CRecordingSink{};
        context->rtxQueue = {1000};
        context->fecQueue = {500};
        const std::unique_ptr<CFrameSmoothSendBuffer> buffer = MakeEither(screenShare, sink);
        Feed(*buffer, FrameShape{.packets = 4, .packetBytes = 1000}, 3);
        // The first frame registers the stream with the scheduler; without this check, the test
        // after the reset could pass for a stream that was never registered.
        ASSERT_TRUE(context->scheduler->IsStreamRegistered(0x1000));

        buffer->Reset();
        const char* name = screenShare ? "screen share" : "video";
        EXPECT_EQ(buffer->GetFrameCount(), 0u) << name;
        EXPECT_FALSE(context->scheduler->IsStreamRegistered(0x1000)) << name;
        // The screen-share buffer also drops what waits for repair, and reports that it holds nothing.
        EXPECT_EQ(context->rtxQueue.empty(), screenShare) << name;
        EXPECT_EQ(context->fecQueue.empty(), screenShare) << name;
        if (screenShare) {
            EXPECT_EQ(sink.lastBufferedBytes, 0u);
        }
        // The video buffer leaves its repair queues alone, and a waiting retransmission can hold
        // media back. Emptying them lets the ticks show whether a frame survived the reset.
        context->rtxQueue.clear();
        context->fecQueue.clear();
        Tick(5, *buffer);
        EXPECT_TRUE(sink.sent.empty()) << name;
    }
    context->scheduler.reset();
}

TEST_F(SmoothSendBufferTest, AnEmptyProbingStreamSendsRetransmissionCopiesMarkedOnlyForAScreenShareThatPads)
{
    struct Case {
        const char* name;
        uint32_t sessionType;
        bool paddingToProbe;
        uint16_t maxPacketSize;
        uint32_t probingSsrc;
        bool requested;
        bool marked;
    };
    // Each row after the first changes one condition of the marked case. The row that requests
    // nothing comes last, so no later row misses the token refill that it skips.
    const std::vector<Case> cases = {
        {"screen share that pads", PACED_SESSION_SCREEN_SHARE, true, 1200, 0x1000, true, true},
        {"video", PACED_SESSION_VIDEO, true, 1200, 0x1000, true, false},
        {"no padding", PACED_SESSION_SCREEN_SHARE, false, 1200, 0x1000, true, false},
        {"small packets", PACED_SESSION_SCREEN_SHARE, true, 1199, 0x1000, true, false},
        {"another stream probes", PACED_SESSION_SCREEN_SHARE, true, 1200, 0x2000, false, false},
    };
    for (const Case& c : cases) {
        sink = CRecordingSink{};
        context->sessionType = c.sessionType;
        context->paddingToProbe = c.paddingToProbe;
        context->maxPacketSize = c.maxPacketSize;
        context->fecProbingSsrc = c.probingSsrc;
        context->rtxProbeMarks.clear();
        context->rtxProbingBudgets.clear();
        context->rtxQueue.clear();
        // More copies than one tick's burst can take.
        context->probingRtxCopies = 50;
        auto buffer = std::make_unique<CFrameSmoothSendBufferAS>(&sink, "", context);
        buffer->UpdateBandwidth(kRate);
        buffer->SetTokenBucket(session);
        buffer->SetProbing(1);
        // One real packet goes first: it tells the buffer which stream it carries, and once it has
        // left, the stream is empty and may probe.
        Feed(*buffer, FrameShape{.packets = 1, .packetBytes = 1000}, 1);
        Tick(1, *buffer);
        ASSERT_EQ(sink.sent.size(), 1u) << c.name;

        EXPECT_EQ(context->rtxProbingBudgets.size(), c.requested ? 1u : 0u) << c.name;
        if (!c.requested)
            continue;
        // Copies leave within the session's 30-ms burst of 9600 bytes, less the media packet.
        EXPECT_GT(context->rtxSent.size(), 0u) << c.name;
        EXPECT_LE(context->rtxProbingBudgets[0], 9600u - 1000u) << c.name;
        // Compares with a list of the same length filled with the expected mark, so each copy is
        // checked however many have left.
        EXPECT_EQ(context->rtxProbeMarks, std::vector<bool>(context->rtxProbeMarks.size(), c.marked)) << c.name;
        // Marked copies that did not fit are dropped; plain ones wait.
        EXPECT_EQ(context->rtxQueue.empty(), c.marked) << c.name;
        context->rtxSent.clear();
        test::CVirtualTime::AdvanceMs(1000);
        session->ResetTokens();
    }
}

TEST_F(SmoothSendBufferTest, AnEmptyProbingStreamFillsTheSessionBurstWithCopiesOfTheLastFecPacket)
{
    struct Case {
        const char* name;
        uint32_t probingSsrc;
        uint8_t probing;
        bool probes;
    };
    for (const Case c : {Case{"probing stream", 0x1000, 1, true}, Case{"another stream", 0x2000, 1, false},
                         Case{"not probing", 0x1000, 0, false}}) {
        sink = CRecordingSink{};
        context->probingFecSent.clear();
        context->lastFecLength = 1000;
        context->fecProbingSsrc = c.probingSsrc;
        auto buffer = MakeVideo();
        buffer->SetProbing(c.probing);
        Feed(*buffer, FrameShape{.packets = 1, .packetBytes = 1000}, 1);
        Tick(1, *buffer);
        ASSERT_EQ(sink.sent.size(), 1u) << c.name;
        uint64_t probed = 0;
        for (const uint32_t bytes : context->probingFecSent)
            probed += bytes;
        if (!c.probes) {
            EXPECT_EQ(probed, 0u) << c.name;
            continue;
        }
        // The 30-ms burst of the session is 9600 bytes; copies go while half of one fits in what the media left.
        EXPECT_EQ(probed, 9000u) << c.name;
        test::CVirtualTime::AdvanceMs(1000);
        session->ResetTokens();
    }
}

TEST_F(SmoothSendBufferTest, AnOverlappedStreamDropsWhatItHolds)
{
    context->cleanOverlapped = true;
    context->scheduler = std::make_shared<CSmoothSendingScheduler>(nullptr);
    auto buffer = MakeVideo();
    Feed(*buffer, FrameShape{.ssrc = 42, .packets = 20}, 3);
    Tick(1, *buffer);
    const size_t sentBefore = sink.sent.size();
    EXPECT_GT(sentBefore, 0u);
    const StreamResolutionKey key{.word = 42, .vids = {}};
    EXPECT_EQ(buffer->GetResolutionKey(), key);

    // The key matches the one the buffer reports for this stream, which is how the mark reaches
    // it.
    context->scheduler->MarkResolutionOverlapped(key, true);
    Tick(1, *buffer);
    EXPECT_EQ(buffer->GetFrameCount(), 0u);
    // The buffer clears the mark when it acts on it, so frames that arrive later are not dropped
    // for the same overlap.
    EXPECT_FALSE(context->scheduler->IsResolutionOverlapped(key));
    EXPECT_EQ(sink.sent.size(), sentBefore);
}

TEST_F(SmoothSendBufferTest, RejectsFullBuffersAndBadSettings)
{
    auto buffer = MakeVideo();
    session->SetRateInBytePerSec(0);
    EXPECT_EQ(buffer->InputData(nullptr), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(buffer->SetMaxPacketSize(0), QRTP_ERR_INVALID_PARAM);
    Feed(*buffer, FrameShape{}, CFrameSmoothSendBuffer::kMaxFrameCount);
    const test::CTraceCapture trace;
    // The extra frame is refused with a trace but still returns 0, as Feed asserts; only a null
    // frame gives an error here.
    Feed(*buffer, FrameShape{}, 1);
    EXPECT_EQ(buffer->GetFrameCount(), CFrameSmoothSendBuffer::kMaxFrameCount);
    EXPECT_EQ(trace.Lines("failed to push the frame into the buffer due to overflow!!!").size(), 1u);

    buffer->UpdateBandwidth(20000);
    EXPECT_EQ(buffer->SetMaxPacketSize(1000), 0u);
    // At 20000 bytes per second the burst would be 600 bytes, less than one packet, so it is
    // raised to the maximum packet size.
    EXPECT_EQ(buffer->OwnBucket().GetBurstSizeInByte(CFrameSmoothSendBuffer::kBurstMs), 1000u);
    buffer->UpdateBandwidth(320000);
    buffer->SetMaxDelay(1000);
    EXPECT_EQ(buffer->GetMaxBytes(), 320000u);
    buffer->UpdateBandwidth(400000);
    // The byte limit follows each change of the bandwidth, with the delay of 1000 ms kept from the
    // call above.
    EXPECT_EQ(buffer->GetMaxBytes(), 400000u);
    // The trace gives bits per second: 400000 x 8 = 3200000.
    EXPECT_EQ(trace.Lines("UpdateBandwidth: bandwidth=3200000").size(), 1u);
}

} // namespace
} // namespace qrtp
