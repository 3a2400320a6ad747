#include "call/endpoint.h"

#include "util/clock.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace call {
namespace {

using namespace qrtp;

constexpr uint32_t kChannelId = 1;

struct MediumSetup {
    QRTPSessionType sessionType;
    CodecType codec;
    uint8_t payloadType;
    uint32_t clockRate;
};

constexpr std::array<MediumSetup, kMediumCount> kSetups{{
    {QRTP_SESSION_AUDIO, CODEC_TYPE_AUDIO_FIRST, 101, 48000},
    {QRTP_SESSION_VIDEO, CODEC_TYPE_H264, 96, 90000},
}};
constexpr uint8_t kFecPayloadType = 111;
constexpr uint8_t kRtxPayloadType = 112;
constexpr uint8_t kTimestampExtensionId = 3;
constexpr uint32_t kRtxKeepMs = 1000;
constexpr char kTimestampUriEnd[] = "/timestamp#100us";

constexpr uint32_t kAudioFrameMs = 20;
constexpr uint32_t kAudioSamplesPerFrame = 960;
constexpr size_t kAudioFrameBytes = 120;
constexpr uint32_t kAudioBytesPerSecond = kAudioFrameBytes * 1000 / kAudioFrameMs;

constexpr uint32_t kVideoFramesPerSecond = 30;
constexpr uint32_t kVideoTimestampStep = 90000 / kVideoFramesPerSecond;
constexpr uint32_t kVideoMinBytesPerSecond = 20'000;
/// Until QoS has decided.
constexpr uint32_t kVideoStartBytesPerSecond = 40'000;
/// The encoder keeps below what is granted, so that a key frame does not fill the send buffer.
constexpr double kVideoRateShare = 0.8;
constexpr size_t kKeyFrameScale = 3;
constexpr size_t kSliceBytes = 4000;
/// A rate change smaller than this is not passed on.
constexpr double kStreamRateStep = 0.05;
/// How often the receiver asks again for a key frame while frames come incomplete.
constexpr uint32_t kPictureLossRepeatMs = 300;

/// Received bytes, handed in as an engine's package. Lives on the stack during the call.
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

std::string FindTimestampUri(IRTPSessionClient& session, QRTPSessionType type)
{
    std::string found;
    session.QuerySupportedRTPHeaderExtensions(type, [&found](const char* uri) {
        const std::string_view text(uri);
        const std::string_view end(kTimestampUriEnd);
        if (text.size() >= end.size() && text.substr(text.size() - end.size()) == end)
            found = text;
    });
    return found;
}

} // namespace

