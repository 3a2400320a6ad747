/*
 * Checks the conversion between RTP timestamps and millisecond ticks, the NTP formats, and the
 * reverter that turns an RTP timestamp into a capture tick. The calculator works from a base, a
 * pair of tick and RTP time, which must be set before it converts, and which moves when a counter
 * wraps during an updating call. The reverter takes such pairs from three sources and lets the
 * better source hold off the others until it has been silent for too long. The reverter's timeouts
 * run on a virtual clock, so the tests can step exactly onto a limit and then 1 ms past it.
 */
#include "base/lip_sync_reverter.h"
#include "base/ntp_timestamp.h"
#include "base/rtp_time_calculator.h"
#include "support/call_config.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace qrtp {
namespace {

// At this rate 90 RTP units make one millisecond.
constexpr uint32_t kVideoRate = 90000;

TEST(RTPTimeCalculator, ConvertsBothWaysFromItsBase)
{
    CRTPTimeCalculator calculator(kVideoRate);
    EXPECT_FALSE(calculator.IsRunning());
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(99000, true), 0U);
    EXPECT_EQ(calculator.ConvertTickToRTPTime(1100, true), 0U);
    uint32_t tickMs = 7;
    // The plain conversions give 0 without a base, which could also be a real result. This variant
    // tells the two apart by its return value, and it overwrites the 7 with 0 when it fails.
    EXPECT_FALSE(calculator.TryConvertRTPTimeToTick(99000, true, tickMs));
    EXPECT_EQ(tickMs, 0U);

    calculator.ResetConvertBase(1000, 90000);
    EXPECT_TRUE(calculator.IsRunning());
    // The timestamp is 9000 units past the base, which is 100 ms at 90 units each, so the tick is
    // 1000 + 100.
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(99000, false), 1100U);
    EXPECT_TRUE(calculator.TryConvertRTPTimeToTick(99000, false, tickMs));
    EXPECT_EQ(tickMs, 1100U);
    EXPECT_EQ(calculator.ConvertTickToRTPTime(1100, false), 99000U);

    EXPECT_FALSE(calculator.UpdateClockRate(0));
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(99000, false), 1100U);
    EXPECT_TRUE(calculator.UpdateClockRate(48000));
    // The base has stayed at 1000/90000 and the new rate applies from there: 4800 units at 48 per
    // millisecond are 100 ms. The rate of 0 above was refused and left the old one in use.
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(90000 + 4800, false), 1100U);

    CRTPTimeCalculator stopped(0);
    stopped.ResetConvertBase(1000, 90000);
    EXPECT_FALSE(stopped.IsRunning());
    EXPECT_EQ(stopped.ConvertRTPTimeToTick(99000, false), 0U);
}

TEST(RTPTimeCalculator, ATimeBehindBaseAndLastConvertsBackwardsAndChangesNothing)
{
    const test::CTraceCapture trace;
    CRTPTimeCalculator calculator(kVideoRate);
    calculator.ResetConvertBase(1000, 90000);
    // The time is 9000 units before the base, hence 1000 - 100. Although the call asks for an
    // update, neither base nor last time may follow a step back; the trace checked below still
    // shows the start at 1000/90000.
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(81000, true), 900U);
    EXPECT_EQ(calculator.ConvertTickToRTPTime(900, true), 81000U);
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(99000, true), 1100U);
    EXPECT_EQ(trace.Count("time retreat: "), 2U);
    EXPECT_TRUE(trace.Contains("CRTPTimeCalculator::ConvertRTPTimeToTick refresh last: tickMS=1100, "
                               "rtpTimestamp=99000, start tick/rtptime:1000/90000, last tick/rtptime:1100/99000"));
}

