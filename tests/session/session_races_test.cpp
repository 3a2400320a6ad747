// Races between threads of the engine inside one session: transport-type updates against sends and transport swaps,
// changes of the SRTP orders against sends and their repairs, and receive streams of shared SSRCs made and dropped
// against BYEs in several sessions. Run under TSan too.

#include "base/ssrc_registry.h"
#include "context/session_context.h"
#include "qrtp/qrtp.h"
#include "recovery/rtx_encoder_manager.h"
#include "session/rtp_session_client.h"
#include "support/virtual_clock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace qrtp {
namespace {

constexpr CodecInfo kOpus{CODEC_TYPE_AUDIO_FIRST, 111, 48000};
constexpr auto kRunTime = std::chrono::milliseconds(1500);
/// Far beyond what the runs take under any sanitizer; a deadlock shows as a failure and not as a hang.
constexpr auto kDeadlockTime = std::chrono::seconds(120);

/// Runs each body on a thread of its own until `kRunTime` has passed. A run that does not end in time is taken for a
/// deadlock: it is reported and the program stops, since its threads can no longer be joined.
void RunTogether(const std::vector<std::function<void()>>& bodies)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.reserve(bodies.size());
    for (const auto& body : bodies)
        threads.emplace_back([&stop, &body] {
            while (!stop.load())
                body();
        });
    std::this_thread::sleep_for(kRunTime);
    stop = true;
    auto joined = std::async(std::launch::async, [&threads] {
        for (std::thread& thread : threads)
            thread.join();
    });
    if (joined.wait_for(kDeadlockTime) != std::future_status::ready) {
        std::cerr << "deadlock: the racing threads did not end\n";
        std::_Exit(EXIT_FAILURE);
    }
}

IRTPSessionClient* MakeSession(QRTPSessionType type)
{
    QRTPSessionParams params;
    params.sessionType = type;
    IRTPSessionClient* session = QRTPCreateRTPSessionClient(params, false);
    if (session != nullptr)
        session->IncreaseReference();
    return session;
}

/// A media transport of one kind that, from inside its answers and its sends, asks its session to learn the
/// transport type again, as an engine's transport events may. It re-enters once per call, not from its own re-entry.
class CReenteringTransport final : public IQmeMediaTransport {
public:
    explicit CReenteringTransport(TransportKind kind) : m_kind(kind) {}

    void SetSession(IRTPSessionClient* session) { m_session = session; }

    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = m_kind;
        AskForUpdate();
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* /*package*/) override
    {
        AskForUpdate();
        return QRTP_ERR_NOERR;
    }
    Result SendRTCPPackage(qme::IQmeMediaPackage* /*package*/) override { return QRTP_ERR_NOERR; }

private:
    void AskForUpdate()
    {
        thread_local bool inside = false;
        IRTPSessionClient* session = m_session.load();
        if (inside || session == nullptr)
            return;
        inside = true;
        session->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0);
        inside = false;
    }

    const TransportKind m_kind;
    std::atomic<IRTPSessionClient*> m_session{nullptr};
};

class SessionRaces : public test::CVirtualClockTest {
protected:
    SessionRaces() { QRTPInit(); }
};

TEST_F(SessionRaces, TransportTypeUpdatesAskedFromInsideTheTransportRaceSendsAndSwapsWithoutDeadlock)
{
    CReenteringTransport datagram(TRANSPORT_KIND_DATAGRAM);
    CReenteringTransport stream(TRANSPORT_KIND_STREAM);
    IRTPSessionClient* session = MakeSession(QRTP_SESSION_AUDIO);
    ASSERT_NE(session, nullptr);
    auto* client = dynamic_cast<CRTPSessionClient*>(session);
    ASSERT_NE(client, nullptr);
    datagram.SetSession(session);
    stream.SetSession(session);
    session->RegisterCodecInfo(kOpus.codecType, kOpus.payloadType, kOpus.clockRate, STREAM_BOTH);
    // Asked from inside its own answer, the update is applied once and the session learns the kind.
    ASSERT_EQ(session->SetMediaTransport(&datagram), QRTP_ERR_NOERR);
    EXPECT_EQ(client->GetTransportType(), TRANSPORT_TYPE_UDP);
    IRTPChannel* channel = session->CreateRTPChannel(1);
    ASSERT_NE(channel, nullptr);
    channel->IncreaseReference();

    const std::array<uint8_t, 4> payload = {1, 2, 3, 4};
    RunTogether({
        [&] {
            MediaDataRecord record;
            record.type = MEDIA_TYPE_AUDIO;
            record.codecType = kOpus.codecType;
            record.data = payload.data();
            record.size = payload.size();
            channel->SendMediaData(&record);
        },
        [&] {
            session->SetMediaTransport(&stream);
            session->SetMediaTransport(&datagram);
        },
        [&] { session->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0); },
    });

    // Whatever the order of the racing updates, the last answer is the one that stands, in the client and the context.
    ASSERT_EQ(session->SetMediaTransport(&stream), QRTP_ERR_NOERR);
    EXPECT_EQ(client->GetTransportType(), TRANSPORT_TYPE_TCP);
    EXPECT_EQ(client->Context()->GetTransportType(), TRANSPORT_TYPE_TCP);
    channel->Close();
    channel->DecreaseReference();
    session->SetMediaTransport(nullptr);
    session->DecreaseReference();
}

