#include "base/speed_measure.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

TEST(SpeedMeasure, SumsTheBucketsThatBeganInTheLastSecondAlsoAcrossTheTickWrap)
{
    for (const uint32_t start : {5000U, 0xFFFFFFFFU - 450, 0xFFFFFFFFU - 950, 0U}) {
        CSpeedMeasure window;
        for (uint32_t i = 0; i < 10; ++i)
            window.AddData(1000, start + i * 100);
        EXPECT_EQ(window.GetSpeed(start + 950), 80000U) << start;
        EXPECT_EQ(window.GetSpeed(start + 1000), 80000U) << start;
        EXPECT_EQ(window.GetSpeed(start + 1001), 72000U) << start;
        EXPECT_EQ(window.GetCount(start + 1800), 2000U) << start;
        EXPECT_EQ(window.GetSpeed(start + 1901), 0U) << start;
        // A long silence leaves the window empty, and adding nothing opens no bucket.
        window.AddData(0, start + 5000);
        EXPECT_EQ(window.GetSpeed(start + 5000), 0U) << start;
    }
}

TEST(SpeedMeasure, ABucketTakesWhatComesWithinItsFirstHundredMs)
{
    CSpeedMeasure together;
    together.AddData(1000, 3000);
    together.AddData(1000, 3099);
    EXPECT_EQ(together.GetCount(4000), 2000U);
    EXPECT_EQ(together.GetCount(4001), 0U);

    CSpeedMeasure apart;
    apart.AddData(1000, 3000);
    apart.AddData(1000, 3100);
    EXPECT_EQ(apart.GetCount(4001), 1000U);
}

TEST(SpeedMeasure, ReadsThatComeSlightlyBeforeTheLastAdditionStillCountIt)
{
    CSpeedMeasure window;
    window.AddData(500, 10);
    window.AddData(500, 120);
    EXPECT_EQ(window.GetCount(500), 1000U);
    EXPECT_EQ(window.GetCount(100), 1000U);
    // A time that steps back opens a bucket of its own.
    window.AddData(300, 60);
    EXPECT_EQ(window.GetCount(130), 1300U);
}

TEST(PacketRateMeter, SmoothsTheRatesOfClosedWindows)
{
    CPacketRateMeter meter;
    meter.Update(0);
    EXPECT_EQ(meter.GetRate(), 0U);
    for (uint32_t t = 20; t < 1000; t += 20)
        meter.Update(t);
    EXPECT_EQ(meter.GetRate(), 0U);
    meter.Update(1020);
    EXPECT_EQ(meter.GetRate(), 50U);

    for (uint32_t k = 1; k <= 101; ++k)
        meter.Update(1020 + k * 10);
    EXPECT_EQ(meter.GetRate(), 53U); // 50 * 15/16 + 100 / 16

    // After a window that just closed, a silence only opens the next one; after packets, it takes a low sample.
    meter.Update(2030 + 6000);
    EXPECT_EQ(meter.GetRate(), 53U);
    meter.Update(8040);
    meter.Update(8040 + 6000);
    EXPECT_EQ(meter.GetRate(), 49U);
}

TEST(PacketRateMeter, ARateBelowOnePacketIsReplacedRatherThanBlended)
{
    CPacketRateMeter meter;
    meter.Update(0);
    meter.Update(4000);
    meter.Update(4000 + 5001); // after a sample of 0.5 packets per second
    EXPECT_EQ(meter.GetRate(), 0U);
    for (uint32_t t = 9011; t <= 10011; t += 10)
        meter.Update(t);
    meter.Update(10012);
    EXPECT_EQ(meter.GetRate(), 100U); // 102 packets in 1010 ms
}

} // namespace
} // namespace qrtp
