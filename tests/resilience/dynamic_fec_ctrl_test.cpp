#include "fec_config_recorder.h"
#include "resilience/audio_hybrid_fec_ctrl.h"
#include "resilience/bandwidth_state.h"
#include "resilience/dynamic_fec_ctrl.h"

#include <gtest/gtest.h>

namespace rova {
namespace {

constexpr uint32_t kBandwidthBps = 1000000;
constexpr uint32_t kReportMs = 250;

AdaptationFeedback Feedback(float loss, uint32_t state = BANDWIDTH_HOLD, uint32_t rttMs = 100,
                            uint32_t bandwidthBps = kBandwidthBps)
{
    AdaptationFeedback feedback;
    feedback.lossRatio = loss;
    feedback.state = state;
    feedback.rttMs = rttMs;
    feedback.bandwidthBps = bandwidthBps;
    return feedback;
}

/// A controller as dynamic video sets it up, with its published configurations.
template <typename Ctrl>
class ControllerTest : public testing::Test {
protected:
    ControllerTest()
    {
        controller.SetMediaConfigSink(&sink);
        controller.SetFecConfigSink(&sink);
        controller.SetMaxK(64);
        controller.SetLossIntervalToTurnOnFec(250);
        controller.SetLossIntervalToTurnOffFec(5000);
    }

    /// Feeds `count` reports, one every 250 ms; gives the number of the report at which FEC switched, 0 if none.
    int FeedUntilSwitch(int count, const AdaptationFeedback& feedback)
    {
        const bool wasOn = controller.IsFecOn();
        for (int i = 1; i <= count; ++i) {
            controller.UpdateAdaptationFeedback(feedback, nowMs);
            nowMs += kReportMs;
            if (controller.IsFecOn() != wasOn)
                return i;
        }
        return 0;
    }

    test::CFecConfigRecorder sink;
    Ctrl controller;
    uint32_t nowMs = 1000;
};

using DynamicFecCtrlTest = ControllerTest<CDynamicFecCtrl>;

TEST_F(DynamicFecCtrlTest, TurnsOnAtTheEleventhLossyReportAndOffAtTheTwentyFirstLossFreeOne)
{
    EXPECT_EQ(FeedUntilSwitch(11, Feedback(0.1f)), 11);
    // Loss 0.1 falls into the step of 0.12, for which 64 packets need 17 repair packets.
    EXPECT_EQ(controller.GetR(), 17);
    EXPECT_EQ(sink.fec.back().targetR, 17);
    EXPECT_DOUBLE_EQ(sink.fec.back().fecToRtpRatio, 17.0 / 64);
    EXPECT_EQ(sink.fec.back().protectionMode, PROTECTION_MODE_DYNAMIC);
    EXPECT_EQ(sink.media.back(), (MediaConfig{kBandwidthBps, 790123, 17.0 / 64, 0}));
    EXPECT_EQ(sink.fec.back().fecBudgetBps, kBandwidthBps - 790123);

    EXPECT_EQ(FeedUntilSwitch(30, Feedback(0)), 21);
    EXPECT_EQ(sink.fec.back().targetR, FecConfig::kNoFec);
    EXPECT_EQ(sink.fec.back().fecToRtpRatio, 0.0);
    EXPECT_EQ(sink.media.back().mediaBudgetBps, kBandwidthBps);
}

TEST_F(DynamicFecCtrlTest, TurnsOnAtTheSecondLossyReportWhenTheBandwidthReachedItsMaximum)
{
    EXPECT_EQ(FeedUntilSwitch(11, Feedback(0.1f, BANDWIDTH_REACH_MAX)), 2);
    EXPECT_DOUBLE_EQ(controller.GetFecFactor(), 2.0);
}

TEST_F(DynamicFecCtrlTest, StaysOffWhileObserving)
{
    EXPECT_EQ(FeedUntilSwitch(20, Feedback(0.1f, BANDWIDTH_DOWN)), 0);
    EXPECT_TRUE(controller.AdaptFeedback().IsObserving());
}

TEST_F(DynamicFecCtrlTest, IgnoresFecFeedbackWhileObserving)
{
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.1f)), 11);
    controller.UpdateAdaptationFeedback(Feedback(0.1f, BANDWIDTH_DOWN), nowMs);
    ASSERT_TRUE(controller.AdaptFeedback().IsObserving());
    const size_t published = sink.fec.size();

    FecFeedbackReport lossFree;
    for (int i = 0; i < 40; ++i)
        controller.UpdateFecFeedback(lossFree, nowMs + 20000);
    EXPECT_EQ(sink.fec.size(), published);
    EXPECT_TRUE(controller.IsFecOn());

    // Once observing ends, the same report re-evaluates, as the update interval has passed.
    controller.UpdateAdaptationFeedback(Feedback(0, BANDWIDTH_UP), nowMs + 250);
    ASSERT_FALSE(controller.AdaptFeedback().IsObserving());
    const size_t before = sink.fec.size();
    controller.UpdateFecFeedback(lossFree, nowMs + 20500);
    EXPECT_EQ(sink.fec.size(), before + 1);
}

