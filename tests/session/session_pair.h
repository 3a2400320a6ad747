#pragma once

// Two sessions of one kind, joined by a queued link in each direction, driven on the virtual clock. Everything here
// goes through the public headers, as an engine would.

#include "qrtp/qrtp.h"
#include "support/link.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qrtp::test {

/// One packet on the wire.
struct WirePacket {
    bool rtcp = false;
    std::vector<uint8_t> bytes;
};

using WireLink = CLink<WirePacket>;

/// A package of received bytes, as an engine hands them in. Lives on the stack during the call.
class CReceivedPackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    CReceivedPackage(PackageFormat format, std::vector<uint8_t>& bytes) : m_format(format), m_bytes(bytes) {}

    uint32_t GetRefCount() override { return GetReference(); }
    Result GetFormatType(PackageFormat& format) override
    {
        format = m_format;
        return QRTP_ERR_NOERR;
    }
    Result GetDataPointer(uint8_t*& data) override
    {
        data = m_bytes.data();
        return QRTP_ERR_NOERR;
    }
    Result GetDataOffset(uint32_t& offset) override
    {
        offset = 0;
        return QRTP_ERR_NOERR;
    }
    Result GetDataLength(uint32_t& length) override
    {
        length = static_cast<uint32_t>(m_bytes.size());
        return QRTP_ERR_NOERR;
    }

private:
    PackageFormat m_format;
    std::vector<uint8_t>& m_bytes;
};

/// The engine's side of one session: its transport onto a link, and the sinks that collect what arrives.
class CEnginePeer final : public IQmeMediaTransport,
                          public IRTPMediaDataSink,
                          public IRTPNetworkStatusObserver,
                          public IRTPPayloadSpecificIndicationSink,
                          public IMediaSessionFilter {
public:
    explicit CEnginePeer(WireLink& out, TransportKind kind = TRANSPORT_KIND_DATAGRAM) : m_out(out), m_kind(kind) {}

    // IQmeMediaTransport: queues, never delivers.
    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = m_kind;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, false); }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, true); }

    // IRTPMediaDataSink.
    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        const std::scoped_lock lock(m_mutex);
        m_received.emplace_back(record.data, record.data + record.size);
    }

    // IRTPNetworkStatusObserver.
    void OnBandwidthNotification(const NetworkStatus& status) override
    {
        const std::scoped_lock lock(m_mutex);
        m_lastBandwidth = status.bandwidth;
        ++m_bandwidthNotifications;
    }

    // IRTPPayloadSpecificIndicationSink.
    Result OnPictureLossIndication(uint32_t /*channelId*/, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& /*request*/) override
    {
        return QRTP_ERR_NOERR;
    }

    // IMediaSessionFilter: a source of a steady rate.
    Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        constexpr uint32_t kMaxBytesPerSecond = 16000;
        constexpr uint32_t kMinBytesPerSecond = 4000;
        *answer = kind == QUERY_MIN_BW ? kMinBytesPerSecond : kMaxBytesPerSecond;
        return QRTP_ERR_NOERR;
    }

    std::vector<std::vector<uint8_t>> Received() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_received;
    }
    size_t RtcpSent() const { return m_rtcpSent.load(); }
    size_t RtpSent() const { return m_rtpSent.load(); }
    uint32_t BandwidthNotifications() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_bandwidthNotifications;
    }
    void SetKind(TransportKind kind) { m_kind = kind; }

private:
    Result Queue(qme::IQmeMediaPackage* package, bool rtcp)
    {
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        if (package->GetDataPointer(data) != QRTP_ERR_NOERR || package->GetDataOffset(offset) != QRTP_ERR_NOERR ||
            package->GetDataLength(length) != QRTP_ERR_NOERR || length < offset)
            return QRTP_ERR_UTIL_INVALID_ARGUMENT;
        (rtcp ? m_rtcpSent : m_rtpSent)++;
        m_out.Send(WirePacket{rtcp, std::vector<uint8_t>(data + offset, data + length)}, NowMs());
        return QRTP_ERR_NOERR;
    }

    WireLink& m_out;
    std::atomic<TransportKind> m_kind;
    std::atomic<size_t> m_rtcpSent{0};
    std::atomic<size_t> m_rtpSent{0};
    mutable std::mutex m_mutex;
    std::vector<std::vector<uint8_t>> m_received;
    uint32_t m_lastBandwidth = 0;
    uint32_t m_bandwidthNotifications = 0;
};

/// One session with its engine side and one channel.
struct SessionEnd {
    std::unique_ptr<CEnginePeer> engine;
    IRTPSessionClient* session = nullptr;
    IRTPChannel* channel = nullptr;

    /// Hands in one packet from the wire; a released end drops it.
    void Receive(WirePacket& packet)
    {
        if (session == nullptr)
            return;
        if (packet.rtcp) {
            CReceivedPackage package(PACKAGE_FORMAT_RTCP, packet.bytes);
            session->ReceiveRTCPPacket(&package);
        } else {
            channel->ReceiveRTPData(packet.bytes.data(), static_cast<uint32_t>(packet.bytes.size()), false);
        }
    }
};

