// Calls that carry more than one camera's video: a screen share beside it in one QoS group, simulcast layers that the
// peer asks for, and SFrame under SRTP with a change of all keys in the middle. A round trip of 100 ms, 5% loss, on
// both interfaces.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace call::scenario {
namespace {

constexpr double kLossRatio = 0.05;

class MoreMedia : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {
protected:
    std::string Name(const char* scenario) const { return std::string(scenario) + (GetParam() ? "/fresh" : "/older"); }

    CallConfig Config() const
    {
        CallConfig config;
        config.freshApi = GetParam();
        config.seed = 31;
        config.videoMaxBytesPerSecond = kVideoMaxBytesPerSecond;
        config.link.delayMs = kOneWayDelayMs;
        config.link.lossRatio = kLossRatio;
        return config;
    }

    static void ExpectNearlyAllIntact(const MediumResult& result, double least)
    {
        ExpectNothingWrong(result.counts);
        EXPECT_GE(IntactShare(result.counts), least);
    }
};

TEST_P(MoreMedia, AScreenShareRunsBesideTheVideoInOneGroup)
{
    CallConfig config = Config();
    config.screenShare = true;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t callMs = CallMs(30'000, 15'000);
    const double wall = RunCall(call, callMs);

    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO, MEDIUM_SCREEN}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        Report(Name("screen"), medium, result, wall, callMs - kUncountedMs);
        ExpectNearlyAllIntact(result, 0.99);
    }
    call.Stop();
}

TEST_P(MoreMedia, ASimulcastRequestIsAnsweredWithThreeLayers)
{
    CallConfig config = Config();
    config.simulcast = true;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t callMs = CallMs(30'000, 15'000);
    const double wall = RunCall(call, callMs);

    Report(Name("simulcast"), MEDIUM_AUDIO, call.Result(MEDIUM_AUDIO), wall, callMs - kUncountedMs);
    EXPECT_EQ(call.A().AnnouncedLayers(), kSimulcastLayers);
    EXPECT_EQ(call.B().AnnouncedLayers(), kSimulcastLayers);
    uint64_t layerBytes[kSimulcastLayers] = {};
    for (size_t layer = 0; layer < kSimulcastLayers; ++layer) {
        SCOPED_TRACE("layer " + std::to_string(layer));
        const MediumResult result = call.LayerResult(layer);
        Report(Name("simulcast") + " layer " + std::to_string(layer), MEDIUM_VIDEO, result, wall,
               callMs - kUncountedMs);
        // Each layer arrives on its own channel: a unit on another layer's would count as corrupt.
        ExpectNearlyAllIntact(result, 0.98);
        layerBytes[layer] = result.counts.sentBytes;
    }
    // The layers keep their shares of the rate.
    EXPECT_LT(layerBytes[0] * 2, layerBytes[1]);
    EXPECT_LT(layerBytes[1] * 2, layerBytes[2]);
    call.Stop();
}

TEST_P(MoreMedia, SframeUnderSrtpSurvivesAChangeOfAllKeys)
{
    constexpr uint32_t kKeyChangeMs = 15'000;
    CallConfig config = Config();
    config.sframe = true;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t callMs = CallMs(30'000, 25'000);
    bool changed = false;
    const double wall = RunCall(call, callMs, kUncountedMs, [&](uint32_t elapsed) {
        if (elapsed >= kKeyChangeMs && !changed) {
            changed = call.ChangeKeys(error);
            ASSERT_TRUE(changed) << error;
        }
    });

    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        Report(Name("sframe+rekey"), medium, result, wall, callMs - kUncountedMs);
        // The new SRTP keys start new streams, which lose what video was queued.
        ExpectNearlyAllIntact(result, 0.99);
    }
    call.Stop();
}

TEST_P(MoreMedia, SframeLetsNoMediaThroughToAPeerWithAnotherSecret)
{
    constexpr uint64_t kEpoch = kFirstSframeEpoch + 1;
    constexpr uint32_t kSwitchMs = 3000;
    CallConfig config = Config();
    config.link.lossRatio = 0;
    config.sframe = true;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    // A sends under a secret that B has another one for; B to A goes on as before. SRTP still passes A's packets.
    const std::vector<uint8_t> secretOfA(32, 0xA5);
    const std::vector<uint8_t> secretOfB(32, 0x5A);
    const double wall = RunCall(call, 10'000, kSwitchMs + 1000, [&](uint32_t elapsed) {
        if (elapsed != kSwitchMs)
            return;
        ASSERT_TRUE(call.A().AddSframeEpoch(kEpoch, secretOfA, error)) << error;
        ASSERT_TRUE(call.B().AddSframeEpoch(kEpoch, secretOfB, error)) << error;
        ASSERT_TRUE(call.A().UseSframeEpoch(kEpoch, error)) << error;
    });

    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        Report(Name("sframe, wrong secret"), medium, result, wall, 10'000 - kSwitchMs - 1000);
        // Exactly one direction arrives, and nothing arrives wrong.
        ExpectNothingWrong(result.counts);
        EXPECT_EQ(result.counts.intact * 2, result.counts.sent);
    }
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, MoreMedia, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Fresh" : "Older"; });

} // namespace
} // namespace call::scenario