TEST_F(DynamicFecCtrlTest, TurnsOffWhenFecDoesNotTakeEffectAtTheHighestLevel)
{
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.1f)), 11);
    FecFeedbackReport unrepaired;
    unrepaired.beforeLoss = 40;
    unrepaired.afterLoss = 30;
    for (int i = 0; i < 3; ++i)
        controller.UpdateFecFeedback(unrepaired, nowMs);
    ASSERT_EQ(controller.IsFecTakingEffect(), FEC_EFFECT_NOT_TAKING);
    controller.UpdateAdaptationFeedback(Feedback(0.1f, BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL), nowMs);
    EXPECT_FALSE(controller.IsFecOn());
}

TEST_F(DynamicFecCtrlTest, ChecksTheEffectLaterWhenItIsUndecided)
{
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.1f)), 11);
    controller.UpdateAdaptationFeedback(Feedback(0.1f, BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL), nowMs);
    ASSERT_TRUE(controller.IsFecOn());
    FecFeedbackReport unrepaired;
    unrepaired.beforeLoss = 40;
    unrepaired.afterLoss = 30;
    for (int i = 0; i < 3; ++i)
        controller.UpdateFecFeedback(unrepaired, nowMs);
    EXPECT_TRUE(controller.IsFecOn());
    controller.UpdateAdaptationFeedback(Feedback(0.1f), nowMs + 250);
    EXPECT_FALSE(controller.IsFecOn());
}

TEST_F(DynamicFecCtrlTest, DoublesTheFactorWhileTheBudgetFallsFarShortUpToTen)
{
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.1f)), 11);
    controller.UpdateFecEncoderStats({.state = FEC_BUDGET_FAR_SHORT}, nowMs);
    const double expected[] = {2, 4, 8, 10, 10};
    for (const double factor : expected) {
        controller.UpdateAdaptationFeedback(Feedback(0.1f), nowMs);
        EXPECT_DOUBLE_EQ(controller.GetFecFactor(), factor);
        nowMs += 10000;
    }
    // The effective ratio is capped at the maximum, 1.0: the media get half.
    EXPECT_EQ(sink.media.back().mediaBudgetBps, kBandwidthBps / 2);
    EXPECT_DOUBLE_EQ(sink.media.back().fecToRtpRatio, 17.0 / 64);
}

TEST_F(DynamicFecCtrlTest, KeepsTheFactorAtOneWithoutARatio)
{
    // A loss below 0.001 asks for no repair packets, and this mode takes the table's count alone.
    controller.SetDynamicFecMode(DYNAMIC_FEC_MODE_AFTER_RTX);
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.0005f)), 11);
    EXPECT_EQ(controller.GetR(), 0);
    controller.UpdateFecEncoderStats({.state = FEC_BUDGET_FAR_SHORT}, nowMs);
    controller.UpdateAdaptationFeedback(Feedback(0.0005f), nowMs + 10000);
    EXPECT_EQ(controller.GetR(), 0);
    EXPECT_DOUBLE_EQ(controller.GetFecFactor(), 1.0);
}

TEST_F(DynamicFecCtrlTest, FixesTheRepairCountOnce)
{
    controller.SetTargetR(0);
    EXPECT_TRUE(sink.fec.empty());
    controller.SetTargetR(100);
    ASSERT_EQ(sink.fec.size(), 1u);
    EXPECT_EQ(controller.GetR(), 64);
    EXPECT_EQ(sink.fec.back().targetR, FecConfig::kNoFec);
    EXPECT_EQ(sink.fec.back().protectionMode, PROTECTION_MODE_FIXED);
    controller.SetTargetR(64);
    EXPECT_EQ(sink.fec.size(), 1u);

    controller.SetMaxK(0);
    EXPECT_EQ(controller.GetMaxKSetting(), 1u);
    controller.SetMaxK(200);
    EXPECT_EQ(controller.GetMaxKSetting(), 64u);
}

