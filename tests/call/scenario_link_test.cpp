// Calls over links that change under them: losses in bursts with reordering, a bottleneck that halves and returns,
// and an outage. A minute of audio and 1 Mbit/s video both ways at a round trip of 100 ms, on both interfaces.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace call::scenario {
namespace {

// The burst model that the scenarios rely on: the same average loss, in runs of about the mean length.
TEST(BurstyLink, LosesTheAverageShareInRunsOfTheMeanLength)
{
    constexpr size_t kPackets = 200'000;
    LinkProfile profile;
    profile.lossRatio = 0.05;
    profile.meanBurstPackets = 4;
    Link link(profile, 5);
    size_t lost = 0;
    size_t runs = 0;
    bool lastLost = false;
    for (size_t i = 0; i < kPackets; ++i) {
        const bool arrives = link.Send(WirePacket{}, 0, 100);
        lost += arrives ? 0 : 1;
        runs += !arrives && !lastLost ? 1 : 0;
        lastLost = !arrives;
    }
    EXPECT_NEAR(static_cast<double>(lost) / kPackets, 0.05, 0.005);
    EXPECT_NEAR(static_cast<double>(lost) / static_cast<double>(runs), 4.0, 0.3);
}

class ChangingLink : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {
protected:
    std::string Name(const char* scenario) const { return std::string(scenario) + (GetParam() ? "/fresh" : "/older"); }

    CallConfig Config() const
    {
        CallConfig config;
        config.freshApi = GetParam();
        config.seed = 23;
        config.videoMaxBytesPerSecond = kVideoMaxBytesPerSecond;
        config.link.delayMs = kOneWayDelayMs;
        return config;
    }

    static void ReportBoth(const std::string& name, CCall& call, double wall, uint32_t countedMs)
    {
        for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO})
            Report(name, medium, call.Result(medium), wall, countedMs);
    }
};

TEST_P(ChangingLink, BurstLossWithReorderingAndDuplicatesIsRepaired)
{
    CallConfig config = Config();
    config.link.lossRatio = 0.05;
    config.link.meanBurstPackets = 4;
    // Packets overtake each other by up to 20 ms, and a few arrive twice.
    config.link.jitterMs = 20;
    config.link.duplicateRatio = 0.01;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t callMs = CallMs(60'000, 20'000);
    const double wall = RunCall(call, callMs);

    ReportBoth(Name("burst+reorder"), call, wall, callMs - kUncountedMs);
    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        ExpectNothingWrong(result.counts);
        EXPECT_GE(IntactShare(result.counts), 0.99);
        EXPECT_GT(result.fecRepaired + result.rtxRepaired, 0U);
    }
    call.Stop();
}

TEST_P(ChangingLink, TheVideoFollowsABottleneckThatHalvesAndReturns)
{
    constexpr uint32_t kWideBps = 2'000'000;
    constexpr uint32_t kNarrowFromMs = 20'000;
    constexpr uint32_t kWideAgainMs = 40'000;
    CallConfig config = Config();
    config.link.rateBps = kWideBps;
    LinkProfile narrow = config.link;
    narrow.rateBps = kWideBps / 2;
    config.linkChanges = {{kNarrowFromMs, narrow}, {kWideAgainMs, config.link}};
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;

    // The granted video rate of both ends, at its highest in the last 10 s of each phase, and the video bytes sent
    // by the end of each phase.
    uint32_t grantedWide = 0;
    uint32_t grantedNarrow = 0;
    uint32_t grantedWideAgain = 0;
    uint64_t sentBytesAt[2] = {};
    const auto granted = [&call] { return std::min(call.A().VideoBandwidth(), call.B().VideoBandwidth()); };
    constexpr uint32_t kCallMs = 60'000;
    constexpr uint32_t kSettleMs = 10'000;
    const double wall = RunCall(call, kCallMs, kUncountedMs, [&](uint32_t elapsed) {
        if (elapsed == kNarrowFromMs)
            sentBytesAt[0] = call.Result(MEDIUM_VIDEO).counts.sentBytes;
        if (elapsed == kWideAgainMs)
            sentBytesAt[1] = call.Result(MEDIUM_VIDEO).counts.sentBytes;
        if (elapsed > kNarrowFromMs - kSettleMs && elapsed < kNarrowFromMs)
            grantedWide = std::max(grantedWide, granted());
        else if (elapsed > kWideAgainMs - kSettleMs && elapsed < kWideAgainMs)
            grantedNarrow = std::max(grantedNarrow, granted());
        else if (elapsed > kCallMs - kSettleMs && elapsed < kCallMs)
            grantedWideAgain = std::max(grantedWideAgain, granted());
    });

    ReportBoth(Name("bottleneck"), call, wall, kCallMs - kUncountedMs);
    // Each way, in kbit/s of video payload.
    const auto rateKbit = [](uint64_t bytes, uint32_t ms) { return static_cast<double>(bytes) * 8 / 2 / ms; };
    const uint64_t sentBytes = call.Result(MEDIUM_VIDEO).counts.sentBytes;
    const double wideKbit = rateKbit(sentBytesAt[0], kNarrowFromMs - kUncountedMs);
    const double narrowKbit = rateKbit(sentBytesAt[1] - sentBytesAt[0], kWideAgainMs - kNarrowFromMs);
    const double wideAgainKbit = rateKbit(sentBytes - sentBytesAt[1], kCallMs - kWideAgainMs);
    std::printf("[figures] %s video: granted bytes/s %u, %u, %u; sent kbit/s %.0f, %.0f, %.0f\n",
                Name("bottleneck").c_str(), grantedWide, grantedNarrow, grantedWideAgain, wideKbit, narrowKbit,
                wideAgainKbit);
    // The narrow link carries 1 Mbit/s with the audio and the headers; the grant and the source follow it down
    // and up again.
    EXPECT_LT(grantedNarrow, kWideBps / 2 / 8);
    EXPECT_GT(grantedWide, grantedNarrow * 5 / 4);
    EXPECT_GT(grantedWideAgain, grantedNarrow * 5 / 4);
    EXPECT_LT(narrowKbit, 0.8 * wideKbit);
    EXPECT_GT(wideAgainKbit, 1.2 * narrowKbit);
    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        ExpectNothingWrong(result.counts);
        EXPECT_GE(IntactShare(result.counts), 0.95);
    }
    call.Stop();
}

TEST_P(ChangingLink, MediaFlowsAgainAfterAnOutage)
{
    constexpr uint32_t kOutageFromMs = 20'000;
    constexpr uint32_t kOutageMs = 3000;
    /// Frames are counted from this long after the link is back.
    constexpr uint32_t kRecoveryMs = 3000;
    CallConfig config = Config();
    LinkProfile down = config.link;
    down.lossRatio = 1;
    config.linkChanges = {{kOutageFromMs, down}, {kOutageFromMs + kOutageMs, config.link}};
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    constexpr uint32_t kCountFromMs = kOutageFromMs + kOutageMs + kRecoveryMs;
    const uint32_t callMs = CallMs(40'000, 30'000);
    const double wall = RunCall(call, callMs, kCountFromMs);

    ReportBoth(Name("outage"), call, wall, callMs - kCountFromMs);
    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        ExpectNothingWrong(result.counts);
        EXPECT_GE(IntactShare(result.counts), 0.99);
    }
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, ChangingLink, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Fresh" : "Older"; });

} // namespace
} // namespace call::scenario
