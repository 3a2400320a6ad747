// Feedback between a media sender (a) and a media receiver (b) over delayed links on the virtual clock.

#include "rtcp/rtcp_peer_fixture.h"
#include "simulcast/simulcast_responser.h"

namespace qrtp::test {
namespace {

constexpr uint32_t kLinkDelayMs = 40;
constexpr uint32_t kMediaIntervalMs = 10;

class FeedbackLoopTest : public RTCPPeers {
protected:
    FeedbackLoopTest() { SetLinks(LinkProfile{kLinkDelayMs}); }

    /// The TMMBR or TMMBN tuples that `peer` sent, one list for each packet.
    static std::vector<std::vector<TMMBRTuple>> SentTuples(CPeer& peer, uint8_t messageType)
    {
        std::vector<std::vector<TMMBRTuple>> found;
        for (const PacketList& compound : peer.Compounds()) {
            for (const auto& packet : compound) {
                if (packet->GetPacketType() != RTCP_RTPFB || As<CRTPFBPacket>(packet).GetMessageType() != messageType)
                    continue;
                found.emplace_back();
                EXPECT_TRUE(DecodeTMMBxFci(As<CRTPFBPacket>(packet), found.back()));
            }
        }
        return found;
    }

    void ReceiveSideDecision(uint32_t bytesPerSecond)
    {
        b.handler->OnNetworkControlledInformation(0, {}, bytesPerSecond, 0, true, 0, false);
    }
};

TEST_F(FeedbackLoopTest, AReceiversLimitIsAskedForUntilItsNotificationArrives)
{
    a.handler->EnableTMMBR(true);
    b.handler->EnableTMMBR(true);
    // A second of media at 100 packets per second, at both ends of the link.
    Run(1000 + kLinkDelayMs + 2 * kMediaIntervalMs, kMediaIntervalMs);

    // 125000 bytes/s at 100 packets/s: 90 % of it with overhead 112 is a total of 900000 bit/s.
    ReceiveSideDecision(125000);
    const auto requests = SentTuples(b, RTPFB_TMMBR);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0], (std::vector<TMMBRTuple>{{900000, kMediaSsrc, 112, 0}}));
    ReceiveSideDecision(125000);
    EXPECT_EQ(SentTuples(b, RTPFB_TMMBR).size(), 2U) << "not answered yet";

    Run(2 * kLinkDelayMs + kMediaIntervalMs, kMediaIntervalMs);
    {
        const std::scoped_lock lock(a.sink.mutex);
        ASSERT_FALSE(a.sink.streamBandwidths.empty());
        // 900000 bit/s less 100 packets/s of 112 bytes, in bytes per second.
        EXPECT_EQ(a.sink.streamBandwidths.back(), std::make_pair(kMediaSsrc, 101300U));
    }
    const auto notifications = SentTuples(a, RTPFB_TMMBN);
    ASSERT_FALSE(notifications.empty());
    EXPECT_EQ(notifications.back(), (std::vector<TMMBRTuple>{{900000, b.handler->GetOwnSSRC(), 112, 0}}));

    ReceiveSideDecision(125000);
    EXPECT_EQ(SentTuples(b, RTPFB_TMMBR).size(), 2U) << "answered and unchanged";
    ReceiveSideDecision(100000);
    EXPECT_EQ(SentTuples(b, RTPFB_TMMBR).size(), 3U);
}

TEST_F(FeedbackLoopTest, TheSendersOwnTargetJoinsTheBoundingSetThatItAnnounces)
{
    a.handler->EnableTMMBR(true);
    b.handler->EnableTMMBR(true);
    Run(1000 + kLinkDelayMs + 2 * kMediaIntervalMs, kMediaIntervalMs);

    // 125000 bytes/s is 1000000 bit/s at 100 packets/s: overhead 125 and a net 900000. No request to join yet.
    a.handler->SetQoSTargetBandwidth(125000);
    EXPECT_TRUE(SentTuples(a, RTPFB_TMMBN).empty());

    // The receiver asks for 900000 bit/s with overhead 112; the lines cross at 961 packets/s, below its 1004.
    ReceiveSideDecision(125000);
    Run(kLinkDelayMs + kMediaIntervalMs, kMediaIntervalMs);
    const uint32_t sender = a.handler->GetOwnSSRC();
    const uint32_t receiver = b.handler->GetOwnSSRC();
    auto notifications = SentTuples(a, RTPFB_TMMBN);
    ASSERT_EQ(notifications.size(), 1U);
    EXPECT_EQ(notifications[0], (std::vector<TMMBRTuple>{{900000, receiver, 112, 0}, {1000000, sender, 125, 0}}));

    // 800000 bit/s with overhead 100 limits at every packet rate, so it is announced alone.
    a.handler->SetQoSTargetBandwidth(100000);
    notifications = SentTuples(a, RTPFB_TMMBN);
    ASSERT_EQ(notifications.size(), 2U);
    EXPECT_EQ(notifications[1], (std::vector<TMMBRTuple>{{800000, sender, 100, 0}}));
}

