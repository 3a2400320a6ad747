// A whole call of every session type on both resilience interfaces, over a datagram or a stream transport, through
// the public headers alone: two sessions over a queued link on the virtual clock, with retransmission and FEC
// registered as an engine would.

#include "session/whole_media.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::CWireTap;
using test::WholeFrame;
using test::WirePacket;

// Plays a short two-way call for each mix of session type, interface, transport and security, then
// checks it from four sides: the records each engine received, the packets tapped on the way to B,
// the statistics of both sessions, and the feedback that reaches A. All configuration comes before
// the first frame, and the checks on reports need the seven seconds of virtual time that follow
// the last one. The SSRC read from the tapped packets is the key that ties the wire to the names
// and per-stream records. A second, smaller test sends game states over a lossy link and expects
// nothing but the states themselves on the wire.
constexpr uint16_t kSmallPacket = 600;
constexpr uint32_t kCsi = 0x51E5'0001;
constexpr uint32_t kFrameMs = 20;
// The RTCP packet type of a sender report.
constexpr uint8_t kSenderReport = 200;
constexpr size_t kSrtpKeyAndSaltBytes = 30;
constexpr size_t kSframeSecretBytes = 32;
constexpr uint64_t kEpoch = 1;
constexpr uint16_t kSenderBits = 8;

// Keeps each request with its channel in order of arrival, so the test can tell by index which of
// its calls caused which entry. The mutex covers callbacks that come from another thread than the
// one reading the list.
class CKeyFrameRequests final : public IRTPPayloadSpecificIndicationSink {
public:
    Result OnPictureLossIndication(uint32_t channelId, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& request) override
    {
        const std::scoped_lock lock(m_mutex);
        m_requests.emplace_back(channelId, request);
        return QRTP_ERR_NOERR;
    }
    std::vector<std::pair<uint32_t, PictureLossIndicationRecord>> Requests() const
    {
        const std::scoped_lock lock(m_mutex);
        // A copy is handed out, so the caller can walk it after the lock is released.
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<uint32_t, PictureLossIndicationRecord>> m_requests;
};

// Keeps each payload size it is told, oldest first, so a test can compare the size before a change
// with the one after it.
class CPayloadSizes final : public IRTPConfigObserver {
public:
    void OnMaxPayloadSizeChanged(uint16_t bytes) override
    {
        const std::scoped_lock lock(m_mutex);
        m_sizes.push_back(bytes);
    }
    std::vector<uint16_t> Sizes() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_sizes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_sizes;
};

struct WholeCase {
    QRTPSessionType type;
    bool freshApi;
    TransportKind transport;
    /// SRTP both ways, and SFrame over the payloads.
    bool secured;
};

// Builds the full product of the four settings: 5 types * 2 interfaces * 2 transports * 2 security
// choices = 40 cases.
std::vector<WholeCase> EveryCase()
{
    std::vector<WholeCase> cases;
    for (const auto type : {QRTP_SESSION_AUDIO, QRTP_SESSION_AUDIO_SLIDE, QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE,
                            QRTP_SESSION_GAMESTATE})
        for (const bool freshApi : {false, true})
            for (const auto transport : {TRANSPORT_KIND_DATAGRAM, TRANSPORT_KIND_STREAM})
                for (const bool secured : {false, true})
                    cases.push_back({type, freshApi, transport, secured});
    return cases;
}

void PrintTo(const WholeCase& c, std::ostream* out)
{
    *out << test::TypeName(c.type) << (c.freshApi ? " on the newer interface" : " on the older interface")
         << (c.transport == TRANSPORT_KIND_STREAM ? " over a stream" : "")
         << (c.secured ? " with SRTP and SFrame" : "");
}

class WholeCall : public test::CVirtualClockTest, public ::testing::WithParamInterface<WholeCase> {
protected:
    /// Both ends send their frames in step, then the link runs on until reports have gone both ways.
    static void Exchange(CSessionPair& pair, QRTPSessionType type, CodecType codec,
                         const std::vector<WholeFrame>& fromA, const std::vector<WholeFrame>& fromB)
    {
        size_t a = 0;
        size_t b = 0;
        // Runs until both lists are used up. If one side has fewer frames, its inner loop does
        // nothing from then on while the other side carries on.
        for (uint32_t frame = 0; a < fromA.size() || b < fromB.size(); ++frame) {
            // All pieces of one frame share this timestamp. It starts at 1000 and grows by one
            // step of the type's clock for each frame.
            const uint32_t timestamp = 1000 + frame * test::TimestampStep(type);
            // Sends pieces up to and including the one marked as last. With marks false, false,
            // true, a goes from 0 to 3 before the loop sees end and stops, so the next round
            // starts on a new frame.
            for (bool end = false; a < fromA.size() && !end; ++a) {
                end = fromA[a].lastOfFrame;
                ASSERT_EQ(test::SendFrame(pair.A(), type, fromA[a], timestamp, codec), QRTP_ERR_NOERR) << a;
            }
            for (bool end = false; b < fromB.size() && !end; ++b) {
                end = fromB[b].lastOfFrame;
                ASSERT_EQ(test::SendFrame(pair.B(), type, fromB[b], timestamp, codec), QRTP_ERR_NOERR) << b;
            }
            // The link moves on by one frame length only after both ends have sent, which keeps
            // the two directions in step.
            pair.Run(kFrameMs, 10);
        }
    }

