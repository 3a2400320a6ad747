/*
 * Checks the monitor that joins the statistics of all streams of a session. Media packets go
 * through a stream's own statistics and then the monitor; FEC and RTX packets go to the monitor
 * alone, which keeps entries of its own for them. A report pass builds the blocks, carries loss
 * and drops over to the VIDs and times entries out, so tests run it before they read those
 * records. A seeded script supplies a long stream with known losses, and the last tests run
 * senders, reports and readers on separate threads.
 */
#include "monitor_test_support.h"
#include "rtcp/stats/stream_monitor.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

constexpr uint32_t kMediaSsrc = 1000;
constexpr uint32_t kFecSsrc = 2000;
constexpr uint32_t kRtxSsrc = 3000;
constexpr uint8_t kVid = 5;
constexpr uint32_t kLength = 500;
constexpr uint32_t kClockRate = 90000;
const std::array<uint8_t, 1> kVids{kVid};

class StreamMonitor : public ::testing::Test {
protected:
    /// What the receive path does with a packet: the stream's statistics first, then the monitor.
    void ReceiveMedia(RTPPacketRecvInfo info, uint32_t nowMs, bool fecForRtx = false)
    {
        info.ssrc = kMediaSsrc;
        info.vids = kVids;
        info.clockRate = kClockRate;
        info.length = kLength;
        // Both sequence numbers run together, so loss counted on either one gives the same total.
        info.rovaSequence = info.sequence;
        // The stream's statistics must come first: they write the out-of-order and duplicate
        // verdicts into the info that the monitor is given next, and they report runs and reorders
        // to the monitor as their listener.
        media->NotifyRTPPacketRecv(info, nowMs, &monitor, fecForRtx);
        monitor.NotifyRTPPacketRecv(info, nowMs, fecForRtx, false);
    }
    // Bypasses the fake streams, so the monitor has to make its own entry for the SSRC. An SSRC
    // that is neither of the two repair streams gets neither flag, which the test of the entry
    // limit uses.
    void ReceiveRepair(uint32_t ssrc, uint16_t seq, uint32_t nowMs)
    {
        RTPPacketRecvInfo info;
        info.ssrc = ssrc;
        info.sequence = seq;
        info.length = kLength;
        info.clockRate = kClockRate;
        info.fecFlag = ssrc == kFecSsrc;
        info.rtxFlag = ssrc == kRtxSsrc;
        monitor.NotifyRTPPacketRecv(info, nowMs, false, false);
    }

    // The order of these members matters: the media statistics are created through the streams,
    // which must therefore be constructed before them.
    test::CFakeStreams streams;
    std::shared_ptr<CRecvStreamStats> media = streams.AddRemote(kMediaSsrc);
    CStreamMonitor monitor{"sess"};
};

/// A seeded stream across the sequence and the tick wraps: bursts of loss, some rebuilt by FEC and some retransmitted,
/// adjacent swaps and repeats away from them, with the FEC and RTX packets that carried the repairs.
struct Script {
    // One packet in order of arrival. For FEC and RTX the number belongs to the repair stream, for
    // the other kinds to the media stream.
    struct Arrival {
        enum Kind { Media, Duplicate, Late, Recovered, Retransmitted, Fec, Rtx } kind = Media;
        uint16_t seq = 0;
    };
    std::vector<Arrival> arrivals;
    uint32_t numbers = 0;
    // Counts each media number that did not arrive by itself, including those that a repair brings
    // back later.
    uint32_t lost = 0;
    uint32_t recovered = 0;
    uint32_t retransmitted = 0;
    uint32_t duplicates = 0;
    uint32_t late = 0;
    uint32_t fecPackets = 0;
    uint32_t rtxPackets = 0;
    uint16_t last = 0;
};