TEST_F(FeedbackLoopTest, LostPacketsReachTheSenderAsTheReceiverListedThem)
{
    const std::vector<uint16_t> lost = {65534, 65535, 0, 17, 40};
    b.handler->SendGenericNACKs({{kMediaSsrc, lost}});
    Run(kLinkDelayMs + 1);

    const std::scoped_lock lock(a.sink.mutex);
    // Without the peer's network feedback each NACK leaves three times.
    ASSERT_EQ(a.sink.nacks.size(), 3U);
    for (const auto& [ssrc, sequences] : a.sink.nacks) {
        EXPECT_EQ(ssrc, kMediaSsrc);
        EXPECT_EQ(sequences, lost);
    }
}

/// Takes subsession requests and tells how long they were.
class CCountingResponser final : public ISimulcastResponse {
public:
    Result SetMaxChannels(uint16_t /*count*/) override { return QRTP_ERR_NOERR; }
    Result RegisterPolicyId(uint8_t /*sourceId*/, int32_t /*policyType*/, uint16_t /*policyId*/) override
    {
        return QRTP_ERR_NOERR;
    }
    Result HandleSCR(const uint8_t* /*fci*/, uint16_t length) override
    {
        requestLengths.push_back(length);
        return QRTP_ERR_NOERR;
    }
    Result HandleSCAAck(const uint8_t* /*fci*/, uint16_t /*length*/) override { return QRTP_ERR_NOERR; }
    Result Announce(const SubsessionAnnounceInfo& /*info*/, bool /*ack*/) override { return QRTP_ERR_NOERR; }
    uint32_t GetMessageCount(uint32_t /*index*/) override { return 0; }
    Result EnableSorvikSCR(bool /*enable*/) override { return QRTP_ERR_NOERR; }

    std::vector<uint16_t> requestLengths;
};

class FeedbackOverSrtcp : public FeedbackLoopTest, public ::testing::WithParamInterface<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Suites, FeedbackOverSrtcp, ::testing::Values(AES_CM_128_HMAC_SHA1_80, AEAD_AES_128_GCM));

TEST_P(FeedbackOverSrtcp, EverySentFeedbackMessageIsUnderstoodAtThePeer)
{
    UseSrtcp(GetParam());
    constexpr uint32_t kRemoteMedia = 0x0B0B0001;
    b.session->AddRemote(kRemoteMedia, 3);
    a.session->streams.AddLocal(kRemoteMedia);
    const auto responser = std::make_shared<CCountingResponser>();
    a.handler->SetSimulcastResponser(responser);
    a.handler->EnableTMMBR(true);

    b.handler->SendPLIFeedback(kRemoteMedia);
    b.handler->SendFIRFeedback(kRemoteMedia);
    b.handler->SendMSyncFeedback(kRemoteMedia, 777);
    // As large as a transport-wide feedback may be: 1200 bytes before SRTCP.
    Bytes request = {'M', 'S', 'T', 'R', 0x00, 0x11, 0x00, 0x01};
    request.resize(1200 - CFBPacket::kFixedSize, 0);
    b.handler->SendRTCP_PSFB_AFB(request.data(), static_cast<uint16_t>(request.size()));
    b.handler->SendTMMBR({{500000, kRemoteMedia, 40, 0}});
    CTraceCapture traces;
    b.handler->SendTMMBN({{500000, a.handler->GetOwnSSRC(), 40, 0}});
    Run(kLinkDelayMs + 1);

    EXPECT_EQ(unprotectFailures.load(), 0U);
    {
        const std::scoped_lock lock(a.sink.mutex);
        ASSERT_EQ(a.sink.pictureLosses.size(), 3U);
        EXPECT_FALSE(a.sink.pictureLosses[0].record.bFir) << "PLI";
        EXPECT_TRUE(a.sink.pictureLosses[1].record.bFir);
        EXPECT_EQ(a.sink.pictureLosses[2].record.rtpTimestamp, 777U);
        for (const auto& loss : a.sink.pictureLosses)
            EXPECT_EQ(loss.ssrc, kRemoteMedia);
        ASSERT_EQ(a.sink.streamBandwidths.size(), 1U);
        EXPECT_EQ(a.sink.streamBandwidths[0], std::make_pair(kRemoteMedia, 500000U / 8));
    }
    EXPECT_EQ(responser->requestLengths, std::vector<uint16_t>{1188});
    EXPECT_TRUE(traces.Contains("HandleTMMBNTuples")) << "the notification was taken";
}

} // namespace
} // namespace qrtp::test