    /// One SRTP key for both directions, and SFrame with one secret and a sender identifier for each side.
    static void Secure(CSessionPair& pair)
    {
        // The fill pattern gives 1, 8, 15 and so on up to 29 * 7 + 1 = 204, so no byte wraps and
        // no two are equal.
        std::array<uint8_t, kSrtpKeyAndSaltBytes> key{};
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<uint8_t>(i * 7 + 1);
        CryptoConfiguration crypto;
        // This is a bare pointer into the local array, so key has to stay alive through the calls
        // below that take crypto.
        crypto.masterKey = key.data();
        crypto.keyLength = static_cast<uint32_t>(key.size());
        std::array<uint8_t, kSframeSecretBytes> secret{};
        secret.fill(9);
        uint32_t senderId = 1;
        for (test::SessionEnd* end : {&pair.A(), &pair.B()}) {
            ASSERT_EQ(end->session->SetOutboundSecurityConfiguration(&crypto), QRTP_ERR_NOERR);
            ASSERT_EQ(end->session->SetInboundSecurityConfiguration(&crypto), QRTP_ERR_NOERR);
            // Both ends use the same secret, so the sender identifier is what tells them apart: A
            // gets 1 and B gets 2, both well within 8 bits.
            ASSERT_EQ(end->session->UpdateEpochKey(kEpoch, secret.data(), static_cast<uint32_t>(secret.size()), true,
                                                   senderId++, kSenderBits),
                      QRTP_ERR_NOERR);
            // The epoch is chosen only after its key has been handed over, and SFrame is switched
            // on last, when there is a key for it to use.
            ASSERT_EQ(end->session->SetUseEpoch(kEpoch), QRTP_ERR_NOERR);
            end->session->EnableSframe(true);
        }
    }

    static void ExpectSame(const std::vector<std::vector<uint8_t>>& received, const std::vector<WholeFrame>& sent)
    {
        // The count is checked first so that the loop cannot index past the end of received.
        // Comparing by position also makes a swapped pair of records a failure.
        ASSERT_EQ(received.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            ASSERT_TRUE(received[i] == sent[i].bytes)
                << "record " << i << ": " << received[i].size() << " bytes for " << sent[i].bytes.size();
    }
};

// The steps build on each other: set up both ends, exchange frames, wait for reports, check
// records, wire and statistics, and only then ask for key frames. Keeping the requests last means
// their RTCP packets do not enter the counts checked before them.
TEST_P(WholeCall, ConfiguresCarriesReportsCountsAndAsksForKeyFrames)
{
    const auto [type, freshApi, transport, secured] = GetParam();
    test::PairConfig config = test::WholeConfig(type, freshApi);
    config.rtx = true;
    config.fec = true;
    CSessionPair pair(config);
    ASSERT_NE(pair.A().channel, nullptr);
    ASSERT_NE(pair.B().channel, nullptr);
    // Placed before any traffic, so the size and clear-text checks cover everything sent towards B
    // during the call.
    CWireTap tapToB(pair.ToB());
    for (auto* end : {&pair.A(), &pair.B()}) {
        end->engine->SetKind(transport);
        // The option carries no value of its own. The kind is set on the engine first, and this
        // call then makes the session take it up.
        ASSERT_EQ(end->session->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0), QRTP_ERR_NOERR);
    }
    test::PrepareEnd(pair.A(), type);
    test::PrepareEnd(pair.B(), type);
    if (secured)
        Secure(pair);

