/*
 * Feeds n and k of successive packets to a tracker, with ticks passed in by hand, and records what
 * it reports to its observer.
 */
#include "resilience/rsfec/fec_parameter_tracker.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qrtp {
namespace {

struct Observer : IFECParameterObserver {
    std::vector<std::pair<int, int>> reports;
    void OnFECParameterChanged(uint8_t n, uint8_t k) override { reports.emplace_back(n, k); }
};

TEST(FecParameterTracker, ReportsGrowthAtOnceAndEachWindowsMaximaAfterIt)
{
    Observer observer;
    CFECParameterTracker tracker(&observer, UINT32_MAX - 5000);
    uint32_t now = UINT32_MAX - 4000;
    tracker.TrackFECParameter(6, 4, now);
    EXPECT_EQ(observer.reports, (std::vector<std::pair<int, int>>{{6, 4}}));

    tracker.TrackFECParameter(5, 3, now += 1000);
    EXPECT_EQ(observer.reports.size(), 1U);
    tracker.TrackFECParameter(9, 3, now += 1000);
    // The report carries this packet's k of 3, not the earlier 4, so growth starts a new window.
    EXPECT_EQ(observer.reports.back(), std::make_pair(9, 3));
    EXPECT_EQ(tracker.GetCurrentN(), 9);

    // The window ends across the wrap of the tick; nothing is reported until the next packet.
    tracker.TrackFECParameter(5, 2, now += 1000);
    now += 20000;
    EXPECT_EQ(observer.reports.size(), 2U);
    tracker.TrackFECParameter(4, 2, now);
    // The 5 comes from the packet before the pause, so what is reported is the window's maximum
    // and not the latest n of 4.
    EXPECT_EQ(observer.reports.back(), std::make_pair(5, 2));
    EXPECT_EQ(tracker.GetCurrentK(), 2);
}

} // namespace
} // namespace qrtp