/// Takes every RTP packet, counts those that show a frame's marker bytes in the clear and the FEC and RTX packets, and
/// remembers the last media packet, whose header SRTP leaves readable.
class CClearByteWatch final : public IQmeMediaTransport {
public:
    static constexpr std::array<uint8_t, 16> kMarker = {0xC1, 0xEA, 0x5B, 0x17, 0xE0, 0xF1, 0x2A, 0x9D,
                                                        0x33, 0x6C, 0x8E, 0x04, 0xB5, 0x7A, 0xD2, 0x48};
    static constexpr size_t kSsrcOffset = 8;
    static constexpr size_t kSequenceOffset = 2;
    static constexpr size_t kPayloadTypeOffset = 1;
    static constexpr uint8_t kPayloadTypeMask = 0x7F;

    CClearByteWatch(uint8_t mediaPayloadType, std::array<uint8_t, 2> repairPayloadTypes)
        : m_mediaPayloadType(mediaPayloadType), m_repairPayloadTypes(repairPayloadTypes)
    {}

    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = TRANSPORT_KIND_DATAGRAM;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override
    {
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        package->GetDataPointer(data);
        package->GetDataOffset(offset);
        package->GetDataLength(length);
        const std::span<const uint8_t> bytes(data + offset, length - offset);
        if (std::search(bytes.begin(), bytes.end(), kMarker.begin(), kMarker.end()) != bytes.end())
            m_clear.fetch_add(1);
        if (bytes.size() <= kSsrcOffset + sizeof(uint32_t))
            return QRTP_ERR_NOERR;
        const uint8_t payloadType = bytes[kPayloadTypeOffset] & kPayloadTypeMask;
        if (std::find(m_repairPayloadTypes.begin(), m_repairPayloadTypes.end(), payloadType) !=
            m_repairPayloadTypes.end())
            m_repairs.fetch_add(1);
        if (payloadType == m_mediaPayloadType) {
            const std::scoped_lock lock(m_mutex);
            m_lastSsrc = Word(bytes, kSsrcOffset, 4);
            m_lastSequence = static_cast<uint16_t>(Word(bytes, kSequenceOffset, 2));
        }
        return QRTP_ERR_NOERR;
    }
    Result SendRTCPPackage(qme::IQmeMediaPackage* /*package*/) override { return QRTP_ERR_NOERR; }

    uint32_t ClearPackets() const { return m_clear.load(); }
    uint32_t Repairs() const { return m_repairs.load(); }
    std::pair<uint32_t, uint16_t> LastMedia() const
    {
        const std::scoped_lock lock(m_mutex);
        return {m_lastSsrc, m_lastSequence};
    }

private:
    static uint32_t Word(std::span<const uint8_t> bytes, size_t at, size_t size)
    {
        uint32_t word = 0;
        for (size_t i = 0; i < size; ++i)
            word = (word << 8) | bytes[at + i];
        return word;
    }

    const uint8_t m_mediaPayloadType;
    const std::array<uint8_t, 2> m_repairPayloadTypes;
    std::atomic<uint32_t> m_clear{0};
    std::atomic<uint32_t> m_repairs{0};
    mutable std::mutex m_mutex;
    uint32_t m_lastSsrc = 0;
    uint16_t m_lastSequence = 0;
};