    // Configuration that must show on the wire and at the peer.
    IRTPSessionClient& a = *pair.A().session;
    IRTPSessionClient& b = *pair.B().session;
    CPayloadSizes sizes;
    // Registered before the packet size is lowered, or the change would go unheard.
    ASSERT_EQ(a.RegisterConfigObserver(&sizes), QRTP_ERR_NOERR);
    ASSERT_EQ(a.SetMaxPacketSize(kSmallPacket), QRTP_ERR_NOERR);
    uint16_t packetSize = 0;
    ASSERT_EQ(a.GetMaxPacketSize(&packetSize), QRTP_ERR_NOERR);
    EXPECT_EQ(packetSize, kSmallPacket);
    const std::string cname = std::string("whole-") + test::TypeName(type);
    ASSERT_EQ(a.SetCName(cname.c_str()), QRTP_ERR_NOERR);
    ASSERT_EQ(pair.A().channel->UpdateCSI(kCsi), QRTP_ERR_NOERR);
    CKeyFrameRequests requests;
    a.SetPayloadSpecificIndicationSink(&requests);

    const auto fromA = test::MakeFrames(type, 60, 14);
    const auto fromB = test::MakeFrames(type, 60, 41);
    Exchange(pair, type, config.codecType, fromA, fromB);
    // A round trip is shown for a while after each report; keep the largest seen by each side.
    std::array<uint32_t, 2> rttMs{};
    // Takes 70 readings, 100 ms of virtual time apart.
    for (uint32_t elapsed = 0; elapsed < 7000; elapsed += 100) {
        pair.Run(100, 10);
        for (size_t side = 0; side < 2; ++side) {
            RTPSessionStats stats;
            (side == 0 ? a : b).GetSessionStats(stats);
            rttMs[side] = std::max(rttMs[side], stats.send.rtt);
        }
    }

    // The match is exact in number, order and content, also with SRTP and SFrame on, so what the
    // engines receive is already decrypted.
    ExpectSame(pair.B().engine->Received(), fromA);
    ExpectSame(pair.A().engine->Received(), fromB);

    // The payload size followed the packet size down, and no packet of A's is larger.
    const auto heardSizes = sizes.Sizes();
    ASSERT_EQ(heardSizes.size(), 2U);
    EXPECT_LT(heardSizes[1], heardSizes[0]);
    EXPECT_LT(heardSizes[1], kSmallPacket);
    uint32_t ssrcA = 0;
    size_t media = 0;
    for (const WirePacket& packet : tapToB.Packets()) {
        // Stands before the filter on purpose: reports and repair packets must keep to 600 bytes
        // too, including whatever encryption adds.
        EXPECT_LE(packet.bytes.size(), kSmallPacket);
        if (packet.rtcp || test::PayloadTypeOf(packet) != config.payloadType)
            continue;
        ++media;
        // In an RTP header the SSRC fills bytes 8 to 11 and the first CSRC bytes 12 to 15.
        ssrcA = test::ReadWord(packet.bytes, 8);
        // The low four bits of the first byte hold the CSRC count. This has to be 1 before byte 12
        // is read as a CSRC, since with a count of 0 other data would start there.
        ASSERT_EQ(packet.bytes[0] & 0x0FU, 1U) << "one CSRC";
        EXPECT_EQ(test::ReadWord(packet.bytes, 12), kCsi);
    }
    EXPECT_GE(media, fromA.size());
    if (secured) {
        // No piece of a frame crosses the wire in clear.
        const auto packets = tapToB.Packets();
        for (const WholeFrame& frame : fromA) {
            // The probe is bytes 8 to 23 of the frame, and 8 + 16 = 24 is the least length that
            // holds it. Shorter frames are passed over.
            if (frame.bytes.size() < 24)
                continue;
            const auto piece = frame.bytes.begin() + 8;
            for (const WirePacket& packet : packets)
                ASSERT_EQ(std::search(packet.bytes.begin(), packet.bytes.end(), piece, piece + 16), packet.bytes.end());
        }
    }
    if (test::IsVideoType(type)) {
        // The IDR slice did not fit: it left in fragments.
        EXPECT_GT(media, fromA.size());
    }

