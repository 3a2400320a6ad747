/*
 * Feeds TMMBR and TMMBN packets to an RTCP handler and checks what reaches the sink as stream
 * bandwidths and which notifications go back. Tmmbx encodes tuples into a packet as a remote end
 * would, the fixture delivers it, and Sent and TuplesOf read the handler's answer back. The
 * handler starts with the feature off, so a test that wants a request taken calls
 * EnableTMMBR(true) first. Tuples count in bits per second, the sink in bytes per second.
 */
#include "feedback_fixture.h"

#include <limits>

namespace qrtp::test {
namespace {

class BitrateLimitsTest : public FeedbackTest {
protected:
    // The sender is fixed to kPeerSsrc, which makes that SSRC the requester; the ssrc inside a
    // TMMBR tuple names the stream to limit.
    static CRTPFBPacket Tmmbx(uint8_t messageType, std::vector<TMMBRTuple> tuples)
    {
        CRTPFBPacket packet;
        EncodeTMMBxFeedback(kPeerSsrc, messageType, tuples, packet);
        return packet;
    }

    static TMMBRTuple Limit(uint32_t ssrc, uint64_t bitrate, uint16_t overhead) { return {bitrate, ssrc, overhead, 0}; }

    std::vector<CCmRefPtr<CRTCPPacket>> Sent(uint8_t messageType)
    {
        std::vector<CCmRefPtr<CRTCPPacket>> found;
        for (auto& packet : sink.SentPackets()) {
            if (packet->GetPacketType() == RTCP_RTPFB && As<CRTPFBPacket>(packet).GetMessageType() == messageType)
                found.push_back(packet);
        }
        return found;
    }

    static std::vector<TMMBRTuple> TuplesOf(const CCmRefPtr<CRTCPPacket>& packet)
    {
        std::vector<TMMBRTuple> tuples;
        EXPECT_TRUE(DecodeTMMBxFci(As<CRTPFBPacket>(packet), tuples));
        return tuples;
    }