TEST(RTPTimeCalculator, FollowsEitherCounterAcrossItsWrap)
{
    const test::CTraceCapture trace;
    CRTPTimeCalculator calculator(kVideoRate);
    calculator.ResetConvertBase(1000, 4294967000);
    // The timestamp needs 296 units to reach the wrap at 4294967296 and 200 more after it. These
    // 496 units are 5 whole milliseconds. Without the update flag the base stays where it was, so
    // the next call meets the same wrap again.
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(200, false), 1005U);
    EXPECT_FALSE(trace.Contains("wrap around"));
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(200, true), 1005U);
    EXPECT_TRUE(trace.Contains(kTraceInfo, "CRTPTimeCalculator::ConvertRTPTimeToTick wrap around reset base: "
                                           "tickMS=1005, rtpTimestamp=200, start tick/rtptime:1005/200"));
    // From the new base, the time before the wrap lies behind.
    EXPECT_EQ(calculator.ConvertRTPTimeToTick(4294967000, false), 1000U);
    // The new base is 1005/200, so a tick 1000 ms later is one full second of units further on.
    EXPECT_EQ(calculator.ConvertTickToRTPTime(1005 + 1000, true), 200U + kVideoRate);

    CRTPTimeCalculator ticks(1000);
    ticks.ResetConvertBase(4294967000, 5000);
    // Here the tick wraps instead: 4294967000 + 1000 exceeds 4294967296 by 704. At a rate of 1000
    // one unit is one millisecond.
    EXPECT_EQ(ticks.ConvertRTPTimeToTick(6000, true), 704U);
    EXPECT_TRUE(trace.Contains("ConvertRTPTimeToTick wrap around reset base: tickMS=704, rtpTimestamp=6000"));
    EXPECT_EQ(ticks.ConvertTickToRTPTime(4294967000, false), 5000U);
    EXPECT_EQ(ticks.ConvertTickToRTPTime(1704, true), 7000U);
    EXPECT_FALSE(trace.Contains("ConvertTickToRTPTime wrap around"));
}

TEST(NTPTimestamp, ConvertsToMicrosecondsAndAbsoluteSendTime)
{
    const NTPTimestamp ntp{1, 0x80000000};
    EXPECT_EQ(ntp.ToMicro().us, 1500000U);
    EXPECT_EQ(NTPTimestamp::FromMicro({1500000}), ntp);
    // The format counts seconds with 18 fractional bits, so 1.5 s is 1.5 * 262144 = 393216, or
    // 0x60000.
    EXPECT_EQ(MicroTimestamp{1500000}.ToAbsSendTime(), 0x60000U);
    EXPECT_EQ(ntp.ToU64(), 0x180000000U);
    EXPECT_EQ(ntp.Middle32(), 0x18000U);
    // The middle 32 bits keep just the low 16 bits of the seconds, so 0x12345 comes back as
    // 0x2345.
    EXPECT_EQ(NTPTimestamp({0x12345, 0x80000000}).MiddleToMicro().us, 0x2345 * 1000000ULL + 500000);
    // The format has 6 bits for whole seconds and repeats after 64 s, so 65.5 s looks like 1.5 s.
    EXPECT_EQ(MicroTimestamp{64000000 + 1500000}.ToAbsSendTime(), 0x60000U);
    EXPECT_EQ(MicroTimestamp::FromParts(3, 250).us, 3000250U);
}

class LipSync : public test::CVirtualClockTest {
protected:
    static uint32_t CaptureTick(CLipSyncCaptureTickReverter& reverter, uint32_t rtpTimestamp)
    {
        uint32_t tick = 0;
        EXPECT_TRUE(reverter.GetCaptureTick(rtpTimestamp, tick));
        return tick;
    }
};

