/*
 * Checks how the video send adapter sends or drops frames by priority, and how the send window
 * counts unacknowledged bytes. The adapter fills a virtual buffer with each frame it lets go and
 * drains it by the virtual clock. A frame's priority sets how full that buffer may be before the
 * frame is dropped.
 */
#include "send/send_adapter.h"
#include "send/send_window.h"

#include "pacing_test_support.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::FrameShape;

class VideoSendAdapterTest : public test::CVirtualClockTest {
protected:
    FrameDecision Adapt(uint8_t priority, uint32_t bytes)
    {
        auto frame = frames.Make(FrameShape{.priority = priority, .captureTickMs = 100, .packetBytes = bytes});
        return adapter.AdaptFrameData(*frame);
    }

    test::CFrameFactory frames;
    CVideoSendAdapter adapter{"", nullptr};
};

TEST_F(VideoSendAdapterTest, DefaultThresholdsShareTheVirtualBufferByPriority)
{
    EXPECT_EQ(adapter.GetVirtualBufferLen(), 256000u);
    EXPECT_EQ(adapter.GetLevelThreshold(0), 256000u);
    // Priorities 1 and 14 both fit 256000 x 2(15 - p) / 45, rounded down; priority 0 may use the
    // whole buffer.
    EXPECT_EQ(adapter.GetLevelThreshold(1), 159288u);
    EXPECT_EQ(adapter.GetLevelThreshold(14), 11377u);
}

TEST_F(VideoSendAdapterTest, LowRatesLengthenTheDelay)
{
    struct Case {
        uint32_t bytesPerSecond;
        uint32_t delayMs;
        uint32_t bufferBytes;
    };
    // The sizes fit whole bytes per millisecond: 18750 counts as 18, and 18 x 1200 ms gives 21600,
    // not 22500.
    for (const Case c : {Case{10000, 1600, 16000}, Case{18750, 1200, 21600}, Case{400000, 800, 320000}}) {
        adapter.UpdateBandwidth(c.bytesPerSecond);
        EXPECT_EQ(adapter.GetEffectiveDelayMs(), c.delayMs) << c.bytesPerSecond;
        EXPECT_EQ(adapter.GetVirtualBufferLen(), c.bufferBytes) << c.bytesPerSecond;
        EXPECT_EQ(adapter.GetLevelThreshold(0), c.bufferBytes) << c.bytesPerSecond;
    }
}