/// Hands each packet to the watch and then, as an engine's transport events may, asks its session from inside the
/// send to learn the transport type again. It answers a stream kind once in a few answers and a datagram kind
/// otherwise, so that the type changes now and then and the session chooses its resilience mode again.
class CKindChangingWatch final : public IQmeMediaTransport {
public:
    static constexpr uint32_t kAnswersPerStreamKind = 8;

    explicit CKindChangingWatch(CClearByteWatch& wire) : m_wire(wire) {}

    void SetSession(IRTPSessionClient* session) { m_session = session; }

    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = m_answers.fetch_add(1) % kAnswersPerStreamKind == 0 ? TRANSPORT_KIND_STREAM : TRANSPORT_KIND_DATAGRAM;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override
    {
        const Result result = m_wire.SendRTPPackage(package);
        thread_local bool inside = false;
        IRTPSessionClient* session = m_session.load();
        if (!inside && session != nullptr) {
            inside = true;
            session->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0);
            inside = false;
        }
        return result;
    }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return m_wire.SendRTCPPackage(package); }

private:
    CClearByteWatch& m_wire;
    std::atomic<IRTPSessionClient*> m_session{nullptr};
    std::atomic<uint32_t> m_answers{0};
};

/// Whether the transport asks for transport-type updates from inside its sends.
class OrderChangesDuringSends : public SessionRaces, public ::testing::WithParamInterface<bool> {};

// A change of the outbound orders empties the repair managers. A packet that a stream kept in the clear while the
// change went on, or a repair taken out just before it, would then leave without SRTP. The orders change under the
// registration of RTX and FEC too, which a transport-type update from inside a repair packet's send also takes.
TEST_P(OrderChangesDuringSends, PutNoClearByteOfAFrameOnTheWireAndEndWithoutDeadlock)
{
    constexpr uint8_t kRtxPayloadType = 98;
    constexpr uint8_t kFecPayloadType = 97;
    static constexpr std::array<uint8_t, 30> kKey = {7, 1, 7, 2, 7, 3};
    CClearByteWatch wire(kOpus.payloadType, {kRtxPayloadType, kFecPayloadType});
    CKindChangingWatch kindChanging(wire);
    IQmeMediaTransport& transport = GetParam() ? static_cast<IQmeMediaTransport&>(kindChanging) : wire;
    IRTPSessionClient* session = MakeSession(QRTP_SESSION_AUDIO);
    ASSERT_NE(session, nullptr);
    auto* client = dynamic_cast<CRTPSessionClient*>(session);
    ASSERT_NE(client, nullptr);
    kindChanging.SetSession(session);
    ASSERT_EQ(session->SetMediaTransport(&transport), QRTP_ERR_NOERR);
    session->RegisterCodecInfo(kOpus.codecType, kOpus.payloadType, kOpus.clockRate, STREAM_BOTH);
    session->RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, kOpus.clockRate, STREAM_OUT);
    session->RegisterCodecInfo(CODEC_TYPE_FEC, kFecPayloadType, kOpus.clockRate, STREAM_OUT);
    RTXInfo rtxInfo;
    rtxInfo.payloadType = kRtxPayloadType;
    rtxInfo.maxBufTimeInMs = 1000;
    ASSERT_EQ(session->RegisterRTXInfo(&rtxInfo, STREAM_OUT), QRTP_ERR_NOERR);
    FECInfo fecInfo;
    fecInfo.fecPayloadType = kFecPayloadType;
    ASSERT_EQ(session->RegisterFECInfo(nullptr, &fecInfo, STREAM_OUT), QRTP_ERR_NOERR);
    CryptoConfiguration crypto;
    crypto.masterKey = kKey.data();
    crypto.keyLength = static_cast<uint32_t>(kKey.size());
    ASSERT_EQ(session->SetOutboundSecurityConfiguration(&crypto), QRTP_ERR_NOERR);
    IRTPChannel* channel = session->CreateRTPChannel(1);
    ASSERT_NE(channel, nullptr);
    channel->IncreaseReference();

    constexpr size_t kPayloadBytes = 60;
    constexpr uint32_t kFrameTicks = 960;
    std::vector<uint8_t> payload(kPayloadBytes);
    std::copy(CClearByteWatch::kMarker.begin(), CClearByteWatch::kMarker.end(), payload.begin());
    uint32_t rtpTimestamp = 0;
    constexpr uint32_t kSendsPerChange = 4;
    constexpr uint32_t kMaxSpinsPerChange = 100000;
    std::atomic<uint32_t> sends{0};
    RunTogether({
        [&] {
            MediaDataRecord record;
            record.type = MEDIA_TYPE_AUDIO;
            record.codecType = kOpus.codecType;
            record.data = payload.data();
            record.size = payload.size();
            record.rtpTimestamp = rtpTimestamp += kFrameTicks;
            channel->SendMediaData(&record);
            // Each packet is asked for again at once; the next send takes the retransmission along.
            const auto [ssrc, sequence] = wire.LastMedia();
            if (const auto rtx = client->Context()->GetOutboundConfig().GetRTXEncoderManager())
                rtx->FeedbackReceived(ssrc, std::array<uint16_t, 1>{sequence});
            sends.fetch_add(1);
        },
        [&] {
            // Every change empties the managers: a few sends between changes let repairs through, however slow the
            // build. The wait is bounded, as the sends stop first.
            const uint32_t seen = sends.load();
            for (uint32_t spins = 0; sends.load() - seen < kSendsPerChange && spins < kMaxSpinsPerChange; ++spins)
                std::this_thread::yield();
            for (const SrtpRtxOrder order : {SRTP_RTX_ORDER_SRTP_FIRST, SRTP_RTX_ORDER_RTX_FIRST}) {
                rtxInfo.srtpRTXOrder = order;
                session->RegisterRTXInfo(&rtxInfo, STREAM_OUT);
            }
            for (const SrtpFecOrder order : {SRTP_FEC_ORDER_SRTP_FIRST, SRTP_FEC_ORDER_FEC_FIRST}) {
                session->SetSrtpFecOrder(order, STREAM_OUT, false);
                fecInfo.srtpFecOrder = order;
                session->RegisterFECInfo(nullptr, &fecInfo, STREAM_OUT);
            }
        },
    });

    EXPECT_GT(wire.Repairs(), 0U);
    EXPECT_EQ(wire.ClearPackets(), 0U);
    channel->Close();
    channel->DecreaseReference();
    kindChanging.SetSession(nullptr);
    session->SetMediaTransport(nullptr);
    session->DecreaseReference();
}

