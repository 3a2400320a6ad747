/*
 * Drives two RTCP handlers against each other on the virtual clock, first in the clear and then
 * under two SRTCP suites, and compares what one side sent with what the other side's sink, monitor
 * and counters hold. Links, crypto and features are set up before Run, which moves the clock and
 * carries the traffic; state that the other side should hold is read only after a run long enough
 * for the link delay. Run locks both sinks' mutexes itself, so a test holds such a lock only in a
 * block that ends before the next Run, or after the last one.
 */
#include "recovery/fake_recovery_session.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/fec_test_stream.h"
#include "rtcp/rtcp_peer_fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace qrtp::test {
namespace {

// Keeps the order of the compound, so comparing the result checks the order of the packets as well
// as their presence.
std::vector<uint8_t> TypesOf(const PacketList& compound)
{
    std::vector<uint8_t> types;
    for (const auto& packet : compound)
        types.push_back(packet->GetPacketType());
    return types;
}

std::vector<uint32_t> ChunkSsrcs(const CSDESPacket& sdes)
{
    std::vector<uint32_t> ssrcs;
    for (const SDESChunk& chunk : sdes.chunks)
        ssrcs.push_back(chunk.ssrc);
    return ssrcs;
}

TEST_F(RTCPPeers, ReportEverySecondCarryTheInjectedLossAndRoundTrip)
{
    constexpr uint32_t kOneWayMs = 40;
    SetLinks({.delayMs = kOneWayMs});
    // Numbering starts at 1000, so the very first packet is dropped. With one packet every 20 ms
    // for 6000 ms, 30 of 300 are lost, evenly spread, which gives each report interval about the
    // same fraction.
    media.DropIf([](const RTPPacketRecvInfo& info) { return info.sequence % 10 == 0; });
    Run(6000, 20);

    const std::vector<PacketList> sent = a.Compounds();
    ASSERT_GE(sent.size(), 5U);
    for (const PacketList& compound : sent) {
        ASSERT_EQ(TypesOf(compound), (std::vector<uint8_t>{RTCP_SR, RTCP_SDES}));
        EXPECT_EQ(As<CSRPacket>(compound[0]).senderSsrc, kMediaSsrc);
        // The handler's own SSRC comes first, then the SSRC of the stream it sends.
        EXPECT_EQ(ChunkSsrcs(As<CSDESPacket>(compound[1])),
                  (std::vector<uint32_t>{a.handler->GetOwnSSRC(), kMediaSsrc}));
    }

    const std::vector<PacketList> received = b.Compounds();
    // Has to be fatal, since back() on an empty vector is undefined.
    ASSERT_GE(received.size(), 5U);
    const PacketList& last = received.back();
    ASSERT_EQ(TypesOf(last), (std::vector<uint8_t>{RTCP_RR, RTCP_SDES}));
    const auto& rr = As<CRRPacket>(last[0]);
    EXPECT_EQ(rr.reporterSsrc, b.handler->GetOwnSSRC());
    ASSERT_EQ(rr.reportBlocks.size(), 1U);
    EXPECT_EQ(rr.reportBlocks[0].ssrc, kMediaSsrc);
    // One packet in ten: 25.6 of 256.
    EXPECT_NEAR(rr.reportBlocks[0].fractionLost, 26, 1);
    // b sends no RTP, so its only chunk is its own.
    EXPECT_EQ(ChunkSsrcs(As<CSDESPacket>(last[1])), (std::vector<uint32_t>{b.handler->GetOwnSSRC()}));

    EXPECT_NEAR(a.session->monitor->GetRecentRTT(NowMs()), 2 * kOneWayMs, 1);
    EXPECT_EQ(a.handler->GetRTCPPacketCount(RTCP_SR, true), sent.size());
    // A report still on the link has been counted by b but not yet by a, hence the subtraction;
    // without it the result would depend on where the run happens to stop.
    EXPECT_EQ(a.handler->GetRTCPPacketCount(RTCP_RR, false),
              b.handler->GetRTCPPacketCount(RTCP_RR, true) - bToA.InFlight());
}

} // namespace
} // namespace qrtp::test

