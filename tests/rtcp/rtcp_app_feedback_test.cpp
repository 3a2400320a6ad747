/*
 * Tests how the handler treats application-layer feedback: network metrics, active speaker
 * notices, delay reports and subsession messages, and how it sends such messages and takes client
 * information. The helpers write each FCI byte by byte, the fixture passes the packet over the
 * wire format to the handler, and the tests check the result code together with what reached the
 * sink, the stream statistics or the simulcast fakes. Metrics are refused until
 * EnableNetworkFeedback has run. Times are derived from the virtual clock, so round trips can be
 * compared exactly.
 */
#include "feedback_fixture.h"

#include "simulcast/simulcast_requester.h"
#include "simulcast/simulcast_responser.h"
#include "support/bytes.h"
#include "util/byte_io.h"

#include <limits>

namespace qrtp::test {
namespace {

class AppFeedbackTest : public FeedbackTest {
protected:
    /// Network-metric feedback is taken only once QoS runs with the resilience feedback generator.
    void EnableNetworkFeedback()
    {
        QoSEnableParams params;
        params.createFeedbackGenerator = true;
        handler->EnableQoS(params, TRANSPORT_TYPE_UDP);
    }

    // Builds a 16-byte FCI: four bytes of name, type, loss byte, 16-bit delay, then the 32-bit
    // timestamp and rate. Loss is in 256ths, so 64 means 0.25. The rate word has a 6-bit exponent
    // over a 26-bit mantissa: 0x0C000001 is exponent 3 and mantissa 1, so 1 shifted left by 3
    // gives 8 bit/s, or 1 byte/s.
    static CPSFBPacket Rova(uint8_t lossByte, uint16_t queuingDelay, uint32_t timestamp, uint32_t rateWord)
    {
        Bytes fci(16);
        CCmByteWriter writer(fci);
        writer.WriteBytes(TextBytes("ROVA"));
        writer.WriteU8(ROVA_NETWORK_METRICS);
        writer.WriteU8(lossByte);
        writer.WriteU16(queuingDelay);
        writer.WriteU32(timestamp);
        writer.WriteU32(rateWord);
        return AppFeedback(fci, kLocalSsrc);
    }

