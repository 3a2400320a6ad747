/*
 * Checks the numeric helpers behind loss protection against values that can be worked out by hand.
 * The first tests call stateless functions for repair counts, residual loss and retransmission
 * cost. The later ones drive stateful objects through a sequence of readings with explicit times,
 * so no test waits on a real clock. In those the order of calls matters: an expectation builds on
 * the state the lines before it left behind.
 */
#include "resilience/fec_or_rtx_decision.h"
#include "resilience/network_loss_filter.h"
#include "resilience/rate_meter.h"
#include "resilience/resilience_math.h"
#include "resilience/stopwatch.h"
#include "resilience/trend_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rova {
namespace {

TEST(RepairCount, IsTheLeastThatKeepsBlockFailuresBelowTheLevelsLimit)
{
    const struct {
        float loss;
        uint32_t sources;
        uint32_t level;
        uint8_t repairs;
    } cases[] = {
        {0.6f, 1, 0, 6},
        {0.6f, 64, 0, 92},
        {0.6f, 100, 0, 92}, // more than 64 sources count as 64
        // A loss of exactly 0.01 fails one source in 100 times: not below the limit, so one repair is needed.
        {0.007f, 1, 0, 1},
        {0.007f, 1, 2, 0},
        {0.0009f, 10, 0, 0}, // below a thousandth
        {0.6f, 10, 4, 0},    // no such level
        {0.3f, 0, 0, 0},
        {std::numeric_limits<float>::quiet_NaN(), 5, 0, 0},
        {1e30f, 1, 0, 6}, // beyond the last step counts as its bound
    };
    for (const auto& [loss, sources, level, repairs] : cases)
        EXPECT_EQ(GetRepairCount(loss, sources, level), repairs) << loss << " " << sources << " " << level;
    // The sum lands at about a thousandth, the edge that the 0.0009 case above stays below. Level
    // 3 must need no repair there, whatever the block size from 1 to 64.
    for (uint32_t k = 1; k <= 64; ++k)
        EXPECT_EQ(GetRepairCount(0.0005f + 0.0005f, k, 3), 0) << k;
}

TEST(ResidualLoss, FollowsTheBinomialModels)
{
    EXPECT_FLOAT_EQ(ResidualLossAfterFec(0.1f, 10, 0), 0.1f);
    // The second argument counts the whole block, repairs included. A block of 10 with 10 repairs
    // therefore holds no source, and nothing is left to lose.
    EXPECT_NEAR(ResidualLossAfterFec(0.1f, 10, 10), 0, 1e-6);
    // One repair in a block of 2: only the blocks that lose both fail, and lose one source each.
    EXPECT_NEAR(ResidualLossAfterFec(0.1f, 2, 1), 0.1 * 0.1, 1e-6);

    // One repair for one source leaves 0.1 * 0.1 = 0.01, which just meets the target. In the next
    // line the loss of 0.1 is already under the target of 0.2, so no repair is needed.
    EXPECT_FLOAT_EQ(RepairCountForSources(1, 0.1f, 0.01f), 1.0f);
    EXPECT_FLOAT_EQ(RepairCountForSources(5, 0.1f, 0.2f), 0);
    EXPECT_FLOAT_EQ(RepairCountForSources(0, 0.1f, 0.01f), kUnreachable);
    // A block of one packet has no room for a repair, and at a loss of 1.0 no number of repairs
    // helps. Both give the marker value instead of a count.
    EXPECT_FLOAT_EQ(RepairCountForBlock(1, 0.1f, 0.01f), kUnreachable);
    EXPECT_FLOAT_EQ(RepairCountForBlock(10, 1.0f, 0.01f), kUnreachable);
    const float forTen = RepairCountForSources(10, 0.1f, 0.01f);
    EXPECT_GT(forTen, 1);
    EXPECT_LT(forTen, 5);

    // Here 0.2 does not fit into 0.1, so no retransmission happens and the loss of 0.3 stays. In
    // the next line tries at 0.1, 0.2 and 0.3 fit into 0.3; with the first sending that makes four
    // chances, hence 0.5 to the fourth.
    EXPECT_FLOAT_EQ(ResidualLossAfterRtx(0.1f, 0.05f, 0.2f, 0.3f), 0.3f);
    EXPECT_NEAR(ResidualLossAfterRtx(0.3f, 0.1f, 0.1f, 0.5f), std::pow(0.5, 4), 1e-6);
    EXPECT_FLOAT_EQ(RoundUpToNackInterval(0.01f, 0.05f), 0.06f);
    EXPECT_FLOAT_EQ(EffectiveRtxDelay(0.02f, 0.1f, 10, 70), 1.0f / 30 + 0.1f + 0.01f + 0.005f);
    // With 1 as second argument the result is the square root, not 0.25 itself.
    EXPECT_FLOAT_EQ(NthRootOf(0.25f, 1), 0.5f);
}

TEST(RtxRedundancy, IsTheShareThatRetransmissionsTake)
{
    EXPECT_FLOAT_EQ(RtxRedundancy(0.96f, 0.01f, 1.0f, 0.1f), 1.0f);
    EXPECT_FLOAT_EQ(RtxRedundancy(0.96f, 0.01f, 0.05f, 0.1f), 1.0f);
    EXPECT_FLOAT_EQ(RtxRedundancy(0.1f, 0.2f, 1.0f, 0.1f), 0);
    // Two copies are needed and fit: 1 + p + p^2 transmissions per packet.
    const float p = 0.1f;
    // The target of 0.001 equals p^3, so the original and two copies must all be lost. That makes
    // 1.11 transmissions per packet and a share of 1 - 1 / 1.11, about 0.099.
    EXPECT_NEAR(RtxRedundancy(p, 0.001f, 1.0f, 0.1f), 1 - 1 / (1 + p + p * p), 1e-5);
}

TEST(RtxTables, AreReadByLossAndRoundTrip)
{
    EXPECT_EQ(LookupRtxDelay(0.0005f, 10), 0);
    EXPECT_EQ(LookupRtxDelay(0.02f, 10), 120);
    EXPECT_EQ(LookupRtxDelay(0.021f, 11), 150);
    EXPECT_EQ(LookupRtxDelay(0.9f, 5000), 8400);
    EXPECT_EQ(LookupRtxRedundancy(0.02f), 2);
    // 0.79 and 2.0 give the same entry, so a loss beyond the table reads its last one rather than
    // running past the end.
    EXPECT_EQ(LookupRtxRedundancy(0.79f), 389);
    EXPECT_EQ(LookupRtxRedundancy(2.0f), 389);
}

TEST(NetworkLossFilter, CreepsUpSlowlyAndJumpsAfterFortyReadingsInARow)
{
    NetworkLossFilter filter;
    // An uncapped step would be 0.025 * 0.5 = 0.0125; the rise is held to 0.0025 a reading. After
    // 39 readings the value is only 0.0975, and the fortieth takes over the reading whole.
    for (int i = 1; i < 40; ++i)
        EXPECT_NEAR(filter.Update(0.5f), 0.0025f * static_cast<float>(i), 1e-5) << i;
    EXPECT_FLOAT_EQ(filter.Update(0.5f), 0.5f);
    // Falls are not capped.
    EXPECT_FLOAT_EQ(filter.Update(0.1f), 0.5f - 0.025f * 0.4f);
    EXPECT_FLOAT_EQ(filter.Update(filter.Value()), filter.Value());
    NetworkLossFilter tiny;
    EXPECT_EQ(tiny.Update(1e-5f), 0);
}

TEST(FecOrRtxDecision, ChangesOnlyWhenTheCandidateHoldsForTheHoldTime)
{
    FecOrRtxDecision decision;
    decision.UpdateAverages({200, 0, 0.2f, 0, 0});
    FecOrRtxInput fecIsBetter{0.1f, 0.05f, 20, 0.01f, 1.0f, 0.02f, 100, 100, 1000};
    FecOrRtxInput rtxIsBetter = fecIsBetter;
    rtxIsBetter.packetsInBudget = 1;

    EXPECT_EQ(decision.Decide(fecIsBetter, 0), PROTECTION_CHOICE_FEC);
    EXPECT_EQ(decision.Decide(rtxIsBetter, 999), PROTECTION_CHOICE_FEC);
    EXPECT_EQ(decision.Decide(fecIsBetter, 1500), PROTECTION_CHOICE_FEC);
    // The RTX result at 999 was cancelled by the FEC one at 1500, so the hold starts anew here.
    // Had it kept running since 999, this call would already switch, as the 500 ms up to the next
    // call are enough.
    EXPECT_EQ(decision.Decide(rtxIsBetter, 2000), PROTECTION_CHOICE_FEC);
    EXPECT_EQ(decision.Decide(rtxIsBetter, 2500), PROTECTION_CHOICE_RTX);
}

TEST(TrendEstimator, ClampsItsSamplesAndFollowsTheirTrend)
{
    rtx::CRovaLSMTrendEstimator estimator;
    estimator.SetBounds(20, 1000);
    EXPECT_EQ(estimator.CalculateEstimated(0), 20U);
    estimator.Update(1500, 100);
    EXPECT_EQ(estimator.CalculateEstimated(2100), 1000U);
    estimator.Update(5, 2200);
    EXPECT_EQ(estimator.CalculateEstimated(2300), 1000U); // reused within the interval
    // The samples are held as 1000 and 20. The line through them falls far below zero by 4100, so
    // the lower bound is returned.
    EXPECT_EQ(estimator.CalculateEstimated(4100), 20U);

    rtx::CRovaLSMTrendEstimator trend;
    for (uint32_t k = 0; k < 10; ++k)
        trend.Update(100 + 10 * k, 20000 + 100 * k);
    // The samples rise by 10 every 100 ms and end with 190 at 20900, so the trend reaches 200 at
    // 21000.
    EXPECT_NEAR(trend.CalculateEstimated(21000), 200, 1);
    // A gap of more than 10 s drops the history.
    trend.Update(60, 40000);
    EXPECT_EQ(trend.CalculateEstimated(40000), 60U);
}

TEST(RovaStopwatch, MeasuresAcrossOneWrapOfItsClock)
{
    RovaStopwatch stopwatch;
    // A stopwatch that was never started reports the longest time there is: UINT32_MAX ms, which
    // is 4294967 whole seconds.
    EXPECT_EQ(stopwatch.ElapsedSeconds(5), 4294967U);
    EXPECT_TRUE(stopwatch.HasElapsedMs(5, UINT32_MAX));
    EXPECT_TRUE(stopwatch.HasElapsedSeconds(5, 4294967));
    EXPECT_FALSE(stopwatch.HasElapsedSeconds(5, 4294968));
    stopwatch.Start(0x7FFFFFF0);
    // The clock may wrap at 31 bits or run on into the 32nd. Either way 16 ms lead up to
    // 0x80000000 and 16 follow, so both readings give 32.
    EXPECT_EQ(stopwatch.ElapsedMs(0x00000010), 32U);
    EXPECT_EQ(stopwatch.ElapsedMs(0x80000010), 32U);
    EXPECT_FALSE(stopwatch.HasElapsedMs(0x10, 33));
}

TEST(RateMeter, GivesTheRateOverItsWindow)
{
    CRateMeter meter;
    meter.measure(1000, 0);
    EXPECT_EQ(meter.getRate(0), 1000U);
    for (uint32_t t = 100; t <= 1000; t += 100)
        meter.measure(1000, t);
    // Eleven measures were made, but the rate equals the ten from 100 to 1000: the one at time 0
    // no longer counts.
    EXPECT_EQ(meter.getRate(1000), 10000U);
    EXPECT_EQ(meter.getRate(3000), 0U);

    CRateMeter zeroFirst;
    zeroFirst.measure(0, 0);
    zeroFirst.measure(5000, 50);
    EXPECT_EQ(zeroFirst.getRate(100), 0U);

    // Time that goes back starts the meter again.
    meter.measure(700, 500);
    EXPECT_EQ(meter.getRate(500), 700U);
}

} // namespace
} // namespace rova