// Builds the script in two steps: it first decides which numbers are lost, and then walks through
// the numbers and writes down the arrivals. The losses must be known in advance because swaps and
// repeats look ahead to keep their distance from them.
Script MakeScript(uint16_t first, uint32_t count)
{
    // The generator's output for a given seed is fixed by the C++ standard, and only the raw
    // values are used, so the script is the same on each platform. Adding or removing a draw
    // changes everything after it.
    std::mt19937 random(11);
    Script script;
    script.numbers = count;
    std::vector<bool> dropped(count, false);
    // The first 20 numbers and the last 27 are never lost: the last start is count - 31, and a
    // burst reaches at most three further. So the stream begins and ends with numbers that arrive,
    // and no loss lies beyond the highest number received.
    for (uint32_t i = 20; i + 30 < count;) {
        if (random() % 100 < 4) {
            const uint32_t burst = 1 + random() % 4;
            for (uint32_t j = 0; j < burst; ++j)
                dropped[i + j] = true;
            // The number after a burst is skipped, so at least one packet arrives between two
            // bursts and none grows beyond four.
            i += burst + 1;
        } else {
            ++i;
        }
    }
    // True when nothing is lost from 12 numbers before to 11 after and the end is at least 30
    // away. The test for 12 keeps the unsigned subtraction from wrapping at the start.
    auto quiet = [&](uint32_t i) {
        for (uint32_t j = i >= 12 ? i - 12 : 0; j < std::min(count, i + 12); ++j)
            if (dropped[j])
                return false;
        return i + 30 < count;
    };
    // Both repair streams start just below the wrap, so a handful of repairs already takes them
    // across it: the seventh FEC packet has number 0.
    uint16_t fecSeq = 65530;
    uint16_t rtxSeq = 65534;
    using Kind = Script::Arrival::Kind;
    for (uint32_t i = 0; i < count; ++i) {
        const auto seq = static_cast<uint16_t>(first + i);
        if (dropped[i]) {
            ++script.lost;
            // Every other loss is repaired, a little later, alternately by FEC and by retransmission.
            if (i % 2 == 0) {
                // The index decides whether a loss is repaired and the running count of losses
                // decides how. If 40, 41 and 42 are the first three losses, 40 is loss 1 and is
                // retransmitted, 41 is odd and stays lost, and 42 is loss 3 and is retransmitted
                // too. The repair takes the lost number's place in the arrivals, right behind the
                // FEC or RTX packet that carried it.
                if (script.lost % 2 == 0) {
                    script.arrivals.push_back({Kind::Fec, fecSeq++});
                    script.arrivals.push_back({Kind::Recovered, seq});
                    ++script.fecPackets;
                    ++script.recovered;
                } else {
                    script.arrivals.push_back({Kind::Rtx, rtxSeq++});
                    script.arrivals.push_back({Kind::Retransmitted, seq});
                    ++script.rtxPackets;
                    ++script.retransmitted;
                }
            }
            continue;
        }
        if (quiet(i) && quiet(i + 1) && random() % 100 < 6) {
            // The higher number goes first, so the lower one arrives late by 1. Both numbers are
            // used up here, which is why the index takes an extra step.
            script.arrivals.push_back({Kind::Media, static_cast<uint16_t>(seq + 1)});
            script.arrivals.push_back({Kind::Late, seq});
            ++script.late;
            ++i;
            continue;
        }
        script.arrivals.push_back({Kind::Media, seq});
        // The second draw is made only for a quiet number, since the condition stops early
        // otherwise.
        if (quiet(i) && random() % 100 < 4) {
            script.arrivals.push_back({Kind::Duplicate, seq});
            ++script.duplicates;
        }
    }
    // For 65000 and 2000 numbers this is 66999 - 65536 = 1463.
    script.last = static_cast<uint16_t>(first + count - 1);
    return script;
}

TEST_F(StreamMonitor, ItsControllersCarryTheSessionName)
{
    EXPECT_EQ(monitor.FecMetricsController().GetObjectKey(), "CFecMetricsController_sess");
    EXPECT_EQ(monitor.LossRecordController().GetObjectKey(), "CPacketLossRecordController_RawFlag_sess");
    // Without a session name there is no suffix and no trailing underscore.
    EXPECT_EQ(CFecMetricsController().GetObjectKey(), "CFecMetricsController");
}

