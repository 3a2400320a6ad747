// Audio end to end over a lossy path with SRTP, FEC and RTX, in each of the four orders of the three.

#include "channel/rtp_channel_voip.h"
#include "fake_channel_session.h"
#include "packet/rtp_extension_codecs.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/fec_test_stream.h"
#include "recovery/rtx_decoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "security/srtp_test_support.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace qrtp::test {
namespace {

// Sends numbered audio records from one fake session to another, holds some packets back, and
// checks that FEC or RTX recovers them on whichever side of SRTP each works. Run drives it: a
// record goes through the sending channel, its FEC packets are drained, the survivors are
// delivered, and the receiver's NACKs are answered from the sender's history. Packets recovered by
// the decoder managers re-enter the receiving channel through callbacks and reach the same sink as
// the rest. The test parameter sets both orders, which must be the same on the two sessions.
constexpr CodecType kOpus = CODEC_TYPE_AUDIO_FIRST;
constexpr uint8_t kOpusPayloadType = 96;
constexpr uint32_t kClockRate = 48000;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint8_t kRovaExtensionId = 5;
constexpr uint32_t kRecords = 200;
constexpr uint32_t kFrameMs = 20;
constexpr uint32_t kRttMs = 40;
// With one repair packet to a block of one media packet, the FEC that follows a record can rebuild
// it without waiting for later media.
constexpr int32_t kRepairsPerBlock = 1;
constexpr uint32_t kBlockPackets = 1;

/// The loss of the run: FEC rebuilds the first kind, RTX restores the second, whose repair packets are lost too.
bool LostAndRebuilt(uint32_t n)
{
    // Records 2, 7 and 12 are of this kind. Record 17 meets the other test too (17 % 7 is 3), so
    // its FEC is lost as well and RTX has to bring it back.
    return n % 5 == 2;
}
bool LostWithItsRepairs(uint32_t n)
{
    // Records 3, 10, 17 and so on up to 199. Record 200 meets neither test, so when nothing is
    // refused a packet still arrives after the last loss and shows the gap.
    return n % 7 == 3;
}

// Length and content follow from n alone, so the receiving side can compute what record n must
// hold. Record 1 has 41 bytes and record 23 has 40. Byte 0 equals n, which keeps the payloads
// distinct as long as kRecords stays below 256.
Bytes Payload(uint32_t n)
{
    Bytes bytes(40 + n % 23);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(n ^ (i * 7));
    return bytes;
}

// The two numbers run opposite ways: fec 1 and rtx 0 both mean that the repair works on clear
// packets, fec 0 and rtx 1 that it works on protected ones.
struct Orders {
    uint32_t fec; ///< 1: FEC protects clear packets (before SRTP on sending, after it on receiving).
    uint32_t rtx; ///< 0: the history keeps clear packets.
    /// A session of a kind whose refused packets leave no trace: a stream transport refuses every third send, and
    /// the next packet takes the refused one's number.
    bool refusingStreamTransport = false;
};

// The member initialisers call this before the fixture's constructor body runs, so it may depend
// on the parameter only.
QRTPSessionType SessionTypeOf(const Orders& orders)
{
    return orders.refusingStreamTransport ? QRTP_SESSION_VIDEO : QRTP_SESSION_AUDIO;
}

/// An audio channel; on the refusing transport, of a video session, whose streams then keep refused numbers unused.
std::shared_ptr<CRTPChannel> MakeChannel(CFakeChannelSession& session, uint32_t channelId)
{
    if (session.Context().GetSessionType() == QRTP_SESSION_AUDIO)
        return CreateRTPChannelFactoryMethod(&session, channelId);
    session.Context().SetTransportType(TRANSPORT_TYPE_TCP);
    // Attempts whose number divides by three, such as 3 and 6, fail. The fixture carries FEC and
    // RTX packets to the receiver itself, so this does not thin out the repairs.
    session.refuseSend = [](int attempt) { return attempt % 3 == 0; };
    return std::shared_ptr<CRTPChannel>(new CRTPChannelVoIP(session, session.GetSessionContext(), channelId));
}

class RepairOrdersTest : public CVirtualClockTest, public ::testing::WithParamInterface<Orders> {
protected:
    RepairOrdersTest()
    {
        InitSrtpOnce();
        const Orders orders = GetParam();
        // Both sessions get the same orders in both directions. If the two ends differed, a packet
        // would be unprotected at the wrong stage, or its repair computed over other bytes than
        // those received.
        for (CFakeChannelSession* session : {&m_sender, &m_receiver}) {
            session->RegisterCodec(kOpus, kOpusPayloadType, kClockRate);
            CRTPSessionContext& context = session->Context();
            for (CBaseConfig* config : {static_cast<CBaseConfig*>(&context.GetInboundConfig()),
                                        static_cast<CBaseConfig*>(&context.GetOutboundConfig())}) {
                config->SetSrtpFecOrder(orders.fec, false);
                config->SetSrtpRTXOrder(orders.rtx);
                config->GetHeaderExtManager().RegisterExt(RTPEXT_Timestamp100us, kRovaExtensionId);
            }
        }
        // The sender's outbound and the receiver's inbound side take the same configuration, so
        // one can undo what the other does.
        EXPECT_EQ(m_sender.Context().SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)),
                  QRTP_ERR_NOERR);
        EXPECT_EQ(m_receiver.Context().SetInboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)),
                  QRTP_ERR_NOERR);
        SetUpSendingRepair();
        SetUpReceivingRepair();
        m_receiving->SetMediaDataSink(&m_sink);
    }

    // This body runs before the members are destroyed. The receiver's session outlives its
    // channel, because it is declared earlier, and would otherwise still hold managers whose
    // callbacks use m_receiving.
    ~RepairOrdersTest() override
    {
        // The managers' callbacks reach the channels.
        m_receiver.Context().GetInboundConfig().SetRovaDecoderManager(nullptr);
        m_receiver.Context().GetInboundConfig().SetRTXDecoderManager(nullptr);
    }

    void SetUpSendingRepair()
    {
        FECInfo fecInfo;
        fecInfo.fecPayloadType = kFecPayloadType;
        auto fec = std::make_shared<CRovaEncoderManager>(m_sender.GetSessionContext(), fecInfo, kClockRate, nullptr);
        fec->OnFecConfigChange(FixedFecConfig(kRepairsPerBlock, kBlockPackets), NowMs());
        m_sender.Context().GetOutboundConfig().SetRovaEncoderManager(fec);

        const RTXInfo rtxInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 1000};
        auto rtx = std::make_shared<CRTXEncoderManager>(
            m_sender.GetSessionContext(), rtxInfo, kClockRate, [this](CRTPPacket& packet, CRTPPacketMetaInfo&) {
                // The session's RTX send step: stamp, pack, and protect what the history kept in clear.
                const RTPHeaderExtTimestamp100usInfo time{packet.GetSequenceNumber(), NowMs() * 10};
                // The length goes in as the room in the buffer and is passed by pointer; what the
                // builder leaves there is the size of the element added below.
                uint8_t element[16];
                uint8_t length = sizeof(element);
                RTPHeaderExtTimestamp100usBuilder(RTPEXT_Timestamp100us, &time, element, &length);
                EXPECT_EQ(packet.AddExtensionElement(kRovaExtensionId, element, length), QRTP_ERR_NOERR);
                CCmMessageBlock block;
                EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
                // With order 0 the history holds clear packets, so the retransmission is protected
                // here for the first time. With order 1 the packet inside was protected before it
                // was stored, and the receiver unprotects it after RTX has restored it.
                if (GetParam().rtx == 0) {
                    EXPECT_EQ(m_sender.Context().GetCryptoSuite().ProtectRTP(block), QRTP_ERR_NOERR);
                }
                m_repairWire.push_back(ToBytes(block));
                return static_cast<int32_t>(block.GetChainedLength());
            });
        rtx->EnableRtx(true);
        rtx->UpdateNetworkStatus({.bandwidth = 125'000, .rttMs = kRttMs}, false, false);
        m_sender.Context().GetOutboundConfig().SetRTXEncoderManager(rtx);
    }

    void SetUpReceivingRepair()
    {
        FECInfo fecInfo;
        fecInfo.fecPayloadType = kFecPayloadType;
        auto fec = std::make_shared<CRovaDecoderManager>(
            m_receiver.GetSessionContext(), fecInfo, kClockRate,
            [this](uint32_t, uint32_t, uint16_t, CCmMessageBlock& packet) {
                ++m_rebuilt;
                // The flags tell the channel where the packet comes from: the first marks it as
                // rebuilt by FEC, the second as restored by RTX. The RTX callback below passes on
                // the first as it gets it, since a retransmission can itself have been rebuilt.
                m_receiving->HandleReceivedPacket(packet, true, false, false);
            },
            nullptr);
        m_receiver.Context().GetInboundConfig().SetRovaDecoderManager(fec);

        const RTXInfo rtxInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 1000};
        auto rtx =
            std::make_shared<CRTXDecoderManager>(m_receiver.GetSessionContext(), rtxInfo, kClockRate,
                                                 [this](uint32_t, CCmMessageBlock& packet, bool rebuilt) {
                                                     ++m_restored;
                                                     m_receiving->HandleReceivedPacket(packet, rebuilt, true, false);
                                                 });
        rtx->UpdateRTT(kRttMs);
        m_receiver.Context().GetInboundConfig().SetRTXDecoderManager(rtx);
    }

    /// The FEC packets that the last media packet closed, as the session sends them.
    std::vector<Bytes> TakeFecPackets()
    {
        std::vector<Bytes> packets = DrainFecPackets(*m_sender.Context().GetOutboundConfig().GetRovaEncoderManager());
        // FEC computed over clear packets is itself clear and needs SRTP before it leaves. In the
        // other order it covers packets already protected and goes out as it is.
        if (GetParam().fec == 1) {
            for (Bytes& packet : packets) {
                // SRTP appends an authentication tag in place, so the copy is made with spare room
                // behind the packet.
                CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(packet, kSpareBytes);
                EXPECT_EQ(m_sender.Context().GetCryptoSuite().ProtectRTP(*block), QRTP_ERR_NOERR);
                packet = ToBytes(*block);
            }
        }
        return packets;
    }

    void Deliver(const Bytes& packet)
    {
        EXPECT_EQ(m_receiving->ReceiveRTPData(packet.data(), static_cast<uint32_t>(packet.size()), false),
                  QRTP_ERR_NOERR);
    }

    // One NACK round trip without a network: the receiver's list of missing numbers goes straight
    // to the sender's RTX manager, whose callback fills m_repairWire. Nothing happens while the
    // receiver has nothing to ask for.
    void AnswerNacks()
    {
        std::map<uint32_t, std::vector<uint16_t>> lists;
        if (!m_receiver.Context().GetInboundConfig().GetRTXDecoderManager()->GetRtxNackSeqs(lists))
            return;
        const auto rtx = m_sender.Context().GetOutboundConfig().GetRTXEncoderManager();
        for (const auto& [ssrc, seqs] : lists)
            rtx->FeedbackReceived(ssrc, seqs);
        while (rtx->SendNextRtxPacket(false) > 0) {
        }
        // The exchange empties m_repairWire as it hands the packets over, so the next round does
        // not deliver them again.
        for (const Bytes& packet : std::exchange(m_repairWire, {}))
            Deliver(packet);
    }

    // A failed ASSERT in here ends Run alone; the calling test still goes on to its own checks.
    void Run()
    {
        for (uint32_t n = 1; n <= kRecords; ++n) {
            const Bytes payload = Payload(n);
            MediaDataRecord record;
            record.type = MEDIA_TYPE_AUDIO;
            record.codecType = kOpus;
            record.data = payload.data();
            record.size = static_cast<uint32_t>(payload.size());
            // A 20 ms frame at 48 kHz is 960 samples, so record 3 carries 2880 and the test gets 3
            // back by dividing by 960.
            record.rtpTimestamp = n * 960;
            record.captureTick = NowMs();
            if (m_sending->SendMediaData(&record) != QRTP_ERR_NOERR) {
                // A refused record is not offered again, and the clock stands still for it. The
                // next record is sent at the same virtual time.
                m_refused.insert(n);
                ASSERT_TRUE(m_sender.TakeWire().empty());
                continue;
            }
            auto media = m_sender.TakeWire();
            ASSERT_EQ(media.size(), 1U);
            m_sequences.push_back(media[0].info.sequence);
            // The 80-bit SRTP tag takes the last 10 bytes and the payload lies just before it. For
            // record 1, with 41 bytes, the span starts 51 bytes from the end; it must not show the
            // clear payload.
            EXPECT_NE(
                ToBytes(std::span(media[0].bytes).subspan(media[0].bytes.size() - payload.size() - 10, payload.size())),
                payload);
            // Drained even when the repairs are to be lost. Left in the manager, the FEC of record
            // 3 would come out with that of record 4 and be delivered after all.
            const std::vector<Bytes> repairs = TakeFecPackets();
            if (!LostAndRebuilt(n) && !LostWithItsRepairs(n))
                Deliver(media[0].bytes);
            if (!LostWithItsRepairs(n))
                for (const Bytes& repair : repairs)
                    Deliver(repair);
            AdvanceMs(kFrameMs);
            AnswerNacks();
        }
        // Another 50 rounds of 20 ms give the last losses a full second to be asked for and
        // restored.
        for (uint32_t i = 0; i < 50; ++i) {
            AdvanceMs(kFrameMs);
            AnswerNacks();
        }
    }

    // Sessions come before the channels built on them, so the channels are destroyed first.
    CFakeChannelSession m_sender{SessionTypeOf(GetParam())};
    CFakeChannelSession m_receiver{SessionTypeOf(GetParam())};
    CChannelHandle m_sending{MakeChannel(m_sender, 1)};
    CChannelHandle m_receiving{MakeChannel(m_receiver, 2)};
    CRecordingSink m_sink;
    std::vector<Bytes> m_repairWire;
    uint32_t m_rebuilt = 0;
    uint32_t m_restored = 0;
    std::set<uint32_t> m_refused;
    std::vector<uint16_t> m_sequences; ///< Of the media packets that left, in order.
};