/// One session of the endpoint with the engine's side of it: the transport, which copies and queues; the sinks of
/// media, bandwidth and key-frame requests; and the source, which follows the granted bandwidth.
class CEndpoint::CSession final : public IQmeMediaTransport,
                                  public IRTPNetworkStatusObserver,
                                  public IMediaSessionFilter,
                                  public IRTPMediaDataSink,
                                  public IRTPPayloadSpecificIndicationSink {
public:
    CSession(CEndpoint& owner, Medium medium)
        : m_owner(owner),
          m_medium(medium),
          m_setup(kSetups[medium]),
          m_generator(owner.m_config.seed * 2 + medium),
          m_rtpTimestamp(owner.m_config.firstRtpTimestamp)
    {}

    bool Start(std::string& error);
    void Tick(uint32_t nowMs, bool counted);
    void Receive(WirePacket& packet);
    void Stop();
    SessionFigures Figures();
    uint32_t Granted() const { return m_granted.load(); }

    // IQmeMediaTransport: called under a lock of the session, so it only copies and queues.
    Result QueryTransportKind(TransportKind& kind) override
    {
        kind = TRANSPORT_KIND_DATAGRAM;
        return QRTP_ERR_NOERR;
    }
    Result SendRTPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, false); }
    Result SendRTCPPackage(qme::IQmeMediaPackage* package) override { return Queue(package, true); }

    // IRTPNetworkStatusObserver: the first call comes before the factory has returned.
    void OnBandwidthNotification(const NetworkStatus& status) override { m_granted = status.bandwidth; }

    // IMediaSessionFilter, in payload bytes per second. FEC may take up to half, so the maximum is twice the rate.
    Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        const uint32_t rate = m_medium == MEDIUM_AUDIO ? kAudioBytesPerSecond : m_owner.m_config.videoMaxBytesPerSecond;
        const uint32_t least = m_medium == MEDIUM_AUDIO ? kAudioBytesPerSecond / 2 : kVideoMinBytesPerSecond;
        *answer = kind == QUERY_MIN_BW ? least : 2 * rate;
        return QRTP_ERR_NOERR;
    }

    // IRTPMediaDataSink. The record is valid only during the call.
    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        m_owner.m_inbound.media[m_medium].Arrived(record.rtpTimestamp, record.data, record.size);
        if (m_medium != MEDIUM_VIDEO)
            return;
        if (m_owner.m_videoTap)
            m_owner.m_videoTap(record.data, record.size);
        if (record.popCause != FRAME_POP_COMPLETE) {
            m_lostTimestamp = record.rtpTimestamp;
            m_pictureLost = true;
        }
    }

    // IRTPPayloadSpecificIndicationSink, on the "rtcp" thread: the next frame is a key frame.
    Result OnPictureLossIndication(uint32_t /*channelId*/, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& /*request*/) override
    {
        m_keyFrameWanted = true;
        return QRTP_ERR_NOERR;
    }

private:
    Result Queue(qme::IQmeMediaPackage* package, bool rtcp)
    {
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        if (package->GetDataPointer(data) != QRTP_ERR_NOERR || package->GetDataOffset(offset) != QRTP_ERR_NOERR ||
            package->GetDataLength(length) != QRTP_ERR_NOERR || data == nullptr || length < offset)
            return QRTP_ERR_UTIL_INVALID_ARGUMENT;
        m_owner.m_wire(WirePacket{m_medium, rtcp, std::vector<uint8_t>(data + offset, data + length)});
        return QRTP_ERR_NOERR;
    }

    bool Configure(std::string& error);
    void SendFrame(const Frame& frame, bool counted);
    Frame NextVideoFrame(bool keyFrame);
    void FollowBandwidth();
    void AskForKeyFrame(uint32_t nowMs);

    CEndpoint& m_owner;
    const Medium m_medium;
    const MediumSetup m_setup;
    CFrameGenerator m_generator;
    IRTPSessionClient* m_session = nullptr;
    IRTPChannel* m_channel = nullptr;

    std::atomic<uint32_t> m_granted{0};
    std::atomic<bool> m_keyFrameWanted{true};
    std::atomic<bool> m_pictureLost{false};
    std::atomic<uint32_t> m_lostTimestamp{0};

    // Used by the ticking thread only.
    bool m_started = false;
    uint32_t m_startMs = 0;
    uint32_t m_framesSent = 0;
    uint32_t m_rtpTimestamp = 0;
    uint32_t m_streamBandwidth = 0;
    uint32_t m_lastPictureLossMs = 0;
    size_t m_filePosition = 0;
};

bool CEndpoint::CSession::Start(std::string& error)
{
    QRTPSessionParams params;
    params.sessionType = m_setup.sessionType;
    params.enableRTCP = true;
    params.networkStatusObserver = this;
    params.configId = m_owner.m_config.callId;
    m_session = QRTPCreateRTPSessionClient(params, m_owner.m_config.freshApi);
    if (m_session == nullptr) {
        error = std::string("no ") + MediumName(m_medium) + " session";
        return false;
    }
    m_session->IncreaseReference();
    if (!Configure(error))
        return false;
    m_channel = m_session->CreateRTPChannel(kChannelId);
    if (m_channel == nullptr) {
        error = std::string("no ") + MediumName(m_medium) + " channel";
        return false;
    }
    m_channel->IncreaseReference();
    m_channel->SetMediaDataSink(this);
    if (m_medium == MEDIUM_VIDEO)
        m_session->SetPayloadSpecificIndicationSink(this);
    return true;
}

