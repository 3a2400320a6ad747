/*
 * Checks how the allocators divide a bandwidth among FEC, retransmission and media, and how the
 * hybrid controller publishes FEC settings from such a division. The allocator tests feed a report
 * to an allocator, set its limits and then read what it derives; where a split is checked,
 * UpdateAllocationEvent has to run before GetAllocation. The hybrid tests feed reports to the
 * controller alone, which passes them on to its allocator, while one recorder serves as both sinks
 * and keeps what was published.
 */
#include "fec_config_recorder.h"
#include "resilience/bandwidth_allocator.h"
#include "resilience/dynamic_fec_ctrl.h"
#include "resilience/fec_ctrl.h"
#include "resilience/hybrid_fec_ctrl.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

namespace rova {
namespace {

constexpr uint32_t kBandwidthBps = 1000000;

AdaptationFeedback Feedback(float loss, uint32_t rttMs = 100, uint32_t bandwidthBps = kBandwidthBps)
{
    AdaptationFeedback feedback;
    feedback.lossRatio = loss;
    feedback.rttMs = rttMs;
    feedback.bandwidthBps = bandwidthBps;
    return feedback;
}

/// An allocator with an owner that has seen one feedback.
template <typename Allocator>
struct AllocatorFixture {
    /// 45 ms make an effective round trip of 60 ms.
    explicit AllocatorFixture(float loss = 0, uint32_t nowMs = 20000)
    {
        // The owner and the allocator each take their own feedback, so both get the same report.
        owner.UpdateAdaptationFeedback(Feedback(loss, 45), nowMs);
        allocator.UpdateAdaptationFeedback(Feedback(loss, 45), nowMs);
    }