INSTANTIATE_TEST_SUITE_P(, RepairOrdersTest,
                         ::testing::Values(Orders{1, 0}, Orders{0, 1}, Orders{0, 0}, Orders{1, 1}, Orders{1, 0, true},
                                           Orders{0, 1, true}),
                         [](const auto& test) {
                             // The suffix keeps the names unique: Orders{1, 0} gives Fec1Rtx0 and
                             // Orders{1, 0, true} gives Fec1Rtx0RefusingStreamTransport.
                             return "Fec" + std::to_string(test.param.fec) + "Rtx" + std::to_string(test.param.rtx) +
                                    (test.param.refusingStreamTransport ? "RefusingStreamTransport" : "");
                         });

TEST_P(RepairOrdersTest, EveryRecordArrivesOnceUnchangedAndUnprotectedOnce)
{
    Run();
    std::map<uint32_t, int> seen;
    for (const auto& record : m_sink.records) {
        const uint32_t n = record.rtpTimestamp / 960;
        ++seen[n];
        EXPECT_EQ(record.payload, Payload(n)) << n;
    }
    // This has to precede the loop below, where seen[n] inserts a zero entry for each number that
    // is absent and so changes the size.
    EXPECT_EQ(seen.size(), kRecords - m_refused.size());
    for (uint32_t n = 1; n <= kRecords; ++n)
        EXPECT_EQ(seen[n], m_refused.contains(n) ? 0 : 1) << n;
    EXPECT_EQ(m_refused.empty(), !GetParam().refusingStreamTransport);
    // No number is given twice, nor skipped: what was refused left no trace.
    for (size_t i = 1; i < m_sequences.size(); ++i)
        EXPECT_EQ(static_cast<uint16_t>(m_sequences[i] - m_sequences[i - 1]), 1) << i;
    EXPECT_GT(m_rebuilt, 0U);
    EXPECT_GT(m_restored, 0U);
    // A packet unprotected twice, or protected and never unprotected, would show here.
    EXPECT_EQ(m_receiver.Context().GetCryptoSuite().GetStatistics()->Snapshot(), SRTPFailureCounters{});
}

