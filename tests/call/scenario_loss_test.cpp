// A minute of audio and 1 Mbit/s video both ways at a round trip of 100 ms, under random loss, on both resilience
// interfaces. Frames of the first 5 s are not counted.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace call::scenario {
namespace {

struct LossCase {
    const char* name;
    double lossRatio;
    /// The least share of the counted frames that must arrive intact.
    double videoIntact;
    double audioIntact;
};

constexpr LossCase kLossCases[] = {
    {"NoLoss", 0, 1.0, 1.0},
    {"Loss10", 0.10, 0.995, 0.99},
    {"Loss20", 0.20, 0.98, 0.97},
};

class RandomLoss : public qrtp::test::CVirtualClockTest,
                   public ::testing::WithParamInterface<std::tuple<LossCase, bool>> {};

TEST_P(RandomLoss, KeepsTheFramesThatRepairsCanSave)
{
    const auto& [loss, freshApi] = GetParam();
    CallConfig config;
    config.freshApi = freshApi;
    config.seed = 11;
    config.videoMaxBytesPerSecond = kVideoMaxBytesPerSecond;
    config.link.delayMs = kOneWayDelayMs;
    config.link.lossRatio = loss.lossRatio;
    CCall call(config);
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t callMs = CallMs(60'000, 20'000);
    const double wall = RunCall(call, callMs);

    const std::string name = std::string(loss.name) + (freshApi ? "/fresh" : "/older");
    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        Report(name, medium, result, wall, callMs - kUncountedMs);
        ExpectNothingWrong(result.counts);
        EXPECT_GE(IntactShare(result.counts), medium == MEDIUM_VIDEO ? loss.videoIntact : loss.audioIntact);
        if (loss.lossRatio > 0) {
            EXPECT_GT(result.fecRepaired + result.rtxRepaired, 0U);
        }
    }
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, RandomLoss,
                         ::testing::Combine(::testing::ValuesIn(kLossCases), ::testing::Bool()), [](const auto& param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "Fresh" : "Older");
                         });

} // namespace
} // namespace call::scenario