TEST_F(StreamMonitor, AScriptedStreamGivesTheRecordsAndTheReportBlockThatItDid)
{
    const Script script = MakeScript(65000, 2000);
    // Guards against a script that has become too tame: a changed seed or draw could leave a case
    // out, and the comparisons below would still hold with zeros.
    ASSERT_GT(script.lost, 30U);
    ASSERT_GT(script.late, 5U);
    ASSERT_GT(script.duplicates, 5U);
    ASSERT_GT(script.recovered, 5U);
    ASSERT_GT(script.retransmitted, 5U);

    // 20 ms apart, from 20 s before the tick wraps.
    uint32_t nowMs = 0xFFFFFFFFU - 20000;
    using Kind = Script::Arrival::Kind;
    for (const auto& arrival : script.arrivals) {
        nowMs += 20;
        RTPPacketRecvInfo info;
        info.sequence = arrival.seq;
        switch (arrival.kind) {
        // Here continue leaves the switch and goes on with the next arrival, so a repair packet
        // does not reach ReceiveMedia as well.
        case Kind::Fec: ReceiveRepair(kFecSsrc, arrival.seq, nowMs); continue;
        case Kind::Rtx: ReceiveRepair(kRtxSsrc, arrival.seq, nowMs); continue;
        case Kind::Recovered: info.recovered = true; break;
        case Kind::Retransmitted: info.retransmitted = true; break;
        default: break;
        }
        ReceiveMedia(info, nowMs);
    }
    // At 20 ms for each arrival the tick passes its wrap after about 1000 of them and ends at a
    // small value.
    ASSERT_LT(nowMs, 0xFFFFFFFFU - 20000) << "the tick wrapped";
    // A sender report 1.5 s before the report pass: its middle 32 bits and that delay in 1/65536 s.
    const uint32_t reportMs = nowMs + 10 - 1500;
    monitor.NotifySRPacketRecv(kMediaSsrc, {0x00012345, 0x80000000}, 90000, reportMs, streams);

    std::vector<ReportBlockInfo> blocks;
    std::vector<uint32_t> timedOut;
    monitor.GetReportBlocks(nowMs + 10, 5000, streams, blocks, timedOut);
    EXPECT_TRUE(timedOut.empty());
    // The blocks are for FEC, RTX and media. The monitor's own entries come ahead of the session's
    // streams, so media is last.
    ASSERT_EQ(blocks.size(), 3U);
    const ReportBlockInfo& block = blocks[2];
    EXPECT_EQ(block.ssrc, kMediaSsrc);
    // Expected less received, where repeats count as received and repairs do not.
    const uint32_t mediaArrivals = script.numbers - script.lost + script.duplicates;
    // With 60 lost and 20 repeats the block says 40, since each repeat makes up for a missing
    // packet in this sum. The fraction covers the whole stream, because this is its first block:
    // 40 * 256 / 2000 = 5.
    EXPECT_EQ(block.cumulativeLost, script.lost - script.duplicates);
    EXPECT_EQ(block.extendedHighestSeq, 65536U + script.last);
    EXPECT_EQ(block.fractionLost, (script.lost - script.duplicates) * 256 / script.numbers);
    // The middle 32 bits of the NTP time: 0x2345 from the seconds, 0x8000 from the fraction. The
    // delay of 1500 ms is 98304 units.
    EXPECT_EQ(block.lsr, 0x23458000U);
    EXPECT_EQ(block.dlsr, 1500U * 65536 / 1000);
    EXPECT_EQ(blocks[0].ssrc, kFecSsrc);
    // The extended number runs on past 65535: ten FEC packets from 65530 end at 65539.
    EXPECT_EQ(blocks[0].extendedHighestSeq, uint32_t{65530} + script.fecPackets - 1);
    EXPECT_EQ(blocks[0].cumulativeLost, 0U);

    RTPSessionStats session;
    ASSERT_EQ(monitor.GetSessionStats(session, nowMs + 10), 0);
    const RTPSessionRecvStats& recv = session.recv;
    EXPECT_EQ(recv.recvPackets, mediaArrivals);
    EXPECT_EQ(recv.recvBytes, mediaArrivals * kLength);
    EXPECT_EQ(recv.duplicateCount, script.duplicates);
    EXPECT_EQ(recv.outOfOrderCount, script.late);
    EXPECT_EQ(recv.errorCount, script.late + script.duplicates);
    EXPECT_EQ(recv.FECRecoveredPackets, script.recovered);
    EXPECT_EQ(recv.retransmittedPackets, script.retransmitted);
    EXPECT_EQ(recv.fecRecvPackets, script.fecPackets);
    EXPECT_EQ(recv.rtxRecvPackets, script.rtxPackets);
    // Unlike the report block, the session counts each missing number in full and does not offset
    // it with repeats.
    EXPECT_EQ(recv.lostCount, script.lost);
    EXPECT_EQ(recv.lostMediaStreams, script.lost);
    EXPECT_EQ(recv.lostVid, script.lost);
    EXPECT_EQ(recv.lostAlternative, script.lost);
    // The loss detector saw every number once: the repair streams add to the received side.
    const double received = script.numbers - script.lost + script.fecPackets + script.rtxPackets;
    // With 60 of 2000 numbers lost and ten packets on each repair stream, 1960 were received, and
    // the ratio is 60 / 2020. Repeats are left out on both sides.
    EXPECT_FLOAT_EQ(recv.lossRatio, static_cast<float>(script.lost / (received + script.lost)));
    // What is still missing after repair by either means.
    const uint32_t residual = script.lost - script.recovered - script.retransmitted;
    EXPECT_FLOAT_EQ(recv.ResidualLoss, static_cast<float>(residual / (received + script.lost)));

    RemoteVidStatsRecord perSsrc;
    ASSERT_EQ(monitor.GetRemoteStats(kMediaSsrc, perSsrc, streams, nowMs + 10), 0);
    EXPECT_FALSE(perSsrc.isVidRecord);
    EXPECT_EQ(perSsrc.packets, mediaArrivals);
    // The record by SSRC follows the report block and offsets repeats, while the record by VID
    // below gives the full loss. Both ratios, however, are the full loss over the media numbers,
    // without the repair streams in the sum.
    EXPECT_EQ(perSsrc.lost, script.lost - script.duplicates);
    EXPECT_EQ(perSsrc.duplicates, script.duplicates);
    EXPECT_EQ(perSsrc.outOfOrder, script.late);
    EXPECT_EQ(perSsrc.fecRecovered, script.recovered);
    EXPECT_EQ(perSsrc.retransmitted, script.retransmitted);
    EXPECT_EQ(perSsrc.residualLossTotal, residual);
    EXPECT_FLOAT_EQ(perSsrc.lossRatio, static_cast<float>(script.lost) / script.numbers);

    std::vector<RemoteVidStatsRecord> perVid(3);
    uint32_t count = 3;
    ASSERT_EQ(monitor.GetRemoteVidStats(perVid.data(), count, nowMs + 10), 0);
    ASSERT_EQ(count, 1U);
    EXPECT_TRUE(perVid[0].isVidRecord);
    EXPECT_EQ(perVid[0].vid, kVid);
    EXPECT_EQ(perVid[0].packets, mediaArrivals);
    EXPECT_EQ(perVid[0].lost, script.lost);
    EXPECT_EQ(perVid[0].fecRecovered, script.recovered);
    EXPECT_EQ(perVid[0].residualLossTotal, residual);
    EXPECT_FLOAT_EQ(perVid[0].vidLossRatio, static_cast<float>(script.lost) / script.numbers);

    // A pass with nothing new builds no block and adds nothing to the VID again.
    blocks.clear();
    monitor.GetReportBlocks(nowMs + 1010, 5000, streams, blocks, timedOut);
    EXPECT_TRUE(blocks.empty());
    // The count still holds 1 from the call before, which is room enough for the one VID.
    ASSERT_EQ(monitor.GetRemoteVidStats(perVid.data(), count, nowMs + 1010), 0);
    EXPECT_EQ(perVid[0].lost, script.lost);
    ASSERT_EQ(monitor.GetSessionStats(session, nowMs + 1010), 0);
    EXPECT_EQ(session.recv.lostCount, script.lost);
    // An empty interval must keep the last ratio rather than turn it into 0.
    EXPECT_FLOAT_EQ(session.recv.lossRatio, static_cast<float>(script.lost / (received + script.lost)));
}