    // Has to stay above the allocator, which is built from it: members are initialised in the
    // order of their declaration.
    CDynamicFecCtrl owner;
    Allocator allocator{owner};
};

TEST(CreateResilienceBWAllocator, MakesTheLossExponentialOneForUnknownTypes)
{
    CDynamicFecCtrl owner;
    // typeid of the dereferenced pointer names the exact class, where a dynamic_cast would also
    // accept a derived one. The string makes EXPECT_EQ compare text instead of addresses.
    const auto exact = [](const ResilienceBWAllocator* allocator) { return std::string(typeid(*allocator).name()); };
    EXPECT_EQ(exact(CreateResilienceBWAllocator(2, owner).get()), typeid(LossExponentialAllocator).name());
    EXPECT_EQ(exact(CreateResilienceBWAllocator(0, owner).get()), typeid(LossExponentialAllocator).name());
    EXPECT_EQ(exact(CreateResilienceBWAllocator(1, owner).get()), typeid(LossExponentialEvenAllocator).name());
    EXPECT_EQ(exact(CreateResilienceBWAllocator(3, owner).get()), typeid(TargetLossAdjustmentAllocator).name());
}

TEST(ResilienceBWAllocator, RoundsTheRoundTripUpToNackIntervals)
{
    // The expected values are the whole intervals in the round trip plus one: 130 / 60 gives 2, so
    // 3 x 60 = 180. An exact multiple moves up too, 130 at 10 to 140, and 0 still counts as one
    // interval. 1500 ends at 17 x 60 = 1020, as 1000 would.
    const struct {
        uint32_t rttMs;
        uint32_t nackIntervalMs;
        uint32_t effectiveRttMs;
    } cases[] = {{45, 60, 60}, {130, 60, 180}, {130, 10, 140}, {0, 60, 60}, {1500, 60, 1020}};
    for (const auto& c : cases) {
        CDynamicFecCtrl owner;
        LossExponentialAllocator allocator(owner);
        allocator.SetNackInterval(c.nackIntervalMs);
        allocator.UpdateAdaptationFeedback(Feedback(0, c.rttMs), 1000);
        EXPECT_EQ(allocator.GetEffectiveRttMs(), c.effectiveRttMs) << c.rttMs << " " << c.nackIntervalMs;
    }
}

TEST(ResilienceBWAllocator, CountsTheRetransmissionsWithinTheDelay)
{
    AllocatorFixture<LossExponentialAllocator> fixture;
    ResilienceBWAllocator& allocator = fixture.allocator;
    EXPECT_EQ(allocator.GetRetransmissionTimes(), 2u); // 70 ms at 60 ms
    // The loss is raised to the number of retransmissions: 0.05 x 0.05 = 0.0025.
    EXPECT_FLOAT_EQ(allocator.LossAfterRetransmission(0.05f), 0.0025f);
    EXPECT_FLOAT_EQ(allocator.LossAfterRetransmission(0.2f), 0.04f);
    allocator.SetTargetResidualLoss(0.003f);
    // 0.0025 is below the target of 0.003 and counts as no loss at all, while the 0.01 left from
    // 0.1 is above it and stays.
    EXPECT_EQ(allocator.LossAfterRetransmission(0.05f), 0.0f);
    EXPECT_FLOAT_EQ(allocator.LossAfterRetransmission(0.1f), 0.01f);

    allocator.SetEffectiveFECDelay(500);
    EXPECT_EQ(allocator.GetEffectiveFECDelay(), 70u);
    // The maximum has to rise before the delay, or 250 would be cut to 70 as 500 was. Then 250 /
    // 60 gives 4 whole round trips, plus one makes 5 retransmissions.
    allocator.SetMaxEffectiveFECDelay(300);
    allocator.SetEffectiveFECDelay(250);
    EXPECT_EQ(allocator.GetRetransmissionTimes(), 5u);
}

TEST(ResilienceBWAllocator, TakesFecFirstThenRetransmissionThenMedia)
{
    AllocatorFixture<LossExponentialAllocator> fixture(0.05f);
    fixture.allocator.SetFecToRtpRatio(0.25);
    fixture.allocator.UpdateAllocationEvent(20000);
    // FEC 0.25 / 1.25 of the bandwidth; retransmission 6 % of the 800000 left for a loss of 0.05.
    EXPECT_EQ(*fixture.allocator.GetAllocation(), (ResilienceAllocation{200000, 48000, 752000}));
    // The record holds what FEC leaves, before retransmission is taken off: 752000 + 48000.
    EXPECT_EQ(fixture.allocator.RtxControlRecord().mediaBitrate, 800000u);
}

TEST(LossExponentialEvenAllocator, SharesOneDivisor)
{
    // With FEC first, 200000 goes to FEC and the other 800000 is divided by 1.06: 754716 for the
    // media and 45282 for retransmission. In the last row FEC gets 10000 x 0.25 / 0.31 = 8064 and
    // retransmission 10000 x 0.06 / 0.31 = 1935. Fractions are cut off, so the parts may add up to
    // slightly less than the bandwidth.
    const struct {
        uint32_t mode;
        float loss;
        uint32_t minMediaBps;
        ResilienceAllocation allocation;
    } cases[] = {
        {ALLOCATION_MODE_SHARED, 0, 0, {200000, 0, 800000}},
        {ALLOCATION_MODE_FEC_FIRST, 0, 0, {200000, 0, 800000}},
        // Retransmission adds 6 % for a loss of 0.05: 1000000 / 1.31 for the media, a quarter of it for FEC.
        {ALLOCATION_MODE_SHARED, 0.05f, 0, {190839, 45801, 763358}},
        {ALLOCATION_MODE_FEC_FIRST, 0.05f, 0, {200000, 45282, 754716}},
        // Too much media: FEC and retransmission share the 10000 left in their proportion.
        {ALLOCATION_MODE_SHARED, 0.05f, 990000, {8064, 1935, 990000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.loss << " " << c.minMediaBps);
        AllocatorFixture<LossExponentialEvenAllocator> fixture(c.loss);
        // Twice the bandwidth, so that this limit does not shape the results.
        fixture.allocator.SetMaxMediaBandwidth(2000000);
        fixture.allocator.SetMinMediaBandwidth(c.minMediaBps);
        fixture.allocator.SetAllocationMode(c.mode);
        fixture.allocator.SetFecToRtpRatio(0.25);
        fixture.allocator.UpdateAllocationEvent(20000);
        EXPECT_EQ(*fixture.allocator.GetAllocation(), c.allocation);
    }

    // No maximum for the media is set here, and the allocation is all zero: this allocator needs
    // SetMaxMediaBandwidth before the event.
    AllocatorFixture<LossExponentialEvenAllocator> unlimited(0.05f);
    unlimited.allocator.SetFecToRtpRatio(0.25);
    unlimited.allocator.UpdateAllocationEvent(20000);
    EXPECT_EQ(*unlimited.allocator.GetAllocation(), (ResilienceAllocation{0, 0, 0}));
}

TEST(TargetLossAdjustmentAllocator, HoldsThePeakRepairCountForUpToTenSeconds)
{
    CDynamicFecCtrl owner;
    owner.UpdateAdaptationFeedback(Feedback(0.3f), 0);
    TargetLossAdjustmentAllocator allocator(owner);
    allocator.UpdateAdaptationFeedback(Feedback(0.3f), 0);

    // The calls depend on each other and on their order, as the allocator remembers earlier
    // counts. The peak for 64 packets at 1000 ms also answers the smaller requests, up to and
    // including 11001 ms.
    const int32_t many = allocator.GetRepairCount(64, 0, 1000);
    const int32_t few = allocator.GetRepairCount(2, 0, 1500);
    EXPECT_GT(many, 2);
    EXPECT_EQ(few, many);
    EXPECT_EQ(allocator.GetRepairCount(2, 0, 6001), many);
    EXPECT_EQ(allocator.GetRepairCount(2, 0, 11001), many);
    const int32_t alone = allocator.GetRepairCount(2, 0, 11002);
    EXPECT_LT(alone, many);
    EXPECT_GT(alone, 0);

    // No repair packets when retransmission alone reaches the target.
    allocator.SetTargetResidualLoss(0.3f);
    // The result is 0 although the positive count of 11002 ms is only 498 ms old, so a held peak
    // does not override a target that is already met.
    EXPECT_EQ(allocator.GetRepairCount(64, 0, 11500), 0);
}

TEST(ResilienceBWAllocator, SuggestsAStrongerLevelOnlyForLongRoundTripsAndHeavyLoss)
{
    AllocatorFixture<LossExponentialAllocator> fixture(0.4f);
    fixture.allocator.SetMaxEffectiveFECDelay(400);
    EXPECT_EQ(fixture.allocator.GetProtectLevelHint(), 0u);
    fixture.allocator.UpdateAdaptationFeedback(Feedback(0.4f, 200), 40000);
    // 200 ms hold 3 whole intervals of 60, plus one makes 240.
    EXPECT_EQ(fixture.allocator.GetEffectiveRttMs(), 240u);
    EXPECT_EQ(fixture.allocator.GetProtectLevelHint(), 2u);
    // A limit of 200 ms is below the effective round trip of 240 ms, and the hint goes back to 0
    // at the same loss.
    fixture.allocator.SetMaxEffectiveFECDelay(200);
    EXPECT_EQ(fixture.allocator.GetProtectLevelHint(), 0u);
}

class HybridFecCtrlTest : public testing::Test {
protected:
    HybridFecCtrlTest()
    {
        controller.SetMediaConfigSink(&sink);
        controller.SetFecConfigSink(&sink);
    }

    // The clock runs on from one call to the next, so several calls make one unbroken series of
    // reports 250 ms apart.
    void Feed(int count, float loss)
    {
        for (int i = 0; i < count; ++i, nowMs += 250)
            controller.UpdateAdaptationFeedback(Feedback(loss, 45), nowMs);
    }

    // Declared before the controller, so that it is destroyed after it: the controller was given
    // its address.
    test::CFecConfigRecorder sink;
    HybridFecCtrl controller;
    uint32_t nowMs = 1000;
};

TEST_F(HybridFecCtrlTest, DoesNothingWithoutAnAllocator)
{
    Feed(30, 0.2f);
    EXPECT_FALSE(controller.IsFecOn());
    EXPECT_TRUE(sink.fec.empty());
    EXPECT_TRUE(sink.media.empty());
    EXPECT_EQ(*controller.GetAllocation(), ResilienceAllocation{});
}

TEST_F(HybridFecCtrlTest, KeepsTheFirstAllocator)
{
    const qrtp::test::CResilienceLogCapture log;
    controller.SetLogPrefix("call9");
    controller.SetResilienceAllocatorType(RESILIENCE_ALLOCATOR_TARGET_LOSS);
    controller.SetResilienceAllocatorType(RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL_EVEN);
    EXPECT_NE(dynamic_cast<const TargetLossAdjustmentAllocator*>(controller.Allocator()), nullptr);
    // Both calls are logged, although the second one leaves the first allocator in place.
    EXPECT_EQ(log.Count("call9 [rsfec] SetResilienceAllocatorType type = "), 2u);
    EXPECT_EQ(controller.Allocator()->GetLogPrefix(), "call9");

    // The controller's prefix replaces the allocator's own name even when it is empty.
    HybridFecCtrl unnamed;
    unnamed.SetResilienceAllocatorType(RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL);
    EXPECT_EQ(unnamed.Allocator()->GetLogPrefix(), "");

    // Zero is raised to a floor of 0.00001, and the allocator ends up with the same value as the
    // controller.
    controller.SetTargetResidualLoss(0);
    EXPECT_EQ(controller.GetTargetResidualLoss(), 0.00001f);
    EXPECT_EQ(controller.Allocator()->GetTargetResidualLoss(), 0.00001f);
}

TEST_F(HybridFecCtrlTest, SwitchesFecByTheLossThatRetransmissionLeaves)
{
    controller.SetResilienceAllocatorType(RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL);
    // The allocator sees each report after the controller asked it: it has its eleventh at the twelfth.
    Feed(11, 0.1f);
    EXPECT_FALSE(controller.IsFecOn());
    Feed(1, 0.1f);
    ASSERT_TRUE(controller.IsFecOn());

    // Two retransmissions leave 0.01, which takes 5 repair packets for 64.
    EXPECT_EQ(controller.GetR(), 5);
    const FecConfig& config = sink.fec.back();
    EXPECT_EQ(config.targetR, 5);
    EXPECT_EQ(config.protectionMode, PROTECTION_MODE_ALLOCATOR);
    EXPECT_DOUBLE_EQ(config.fecToRtpRatio, 5.0 / 64);
    // FEC gets ratio / (1 + ratio) of the bandwidth: 5 / 69 of 1000000 is 72463.8, cut to 72463.
    EXPECT_EQ(config.fecBudgetBps, 72463u);
    EXPECT_EQ(controller.GetAllocation()->fecBandwidth, 72463u);
    EXPECT_TRUE(sink.media.empty());
}

TEST(CreateRovaFecCtrl, MakesTheHybridController)
{
    IRovaFecCtrl* controller = CreateRovaFecCtrl(FEC_CTRL_HYBRID);
    // EXPECT rather than ASSERT lets the test go on to destroy the controller even when the type
    // is wrong.
    EXPECT_NE(dynamic_cast<HybridFecCtrl*>(controller), nullptr);
    DestroyRovaFecCtrl(controller);
}

} // namespace
} // namespace rova