TEST_F(DynamicFecCtrlTest, SendsOneRepairPacketForAProbeWithAFixedCount)
{
    controller.SetTargetR(3);
    controller.UpdateAdaptationFeedback(Feedback(0, BANDWIDTH_PROBING), nowMs);
    ASSERT_TRUE(controller.IsFecOn());
    EXPECT_EQ(controller.GetR(), 3);
    EXPECT_EQ(sink.fec.back().targetR, 1);
    EXPECT_EQ(sink.fec.back().probeRateBps, kBandwidthBps);
    EXPECT_EQ(sink.fec.back().fecBudgetBps, 0u);

    // The probe ends without a ratio: FEC goes off at once.
    controller.UpdateAdaptationFeedback(Feedback(0), nowMs + 250);
    EXPECT_FALSE(controller.IsFecOn());
}

TEST_F(DynamicFecCtrlTest, TurnsOffOnceOnly)
{
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.1f)), 11);
    const size_t published = sink.fec.size();
    controller.TurnOffFec(nowMs);
    controller.TurnOffFec(nowMs);
    EXPECT_EQ(sink.fec.size(), published + 1);
}

TEST_F(DynamicFecCtrlTest, DoublesTheRepairCountOnALossIncreaseInRttCappedMode)
{
    controller.SetDynamicFecMode(DYNAMIC_FEC_MODE_RTT_CAPPED);
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.1f)), 11);
    EXPECT_DOUBLE_EQ(controller.GetFecFactor(), 4.0);
    controller.UpdateAdaptationFeedback(Feedback(0.1f), nowMs);

    FecFeedbackReport burstOfTwo;
    burstOfTwo.beforeLoss = 10;
    burstOfTwo.maxBurst = 2;
    controller.UpdateFecFeedback(burstOfTwo, nowMs + 250);
    // Ten seconds later the bursts set the count.
    nowMs += 10000;
    controller.UpdateAdaptationFeedback(Feedback(0.1f), nowMs);
    EXPECT_EQ(controller.GetR(), 2);

    // More loss clears the bursts; the count doubles but stays below the table's 53.
    controller.UpdateAdaptationFeedback(Feedback(0.3f), nowMs + 250);
    EXPECT_EQ(controller.GetR(), 4);
    EXPECT_EQ(sink.fec.back().targetR, 4);
}

TEST_F(DynamicFecCtrlTest, PublishesTheResidualModelWhileProbing)
{
    controller.SetDynamicFecMode(DYNAMIC_FEC_MODE_RESIDUAL_MODEL);
    // 800000 bits/s are 62.5 packets a second: 4.375 in the delay budget of 70 ms.
    controller.UpdateAdaptationFeedback(Feedback(0, BANDWIDTH_PROBING, 100, 800000), nowMs);
    ASSERT_TRUE(controller.IsFecOn());
    const FecConfig& config = sink.fec.back();
    EXPECT_TRUE(config.useResidualModel);
    EXPECT_EQ(config.targetResidualLoss, CDynamicFecCtrl::kDefaultTargetResidualLoss);
    EXPECT_EQ(config.smoothedLoss, 0.0f);
    EXPECT_EQ(config.dynamicFecMode, uint32_t{DYNAMIC_FEC_MODE_RESIDUAL_MODEL});
    // Without loss, a probe needs no FEC share.
    EXPECT_EQ(sink.media.back().mediaBudgetBps, 800000u);
    EXPECT_EQ(config.fecToRtpRatio, 0.0);

    controller.UpdateAdaptationFeedback(Feedback(0, BANDWIDTH_HOLD, 100, 800000), nowMs + 250);
    EXPECT_FALSE(controller.IsFecOn());
}

TEST_F(DynamicFecCtrlTest, AddsAShareForBurstsThatRepairedBlocksStillLost)
{
    controller.SetDynamicFecMode(DYNAMIC_FEC_MODE_RESIDUAL_MODEL);
    controller.SetUpdateIntervalMs(0);
    controller.UpdateAdaptationFeedback(Feedback(0, BANDWIDTH_PROBING), nowMs);
    ASSERT_TRUE(controller.IsFecOn());

    FecFeedbackReport unrepaired;
    unrepaired.afterLoss = 10;
    const struct {
        int reports;
        float burstScore;
        uint32_t mediaBudgetBps;
        double fecToRtpRatio;
    } steps[] = {
        {2, 2, 800000, 0.25}, // 2 x 100000 / 1000000 of the bandwidth
        {3, 5, 500000, 1.0},  // 0.5 at most
    };
    for (const auto& step : steps) {
        for (int i = 0; i < step.reports; ++i)
            controller.UpdateFecFeedback(unrepaired, nowMs);
        EXPECT_EQ(controller.GetBurstScore(), step.burstScore);
        EXPECT_EQ(sink.media.back().mediaBudgetBps, step.mediaBudgetBps);
        EXPECT_DOUBLE_EQ(sink.fec.back().fecToRtpRatio, step.fecToRtpRatio);
        EXPECT_EQ(sink.fec.back().targetR, 1);
    }

    // A loss-free report lowers the score a little; the cap on the ratio holds the share at 0.2.
    controller.SetMaxFecToRtpRatio(0.25);
    controller.UpdateFecFeedback(FecFeedbackReport{}, nowMs);
    EXPECT_FLOAT_EQ(controller.GetBurstScore(), 4.9875f);
    EXPECT_EQ(sink.media.back().mediaBudgetBps, 800000u);
    EXPECT_DOUBLE_EQ(sink.fec.back().fecToRtpRatio, 0.25);
}

