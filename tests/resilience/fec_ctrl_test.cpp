/*
 * Tests the FEC controllers directly, without the control that normally owns them. Each test
 * attaches a recorder where it needs one, changes settings or feeds feedback, and compares the
 * last published configuration and the number published so far. The counts matter as much as the
 * values, because unchanged input must not publish again. Ticks are passed in by hand, so time
 * windows can be tested to the millisecond.
 */
#include "fec_config_recorder.h"
#include "resilience/audio_hybrid_fec_ctrl.h"
#include "resilience/bandwidth_state.h"
#include "resilience/dynamic_fec_ctrl.h"
#include "resilience/fec_ctrl.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <memory>

namespace rova {
namespace {

using Controller = std::unique_ptr<IRovaFecCtrl, decltype(&DestroyRovaFecCtrl)>;

// Ties each controller to the destroy function that matches its factory. The deleter is not run
// for a null pointer, so an unknown type can be held too.
Controller Make(uint32_t type)
{
    return Controller(CreateRovaFecCtrl(type), DestroyRovaFecCtrl);
}

// Bandwidth is in bits per second here, and the defaults describe a steady link without loss.
AdaptationFeedback Feedback(uint32_t bandwidthBps, uint32_t state = BANDWIDTH_HOLD, float loss = 0)
{
    AdaptationFeedback feedback;
    feedback.bandwidthBps = bandwidthBps;
    feedback.state = state;
    feedback.lossRatio = loss;
    return feedback;
}

TEST(CreateRovaFecCtrl, MakesEveryKnownKindAndNothingElse)
{
    const qrtp::test::CResilienceLogCapture log;
    EXPECT_NE(dynamic_cast<CNoFecCtrl*>(Make(FEC_CTRL_NONE).get()), nullptr);
    EXPECT_NE(dynamic_cast<CStaticFecCtrl*>(Make(FEC_CTRL_STATIC).get()), nullptr);
    const Controller dynamic = Make(FEC_CTRL_DYNAMIC);
    EXPECT_NE(dynamic_cast<CDynamicFecCtrl*>(dynamic.get()), nullptr);
    // A cast to CDynamicFecCtrl would also succeed for a class derived from it, so this second
    // cast rules out the hybrid one.
    EXPECT_EQ(dynamic_cast<CAudioHybridFecCtrl*>(dynamic.get()), nullptr);
    EXPECT_NE(dynamic_cast<CAudioHybridFecCtrl*>(Make(FEC_CTRL_AUDIO_HYBRID).get()), nullptr);
    EXPECT_TRUE(log.Contains("CreateRovaFecCtrl: type: 3"));

    EXPECT_EQ(Make(5).get(), nullptr);
    EXPECT_TRUE(log.Contains("CreateRovaFecCtrl: Unknown type: 5"));
    DestroyRovaFecCtrl(nullptr);
}

TEST(StaticFecCtrl, ProtectsWithTheGivenRepairCountAndCapsTheRatio)
{
    test::CFecConfigRecorder sink;
    CStaticFecCtrl controller;
    controller.SetMediaConfigSink(&sink);
    controller.SetFecConfigSink(&sink);

    controller.SetMaxK(10);
    controller.SetTargetR(2);
    // Each setter publishes once.
    ASSERT_EQ(sink.fec.size(), 2u);
    EXPECT_TRUE(sink.media.empty()); // no bandwidth yet
    FecConfig expected;
    expected.targetR = 2;
    // 2 repair packets for 10 media packets.
    expected.fecToRtpRatio = 0.2;
    expected.max_K = 10;
    expected.protectionMode = PROTECTION_MODE_FIXED;
    EXPECT_EQ(sink.fec.back(), expected);

    controller.SetTargetR(2);
    EXPECT_EQ(sink.fec.size(), 2u);

    controller.UpdateAdaptationFeedback(Feedback(1000000, BANDWIDTH_PROBING), 100);
    ASSERT_EQ(sink.media.size(), 1u);
    // The bandwidth is split so that FEC is 0.2 of media: 1000000 / 1.2 = 833333, and the
    // remaining 166667 is the FEC budget. While probing, the probe rate is the full bandwidth.
    EXPECT_EQ(sink.media.back(), (MediaConfig{1000000, 833333, 0.2, BANDWIDTH_PROBING}));
    expected.bandwidthBps = 1000000;
    expected.probeRateBps = 1000000;
    expected.fecBudgetBps = 166667;
    EXPECT_EQ(sink.fec.back(), expected);

    controller.UpdateAdaptationFeedback(Feedback(1000000, BANDWIDTH_PROBING), 200);
    EXPECT_EQ(sink.fec.size(), 3u);

    CStaticFecCtrl capped;
    // 2 / 10 would give 0.2, but the cap holds it at 0.1. With a max_K of 0 the ratio is 0 and not
    // a division by zero.
    capped.SetMaxFecToRtpRatio(0.1);
    capped.SetMaxK(10);
    capped.SetTargetR(2);
    EXPECT_DOUBLE_EQ(capped.GetFecToRtpRatio(), 0.1);
    capped.SetMaxK(0);
    EXPECT_DOUBLE_EQ(capped.GetFecToRtpRatio(), 0.0);
}

TEST(NoFecCtrl, FillsOnlyABandwidthProbe)
{
    test::CFecConfigRecorder sink;
    CNoFecCtrl controller;
    controller.SetMediaConfigSink(&sink);
    controller.SetFecConfigSink(&sink);
    EXPECT_DOUBLE_EQ(controller.GetMaxFecToRtpRatio(), 0.0);

    controller.UpdateAdaptationFeedback(Feedback(800000, BANDWIDTH_PROBING), 10);
    ASSERT_EQ(sink.fec.size(), 1u);
    // One repair packet is switched on to fill the probe although the FEC budget is 0, and media
    // keep the whole bandwidth.
    EXPECT_EQ(sink.fec.back().targetR, 1);
    EXPECT_EQ(sink.fec.back().probeRateBps, 800000u);
    EXPECT_EQ(sink.fec.back().fecBudgetBps, 0u);
    EXPECT_EQ(sink.media.back(), (MediaConfig{800000, 800000, 0.0, BANDWIDTH_PROBING}));

    controller.UpdateAdaptationFeedback(Feedback(800000, BANDWIDTH_PROBING), 20);
    EXPECT_EQ(sink.fec.size(), 1u);

    controller.SetMediaBudgetFactor(0.5f);
    controller.UpdateAdaptationFeedback(Feedback(800000), 30);
    // Once probing ends, all but the bandwidth returns to its default. The factor 0.5 halves only
    // the media budget.
    EXPECT_EQ(sink.fec.back(), FecConfig{.bandwidthBps = 800000});
    EXPECT_EQ(sink.media.back().mediaBudgetBps, 400000u);
}

TEST(FecCtrl, ClampsTheMediaBudgetFactor)
{
    CNoFecCtrl controller;
    controller.SetMediaBudgetFactor(-0.5f);
    EXPECT_EQ(controller.GetMediaBudgetFactor(), 0.0f);
    controller.SetMediaBudgetFactor(1.5f);
    EXPECT_EQ(controller.GetMediaBudgetFactor(), 1.0f);
    controller.SetMediaBudgetFactor(0.25f);
    EXPECT_EQ(controller.GetMediaBudgetFactor(), 0.25f);
}

TEST(DredRecommender, RecommendsFromTheSixthLossyReportUntilTheWindowEmpties)
{
    CStaticFecCtrl controller;
    controller.SetDredConfig({.enabled = true});
    // 100 ms apart, a report is kept only every 250 ms: at 0, 300, 600, 900, 1200 and 1500.
    for (uint32_t nowMs = 0; nowMs <= 1400; nowMs += 100) {
        controller.UpdateNetworkStatus(Feedback(0, 0, 0.3f), nowMs);
        EXPECT_FALSE(controller.GetDredRecommendation()) << nowMs;
    }
    controller.UpdateNetworkStatus(Feedback(0, 0, 0.3f), 1500);
    EXPECT_TRUE(controller.GetDredRecommendation());

    // 31500 - 1500 = 30000 still lies in the window, and 1 ms later it does not. Six lossy reports
    // raise the recommendation, but a single one keeps it standing.
    controller.UpdateNetworkStatus(Feedback(0, 0, 0.29f), 31500);
    EXPECT_TRUE(controller.GetDredRecommendation()); // only 1500 is left
    controller.UpdateNetworkStatus(Feedback(0, 0, 0.0f), 31501);
    EXPECT_FALSE(controller.GetDredRecommendation());

    CStaticFecCtrl disabled;
    // Eleven reports of total loss, yet no recommendation, because DRED was not enabled.
    for (uint32_t nowMs = 0; nowMs <= 3000; nowMs += 300)
        disabled.UpdateNetworkStatus(Feedback(0, 0, 1.0f), nowMs);
    EXPECT_FALSE(disabled.GetDredRecommendation());
}

TEST(FecCtrl, LogsAChangedMaximumRatioOnly)
{
    const qrtp::test::CResilienceLogCapture log;
    CStaticFecCtrl controller;
    controller.SetMaxFecToRtpRatio(1.0);
    controller.SetMaxFecToRtpRatio(0.25);
    // Setting 1.0, the value already in force, logs nothing, so the one line belongs to 0.25.
    EXPECT_EQ(log.Count("CFecCtrl::SetMaxFecToRtpRatio: ratio="), 1u);
    EXPECT_TRUE(log.Contains("CFecCtrl::SetMaxFecToRtpRatio: ratio=0.25"));
}

} // namespace
} // namespace rova