namespace qrtp::test {
namespace {

/// Reports, XR, transport-wide and network-metric feedback, end-to-end-delay reports, NACKs and BYE, protected by a
/// real SRTCP suite and unprotected by the peer, reach the sink call or the state that they are for. The feedback
/// messages are tested so in their own file.
class RTCPPeersOverSrtcp : public RTCPPeers, public ::testing::WithParamInterface<uint32_t> {
protected:
    static constexpr uint32_t kPeerVideoSsrc = 0x0B0B0001;
    static constexpr uint32_t kOneWayMs = 30;

    RTCPPeersOverSrtcp()
    {
        // A failed ASSERT in UseSrtcp or EnableQoS returns from that helper only, and the
        // constructor goes on. The fatal failure is still recorded, so gtest does not run the test
        // body.
        UseSrtcp(GetParam());
        SetLinks({.delayMs = kOneWayMs});
        a.EnableQoS();
        b.EnableQoS();
        a.handler->EnableRTCPXR(true, true);
        a.session->e2edReports = true;
        // Gives b a stream of its own for the NACK of the first test to name.
        b.session->streams.AddLocal(kPeerVideoSsrc);
    }

    size_t SendMetricsAt(CPeer& peer)
    {
        const std::scoped_lock lock(peer.sink.mutex);
        return peer.sink.sendMetrics.size();
    }
};

TEST_P(RTCPPeersOverSrtcp, ReportsAndReceiverFeedbackReachThePeer)
{
    Run(3000, 20);
    {
        const std::scoped_lock lock(b.sink.mutex);
        EXPECT_FALSE(b.sink.senderReports.empty());
    }
    {
        const std::scoped_lock lock(a.sink.mutex);
        EXPECT_FALSE(a.sink.reportBlocks.empty());
    }
    std::array<char, kCNameBufferBytes> cname{};
    // b can know this name only from the SDES chunk that a sent for its media SSRC.
    ASSERT_EQ(b.handler->GetRemoteCName(kMediaSsrc, cname), QRTP_ERR_NOERR);
    std::array<char, kCNameBufferBytes> own{};
    a.handler->GetCName(own);
    EXPECT_STREQ(cname.data(), own.data());
    // The RRTR of a's reports comes back in b's DLRR.
    EXPECT_NEAR(a.session->monitor->GetRecentRecvRTT(NowMs()), 2 * kOneWayMs, 1);
    EXPECT_EQ(receivedStats->GetE2EDReport().ssrc, kMediaSsrc);

    // Transport-wide feedback of the whole 1200 bytes, then network-metric feedback, from the receiver of the RTP.
    const size_t before = SendMetricsAt(a);
    // The run after each flag covers the 30 ms on the link. Raising the flags one at a time ties
    // each step of the count to one kind of feedback.
    b.handler->FakeQoS()->twccDue = true;
    Run(100, 20);
    EXPECT_EQ(SendMetricsAt(a), before + 1);
    b.handler->FakeQoS()->metricsDue = true;
    Run(100, 20);
    EXPECT_EQ(SendMetricsAt(a), before + 2);

    // A generic NACK entry holds one sequence number and a mask of the 16 after it. 100 covers 101
    // to 116, so 117 needs a second entry, and the test sees both merged into one list.
    a.handler->SendGenericNACKs({{kPeerVideoSsrc, {100, 101, 117}}});
    a.handler->SendBYE({kMediaSsrc});
    Run(200);

    const std::scoped_lock lock(b.sink.mutex);
    // b's fresh network-metric feedback showed no loss, so the NACK left once.
    ASSERT_EQ(b.sink.nacks.size(), 1U);
    EXPECT_EQ(b.sink.nacks[0].second, (std::vector<uint16_t>{100, 101, 117}));
    EXPECT_EQ(b.sink.byes, (std::vector<uint32_t>{kMediaSsrc}));
    EXPECT_EQ(unprotectFailures, 0U);
}

TEST_P(RTCPPeersOverSrtcp, FecFeedbackLeavesAloneAndReachesThePeer)
{
    // a protects its media with 2 repair packets per 4; b loses one media packet of every block.
    constexpr uint32_t kCsi = 0x77;
    // Encoder and decoder share one fake session and are called directly: media and repair packets
    // bypass the links, and only the RTCP that b makes from them travels to a.
    const auto recovery = std::make_shared<CFakeRecoverySession>();
    FECInfo fecInfo;
    fecInfo.fecVersion = rova::kFecHeaderV0;
    fecInfo.fecPayloadType = kFecPayloadType;
    const auto encoder = std::make_shared<CRovaEncoderManager>(recovery, fecInfo, kClockRate, nullptr);
    encoder->OnFecConfigChange(FixedFecConfig(2, 4), NowMs());
    const auto decoder = std::make_shared<CRovaDecoderManager>(
        recovery, fecInfo, kClockRate, [](uint32_t, uint32_t, uint16_t, CCmMessageBlock&) {},
        [](uint32_t, uint16_t, uint16_t) {});
    decoder->EnableFecFeedback(true);
    b.session->fecDecoder = decoder;
    b.session->fecEnabled = true;

    // A fixed seed keeps the payloads the same in every run.
    std::mt19937 random(7);
    uint16_t sequence = 1;
    for (int block = 0; block < 50; ++block) {
        for (int index = 0; index < 4; ++index) {
            const Bytes packet = MakeMediaPacket(kMediaSsrc, sequence, kCsi, 200, random);
            CCmMessageBlock view = CCmMessageBlock::View(packet);
            // The packet above was built with the same number; the increment takes effect only
            // after this call.
            ASSERT_TRUE(encoder->AddMediaPacket(kCsi, kMediaSsrc, sequence++, view, false, 0));
            if (index != 1)
                decoder->ReceivePacket(CCmMessageBlock::View(packet), 0);
        }
        // Two repair packets against one lost packet per block are enough to restore it, which is
        // why loss is seen before recovery and none after it.
        for (const Bytes& repair : DrainFecPackets(*encoder))
            decoder->ReceivePacket(CCmMessageBlock::View(repair), 0);
        Run(30);
    }
    // The final check compares what b sent with what a received, so a feedback still on the 30 ms
    // link when this run ends would make the two differ.
    Run(1100);

    // SRTCP leaves the first header in the clear: a lone feedback packet fills its compound up to the trailer.
    size_t alone = 0;
    {
        const std::scoped_lock lock(b.sink.mutex);
        for (const Bytes& compound : b.sink.sent) {
            // The length field counts 32-bit words less one: a value of 5 means 5 * 4 + 4 = 24
            // bytes. If no more than the trailer room follows, no second packet is in the
            // compound.
            const size_t firstPacketBytes = (static_cast<size_t>(compound[2]) << 8 | compound[3]) * 4 + 4;
            if (compound[1] == RTCP_PSFB && compound.size() - firstPacketBytes <= CRTCPHandler::kSrtcpTrailerRoom)
                ++alone;
        }
    }
    EXPECT_GE(alone, 1U);
    EXPECT_EQ(unprotectFailures, 0U);
    const std::scoped_lock lock(a.sink.mutex);
    ASSERT_EQ(a.sink.fecFeedbacks.size(), alone);
    EXPECT_EQ(a.sink.fecFeedbacks[0].first, encoder->GetFecSSRC());
    EXPECT_GT(a.sink.fecFeedbacks[0].second.beforeLoss, 0);
    EXPECT_EQ(a.sink.fecFeedbacks[0].second.afterLoss, 0);
}

// Runs each test of the class twice, once with a separate authentication tag and once with an AEAD
// cipher.
INSTANTIATE_TEST_SUITE_P(Suites, RTCPPeersOverSrtcp, ::testing::Values(AES_CM_128_HMAC_SHA1_80, AEAD_AES_128_GCM));

} // namespace
} // namespace qrtp::test