TEST_F(StreamMonitor, PacketsDroppedAfterRepairLeaveNoneProcessedRatherThanWrapping)
{
    // Two received, one rebuilt by FEC; the video stream then drops all three, so more are dropped than received.
    RTPPacketRecvInfo info;
    info.sequence = 10;
    ReceiveMedia(info, 1000);
    info.sequence = 12;
    ReceiveMedia(info, 1020);
    info.sequence = 11;
    info.recovered = true;
    ReceiveMedia(info, 1040);
    // The drops are entered twice because the stream and the session count them separately:
    // AddDropped feeds the records by SSRC and VID, AddDroppedPacket the session record.
    media->AddDropped(3);
    for (int i = 0; i < 3; ++i)
        monitor.AddDroppedPacket();
    std::vector<ReportBlockInfo> blocks;
    std::vector<uint32_t> timedOut;
    // This pass must precede the reading by VID, because it carries the stream's drops over to the
    // VID.
    monitor.GetReportBlocks(1100, 5000, streams, blocks, timedOut);

    RemoteVidStatsRecord perSsrc;
    ASSERT_EQ(monitor.GetRemoteStats(kMediaSsrc, perSsrc, streams, 1100), 0);
    EXPECT_EQ(perSsrc.packets, 2U);
    // The rebuilt packet is not among the two received, so taking three drops from them would wrap
    // an unsigned count. The floor is 0.
    EXPECT_EQ(perSsrc.processedPackets, 0U);
    std::array<RemoteVidStatsRecord, 1> perVid{};
    uint32_t count = 1;
    ASSERT_EQ(monitor.GetRemoteVidStats(perVid.data(), count, 1100), 0);
    ASSERT_EQ(count, 1U);
    EXPECT_EQ(perVid[0].packets, 2U);
    EXPECT_EQ(perVid[0].processedPackets, 0U);
    // Three drops over two received packets. This ratio may exceed 1, whereas the session's is 1.0
    // for the same packets.
    EXPECT_FLOAT_EQ(perVid[0].dropRatio, 1.5F) << "the report pass gives a VID its stream's drops once";
    RTPSessionStats session;
    ASSERT_EQ(monitor.GetSessionStats(session, 1100), 0);
    EXPECT_EQ(session.recv.recvPackets, 2U);
    EXPECT_EQ(session.recv.processedPackageCount, 0U);
    EXPECT_FLOAT_EQ(session.recv.RTPDropRatio, 1.0F);
}