/// The set-up calls in the order that the library needs: codecs before the repair formats, SRTP before the
/// transport, the transport before QoS.
bool CEndpoint::CSession::Configure(std::string& error)
{
    IRTPSessionClient& session = *m_session;
    const auto failed = [&](const char* step, Result result) {
        if (result == QRTP_ERR_NOERR)
            return false;
        error = std::string(MediumName(m_medium)) + ": " + step + " failed with " + std::to_string(result);
        return true;
    };

    if (failed("codec",
               session.RegisterCodecInfo(m_setup.codec, m_setup.payloadType, m_setup.clockRate, STREAM_BOTH)) ||
        failed("FEC codec",
               session.RegisterCodecInfo(CODEC_TYPE_FEC, kFecPayloadType, m_setup.clockRate, STREAM_BOTH)) ||
        failed("RTX codec", session.RegisterCodecInfo(CODEC_TYPE_RTX, kRtxPayloadType, m_setup.clockRate, STREAM_BOTH)))
        return false;

    // Retransmission and QoS feedback need this one extension; register no other, since the VID extension would
    // make every record carry VIDs.
    const std::string timestampUri = FindTimestampUri(session, m_setup.sessionType);
    if (timestampUri.empty()) {
        error = std::string(MediumName(m_medium)) + ": no timestamp extension offered";
        return false;
    }
    if (failed("extension", session.RegisterRTPExtensionId(timestampUri.c_str(), kTimestampExtensionId, STREAM_BOTH)))
        return false;
    if (m_medium == MEDIUM_VIDEO &&
        failed("packetization", session.SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED)))
        return false;

    CryptoConfiguration crypto;
    crypto.suiteType = AES_CM_128_HMAC_SHA1_80;
    crypto.keyLength = sizeof(SrtpKey);
    crypto.rtpService = SECURITY_SERVICE_BOTH;
    crypto.rtcpService = SECURITY_SERVICE_BOTH;
    crypto.srtpFecOrder = m_owner.m_config.srtpFecOrder;
    crypto.masterKey = m_owner.m_config.receiveKeys[m_medium].data();
    if (failed("inbound SRTP", session.SetInboundSecurityConfiguration(&crypto)))
        return false;
    crypto.masterKey = m_owner.m_config.sendKeys[m_medium].data();
    if (failed("outbound SRTP", session.SetOutboundSecurityConfiguration(&crypto)))
        return false;

    // With retransmission before SRTP and FEC before SRTP (the defaults), every packet travels under SRTP.
    RTXInfo rtx;
    rtx.payloadType = kRtxPayloadType;
    rtx.srtpRTXOrder = m_owner.m_config.srtpRtxOrder;
    rtx.maxBufTimeInMs = kRtxKeepMs;
    FECInfo fec;
    fec.fecPayloadType = kFecPayloadType;
    fec.srtpFecOrder = m_owner.m_config.srtpFecOrder;
    fec.feedbackTypes = {kFecFeedbackRova};
    if (failed("RTX", session.RegisterRTXInfo(&rtx, STREAM_BOTH)) ||
        failed("FEC", session.RegisterFECInfo(&fec, &fec, STREAM_BOTH)))
        return false;

    if (failed("transport", session.SetMediaTransport(this)))
        return false;

    QoSEnableParams qos;
    qos.mediaSessionFilter = this;
    qos.peerId = reinterpret_cast<const uint8_t*>(m_owner.m_config.name.data());
    qos.peerIdLength = static_cast<uint32_t>(m_owner.m_config.name.size());
    qos.sideFlags = QOS_SIDE_BOTH;
    qos.createFeedbackGenerator = true;
    qos.callId = m_owner.m_config.callId;
    return !failed("QoS", session.EnableQoS(&qos));
}

