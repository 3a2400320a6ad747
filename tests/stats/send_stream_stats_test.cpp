/*
 * Checks what a sending stream counts and reports: sender information, round trip and jitter from
 * the peer's report blocks, and the bit rates of the statistics record. A helper builds packets
 * with chosen capture times, and every tick is passed in by the test. Sender information must be
 * built before a round trip can be checked, because the report block refers back to its NTP time.
 */
#include "rtcp/stats/send_stream_stats.h"
#include "rtcp/stats/vid_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

namespace qrtp {
namespace {

RTPPacketSendInfo Packet(uint32_t captureTick, uint32_t rtpTimestamp, uint32_t length = 1000)
{
    RTPPacketSendInfo info;
    info.ssrc = 55;
    // More than the low byte is set, so that a test can see that the stream's DID is read as 2.
    info.did = 0x102;
    info.length = length;
    info.captureTick = captureTick;
    info.rtpTimestamp = rtpTimestamp;
    info.sendTick = captureTick;
    info.clockRate = 90000;
    return info;
}

TEST(SendStreamStats, AFailedSendOnlyCountsTheFailure)
{
    CSendStreamStats stats;
    // The packet still tells the stream its SSRC and DID, although it does not count as sent. With
    // no packet sent, there is no sender information to build, hence the 1 below.
    stats.NotifyRTPPacketSent(Packet(100, 9000), 100, true);
    EXPECT_EQ(stats.GetFailedSends(), 1U);
    EXPECT_EQ(stats.GetPacketsSent(), 0U);
    EXPECT_EQ(stats.GetDid(), 2);
    EXPECT_EQ(stats.GetSsrc(), 55U);
    SenderInfoEntry entry;
    EXPECT_EQ(stats.BuildSenderInfo(200, entry), 1);
}

TEST(SendStreamStats, SenderInfoLiesOnTheCaptureTimeLine)
{
    CSendStreamStats stats;
    stats.NotifyRTPPacketSent(Packet(1000, 90000), 5000, false);
    stats.NotifyRTPPacketSent(Packet(1000, 90000, 500), 5000, false);
    SenderInfoEntry entry;
    ASSERT_EQ(stats.BuildSenderInfo(5500, entry), 0);
    // The packet was captured at 1000 and sent at 5000. At tick 5500, half a second after the
    // send, the capture time line stands at 1500 ms: NTP second 1 with the fraction 0x80000000.
    // The RTP time moves on by the same 500 ms, which is 45000 units at 90 kHz.
    EXPECT_EQ(entry.ntpSeconds, 1U);
    EXPECT_EQ(entry.ntpFraction, 0x80000000U);
    EXPECT_EQ(entry.rtpTimestamp, 90000U + 45000);
    EXPECT_EQ(entry.packetCount, 2U);
    EXPECT_EQ(entry.octetCount, 1500U);
    EXPECT_EQ(stats.GetIntervalStats(5500).packets, 2U);
    // Nothing was sent since the last sender information, so none is built.
    EXPECT_EQ(stats.BuildSenderInfo(5600, entry), 1);
}

TEST(SendStreamStats, AReportBlockGivesTheRoundTripFromTheReportThatItNames)
{
    CSendStreamStats stats;
    RemoteReportView report{1, 2, 3};
    // Without a report block the call fails and leaves the caller's values as they were.
    EXPECT_FALSE(stats.GetRemoteReport(report));
    EXPECT_EQ(report.rttMs, 1U);

    // Sent at capture time 10000 ms, so at NTP 10 s; answered 1250 ms later after a second's delay.
    stats.NotifyRTPPacketSent(Packet(10000, 900000), 10000, false);
    SenderInfoEntry entry;
    ASSERT_EQ(stats.BuildSenderInfo(10000, entry), 0);
    // The middle 32 bits of the NTP time; the fraction is 0 here, so the shifted seconds are
    // enough.
    const uint32_t lsr = entry.ntpSeconds << 16U;
    uint32_t rtt = 0;
    stats.OnReportBlock(lsr, 65536, 9000, 0.25F, 11250, rtt);
    // 11250 - 10000 - 1000 = 250 ms, since a delay of 65536 units is one second. The jitter of
    // 9000 units at 90 kHz is 100 ms.
    EXPECT_EQ(rtt, 250U);
    ASSERT_TRUE(stats.GetRemoteReport(report));
    EXPECT_EQ(report.rttMs, 250U);
    EXPECT_EQ(report.jitterMs, 100U);
    EXPECT_FLOAT_EQ(report.lossFraction, 0.25F);
}

TEST(SendStreamStats, APeersHugeJitterConvertsWithoutOverflow)
{
    CSendStreamStats stats;
    RTPPacketSendInfo packet = Packet(1000, 8000);
    packet.clockRate = 8000;
    // The packet comes first because the conversion of the jitter takes its clock rate from what
    // was sent.
    stats.NotifyRTPPacketSent(packet, 1000, false);
    uint32_t rtt = 0;
    // 2^32 - 1 units of 1/8000 s are 536,870,911.875 ms; their product with 1000 needs more than 32 bits.
    stats.OnReportBlock(0, 0, 0xFFFFFFFFU, 0, 1100, rtt);
    EXPECT_EQ(stats.GetRemoteJitterMs(), 536870911U);
    // The newest block replaces the value before it: 4000 / 8 = 500, with no smoothing.
    stats.OnReportBlock(0, 0, 4000, 0, 1100, rtt);
    EXPECT_EQ(stats.GetRemoteJitterMs(), 500U);
}

TEST(SendStreamStats, TargetBitRatesSaturateInsteadOfWrapping)
{
    // Bytes per second as stored, and the bit rate that every record reports: a stream whose bandwidth overflows
    // stores UINT32_MAX bytes per second.
    const std::vector<std::tuple<uint32_t, uint32_t>> cases{
        {1000, 8000},
        {(1U << 29) - 1, 0xFFFFFFF8U},
        {1U << 29, UINT32_MAX},
        {UINT32_MAX, UINT32_MAX},
    };
    const auto didManager = CVideoDidStreamSendStatsManager::MakeShared();
    for (const auto& [bytesPerSecond, bitsPerSecond] : cases) {
        CSendStreamStats stream;
        stream.SetTargetBandwidth(bytesPerSecond);
        LocalVidStatsRecord record;
        stream.GetStats(0, record);
        EXPECT_EQ(record.targetBitRate, bitsPerSecond) << bytesPerSecond;

        const auto did = didManager->GetOrCreate(1);
        did->SetTargetBandwidth(bytesPerSecond);
        LocalVidStatsRecord didRecord;
        did->GetStats(didRecord, nullptr, 0, 0);
        EXPECT_EQ(didRecord.targetBitRate, bitsPerSecond) << bytesPerSecond;

        CLocalVidSourceStats source;
        source.packets = 1;
        source.targetBandwidth = bytesPerSecond;
        LocalVidStatsRecord sourceRecord;
        ASSERT_EQ(source.GetStats(sourceRecord), QRTP_ERR_NOERR);
        EXPECT_EQ(sourceRecord.targetBitRate, bitsPerSecond) << bytesPerSecond;
    }
}

TEST(SendStreamStats, TheStatisticsBlockReadsEveryWindowAtOneTime)
{
    CSendStreamStats stats;
    stats.SetTargetBandwidth(1000);
    // The data lies 256 ms before the tick wraps and is read 512 ms later, at 0x100. A window that
    // compared ticks without regard to the wrap would drop it. Within a window of one second, 500
    // bytes of input give 4000 bit/s and 1000 bytes sent give 8000.
    stats.AddInputData(500, 0xFFFFFF00U);
    stats.NotifyRTPPacketSent(Packet(1, 90), 0xFFFFFF00U, false);
    for (uint32_t frame = 0; frame < 3; ++frame)
        stats.OnFrameSent(0xFFFFFF00U + frame * 100);
    stats.AddSendingControlDrop();
    stats.AddDroppedFrames(2);
    stats.UpdateMaxBufferedTime(70);
    // The smaller value must not replace the 70: the record holds the maximum.
    stats.UpdateMaxBufferedTime(30);
    stats.SetCaptureToSendDelay(12);
    stats.UpdateInterval();
    LocalVidStatsRecord record;
    stats.GetStats(0x100, record);
    EXPECT_EQ(record.targetBitRate, 8000U);
    EXPECT_EQ(record.inputBitRate, 4000U);
    EXPECT_EQ(record.sentBitRate, 8000U);
    EXPECT_EQ(record.framesSent, 3U);
    EXPECT_FLOAT_EQ(record.frameRate, 3.0F);
    EXPECT_EQ(record.sendingControlDrops, 1U);
    EXPECT_EQ(record.droppedFrames, 2U);
    EXPECT_EQ(record.maxBufferedTime, 70U);
    EXPECT_EQ(record.captureToSendDelay, 12U);
}

} // namespace
} // namespace qrtp