TEST_F(StreamMonitor, WhatPeersSendCannotGrowTheReceiveMapForGood)
{
    for (uint32_t ssrc = 1; ssrc <= 5000; ++ssrc)
        monitor.NotifySRPacketRecv(ssrc, {}, 0, 5000, streams);
    EXPECT_EQ(monitor.RecvEntryCount(), CStreamMonitor::kMaxRecvEntries);
    for (uint32_t ssrc = 10000; ssrc < 13000; ++ssrc)
        ReceiveRepair(ssrc, 1, 6000);
    EXPECT_EQ(monitor.RecvEntryCount(), CStreamMonitor::kMaxRecvEntries);
    std::vector<ReportBlockInfo> blocks;
    std::vector<uint32_t> timedOut;
    // Even an entry last heard at tick 6000 is 10001 ms old here, just over the limit of 10000.
    // The whole map empties, and each entry is reported as timed out once.
    monitor.GetReportBlocks(16001, 10000, streams, blocks, timedOut);
    EXPECT_EQ(monitor.RecvEntryCount(), 0U);
    EXPECT_EQ(timedOut.size(), CStreamMonitor::kMaxRecvEntries);
}

TEST_F(StreamMonitor, SenderReportsOfUnknownSsrcsMakeNamedEntriesThatTimeOut)
{
    monitor.NotifySRPacketRecv(77, {10, 0}, 900, 1000, streams);
    monitor.UpdateCName(77, "peer", 1500, streams);
    // A name alone makes no entry: 78 has sent no report, so the count stays at 1 and its name is
    // not found.
    monitor.UpdateCName(78, "nobody", 1500, streams);
    EXPECT_EQ(monitor.RecvEntryCount(), 1U);
    std::array<char, kCNameBufferBytes> buffer{'x'};
    EXPECT_EQ(monitor.GetRemoteCName(77, buffer, streams), 0);
    EXPECT_EQ(std::string(buffer.data()), "peer");
    EXPECT_EQ(monitor.GetRemoteCName(78, buffer, streams), QRTP_ERR_NO_CNAME);
    // The buffer still held "peer" from the call before. A missing name empties it, so a caller
    // cannot mistake the old text for an answer.
    EXPECT_EQ(buffer[0], '\0');

    std::vector<ReportBlockInfo> blocks;
    std::vector<uint32_t> timedOut;
    // The age runs from the name at 1500 and not from the report at 1000. At 6500 it is exactly
    // 5000 ms, which is still in time; one millisecond later it is not.
    monitor.GetReportBlocks(6500, 5000, streams, blocks, timedOut);
    EXPECT_TRUE(timedOut.empty());
    monitor.GetReportBlocks(6501, 5000, streams, blocks, timedOut);
    EXPECT_EQ(timedOut, std::vector<uint32_t>{77});
}

TEST_F(StreamMonitor, CNamesOfTheLongestLengthAreCopiedAndLongerOnesRefused)
{
    std::array<char, kCNameBufferBytes> buffer{};
    // 255 characters and the terminating zero still fit into the buffer.
    media->UpdateCName(kMediaSsrc, std::string(255, 'a'), 1);
    EXPECT_EQ(monitor.GetRemoteCName(kMediaSsrc, buffer, streams), 0);
    EXPECT_EQ(std::string(buffer.data()).size(), 255U);
    buffer[0] = 'z';
    media->UpdateCName(kMediaSsrc, std::string(256, 'b'), 2);
    EXPECT_EQ(monitor.GetRemoteCName(kMediaSsrc, buffer, streams), QRTP_ERR_CNAME_TOO_LONG);
    // A name that is too long leaves the buffer untouched, unlike a missing one, which empties it.
    EXPECT_EQ(buffer[0], 'z');
}

TEST_F(StreamMonitor, RoundTripsGoStaleForGoodAfterThreeSeconds)
{
    monitor.SetRecentRtt(80, 0xFFFFFF00U);
    // The tick wraps between the two calls, so the age must be taken as an unsigned difference. At
    // 3000 ms the value still holds, at 3001 it does not.
    EXPECT_EQ(monitor.GetRecentRTT(0xFFFFFF00U + 3000), 80U);
    EXPECT_EQ(monitor.GetRecentRTT(0xFFFFFF00U + 3001), 0U);
    // This tick lies only 10 ms after the value was set, yet the answer stays 0: the late read
    // before it discarded the value. Only a new round trip brings one back.
    EXPECT_EQ(monitor.GetRecentRTT(0xFFFFFF00U + 10), 0U);
    monitor.SetRecentRtt(90, 5);
    EXPECT_EQ(monitor.GetRecentRTT(6), 90U);
}

