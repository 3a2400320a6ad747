/*
 * Runs a simulated sender over a link of 125000 bytes per second and checks the rate it settles
 * at, for both kinds of feedback. Each test first advances a PathSimulation with RunUntil and then
 * reads means over windows of seconds, so a run must reach the end of a window before it is read.
 * A change of the link or its loss applies to what is run after it. Measured values are recorded
 * as test properties before the checks on them, so a failing run still shows them.
 */
#include "qos_path_simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qostest {
namespace {

constexpr double kLink = 125000; // 1 Mbit/s

class BottleneckTest : public ::testing::TestWithParam<FeedbackKind> {};

TEST_P(BottleneckTest, SettlesBelowTheLinkFollowsACutAndRegainsTheRate)
{
    PathSimulation path(GetParam(), kLink);
    path.RunUntil(30);
    // The first ten seconds are left out as start-up; the mean after them must lie between 93750
    // and 125000.
    const double settled = path.MeanRate(10, 30);
    const double queue = path.MeanQueueMs(10, 30);
    RecordProperty("settled_rate", std::to_string(settled));
    RecordProperty("settled_queue_ms", std::to_string(queue));
    EXPECT_GE(settled, 0.75 * kLink);
    EXPECT_LE(settled, 1.0 * kLink);
    EXPECT_LT(queue, 150.0);
    // Settled means all along, not only on the mean: no two-second window falls below the range, and none rises
    // above the link by more than the queue briefly absorbs.
    double lowest = kLink;
    double highest = 0;
    for (uint32_t second = 10; second < 30; second += 2) {
        lowest = std::min(lowest, path.MeanRate(second, second + 2));
        highest = std::max(highest, path.MeanRate(second, second + 2));
    }
    RecordProperty("settled_lowest_2s", std::to_string(lowest));
    RecordProperty("settled_highest_2s", std::to_string(highest));
    EXPECT_GE(lowest, 0.75 * kLink);
    EXPECT_LE(highest, 1.05 * kLink);

    // The link drops to 62500. Second 32 is the third after the cut, and from second 33 the mean
    // has to stay between 46875 and 62500.
    path.SetLinkRate(kLink / 2);
    path.RunUntil(50);
    RecordProperty("rate_third_second_after_cut", std::to_string(path.RateInSecond(32)));
    RecordProperty("rate_after_cut", std::to_string(path.MeanRate(33, 50)));
    EXPECT_LE(path.RateInSecond(32), kLink / 2) << "three seconds after the cut";
    EXPECT_LE(path.MeanRate(33, 50), kLink / 2);
    EXPECT_GE(path.MeanRate(33, 50), 0.75 * kLink / 2) << "follows the cut without collapsing";
    RecordProperty("queue_after_cut_ms", std::to_string(path.MeanQueueMs(33, 50)));
    EXPECT_LT(path.MeanQueueMs(33, 50), 150.0);

    path.SetLinkRate(kLink);
    path.RunUntil(80);
    // 0 stands for not regained, which works because the search starts at second 50. It stops at
    // the first second that reaches 93750, and the last check allows 20 seconds for it.
    uint32_t regained = 0;
    for (uint32_t second = 50; second < 80 && regained == 0; ++second)
        if (path.RateInSecond(second) >= 0.75 * kLink)
            regained = second;
    RecordProperty("regained_after_s", std::to_string(regained - 50));
    ASSERT_NE(regained, 0U);
    EXPECT_LE(regained, 70U);
}

TEST_P(BottleneckTest, RandomLossIsReportedAndCostsLittleRate)
{
    PathSimulation clean(GetParam(), kLink, 11);
    clean.RunUntil(40);
    PathSimulation lossy(GetParam(), kLink, 12);
    lossy.SetRandomLoss(0.1);
    lossy.RunUntil(40);

    const double ratio = lossy.MeanRate(10, 40) / clean.MeanRate(10, 40);
    RecordProperty("lossy_to_clean", std::to_string(ratio));
    EXPECT_GE(ratio, 0.8);
    const auto& decisions = lossy.Listener().decisions;
    ASSERT_FALSE(decisions.empty());
    double lossSum = 0;
    // Only the later half counts, so the start does not weigh on the mean. With 101 decisions the
    // sum takes indexes 50 to 100, and 101 - 50 gives the matching 51 values.
    for (size_t i = decisions.size() / 2; i < decisions.size(); ++i)
        lossSum += decisions[i].info.lossRatio;
    const double meanLoss = lossSum / static_cast<double>(decisions.size() - decisions.size() / 2);
    RecordProperty("reported_loss", std::to_string(meanLoss));
    EXPECT_NEAR(meanLoss, 0.1, 0.04);
}

INSTANTIATE_TEST_SUITE_P(Feedback, BottleneckTest,
                         ::testing::Values(FeedbackKind::NetworkMetrics, FeedbackKind::TransportWide),
                         [](const auto& param) {
                             return param.param == FeedbackKind::NetworkMetrics ? "NetworkMetrics" : "TransportWide";
                         });

} // namespace
} // namespace qostest
