/*
 * Checks the statistics of one received stream: loss and report blocks, reordering, jitter, sender
 * report timing, timeouts, names, frame delays and resets. The fixture feeds packets with chosen
 * sequence numbers and ticks into one statistics object and then builds a report block, which
 * closes an interval. Time is passed in as millisecond ticks, so no test waits. Order matters
 * throughout, because each block covers what arrived since the one before it.
 */
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/stats_listener.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace qrtp {
namespace {

constexpr uint32_t kClockRate = 90000;

// Keeps the reported reorder distances in order of arrival, so that a test can compare the whole
// sequence afterwards.
class CListener : public IStatsListener {
public:
    std::vector<uint16_t> distances;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> runs;
    void OnLossBurst(uint32_t lossStat, uint32_t len, uint32_t index) override
    {
        runs.emplace_back(lossStat, len, index);
    }
    void OnOutOfOrder(uint16_t distance, uint32_t /*variationMs*/, bool /*recovered*/, bool /*retransmitted*/) override
    {
        distances.push_back(distance);
    }
    void OnReorderHoldTime(uint32_t /*holdMs*/) override {}
};

class RecvStreamStats : public ::testing::Test {
protected:
    // Returns the packet info after the call, because the statistics write their out-of-order and
    // duplicate verdicts into it.
    RTPPacketRecvInfo Receive(uint16_t seq, uint32_t nowMs, uint32_t timestamp = 0)
    {
        RTPPacketRecvInfo info;
        info.ssrc = 1234;
        info.sequence = seq;
        info.length = 100;
        info.clockRate = kClockRate;
        info.timestamp = timestamp;
        stats.NotifyRTPPacketRecv(info, nowMs, &listener, false);
        return info;
    }
    // The result is checked with EXPECT rather than ASSERT, since a fatal assertion needs a
    // function that returns void. An expected value of 0 means that a block was built.
    ReportBlockInfo Block(uint32_t nowMs, int32_t expected = 0)
    {
        ReportBlockInfo block;
        EXPECT_EQ(stats.BuildReportBlock(nowMs, block), expected);
        return block;
    }

    CListener listener;
    CRecvStreamStats stats;
};

TEST_F(RecvStreamStats, TheReportBlockCountsAcrossTheWrapAndFromInterval)
{
    Receive(65534, 1000);
    Receive(65535, 1020);
    Receive(0, 1040);
    ReportBlockInfo block = Block(1100);
    // Sequence number 0 after 65535 counts as one full cycle: 65536 + 0.
    EXPECT_EQ(block.extendedHighestSeq, 65536U);
    EXPECT_EQ(block.cumulativeLost, 0U);
    EXPECT_EQ(block.fractionLost, 0);
    EXPECT_EQ(stats.GetObjectKey(), "CRecvStreamStats_1234");

    // Ten expected from 1 to 10, half of them lost.
    for (const uint16_t seq : {1, 3, 5, 7, 10})
        Receive(seq, 1200);
    block = Block(1300);
    // Five lost of ten expected give 5 * 256 / 10 = 128. The highest number becomes 65536 + 10,
    // and 65546 - 65534 + 1 makes 13 expected since the first packet.
    EXPECT_EQ(block.fractionLost, 128);
    EXPECT_EQ(block.cumulativeLost, 5U);
    EXPECT_EQ(block.extendedHighestSeq, 65546U);
    EXPECT_EQ(stats.GetExpectedPackets(), 13U);

    // Without a new packet nothing is built and nothing changes.
    ReportBlockInfo untouched;
    // An arbitrary mark: it must survive the call, which shows that a refused build leaves the
    // caller's block alone.
    untouched.fractionLost = 77;
    EXPECT_EQ(stats.BuildReportBlock(1400, untouched), 1);
    EXPECT_EQ(untouched.fractionLost, 77);
    // The interval's loss reads 0 after the empty pass, although the interval before it lost five.
    EXPECT_EQ(stats.GetLostInterval(), 0U);
}

TEST_F(RecvStreamStats, AnIntervalEndingAt65535StartsTheNextCycleAtZero)
{
    Receive(65530, 0);
    Receive(65535, 10);
    // Closes an interval that ends exactly on 65535. From 65530 to 65535 six are expected and two
    // arrived, which is where the 4 lost below come from; the ten packets from 0 to 9 must add
    // nothing.
    Block(20);
    for (uint16_t seq = 0; seq < 10; ++seq)
        Receive(seq, 30);
    const ReportBlockInfo block = Block(40);
    EXPECT_EQ(block.fractionLost, 0);
    EXPECT_EQ(block.cumulativeLost, 4U);
}

TEST_F(RecvStreamStats, CumulativeLossKeepsItsLow24Bits)
{
    uint16_t seq = 0;
    Receive(seq, 1);
    // 32767 is the largest step that still counts as forward in 16 bits. Each jump loses 32766
    // numbers, so 512 of them lose 16,776,192; the last step of 1030 loses 1029 more. The total of
    // 16,777,221 is 2^24 + 5, of which the low 24 bits are 5.
    for (int jump = 0; jump < 512; ++jump)
        Receive(seq += 32767, 1);
    Receive(seq += 1030, 1);
    EXPECT_EQ(stats.GetCumulativeLost(), 5U);
    EXPECT_EQ(Block(2).cumulativeLost, 5U);
}

TEST_F(RecvStreamStats, ReorderedAndRepeatedPacketsAreToldApart)
{
    using Verdicts = std::tuple<uint16_t, bool, bool>; // seq, out of order, duplicate
    // With 12 as the newest, 10 is late by 2 and 11 by 1. The repeated 12 is a duplicate at
    // distance 0 and reports no distance, while the repeated 11 is both late and a duplicate. That
    // gives the distances 2, 1, 1, with two duplicates and three out of order.
    for (const auto& [seq, outOfOrder, duplicate] : std::vector<Verdicts>{
             {12, false, false}, {10, true, false}, {12, false, true}, {11, true, false}, {11, true, true}}) {
        const RTPPacketRecvInfo info = Receive(seq, 5);
        EXPECT_EQ(info.outOfOrder, outOfOrder) << seq;
        EXPECT_EQ(info.duplicate, duplicate) << seq;
    }
    EXPECT_EQ(listener.distances, (std::vector<uint16_t>{2, 1, 1}));
    EXPECT_EQ(stats.GetDuplicates(), 2U);
    EXPECT_EQ(stats.GetOutOfOrder(), 3U);

    // 1024 behind the newest lies outside the window, and is not recorded in it either.
    Receive(2060, 6);
    // 2060 - 1036 = 1024 is just outside, so even its second arrival is not known as a repeat.
    // 1037 is 1023 behind and still inside, so its second arrival is.
    EXPECT_FALSE(Receive(1036, 7).duplicate);
    EXPECT_FALSE(Receive(1036, 8).duplicate);
    EXPECT_TRUE(Receive(1037, 9).outOfOrder);
    EXPECT_TRUE(Receive(1037, 9).duplicate);
}

TEST_F(RecvStreamStats, RepairedPacketsAreOnlyCounted)
{
    Receive(1, 0);
    RTPPacketRecvInfo repaired;
    repaired.sequence = 2;
    repaired.recovered = true;
    repaired.retransmitted = true;
    // The last argument marks a repair by FEC that protects retransmissions, so one packet raises
    // all three repair counters. The received count stays at the single media packet.
    stats.NotifyRTPPacketRecv(repaired, 10, &listener, true);
    EXPECT_EQ(stats.GetRecovered(), 1U);
    EXPECT_EQ(stats.GetRetransmitted(), 1U);
    EXPECT_EQ(stats.GetRecoveredRetransmissions(), 1U);
    EXPECT_EQ(stats.GetReceivedPackets(), 1U);
}

TEST_F(RecvStreamStats, JitterWaitsForASenderReportAndTakesAJumpAsAMagnitude)
{
    Receive(1, 1000, 90000);
    Receive(2, 1020, 90000 + 1800);
    EXPECT_EQ(Block(1100).jitter, 0U);

    // Jitter needs this report first: the two packets before it left the jitter at 0.
    stats.NotifySRPacketRecv(NTPTimestamp{100, 0}, 90000, 1100);
    // The first packet after it only sets the transit; the next one jumps half the timestamp range.
    Receive(3, 1200, 1000);
    // Both packets arrive at tick 1200, so the whole change in transit comes from the timestamps.
    // Its size of 2^31 has no positive counterpart in a signed 32-bit value. One smoothing step
    // takes a sixteenth of it, 134,217,728 units, or 1,491,308 ms at 90 kHz.
    Receive(4, 1200, 1000 + 0x80000000U);
    const ReportBlockInfo block = Block(1300);
    EXPECT_EQ(block.jitter, 0x80000000U / 16);
    EXPECT_EQ(stats.GetJitterMs(), static_cast<uint32_t>(uint64_t{0x80000000U / 16} * 1000 / kClockRate));
}

TEST_F(RecvStreamStats, SenderReportsGiveTheBlocksLsrAndDlsr)
{
    const test::CTraceCapture trace;
    // A zero NTP time is refused with a warning and is not counted as a sender report.
    stats.NotifySRPacketRecv(NTPTimestamp{0, 0}, 0, 500);
    EXPECT_EQ(stats.GetSenderReports(), 0U);
    EXPECT_TRUE(trace.Contains(kTraceWarning, "NotifySRPacketRecv, error SR curTick=500, ntp=0, ts=0"));

    stats.NotifySRPacketRecv(NTPTimestamp{0x12345678, 0x9ABCDEF0}, 3000, 1000);
    // A block is built only when a packet has arrived since the last one, so the sender report
    // alone would not do.
    Receive(1, 1500);
    const ReportBlockInfo block = Block(2000);
    // The LSR is the middle 32 bits of the 64-bit NTP time: 0x5678 from the seconds and 0x9ABC
    // from the fraction. The DLSR counts 1/65536 s, so the 1000 ms from tick 1000 to 2000 are
    // 65536.
    EXPECT_EQ(block.lsr, 0x56789ABCU);
    EXPECT_EQ(block.dlsr, 65536U);
    EXPECT_EQ(stats.GetSenderReports(), 1U);
}

TEST_F(RecvStreamStats, TimeoutFollowsTheLastPacketAndSurvivesATickThatStepsBack)
{
    // Without a first packet there is nothing to time out, however late the tick.
    EXPECT_FALSE(stats.IsTimeout(100000, 1000));
    Receive(1, 5000);
    EXPECT_FALSE(stats.IsTimeout(6000, 1000));
    EXPECT_TRUE(stats.IsTimeout(6001, 1000));
    // A tick before the last packet is no timeout and moves the reference back to 4999. So 5999 is
    // exactly 1000 ms later and still in time, while 6000, which was in time before against 5000,
    // is now 1001 ms later.
    EXPECT_FALSE(stats.IsTimeout(4999, 1000));
    EXPECT_FALSE(stats.IsTimeout(5999, 1000));
    EXPECT_TRUE(stats.IsTimeout(6000, 1000));
}

TEST_F(RecvStreamStats, ACNameChangeIsTracedAndAnEqualOneOnlyMovesTheTick)
{
    const test::CTraceCapture trace;
    stats.UpdateCName(7, "alice", 100);
    stats.UpdateCName(7, "alice", 200);
    EXPECT_EQ(trace.Count("SSRC collsion"), 0U);
    stats.UpdateCName(7, "bob", 300);
    EXPECT_TRUE(trace.Contains(kTraceWarning,
                               "UpdateCName, SSRC collsion or new user arrived, ssrc=7, oldCName=alice, newCName=bob"));
    EXPECT_EQ(stats.GetCName(), "bob");
    // The name update at tick 300 also counts as a sign of life: 1301 is 1001 ms after it.
    EXPECT_TRUE(stats.IsTimeout(1301, 1000));
}

TEST_F(RecvStreamStats, FrameDelaysCloseAWindowEveryFiveSeconds)
{
    stats.UpdateFrameDelay(40, false, 1000);
    stats.UpdateFrameDelay(90, true, 2000);
    stats.UpdateFrameDelay(20, false, 3000);
    // Before a first window has closed, the running average is given: (40 + 90 + 20) / 3 = 50.
    EXPECT_EQ(stats.GetFrameDelay().averageMs, 50U);
    // Five seconds after the first sample this one closes the window. It equals the average, so
    // the result is 50 whether or not it is counted in. The 500 at 6100 belongs to the next window
    // and must not show.
    stats.UpdateFrameDelay(50, false, 6000);
    stats.UpdateFrameDelay(500, false, 6100);
    const FrameDelaySummary closed = stats.GetFrameDelay();
    EXPECT_EQ(closed.averageMs, 50U);
    EXPECT_EQ(closed.maximumMs, 90U);
    EXPECT_EQ(closed.minimumMs, 20U);
    EXPECT_TRUE(closed.maximumFlag);
}

TEST_F(RecvStreamStats, AResetStartsTheCountsAndTheDropsAfresh)
{
    for (uint16_t seq = 100; seq < 110; ++seq)
        Receive(seq, 1000);
    stats.AddDropped(3);
    Block(1100);
    EXPECT_EQ(stats.GetDroppedInterval(), 3U);

    stats.ResetLossStats();
    // The lost count is cleared at once, before any new packet arrives.
    EXPECT_EQ(stats.GetCumulativeLost(), 0U);
    // The first packet after the reset is taken as a first packet: a jump of thousands is neither loss nor a wrap.
    for (uint16_t seq = 5000; seq < 5010; ++seq)
        Receive(seq, 2000);
    stats.AddDropped(2);
    const ReportBlockInfo block = Block(2100);
    EXPECT_EQ(block.extendedHighestSeq, 5009U);
    EXPECT_EQ(block.cumulativeLost, 0U);
    EXPECT_EQ(block.fractionLost, 0);
    EXPECT_EQ(stats.GetDroppedInterval(), 2U);
    RemoteVidStatsRecord record;
    stats.FillRemoteRecord(record, 2100);
    // Two drops among the ten packets since the reset; the three drops from before must not enter
    // the ratio.
    EXPECT_FLOAT_EQ(record.dropRatio, 0.2F);
}

TEST_F(RecvStreamStats, AnEndToEndDelayReportGetsThisClientsHop)
{
    RTCPFeedbackE2EDInfo report;
    report.ssrc = 9;
    // Two hops are already in the report, so this client's own entry must land at index 2, after
    // them. A report that is not marked as valid is ignored as a whole.
    report.hops.resize(2);
    stats.NotifyE2EDRTCPReportRecv(report, {}, 30);
    EXPECT_TRUE(stats.GetE2EDReport().hops.empty());
    report.isValidFeedback = true;
    stats.NotifyE2EDRTCPReportRecv(report, {3, {'a', 'b'}}, 30);
    const E2EDReport stored = stats.GetE2EDReport();
    ASSERT_EQ(stored.hops.size(), 3U);
    EXPECT_EQ(stored.hops[2], (RTCPFeedbackE2EDHop{0, 30, 3, 2, {'a', 'b'}}));
}

} // namespace
} // namespace qrtp