TEST_F(DynamicFecCtrlTest, SharesTheBandwidthByTheResidualLossOfBlocksAsLongAsTheDelayBudget)
{
    // Forty reports of one loss in a row set the filter to it. The shares are worked from the model by hand: at
    // 1 Mbit/s the 70 ms hold 5.47 packets, a block of 6 and a pair blend; at 8 Mbit/s, 43.75 packets, a block of 44.
    const struct {
        uint32_t bandwidthBps;
        float loss;
        double fecToRtpRatio;
    } cases[] = {
        {1000000, 0.0243f, 0.9374615},
        {8000000, 0.02f, 0.1716410},
    };
    constexpr int kReportsToSetTheFilter = 40;
    for (const auto& c : cases) {
        CDynamicFecCtrl mode3;
        test::CFecConfigRecorder published;
        mode3.SetMediaConfigSink(&published);
        mode3.SetFecConfigSink(&published);
        mode3.SetDynamicFecMode(DYNAMIC_FEC_MODE_RESIDUAL_MODEL);
        mode3.SetUpdateIntervalMs(0);
        for (int i = 0; i < kReportsToSetTheFilter; ++i)
            mode3.UpdateAdaptationFeedback(Feedback(c.loss, BANDWIDTH_HOLD, 100, c.bandwidthBps), nowMs += kReportMs);
        ASSERT_TRUE(mode3.IsFecOn()) << c.bandwidthBps;
        ASSERT_FALSE(published.fec.empty());
        EXPECT_NEAR(published.fec.back().fecToRtpRatio, c.fecToRtpRatio, 1e-6) << c.bandwidthBps;
        const double share = c.fecToRtpRatio / (1 + c.fecToRtpRatio);
        EXPECT_NEAR(published.media.back().mediaBudgetBps, (1 - share) * c.bandwidthBps, 1.0) << c.bandwidthBps;
    }

    // A loss below the target needs no repair, and the share keeps its floor of a tenth. The filter follows a fall at
    // the forty-first report.
    CDynamicFecCtrl floor;
    test::CFecConfigRecorder published;
    floor.SetMediaConfigSink(&published);
    floor.SetFecConfigSink(&published);
    floor.SetDynamicFecMode(DYNAMIC_FEC_MODE_RESIDUAL_MODEL);
    floor.SetUpdateIntervalMs(0);
    for (int i = 0; i < kReportsToSetTheFilter; ++i)
        floor.UpdateAdaptationFeedback(Feedback(0.0243f), nowMs += kReportMs);
    ASSERT_TRUE(floor.IsFecOn());
    for (int i = 0; i <= kReportsToSetTheFilter; ++i)
        floor.UpdateAdaptationFeedback(Feedback(0.00004f), nowMs += kReportMs);
    ASSERT_TRUE(floor.IsFecOn());
    EXPECT_NEAR(published.media.back().mediaBudgetBps, 0.9 * kBandwidthBps, 1.0);
}

TEST_F(DynamicFecCtrlTest, ChoosesFecWhenNoRetransmissionFitsIntoTheDelayBudget)
{
    // Forty reports in a row move the filtered loss to 0.3; a round trip of 500 ms leaves no time to retransmit.
    FeedUntilSwitch(40, Feedback(0.3f, BANDWIDTH_HOLD, 500));
    EXPECT_EQ(controller.GetFecOrRtxDecision(0, nowMs, 0.02f, 50, 50), uint32_t{PROTECTION_CHOICE_FEC});

    CDynamicFecCtrl quick;
    for (uint32_t i = 0; i < 40; ++i)
        quick.UpdateAdaptationFeedback(Feedback(0.3f, BANDWIDTH_HOLD, 10), i * 250);
    EXPECT_EQ(quick.GetFecOrRtxDecision(0, 10000, 0.02f, 50, 50), uint32_t{PROTECTION_CHOICE_RTX});
}

