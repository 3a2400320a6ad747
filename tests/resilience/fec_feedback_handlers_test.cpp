/*
 * Feeds the loss and bandwidth feedback handlers hand-made reports and checks what they conclude
 * about turning FEC on or off. Time is passed in as plain millisecond numbers, so nothing waits
 * and both sides of a limit can be hit exactly. What a handler answers depends on the reports it
 * has had so far, so the calls inside a test must keep their order.
 */
#include "resilience/bandwidth_state.h"
#include "resilience/fec_feedback_handlers.h"

#include <gtest/gtest.h>

namespace rova {
namespace {

FecFeedbackReport Report(uint8_t beforeLoss, uint8_t afterLoss, uint8_t maxBurst = 1)
{
    FecFeedbackReport report;
    report.beforeLoss = beforeLoss;
    report.afterLoss = afterLoss;
    report.maxBurst = maxBurst;
    return report;
}

AdaptationFeedback Feedback(uint32_t state, float loss, uint32_t bandwidthBps = 1000000)
{
    AdaptationFeedback feedback;
    feedback.state = state;
    feedback.lossRatio = loss;
    feedback.bandwidthBps = bandwidthBps;
    return feedback;
}

TEST(FloatRing, PrintsEverySlotOldestFirst)
{
    FloatRing ring;
    ring.SetCapacity(3);
    ring.Push(0.1f);
    ring.Push(0.2f);
    // Two of the three slots are filled, so the oldest still prints as zero instead of being left
    // out.
    EXPECT_EQ(ring.ToString(), "[0.000000, 0.100000, 0.200000]");
    ring.Push(0.3f);
    ring.Push(0.4f);
    EXPECT_EQ(ring.ToString(), "[0.200000, 0.300000, 0.400000]");
    EXPECT_EQ(ring.Count(), 3u);
    // A capacity of zero is ignored: the ring keeps its three slots and their values until Clear
    // zeroes them.
    ring.SetCapacity(0);
    EXPECT_EQ(ring.Count(), 3u);
    ring.Clear();
    EXPECT_EQ(ring.ToString(), "[0.000000, 0.000000, 0.000000]");
}

TEST(FecFBHandler, JudgesTheEffectFromThreeLossyReports)
{
    CFecFBHandler handler;
    handler.FeedbackReceived(Report(0, 0), 0, false);
    // The count starts at its full value of 3, so it says nothing until the verdict has left
    // undecided. A report without loss changes neither.
    EXPECT_EQ(handler.LossFixedCount(), 3u);
    EXPECT_EQ(handler.IsFecTakingEffect(), FEC_EFFECT_UNDECIDED);

    for (int i = 0; i < 3; ++i)
        handler.FeedbackReceived(Report(40, 10), 1000, false);
    EXPECT_EQ(handler.LossFixedCount(), 3u);
    EXPECT_EQ(handler.IsFecTakingEffect(), FEC_EFFECT_TAKING);

    // 40 is not more than twice 20: FEC repaired too little.
    handler.FeedbackReceived(Report(40, 20), 2000, false);
    EXPECT_EQ(handler.LossFixedCount(), 2u);
    EXPECT_EQ(handler.IsFecTakingEffect(), FEC_EFFECT_TAKING);
    for (int i = 0; i < 3; ++i)
        handler.FeedbackReceived(Report(40, 30), 3000, false);
    // The window is the last three lossy reports, so three failures in a row push out the earlier
    // successes and turn the verdict. One failure among three did not.
    EXPECT_EQ(handler.LossFixedCount(), 0u);
    EXPECT_EQ(handler.IsFecTakingEffect(), FEC_EFFECT_NOT_TAKING);

    handler.Reset();
    EXPECT_EQ(handler.LossFixedCount(), 3u);
    EXPECT_EQ(handler.IsFecTakingEffect(), FEC_EFFECT_UNDECIDED);
}

TEST(FecFBHandler, TurnsOffAfterMoreLossFreeReportsOrSecondsThanTheInterval)
{
    CFecFBHandler byCount;
    byCount.FeedbackReceived(Report(10, 0), 0, false);
    for (int i = 0; i < 30; ++i)
        byCount.FeedbackReceived(Report(0, 0), 100, false);
    // The default interval is 30 and serves both as a number of loss-free reports and as seconds.
    // Thirty reports are not more than 30; the next one is.
    EXPECT_FALSE(byCount.IsTimeToTurnOffFEC(100));
    byCount.FeedbackReceived(Report(0, 0), 100, false);
    EXPECT_TRUE(byCount.IsTimeToTurnOffFEC(100));

    CFecFBHandler byTime;
    byTime.FeedbackReceived(Report(10, 0), 0, false);
    // Time is compared in whole seconds: 30999 ms is 30 s, which is not more than 30, while 31000
    // ms is 31 s.
    EXPECT_FALSE(byTime.IsTimeToTurnOffFEC(30999));
    EXPECT_TRUE(byTime.IsTimeToTurnOffFEC(31000));

    // Less than one second is refused and the old interval stays, for 999 / 1000 would give an
    // interval of zero.
    byTime.SetLossIntervalToTurnOffFec(999);
    EXPECT_EQ(byTime.OffIntervalSec(), 30u);
    byTime.SetLossIntervalToTurnOffFec(10000);
    EXPECT_EQ(byTime.OffIntervalSec(), 10u);
    EXPECT_TRUE(byTime.IsTimeToTurnOffFEC(11000));
}

TEST(FecFBHandler, GivesTheLongestAndThe75thPercentileBurst)
{
    CFecFBHandler handler;
    uint8_t maxBurst = 0;
    uint8_t burstQ75 = 0;
    // Without reports the call fails but still sets both outputs to 1, so a caller that ignores
    // the result does not read leftovers.
    EXPECT_FALSE(handler.GetBurstLength(0, maxBurst, burstQ75));
    EXPECT_EQ(maxBurst, 1);
    EXPECT_EQ(burstQ75, 1);

    for (uint8_t burst = 1; burst <= 5; ++burst)
        handler.FeedbackReceived(Report(10, 0, burst), 1000, false);
    // The last argument marks a report that stays out of the burst statistics: its burst of 9
    // shows in neither result.
    handler.FeedbackReceived(Report(10, 0, 9), 1000, true);
    ASSERT_TRUE(handler.GetBurstLength(2000, maxBurst, burstQ75));
    EXPECT_EQ(maxBurst, 5);
    EXPECT_EQ(burstQ75, 4);

    // The last reports came at 1000, so they expire at exactly 60000 ms of age, and the burst
    // query fails from then on.
    EXPECT_FALSE(handler.HasFeedbackExpired(60999));
    EXPECT_TRUE(handler.HasFeedbackExpired(61000));
    EXPECT_FALSE(handler.GetBurstLength(61000, maxBurst, burstQ75));

    handler.FeedbackReceived(Report(10, 0, 3), 62000, false);
    handler.ResetBurstStatistics();
    EXPECT_FALSE(handler.GetBurstLength(62000, maxBurst, burstQ75));
    EXPECT_EQ(handler.LossFixedCount(), 3u);
}

TEST(LossRatioHandler, HoldsThePeakForFiveSecondsThenDecays)
{
    CLossRatioHandler handler;
    handler.FeedbackReceived(0.2f, 0, false);
    EXPECT_FLOAT_EQ(handler.GetLossRatio(), 0.2f);
    EXPECT_TRUE(handler.IsLossLevelIncreased());
    // The peak is held up to and including 5000 ms of age, even against loss-free reports.
    handler.FeedbackReceived(0.0f, 5000, false);
    EXPECT_FLOAT_EQ(handler.GetLossRatio(), 0.2f);
    EXPECT_FALSE(handler.IsLossLevelIncreased());
    // Past the hold, each report takes 3% off: 0.2 * 0.97 = 0.194, then 0.194 * 0.97 = 0.18818.
    // The step goes by reports, not by the time between them.
    handler.FeedbackReceived(0.0f, 5001, false);
    EXPECT_FLOAT_EQ(handler.GetLossRatio(), 0.194f);
    handler.FeedbackReceived(0.0f, 6000, false);
    EXPECT_FLOAT_EQ(handler.GetLossRatio(), 0.18818f);
    // A loss above the decayed value becomes the new peak at once, yet going from 0.18818 to 0.23
    // is not reported as an increased level.
    handler.FeedbackReceived(0.23f, 6500, false);
    EXPECT_FALSE(handler.IsLossLevelIncreased());
    EXPECT_FLOAT_EQ(handler.GetLossRatio(), 0.23f);

    // A gap of more than 30 s forgets the peak.
    handler.FeedbackReceived(0.1f, 36501, false);
    EXPECT_FLOAT_EQ(handler.GetLossRatio(), 0.1f);
}

TEST(LossRatioHandler, CountsLossyReportsToTurnOnAndLossFreeOnesToTurnOff)
{
    CLossRatioHandler handler;
    handler.SetLossIntervalToTurnOnFec(250);
    handler.SetLossIntervalToTurnOffFec(5000);
    // 100 ms is less than one report's 250 ms, so it is refused and the count stays at 5000 / 250
    // = 20.
    handler.SetLossIntervalToTurnOffFec(100);
    EXPECT_EQ(handler.OnCount(), 1u);
    EXPECT_EQ(handler.OffCount(), 20u);

    for (uint32_t i = 1; i <= 10; ++i) {
        handler.FeedbackReceived(0.1f, i * 250, false);
        // The count has to be exceeded, so with a count of 1 the second lossy report is the first
        // to qualify.
        EXPECT_EQ(handler.IsTimeToTurnOnFec(false), i >= 2) << i;
        EXPECT_FALSE(handler.IsTimeToTurnOnFec(true)) << i;
    }
    handler.FeedbackReceived(0.1f, 2750, false);
    EXPECT_TRUE(handler.IsTimeToTurnOnFec(true));
    EXPECT_TRUE(handler.IsLossy());

    // Reports that only count keep the run of loss-free reports, but not the lossy count.
    for (uint32_t i = 1; i <= 20; ++i)
        handler.FeedbackReceived(0.0f, 3000 + i * 250, i % 2 == 0);
    EXPECT_FALSE(handler.IsTimeToTurnOnFec(false));
    EXPECT_FALSE(handler.IsLossy());
    EXPECT_FALSE(handler.IsTimeToTurnOffFEC());
    handler.FeedbackReceived(0.0f, 9000, true);
    EXPECT_TRUE(handler.IsTimeToTurnOffFEC());

    handler.SetLossThresholdToTurnOnFec(0.05f);
    handler.SetLossThresholdToTurnOnFec(1.5f);
    handler.FeedbackReceived(0.05f, 9250, false);
    EXPECT_TRUE(handler.IsTimeToTurnOffFEC());
    handler.Reset();
    EXPECT_FLOAT_EQ(handler.GetLossRatio(), 0.0f);
    EXPECT_FALSE(handler.IsTimeToTurnOffFEC());
}

TEST(LossRatioHandler, ForgetsLossesBeyondTheLastHundred)
{
    CLossRatioHandler handler;
    handler.SetLossIntervalToTurnOnFec(250); // more than 1 lossy report needed
    handler.FeedbackReceived(0.1f, 0, false);
    for (uint32_t i = 1; i <= 99; ++i)
        handler.FeedbackReceived(0.0f, i, false);
    // This is report 101, so it pushes the lossy first one out of the window of 100. One lossy
    // report is left, and more than one is needed.
    handler.FeedbackReceived(0.1f, 100, false);
    EXPECT_FALSE(handler.IsTimeToTurnOnFec(false));
    handler.FeedbackReceived(0.1f, 101, false);
    EXPECT_TRUE(handler.IsTimeToTurnOnFec(false));
}

TEST(LossRatioHandler, CountsByTheThresholdInForceWhenItChanges)
{
    constexpr uint32_t kTenReportsMs = 2500;
    CLossRatioHandler handler;
    handler.SetLossIntervalToTurnOnFec(kTenReportsMs);
    handler.SetLossThresholdToTurnOnFec(0.01f);
    uint32_t nowMs = 0;
    const auto report = [&](float loss) { handler.FeedbackReceived(loss, nowMs += 250, false); };
    for (int i = 0; i < 100; ++i)
        report(0.05f);
    EXPECT_TRUE(handler.IsTimeToTurnOnFec(false));

    // Under the higher threshold none of those reports was lossy: it takes eleven new ones.
    handler.SetLossThresholdToTurnOnFec(0.1f);
    for (int i = 1; i <= 10; ++i) {
        report(0.5f);
        EXPECT_FALSE(handler.IsTimeToTurnOnFec(false)) << i;
    }
    report(0.5f);
    EXPECT_TRUE(handler.IsTimeToTurnOnFec(false));

    // Loss-free reports that push out reports lossy only under the old threshold take nothing off.
    handler.SetLossThresholdToTurnOnFec(0.6f);
    for (int i = 0; i < 100; ++i)
        report(0.0f);
    handler.SetLossThresholdToTurnOnFec(0.01f);
    report(0.5f);
    // Only the newest report is lossy now, one against the more than ten needed. Were the count
    // reduced for reports it never included, an unsigned one would wrap to a huge number and
    // answer true.
    EXPECT_FALSE(handler.IsTimeToTurnOnFec(false));
}

TEST(AdaptFBHandler, ObservesAndDowngradesAfterACut)
{
    CAdaptFBHandler handler;
    handler.FeedbackReceived(Feedback(BANDWIDTH_DOWN, 0.1f), 0);
    EXPECT_TRUE(handler.IsObserving());
    EXPECT_TRUE(handler.IsDowngrading());
    EXPECT_TRUE(handler.IsDownTrend());

    // Both phases run from the cut at 0: downgrading ends at 6000 ms, observing at 10000 ms. The
    // down trend has no such duration and follows the latest state.
    handler.FeedbackReceived(Feedback(BANDWIDTH_HOLD, 0.0f), 5999);
    EXPECT_TRUE(handler.IsDowngrading());
    EXPECT_FALSE(handler.IsDownTrend());
    handler.FeedbackReceived(Feedback(BANDWIDTH_HOLD, 0.0f), 6000);
    EXPECT_FALSE(handler.IsDowngrading());
    EXPECT_TRUE(handler.IsObserving());
    handler.FeedbackReceived(Feedback(BANDWIDTH_HOLD, 0.0f), 9999);
    EXPECT_TRUE(handler.IsObserving());
    handler.FeedbackReceived(Feedback(BANDWIDTH_HOLD, 0.0f), 10000);
    EXPECT_FALSE(handler.IsObserving());
}

TEST(AdaptFBHandler, EndsThePhasesEarlyOnTheirSignals)
{
    CAdaptFBHandler highest;
    highest.FeedbackReceived(Feedback(BANDWIDTH_DOWN, 0.1f), 0);
    highest.FeedbackReceived(Feedback(BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL, 0.1f), 100);
    EXPECT_FALSE(highest.IsDowngrading());
    EXPECT_TRUE(highest.IsObserving());
    // A rise with next to no loss ends observing at 200 ms, well before its 10 s; the loss need
    // not be zero.
    highest.FeedbackReceived(Feedback(BANDWIDTH_UP, 0.0001f), 200);
    EXPECT_FALSE(highest.IsObserving());

    CAdaptFBHandler rollback;
    rollback.FeedbackReceived(Feedback(BANDWIDTH_DOWN, 0.1f), 0);
    rollback.FeedbackReceived(Feedback(BANDWIDTH_ROLLBACK, 0.1f), 100);
    EXPECT_FALSE(rollback.IsObserving());
    EXPECT_FALSE(rollback.IsDowngrading());
    EXPECT_TRUE(rollback.IsRollback());

    // A cut without loss downgrades but does not observe; a rollback trigger does neither.
    CAdaptFBHandler lossless;
    lossless.FeedbackReceived(Feedback(BANDWIDTH_DRAIN, 0.0f), 0);
    EXPECT_TRUE(lossless.IsDowngrading());
    EXPECT_FALSE(lossless.IsObserving());
    CAdaptFBHandler trigger;
    trigger.FeedbackReceived(Feedback(BANDWIDTH_BLOCK | ROLLBACK_TRIGGER, 0.1f), 0);
    EXPECT_FALSE(trigger.IsDownTrend());
    EXPECT_FALSE(trigger.IsDowngrading());
    EXPECT_FALSE(trigger.IsObserving());
}

TEST(AdaptFBHandler, TracksProbingAndBandwidthChanges)
{
    CAdaptFBHandler handler;
    handler.FeedbackReceived(Feedback(BANDWIDTH_PROBING, 0, 500000), 0);
    EXPECT_TRUE(handler.IsProbing());
    EXPECT_TRUE(handler.IsProbingChanged());
    EXPECT_TRUE(handler.IsProbingOnly());
    EXPECT_TRUE(handler.IsTimeToTurnOnFec());

    handler.FeedbackReceived(Feedback(BANDWIDTH_PROBING, 0, 500000), 250);
    EXPECT_FALSE(handler.IsProbingChanged());
    // A bandwidth of 0 is not stored, so the last known 500000 stays, and the later 400000 is seen
    // as a decrease.
    handler.FeedbackReceived(Feedback(BANDWIDTH_HOLD, 0, 0), 500);
    EXPECT_TRUE(handler.IsProbingEnded());
    EXPECT_TRUE(handler.IsProbingChanged());
    EXPECT_EQ(handler.LastBandwidth(), 500000u);
    handler.FeedbackReceived(Feedback(BANDWIDTH_REACH_MAX, 0, 400000), 750);
    EXPECT_FALSE(handler.IsProbingEnded());
    EXPECT_TRUE(handler.IsBandwidthDecreased());
    EXPECT_TRUE(handler.IsReachMax());
    EXPECT_EQ(handler.LastState(), uint32_t{BANDWIDTH_REACH_MAX});
}

} // namespace
} // namespace rova
