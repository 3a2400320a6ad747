/*
 * Checks the counters above the single stream: session traffic totals, the start values of the
 * session record, and the statistics kept per DID and per VID. Each test builds its own object,
 * feeds it packet infos or counters directly and reads one record back. The tests share no state.
 */
#include "rtcp/stats/session_io_statistics.h"
#include "rtcp/stats/vid_stats.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

TEST(SessionIOStatistics, CountsFailedSendsButNoRepairedPackets)
{
    CRTPSessionIOStatistics io;
    RTPPacketSendInfo sent;
    sent.length = 100;
    io.NotifyRTPPacketSend(sent);
    // The send call takes no outcome, so each call adds its 100 bytes.
    io.NotifyRTPPacketSend(sent);
    RTPPacketRecvInfo received;
    received.length = 70;
    io.NotifyRTPPacketRecv(received);
    received.recovered = true;
    io.NotifyRTPPacketRecv(received);
    // One flag is cleared before the other is set, so that each is shown to keep a packet out by
    // itself. Of the three packets of 70 bytes only the first is counted.
    received.recovered = false;
    received.retransmitted = true;
    io.NotifyRTPPacketRecv(received);
    uint32_t bytesSent = 0;
    uint32_t bytesReceived = 0;
    uint32_t packetsSent = 0;
    uint32_t packetsReceived = 0;
    io.GetIOStatistics(bytesSent, bytesReceived, packetsSent, packetsReceived);
    EXPECT_EQ(bytesSent, 200U);
    EXPECT_EQ(packetsSent, 2U);
    EXPECT_EQ(bytesReceived, 70U);
    EXPECT_EQ(packetsReceived, 1U);
}

// A ratio that starts at 0 would read as the worst allocation before there was any, so 1 stands
// for nothing held back.
TEST(SessionStatsRecord, AFreshRecordIsZeroButItsAllocationRatioAndListFlag)
{
    const RTPSessionStats stats;
    EXPECT_FLOAT_EQ(stats.send.minAllocationRatio, 1.0F);
    EXPECT_TRUE(stats.recv.listFlag);
    EXPECT_EQ(stats.recv.recvPackets, 0U);
}

TEST(VideoDidStreamSendStats, CountsFailuresAmongThePacketsAndSkipsFec)
{
    const auto manager = CVideoDidStreamSendStatsManager::MakeShared();
    const auto stats = manager->GetOrCreate(5);
    EXPECT_EQ(manager->GetOrCreate(5), stats);
    // No packet has carried DID 3 yet, so it leads to no key. The group was created under key 5,
    // which is separate from the DID that it reports below.
    EXPECT_EQ(manager->KeyOfDid(3), CVideoDidStreamSendStatsManager::kNoKey);
    RTPPacketSendInfo packet;
    packet.ssrc = 8;
    packet.did = 3;
    packet.length = 100;
    stats->NotifyRTPPacketSent(packet, 1000, false);
    // A failed packet counts here both as a packet and as a failure, so two packets and 200 octets
    // are expected. CSendStreamStats differs: there a failed send leaves the sent count at 0. The
    // FEC packet adds to neither.
    stats->NotifyRTPPacketSent(packet, 1000, true);
    packet.isFec = true;
    stats->NotifyRTPPacketSent(packet, 1000, false);
    const std::array<uint8_t, 2> vids{4, 6};
    stats->SetSourceInfo(8, vids.data(), 2);
    stats->SetTargetBandwidth(1000);
    LocalVidStatsRecord record;
    // The round trip of 33 is handed in by the caller and passed through to the record.
    stats->GetStats(record, nullptr, 33, 1000);
    EXPECT_EQ(record.packetsSent, 2U);
    EXPECT_EQ(record.failedSends, 1U);
    EXPECT_EQ(record.octetsSent, 200U);
    EXPECT_EQ(record.did, 3);
    EXPECT_EQ(record.vidCount, 2);
    EXPECT_EQ(record.vids[1], 6);
    EXPECT_EQ(record.targetBitRate, 8000U);
    EXPECT_EQ(record.rtt, 33U);
}

TEST(RTPVidStats, ADidOfEightOrMoreBindsNothingAndEmptyVidsAreSkipped)
{
    CRTPVidStats vidStats;
    vidStats.NotifyLocalCurrentSourceInfo(9, 1, 8);
    // The source has a packet, so it is the refused binding to DID 8, and not an empty source,
    // that leaves the result without a record.
    vidStats.Local(9).packets = 1;
    std::array<LocalVidStatsRecord, 8> local{};
    // The count goes in as the room in the array and comes back as the number of records written.
    uint32_t count = 8;
    ASSERT_EQ(vidStats.GetLocalStats(local.data(), count), 0);
    EXPECT_EQ(count, 0U);

    // Five VIDs with media and one with only FEC: the three lowest with media are written.
    for (const uint8_t vid : {2, 4, 6, 8, 10})
        ++vidStats.Remote(vid).Counters().mediaPackets;
    // VID 1 is the lowest number, yet without media it must not take one of the three places.
    // Records come in ascending order of VID: 2, 4, 6.
    ++vidStats.Remote(1).Counters().fecPackets;
    std::array<RemoteVidStatsRecord, 3> remote{};
    count = 3;
    ASSERT_EQ(vidStats.GetRemoteStats(remote.data(), count, 0), 0);
    ASSERT_EQ(count, 3U);
    EXPECT_EQ(remote[0].vid, 2);
    EXPECT_EQ(remote[2].vid, 6);
    EXPECT_EQ(vidStats.GetRemoteStats(nullptr, count, 0), QRTP_ERR_NO_OBJECT);
}

} // namespace
} // namespace qrtp