TEST_F(StreamMonitor, ReportBlocksReachTheSentStreamsThatTheyName)
{
    uint32_t rtt = 7;
    EXPECT_FALSE(monitor.OnReportBlock(99, 0, 0, 0, 0, 100, streams, rtt));
    // A block for an unknown SSRC is refused and leaves the caller's round trip as it was.
    EXPECT_EQ(rtt, 7U);
    EXPECT_FALSE(monitor.IsSendStreamKnown(99, streams));

    RTPPacketSendInfo fec;
    fec.ssrc = 44;
    fec.isFec = true;
    fec.length = 100;
    fec.sendTick = 10000;
    fec.captureTick = 10000;
    fec.rtpTimestamp = 1;
    fec.clockRate = kClockRate;
    // The FEC stream is not among the fake streams; the monitor learns of its SSRC from the packet
    // itself and can then match a report block to it.
    monitor.NotifyRTPPacketSent(fec, 10000, false);
    EXPECT_TRUE(monitor.IsSendStreamKnown(44, streams));
    std::vector<SenderInfoEntry> entries;
    monitor.GetSenderInfos(10000, 5000, streams, entries);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(monitor.OnReportBlock(44, entries[0].ntpSeconds << 16U, 65536, 0, 0.5F, 11250, streams, rtt));
    // 1250 ms since the sender information less the peer's delay of one second.
    EXPECT_EQ(rtt, 250U);

    RTPSessionStats session;
    monitor.GetSenderInfos(11300, 5000, streams, entries);
    monitor.GetSessionStats(session, 11300);
    EXPECT_EQ(session.send.fecSentPackets, 1U);
    // FEC packets are counted apart and do not raise the number of media packets.
    EXPECT_EQ(session.send.sentPackets, 0U);
    EXPECT_FLOAT_EQ(session.send.lossRatio, 0.5F);
}

TEST_F(StreamMonitor, LocalRecordsByStreamAndByDid)
{
    auto low = streams.AddLocal(1, {3});
    auto high = streams.AddLocal(2, {4});
    RTPPacketSendInfo packet;
    packet.length = 100;
    packet.sendTick = 1000;
    packet.ssrc = 1;
    packet.did = 0;
    low->NotifyRTPPacketSent(packet, 1000, false);
    packet.ssrc = 2;
    packet.did = 2;
    high->NotifyRTPPacketSent(packet, 1000, false);

    // The room for records also bounds the DID.
    std::array<LocalVidStatsRecord, 4> records{};
    // With room for two, DID 2 is left out although a place stays free, because a DID must be
    // below the room. With room for three, both streams are given.
    uint32_t count = 2;
    ASSERT_EQ(monitor.GetLocalStats(records.data(), count, streams, false, 1000), 0);
    ASSERT_EQ(count, 1U);
    EXPECT_EQ(records[0].ssrc, 1U);
    count = 3;
    ASSERT_EQ(monitor.GetLocalStats(records.data(), count, streams, false, 1000), 0);
    EXPECT_EQ(count, 2U);

    std::vector<SenderInfoEntry> entries;
    monitor.GetSenderInfos(1100, 5000, streams, entries);
    count = 4;
    // The same two streams, now read by DID: the records come in ascending order, and DID 1 leaves
    // no gap between them.
    ASSERT_EQ(monitor.GetLocalStats(records.data(), count, streams, true, 1100), 0);
    ASSERT_EQ(count, 2U);
    EXPECT_EQ(records[0].did, 0);
    EXPECT_EQ(records[1].did, 2);
    EXPECT_EQ(records[1].packetsSent, 1U);
    EXPECT_EQ(monitor.GetLocalStats(nullptr, count, streams, true, 1100), QRTP_ERR_NO_OBJECT);
}

