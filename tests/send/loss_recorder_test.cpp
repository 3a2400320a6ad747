/*
 * Checks the byte budget that switches loss recording on and off, and the naming and counting of
 * the recorder. The controller hands out two callbacks, one asking whether recording is enabled
 * and one reporting each encoded block, and both act on the controller's shared totals. Because
 * the callbacks can outlive it, the controller has to be owned by a shared_ptr before they are
 * requested.
 */
#include "send/packet_loss_recorder.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qrtp {
namespace {

TEST(PacketLossRecordController, TheBudgetSwitchesRecordingOffUntilTheNextToggle)
{
    const test::CTraceCapture trace;
    const auto controller = std::make_shared<CPacketLossRecordController>("s1");
    const auto enabled = controller->GetRecordEnabledCallback();
    const auto output = controller->GetRecordOutputCallback();
    EXPECT_FALSE(controller->GetLimits().enabled);
    EXPECT_EQ(controller->GetLimits().maximumBytes, 0U);
    EXPECT_FALSE(enabled());

    controller->SetFeatureToggles(true, 5000);
    EXPECT_TRUE(enabled());
    output(std::string(3000, 'a'));
    EXPECT_TRUE(enabled());
    // The block that crosses the limit is counted in full: 3000 + 2500 = 5500 is over 5000, so
    // recording goes off only after it.
    output(std::string(2500, 'b'));
    EXPECT_EQ(controller->GetEncodedBytes(), 5500U);
    EXPECT_FALSE(enabled());
    // Output that still arrives while recording is off is counted, but the switch-off is not
    // traced a second time.
    output(std::string(10, 'c'));
    EXPECT_EQ(controller->GetEncodedBytes(), 5510U);
    EXPECT_EQ(trace.Texts("disabled, max allowed=").size(), 1U);
    EXPECT_TRUE(trace.Contains(kTraceInfo, "CPacketLossRecordController_RawFlag_s1::disabled, max allowed=5000 "
                                           "encoded=5500 before exceed=3000"));

    controller->SetFeatureToggles(false, 5000);
    EXPECT_FALSE(enabled());
    controller->SetFeatureToggles(true, 5000);
    EXPECT_TRUE(enabled());
    // The toggle re-enables recording without clearing the total of 5510, so a single further byte
    // is enough to switch it off again.
    output("x");
    EXPECT_FALSE(enabled());
}

TEST(PacketLossRecordController, CallbacksOutliveTheirControllerHarmlessly)
{
    auto controller = std::make_shared<CPacketLossRecordController>("");
    EXPECT_EQ(controller->GetObjectKey(), "CPacketLossRecordController_RawFlag");
    controller->SetFeatureToggles(true, 100);
    const auto enabled = controller->GetRecordEnabledCallback();
    const auto output = controller->GetRecordOutputCallback();
    controller.reset();
    // It was enabled with budget left, so this answer comes from the controller being gone. The
    // callbacks did not keep it alive.
    EXPECT_FALSE(enabled());
    output("nothing to count");

    // Lives on the stack with no shared_ptr owner, so the weak reference the callback needs cannot
    // be made.
    CPacketLossRecordController unowned("u");
    EXPECT_THROW(unowned.GetRecordEnabledCallback(), std::bad_weak_ptr);
}

TEST(PacketLossRecorder, OnlyTheFirstSuffixNamesIt)
{
    CPacketLossRecorder recorder;
    // An empty suffix does not use up the one chance to set a name, so the "a" that follows still
    // counts.
    recorder.SetNameSuffix("");
    recorder.SetNameSuffix("a");
    recorder.SetNameSuffix("b");
    EXPECT_EQ(recorder.GetObjectKey(), "CPacketLossRecorder_RawFlag_a");
    for (uint16_t seq = 0; seq < 10; seq += 2)
        recorder.NotifyPacketRecv(seq, seq);
    // 2, 4 and 6 wait for the missing 1. When 8 arrives, 1 is given up and 2 passes, which leaves
    // 3 as the next expected number.
    EXPECT_EQ(recorder.ExpectedSeq(), 3);
}

} // namespace
} // namespace qrtp
