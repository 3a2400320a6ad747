// The session's send path for FEC and RTX packets: the send-time header extensions, the order of repair and SRTP,
// and the record that every packet leaves behind.

#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "qrtp/rtp_packet.h"
#include "recovery/rtx_encoder_manager.h"
#include "session/rtp_session_client.h"
#include "support/media_transport.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qrtp {
namespace {

// The three identifiers differ from each other and lie between 1 and 14, the range that a one-byte
// header extension can carry.
constexpr uint8_t kRovaId = 3;
constexpr uint8_t kTwccId = 5;
constexpr uint8_t kAbsSendTimeId = 7;
/// What SRTP with AES_CM_128_HMAC_SHA1_80 adds to each RTP packet.
constexpr size_t kSrtpTagBytes = 10;

// Builds the URI from the host that the library reports, so the tests follow the configured host
// instead of repeating it.
std::string LibraryUri(const char* path)
{
    return "http://" + GetRTPExtensionUriHosts().library + path;
}

/// An audio session whose outbound header extensions and transport the test chooses.
class SessionSend : public test::CVirtualClockTest {
protected:
    // Takes a reference that the destructor gives back. The session is held through its interface,
    // and the cast gives access to the calls that only the implementation has.
    SessionSend()
    {
        QRTPInit();
        QRTPSessionParams params;
        params.sessionType = QRTP_SESSION_AUDIO;
        m_interface = QRTPCreateRTPSessionClient(params, false);
        m_interface->IncreaseReference();
        m_session = dynamic_cast<CRTPSessionClient*>(m_interface);
        m_session->SetMediaTransport(&m_transport);
    }
    ~SessionSend() override
    {
        // Ends the mocked tick that a test may have set, so that it does not carry over into the
        // next one. The session is released in this body, before the transport member it was given
        // is destroyed.
        set_mock_time(timer_fact<tick_policy>::kMockTimeDisabled);
        m_interface->DecreaseReference();
    }

    // An ASSERT that fails in here leaves only this helper, and the calling test goes on. The same
    // holds for EnableSrtp().
    void RegisterSendTimeExtensions()
    {
        const RTPExtensionUriHosts hosts = GetRTPExtensionUriHosts();
        ASSERT_EQ(m_session->RegisterRTPExtensionId(LibraryUri("/timestamp#100us").c_str(), kRovaId, STREAM_OUT), 0);
        const std::string twcc =
            "http://" + hosts.transportWide + "/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
        ASSERT_EQ(m_session->RegisterRTPExtensionId(twcc.c_str(), kTwccId, STREAM_OUT), 0);
        const std::string absSendTime = "http://" + hosts.experiments + "/experiments/rtp-hdrext/abs-send-time";
        ASSERT_EQ(m_session->RegisterRTPExtensionId(absSendTime.c_str(), kAbsSendTimeId, STREAM_OUT), 0);
    }

    void EnableSrtp()
    {
        CryptoConfiguration config;
        // The 30 bytes are a 16-byte AES-128 master key followed by a 14-byte salt. The
        // configuration only points at them, and they live as long as the fixture.
        config.masterKey = m_key.data();
        config.keyLength = static_cast<uint32_t>(m_key.size());
        ASSERT_EQ(m_session->SetOutboundSecurityConfiguration(&config), QRTP_ERR_NOERR);
    }

    static CRTPPacket RepairPacket(uint32_t ssrc, uint16_t sequence, size_t payloadBytes,
                                   RTPExtensionProfileID profile = kRtpOneByteProfile)
    {
        CRTPPacket packet(profile);
        packet.SetSSRC(ssrc);
        packet.SetSequenceNumber(sequence);
        packet.SetPayloadType(97);
        packet.SetTimestamp(1234);
        // The filling matters: the top two bits of 0x5A are 01, so read as an RTP packet the
        // payload has version 1 and is refused where the session looks inside.
        const std::vector<uint8_t> payload(payloadBytes, 0x5A);
        packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
        return packet;
    }