TEST_F(VideoSendAdapterTest, OverloadDropsHigherLayersFirstAndRecoversAtABaseFrame)
{
    // Fill the virtual buffer past the threshold of priority 14 but below that of priority 1.
    EXPECT_EQ(Adapt(0, 20000), FRAME_SEND);
    EXPECT_EQ(Adapt(14, 1000), FRAME_DROP);
    EXPECT_EQ(Adapt(1, 1000), FRAME_SEND);
    EXPECT_EQ(Adapt(15, 1000), FRAME_NOT_ADAPTABLE);

    // Base frames always go, and may overfill; a bandwidth change trims the occupancy.
    EXPECT_EQ(Adapt(0, 300000), FRAME_SEND);
    EXPECT_GT(adapter.GetOccupancy(), 256000);
    EXPECT_EQ(Adapt(1, 1000), FRAME_DROP);
    adapter.UpdateBandwidth(160000);
    EXPECT_EQ(adapter.GetOccupancy(), 128000);

    // Once the base layer itself is dropped, every higher layer is, until a base frame goes.
    adapter.EnableDropP0(1);
    EXPECT_EQ(Adapt(0, 1000), FRAME_DROP);
    test::CVirtualTime::AdvanceMs(10'000);
    EXPECT_EQ(adapter.GetOccupancy(), 128000) << "draining happens at the next frame";
    // Ten seconds at 160000 bytes per second empty the buffer, yet this frame is dropped for the
    // lost base frame, and adds nothing to the occupancy.
    EXPECT_EQ(Adapt(3, 1000), FRAME_DROP);
    EXPECT_EQ(adapter.GetOccupancy(), 0);
    EXPECT_EQ(Adapt(0, 1000), FRAME_SEND);
    EXPECT_EQ(Adapt(3, 1000), FRAME_SEND);
}

TEST_F(VideoSendAdapterTest, DrainsAtTheBandwidth)
{
    EXPECT_EQ(Adapt(0, 100000), FRAME_SEND);
    test::CVirtualTime::AdvanceMs(100);
    // Priority 15 is not adapted and its byte is not counted, but its arrival triggers the
    // draining: 100 ms at 320000 bytes per second.
    EXPECT_EQ(Adapt(15, 1), FRAME_NOT_ADAPTABLE);
    EXPECT_EQ(adapter.GetOccupancy(), 100000 - 32000);
}

TEST(LevelSharesTest, ReservesTheSharesOfTheMoreImportantLayers)
{
    PriorityShares shares{};
    PriorityPresence present{};
    EXPECT_EQ(CVideoSendAdapter::ComputeLevelShares(shares, present), PriorityShares{});

    present[0] = true;
    const PriorityShares onlyBase{0, 6, 13, 20, 26, 33, 40, 46, 53, 60, 66, 73, 80, 86, 93};
    EXPECT_EQ(CVideoSendAdapter::ComputeLevelShares(shares, present), onlyBase);

    // Three layers: 50 % base, 80 % up to priority 1, 100 % up to priority 2.
    present[1] = present[2] = true;
    shares[0] = 50;
    shares[1] = 80;
    shares[2] = 100;
    const PriorityShares layered = CVideoSendAdapter::ComputeLevelShares(shares, present);
    EXPECT_EQ(layered[0], 0u);
    EXPECT_EQ(layered[1], 50u);
    EXPECT_EQ(layered[2], 80u);
    // Past the last layer, the remaining 20 points spread over the 13 steps from priority 2 to 15:
    // 80 + 20/13 gives 81, 80 + 240/13 gives 98.
    EXPECT_EQ(layered[3], 81u);
    EXPECT_EQ(layered[14], 98u);
}

TEST_F(VideoSendAdapterTest, ByteSharesRebuildTheThresholds)
{
    test::CFrameFactory factory;
    for (uint32_t tick = 0; tick <= 600; tick += 100) {
        // Only the capture tick moves, from 1000 to 1600; the virtual clock stands still.
        auto frame = factory.Make(FrameShape{.priority = 0, .captureTickMs = 1000 + tick, .packetBytes = 100});
        adapter.AdaptFrameData(*frame);
    }
    // Only the base layer carried bytes: priority p keeps (100 - floor(100 p / 15)) % of the buffer.
    EXPECT_EQ(adapter.GetLevelThreshold(0), 256000u);
    EXPECT_EQ(adapter.GetLevelThreshold(1), 94 * 256000u / 100);
    EXPECT_EQ(adapter.GetLevelThreshold(14), 7 * 256000u / 100);
}

TEST(SendWindowTest, RefusesWhileFullAndReportsFreeRoomAcrossTheWrap)
{
    CSendWindow window("CSendWindow", 3000);
    window.AddToSendWindow(1, 65534, 1000);
    window.AddToSendWindow(1, 65535, 1000);
    // A repeated sequence number counts once, so the window holds 2000 bytes here and 3500 after
    // the next two packets.
    window.AddToSendWindow(1, 65535, 1000);
    EXPECT_TRUE(window.CanPacketPass());
    window.AddToSendWindow(1, 0, 1000);
    window.AddToSendWindow(1, 1, 500);
    EXPECT_FALSE(window.CanPacketPass());

    window.OnSendWindowUpdate(2, 0x10001);
    EXPECT_EQ(window.CurrentWindowSize(), 3500u);
    // Packet 0 follows 65535 and so matches 0x10000; only the 500 bytes of packet 1 remain.
    window.OnSendWindowUpdate(1, 0x10000);
    EXPECT_EQ(window.CurrentWindowSize(), 500u);
    EXPECT_TRUE(window.CanPacketPass());

    window.ResetSendWindow();
    EXPECT_EQ(window.CurrentWindowSize(), 0u);
    // A late update after the reset must not take the size below zero.
    window.OnSendWindowUpdate(1, 0x10001);
    EXPECT_EQ(window.CurrentWindowSize(), 0u);
}

} // namespace
} // namespace qrtp
