// Whole calls through the example host engine on the virtual clock: two endpoints, audio and H.264 video both ways,
// SRTP, retransmission, FEC and QoS on, every frame checked byte for byte.

#include "call/call.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace call {
namespace {

using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint32_t kDrainMs = 2000;
/// The payload type of the example's H.264 media, beside its repair packets.
constexpr uint8_t kVideoPayloadType = 96;
/// What a video stream is paced at until the host passes it a rate.
constexpr double kFirstStreamBytesPerSecond = 320'000;

class CallOnVirtualClock : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {
protected:
    /// Counts the frames of the first `countedMs`, then lets media run on while the last repairs come.
    static void Run(CCall& call, uint32_t countedMs)
    {
        for (uint32_t elapsed = 0; elapsed < countedMs + kDrainMs; elapsed += kStepMs) {
            call.Tick(qrtp::NowMs(), elapsed < countedMs);
            CVirtualTime::AdvanceMs(kStepMs);
            call.Deliver(qrtp::NowMs());
        }
    }
};

TEST_P(CallOnVirtualClock, EveryFrameArrivesIntactWithoutLoss)
{
    CallConfig config;
    config.freshApi = GetParam();
    config.link.delayMs = 25;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    Run(call, 4000);

    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        const MediaCounts counts = call.Result(medium).counts;
        SCOPED_TRACE(MediumName(medium));
        // Both ways: 200 audio frames of 20 ms, 120 video frames at 30 a second.
        EXPECT_EQ(counts.sent, medium == MEDIUM_AUDIO ? 400U : 240U);
        EXPECT_EQ(counts.intact, counts.sent);
        EXPECT_EQ(counts.corrupt, 0U);
        EXPECT_EQ(counts.duplicates, 0U);
        EXPECT_EQ(counts.strays, 0U);
    }
    call.Stop();
}

TEST_P(CallOnVirtualClock, RepairsKeepNearlyEveryFrameUnderLoss)
{
    CallConfig config;
    config.freshApi = GetParam();
    config.seed = 7;
    config.link.delayMs = 25;
    config.link.lossRatio = 0.05;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    Run(call, 8000);

    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        const MediumResult result = call.Result(medium);
        SCOPED_TRACE(MediumName(medium));
        EXPECT_GT(result.counts.sent, 0U);
        EXPECT_GE(static_cast<double>(result.counts.intact), 0.97 * static_cast<double>(result.counts.sent));
        EXPECT_EQ(result.counts.corrupt, 0U);
        EXPECT_EQ(result.counts.duplicates, 0U);
        EXPECT_GT(result.fecRepaired + result.rtxRepaired, 0U);
    }
    call.Stop();
}

// The receiver asks for a key frame when a frame comes in part, and the sender answers with one.
TEST_P(CallOnVirtualClock, AFrameThatArrivesInPartBringsAKeyFrame)
{
    // By then the frames have grown to two slices.
    constexpr uint32_t kDropFromMs = 8000;
    constexpr uint32_t kDropUntilMs = 9000;
    CallConfig config;
    config.freshApi = GetParam();
    config.link.delayMs = 25;
    config.videoMaxBytesPerSecond = 156'250;
    CCall call(config);
    // For a while the last packet of each of A's video frames is lost for good, with every repair: the first slice
    // of each frame comes alone.
    std::atomic<bool> dropping{false};
    call.ToB().DropIf([&dropping](const WirePacket& packet) {
        constexpr uint8_t kMarker = 0x80;
        return dropping.load() && packet.medium == MEDIUM_VIDEO && !packet.rtcp && packet.bytes.size() > 1 &&
               ((packet.bytes[1] & ~kMarker) != kVideoPayloadType || (packet.bytes[1] & kMarker) != 0);
    });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    for (uint32_t elapsed = 0; elapsed < kDropUntilMs + 2 * kDrainMs; elapsed += kStepMs) {
        dropping = elapsed >= kDropFromMs && elapsed < kDropUntilMs;
        call.Tick(qrtp::NowMs(), elapsed >= kDropFromMs);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
    }

    const MediaCounts counts = call.Result(MEDIUM_VIDEO).counts;
    EXPECT_GT(counts.keyFrames, 0U);
    EXPECT_EQ(counts.corrupt, 0U);
    call.Stop();
}

// The session's streams start at a pacing rate below what this video needs: the host passes each grant on.
TEST_P(CallOnVirtualClock, VideoAboveTheFirstStreamRateGetsThrough)
{
    constexpr uint32_t kCountFromMs = 8000;
    constexpr uint32_t kCallMs = 16'000;
    CallConfig config;
    config.freshApi = GetParam();
    config.link.delayMs = 25;
    config.videoMaxBytesPerSecond = 625'000;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    for (uint32_t elapsed = 0; elapsed < kCallMs + kDrainMs; elapsed += kStepMs) {
        call.Tick(qrtp::NowMs(), elapsed >= kCountFromMs && elapsed < kCallMs);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
    }

    const MediaCounts counts = call.Result(MEDIUM_VIDEO).counts;
    const double bytesPerSecond = static_cast<double>(counts.sentBytes) / 2 / (kCallMs - kCountFromMs) * 1000;
    std::printf("[figures] fast video: %.0f bytes/s each way, %llu of %llu intact, granted %u and %u\n", bytesPerSecond,
                static_cast<unsigned long long>(counts.intact), static_cast<unsigned long long>(counts.sent),
                call.A().VideoBandwidth(), call.B().VideoBandwidth());
    EXPECT_GT(bytesPerSecond, kFirstStreamBytesPerSecond * 1.2);
    EXPECT_EQ(counts.intact, counts.sent);
    call.Stop();
}