TEST_F(StreamMonitor, RunsAndReordersFillTheirHistograms)
{
    monitor.OnLossBurst(kLostRun, 12, 10);
    monitor.OnLossBurst(kLostRun, 2, 1);
    monitor.OnLossBurst(kReceivedRun, 4, 1);
    // Index 10 is the last that counts. The run with index 11 is left out as a whole: the mean is
    // (12 + 2) / 2 = 7, whereas with its length of 3 it would be below 6.
    monitor.OnLossBurst(kLostRun, 3, 11);
    const LossRunBuckets runs = monitor.GetLossRunBuckets();
    EXPECT_EQ(runs.bursts[10].count, 1U);
    EXPECT_EQ(runs.bursts[1].count, 1U);
    EXPECT_EQ(runs.gaps[1].count, 1U);
    RTPSessionStats session;
    monitor.GetSessionStats(session, 0);
    EXPECT_EQ(session.recv.maxBurstLength, 12U);
    EXPECT_FLOAT_EQ(session.recv.meanBurstLength, 7.0F);

    // Of the five plain distances, these four and the 40000, three are counted.
    for (const uint16_t distance : {0, 1, 6, 32768})
        monitor.OnOutOfOrder(distance, 0, false, false);
    monitor.OnOutOfOrder(40000, 0, false, false);
    // A packet that is both recovered and retransmitted goes into the recovered histograms alone,
    // so each of the retransmitted ones holds just the packet after it.
    monitor.OnOutOfOrder(5, 30, true, true);
    monitor.OnOutOfOrder(5, 30, false, true);
    monitor.OnReorderHoldTime(15);
    const ReorderHistograms histograms = monitor.GetHistograms();
    uint64_t outOfOrder = 0;
    for (const HistogramEntry& entry : histograms.outOfOrderDistance)
        outOfOrder += entry.count;
    EXPECT_EQ(outOfOrder, 3U);
    // The ranges exclude their lower bound and include the upper one. They differ between the
    // histograms, so the same distance of 5 has index 4 among the recovered and index 1 among the
    // retransmitted.
    EXPECT_EQ(histograms.outOfOrderDistance[5].count, 1U) << "(5,7]";
    EXPECT_EQ(histograms.recoveredDistance[4].count, 1U) << "(4,8]";
    EXPECT_EQ(histograms.recoveredVariation[1].count, 1U) << "(20,40]";
    EXPECT_EQ(histograms.retransmittedDistance[1].count, 1U) << "(4,8]";
    EXPECT_EQ(histograms.retransmittedVariation[1].count, 1U) << "(20,50]";
    EXPECT_EQ(histograms.holdTime[1].count, 1U) << "(10,20]";
}

/// Streams whose handles behave like a sending stream's: when the last one goes, the stream sends a BYE, which the
/// monitor counts. A monitor that let go of a handle while it held its own lock would deadlock here.
class CByeOnReleaseStreams : public test::CFakeStreams {
public:
    static constexpr uint32_t kByeBytes = 12;

    explicit CByeOnReleaseStreams(CStreamMonitor& monitor) : m_monitor(monitor) {}

    std::vector<LocalStream> LocalStreams() const override
    {
        // The base call has released its own mutex by the time the handles are wrapped. The map
        // keeps the plain handles, so the statistics themselves outlive each wrapped copy.
        auto local = CFakeStreams::LocalStreams();
        for (auto& stream : local)
            stream.stats = WithBye(std::move(stream.stats));
        return local;
    }
    std::shared_ptr<CSendStreamStats> FindLocalStream(uint32_t ssrc) const override
    {
        return WithBye(CFakeStreams::FindLocalStream(ssrc));
    }

    // Atomic because the last handle may go on any of the threads that use the streams.
    mutable std::atomic<uint32_t> byes{0};

private:
    std::shared_ptr<CSendStreamStats> WithBye(std::shared_ptr<CSendStreamStats> stats) const
    {
        if (stats == nullptr)
            return nullptr;
        // The pointer is taken before the handle moves into the deleter, which leaves the handle
        // empty.
        CSendStreamStats* raw = stats.get();
        // The new handle has a reference count of its own, so the deleter runs once for each
        // handle made here. It lets go of the real owner first and then calls the monitor. The
        // lambda is mutable because it resets its captured owner. It also captures this object,
        // which therefore has to outlive the handles.
        return {raw, [this, owner = std::move(stats)](CSendStreamStats* /*stats*/) mutable {
                    owner.reset();
                    m_monitor.AddRtcpSent(kByeBytes, 0);
                    ++byes;
                }};
    }

    CStreamMonitor& m_monitor;
};