TEST_F(DynamicFecCtrlTest, ClampsTheTargetResidualLoss)
{
    controller.SetTargetResidualLoss(0);
    EXPECT_EQ(controller.GetTargetResidualLoss(), 1e-6f);
    controller.SetTargetResidualLoss(2);
    EXPECT_EQ(controller.GetTargetResidualLoss(), 1.0f);
}

using AudioHybridFecCtrlTest = ControllerTest<CAudioHybridFecCtrl>;

TEST_F(AudioHybridFecCtrlTest, CapsTheDelayLimits)
{
    controller.SetFecOnOffDelayLimit(500, 500);
    EXPECT_EQ(controller.GetDelayLimitToTurnOnFecMs(), 400u);
    EXPECT_EQ(controller.GetDelayLimitToTurnOffFecMs(), 300u);
    controller.SetFecOnOffDelayLimit(200, 100);
    EXPECT_EQ(controller.GetDelayLimitToTurnOnFecMs(), 200u);
    EXPECT_EQ(controller.GetDelayLimitToTurnOffFecMs(), 100u);
}

TEST_F(AudioHybridFecCtrlTest, AveragesTheLossByFifteenPercent)
{
    controller.UpdateAdaptationFeedback(Feedback(1.0f), nowMs);
    EXPECT_FLOAT_EQ(controller.GetAverageLossRate(), 0.15f);
    EXPECT_EQ(controller.GetRtxRedundancyEstimate(), 18u); // the step up to 0.16
}

TEST_F(AudioHybridFecCtrlTest, StaysOffWhileRetransmissionIsQuickEnough)
{
    // Loss 0.05 and 100 ms: 300 ms for retransmission, below the 400 ms on limit.
    EXPECT_EQ(FeedUntilSwitch(100, Feedback(0.05f, BANDWIDTH_HOLD, 100)), 0);
    EXPECT_EQ(controller.GetRtxDelayEstimateMs(), 300u);
}

TEST_F(AudioHybridFecCtrlTest, TurnsOnWhenRetransmissionIsTooSlow)
{
    // After 11 reports of 0.3 the average is 0.25, which needs 1000 ms at 200 ms.
    EXPECT_EQ(FeedUntilSwitch(11, Feedback(0.3f, BANDWIDTH_HOLD, 200)), 11);
    EXPECT_EQ(controller.GetRtxDelayEstimateMs(), 1000u);
    FeedUntilSwitch(100, Feedback(0.3f, BANDWIDTH_HOLD, 200));
    EXPECT_EQ(controller.GetRtxDelayEstimateMs(), 1250u);
}

TEST_F(AudioHybridFecCtrlTest, TurnsOffAfterTwoMinutesOfQuickRetransmission)
{
    // At 75 ms, a loss of 0.25 needs 500 ms, and one below 0.06 needs 250 ms.
    ASSERT_EQ(FeedUntilSwitch(11, Feedback(0.3f, BANDWIDTH_HOLD, 75)), 11);
    while (controller.GetRtxDelayEstimateMs() > 300)
        FeedUntilSwitch(1, Feedback(0, BANDWIDTH_HOLD, 75));
    const uint32_t lowSinceMs = nowMs - kReportMs;

    const auto feedUntil = [&](uint32_t untilMs, float loss) {
        while (nowMs < untilMs && controller.IsFecOn())
            FeedUntilSwitch(1, Feedback(loss, BANDWIDTH_HOLD, 75));
    };
    // One evaluation above the off limit starts the two minutes again.
    feedUntil(lowSinceMs + 60000, 0);
    ASSERT_TRUE(controller.IsFecOn());
    FeedUntilSwitch(1, Feedback(1.0f, BANDWIDTH_HOLD, 75));
    ASSERT_GT(controller.GetRtxDelayEstimateMs(), 300u);
    while (controller.GetRtxDelayEstimateMs() > 300)
        FeedUntilSwitch(1, Feedback(0, BANDWIDTH_HOLD, 75));
    const uint32_t againSinceMs = nowMs - kReportMs;
    ASSERT_GT(againSinceMs, lowSinceMs + 60000);
    feedUntil(againSinceMs + 120000, 0);
    EXPECT_TRUE(controller.IsFecOn());
    controller.UpdateAdaptationFeedback(Feedback(0, BANDWIDTH_HOLD, 75), againSinceMs + 120000);
    EXPECT_FALSE(controller.IsFecOn());
}

} // namespace
} // namespace rova