TEST_F(LipSync, AFreshAbsoluteCaptureTimeHoldsOffTheOtherSources)
{
    const test::CTraceCapture trace;
    const test::CCallConfig config(0);
    // The toggle is set before the reverter is built, because the constructor already traces it as
    // on.
    config.Set(qmeStore::QmeFeatureToggleID::AbsCaptureTimeSync, true);
    CLipSyncCaptureTickReverter reverter(kVideoRate, "V1.Rx.7");
    EXPECT_EQ(reverter.GetObjectKey(), "CLipSyncCaptureTickReverter_V1.Rx.7");
    EXPECT_TRUE(trace.Contains("CLipSyncCaptureTickReverter_V1.Rx.7::CLipSyncCaptureTickReverter::"
                               "CLipSyncCaptureTickReverter(), m_absCapSyncEnabled=1"));

    uint32_t tick = 1;
    EXPECT_FALSE(reverter.GetCaptureTick(9000, tick));
    EXPECT_EQ(tick, 0U);
    // A zero in either half of the pair makes it unusable: it gives no capture tick and does not
    // start the period in which other sources are held off.
    reverter.UpdateTimeSyncInfoFromAbsCapTime(0, 90000);
    reverter.UpdateTimeSyncInfoFromAbsCapTime(50000, 0);
    EXPECT_FALSE(reverter.GetCaptureTick(9000, tick));
    EXPECT_FALSE(reverter.IsAbsCapSyncActive(NowMs()));

    reverter.UpdateTimeSyncInfoFromAbsCapTime(50000, 90000);
    EXPECT_EQ(CaptureTick(reverter, 180000), 51000U);
    // Exactly at the limit the absolute time still counts as active, so both updates below are
    // skipped, the in-band one too. One millisecond later it has expired.
    AdvanceMs(CLipSyncCaptureTickReverter::kAbsCapSyncTimeoutMs);
    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(80000), 90000, false);
    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(70000), 90000, true);
    EXPECT_EQ(CaptureTick(reverter, 180000), 51000U);
    EXPECT_EQ(trace.Count("UpdateTimeSyncInfo: Skipping update, abs capture time sync is active"), 2U);

    AdvanceMs(1);
    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(80000), 90000, false);
    // The report ties 80000 ms to 90000, and the timestamp asked for is one second later.
    EXPECT_EQ(CaptureTick(reverter, 180000), 81000U);
    EXPECT_TRUE(trace.Contains(kTraceWarning, "IsAbsCapSyncActive: Absolute Capture Time sync timeout, nowMS="));
}

TEST_F(LipSync, AnInBandTimeHoldsOffSenderReportsForFiveSeconds)
{
    const test::CTraceCapture trace;
    CLipSyncCaptureTickReverter reverter(kVideoRate, "");
    EXPECT_EQ(reverter.GetObjectKey(), "CLipSyncCaptureTickReverter");
    // Without the toggle the absolute capture time is not used.
    reverter.UpdateTimeSyncInfoFromAbsCapTime(50000, 90000);
    uint32_t tick = 0;
    EXPECT_FALSE(reverter.GetCaptureTick(90000, tick));

    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(10000), 90000, true);
    EXPECT_EQ(CaptureTick(reverter, 90000), 10000U);
    // The limit itself still belongs to the period in which the in-band time wins, so the report
    // of 20000 is dropped and the tick stays at 10000.
    AdvanceMs(CLipSyncCaptureTickReverter::kRapidSyncTimeoutMs);
    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(20000), 90000, false);
    EXPECT_EQ(CaptureTick(reverter, 90000), 10000U);

    AdvanceMs(1);
    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(30000), 90000, false);
    EXPECT_EQ(CaptureTick(reverter, 90000), 30000U);
    EXPECT_TRUE(trace.Contains(kTraceInfo, "UpdateTimeSyncInfo: Rapid Sync timeout, ntpTick=30000ms"));
    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(40000), 90000, false);
    EXPECT_EQ(CaptureTick(reverter, 90000), 40000U);
    // An in-band time needs no waiting period and replaces the reports at once.
    reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(45000), 90000, true);
    EXPECT_EQ(CaptureTick(reverter, 90000), 45000U);
}

TEST(LipSyncThreads, UpdatesAndReadsMayMeet)
{
    CLipSyncCaptureTickReverter reverter(kVideoRate, "A1.Rx.3");
    std::jthread updater([&reverter] {
        // Each pair lies on the same line: i * 1000 ms belongs to i * 90000 units, so going back
        // to 90000 units gives 1000 whichever pair is in use.
        for (uint32_t i = 1; i <= 2000; ++i)
            reverter.UpdateTimeSyncInfo(NTPTimestamp::FromMs(i * 1000), i * kVideoRate, i % 2 == 0);
    });
    uint32_t tick = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        // The reader may come before the first update, when there is no tick to give yet.
        if (reverter.GetCaptureTick(kVideoRate, tick)) {
            EXPECT_EQ(tick % 1000, 0U);
        }
    }
}

} // namespace
} // namespace qrtp
