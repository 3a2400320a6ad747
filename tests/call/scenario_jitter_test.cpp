// A call over a link whose delay varies by more than the spacing of the packets, so that they arrive out of order.
// Nothing is lost: the video keeps its rate and every frame arrives.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace call::scenario {
namespace {

class JitteryLink : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JitteryLink, ReorderingAloneKeepsTheVideoRate)
{
    CallConfig config;
    config.freshApi = GetParam();
    config.seed = 29;
    config.videoMaxBytesPerSecond = kVideoMaxBytesPerSecond;
    config.link.delayMs = kOneWayDelayMs;
    config.link.jitterMs = 50;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t callMs = CallMs(60'000, 20'000);
    uint32_t lowestGrant = UINT32_MAX;
    const double wall = RunCall(call, callMs, kUncountedMs, [&](uint32_t elapsed) {
        if (elapsed >= kUncountedMs && elapsed < callMs)
            lowestGrant = std::min({lowestGrant, call.A().VideoBandwidth(), call.B().VideoBandwidth()});
    });

    const std::string name = std::string("jitter") + (GetParam() ? "/fresh" : "/older");
    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO})
        Report(name, medium, call.Result(medium), wall, callMs - kUncountedMs);
    std::printf("[figures] %s video: lowest grant %u bytes/s\n", name.c_str(), lowestGrant);
    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        ExpectNothingWrong(result.counts);
        EXPECT_GE(IntactShare(result.counts), 0.995);
    }
    EXPECT_GE(RateKbit(call.Result(MEDIUM_VIDEO).counts, callMs - kUncountedMs), kVideoKbit * 0.9);
    call.Stop();
}

// A link that delays each packet by 40 ms and up to 60 or 120 ms more, uniformly, and so only reorders them: no
// packet waits behind another, and the grant stays near what the video source could use.
TEST_P(JitteryLink, ReorderingWithoutAQueueKeepsTheGrant)
{
    constexpr double kLeastGrantShare = 0.8;
    for (const uint32_t jitterMs : {60U, 120U}) {
        SCOPED_TRACE(jitterMs);
        CallConfig config;
        config.freshApi = GetParam();
        config.seed = 37;
        config.videoMaxBytesPerSecond = kVideoMaxBytesPerSecond;
        config.link.delayMs = 40;
        config.link.jitterMs = jitterMs;
        CCall call(config);
        std::string error;
        ASSERT_TRUE(call.Start(error)) << error;
        const uint32_t callMs = CallMs(40'000, 20'000);
        uint64_t grantSum = 0;
        uint32_t grantSamples = 0;
        const double wall = RunCall(call, callMs, kUncountedMs, [&](uint32_t elapsed) {
            if (elapsed >= kUncountedMs && elapsed < callMs) {
                grantSum += std::min(call.A().VideoBandwidth(), call.B().VideoBandwidth());
                ++grantSamples;
            }
        });

        const std::string name = "reordering " + std::to_string(jitterMs) + " ms" + (GetParam() ? "/fresh" : "/older");
        const MediumResult video = call.Result(MEDIUM_VIDEO);
        const double meanGrant = grantSamples == 0 ? 0 : static_cast<double>(grantSum) / grantSamples;
        Report(name, MEDIUM_VIDEO, video, wall, callMs - kUncountedMs);
        std::printf("[figures] %s video: mean grant %.0f bytes/s\n", name.c_str(), meanGrant);
        ExpectNothingWrong(video.counts);
        EXPECT_GE(IntactShare(video.counts), 0.99);
        EXPECT_GE(meanGrant, kLeastGrantShare * kVideoMaxBytesPerSecond);
        call.Stop();
    }
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, JitteryLink, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Fresh" : "Older"; });

} // namespace
} // namespace call::scenario