    /// What the transport got as RTP; reports may go out beside it.
    std::vector<test::SentPackage> SentRtp() const
    {
        // Keeps the order of sending, so back() is the latest RTP packet and an index matches the
        // order of the calls.
        std::vector<test::SentPackage> rtp;
        for (test::SentPackage& package : m_transport.Sent())
            if (package.format == PACKAGE_FORMAT_RTP)
                rtp.push_back(std::move(package));
        return rtp;
    }

    /// The last RTP package that the transport got, parsed.
    CRTPPacket LastSent() const
    {
        const auto sent = SentRtp();
        // EXPECT, because ASSERT cannot be used in a function that returns a value. With nothing
        // sent, the caller gets a default packet without extension elements.
        EXPECT_FALSE(sent.empty());
        CRTPPacket packet;
        if (!sent.empty()) {
            const std::vector<uint8_t>& bytes = sent.back().bytes;
            CCmMessageBlock block(static_cast<uint32_t>(bytes.size()), bytes.data());
            // The block is given its bytes with the write pointer still at the start. Moving it
            // past them makes them count as content for Unpack().
            block.AdvanceTopLevelWritePtr(static_cast<uint32_t>(bytes.size()));
            EXPECT_EQ(packet.Unpack(block), QRTP_ERR_NOERR);
        }
        return packet;
    }

    // An element that is absent gives an empty vector, which tests use as "not on the wire". The
    // bytes are copied, so the packet may be a temporary, as in Element(LastSent(), id).
    static std::vector<uint8_t> Element(const CRTPPacket& packet, uint8_t id)
    {
        const uint8_t* data = nullptr;
        uint8_t length = 0;
        if (packet.GetExtensionElement(id, data, length) != QRTP_ERR_NOERR)
            return {};
        return {data, data + length};
    }