/// What both ends of a pair are set up with.
struct PairConfig {
    QRTPSessionType type = QRTP_SESSION_AUDIO;
    bool enableRTCP = true;
    CodecType codecType = CODEC_TYPE_AUDIO_FIRST;
    uint8_t payloadType = 111;
    uint32_t clockRate = 48000;
    uint32_t channelId = 1;
    LinkProfile link;
    /// Registers retransmission, with the header extension that it needs, in both directions.
    bool rtx = false;
    /// Enables QoS with network-metric feedback, which audio retransmission waits for.
    bool qos = false;
    /// QRTPInit is for one thread at a time: pairs made on several threads leave it to the test.
    bool initLibrary = true;
};

inline constexpr uint8_t kPairRtxPayloadType = 98;
inline constexpr uint8_t kPairTimestampExtensionId = 3;

/// Two ends, A and B, each sending to the other. The ends are made and released by the test's fixture.
class CSessionPair {
public:
    explicit CSessionPair(const PairConfig& config = {})
        : m_config(config), m_toB(config.link, 1), m_toA(config.link, 2)
    {
        if (config.initLibrary)
            QRTPInit();
        m_a = MakeEnd(m_toB);
        m_b = MakeEnd(m_toA);
    }
    CSessionPair(const CSessionPair&) = delete;
    CSessionPair& operator=(const CSessionPair&) = delete;
    ~CSessionPair() { Release(); }

    SessionEnd& A() { return m_a; }
    SessionEnd& B() { return m_b; }
    WireLink& ToB() { return m_toB; }
    WireLink& ToA() { return m_toA; }

    /// Delivers what has arrived by now, both ways.
    void Deliver()
    {
        const uint32_t nowMs = NowMs();
        m_toB.Deliver(nowMs, [this](WirePacket& packet) { m_b.Receive(packet); });
        m_toA.Deliver(nowMs, [this](WirePacket& packet) { m_a.Receive(packet); });
    }
    /// Moves the clock in steps, delivering after each.
    void Run(uint32_t durationMs, uint32_t stepMs = 10)
    {
        for (uint32_t elapsed = 0; elapsed < durationMs; elapsed += stepMs) {
            CVirtualTime::AdvanceMs(stepMs);
            Deliver();
        }
    }

    /// Releases channels, then sessions, as an engine does.
    void Release()
    {
        for (SessionEnd* end : {&m_a, &m_b}) {
            if (end->channel != nullptr) {
                end->channel->Close();
                end->channel->DecreaseReference();
                end->channel = nullptr;
            }
            if (end->session != nullptr) {
                end->session->DecreaseReference();
                end->session = nullptr;
            }
        }
    }

private:
    SessionEnd MakeEnd(WireLink& out)
    {
        SessionEnd end;
        end.engine = std::make_unique<CEnginePeer>(out);
        QRTPSessionParams params;
        params.sessionType = m_config.type;
        params.enableRTCP = m_config.enableRTCP;
        params.networkStatusObserver = end.engine.get();
        end.session = QRTPCreateRTPSessionClient(params, false);
        if (end.session == nullptr)
            return end;
        end.session->IncreaseReference();
        end.session->RegisterCodecInfo(m_config.codecType, m_config.payloadType, m_config.clockRate, STREAM_BOTH);
        if (m_config.rtx)
            RegisterRtx(*end.session);
        end.session->SetPayloadSpecificIndicationSink(end.engine.get());
        end.session->SetMediaTransport(end.engine.get());
        if (m_config.qos)
            EnableQoS(*end.session, *end.engine);
        end.channel = end.session->CreateRTPChannel(m_config.channelId);
        if (end.channel != nullptr) {
            end.channel->IncreaseReference();
            end.channel->SetMediaDataSink(end.engine.get());
        }
        return end;
    }

    void RegisterRtx(IRTPSessionClient& session) const
    {
        const std::string timestampUri = "http://" + GetRTPExtensionUriHosts().library + "/timestamp#100us";
        session.RegisterRTPExtensionId(timestampUri.c_str(), kPairTimestampExtensionId, STREAM_BOTH);
        session.RegisterCodecInfo(CODEC_TYPE_RTX, kPairRtxPayloadType, m_config.clockRate, STREAM_BOTH);
        RTXInfo rtx;
        rtx.payloadType = kPairRtxPayloadType;
        rtx.maxBufTimeInMs = 1000;
        session.RegisterRTXInfo(&rtx, STREAM_BOTH);
    }

    static void EnableQoS(IRTPSessionClient& session, CEnginePeer& engine)
    {
        static constexpr uint8_t kGroupKey[] = {'p', 'a', 'i', 'r'};
        QoSEnableParams qos;
        qos.mediaSessionFilter = &engine;
        qos.peerId = kGroupKey;
        qos.peerIdLength = sizeof kGroupKey;
        qos.createFeedbackGenerator = true;
        session.EnableQoS(&qos);
    }

    PairConfig m_config;
    WireLink m_toB;
    WireLink m_toA;
    SessionEnd m_a;
    SessionEnd m_b;
};

/// Sends one audio record of these bytes on an end's channel.
inline Result SendAudio(SessionEnd& end, const std::vector<uint8_t>& payload, uint32_t rtpTimestamp,
                        CodecType codecType = CODEC_TYPE_AUDIO_FIRST)
{
    MediaDataRecord record;
    record.type = MEDIA_TYPE_AUDIO;
    record.codecType = codecType;
    record.captureTick = NowMs();
    record.rtpTimestamp = rtpTimestamp;
    record.data = payload.data();
    record.size = static_cast<uint32_t>(payload.size());
    return end.channel->SendMediaData(&record);
}

} // namespace qrtp::test