void CEndpoint::CSession::Tick(uint32_t nowMs, bool counted)
{
    if (m_channel == nullptr)
        return;
    if (!m_started) {
        m_started = true;
        m_startMs = nowMs;
    }
    if (m_medium == MEDIUM_VIDEO) {
        FollowBandwidth();
        AskForKeyFrame(nowMs);
    }
    const uint32_t frameMs = m_medium == MEDIUM_AUDIO ? kAudioFrameMs : 0;
    for (;;) {
        // Video frames fall at n * 1000 / 30 ms, so that 30 leave each second.
        const uint32_t dueMs = m_startMs + (m_medium == MEDIUM_AUDIO ? m_framesSent * frameMs
                                                                     : m_framesSent * 1000 / kVideoFramesPerSecond);
        if (static_cast<int32_t>(nowMs - dueMs) < 0)
            break;
        if (m_medium == MEDIUM_AUDIO) {
            SendFrame(m_generator.Audio(m_rtpTimestamp, kAudioFrameBytes), counted);
            m_rtpTimestamp += kAudioSamplesPerFrame;
        } else {
            SendFrame(NextVideoFrame(m_keyFrameWanted.exchange(false)), counted);
            m_rtpTimestamp += kVideoTimestampStep;
        }
        ++m_framesSent;
    }
}

Frame CEndpoint::CSession::NextVideoFrame(bool keyFrame)
{
    if (const auto* file = m_owner.m_config.videoFile; file != nullptr && !file->empty()) {
        Frame frame = (*file)[m_filePosition++ % file->size()];
        frame.rtpTimestamp = m_rtpTimestamp;
        return frame;
    }
    const uint32_t granted = m_granted.load() != 0 ? m_granted.load() : kVideoStartBytesPerSecond;
    const auto rate = static_cast<size_t>(std::min(granted, m_owner.m_config.videoMaxBytesPerSecond) * kVideoRateShare);
    const size_t bytes = rate / kVideoFramesPerSecond * (keyFrame ? kKeyFrameScale : 1);
    return m_generator.Video(m_rtpTimestamp, bytes, keyFrame, kSliceBytes);
}

/// One record per audio packet; one per NAL unit of video, the frame's last with the marker.
void CEndpoint::CSession::SendFrame(const Frame& frame, bool counted)
{
    m_owner.m_outbound.media[m_medium].Sent(frame, counted);
    const uint32_t captureTick = NowMs();
    for (size_t i = 0; i < frame.units.size(); ++i) {
        MediaDataRecord record;
        record.type = m_medium == MEDIUM_AUDIO ? MEDIA_TYPE_AUDIO : MEDIA_TYPE_VIDEO;
        record.codecType = m_setup.codec;
        record.captureTick = captureTick;
        record.rtpTimestamp = frame.rtpTimestamp;
        record.data = frame.units[i].data();
        record.size = static_cast<uint32_t>(frame.units[i].size());
        if (m_medium == MEDIUM_AUDIO) {
            record.marker = m_framesSent == 0;
            record.audio.SetLevel(true, 30);
            record.audio.firstTransmission = true;
        } else {
            record.marker = i + 1 == frame.units.size();
            record.keyFrame = frame.keyFrame ? 1 : 0;
            record.resolution = kNoResolution;
        }
        m_channel->SendMediaData(&record);
    }
}

/// QoS does not set the stream's rate: pass each grant on, or the stream stays at its first rate.
void CEndpoint::CSession::FollowBandwidth()
{
    const uint32_t granted = m_granted.load();
    if (granted == 0)
        return;
    const auto change = static_cast<double>(granted) - static_cast<double>(m_streamBandwidth);
    if (m_streamBandwidth != 0 && std::abs(change) < kStreamRateStep * m_streamBandwidth)
        return;
    StreamIdAssignment assignment;
    assignment.channelId = kChannelId;
    assignment.entryCount = 1;
    assignment.entries[0].streamId = 0;
    assignment.entries[0].bandwidth = granted;
    assignment.entries[0].resolution = kNoResolution;
    assignment.entries[0].codecType = m_setup.codec;
    if (m_session->SetStreamId(&assignment) == QRTP_ERR_NOERR)
        m_streamBandwidth = granted;
}

