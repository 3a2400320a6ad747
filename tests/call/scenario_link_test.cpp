// Calls over links that change under them: losses in bursts with reordering, a bottleneck that halves and returns,
// and an outage. A minute of audio and 1 Mbit/s video both ways at a round trip of 100 ms, on both interfaces.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace call::scenario {
namespace {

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

    // The granted video rate of both ends, least and most, before, while and after the bottleneck is narrow.
    uint32_t wideBefore = 0;
    uint32_t narrowMost = 0;
    uint32_t wideAfter = 0;
    const auto granted = [&call] { return std::min(call.A().VideoBandwidth(), call.B().VideoBandwidth()); };
    constexpr uint32_t kCallMs = 60'000;
    const double wall = RunCall(call, kCallMs, kUncountedMs, [&](uint32_t elapsed) {
        if (elapsed > kUncountedMs && elapsed < kNarrowFromMs)
            wideBefore = std::max(wideBefore, granted());
        else if (elapsed > kNarrowFromMs + 10'000 && elapsed < kWideAgainMs)
            narrowMost = std::max(narrowMost, granted());
        else if (elapsed > kWideAgainMs + 10'000)
            wideAfter = std::max(wideAfter, granted());
    });

    ReportBoth(Name("bottleneck"), call, wall, kCallMs - kUncountedMs);
    std::printf("[figures] %s granted video bytes/s: wide %u, narrow %u, wide again %u\n", Name("bottleneck").c_str(),
                wideBefore, narrowMost, wideAfter);
    // In payload bytes per second: the narrow link carries 100000, less the audio and the headers.
    EXPECT_LT(narrowMost, kWideBps / 2 / 8);
    EXPECT_GT(wideBefore, narrowMost * 5 / 4);
    EXPECT_GT(wideAfter, narrowMost * 5 / 4);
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
