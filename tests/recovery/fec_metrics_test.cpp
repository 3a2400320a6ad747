#include "recovery/fec_metrics.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace qrtp {
namespace {

constexpr uint32_t kSsrc = 7;
constexpr uint32_t kStartMs = 1000;
constexpr uint32_t kSpacingMs = 20;

/// A packet of a stream that sends every 20 ms and arrives after a constant 1000 ms, unless late.
RTPPacketRecvInfo Packet(uint16_t seq, bool recovered = false)
{
    RTPPacketRecvInfo info;
    info.ssrc = kSsrc;
    info.rovaSequence = seq;
    info.rovaTimestamp = seq * kSpacingMs * 10;
    info.recovered = recovered;
    return info;
}

uint32_t ArrivalMs(uint16_t seq)
{
    return kStartMs + seq * kSpacingMs;
}

uint64_t Count(const CFecMetricsController& controller, size_t index)
{
    return controller.GetBuckets()[index].GetCount();
}

uint64_t Total(const CFecMetricsController& controller)
{
    uint64_t total = 0;
    for (const CBaseBucket& bucket : controller.GetBuckets())
        total += bucket.GetCount();
    return total;
}

TEST(FecMetrics, ARecoveredPacketLandsInTheBucketOfItsDelayOnceTenCandidatesAreKept)
{
    CFecMetricsController controller;
    for (uint16_t seq = 0; seq < 55; ++seq) {
        controller.OnPacketReceived(Packet(seq), ArrivalMs(seq));
        // Until the tenth candidate, about a second in, a rebuilt packet has no reference.
        if (seq == 30)
            controller.OnPacketReceived(Packet(29, true), ArrivalMs(31));
    }
    EXPECT_EQ(Total(controller), 0U);
    controller.OnPacketReceived(Packet(55, true), ArrivalMs(55) + 40);
    EXPECT_EQ(Total(controller), 0U) << "waits for a later packet";
    controller.OnPacketReceived(Packet(56), ArrivalMs(56));
    EXPECT_EQ(Count(controller, 5), 1U);
    EXPECT_EQ(Total(controller), 1U);

    // Duplicates and repair packets are not measured.
    RTPPacketRecvInfo duplicate = Packet(58, true);
    duplicate.duplicate = true;
    controller.OnPacketReceived(duplicate, ArrivalMs(58) + 10);
    RTPPacketRecvInfo repair = Packet(58, true);
    repair.fecFlag = true;
    controller.OnPacketReceived(repair, ArrivalMs(58) + 10);
    controller.OnPacketReceived(Packet(59), ArrivalMs(59));
    EXPECT_EQ(Total(controller), 1U);
}

TEST(FecMetrics, InterpolatesAcrossAJumpOfTheSendersClockWithoutOverflow)
{
    // The sender's clock jumps some 111 hours ahead between the reference and the rebuilt packet, so that the product
    // of the two spans passes 32 bits. The later packet, 20 ms on, arrives at 2140 ms: the rebuilt one was due 1 ms
    // before and came 40 ms after that.
    constexpr uint32_t kJumpMs = 400'000'000;
    constexpr uint32_t kUnitsPerMs = 10;
    CFecMetricsController controller;
    for (uint16_t seq = 0; seq < 56; ++seq)
        controller.OnPacketReceived(Packet(seq), ArrivalMs(seq));
    RTPPacketRecvInfo rebuilt = Packet(56, true);
    rebuilt.rovaTimestamp = kJumpMs * kUnitsPerMs;
    controller.OnPacketReceived(rebuilt, ArrivalMs(57) - 1 + 40);
    RTPPacketRecvInfo later = Packet(57);
    later.rovaTimestamp = (kJumpMs + kSpacingMs) * kUnitsPerMs;
    controller.OnPacketReceived(later, ArrivalMs(57));
    EXPECT_EQ(Count(controller, 5), 1U);
    EXPECT_EQ(Total(controller), 1U);
}

TEST(FecMetrics, OnlyTheThreeNewestRebuiltPacketsWait)
{
    CFecMetricsController controller;
    for (uint16_t seq = 0; seq < 60; ++seq)
        controller.OnPacketReceived(Packet(seq), ArrivalMs(seq));
    for (const uint16_t seq : {60, 61, 62, 63})
        controller.OnPacketReceived(Packet(seq, true), ArrivalMs(seq) + 15);
    controller.OnPacketReceived(Packet(64), ArrivalMs(64));
    // The first attempt yields one delay per packet; 60 was pushed out.
    EXPECT_EQ(Count(controller, 3), 3U);
    EXPECT_EQ(Total(controller), 3U);
}

TEST(FecMetrics, DelaysFindTheirBucketsAndTooEarlyOnesNone)
{
    const std::vector<std::tuple<int32_t, int32_t>> cases{{-31, -1}, {-30, -1}, {-29, 0}, {-10, 0},   {0, 1},
                                                          {1, 2},    {40, 5},   {41, 6},  {2000, 12}, {2001, 13}};
    for (const auto& [delay, index] : cases)
        EXPECT_EQ(CFecMetricsController::GetBucketIndex(delay), index) << delay;

    CFecMetricsController controller;
    const int32_t early = -30;
    const int32_t barely = -29;
    controller.OnFecMetric(kFecRecoveryDelay, &early);
    controller.OnFecMetric(2, &barely);
    EXPECT_EQ(Total(controller), 0U);
    controller.OnFecMetric(kFecRecoveryDelay, &barely);
    EXPECT_EQ(Count(controller, 0), 1U);
}

TEST(FecMetrics, SilentStreamsAndStreamsOfOnlyRebuiltPacketsAreForgotten)
{
    CFecMetrics metrics(nullptr);
    metrics.OnPacketReceived(1, 0, 0, 1000, false);
    for (uint32_t ssrc = 100; ssrc < 200; ++ssrc)
        metrics.OnPacketReceived(ssrc, 5, 100, 1000, true);
    EXPECT_EQ(metrics.StreamCount(), 101U);
    metrics.OnPacketReceived(2, 0, 0, 4000, false);
    metrics.OnPacketReceived(2, 1, 0, 6001, false);
    EXPECT_EQ(metrics.StreamCount(), 1U) << "stream 1, silent for 5001 ms, and those that kept nothing go";
    metrics.OnPacketReceived(3, 0, 0, 11002, false);
    EXPECT_EQ(metrics.StreamCount(), 1U);
}

} // namespace
} // namespace qrtp