    // The size must match what is written: 8 bytes for the name, a zero word and the sequence,
    // then 4 for each entry, so two speakers make 16 bytes. An empty list is valid.
    static CPSFBPacket Asno(uint32_t sender, uint16_t sequence, std::vector<uint32_t> csis)
    {
        Bytes fci(8 + 4 * csis.size());
        CCmByteWriter writer(fci);
        writer.WriteBytes(TextBytes("ASNO"));
        writer.WriteU16(0);
        writer.WriteU16(sequence);
        for (const uint32_t csi : csis)
            writer.WriteU32(csi);
        CPSFBPacket packet = AppFeedback(fci);
        packet.senderSsrc = sender;
        return packet;
    }
};

TEST_F(AppFeedbackTest, NetworkMetricsReachTheSessionInBytesAndTenthsOfAMillisecond)
{
    EXPECT_EQ(ReceivePSFB(Rova(64, 100, 0, 0x0C000001)), QRTP_ERR_NOT_SUPPORTED) << "no feedback generator";
    EnableNetworkFeedback();
    const uint32_t nowTenths = NowMs() * 10;
    // The timestamp lies 500 tenths of a millisecond in the past, which must come out as a round
    // trip of 500, that is 50 ms.
    EXPECT_EQ(ReceivePSFB(Rova(64, 100, nowTenths - 500, 0x0C000001)), QRTP_ERR_NOERR);
    // Exponent 63 and a full mantissa: far beyond 32 bits, which must not wrap to a small rate.
    EXPECT_EQ(ReceivePSFB(Rova(0, 0, nowTenths, 0xFFFFFFFF)), QRTP_ERR_NOERR);

    const std::scoped_lock lock(sink.mutex);
    // Two entries for three packets: the one refused before QoS was enabled left nothing in the
    // sink.
    ASSERT_EQ(sink.sendMetrics.size(), 2U);
    EXPECT_EQ(sink.sendMetrics[0].receiveRate, 1U) << "8 bit/s";
    EXPECT_EQ(sink.sendMetrics[0].qdelay, 100U);
    EXPECT_FLOAT_EQ(sink.sendMetrics[0].lossRatio, 0.25F);
    EXPECT_EQ(sink.sendMetrics[0].rtt, 500U);
    EXPECT_EQ(sink.sendMetrics[1].receiveRate, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(sink.sendMetrics[1].rtt, 0U);
    EXPECT_EQ(sink.lossRatios, (std::vector<float>{0.25F, 0.0F}));
}

TEST_F(AppFeedbackTest, ARoundTripBeyondThreeSecondsIsTraced)
{
    EnableNetworkFeedback();
    CTraceCapture traces;
    const uint32_t nowTenths = NowMs() * 10;
    // A round trip of exactly 3000 ms is still normal; the second packet, at 3001 ms, is the one
    // that gets traced.
    ReceivePSFB(Rova(0, 0, nowTenths - 30000, 1));
    EXPECT_FALSE(traces.Contains("abnormal RTT"));
    ReceivePSFB(Rova(0, 0, nowTenths - 30010, 1));
    EXPECT_TRUE(traces.Contains("HandlePSFBPacketROVA: abnormal RTT, ssrc="));
}

TEST_F(AppFeedbackTest, ActiveSpeakerNoticesMustAdvancePerSender)
{
    constexpr uint32_t kOther = 0x0711;
    struct Step {
        uint32_t sender;
        uint16_t sequence;
        Result result;
    };
    // Numbers are compared with wrap-around, so 0 follows 65535, while a repeat or a step back is
    // refused. The peer's 40000 lies 25536 steps behind its earlier 0 by that count, yet it is
    // expected to be accepted, after a notice from the other sender has come between.
    const std::vector<Step> steps = {
        {kPeerSsrc, 65535, QRTP_ERR_NOERR},
        {kPeerSsrc, 0, QRTP_ERR_NOERR},
        {kPeerSsrc, 0, QRTP_ERR_OUT_OF_ORDER},
        {kPeerSsrc, 65535, QRTP_ERR_OUT_OF_ORDER},
        {kOther, 65535, QRTP_ERR_NOERR},
        {kPeerSsrc, 40000, QRTP_ERR_NOERR},
        // Half the range apart, the smaller number is the newer one.
        {kPeerSsrc, 7232, QRTP_ERR_NOERR},
        {kPeerSsrc, 40000, QRTP_ERR_OUT_OF_ORDER},
    };
    // Each notice carries its own sequence number as the only speaker, so the sink's list shows
    // which ones were let through.
    for (const Step& step : steps)
        EXPECT_EQ(ReceivePSFB(Asno(step.sender, step.sequence, {step.sequence})), step.result) << step.sequence;
    // Also shows that the refused 40000 did not become the last number: 7233 is one step after
    // 7232, but 32769 steps after 40000, which is more than half the range.
    EXPECT_EQ(ReceivePSFB(Asno(kPeerSsrc, 7233, {})), QRTP_ERR_NOERR);

    const std::scoped_lock lock(sink.mutex);
    const std::vector<std::vector<uint32_t>> expected = {{65535}, {0}, {65535}, {40000}, {7232}, {}};
    EXPECT_EQ(sink.activeSpeakers, expected);
}

TEST_F(AppFeedbackTest, AnActiveSpeakerNoticeWithoutASinkFindsNoObject)
{
    handler->SetSink(nullptr);
    EXPECT_EQ(ReceivePSFB(Asno(kPeerSsrc, 1, {7})), QRTP_ERR_NO_OBJECT);
}

TEST_F(AppFeedbackTest, DelayReportsReachTheirStreamOnlyBesideAPlausibleOne)
{
    // Adds receive statistics for the peer, where the handler stores the report; the session's own
    // AddRemote would only set FIR numbers.
    const auto stats = session->streams.AddRemote(kPeerSsrc);
    const Bytes country = TextBytes("US");
    handler->SetClientInfo(7, country.data(), static_cast<uint32_t>(country.size()));
    const auto report = [](uint32_t ssrc, uint16_t traversalDelayMs) {
        RTCPFeedbackE2EDInfo info;
        info.ssrc = ssrc;
        RTCPFeedbackE2EDHop hop;
        hop.traversalDelayMs = traversalDelayMs;
        hop.roundTripTimeMs = 20;
        info.hops.push_back(hop);
        return info;
    };
    // Expects success for every packet, since implausible delays are traced and do not turn into
    // an error result.
    const auto receive = [&](std::vector<RTCPFeedbackE2EDInfo> reports) {
        CPSFBPacket packet;
        EXPECT_TRUE(EncodeE2EDFeedback(kPeerSsrc, kLocalSsrc, reports, packet));
        EXPECT_EQ(ReceivePSFB(packet), QRTP_ERR_NOERR);
    };

    CTraceCapture traces;
    receive({report(kPeerSsrc, 3001)});
    EXPECT_TRUE(traces.Contains("HandleHandlePSFBPacketE2ED e2ed: abnormal E2ED fci packet,"));
    EXPECT_EQ(stats->GetE2EDReport().recvTickMs, 0U) << "no plausible report: the monitor is not told";

    // The first report is over the limit and names an SSRC without statistics; the second is
    // exactly at the limit of 3000 ms and must be stored.
    receive({report(0xF00D, 3001), report(kPeerSsrc, 3000)});
    const E2EDReport stored = stats->GetE2EDReport();
    EXPECT_EQ(stored.recvTickMs, NowMs());
    ASSERT_EQ(stored.hops.size(), 2U) << "the peer's hop and this client's";
    EXPECT_EQ(stored.hops[0].traversalDelayMs, 3000);
    EXPECT_EQ(stored.hops[1].nodeType, 7);
    // Compares two characters only, so the check does not depend on what follows them in the
    // array.
    EXPECT_EQ(std::string(stored.hops[1].location.data(), 2), "US");
}

// Notes which kind of message arrived and its length; the remaining methods are there to satisfy
// the interface.
class CFakeResponser final : public ISimulcastResponse {
public:
    Result SetMaxChannels(uint16_t /*count*/) override { return QRTP_ERR_NOERR; }
    Result RegisterPolicyId(uint8_t /*sourceId*/, int32_t /*policyType*/, uint16_t /*policyId*/) override
    {
        return QRTP_ERR_NOERR;
    }
    Result HandleSCR(const uint8_t* /*fci*/, uint16_t length) override
    {
        received.push_back({"SCR", length});
        return kAnswer;
    }
    Result HandleSCAAck(const uint8_t* /*fci*/, uint16_t length) override
    {
        received.push_back({"SCA-Ack", length});
        return kAnswer;
    }
    Result Announce(const SubsessionAnnounceInfo& /*info*/, bool /*ack*/) override { return QRTP_ERR_NOERR; }
    uint32_t GetMessageCount(uint32_t /*index*/) override { return 0; }
    Result EnableSorvikSCR(bool /*enable*/) override { return QRTP_ERR_NOERR; }

    // Unlike any result the test expects from the handler itself, so seeing it proves that the
    // responser's answer was passed on.
    static constexpr Result kAnswer = 0x1234;
    std::vector<std::pair<std::string, uint16_t>> received;
};

class CFakeResult final : public ISimulcastResult {
public:
    Result HandleSCA(const uint8_t* /*fci*/, uint16_t length) override
    {
        lengths.push_back(length);
        return QRTP_ERR_NOERR;
    }
    std::vector<uint16_t> lengths;
};

TEST_F(AppFeedbackTest, SubsessionMessagesGoToTheirPartyWhileItLives)
{
    // The sixth byte holds the type in its high half and the version in its low half: type 3 gives
    // 0x31. The FCI is 12 bytes, and the parties are told that full length, name included.
    const auto message = [](uint8_t type) {
        constexpr uint8_t kVersion = 1;
        return AppFeedback({'M', 'S', 'T', 'R', 0, static_cast<uint8_t>(type << 4 | kVersion), 0, 1, 9, 9, 9, 9});
    };
    EXPECT_EQ(ReceivePSFB(message(1)), QRTP_ERR_NO_OBJECT) << "no responser yet";

    auto responser = std::make_shared<CFakeResponser>();
    auto result = std::make_shared<CFakeResult>();
    handler->SetSimulcastResponser(responser);
    handler->SetSimulcastRequester({}, result);
    EXPECT_EQ(ReceivePSFB(message(1)), CFakeResponser::kAnswer);
    EXPECT_EQ(ReceivePSFB(message(3)), CFakeResponser::kAnswer);
    EXPECT_EQ(ReceivePSFB(message(2)), QRTP_ERR_NOERR);
    EXPECT_EQ(ReceivePSFB(message(9)), QRTP_ERR_INVALID_PACKET);
    const auto expected = std::vector<std::pair<std::string, uint16_t>>{{"SCR", 12}, {"SCA-Ack", 12}};
    EXPECT_EQ(responser->received, expected);
    EXPECT_EQ(result->lengths, std::vector<uint16_t>{12});

    // The test holds the only owning pointer, so this destroys the object. The handler must not
    // keep it alive, and has to answer that there is none instead of calling it.
    result.reset();
    EXPECT_EQ(ReceivePSFB(message(2)), QRTP_ERR_NO_OBJECT);
}

TEST_F(AppFeedbackTest, SendsSubsessionMessagesPaddedAndNeverFails)
{
    // The sink refuses the send, but the caller is still told that it went well.
    sink.sendResult = QRTP_ERR_WRONG_STATE;
    const Bytes fci = {'M', 'S', 'T', 'R', 1};
    EXPECT_EQ(handler->SendRTCP_PSFB_AFB(fci.data(), static_cast<uint16_t>(fci.size())), QRTP_ERR_NOERR);
    // An empty message also succeeds, but sends nothing, which is why only one compound is found
    // below.
    EXPECT_EQ(handler->SendRTCP_PSFB_AFB(fci.data(), 0), QRTP_ERR_NOERR);
    const std::scoped_lock lock(sink.mutex);
    ASSERT_EQ(sink.sent.size(), 1U);
    // The 5 bytes are padded to 8, and 12 bytes of header and SSRCs make 20. The first byte 0x8F
    // is version 2 with message type 15 and a clear padding bit, so the fill counts as part of the
    // FCI.
    EXPECT_EQ(sink.sent[0].size(), 20U);
    EXPECT_EQ(sink.sent[0][0], 0x8F);
    EXPECT_EQ(sink.sent[0][1], RTCP_PSFB);
}

TEST_F(AppFeedbackTest, ClientInformationTakesACountryIdOfUpToSixBytes)
{
    CTraceCapture traces;
    const Bytes six = TextBytes("ABCDEF");
    handler->SetClientInfo(3, six.data(), 6);
    EXPECT_EQ(traces.Texts("countryID:").size(), 1U);
    // The text right behind the id is matched too, so a cut or overlong id would not pass.
    EXPECT_NE(traces.Texts("countryID:")[0].find(",countryID:ABCDEF ["), std::string::npos);

    const Bytes seven = TextBytes("ABCDEFG");
    // One byte over the limit is refused; the method's only sign of that here is the error trace
    // with the length and the node type.
    handler->SetClientInfo(5, seven.data(), 7);
    EXPECT_TRUE(traces.Contains(kTraceError, "CRTCPHandler::SetClientInfo, invalid countryIDLen:7nodetype=5"));
}

} // namespace
} // namespace qrtp::test