    IRTPSessionClient* m_interface = nullptr;
    CRTPSessionClient* m_session = nullptr;
    test::CFakeMediaTransport m_transport;
    std::array<uint8_t, 30> m_key{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
};

TEST_F(SessionSend, RepairPacketsCarryTheSendTimeElementsAndShareOneTransportWideCounter)
{
    RegisterSendTimeExtensions();
    // 1 s on the microsecond tick is 262144 (0x040000) in 6.18 fixed point.
    set_mock_time(1'000'000);
    CRTPPacket rtx = RepairPacket(0x1111, 40, 100);
    CRTPPacketMetaInfo meta;
    const int32_t sent = m_session->TrySendRtxPacket(rtx, meta);
    ASSERT_GT(sent, 0);
    // The result of a send is the full size on the wire, added header extensions included.
    EXPECT_EQ(static_cast<size_t>(sent), SentRtp().back().bytes.size());

    const CRTPPacket first = LastSent();
    EXPECT_EQ(Element(first, kAbsSendTimeId), (std::vector<uint8_t>{0x04, 0x00, 0x00}));
    // The transport-wide count starts at 1. It belongs to the session and not to the SSRC: the FEC
    // packet below has another SSRC and takes 2.
    EXPECT_EQ(Element(first, kTwccId), (std::vector<uint8_t>{0x00, 0x01}));
    // A zero byte, the packet's own sequence number (40) and the time in 100 us (1000 ms: 10000 = 0x2710).
    EXPECT_EQ(Element(first, kRovaId), (std::vector<uint8_t>{0x00, 0x00, 0x28, 0x00, 0x00, 0x27, 0x10}));

    RTPPacketPtr fec(new CRTPPacket(RepairPacket(0x2222, 7, 60)));
    ASSERT_GT(m_session->TrySendFecPacket(fec, meta), 0);
    EXPECT_EQ(Element(LastSent(), kTwccId), (std::vector<uint8_t>{0x00, 0x02}));
    // The package is marked as FEC beside its bytes, so the transport can tell its kind without
    // parsing it.
    EXPECT_EQ(SentRtp().back().frameInfo->frameKind, FRAME_KIND_FEC);
}

TEST_F(SessionSend, AtTheDetailedLevelAnRtxPacketMustCarryAWholeRtpPacket)
{
    // Capturing at the verbose level also makes the session parse the payload of RTX packets. The
    // other tests send the same 0x5A filling as RTX without being refused.
    const test::CTraceCapture trace(kTraceVerbose);
    CRTPPacketMetaInfo meta;
    CRTPPacket empty = RepairPacket(0x1111, 1, 0);
    // A result of 0 means that nothing was sent. An empty payload has no inner packet to read,
    // which gives the null pointer code.
    EXPECT_EQ(m_session->TrySendRtxPacket(empty, meta), 0);
    // The line comes once in 100 times, so only the first refusal shows its code.
    EXPECT_EQ(
        trace.Count("CRTPSessionClient::TrySendRtxPacket, invalid packet, rv=" + std::to_string(QRTP_ERR_NULL_POINTER)),
        1U);
    CRTPPacket garbage = RepairPacket(0x1111, 2, 50); // its first byte gives RTP version 1
    EXPECT_EQ(m_session->TrySendRtxPacket(garbage, meta), 0);
    EXPECT_TRUE(SentRtp().empty());

    CCmMessageBlock original;
    ASSERT_EQ(RepairPacket(0x2222, 77, 40).Pack(original), QRTP_ERR_NOERR);
    // The payload is replaced by a packed RTP packet, so the check finds a valid inner header and
    // the packet goes out.
    CRTPPacket rtx = RepairPacket(0x1111, 3, 0);
    rtx.SetPayload(original);
    EXPECT_GT(m_session->TrySendRtxPacket(rtx, meta), 0);
    // The line prints decimal numbers: 4369 is 0x1111, the SSRC of the RTX packet, and 8738 is
    // 0x2222, that of the packet inside.
    EXPECT_EQ(trace.Count("CRTPSessionClient::TrySendRtxPacket, rtxssrc=4369, rtxseq=3, ssrc=8738, seq=77, p_type=97"),
              1U);
}

TEST_F(SessionSend, WithoutIdentifiersOrRoomRepairPacketsGoOutWithoutElements)
{
    const test::CTraceCapture trace(kTraceWarning);
    CRTPPacket plain = RepairPacket(0x1111, 1, 50);
    CRTPPacketMetaInfo meta;
    ASSERT_GT(m_session->TrySendRtxPacket(plain, meta), 0);
    // An extension without a registered identifier is simply left out. It is not a failure, so no
    // "Failed" line may appear.
    EXPECT_FALSE(LastSent().HasExtension());
    EXPECT_EQ(trace.Count("Failed"), 0U);

    RegisterSendTimeExtensions();
    // Two rounds make each builder fail twice, while its line must appear only once.
    for (uint16_t round = 0; round < 2; ++round) {
        // The identifiers used as filling start at 20, beyond what the one-byte profile can carry,
        // so the two-byte profile is needed. Once kMaxExtensionElements are in place, the
        // send-time elements find no room, yet the packet still goes out.
        CRTPPacket full = RepairPacket(0x1111, static_cast<uint16_t>(2 + round), 50, kRtpTwoByteProfile);
        const uint8_t byte = 0;
        constexpr uint16_t kFirstOtherId = 20;
        for (uint16_t i = 0; i < CRTPPacket::kMaxExtensionElements; ++i)
            full.AddExtensionElement(kFirstOtherId + i, &byte, 1);
        ASSERT_GT(m_session->TrySendRtxPacket(full, meta), 0);
        EXPECT_TRUE(Element(LastSent(), kAbsSendTimeId).empty());
    }
    // Each builder's line comes once in 500 times, counted for the whole process.
    EXPECT_EQ(trace.Count("BuildAbsSendTimeExt: Failed to add AbsSendTime extension: extId=7"), 1U);
    EXPECT_EQ(trace.Count("BuildTWCCSequenceExt: Failed to add TWCC extension: extId=5"), 1U);
    const std::string line = trace.Texts("BuildAbsSendTimeExt: Failed to add AbsSendTime extension: extId=7").front();
    EXPECT_EQ(line.rfind("CRTPSessionClientAudio_" + m_session->Context()->GetTag() +
                             "::BuildAbsSendTimeExt: Failed to add AbsSendTime extension: extId=7 [this=",
                         0),
              0U)
        << line;
}

TEST_F(SessionSend, TheOrdersDecideWhichRepairPacketsSrtpProtects)
{
    EnableSrtp();
    COutboundConfig& outbound = m_session->Context()->GetOutboundConfig();
    // One repair packet for each kind and order. The result shows on the wire as the presence or
    // absence of the SRTP tag.
    struct Case {
        bool fec;
        uint32_t order;
        bool protectedOnWire;
    };
    // The stage named first ran first. When SRTP came first, the repair packet was made from
    // protected packets and gets no protection of its own; in the other order it was made from
    // clear ones and is protected itself.
    const Case cases[] = {
        {true, SRTP_FEC_ORDER_SRTP_FIRST, false},
        {true, SRTP_FEC_ORDER_FEC_FIRST, true},
        {false, SRTP_RTX_ORDER_RTX_FIRST, true},
        {false, SRTP_RTX_ORDER_SRTP_FIRST, false},
    };
    uint16_t sequence = 100;
    for (const Case& c : cases) {
        CRTPPacketMetaInfo meta;
        CRTPPacket packet = RepairPacket(0x3333, ++sequence, 80);
        // Taken before the send, which may change the packet. With a 12-byte fixed header and 80
        // bytes of payload it is 92, so a protected packet must report 102.
        const size_t clearBytes = packet.CalcPacketLength();
        int32_t sent = 0;
        if (c.fec) {
            // Not marked as negotiated, and still applied, because no registration in this test
            // has negotiated an order before.
            m_session->SetSrtpFecOrder(static_cast<SrtpFecOrder>(c.order), STREAM_OUT, false);
            RTPPacketPtr fec(new CRTPPacket(packet));
            sent = m_session->TrySendFecPacket(fec, meta);
        } else {
            outbound.SetSrtpRTXOrder(c.order);
            sent = m_session->TrySendRtxPacket(packet, meta);
        }
        ASSERT_GT(sent, 0) << c.fec << c.order;
        EXPECT_EQ(static_cast<size_t>(sent), clearBytes + (c.protectedOnWire ? kSrtpTagBytes : 0)) << c.fec << c.order;
    }
}

// The peer takes a repair packet that leaves outside SRTP, while SRTP authenticates, for its statistics only and never
// reports it in transport-wide feedback: a transport-wide number on it would read as a loss at both ends.
TEST_F(SessionSend, ARepairPacketOutsideSrtpTakesNoTransportWideNumber)
{
    RegisterSendTimeExtensions();
    EnableSrtp();
    COutboundConfig& outbound = m_session->Context()->GetOutboundConfig();
    struct Case {
        bool fec;
        uint32_t order;
        std::vector<uint8_t> transportWide; ///< The element on the wire, empty for none.
    };
    // The two unprotected packets stand between the protected ones, so a number wrongly spent on
    // either would make the last packet carry more than 2.
    const Case cases[] = {
        {true, SRTP_FEC_ORDER_FEC_FIRST, {0x00, 0x01}},
        {true, SRTP_FEC_ORDER_SRTP_FIRST, {}},
        {false, SRTP_RTX_ORDER_SRTP_FIRST, {}},
        {false, SRTP_RTX_ORDER_RTX_FIRST, {0x00, 0x02}},
    };
    uint16_t sequence = 200;
    for (const Case& c : cases) {
        CRTPPacketMetaInfo meta;
        CRTPPacket packet = RepairPacket(0x4444, ++sequence, 80);
        if (c.fec) {
            m_session->SetSrtpFecOrder(static_cast<SrtpFecOrder>(c.order), STREAM_OUT, false);
            RTPPacketPtr fec(new CRTPPacket(packet));
            ASSERT_GT(m_session->TrySendFecPacket(fec, meta), 0);
        } else {
            outbound.SetSrtpRTXOrder(c.order);
            ASSERT_GT(m_session->TrySendRtxPacket(packet, meta), 0);
        }
    }
    // SRTP leaves the header readable; the protected packets count on without a gap.
    const auto sent = SentRtp();
    // ASSERT, because the loop uses the index of a sent packet to find its case.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); ++i) {
        CRTPPacket packet;
        CCmMessageBlock block(static_cast<uint32_t>(sent[i].bytes.size()), sent[i].bytes.data());
        block.AdvanceTopLevelWritePtr(static_cast<uint32_t>(sent[i].bytes.size()));
        ASSERT_EQ(packet.Unpack(block), QRTP_ERR_NOERR);
        EXPECT_EQ(Element(packet, kTwccId), cases[i].transportWide) << i;
    }
}

TEST_F(SessionSend, AFecPacketKeptForRetransmissionBeforeSrtpIsKeptInTheClear)
{
    // FEC order 1 and RTX order 0: FEC packets go under SRTP, and are kept for retransmission before it.
    RegisterSendTimeExtensions();
    constexpr uint8_t kRtxPayloadType = 98;
    // RegisterRTXInfo() refuses a payload type that the codec table does not know, so the entry
    // has to be made first.
    ASSERT_EQ(m_session->RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, 48000, STREAM_OUT), QRTP_ERR_NOERR);
    RTXInfo rtxInfo;
    rtxInfo.payloadType = kRtxPayloadType;
    rtxInfo.maxBufTimeInMs = 1000;
    ASSERT_EQ(m_session->RegisterRTXInfo(&rtxInfo, STREAM_OUT), QRTP_ERR_NOERR);
    // Without this switch a sent FEC packet is not kept for retransmission, and the feedback below
    // would find nothing.
    ASSERT_EQ(m_session->EnableRTXForFEC(true), QRTP_ERR_NOERR);
    EnableSrtp();
    ASSERT_EQ(m_session->SetSrtpFecOrder(SRTP_FEC_ORDER_FEC_FIRST, STREAM_OUT, false), QRTP_ERR_NOERR);
    const auto rtx = m_session->Context()->GetOutboundConfig().GetRTXEncoderManager();
    ASSERT_NE(rtx, nullptr);

