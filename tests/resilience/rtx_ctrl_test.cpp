/*
 * Checks how a controller turns media rate, loss and granted bandwidth into a retransmission
 * budget, and how a reporter measures the rates that feed such a decision. The controller is
 * stateful: a budget peak, loss samples and the downgrading and observing states carry over from
 * call to call, so the order and the times of the calls within a test matter. Feedback builds the
 * network's side of each step from a state, a loss and a bandwidth. Rates are in bits per second
 * and times in milliseconds.
 */
#include "resilience/bandwidth_state.h"
#include "resilience/rtx_ctrl.h"
#include "resilience/rtx_sender_reporter.h"

#include <gtest/gtest.h>

namespace rtx {
namespace {

using rova::AdaptationFeedback;

constexpr uint32_t kBandwidth = 1'000'000;
/// The redundancy table gives 11 % for this loss.
constexpr float kLoss = 0.09f;

AdaptationFeedback Feedback(uint32_t state, float loss = kLoss, uint32_t bandwidth = kBandwidth)
{
    return {.rttMs = 50, .qdelayMs = 0, .lossRatio = loss, .bandwidthBps = bandwidth, .state = state};
}

class RtxCtrl : public testing::Test {
protected:
    RtxCtrl() { m_ctrl.EnableRtx(true); }