/// The remote records of one medium at `end`, up to four.
qrtp::Result RemoteStats(CEndpoint& end, Medium medium, std::vector<qrtp::RemoteVidStatsRecord>& records)
{
    records.assign(4, {});
    auto count = static_cast<uint32_t>(records.size());
    const qrtp::Result result = end.Session(medium).GetRemoteStats(records.data(), &count);
    records.resize(count);
    return result;
}

/// Whether the session of `medium` at `end` has let the remote source go: it knows no name for it from its BYE on.
bool HasLeft(CEndpoint& end, Medium medium, uint32_t ssrc)
{
    std::array<char, qrtp::kCNameBufferSize> name{};
    return end.Session(medium).GetRemoteCName(ssrc, name.data()) == qrtp::QRTP_ERR_NO_CNAME;
}

// A host that reads the remote statistics once the peer has left: the BYE ends the sender's stream with its
// statistics, so audio has no record left to give, while the records of the VIDs of simulcast video outlive it.
TEST_P(CallOnVirtualClock, RemoteStatisticsWithoutVidsEndWithTheSendersBye)
{
    constexpr uint32_t kLongestWaitMs = 5000;
    constexpr size_t kLayers = 3;
    CallConfig config;
    config.freshApi = GetParam();
    config.link.delayMs = 25;
    config.simulcast = true;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    Run(call, 1000);
    std::vector<qrtp::RemoteVidStatsRecord> audio;
    std::vector<qrtp::RemoteVidStatsRecord> video;
    ASSERT_EQ(RemoteStats(call.B(), MEDIUM_AUDIO, audio), qrtp::QRTP_ERR_NOERR);
    ASSERT_EQ(audio.size(), 1U);
    ASSERT_EQ(RemoteStats(call.B(), MEDIUM_VIDEO, video), qrtp::QRTP_ERR_NOERR);
    ASSERT_EQ(video.size(), kLayers);

    call.A().Stop();
    // The BYEs reach B, whose "rtcp" thread then lets each source go.
    const auto allLeft = [&] {
        return HasLeft(call.B(), MEDIUM_AUDIO, audio[0].ssrc) &&
               std::all_of(video.begin(), video.end(),
                           [&](const auto& record) { return HasLeft(call.B(), MEDIUM_VIDEO, record.ssrc); });
    };
    for (uint32_t waited = 0; waited < kLongestWaitMs && !allLeft(); waited += kStepMs) {
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(allLeft());
    EXPECT_EQ(RemoteStats(call.B(), MEDIUM_AUDIO, audio), qrtp::QRTP_ERR_WRONG_STATE);
    EXPECT_TRUE(audio.empty());
    EXPECT_EQ(RemoteStats(call.B(), MEDIUM_VIDEO, video), qrtp::QRTP_ERR_NOERR);
    EXPECT_EQ(video.size(), kLayers);
    call.Stop();
}

/// An Annex B stream of 30 frames, a key frame every 10.
std::vector<uint8_t> AnnexBStream()
{
    CFrameGenerator generator(3);
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 30; ++i) {
        const Frame frame = generator.Video(0, 1500 + 300 * (i % 7), i % 10 == 0, 1000);
        for (const auto& unit : frame.units)
            AppendAnnexB(stream, unit.data(), unit.size());
    }
    return stream;
}

// What ./run does with --input, --output and --seconds: the frames of an Annex B stream go out in a loop, and what
// arrives of the counted time is written out as the same stream again, as often as it went out in that time.
TEST_P(CallOnVirtualClock, AnAnnexBStreamArrivesAsItWasRead)
{
    const std::vector<uint8_t> stream = AnnexBStream();
    const std::vector<Frame> frames = SplitAnnexB(stream);
    ASSERT_EQ(frames.size(), 30U);

    CallConfig config;
    config.freshApi = GetParam();
    config.link.delayMs = 25;
    config.videoFile = &frames;
    CCall call(config);
    std::vector<uint8_t> written;
    call.B().SetVideoTap([&written](const uint8_t* data, size_t size) { AppendAnnexB(written, data, size); });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    Run(call, 2000);

    // Two seconds are two rounds of the stream; the frames that go on while the call drains are not written.
    EXPECT_EQ(call.Result(MEDIUM_VIDEO).counts.intact, 2 * 60U);
    ASSERT_EQ(written.size(), 2 * stream.size());
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), written.begin()));
    EXPECT_TRUE(std::equal(stream.begin(), stream.end(), written.begin() + static_cast<ptrdiff_t>(stream.size())));
    call.Stop();
}

// And without --seconds: the stream goes out once and the call lasts as long as it, so that what arrives is the
// stream itself, though media runs on while the call drains.
TEST_P(CallOnVirtualClock, AnAnnexBStreamSentOnceArrivesOnce)
{
    const std::vector<uint8_t> stream = AnnexBStream();
    const std::vector<Frame> frames = SplitAnnexB(stream);
    ASSERT_EQ(VideoFileDurationMs(frames.size()), 1000U);

    CallConfig config;
    config.freshApi = GetParam();
    config.link.delayMs = 25;
    config.videoFile = &frames;
    config.loopVideoFile = false;
    CCall call(config);
    std::vector<uint8_t> written;
    call.B().SetVideoTap([&written](const uint8_t* data, size_t size) { AppendAnnexB(written, data, size); });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    Run(call, VideoFileDurationMs(frames.size()));

    EXPECT_EQ(call.Result(MEDIUM_VIDEO).counts.intact, 2 * frames.size());
    EXPECT_EQ(written.size(), stream.size());
    EXPECT_TRUE(written == stream);
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, CallOnVirtualClock, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Fresh" : "Older"; });

} // namespace
} // namespace call
