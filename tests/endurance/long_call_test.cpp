// A lossy call that lasts, on the virtual clock and on either resilience interface: audio and H.264 video both ways
// through the example host engine, everything under SRTP with FEC, retransmission and QoS on. It crosses the wraps
// of the 32-bit millisecond tick, of every stream's RTP timestamp and of its 16-bit sequence number, and its heap
// must not grow.
//
// Ten virtual minutes by default and three under a sanitizer; QRTP_ENDURANCE_MINUTES=120 runs the two hours.

#include "base/random.h"
#include "call/call.h"
#include "endurance/wire_watch.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace call::endurance {
namespace {

using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint32_t kMsPerMinute = 60'000;
constexpr uint32_t kDefaultMinutes = 10;
/// A sanitizer slows the call some fivefold.
constexpr uint32_t kSanitizedMinutes = 3;
/// The first seconds, while QoS finds the rate, are not counted; the last repairs come after the counted ones.
constexpr uint32_t kWarmUpMs = 5000;
constexpr uint32_t kDrainMs = 2000;

// Where the wraps fall, as shares of the call, so that every call holds all three. The tick wraps at 2/5 of it, the
// audio timestamps (48 kHz) at half of it and the video ones (90 kHz) at a quarter. Media sequence numbers wrap
// within the first minute, the repair streams' ones later.
constexpr uint32_t kTickWrapShareDivisor = 5;
constexpr uint32_t kTickWrapShareMultiplier = 2;
constexpr uint32_t kAudioClockRate = 48'000;
constexpr uint16_t kFirstSequenceNumber = 0xFFFF - 800;

constexpr double kLossRatio = 0.10;
constexpr uint32_t kOneWayDelayMs = 50;
constexpr double kLeastIntactVideo = 0.995;
constexpr double kLeastIntactAudio = 0.99;
/// The heap at the end against its size at the mark.
constexpr double kHeapGrowthAllowed = 0.05;
/// The heap is marked at minute ten, or halfway through a shorter call.
constexpr uint32_t kHeapMarkMinutes = 10;

constexpr uint8_t kAudioPayloadType = 101;
constexpr uint8_t kVideoPayloadType = 96;

uint32_t CallMinutes()
{
    const char* text = std::getenv("QRTP_ENDURANCE_MINUTES");
    const long minutes = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    if (minutes > 0)
        return static_cast<uint32_t>(minutes);
    return UnderSanitizer() ? kSanitizedMinutes : kDefaultMinutes;
}

uint32_t TickWrapAfterMs()
{
    return CallMinutes() * kMsPerMinute / kTickWrapShareDivisor * kTickWrapShareMultiplier;
}

/// Audio timestamps wrap halfway through the call.
uint32_t FirstRtpTimestamp()
{
    const uint32_t halfSeconds = CallMinutes() * kMsPerMinute / 2 / 1000;
    return static_cast<uint32_t>(0 - kAudioClockRate * halfSeconds);
}

/// On either resilience interface.
class LongCall : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {
protected:
    LongCall() : CVirtualClockTest(qrtp::test::BeforeTickWrapUs(TickWrapAfterMs()))
    {
        qrtp::SetFirstSequenceNumberForTesting(kFirstSequenceNumber);
    }
    ~LongCall() override { qrtp::SetFirstSequenceNumberForTesting(std::nullopt); }
};

void PrintProgress(uint32_t minute, CCall& call, size_t heap)
{
    const MediaCounts audio = call.Result(MEDIUM_AUDIO).counts;
    const MediaCounts video = call.Result(MEDIUM_VIDEO).counts;
    std::printf("minute %u: audio %lu/%lu intact, video %lu/%lu intact, corrupt %lu, heap %zu bytes\n", minute,
                static_cast<unsigned long>(audio.intact), static_cast<unsigned long>(audio.sent),
                static_cast<unsigned long>(video.intact), static_cast<unsigned long>(video.sent),
                static_cast<unsigned long>(audio.corrupt + video.corrupt), heap);
    std::fflush(stdout);
}

TEST_P(LongCall, StaysWholeAcrossEveryWrapWithAHeapThatDoesNotGrow)
{
    const uint32_t minutes = CallMinutes();
    const uint32_t countedMs = minutes * kMsPerMinute;
    const uint32_t heapMarkMs = std::min(kHeapMarkMinutes * kMsPerMinute, countedMs / 2);
    const uint32_t startTick = qrtp::NowMs();

    CallConfig config;
    config.seed = 17;
    config.link.delayMs = kOneWayDelayMs;
    config.link.lossRatio = kLossRatio;
    config.firstRtpTimestamp = FirstRtpTimestamp();
    config.freshApi = GetParam();
    CCall call(config);
    CWrapWatch watch;
    for (Link* link : {&call.ToA(), &call.ToB()})
        link->DropIf([&watch](const WirePacket& packet) {
            watch.Watch(packet);
            return false;
        });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;

    size_t heapAtMark = 0;
    for (uint32_t elapsed = 0; elapsed < countedMs + kDrainMs; elapsed += kStepMs) {
        call.Tick(qrtp::NowMs(), elapsed >= kWarmUpMs && elapsed < countedMs);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
        if (elapsed + kStepMs == heapMarkMs)
            heapAtMark = HeapInUse();
        if ((elapsed + kStepMs) % (10 * kMsPerMinute) == 0)
            PrintProgress((elapsed + kStepMs) / kMsPerMinute, call, HeapInUse());
    }
    const size_t heapAtEnd = HeapInUse();
    PrintProgress(minutes, call, heapAtEnd);
    std::printf("heap at minute %u: %zu bytes; at the end: %zu bytes\n", heapMarkMs / kMsPerMinute, heapAtMark,
                heapAtEnd);
    std::printf("%s", watch.Describe().c_str());

    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        const MediumResult result = call.Result(medium);
        SCOPED_TRACE(MediumName(medium));
        const double least = medium == MEDIUM_AUDIO ? kLeastIntactAudio : kLeastIntactVideo;
        EXPECT_GT(result.counts.sent, 0U);
        EXPECT_GE(static_cast<double>(result.counts.intact), least * static_cast<double>(result.counts.sent))
            << result.counts.intact << " of " << result.counts.sent;
        EXPECT_EQ(result.counts.corrupt, 0U);
        EXPECT_EQ(result.counts.duplicates, 0U);
        EXPECT_EQ(result.counts.strays, 0U);
    }

    // The tick wrapped, and so did the sequence numbers and timestamps of the four media streams; every repair
    // stream that sent past the wrap of its numbers crossed it.
    EXPECT_LT(qrtp::NowMs(), startTick);
    size_t mediaStreams = 0;
    for (const auto& [ssrc, stream] : watch.Streams()) {
        SCOPED_TRACE(watch.Describe());
        const bool media = stream.payloadType == kAudioPayloadType || stream.payloadType == kVideoPayloadType;
        mediaStreams += media ? 1 : 0;
        if (media) {
            EXPECT_GE(stream.timestampWraps, 1U);
        }
        if (media || stream.packets > uint64_t{0xFFFF} - kFirstSequenceNumber + 1) {
            EXPECT_GE(stream.sequenceWraps, 1U);
        }
    }
    EXPECT_EQ(mediaStreams, 4U);

    if (heapAtMark != 0) {
        EXPECT_LE(static_cast<double>(heapAtEnd), (1 + kHeapGrowthAllowed) * static_cast<double>(heapAtMark));
    }
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, LongCall, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Fresh" : "Older"; });

} // namespace
} // namespace call::endurance
