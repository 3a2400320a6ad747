/*
 * Checks the round-trip time worked out from a ring of sent reports: the current tick, less the
 * tick at which the named report was sent, less the time the peer held it. Reports enter the ring
 * in sending order, and CalcRTT looks one up by the LSR that comes back. When that fails, it
 * either estimates the sending tick or gives 0.
 */
#include "base/sent_report_ring.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

// A DLSR counts in units of 1/65536 second.
constexpr uint32_t kOneSecondDlsr = 65536;

/// Reports k = 1, 2, ... count, of NTP value k * 0x10000 sent at tick k * 1000.
SentReportRing RingOf(uint32_t count)
{
    SentReportRing ring;
    for (uint32_t k = 1; k <= count; ++k)
        ring.Add(k * 0x10000, k * 1000);
    return ring;
}

TEST(CalcRTT, FindsTheReportThatTheLsrNames)
{
    SentReportRing ring;
    ring.Add(0x12345678, 10000);
    EXPECT_EQ(CalcRTT(ring, 0x12345678, kOneSecondDlsr, 11250), 250);

    const SentReportRing full = RingOf(30);
    EXPECT_EQ(CalcRTT(full, 30 * 0x10000, 0, 30100), 100);
    // Report 11 went out at 11000 and was held for 500 ms, which leaves 100 of the 600 ms.
    EXPECT_EQ(CalcRTT(full, 11 * 0x10000, kOneSecondDlsr / 2, 11600), 100);
}

TEST(CalcRTT, GuessesForAnLsrOlderThanTheRingAndGivesZeroWhenItCannot)
{
    // After 22 reports the ring holds 2 to 22, and 3 is the second-oldest.
    const SentReportRing ring = RingOf(22);
    // The sending tick is taken to be one second before that of the second-oldest report: 3000 -
    // 1000 = 2000, which gives 4000 - 2000.
    EXPECT_EQ(CalcRTT(ring, 1 * 0x10000, 0, 4000), 4000 - (3000 - 1000));
    EXPECT_EQ(CalcRTT(ring, 2 * 0x10000, 0, 4000), 2000);
    EXPECT_EQ(CalcRTT(ring, 3 * 0x10000 + 1, 0, 4000), 0);

    const struct {
        SentReportRing ring;
        uint32_t lsr;
        uint32_t dlsr;
        uint32_t nowMs;
    } unknown[] = {
        {RingOf(5), 0, 0, 9000},                        // no LSR
        {SentReportRing{}, 0x10000, 0, 9000},           // nothing sent
        {RingOf(5), 0x10000, 2 * kOneSecondDlsr, 2500}, // held longer than the round trip took
        {RingOf(5), 0x70000, 0, 9000},                  // newer than all sent
    };
    for (const auto& [sent, lsr, dlsr, nowMs] : unknown)
        EXPECT_EQ(CalcRTT(sent, lsr, dlsr, nowMs), 0) << lsr << " " << nowMs;

    // A sending tick of 0 counts as unknown, so the result is 0 and not 500.
    SentReportRing zeroTick;
    zeroTick.Add(0x10000, 0);
    EXPECT_EQ(CalcRTT(zeroTick, 0x10000, 0, 500), 0);
}

TEST(CalcRTT, AnAbnormalRoundTripIsTracedAndGiven)
{
    const test::CTraceCapture trace;
    SentReportRing ring;
    ring.Add(0x10000, 0xFFFFF000);
    EXPECT_EQ(CalcRTT(ring, 0x10000, 0, 0xFFFFF000 + 3000), 3000);
    EXPECT_FALSE(trace.Contains("abnormal"));
    // The tick has wrapped: 4096 ms up to the wrap plus 5000 after it, less the 1000 held, make
    // 8096. The value is traced as abnormal but still returned unchanged.
    EXPECT_EQ(CalcRTT(ring, 0x10000, kOneSecondDlsr, 5000), 5000 + 4096 - 1000);
    EXPECT_TRUE(trace.Contains(kTraceInfo, "CalcRTT, abnormal RTT, now=5000, old=4294963200, lsr=65536, "
                                           "holdTick=1000, dlsr=65536, RTT=8096"));
}

} // namespace
} // namespace qrtp
