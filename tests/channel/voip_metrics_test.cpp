#include "channel/voip_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

constexpr uint32_t kSsrc = 0x1234;
constexpr uint32_t kStepUnits = 160; // 20 ms at 8 kHz

/// Shows sequence numbers 1 to 100, less `missing`, with timestamps 160 apart and no marker.
VoipMetricsFigures HundredPacketsWithout(const std::set<uint16_t>& missing)
{
    CRTPVoipMetrics metrics;
    for (uint16_t sequence = 1; sequence <= 100; ++sequence) {
        if (!missing.contains(sequence))
            metrics.OnRecvPacket(kSsrc, sequence * kStepUnits, false, sequence);
    }
    return metrics.CalculateMetrics();
}

struct FiguresCase {
    std::set<uint16_t> missing;
    uint8_t lossRate;
    uint8_t burstDensity;
    uint8_t gapDensity;
    uint32_t burstDurationMs;
    uint32_t gapDurationMs;
};

// Worked out by hand from the burst/gap counters of numbers 1 to 68 (those taken after 100 packets) and a packet of
// 20 ms. Numbers 20, 25 and 30: c11 19, c14 1, c23 2, c22 6, pkt 38, so ctotal 68, p32 1 and p23 0.25.
TEST(VoipMetricsTest, FiguresOfAHundredPacketsWithLosses)
{
    const std::vector<FiguresCase> cases{
        {{}, 0, 0, 0, 0, 1360},
        {{50}, 3, 0, 3, 0, 1360},             // 256 / 68; a lone loss is a gap
        {{50, 51, 52}, 11, 0, 3, 40, 1320},   // 768 / 68
        {{20, 25, 30}, 11, 51, 4, 200, 1160}, // 0.25 × 256 / 1.25; 256 / 58
    };
    for (const FiguresCase& test : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<uint16_t>(test.missing.begin(), test.missing.end())));
        const VoipMetricsFigures figures = HundredPacketsWithout(test.missing);
        EXPECT_EQ(figures.lossRate, test.lossRate);
        EXPECT_EQ(figures.burstDensity, test.burstDensity);
        EXPECT_EQ(figures.gapDensity, test.gapDensity);
        EXPECT_EQ(figures.burstDurationMs, test.burstDurationMs);
        EXPECT_EQ(figures.gapDurationMs, test.gapDurationMs);
    }
}

TEST(VoipMetricsTest, APacketUpToThirtyTwoPlacesLateStillFillsItsGap)
{
    CRTPVoipMetrics metrics;
    for (uint16_t sequence = 1; sequence <= 100; ++sequence) {
        if (sequence != 50)
            metrics.OnRecvPacket(kSsrc, sequence * kStepUnits, false, sequence);
        if (sequence == 80)
            metrics.OnRecvPacket(kSsrc, 50 * kStepUnits, false, 50);
    }
    const VoipMetricsFigures figures = metrics.CalculateMetrics();
    EXPECT_EQ(figures.lossRate, 0);
    EXPECT_EQ(figures.gapDensity, 0);
}

TEST(VoipMetricsTest, AnSsrcChangeTakesTheWholeWindowAndTracksNoStepOnItsFirstPacket)
{
    CRTPVoipMetrics metrics;
    for (uint16_t sequence = 1; sequence <= 40; ++sequence)
        metrics.OnRecvPacket(kSsrc, sequence * kStepUnits, false, sequence);
    // A huge step on the new SSRC would otherwise stretch the mean.
    metrics.OnRecvPacket(kSsrc + 1, 41 * kStepUnits + 1000000, false, 41);
    const VoipMetricsFigures figures = metrics.CalculateMetrics();
    // All 40 numbers are taken, in one run: 40 × 20 ms.
    EXPECT_EQ(figures.gapDurationMs, 800U);
    EXPECT_EQ(figures.lossRate, 0);
}

// Numbers that lie around the whole number space have no order: 21986 is newer than 139, 43835 newer than 21986,
// and 139 newer than 43835. Each number goes before the first held one that it is newer than and the held ones keep
// their places, so the three are taken where they came, between 139 and 140. A sort, which needs an order, would take
// 43835 between 108 and 109 and both 21986 after 179, and count other gaps.
TEST(VoipMetricsTest, NumbersAroundTheWholeSpaceAreTakenWhereTheyCame)
{
    CRTPVoipMetrics metrics;
    std::vector<uint16_t> numbers;
    for (uint16_t sequence = 100; sequence < 140; ++sequence)
        numbers.push_back(sequence);
    numbers.insert(numbers.end(), {21986, 43835, 21986});
    for (uint16_t sequence = 140; sequence < 180; ++sequence)
        numbers.push_back(sequence);
    for (const uint16_t sequence : numbers)
        metrics.OnRecvPacket(kSsrc, sequence * kStepUnits, false, sequence);
    metrics.OnRecvPacket(kSsrc + 1, 0, false, 1);
    const VoipMetricsFigures figures = metrics.CalculateMetrics();
    EXPECT_EQ(figures.gapDensity, 3);
    EXPECT_EQ(figures.gapDurationMs, 1620U);
    EXPECT_EQ(figures.burstDurationMs, 1310720U);
}