    // Reports went both ways: the peer knows A's name, and each side has a round trip.
    std::array<char, kCNameBufferSize> remote{};
    ASSERT_EQ(b.GetRemoteCName(ssrcA, remote.data()), QRTP_ERR_NOERR);
    EXPECT_EQ(std::string(remote.data()), cname);
    for (size_t side = 0; side < 2; ++side) {
        IRTPSessionClient* session = side == 0 ? &a : &b;
        // The lower bound leaves 5 ms below the nominal round trip, and the upper one leaves room
        // for processing and waiting on the link.
        EXPECT_GE(rttMs[side], 35U) << "the link's 40 ms";
        EXPECT_LE(rttMs[side], 120U);
        EXPECT_GT(session->GetRTCPPacketCount(kSenderReport, false), 0U);
        EXPECT_GT(session->GetRTCPPacketCount(kSenderReport, true), 0U);
        RTPSessionStats stats;
        ASSERT_EQ(session->GetSessionStats(stats), QRTP_ERR_NOERR);
        EXPECT_GE(stats.send.sentPackets, fromA.size());
        EXPECT_GT(stats.send.sentBytes, 0U);
        EXPECT_GE(stats.recv.recvPackets, fromB.size());
        EXPECT_GT(stats.recv.recvBytes, 0U);
        EXPECT_GT(stats.send.rtcpSentPackets, 0U);
        EXPECT_GT(stats.recv.rtcpRecvPackets, 0U);
        // No loss is configured for this link, so even a single lost packet points to wrong
        // accounting.
        EXPECT_EQ(stats.recv.lostCount, 0U);
    }

    // The per-stream records: A's sending stream, and B's record of it with the CSRC that A wrote.
    std::array<LocalVidStatsRecord, 4> local{};
    // Goes in as the room in the array, 4 records, and comes back as the number filled in.
    uint32_t localCount = static_cast<uint32_t>(local.size());
    ASSERT_EQ(pair.A().channel->GetLocalStatistics(local.data(), &localCount, false), QRTP_ERR_NOERR);
    ASSERT_EQ(localCount, 1U);
    EXPECT_EQ(local[0].ssrc, ssrcA);
    EXPECT_GE(local[0].packetsSent, media);
    EXPECT_GT(local[0].octetsSent, 0U);
    std::array<RemoteVidStatsRecord, 4> remoteStats{};
    uint32_t remoteCount = static_cast<uint32_t>(remoteStats.size());
    ASSERT_EQ(b.GetRemoteStats(remoteStats.data(), &remoteCount), QRTP_ERR_NOERR);
    // Further records may follow, but the first has to be the one for A's media stream.
    ASSERT_GE(remoteCount, 1U);
    EXPECT_EQ(remoteStats[0].ssrc, ssrcA);
    EXPECT_GE(remoteStats[0].packets, media);
    EXPECT_EQ(remoteStats[0].csrcCount, 1U);
    EXPECT_EQ(remoteStats[0].csrcs[0], kCsi);
    std::array<uint32_t, 4> io{};
    ASSERT_EQ(a.GetIOStatistics(&io[0], &io[1], &io[2], &io[3]), QRTP_ERR_NOERR);
    EXPECT_GT(io[0], 0U);
    EXPECT_GT(io[1], 0U);
    // The third counter is held against packets A sent and the fourth against those it received.
    // Both are lower bounds, because media leaves out reports and repairs.
    EXPECT_GE(io[2], media);
    EXPECT_GE(io[3], fromB.size());

