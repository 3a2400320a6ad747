/*
 * Joins a retransmission encoder and a decoder through two simulated links, one for packets and
 * one for retransmission requests, and drives them in virtual time. Run sends numbered media
 * packets, hands the decoder what the forward link delivers, carries its requests back and lets
 * the encoder send copies over the same forward link. Maps keyed by the media packet's sequence
 * number record what was sent, delivered, requested and copied. The tests read these records once
 * Run has returned.
 */
#include "config/config_store.h"
#include "fake_recovery_session.h"
#include "packet/rtp_extension_codecs.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "recovery/rtx_decoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "support/blocks.h"
#include "support/link.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qrtp {
namespace {

using test::Bytes;

constexpr uint8_t kMediaPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kMediaSsrc = 0x3333;
constexpr uint32_t kClockRate = 90'000;
constexpr uint32_t kMediaIntervalMs = 20;
// Must divide the media interval and the 20 ms request interval, because Run finds both moments
// with a modulo on a time that grows by this step.
constexpr uint32_t kStepMs = 5;
constexpr uint32_t kRttMs = 100;
constexpr uint32_t kMapCallId = 4242;
// Close below the 16-bit limit, so that longer runs cross the wrap: after 136 packets, 65400 + 136
// = 65536 becomes 0.
constexpr uint16_t kFirstSeq = 65'400;
constexpr uint16_t kReceiverMaxRetry = CRTXDecoderManager::kMaxRetry;
constexpr uint32_t kExpirationMs = 1000;
constexpr uint8_t kProbingPaddingBytes = 250;

struct Nack {
    uint32_t ssrc;
    std::vector<uint16_t> seqs;
};

/// The sequence number and payload type of a packet on the forward link, and those of the original inside an RTX
/// packet.
struct Seen {
    uint16_t seq = 0;
    bool isRtx = false;
};

// An RTX packet carries a whole RTP packet as its payload, so the call repeats on that payload and
// returns the original's number with isRtx set. Bytes that cannot be parsed give the defaults,
// number 0 and not RTX.
Seen Inspect(const Bytes& bytes)
{
    CCmMessageBlock view = CCmMessageBlock::View(bytes);
    CRTPPacketLazy packet;
    if (packet.Bind(view) != QRTP_ERR_NOERR)
        return {};
    if (packet.GetPayloadType() != kRtxPayloadType)
        return {packet.GetSequenceNumber(), false};
    const Bytes original(packet.GetPayloadData(), packet.GetPayloadData() + packet.GetPayloadLength());
    return {Inspect(original).seq, true};
}

/// Both managers of a session pair, joined by a lossy, delayed link each way, on the virtual clock.
class RtxManagersLoop : public test::CVirtualClockTest, public testing::WithParamInterface<uint32_t> {
protected:
    RtxManagersLoop()
        : test::CVirtualClockTest(test::BeforeTickWrapUs(3000)),
          m_forward({.delayMs = 40, .jitterMs = 10, .lossRatio = 0.1}, 21),
          m_backward({.delayMs = 40, .jitterMs = 5, .lossRatio = 0.05}, 22)
    {
        // The call id and the toggle are in place before the decoder is created, so it cannot look
        // them up too early.
        m_receiving->callId = GetParam();
        if (GetParam() == kMapCallId)
            qmeStore::SetFeatureToggle(kMapCallId, qmeStore::QmeFeatureToggleID::MapBasedNackGenerator,
                                       ConfigData::FromBool(true));
        const RTXInfo rtxInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 1000};
        // Stands in for the session's send function: it packs the copy, records it and puts it on
        // the forward link, where it can be lost like media.
        m_encoder = std::make_shared<CRTXEncoderManager>(m_sending, rtxInfo, kClockRate,
                                                         [this](CRTPPacket& packet, CRTPPacketMetaInfo& meta) {
                                                             EXPECT_TRUE(meta.isRtx);
                                                             // The session stamps it like any packet it sends.
                                                             AddRovaTimestamp(packet);
                                                             CCmMessageBlock block;
                                                             EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
                                                             Bytes bytes = test::ToBytes(block);
                                                             if (packet.HasPadding()) {
                                                                 ++m_padded;
                                                                 // RTP stores the padding length in the last byte of
                                                                 // a padded packet.
                                                                 EXPECT_EQ(bytes.back(), kProbingPaddingBytes);
                                                             }
                                                             // Counted under the original's number and before the
                                                             // link, so copies that get lost count too.
                                                             ++m_copies[Inspect(bytes).seq];
                                                             // Read before the bytes are moved into the link.
                                                             const auto size = static_cast<int32_t>(bytes.size());
                                                             m_forward.Send(std::move(bytes), NowMs());
                                                             return size;
                                                         });
        // Receives the originals that the decoder restores. They share m_delivered with the media
        // that arrives directly, so a packet that comes out both ways shows a count of 2.
        m_decoder = std::make_shared<CRTXDecoderManager>(m_receiving, rtxInfo, kClockRate,
                                                         [this](uint32_t ssrc, CCmMessageBlock& packet, bool) {
                                                             EXPECT_EQ(ssrc, kMediaSsrc);
                                                             const Bytes bytes = test::ToBytes(packet);
                                                             const uint16_t seq = Inspect(bytes).seq;
                                                             EXPECT_EQ(bytes, m_sent[seq]) << seq;
                                                             ++m_delivered[seq];
                                                             ++m_restored;
                                                         });
        m_encoder->EnableRtx(true);
        // Both managers are told 100 ms; the two link delays of 40 ms make 80 ms before jitter.
        m_encoder->UpdateNetworkStatus({.bandwidth = 125'000, .rttMs = kRttMs}, false, false);
        m_decoder->UpdateRTT(kRttMs);
    }

    // The toggle is stored per call outside the fixture and would otherwise outlast the test.
    ~RtxManagersLoop() override { qmeStore::RemoveCall(kMapCallId); }

    static void AddRovaTimestamp(CRTPPacket& packet)
    {
        // The time is in units of 100 microseconds, so 1 ms counts as 10.
        const RTPHeaderExtTimestamp100usInfo time{packet.GetSequenceNumber(), NowMs() * 10};
        uint8_t element[16];
        // Goes in as the size of the buffer and is then used as the length of the element.
        uint8_t length = sizeof(element);
        RTPHeaderExtTimestamp100usBuilder(RTPEXT_Timestamp100us, &time, element, &length);
        EXPECT_EQ(packet.AddExtensionElement(test::CFakeRecoverySession::kRovaExtId, element, length), QRTP_ERR_NOERR);
    }

    Bytes MakeMedia(uint16_t seq)
    {
        CRTPPacket packet;
        packet.SetSSRC(kMediaSsrc);
        packet.SetPayloadType(kMediaPayloadType);
        packet.SetSequenceNumber(seq);
        packet.SetTimestamp(NowMs() * (kClockRate / 1000));
        // Must follow SetSequenceNumber, because the element contains the packet's number.
        AddRovaTimestamp(packet);
        Bytes payload(300);
        for (uint8_t& byte : payload)
            byte = static_cast<uint8_t>(m_random());
        packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
        CCmMessageBlock block;
        EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
        return test::ToBytes(block);
    }

    void SendMedia()
    {
        // The size of m_sent is the count of packets sent so far, so each packet must add exactly
        // one entry and nothing else may add any.
        const auto seq = static_cast<uint16_t>(kFirstSeq + m_sent.size());
        Bytes bytes = MakeMedia(seq);
        m_sent[seq] = bytes;
        const CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(bytes);
        EXPECT_EQ(m_encoder->CacheOrigPacket(kMediaSsrc, seq, *block, 0, rtx::kMediaPacket), QRTP_ERR_NOERR);
        m_forward.Send(std::move(bytes), NowMs());
    }

    // Each step sends, delivers forward, collects requests, delivers them back and then advances
    // the clock. After the last packet it goes on for about twice the request age limit, so that
    // open requests can end: 500 packets take 500 * 20 + 2000 = 12000 ms.
    void Run(size_t packets)
    {
        const uint32_t durationMs = static_cast<uint32_t>(packets) * kMediaIntervalMs + 2 * kExpirationMs;
        for (uint32_t elapsedMs = 0; elapsedMs < durationMs; elapsedMs += kStepMs) {
            if (elapsedMs % kMediaIntervalMs == 0 && m_sent.size() < packets) {
                SendMedia();
                Probe();
            }
            m_forward.Deliver(NowMs(), [&](const Bytes& bytes) {
                // Media is counted here because the decoder's callback counts only restored
                // packets. The decoder still gets every packet below, media included.
                if (!Inspect(bytes).isRtx)
                    ++m_delivered[Inspect(bytes).seq];
                CCmMessageBlock view = CCmMessageBlock::View(bytes);
                m_decoder->ReceivedRtpPacket(view, rtx::kRecvOrdinary);
            });
            if (elapsedMs % 20 == 0)
                CollectNacks();
            m_backward.Deliver(NowMs(), [&](const Nack& nack) {
                m_encoder->FeedbackReceived(nack.ssrc, nack.seqs);
                // Sends until nothing more goes out, so the answers to a request leave in the same
                // step.
                while (m_encoder->SendNextRtxPacket(false) > 0) {
                }
            });
            AdvanceMs(kStepMs);
        }
    }

    void Probe()
    {
        // Zero, the default, turns probing off.
        if (m_probingBytes == 0)
            return;
        m_encoder->GenerateRtxForProbing(m_probingBytes);
        while (m_encoder->SendNextRtxPacket(true) > 0) {
        }
    }

    void CollectNacks()
    {
        std::map<uint32_t, std::vector<uint16_t>> lists;
        if (!m_decoder->GetRtxNackSeqs(lists))
            return;
        for (auto& [ssrc, seqs] : lists) {
            // The times are noted before the list is moved away, and also for requests that the
            // backward link then loses.
            for (const uint16_t seq : seqs)
                m_requests[seq].push_back(NowMs());
            m_backward.Send({ssrc, std::move(seqs)}, NowMs());
        }
    }

    // Times are unsigned, so the differences stay right when the tick wraps: from 0xFFFFFFF0 to
    // 0x60 is 0x70, or 112 ms. A span below 1000 ms with gaps of at least 100 ms also leaves room
    // for 10 requests at most.
    void ExpectRequestsWithinLimits()
    {
        for (const auto& [seq, times] : m_requests) {
            SCOPED_TRACE(testing::Message() << "seq " << seq);
            EXPECT_LE(times.size(), kReceiverMaxRetry);
            EXPECT_LT(times.back() - times.front(), kExpirationMs);
            for (size_t i = 1; i < times.size(); ++i)
                EXPECT_GE(times[i] - times[i - 1], kRttMs);
        }
        // The sender serves three rounds of a packet at most: one, two and three copies.
        for (const auto& [seq, copies] : m_copies)
            EXPECT_LE(copies, 6u) << seq;
    }

    // The fixed seed gives the same payloads in each run; random bytes make a mix-up of two
    // packets show in the comparison.
    std::mt19937 m_random{9};
    test::CLink<Bytes> m_forward;
    test::CLink<Nack> m_backward;
    std::shared_ptr<test::CFakeRecoverySession> m_sending = std::make_shared<test::CFakeRecoverySession>();
    std::shared_ptr<test::CFakeRecoverySession> m_receiving = std::make_shared<test::CFakeRecoverySession>();
    std::shared_ptr<CRTXEncoderManager> m_encoder;
    std::shared_ptr<CRTXDecoderManager> m_decoder;
    std::map<uint16_t, Bytes> m_sent;
    std::map<uint16_t, uint32_t> m_delivered;
    std::map<uint16_t, std::vector<uint32_t>> m_requests;
    std::map<uint16_t, uint32_t> m_copies;
    size_t m_restored = 0;
    uint32_t m_probingBytes = 0;
    size_t m_padded = 0;
};

// Runs each test once with the toggle set for the call and once with a call id that has none.
INSTANTIATE_TEST_SUITE_P(, RtxManagersLoop, testing::Values(0xFFFFFFFF, kMapCallId),
                         [](const auto& callId) { return callId.param == kMapCallId ? "Map" : "Ring"; });

TEST_P(RtxManagersLoop, RestoresLostPacketsByteForByteAndDeliversEachOnce)
{
    Run(500);
    size_t missing = 0;
    for (const auto& [seq, bytes] : m_sent) {
        // Looking up a packet that never arrived adds a count of 0, which the next line takes as
        // missing.
        EXPECT_LE(m_delivered[seq], 1u) << seq;
        missing += m_delivered[seq] == 0 ? 1 : 0;
    }
    // A loss of 0.1 over 500 packets is about 50 lost originals, so the bound leaves room for
    // chance.
    EXPECT_GT(m_restored, 30u);
    EXPECT_LE(missing, 2u);
    ExpectRequestsWithinLimits();
}

TEST_P(RtxManagersLoop, EndsTheRequestsForAPacketThatNeverArrives)
{
    // Only the delay is named, so jitter and loss take the profile's defaults. The check for a
    // single requested number relies on no other packet being missed.
    m_forward.SetProfile({.delayMs = 40});
    m_backward.SetProfile({.delayMs = 40});
    const auto lost = static_cast<uint16_t>(kFirstSeq + 10);
    // Inspect reports the original's number for a copy as well, so the media packet and all its
    // retransmissions are dropped.
    m_forward.DropIf([&](const Bytes& bytes) { return Inspect(bytes).seq == lost; });
    Run(100);
    EXPECT_EQ(m_delivered[lost], 0u);
    EXPECT_FALSE(m_requests[lost].empty());
    EXPECT_EQ(m_requests.size(), 1u);
    // Three rounds at the sender; the receiver asks on until its age limit.
    EXPECT_EQ(m_copies[lost], 6u);
    ExpectRequestsWithinLimits();
}

TEST_P(RtxManagersLoop, RestoresPaddedProbingCopiesByteForByteAndDeliversEachOnce)
{
    // In order, so that a copy never overtakes its original.
    m_forward.SetProfile({.delayMs = 40, .lossRatio = 0.1});
    m_probingBytes = 700; // two copies of the newest packets, each short enough to be padded
    Run(300);
    // Probe runs once after each media packet and must give two padded copies each time, from the
    // first packet on. A padded answer to a request would push the count above 600.
    EXPECT_EQ(m_padded, 2 * 300u);
    size_t missing = 0;
    for (const auto& [seq, bytes] : m_sent) {
        // Copies also arrive for originals that were not lost; if the decoder put those out, the
        // count would reach 2.
        EXPECT_LE(m_delivered[seq], 1u) << seq;
        missing += m_delivered[seq] == 0 ? 1 : 0;
    }
    EXPECT_GT(m_restored, 20u);
    EXPECT_LE(missing, 2u);
}

} // namespace
} // namespace qrtp