/// The library never asks the peer for a key frame by itself.
void CEndpoint::CSession::AskForKeyFrame(uint32_t nowMs)
{
    if (!m_pictureLost.load() || nowMs - m_lastPictureLossMs < kPictureLossRepeatMs)
        return;
    m_pictureLost = false;
    m_lastPictureLossMs = nowMs;
    bool usedMSync = false;
    m_session->IndicatePictureLoss(kChannelId, 0, m_lostTimestamp.load(), false, &usedMSync);
}

void CEndpoint::CSession::Receive(WirePacket& packet)
{
    if (m_session == nullptr || m_channel == nullptr)
        return;
    CReceivedPackage package(packet.rtcp ? PACKAGE_FORMAT_RTCP : PACKAGE_FORMAT_RTP, packet.bytes);
    if (packet.rtcp)
        m_session->ReceiveRTCPPacket(&package);
    else
        m_channel->ReceiveRTPPacket(&package);
}

void CEndpoint::CSession::Stop()
{
    if (m_channel != nullptr) {
        m_channel->Close();
        m_channel->DecreaseReference();
        m_channel = nullptr;
    }
    if (m_session != nullptr) {
        m_session->DecreaseReference();
        m_session = nullptr;
    }
}

SessionFigures CEndpoint::CSession::Figures()
{
    SessionFigures figures;
    RTPSessionStats stats;
    if (m_session == nullptr || m_session->GetSessionStats(stats) != QRTP_ERR_NOERR)
        return figures;
    figures.sendBitRate = stats.send.sentBitRate + stats.send.fecSentBitRate + stats.send.rtxSentBitRate;
    figures.rttMs = stats.send.rtt != 0 ? stats.send.rtt : stats.recv.recvRtt;
    figures.lossRatio = stats.recv.lossRatio;
    figures.fecRecovered = stats.recv.FECRecoveredPackets;
    figures.retransmitted = stats.recv.retransmittedPackets;
    return figures;
}

CEndpoint::CEndpoint(const EndpointConfig& config, WireSender wire, DirectionLedgers& outbound,
                     DirectionLedgers& inbound)
    : m_config(config), m_wire(std::move(wire)), m_outbound(outbound), m_inbound(inbound)
{}

CEndpoint::~CEndpoint()
{
    Stop();
}

bool CEndpoint::Start(std::string& error)
{
    for (size_t medium = 0; medium < kMediumCount; ++medium) {
        if (medium == MEDIUM_VIDEO && !m_config.video)
            continue;
        m_sessions[medium] = std::make_unique<CSession>(*this, static_cast<Medium>(medium));
        if (!m_sessions[medium]->Start(error))
            return false;
    }
    return true;
}

void CEndpoint::Tick(uint32_t nowMs, bool counted)
{
    for (auto& session : m_sessions)
        if (session)
            session->Tick(nowMs, counted);
}

void CEndpoint::Receive(WirePacket& packet)
{
    if (auto& session = m_sessions[packet.medium])
        session->Receive(packet);
}

void CEndpoint::Stop()
{
    for (auto& session : m_sessions)
        if (session)
            session->Stop();
}

SessionFigures CEndpoint::Figures(Medium medium)
{
    return m_sessions[medium] ? m_sessions[medium]->Figures() : SessionFigures{};
}

uint32_t CEndpoint::VideoBandwidth() const
{
    return m_sessions[MEDIUM_VIDEO] ? m_sessions[MEDIUM_VIDEO]->Granted() : 0;
}

} // namespace call