    std::vector<std::pair<uint32_t, uint32_t>> StreamBandwidths()
    {
        const std::scoped_lock lock(sink.mutex);
        return sink.streamBandwidths;
    }
};

TEST_F(BitrateLimitsTest, RefusedWhileSwitchedOff)
{
    EXPECT_EQ(ReceiveRTPFB(Tmmbx(RTPFB_TMMBR, {Limit(kLocalSsrc, 500000, 40)})), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(ReceiveRTPFB(Tmmbx(RTPFB_TMMBN, {})), QRTP_ERR_WRONG_STATE);
    handler->EnableTMMBR(true);
    CRTPFBPacket torn;
    torn.SetMessageType(RTPFB_TMMBR);
    // A TMMBR entry takes 8 bytes, so these 4 hold no whole tuple.
    torn.SetFCI(Bytes(4, 1));
    EXPECT_EQ(ReceiveRTPFB(torn), QRTP_ERR_INVALID_PACKET);
    EXPECT_TRUE(StreamBandwidths().empty());
}

TEST_F(BitrateLimitsTest, AHugeLimitReachesTheSessionSaturated)
{
    handler->EnableTMMBR(true);
    // 2^40 bit/s is 2^37 bytes/s, which does not fit 32 bits. Overhead 256 is the smallest value
    // that needs nine bits.
    EXPECT_EQ(ReceiveRTPFB(Tmmbx(RTPFB_TMMBR, {Limit(kLocalSsrc, uint64_t{1} << 40, 256)})), QRTP_ERR_NOERR);
    const auto bandwidths = StreamBandwidths();
    ASSERT_EQ(bandwidths.size(), 1U);
    EXPECT_EQ(bandwidths[0], std::make_pair(kLocalSsrc, std::numeric_limits<uint32_t>::max()));
    // The bounding set goes back whole, with its overhead's ninth bit.
    const auto tmmbn = Sent(RTPFB_TMMBN);
    ASSERT_EQ(tmmbn.size(), 1U);
    const auto tuples = TuplesOf(tmmbn[0]);
    ASSERT_EQ(tuples.size(), 1U);
    // A TMMBN tuple names the requester, not the limited stream.
    EXPECT_EQ(tuples[0].ssrc, kPeerSsrc);
    EXPECT_EQ(tuples[0].overhead, 256);
}

TEST_F(BitrateLimitsTest, AZeroBitrateEndsTheRequest)
{
    handler->EnableTMMBR(true);
    // The entry with bitrate 0 stops the walk: 500000 / 8 = 62500 is reported once, and the 100000
    // behind it has no effect.
    ReceiveRTPFB(
        Tmmbx(RTPFB_TMMBR, {Limit(kLocalSsrc, 500000, 40), Limit(kLocalSsrc, 0, 40), Limit(kLocalSsrc, 100000, 40)}));
    const auto bandwidths = StreamBandwidths();
    ASSERT_EQ(bandwidths.size(), 1U);
    EXPECT_EQ(bandwidths[0].second, 500000U / 8);
}

TEST_F(BitrateLimitsTest, ARequestForAnotherStreamIsNotForUs)
{
    handler->EnableTMMBR(true);
    CTraceCapture traces;
    EXPECT_EQ(ReceiveRTPFB(Tmmbx(RTPFB_TMMBR, {Limit(0xF00D, 500000, 40)})), QRTP_ERR_NOERR);
    EXPECT_TRUE(traces.Contains("HandleRTPFBPacketTMMBR, not for us"));
    EXPECT_TRUE(Sent(RTPFB_TMMBN).empty());
    EXPECT_TRUE(StreamBandwidths().empty());
}

TEST_F(BitrateLimitsTest, TheLimitsOfTwoRequestersAreAnnouncedAsOneBoundingSet)
{
    constexpr uint32_t kSecondPeer = 0x5EE50002;
    handler->EnableTMMBR(true);
    // The net rate is the bitrate less 8 * overhead * packet rate. 800000 - 480r and 1000000 -
    // 800r cross at r = 625 packets/s: below that the first limit is the tighter one, above it the
    // second, so neither can be dropped from the set.
    ReceiveRTPFB(Tmmbx(RTPFB_TMMBR, {Limit(kLocalSsrc, 800000, 60)}));
    CRTPFBPacket second = Tmmbx(RTPFB_TMMBR, {Limit(kLocalSsrc, 1000000, 100)});
    // Tmmbx wrote kPeerSsrc; with that left in place both requests would come from one requester.
    second.senderSsrc = kSecondPeer;
    ReceiveRTPFB(second);

    const auto tmmbn = Sent(RTPFB_TMMBN);
    ASSERT_EQ(tmmbn.size(), 2U);
    const auto tuples = TuplesOf(tmmbn[1]);
    ASSERT_EQ(tuples.size(), 2U);
    EXPECT_EQ(tuples[0], (TMMBRTuple{800000, kPeerSsrc, 60, 0}));
    EXPECT_EQ(tuples[1], (TMMBRTuple{1000000, kSecondPeer, 100, 0}));
}

TEST_F(BitrateLimitsTest, SwitchingOnRequestsWhatIsKnown)
{
    CTraceCapture traces;
    handler->EnableTMMBR(true);
    EXPECT_TRUE(traces.Contains("[feature: TMMBR] enabled"));
    EXPECT_TRUE(traces.Contains("TrySendTMMBR return as tmmbrTBR is 0"));
    // Switching on what is already on is not traced again, so the count stays at 1.
    handler->EnableTMMBR(true);
    EXPECT_EQ(traces.Count("[feature: TMMBR] enabled"), 1U);
    handler->EnableTMMBR(false);
    EXPECT_TRUE(traces.Contains("[feature: TMMBR] disabled"));
    EXPECT_TRUE(Sent(RTPFB_TMMBR).empty());
}

} // namespace
} // namespace qrtp::test