    // The argument is the maximum ratio of retransmission to media. At 1 the two may be equal,
    // which limits retransmission to half the bandwidth.
    CRovaRtxCtrl m_ctrl{1.0f};
};

TEST_F(RtxCtrl, BudgetIsWhatTheLossNeedsWithinTheRatioAndTheCurrentRtxRate)
{
    const struct {
        // The fields are the media, retransmission and FEC rates, in that order.
        RtxSenderReport report;
        uint32_t bandwidth;
        uint32_t budget;
    } cases[] = {
        {{800'000, 0, 0}, kBandwidth, 88'000},
        {{800'000, 50'000, 0}, kBandwidth, 50'000},
        {{800'000, 0, 0}, 100'000, 50'000},               // half the bandwidth at ratio 1
        {{4'000'000'000, 0, 0}, UINT32_MAX, 440'000'000}, // the media times 11 % needs 64 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_ctrl.GetRtxRateBudget(c.report, c.bandwidth, kLoss, 0), c.budget);

    EXPECT_EQ(m_ctrl.GetRtxRateBudget({800'000, 0, 0}, kBandwidth, 0.0f, 0), 0u);
    m_ctrl.EnableRtx(false);
    EXPECT_EQ(m_ctrl.GetRtxRateBudget({800'000, 0, 0}, kBandwidth, kLoss, 0), 0u);
}

TEST_F(RtxCtrl, BudgetHoldsItsPeakForOneFurtherWindow)
{
    // A budget of 100,000 needs a media rate of 100,000 / 11 %.
    const RtxSenderReport high{909'091, 0, 0};
    // 11 % of this is 40'000, well below the peak, so the result shows which of the two is in
    // force.
    const RtxSenderReport low{363'637, 0, 0};
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(high, Feedback(rova::BANDWIDTH_HOLD), false, 0, false), 100'000u);
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(low, Feedback(rova::BANDWIDTH_HOLD), false, 6000, false), 100'000u);
    // The peak from time 0 still holds at 6000 and has lapsed by 17'000, so the present need shows
    // through.
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(low, Feedback(rova::BANDWIDTH_HOLD), false, 17'000, false), 40'000u);
    // The granted bandwidth still caps a held peak.
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(high, Feedback(rova::BANDWIDTH_HOLD, kLoss, 60'000), false, 17'100, false),
              30'000u);
}

TEST_F(RtxCtrl, BudgetIsKeptWhileObservingOrProbingAndResetOnlyWhileObserving)
{
    const RtxSenderReport report{800'000, 0, 0};
    const RtxSenderReport quiet{0, 0, 0};
    // The third argument asks for a reset. It has no effect here or at 100, where nothing is being
    // observed, and takes the budget to 0 at 300, once the lossy down event at 200 has started an
    // observation.
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(report, Feedback(rova::BANDWIDTH_HOLD), true, 0, false), 88'000u);
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(quiet, Feedback(rova::BANDWIDTH_PROBING), true, 100, false), 88'000u);
    EXPECT_FALSE(m_ctrl.IsObserving());

    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(quiet, Feedback(rova::BANDWIDTH_DOWN), false, 200, false), 88'000u);
    EXPECT_TRUE(m_ctrl.IsObserving());
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(report, Feedback(rova::BANDWIDTH_HOLD), true, 300, false), 0u);
    // Skipping the state update leaves the observation running.
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(report, Feedback(rova::BANDWIDTH_ROLLBACK), false, 400, true), 0u);
    // The same feedback as at 400, now with the state update: the rollback ends the observation
    // first, so the budget is calculated afresh in this very call.
    EXPECT_EQ(m_ctrl.UpdateRtxRateBudget(report, Feedback(rova::BANDWIDTH_ROLLBACK), false, 500, false), 88'000u);
    EXPECT_FALSE(m_ctrl.IsObserving());
}

TEST_F(RtxCtrl, DownEventsStartDowngradingAndLossyOnesObserving)
{
    // Without loss a down event starts the downgrading alone; an observation needs loss as well.
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_DOWN, 0), 0);
    EXPECT_TRUE(m_ctrl.IsDowngrading());
    EXPECT_FALSE(m_ctrl.IsObserving());
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_UP, 0), 100);
    EXPECT_FALSE(m_ctrl.IsDowngrading());

    // A down event of a rollback or at the highest level observes the loss but does not downgrade.
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_DRAIN | rova::ROLLBACK_TRIGGER), 200);
    EXPECT_FALSE(m_ctrl.IsDowngrading());
    EXPECT_TRUE(m_ctrl.IsObserving());

    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_BLOCK, 0), 1000);
    // Downgrading lasts 6000 ms from the event at 1000: it still holds after 5999 ms and is over
    // at 7000. The observation that began at 200 runs on its own clock, so it outlives the
    // downgrading and is over by 10'200.
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_HOLD), 6999);
    EXPECT_TRUE(m_ctrl.IsDowngrading());
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_HOLD), 7000);
    EXPECT_FALSE(m_ctrl.IsDowngrading());
    EXPECT_TRUE(m_ctrl.IsObserving());
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_HOLD), 10'200);
    EXPECT_FALSE(m_ctrl.IsObserving());

    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_DOWN), 11'000);
    EXPECT_TRUE(m_ctrl.IsDowngrading() && m_ctrl.IsObserving());
    // A down event at the highest level also ends a downgrading in progress. The observation goes
    // on until the rollback.
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_DOWN | rova::BANDWIDTH_HIGHESTLEVEL, 0), 11'100);
    EXPECT_FALSE(m_ctrl.IsDowngrading());
    m_ctrl.UpdateDowngrading(Feedback(rova::BANDWIDTH_ROLLBACK), 11'200);
    EXPECT_FALSE(m_ctrl.IsObserving());
}

TEST_F(RtxCtrl, RedundancyFollowsTheHighestOfTheLastTenLossSamples)
{
    EXPECT_EQ(m_ctrl.GetRtxRedundancyRatio(10'000), 0.0f);
    // This high sample is the oldest of ten once the loop has added nine more, and so it still
    // decides the ratio. The eleventh sample, at 11'000, pushes it out.
    m_ctrl.AddLossSample(Feedback(0, 0.6f), 10'000);
    for (uint32_t i = 1; i < 10; ++i)
        m_ctrl.AddLossSample(Feedback(0, kLoss), 10'000 + i * 100);
    EXPECT_FLOAT_EQ(m_ctrl.GetRtxRedundancyRatio(11'000), 1.0f); // 147 %, capped at the maximum ratio
    m_ctrl.AddLossSample(Feedback(0, kLoss), 11'000);
    EXPECT_FLOAT_EQ(m_ctrl.GetRtxRedundancyRatio(11'000), 0.11f);

    // The feedback reports no loss, but the rate follows the stored samples: 800'000 times 11 %.
    EXPECT_EQ(m_ctrl.UpdateRtxRateForMedia({800'000, 0, 0}, Feedback(rova::BANDWIDTH_HOLD, 0), false, 11'000), 88'000u);
    EXPECT_FLOAT_EQ(m_ctrl.GetRtxRedundancyRatio(16'000), 0.11f);
    // Samples stay valid for 5000 ms after the newest one, which came at 11'000; one millisecond
    // later the ratio is 0.
    EXPECT_EQ(m_ctrl.GetRtxRedundancyRatio(16'001), 0.0f);
    // A sample after a pause forgets the old ones.
    m_ctrl.AddLossSample(Feedback(0, 0.01f), 16'001);
    // Had the samples of 9 % survived the pause, the highest would still give 11 %.
    EXPECT_FLOAT_EQ(m_ctrl.GetRtxRedundancyRatio(16'001), 0.02f);
}

TEST_F(RtxCtrl, RateForATargetLossKeepsItsRatioUntilItFallsClearly)
{
    // Beyond 95 % loss the need is unlimited, so retransmission would take everything.
    EXPECT_EQ(m_ctrl.GetRtxRateForTargetLoss(kBandwidth, 100'000, 0.96f, 0.01f, 1000, 100), 500'000u);
    EXPECT_EQ(m_ctrl.GetRtxRateForTargetLoss(kBandwidth, 800'000, 0.96f, 0.01f, 1000, 100), 200'000u);
    // An amount above the whole bandwidth gives 0 and must not wrap round in unsigned arithmetic.
    EXPECT_EQ(m_ctrl.GetRtxRateForTargetLoss(kBandwidth, 2'000'000, 0.96f, 0.01f, 1000, 100), 0u);
    // Nothing needed: the ratio falls to its floor of 1 %.
    EXPECT_EQ(m_ctrl.GetRtxRateForTargetLoss(kBandwidth, 0, 0.01f, 0.02f, 1000, 100), 10'000u);
    m_ctrl.EnableRtx(false);
    EXPECT_EQ(m_ctrl.GetRtxRateForTargetLoss(kBandwidth, 0, 0.96f, 0.01f, 1000, 100), 0u);
}

TEST(RtxSenderReporter, MeasuresEachKindAndSaysWhenAReportIsDue)
{
    CRovaRtxSenderReporter reporter(1000);
    EXPECT_EQ(reporter.OnPacketSent(1000, kFecPacket, 0), kReportNotDue);
    // The first media packet asks for a report at once, although the FEC packet before it did not.
    // The next is due when the full interval of 1000 ms has passed.
    EXPECT_EQ(reporter.OnPacketSent(1000, kMediaPacket, 0), kReportDue);
    for (uint32_t nowMs = 100; nowMs <= 1000; nowMs += 100) {
        EXPECT_EQ(reporter.OnPacketSent(1000, kMediaPacket, nowMs), nowMs == 1000 ? kReportDue : kReportNotDue);
        EXPECT_EQ(reporter.OnPacketSent(500, kRtxPacket, nowMs), kReportNotDue);
        EXPECT_EQ(reporter.OnPacketSent(250, kFecPacket, nowMs), kReportNotDue);
    }
    RtxSenderReport report;
    reporter.GetSenderReport(report, 1000);
    // Ten buckets 900 ms apart; the oldest event opens the interval and is not counted.
    EXPECT_EQ(report, (RtxSenderReport{80'000, 40'000, 20'000}));
    // Retransmissions alone can also make a report due, 1000 ms after the last one.
    EXPECT_EQ(reporter.OnPacketSent(1000, kRtxPacket, 2000), kReportDue);
}

} // namespace
} // namespace rtx