INSTANTIATE_TEST_SUITE_P(Transports, OrderChangesDuringSends, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "AskingForUpdates" : "Plain"; });

/// A source of a steady rate, which the pacing of video needs.
class CSteadySource final : public IMediaSessionFilter {
public:
    Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        constexpr uint32_t kMaxBytesPerSecond = 250'000;
        constexpr uint32_t kMinBytesPerSecond = 50'000;
        *answer = kind == QUERY_MIN_BW ? kMinBytesPerSecond : kMaxBytesPerSecond;
        return QRTP_ERR_NOERR;
    }
};

/// Video and screen share, whose repairs leave from the pacer's thread and not from the send call.
class PacedRepairOrderChanges : public SessionRaces, public ::testing::WithParamInterface<QRTPSessionType> {};

// The pacer takes FEC and RTX packets out of their managers and sends them while the orders may change: a repair
// taken out under one order must not leave under the other, where a packet kept in the clear would go out unprotected.
TEST_P(PacedRepairOrderChanges, PutNoClearByteOfAFrameOnTheWire)
{
    constexpr CodecInfo kH264{CODEC_TYPE_H264, 96, 90000};
    constexpr uint8_t kRtxPayloadType = 98;
    constexpr uint8_t kFecPayloadType = 97;
    constexpr uint32_t kStreamBandwidth = 200'000;
    static constexpr std::array<uint8_t, 30> kKey = {7, 1, 7, 2, 7, 3};
    CClearByteWatch wire(kH264.payloadType, {kRtxPayloadType, kFecPayloadType});
    IRTPSessionClient* session = MakeSession(GetParam());
    ASSERT_NE(session, nullptr);
    auto* client = dynamic_cast<CRTPSessionClient*>(session);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(session->SetMediaTransport(&wire), QRTP_ERR_NOERR);
    session->RegisterCodecInfo(kH264.codecType, kH264.payloadType, kH264.clockRate, STREAM_BOTH);
    session->RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, kH264.clockRate, STREAM_OUT);
    session->RegisterCodecInfo(CODEC_TYPE_FEC, kFecPayloadType, kH264.clockRate, STREAM_OUT);
    RTXInfo rtxInfo;
    rtxInfo.payloadType = kRtxPayloadType;
    rtxInfo.maxBufTimeInMs = 1000;
    ASSERT_EQ(session->RegisterRTXInfo(&rtxInfo, STREAM_OUT), QRTP_ERR_NOERR);
    FECInfo fecInfo;
    fecInfo.fecPayloadType = kFecPayloadType;
    ASSERT_EQ(session->RegisterFECInfo(nullptr, &fecInfo, STREAM_OUT), QRTP_ERR_NOERR);
    // FEC of a fixed share, whatever the loss (screen share sends none beside retransmission).
    ASSERT_EQ(session->SetDynamicFecScheme(DYNAMIC_FEC_SCHEME_STATIC), QRTP_ERR_NOERR);
    CryptoConfiguration crypto;
    crypto.masterKey = kKey.data();
    crypto.keyLength = static_cast<uint32_t>(kKey.size());
    ASSERT_EQ(session->SetOutboundSecurityConfiguration(&crypto), QRTP_ERR_NOERR);
    static constexpr uint8_t kGroupKey[] = {'r', 'a', 'c', 'e'};
    CSteadySource source;
    QoSEnableParams qos;
    qos.mediaSessionFilter = &source;
    qos.peerId = kGroupKey;
    qos.peerIdLength = sizeof kGroupKey;
    ASSERT_EQ(session->EnableQoS(&qos), QRTP_ERR_NOERR);
    session->SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED);
    IRTPChannel* channel = session->CreateRTPChannel(1);
    ASSERT_NE(channel, nullptr);
    channel->IncreaseReference();
    StreamIdAssignment assignment;
    assignment.channelId = 1;
    assignment.entryCount = 1;
    assignment.entries[0] = {
        .streamId = 0, .bandwidth = kStreamBandwidth, .resolution = kNoResolution, .codecType = kH264.codecType};
    session->SetStreamId(&assignment);

    // One H.264 slice a frame, small enough for one packet, so that the marker stays whole.
    constexpr size_t kUnitBytes = 60;
    constexpr uint8_t kSliceHeader = 0x41;
    constexpr uint32_t kFrameTicks = 3000;
    constexpr uint32_t kPacingStepMs = 5;
    /// The last packets, asked for again after each frame.
    constexpr size_t kAskedAgain = 8;
    std::vector<uint8_t> unit(kUnitBytes);
    unit[0] = kSliceHeader;
    std::copy(CClearByteWatch::kMarker.begin(), CClearByteWatch::kMarker.end(), unit.begin() + 1);
    uint32_t rtpTimestamp = 0;
    bool first = true;
    constexpr uint32_t kSendsPerChange = 4;
    constexpr uint32_t kMaxSpinsPerChange = 100000;
    std::atomic<uint32_t> sends{0};
    RunTogether({
        [&] {
            MediaDataRecord record;
            record.type = MEDIA_TYPE_VIDEO;
            record.codecType = kH264.codecType;
            record.data = unit.data();
            record.size = unit.size();
            record.rtpTimestamp = rtpTimestamp += kFrameTicks;
            record.captureTick = NowMs();
            record.marker = true;
            record.keyFrame = std::exchange(first, false) ? 1 : 0;
            record.resolution = kNoResolution;
            channel->SendMediaData(&record);
            // The pacer sends the frame on the virtual clock; the packet is then asked for again at once, and the
            // pacer sends the retransmission.
            test::CVirtualTime::AdvanceMs(kPacingStepMs);
            const auto [ssrc, sequence] = wire.LastMedia();
            std::array<uint16_t, kAskedAgain> asked{};
            for (size_t i = 0; i < asked.size(); ++i)
                asked[i] = static_cast<uint16_t>(sequence - (asked.size() - 1 - i));
            if (const auto rtx = client->Context()->GetOutboundConfig().GetRTXEncoderManager())
                rtx->FeedbackReceived(ssrc, asked);
            test::CVirtualTime::AdvanceMs(kPacingStepMs);
            sends.fetch_add(1);
        },
        [&] {
            const uint32_t seen = sends.load();
            for (uint32_t spins = 0; sends.load() - seen < kSendsPerChange && spins < kMaxSpinsPerChange; ++spins)
                std::this_thread::yield();
            for (const SrtpRtxOrder order : {SRTP_RTX_ORDER_SRTP_FIRST, SRTP_RTX_ORDER_RTX_FIRST}) {
                rtxInfo.srtpRTXOrder = order;
                session->RegisterRTXInfo(&rtxInfo, STREAM_OUT);
            }
            for (const SrtpFecOrder order : {SRTP_FEC_ORDER_SRTP_FIRST, SRTP_FEC_ORDER_FEC_FIRST}) {
                session->SetSrtpFecOrder(order, STREAM_OUT, false);
                fecInfo.srtpFecOrder = order;
                session->RegisterFECInfo(nullptr, &fecInfo, STREAM_OUT);
            }
        },
    });

    EXPECT_GT(wire.Repairs(), 0U);
    EXPECT_EQ(wire.ClearPackets(), 0U);
    channel->Close();
    channel->DecreaseReference();
    session->SetMediaTransport(nullptr);
    session->DecreaseReference();
}