TEST_F(StreamMonitor, SendingReportingAndReadingOnThreeThreadsReleaseEveryStreamOutsideTheLocks)
{
    CByeOnReleaseStreams local(monitor);
    // AddLocal is not overridden, so this handle is a plain one and releasing it counts no BYE.
    const auto video = local.AddLocal(1, {kVid});
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (uint32_t i = 1; i <= 20000; ++i) {
            RTPPacketSendInfo packet;
            packet.ssrc = 1;
            // The DID cycles through 0, 1 and 2, which fits the room of three in the reader's
            // records.
            packet.did = static_cast<uint16_t>(i % 3);
            packet.sequence = static_cast<uint16_t>(i);
            packet.length = 100;
            packet.sendTick = packet.captureTick = i;
            packet.rtpTimestamp = i * 90;
            packet.clockRate = kClockRate;
            // As on the receiving side, the stream's own statistics and the monitor each have to
            // be told of a packet.
            video->NotifyRTPPacketSent(packet, i, false);
            monitor.NotifyRTPPacketSent(packet, i, false);
            if (i % 10 == 0) {
                packet.ssrc = 44;
                packet.isFec = true;
                monitor.NotifyRTPPacketSent(packet, i, false);
            }
            // Called for each packet, mostly with 0 frames, so that the stream is looked up and
            // its handle released 20000 times. Every hundredth call adds one frame, which makes
            // the 200 expected at the end.
            monitor.AddDroppedFrames(1, i % 100 == 0 ? 1 : 0, local);
            monitor.UpdateMaxBufferedTime(1, i % 50, local);
        }
        done = true;
    });
    std::thread rtcp([&] {
        uint32_t nowMs = 0;
        while (!done) {
            nowMs += 7;
            std::vector<SenderInfoEntry> entries;
            monitor.GetSenderInfos(nowMs, 5000, local, entries);
            uint32_t rtt = 0;
            // Answers each sender information at once, so report blocks look up streams while the
            // other two threads do the same.
            for (const SenderInfoEntry& entry : entries)
                monitor.OnReportBlock(entry.ssrc, entry.ntpSeconds << 16U, 0, 90, 0.1F, nowMs, local, rtt);
            static_cast<void>(monitor.IsSendStreamKnown(1, local));
        }
    });
    std::array<LocalVidStatsRecord, 3> records{};
    while (!done) {
        uint32_t count = 3;
        monitor.GetLocalStats(records.data(), count, local, false, 5);
        count = 3;
        monitor.GetLocalStats(records.data(), count, local, true, 5);
        RTPSessionStats session;
        monitor.GetSessionStats(session, 5);
    }
    // Both threads must have ended before the totals are compared. The deleter tells the monitor
    // before it raises its own counter, so the two can differ for a moment while handles are still
    // being released.
    sender.join();
    rtcp.join();
    RTPSessionStats session;
    monitor.GetSessionStats(session, 20000);
    EXPECT_EQ(session.send.sentPackets, 20000U);
    EXPECT_EQ(session.send.fecSentPackets, 2000U);
    EXPECT_EQ(session.send.droppedFrames, 200U);
    // Without this check, the comparison below would also pass if no handle had ever been
    // released.
    EXPECT_GT(local.byes.load(), 0U);
    EXPECT_EQ(session.send.rtcpSentPackets, local.byes.load());
}

TEST_F(StreamMonitor, ReadingWhilePacketsAndReportsArriveOnOtherThreads)
{
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (uint32_t i = 0; i < 20000; ++i) {
            RTPPacketRecvInfo info;
            // Whenever i is a multiple of 7, an older number is sent in its place: 4 again instead
            // of 7, then 11 again instead of 14. So the receiver keeps producing both losses and
            // repeats while the others read.
            info.sequence = static_cast<uint16_t>(i * 2 % 7 == 0 ? i - 3 : i);
            info.timestamp = i * 1800;
            ReceiveMedia(info, i);
            if (i % 10 == 0)
                ReceiveRepair(kFecSsrc, static_cast<uint16_t>(i), i);
        }
        done = true;
    });
    std::thread rtcp([&] {
        uint32_t nowMs = 0;
        while (!done) {
            std::vector<ReportBlockInfo> blocks;
            std::vector<uint32_t> timedOut;
            nowMs += 7;
            monitor.NotifySRPacketRecv(kMediaSsrc, {nowMs / 1000, 5}, nowMs * 90, nowMs, streams);
            // The step of 7 ms changes between odd and even ticks, so each round replaces the name
            // while the main thread may be copying it.
            monitor.UpdateCName(kMediaSsrc, nowMs % 2 == 0 ? "even" : "odd", nowMs, streams);
            RTCPFeedbackE2EDInfo report;
            report.ssrc = kMediaSsrc;
            report.isValidFeedback = true;
            // The list changes its length from round to round, between 0 and 4 hops, while the
            // main thread reads the stored report.
            report.hops.resize(nowMs % 5);
            monitor.NotifyE2EDRTCPReportRecv({report}, {}, streams);
            monitor.GetReportBlocks(nowMs, 5000, streams, blocks, timedOut);
        }
    });
    std::array<char, kCNameBufferBytes> cname{};
    while (!done) {
        RTPSessionStats session;
        monitor.GetSessionStats(session, 5);
        RemoteVidStatsRecord record;
        monitor.GetRemoteStats(kMediaSsrc, record, streams, 5);
        monitor.GetRemoteCName(kMediaSsrc, cname, streams);
        std::array<RemoteVidStatsRecord, 2> perVid{};
        uint32_t count = 2;
        monitor.GetRemoteVidStats(perVid.data(), count, 5);
        static_cast<void>(monitor.GetLossRunBuckets());
        static_cast<void>(media->GetE2EDReport());
    }
    receiver.join();
    rtcp.join();
    RTPSessionStats session;
    monitor.GetSessionStats(session, 20000);
    // Repeats count as received, and the FEC packets are counted elsewhere, so the 20000 media
    // packets are what this lower bound is measured against.
    EXPECT_GT(session.recv.recvPackets, 19000U);
}

} // namespace
} // namespace qrtp