// A repair packet taken before SRTP has passed no check, and is reported so; one taken after it has.
TEST_P(RepairOrdersTest, ARepairPacketIsReportedUncheckedWhereItComesBeforeSrtp)
{
    // FEC made over protected packets has to be used before SRTP, hence 0 here, while RTX whose
    // history holds protected packets is order 1.
    const bool fecBeforeSrtp = GetParam().fec == 0;
    const bool rtxBeforeSrtp = GetParam().rtx == 1;
    Run();
    uint32_t repairs[2] = {0, 0};
    for (const RTPPacketRecvInfo& info : m_receiver.received) {
        // Media must count as checked in every order, recovered packets included, because SRTP has
        // been passed by the time they are reported.
        if (info.IsMedia()) {
            EXPECT_FALSE(info.unchecked) << info.sequence;
            continue;
        }
        ++repairs[info.fecFlag ? 0 : 1];
        EXPECT_EQ(info.unchecked, info.fecFlag ? fecBeforeSrtp : rtxBeforeSrtp) << info.sequence;
    }
    // Without these counts the loop would also pass if no repair packet had been reported.
    EXPECT_GT(repairs[0], 0U) << "FEC";
    EXPECT_GT(repairs[1], 0U) << "retransmissions";
}

} // namespace
} // namespace qrtp::test