    constexpr uint32_t kFecSsrc = 0x2222;
    constexpr size_t kPayloadBytes = 60;
    RTPPacketPtr fec(new CRTPPacket(RepairPacket(kFecSsrc, 7, kPayloadBytes)));
    CRTPPacketMetaInfo meta;
    const int32_t sent = m_session->TrySendFecPacket(fec, meta);
    ASSERT_GT(sent, 0);

    // Asks for the FEC packet by its own SSRC and number, which queues a retransmission;
    // GetRtxPacket() then takes it out of the queue unsent, so it can be examined.
    rtx->FeedbackReceived(kFecSsrc, std::vector<uint16_t>{7});
    std::unique_ptr<CRTPPacket> retransmission;
    CRTPPacketMetaInfo rtxMeta;
    rtx->GetRtxPacket(retransmission, rtxMeta);
    ASSERT_NE(retransmission, nullptr);
    // The retransmission carries the FEC packet as it was before SRTP; SRTP then protects the RTX packet whole.
    EXPECT_EQ(retransmission->GetPayloadLength() + kSrtpTagBytes, static_cast<uint32_t>(sent));
    CCmMessageBlock kept(retransmission->GetPayloadLength(), retransmission->GetPayloadData());
    kept.AdvanceTopLevelWritePtr(retransmission->GetPayloadLength());
    CRTPPacket inner;
    ASSERT_EQ(inner.Unpack(kept), QRTP_ERR_NOERR);
    EXPECT_EQ(inner.GetSequenceNumber(), 7);
    const std::vector<uint8_t> payload(inner.GetPayloadData(), inner.GetPayloadData() + inner.GetPayloadLength());
    // SRTP encrypts the payload, so finding the plain 0x5A filling proves that the copy was taken
    // before it.
    EXPECT_EQ(payload, std::vector<uint8_t>(kPayloadBytes, 0x5A));
}

TEST_F(SessionSend, ASessionThatIsNotRunningRefusesToSend)
{
    CCmMessageBlock block(20);
    block.AdvanceTopLevelWritePtr(20);
    CRTPPacketMetaInfo meta;
    RTPPacketSendInfo info;
    info.length = 20;
    // Sending once while the session runs shows that these arguments are acceptable, so the
    // refusal after Uninit() is due to the state alone.
    ASSERT_EQ(m_session->SendRTPPacket(block, meta, info), QRTP_ERR_NOERR);
    m_session->Uninit();
    EXPECT_EQ(m_session->SendRTPPacket(block, meta, info), QRTP_ERR_WRONG_STATE);
    // Still the one packet from before: the refused call must not reach the transport.
    EXPECT_EQ(SentRtp().size(), 1U);
}

} // namespace
} // namespace qrtp