TEST(VoipMetricsTest, OnlyStepsBelowThreeMeansWithinATalkSpurtCount)
{
    struct StepCase {
        const char* name;
        uint32_t thirdTimestamp;
        bool thirdMarker;
        uint32_t gapDurationMs; // of the 3 numbers taken at the SSRC change
    };
    // Two packets 160 apart give a mean of 160 units; the third step decides whether the mean moves.
    const std::vector<StepCase> cases{
        {"three means is not counted", 160 + 480, false, 3 * 20},
        {"one less is", 160 + 479, false, 119}, // mean 319.5 units: 39.94 ms
        {"a marked packet is not", 160 + 320, true, 3 * 20},
    };
    for (const StepCase& test : cases) {
        SCOPED_TRACE(test.name);
        CRTPVoipMetrics metrics;
        metrics.OnRecvPacket(kSsrc, 0, false, 1);
        metrics.OnRecvPacket(kSsrc, 160, false, 2);
        metrics.OnRecvPacket(kSsrc, test.thirdTimestamp, test.thirdMarker, 3);
        metrics.OnRecvPacket(kSsrc + 1, 0, false, 100);
        EXPECT_EQ(metrics.CalculateMetrics().gapDurationMs, test.gapDurationMs);
    }
}

TEST(VoipMetricsTest, NoStepAcrossTheSequenceWrapAndNoneWithoutSteps)
{
    CRTPVoipMetrics metrics;
    metrics.OnRecvPacket(kSsrc, 0, false, 65535);
    metrics.OnRecvPacket(kSsrc, 160, false, 0);
    EXPECT_EQ(metrics.CalculateMetrics().gapDurationMs, 0U);
    EXPECT_EQ(metrics.CalculateMetrics().burstDurationMs, 0U);
}

// A peer that skips 999 numbers between its packets: each packet is taken alone after a gap, and the lost count
// passes 2^32 / 256 on the way, where a 32-bit product would wrap and report nearly no loss.
TEST(VoipMetricsTest, AlmostEverythingLostReadsAsAlmostEverythingLost)
{
    constexpr uint32_t kSkip = 1000;
    constexpr uint32_t kPackets = 20000; // 20000 × 999 lost, above 16777216
    CRTPVoipMetrics metrics;
    for (uint32_t packet = 0; packet < kPackets; ++packet)
        metrics.OnRecvPacket(kSsrc, packet * kStepUnits, false, static_cast<uint16_t>(packet * kSkip));
    EXPECT_EQ(metrics.CalculateMetrics().lossRate, 255);
}

TEST(VoipMetricsTest, TheRecordTakesDurationsAtMost65535AndTheLowHalfOfTheRoundTrip)
{
    CRTPVoipMetrics metrics;
    // 4000 packets of 20 ms, one SSRC, then a change that takes them all: 80000 ms.
    for (uint32_t packet = 0; packet < 4000; ++packet)
        metrics.OnRecvPacket(kSsrc, packet * kStepUnits, false, static_cast<uint16_t>(packet));
    metrics.OnRecvPacket(kSsrc + 1, 0, false, 0);
    VoIPMetricsRecord record;
    record.discardRate = 7;
    FillVoipMetricsRecord(metrics, 0x10064, record);
    EXPECT_EQ(record.gapDurationMs, 65535);
    EXPECT_EQ(record.burstDurationMs, 0);
    EXPECT_EQ(record.roundTripDelayMs, 0x64);
    EXPECT_EQ(record.discardRate, 7); // the engine's
}

// The receive thread counts while the "rtcp" thread calculates. Run under the sanitizers.
TEST(VoipMetricsTest, CountingAndCalculatingRunOnTwoThreads)
{
    CRTPVoipMetrics metrics;
    std::thread receiver([&metrics] {
        for (uint32_t packet = 1; packet <= 20000; ++packet) {
            if (packet % 7 != 0)
                metrics.OnRecvPacket(kSsrc, packet * kStepUnits, false, static_cast<uint16_t>(packet));
        }
    });
    for (int report = 0; report < 200; ++report)
        metrics.CalculateMetrics();
    receiver.join();
    // One packet in seven lost, each alone: about 256 / 7.
    EXPECT_NEAR(metrics.CalculateMetrics().lossRate, 36, 1);
}

} // namespace
} // namespace qrtp