    // A key-frame request from B reaches A's sink; other types send none.
    bool usedMSync = true;
    // Taken right before the request. For types without video, the total must not move during the
    // next 200 ms, so a periodic report falling into that time would fail the check as well.
    const size_t rtcpBefore = pair.B().engine->RtcpSent();
    ASSERT_EQ(b.IndicatePictureLoss(1, 0, 0, false, &usedMSync), QRTP_ERR_NOERR);
    pair.Run(200);
    const auto heard = requests.Requests();
    if (test::IsVideoType(type)) {
        EXPECT_FALSE(usedMSync);
        ASSERT_EQ(heard.size(), 1U);
        EXPECT_EQ(heard[0].first, 1U);
        EXPECT_FALSE(heard[0].second.bFir);
        ASSERT_EQ(b.EnableFIR(true), QRTP_ERR_NOERR);
        // The second request differs from the first in its fourth argument, and FIR has been
        // enabled before it; together they must show up as bFir at the sink.
        ASSERT_EQ(b.IndicatePictureLoss(1, 0, 0, true, &usedMSync), QRTP_ERR_NOERR);
        pair.Run(200);
        ASSERT_EQ(requests.Requests().size(), 2U);
        EXPECT_TRUE(requests.Requests()[1].second.bFir);
        constexpr uint32_t kAskedTimestamp = 4000;
        ASSERT_EQ(b.EnableMSync(true), QRTP_ERR_NOERR);
        // With MSync enabled, the same arguments as for FIR must now report MSync as used. The
        // timestamp, 0 in the earlier requests, is 4000 here so that its arrival at A can be
        // recognised.
        ASSERT_EQ(b.IndicatePictureLoss(1, 0, kAskedTimestamp, true, &usedMSync), QRTP_ERR_NOERR);
        EXPECT_TRUE(usedMSync);
        pair.Run(200);
        ASSERT_EQ(requests.Requests().size(), 3U);
        EXPECT_EQ(requests.Requests()[2].second.rtpTimestamp, kAskedTimestamp);
    } else {
        EXPECT_TRUE(heard.empty());
        EXPECT_EQ(pair.B().engine->RtcpSent(), rtcpBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTypeOnBothInterfaces, WholeCall, ::testing::ValuesIn(EveryCase()), [](const auto& param) {
    return std::string(test::TypeName(param.param.type)) +
           (param.param.freshApi ? "NewerInterface" : "OlderInterface") +
           (param.param.transport == TRANSPORT_KIND_STREAM ? "OverAStream" : "") +
           (param.param.secured ? "Secured" : "");
});

class WholeGameState : public test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {};

// Retransmission, FEC and QoS are all switched on and one packet in ten is lost, yet none of this
// may add a packet to a game-state session.
TEST_P(WholeGameState, SendsNoRepairsOverALossyLinkWithQoS)
{
    test::PairConfig config = test::WholeConfig(QRTP_SESSION_GAMESTATE, GetParam());
    config.rtx = true;
    config.fec = true;
    config.qos = true;
    config.link.lossRatio = 0.1;
    CSessionPair pair(config);
    ASSERT_NE(pair.A().channel, nullptr);
    CWireTap tap(pair.ToB());
    const auto states = test::MakeFrames(QRTP_SESSION_GAMESTATE, 300, 5);
    for (size_t i = 0; i < states.size(); ++i) {
        ASSERT_EQ(test::SendFrame(pair.A(), QRTP_SESSION_GAMESTATE, states[i], 0, config.codecType), QRTP_ERR_NOERR);
        pair.Run(kFrameMs, 10);
    }
    pair.Run(2000);

    size_t media = 0;
    for (const WirePacket& packet : tap.Packets()) {
        if (packet.rtcp)
            continue;
        // Repairs under a payload type of their own would fail here; a state sent again under the
        // media type would fail the count after the loop.
        EXPECT_EQ(test::PayloadTypeOf(packet), config.payloadType);
        ++media;
    }
    EXPECT_EQ(media, states.size());
    // What was not lost arrived in order, once, byte for byte.
    const auto received = pair.B().engine->Received();
    // Of 300 states about 270 should survive a loss of 0.1, and more than 300 * 8 / 10 = 240 are
    // required.
    EXPECT_GT(received.size(), states.size() * 8 / 10);
    size_t next = 0;
    for (const auto& record : received) {
        // Walks both lists forward together, skipping states that were lost. If states 0 and 2
        // arrive, next goes to 1, skips state 1, matches at 2 and ends at 3. A repeated or late
        // record finds no match ahead and runs next to the end.
        while (next < states.size() && states[next].bytes != record)
            ++next;
        ASSERT_LT(next, states.size()) << "a record that was never sent, or out of order";
        ++next;
    }
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, WholeGameState, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "NewerInterface" : "OlderInterface"; });

} // namespace
} // namespace qrtp