INSTANTIATE_TEST_SUITE_P(Sessions, PacedRepairOrderChanges,
                         ::testing::Values(QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE),
                         [](const auto& param) { return param.param == QRTP_SESSION_VIDEO ? "Video" : "ScreenShare"; });

TEST_F(SessionRaces, ASsrcIsInUseWhileAnyLiveStreamHoldsItsEntryAsStreamsComeAndGoInSeveralSessions)
{
    constexpr std::array<uint32_t, 2> kShared = {0x5EED0101, 0x5EED0102};
    constexpr int kSessions = 2;
    std::array<IRTPSessionClient*, kSessions> interfaces{};
    std::array<CRTPSessionClient*, kSessions> sessions{};
    for (int index = 0; index < kSessions; ++index) {
        interfaces[index] = MakeSession(QRTP_SESSION_AUDIO);
        ASSERT_NE(interfaces[index], nullptr);
        sessions[index] = dynamic_cast<CRTPSessionClient*>(interfaces[index]);
        ASSERT_NE(sessions[index], nullptr);
    }

    std::atomic<uint32_t> readAsFree{0};
    std::atomic<uint32_t> handedOut{0};
    std::atomic<uint32_t> checks{0};
    // Builds or finds the stream; while it holds the session's entry, its SSRC must read as in use. A stream never
    // gets its entry back once a BYE took it, so an entry that is the stream's before and after a look was so
    // throughout.
    const auto receive = [&](CRTPSessionClient& session, uint32_t ssrc) {
        const std::shared_ptr<CRTPStream> held = session.BuildRemoteStream(ssrc, kOpus);
        const auto holdsEntry = [&] { return held && session.GetRemoteStream(ssrc) == held; };
        if (!holdsEntry())
            return;
        const bool inUse = IsSSRCInUse(ssrc);
        const bool generated = GenerateSSRCFrom([ssrc] { return ssrc; }) == ssrc;
        if (generated)
            RemoveSSRC(ssrc);
        if (!holdsEntry())
            return;
        checks.fetch_add(1);
        readAsFree.fetch_add(inUse ? 0 : 1);
        handedOut.fetch_add(generated ? 1 : 0);
    };
    std::vector<std::function<void()>> bodies;
    for (CRTPSessionClient* session : sessions) {
        for (const uint32_t ssrc : kShared) {
            // Two threads share each stream, so that either may be its last owner.
            bodies.emplace_back([&receive, session, ssrc] { receive(*session, ssrc); });
            bodies.emplace_back([&receive, session, ssrc] { receive(*session, ssrc); });
        }
        bodies.emplace_back([session, &kShared] {
            for (const uint32_t ssrc : kShared)
                session->OnRecvBYE(ssrc);
        });
    }
    RunTogether(bodies);

    EXPECT_GT(checks.load(), 0U);
    EXPECT_EQ(readAsFree.load(), 0U);
    EXPECT_EQ(handedOut.load(), 0U);

    // A stream that outlives its session frees nothing that another session still receives.
    std::shared_ptr<CRTPStream> orphan = sessions[0]->BuildRemoteStream(kShared[0], kOpus);
    const std::shared_ptr<CRTPStream> kept = sessions[1]->BuildRemoteStream(kShared[0], kOpus);
    ASSERT_NE(orphan, nullptr);
    ASSERT_NE(kept, nullptr);
    interfaces[0]->DecreaseReference();
    EXPECT_TRUE(IsSSRCInUse(kShared[0]));
    orphan.reset();
    EXPECT_TRUE(IsSSRCInUse(kShared[0]));
    interfaces[1]->DecreaseReference();
    for (const uint32_t ssrc : kShared)
        EXPECT_FALSE(IsSSRCInUse(ssrc)) << ssrc;
}

} // namespace
} // namespace qrtp
