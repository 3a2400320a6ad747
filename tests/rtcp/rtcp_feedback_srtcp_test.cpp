// The feedback that the handler sends, through real SRTCP to a second handler.

#include "feedback_fixture.h"

#include "security/crypto_suite.h"
#include "security/srtp_test_support.h"
#include "simulcast/simulcast_responser.h"

namespace qrtp::test {
namespace {

// One stream seen from both ends: the local session holds it as a remote stream and the peer's
// session as its own, so feedback about it concerns the peer.
constexpr uint32_t kRemoteMedia = 0x3EDA0002;

/// Takes subsession requests and tells how long they were.
class CCountingResponser final : public ISimulcastResponse {
public:
    Result SetMaxChannels(uint16_t /*count*/) override { return QRTP_ERR_NOERR; }
    Result RegisterPolicyId(uint8_t /*sourceId*/, int32_t /*policyType*/, uint16_t /*policyId*/) override
    {
        return QRTP_ERR_NOERR;
    }
    // The length covers the whole FCI with its name and header, not just the part behind them:
    // 1188 bytes are sent and 1188 are noted.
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

/// The local handler protects with the suite of the parameter; the peer's session unprotects and hands it on.
class FeedbackSrtcpTest : public CVirtualClockTest, public ::testing::WithParamInterface<CryptoSuiteType> {
protected:
    FeedbackSrtcpTest()
    {
        // The members, both crypto suites among them, are already constructed when this body runs;
        // the SRTP set-up has to come before they are configured.
        InitSrtpOnce();
        EXPECT_EQ(outbound->SetOutboundSecurityConfiguration(Configuration(GetParam())), QRTP_ERR_NOERR);
        // Both ends take the configuration made from the same parameter, so the peer can unprotect
        // what the local side protects.
        EXPECT_EQ(inbound.SetInboundCryptoConfiguration(Configuration(GetParam())), QRTP_ERR_NOERR);
        local->crypto = outbound;
        local->AddRemote(kRemoteMedia, 3);
        peer->streams.AddLocal(kRemoteMedia);
        // Takes the place of the network. The compound is copied into a block and unprotected
        // there, and the peer handler then reads that same block. A compound that fails to
        // unprotect is not handed on, so it would also be missing from the peer's counts.
        localSink.onSend = [this](const Bytes& compound) {
            const auto block = BlockOf(compound);
            const Result result = inbound.UnprotectRTCP(*block);
            EXPECT_EQ(result, QRTP_ERR_NOERR);
            if (result == QRTP_ERR_NOERR)
                peerHandler->ReceiveRTCPPacket(*block);
        };
        localHandler->SetSink(&localSink);
        peerHandler->SetSink(&peerSink);
        peerHandler->SetSimulcastResponser(responser);
    }
    ~FeedbackSrtcpTest() override
    {
        // The handlers were given plain pointers to the sinks, and the send callback uses this
        // fixture, so both are stopped while the members still exist.
        localHandler->Stop();
        peerHandler->Stop();
    }

    std::shared_ptr<CCryptoSuite> outbound = std::make_shared<CCryptoSuite>("local");
    CCryptoSuite inbound{"peer"};
    std::shared_ptr<CFakeSessionView> local = std::make_shared<CFakeSessionView>();
    std::shared_ptr<CFakeSessionView> peer = std::make_shared<CFakeSessionView>();
    CRecordingSink localSink;
    CRecordingSink peerSink;
    std::shared_ptr<CCountingResponser> responser = std::make_shared<CCountingResponser>();
    // Declared after the sessions and sinks: the sessions must exist to build the handlers, and
    // members are destroyed in reverse order, so the fixture lets go of its handlers first.
    std::shared_ptr<CRTCPHandler> localHandler = std::make_shared<CRTCPHandler>(local);
    std::shared_ptr<CRTCPHandler> peerHandler = std::make_shared<CRTCPHandler>(peer);
};

// The two suites differ in the trailer they add: a 10-byte tag for the first and a 16-byte tag for
// the second, both next to the 4-byte SRTCP index.
INSTANTIATE_TEST_SUITE_P(Suites, FeedbackSrtcpTest, ::testing::Values(AES_CM_128_HMAC_SHA1_80, AEAD_AES_128_GCM));

TEST_P(FeedbackSrtcpTest, EveryFeedbackMessageArrivesAndIsUnderstood)
{
    localHandler->SendPLIFeedback(kRemoteMedia);
    localHandler->SendFIRFeedback(kRemoteMedia);
    localHandler->SendMSyncFeedback(kRemoteMedia, 777);
    // The largest message that a transport-wide feedback may be: 1200 bytes before SRTCP.
    Bytes request = {'M', 'S', 'T', 'R', 0x00, 0x11, 0x00, 0x01};
    // kFixedSize is 12 bytes, so the FCI grows to 1188, with zeros behind the 8 bytes set above.
    request.resize(1200 - CFBPacket::kFixedSize, 0);
    localHandler->SendRTCP_PSFB_AFB(request.data(), static_cast<uint16_t>(request.size()));
    localHandler->SendGenericNACKs({{kRemoteMedia, {7, 9}}});
    // The receiving side must be switched on before the request arrives, or it would refuse it.
    // The local handler sends both messages without being switched on.
    peerHandler->EnableTMMBR(true);
    localHandler->SendTMMBR({{500000, kRemoteMedia, 40, 0}});
    // Must exist before the notification is sent, since the check below looks for a trace line
    // made on its arrival.
    CTraceCapture traces;
    localHandler->SendTMMBN({{500000, localHandler->GetOwnSSRC(), 40, 0}});
    Settle();

    {
        const std::scoped_lock lock(peerSink.mutex);
        // One entry each for the PLI, the FIR and the MSync, in the order of sending.
        ASSERT_EQ(peerSink.pictureLosses.size(), 3U);
        EXPECT_FALSE(peerSink.pictureLosses[0].record.bFir) << "PLI";
        EXPECT_TRUE(peerSink.pictureLosses[1].record.bFir);
        EXPECT_EQ(peerSink.pictureLosses[2].record.rtpTimestamp, 777U);
        for (const auto& loss : peerSink.pictureLosses)
            EXPECT_EQ(loss.ssrc, kRemoteMedia);
        // One call gives three NACKs, because a NACK is repeated while there is no network
        // feedback from the peer.
        EXPECT_EQ(peerSink.nacks.size(), 3U);
        ASSERT_EQ(peerSink.streamBandwidths.size(), 1U);
        EXPECT_EQ(peerSink.streamBandwidths[0], std::make_pair(kRemoteMedia, 500000U / 8));
    }
    EXPECT_EQ(responser->requestLengths, std::vector<uint16_t>{1188});
    EXPECT_TRUE(traces.Contains("HandleTMMBNTuples")) << "the peer took the notification";
    // Each was protected, which needs room for the trailer behind the compound.
    const std::scoped_lock lock(localSink.mutex);
    // In the order of sending: PLI, FIR, MSync, the MSTR request, three copies of the NACK, TMMBR
    // and TMMBN, nine compounds in all.
    EXPECT_EQ(localSink.sent.size(), 1U + 1 + 1 + 1 + 3 + 1 + 1);
}

} // namespace
} // namespace qrtp::test
