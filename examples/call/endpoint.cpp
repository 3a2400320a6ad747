#include "call/endpoint.h"

#include "host/received_package.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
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
    {QRTP_SESSION_SCREEN_SHARE, CODEC_TYPE_H264, 97, 90000},
}};
constexpr MediumSetup SetupOf(Medium medium, CodecType videoCodec)
{
    MediumSetup setup = kSetups[medium];
    if (medium == MEDIUM_VIDEO)
        setup.codec = videoCodec;
    return setup;
}

constexpr uint8_t kFecPayloadType = 111;
constexpr uint8_t kRtxPayloadType = 112;
constexpr uint8_t kTimestampExtensionId = 3;
constexpr uint32_t kRtxKeepMs = 1000;
constexpr char kTimestampUriEnd[] = "/timestamp#100us";
/// A screen share with retransmission is repaired only when its packets carry frame marks.
constexpr uint8_t kFrameMarkingExtensionId = 4;
constexpr char kFrameMarkingUriEnd[] = "/framemarking";
/// Simulcast media names the request that it answers by its VID.
constexpr uint8_t kVidExtensionId = 5;
constexpr char kVidUriEnd[] = "/virtualid";
/// Transport-wide feedback numbers every packet and stamps its send time.
constexpr uint8_t kTransportWideExtensionId = 6;
constexpr char kTransportWideUriEnd[] = "transport-wide-cc-extensions-01";
constexpr uint8_t kAbsSendTimeExtensionId = 7;
constexpr char kAbsSendTimeUriEnd[] = "/abs-send-time";
constexpr uint8_t kScrVersion = 5;
/// The VID of the smallest layer; the others follow it.
constexpr uint8_t kFirstLayerVid = 1;
constexpr std::array<uint32_t, kSimulcastLayers> kLayerResolutions{MakeResolution(320, 180), MakeResolution(640, 360),
                                                                   MakeResolution(1280, 720)};
/// Each layer's share of the video rate.
constexpr std::array<uint32_t, kSimulcastLayers> kLayerWeights{1, 3, 12};
constexpr uint32_t kLayerWeightSum = 16;

/// SFrame with its first version's AES-256-GCM suite and 8 bits for sender ids.
constexpr uint16_t kSframeSuite = 4;
constexpr uint16_t kSframeEpochBits = 8;
constexpr uint16_t kSframeSenderBits = 8;

constexpr uint32_t kAudioFrameMs = 20;
constexpr uint32_t kAudioSamplesPerFrame = 960;
constexpr size_t kAudioFrameBytes = 120;
constexpr uint32_t kAudioBytesPerSecond = kAudioFrameBytes * 1000 / kAudioFrameMs;

constexpr uint32_t kVideoFramesPerSecond = 30;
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
constexpr uint32_t kScreenFramesPerSecond = 10;

/// The offered URI that ends in `end`, or none.
std::string FindUri(IRTPSessionClient& session, QRTPSessionType type, std::string_view end)
{
    std::string found;
    session.QuerySupportedRTPHeaderExtensions(type, [&found, end](const char* uri) {
        const std::string_view text(uri);
        if (text.size() >= end.size() && text.substr(text.size() - end.size()) == end)
            found = text;
    });
    return found;
}

CryptoConfiguration SrtpWith(const SrtpKey& key, const EndpointConfig& config)
{
    CryptoConfiguration crypto;
    crypto.suiteType = AES_CM_128_HMAC_SHA1_80;
    crypto.keyLength = sizeof(SrtpKey);
    crypto.rtpService = SECURITY_SERVICE_BOTH;
    crypto.rtcpService = SECURITY_SERVICE_BOTH;
    crypto.srtpFecOrder = config.srtpFecOrder;
    crypto.rtcpBypass = config.rtcpBypass;
    crypto.masterKey = key.data();
    return crypto;
}

bool Succeeded(Result result, const char* step, std::string& error)
{
    if (result != QRTP_ERR_NOERR)
        error = std::string(step) + " failed with " + std::to_string(result);
    return result == QRTP_ERR_NOERR;
}

/// Hands what one channel receives to its session, with the channel's simulcast layer.
class CLayerSink final : public IRTPMediaDataSink {
public:
    using Handler = std::function<void(size_t layer, const MediaDataRecord& record)>;

    CLayerSink(size_t layer, Handler handler) : m_layer(layer), m_handler(std::move(handler)) {}

    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        m_handler(m_layer, record);
    }

private:
    const size_t m_layer;
    const Handler m_handler;
};

/// A layer that the peer asked for: the VID to mark it with and the rate that it wants, in bits per second.
struct RequestedLayer {
    uint8_t vid = 0;
    uint32_t bitrate = 0;
};

} // namespace

/// One session of the endpoint with the engine's side of it: the transport, which copies and queues; the sinks of
/// media, bandwidth and key-frame requests; and the source, which follows the granted bandwidth.
class CEndpoint::CSession final : public IQmeMediaTransport,
                                  public IRTPNetworkStatusObserver,
                                  public IMediaSessionFilter,
                                  public IRTPMediaDataSink,
                                  public IRTPPayloadSpecificIndicationSink,
                                  public IRTPSimulcastRequestCallback,
                                  public IRTPSimulcastResponseCallback {
public:
    CSession(CEndpoint& owner, Medium medium)
        : m_owner(owner),
          m_medium(medium),
          m_setup(SetupOf(medium, owner.m_config.videoCodec)),
          m_generator(owner.m_config.seed * 2 + medium),
          m_simulcast(medium == MEDIUM_VIDEO && owner.m_config.simulcast),
          m_sframe(medium != MEDIUM_SCREEN && owner.m_config.sframe),
          m_rtpTimestamp(owner.m_config.firstRtpTimestamp)
    {}

    bool Start(std::string& error);
    void Tick(uint32_t nowMs, bool counted);
    void Receive(WirePacket& packet);
    void Stop();
    SessionFigures Figures();
    uint32_t Granted() const { return m_granted.load(); }
    bool UsesSframe() const { return m_sframe; }
    IRTPSessionClient& Session() { return *m_session; }
    IRTPChannel& Channel() { return *m_channels.front(); }
    /// The next frame is a key frame.
    void WantKeyFrame() { m_keyFrameWanted = true; }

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
        *answer = kind == QUERY_MIN_BW ? LeastRate() : 2 * MostRate();
        return QRTP_ERR_NOERR;
    }

    // IRTPMediaDataSink of the one channel, when there are no layers. The record is valid only during the call.
    void OnRecvMediaData(const MediaDataRecord& record, const PacketRange& /*packets*/,
                         const TimeSyncInfo& /*timeSync*/) override
    {
        Arrived(0, record);
    }

    // IRTPPayloadSpecificIndicationSink, on the "rtcp" thread: the next frame is a key frame.
    Result OnPictureLossIndication(uint32_t /*channelId*/, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& /*request*/) override
    {
        if (m_owner.m_pictureLossTap)
            m_owner.m_pictureLossTap();
        m_keyFrameWanted = true;
        return QRTP_ERR_NOERR;
    }

    // IRTPSimulcastRequestCallback, on the "rtcp" thread: the peer's answer to this side's requests.
    void OnAnnounce(const SubsessionAnnounceInfo* info) override { m_announcedLayers = info->availableSubsessions; }
    uint32_t AnnouncedLayers() const { return m_announcedLayers.load(); }

    // IRTPSimulcastResponseCallback, on the "rtcp" thread: the peer's requests, which the ticking thread answers.
    Result OnSubscribe(const SubsessionChannelRequest* requests, uint8_t count) override
    {
        std::vector<RequestedLayer> layers;
        for (uint8_t i = 0; i < count && layers.size() < kSimulcastLayers; ++i)
            layers.push_back({requests[i].nonePolicyTrait.subsessionChannelId, requests[i].nonePolicyTrait.bitrate});
        std::sort(layers.begin(), layers.end(),
                  [](const RequestedLayer& a, const RequestedLayer& b) { return a.bitrate < b.bitrate; });
        const std::scoped_lock lock(m_requestMutex);
        m_requested = std::move(layers);
        m_requestsChanged = true;
        return QRTP_ERR_NOERR;
    }

private:
    bool IsVideo() const { return m_medium != MEDIUM_AUDIO; }
    uint32_t MostRate() const
    {
        switch (m_medium) {
        case MEDIUM_AUDIO: return kAudioBytesPerSecond;
        case MEDIUM_VIDEO: return m_owner.m_config.videoMaxBytesPerSecond;
        case MEDIUM_SCREEN: return m_owner.m_config.screenMaxBytesPerSecond;
        }
        return 0;
    }
    uint32_t LeastRate() const { return m_medium == MEDIUM_AUDIO ? kAudioBytesPerSecond / 2 : kVideoMinBytesPerSecond; }
    uint32_t FramesPerSecond() const
    {
        return m_medium == MEDIUM_AUDIO ? 1000 / kAudioFrameMs
                                        : (m_medium == MEDIUM_SCREEN ? kScreenFramesPerSecond : kVideoFramesPerSecond);
    }

    Result Queue(qme::IQmeMediaPackage* package, bool rtcp)
    {
        uint8_t* data = nullptr;
        uint32_t offset = 0;
        uint32_t length = 0;
        if (package->GetDataPointer(data) != QRTP_ERR_NOERR || package->GetDataOffset(offset) != QRTP_ERR_NOERR ||
            package->GetDataLength(length) != QRTP_ERR_NOERR || data == nullptr || length < offset)
            return QRTP_ERR_UTIL_INVALID_ARGUMENT;
        WirePacket packet{m_medium, rtcp, std::vector<uint8_t>(data + offset, data + length)};
        if (m_owner.m_sendTap)
            m_owner.m_sendTap(packet);
        m_owner.m_wire(std::move(packet));
        return QRTP_ERR_NOERR;
    }

    bool Configure(std::string& error);
    bool ConfigureExtensions(std::string& error);
    bool ConfigureSframe(std::string& error);
    bool OpenLayerChannels(std::string& error);
    void Arrived(size_t layer, const MediaDataRecord& record);
    CMediaLedger& Outbound(size_t layer);
    void SendFrame(const Frame& frame, bool counted, size_t layer);
    void MarkObu(MediaDataRecord& record, bool keyFrame) const;
    void SendVideo(bool counted);
    bool VideoFileEnded() const;
    Frame NextVideoFrame(bool keyFrame, uint32_t rate);
    uint32_t VideoRate() const;
    void AnswerRequests();
    void FollowBandwidth();
    void AskForKeyFrame(uint32_t nowMs);
    IRTPChannel* ChannelFor(const WirePacket& packet);

    CEndpoint& m_owner;
    const Medium m_medium;
    const MediumSetup m_setup;
    CFrameGenerator m_generator;
    const bool m_simulcast;
    const bool m_sframe;
    IRTPSessionClient* m_session = nullptr;
    /// The first sends and receives; with simulcast each layer is received on its own, in this order.
    std::vector<IRTPChannel*> m_channels;
    std::vector<std::unique_ptr<CLayerSink>> m_layerSinks;

    std::atomic<uint32_t> m_granted{0};
    std::atomic<bool> m_keyFrameWanted{true};
    std::atomic<bool> m_pictureLost{false};
    std::atomic<uint32_t> m_lostChannelId{kChannelId};
    std::atomic<uint32_t> m_lostTimestamp{0};

    std::atomic<uint32_t> m_announcedLayers{0};
    std::mutex m_requestMutex;
    std::vector<RequestedLayer> m_requested;
    bool m_requestsChanged = false;

    // Used by the ticking thread only.
    std::vector<RequestedLayer> m_sendingLayers;
    bool m_started = false;
    uint32_t m_startMs = 0;
    uint32_t m_framesSent = 0;
    uint32_t m_rtpTimestamp = 0;
    uint32_t m_streamBandwidth = 0;
    uint32_t m_lastPictureLossMs = 0;
    size_t m_filePosition = 0;

    // Used by the receiving thread only: which layer each SSRC carries.
    std::map<uint32_t, size_t> m_layerOfSsrc;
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
    IRTPChannel* channel = m_session->CreateRTPChannel(kChannelId);
    if (channel == nullptr) {
        error = std::string("no ") + MediumName(m_medium) + " channel";
        return false;
    }
    channel->IncreaseReference();
    m_channels.push_back(channel);
    if (IsVideo())
        m_session->SetPayloadSpecificIndicationSink(this);
    if (!m_simulcast) {
        channel->SetMediaDataSink(this);
        return true;
    }
    return OpenLayerChannels(error);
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
    if (!ConfigureExtensions(error))
        return false;
    if (IsVideo() && failed("packetization", session.SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED)))
        return false;

    const CryptoConfiguration inbound = SrtpWith(m_owner.m_config.receiveKeys[m_medium], m_owner.m_config);
    const CryptoConfiguration outbound = SrtpWith(m_owner.m_config.sendKeys[m_medium], m_owner.m_config);
    if (m_owner.m_config.srtp && (failed("inbound SRTP", session.SetInboundSecurityConfiguration(&inbound)) ||
                                  failed("outbound SRTP", session.SetOutboundSecurityConfiguration(&outbound))))
        return false;
    if (m_sframe && !ConfigureSframe(error))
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

    // One QoS group for all of an endpoint's sessions.
    QoSEnableParams qos;
    qos.mediaSessionFilter = this;
    qos.peerId = reinterpret_cast<const uint8_t*>(m_owner.m_config.name.data());
    qos.peerIdLength = static_cast<uint32_t>(m_owner.m_config.name.size());
    qos.sideFlags = QOS_SIDE_BOTH;
    qos.createFeedbackGenerator = true;
    qos.callId = m_owner.m_config.callId;
    qos.twcc = m_owner.m_config.transportWide;
    if (failed("QoS", session.EnableQoS(&qos)))
        return false;

    if (!m_simulcast)
        return true;
    // Simulcast signalling: this side answers the peer's requests, and makes its own once its channels exist.
    return !failed("simulcast version", session.SetSorvikSCRVersion(kScrVersion)) &&
           !failed("simulcast answers", session.SetResponseCallback(this)) &&
           !failed("simulcast requests", session.SetRequestCallback(this));
}

/// Retransmission and QoS feedback need the timestamp extension. Register only what is used: with the VID extension
/// every record must carry VIDs.
bool CEndpoint::CSession::ConfigureExtensions(std::string& error)
{
    struct Wanted {
        const char* uriEnd;
        uint8_t id;
        bool used;
    };
    const Wanted wanted[] = {
        {kTimestampUriEnd, kTimestampExtensionId, true},
        {kFrameMarkingUriEnd, kFrameMarkingExtensionId, m_medium == MEDIUM_SCREEN},
        {kVidUriEnd, kVidExtensionId, m_simulcast},
        {kTransportWideUriEnd, kTransportWideExtensionId, m_owner.m_config.transportWide},
        {kAbsSendTimeUriEnd, kAbsSendTimeExtensionId, m_owner.m_config.transportWide},
    };
    if (m_owner.m_config.transportWide)
        m_session->EnableTransportCCExtensions(true);
    for (const Wanted& extension : wanted) {
        if (!extension.used)
            continue;
        const std::string uri = FindUri(*m_session, m_setup.sessionType, extension.uriEnd);
        if (uri.empty()) {
            error = std::string(MediumName(m_medium)) + ": no " + extension.uriEnd + " extension offered";
            return false;
        }
        const Result result = m_session->RegisterRTPExtensionId(uri.c_str(), extension.id, STREAM_BOTH);
        if (result != QRTP_ERR_NOERR) {
            error = std::string(MediumName(m_medium)) + ": extension " + uri + " failed with " + std::to_string(result);
            return false;
        }
    }
    return true;
}

/// SFrame under SRTP: the payloads are sealed end to end with the epoch's secret and this side's sender id.
bool CEndpoint::CSession::ConfigureSframe(std::string& error)
{
    const EndpointConfig& config = m_owner.m_config;
    Result result = m_session->InitSframe(kSframeSuite, kSframeEpochBits, SFRAME_VERSION_1);
    if (result == QRTP_ERR_NOERR)
        result = m_session->UpdateEpochKey(config.sframeEpoch, config.sframeSecret.data(),
                                           static_cast<uint32_t>(config.sframeSecret.size()), true,
                                           config.sframeSenderId, kSframeSenderBits);
    if (result == QRTP_ERR_NOERR)
        result = m_session->SetUseEpoch(config.sframeEpoch);
    if (result != QRTP_ERR_NOERR)
        error = std::string(MediumName(m_medium)) + ": SFrame failed with " + std::to_string(result);
    return result == QRTP_ERR_NOERR;
}

/// Simulcast: a channel keeps one receive stream, so each layer needs a channel of its own. Then the peer is asked
/// for the layers, each under its own VID.
bool CEndpoint::CSession::OpenLayerChannels(std::string& error)
{
    for (size_t layer = 1; layer < kSimulcastLayers; ++layer) {
        IRTPChannel* channel = m_session->CreateRTPChannel(kChannelId + static_cast<uint32_t>(layer));
        if (channel == nullptr) {
            error = "no channel for video layer " + std::to_string(layer);
            return false;
        }
        channel->IncreaseReference();
        m_channels.push_back(channel);
    }
    SubsessionChannelRequest requests[kSimulcastLayers];
    const uint32_t mostBitrate = m_owner.m_config.videoMaxBytesPerSecond * 8;
    for (size_t layer = 0; layer < kSimulcastLayers; ++layer) {
        auto sink = std::make_unique<CLayerSink>(
            layer, [this](size_t arrivedLayer, const MediaDataRecord& record) { Arrived(arrivedLayer, record); });
        m_channels[layer]->SetMediaDataSink(sink.get());
        m_layerSinks.push_back(std::move(sink));
        requests[layer].policyType = POLICY_TYPE_NONE_POLICY;
        requests[layer].nonePolicyTrait.subsessionChannelId = static_cast<uint8_t>(kFirstLayerVid + layer);
        requests[layer].nonePolicyTrait.bitrate = mostBitrate / kLayerWeightSum * kLayerWeights[layer];
    }
    const Result result = m_session->Subscribe(requests, kSimulcastLayers);
    if (result != QRTP_ERR_NOERR)
        error = "simulcast request failed with " + std::to_string(result);
    return result == QRTP_ERR_NOERR;
}

void CEndpoint::CSession::Arrived(size_t layer, const MediaDataRecord& record)
{
    CMediaLedger& ledger = m_simulcast ? m_owner.m_inbound.layers[layer] : m_owner.m_inbound.media[m_medium];
    // An H.264 frame, whole or in part, is ended by the last unit that arrives of it.
    const bool marksFrameEnd = IsVideo() && m_setup.codec == CODEC_TYPE_H264;
    ledger.Arrived(record.rtpTimestamp, record.data, record.size,
                   marksFrameEnd ? std::optional<bool>(record.marker) : std::nullopt);
    if (!IsVideo())
        return;
    if (m_medium == MEDIUM_VIDEO && m_owner.m_videoTap && ledger.Counted(record.rtpTimestamp))
        m_owner.m_videoTap(record.data, record.size);
    if (record.popCause != FRAME_POP_COMPLETE) {
        m_lostTimestamp = record.rtpTimestamp;
        m_lostChannelId = kChannelId + static_cast<uint32_t>(layer);
        m_pictureLost = true;
    }
}

CMediaLedger& CEndpoint::CSession::Outbound(size_t layer)
{
    return m_simulcast ? m_owner.m_outbound.layers[layer] : m_owner.m_outbound.media[m_medium];
}

void CEndpoint::CSession::Tick(uint32_t nowMs, bool counted)
{
    if (m_channels.empty())
        return;
    if (!m_started) {
        m_started = true;
        m_startMs = nowMs;
    }
    if (IsVideo()) {
        AnswerRequests();
        FollowBandwidth();
        AskForKeyFrame(nowMs);
    }
    for (;;) {
        // Frames fall at n * 1000 / rate ms, so that each second has its number of them.
        const uint32_t dueMs = m_startMs + m_framesSent * 1000 / FramesPerSecond();
        if (static_cast<int32_t>(nowMs - dueMs) < 0)
            break;
        if (m_medium == MEDIUM_AUDIO) {
            SendFrame(m_generator.Audio(m_rtpTimestamp, kAudioFrameBytes), counted, 0);
            m_rtpTimestamp += kAudioSamplesPerFrame;
        } else {
            SendVideo(counted);
            m_rtpTimestamp += m_setup.clockRate / FramesPerSecond();
        }
        ++m_framesSent;
    }
}

/// One frame, or with simulcast one frame in each layer that the peer asked for, all with one RTP timestamp.
void CEndpoint::CSession::SendVideo(bool counted)
{
    if (VideoFileEnded())
        return;
    if (!m_simulcast) {
        SendFrame(NextVideoFrame(m_keyFrameWanted.exchange(false), VideoRate()), counted, 0);
        return;
    }
    if (m_sendingLayers.empty())
        return; // Nothing is asked for yet; the first layers to leave start with a key frame.
    const bool keyFrame = m_keyFrameWanted.exchange(false);
    for (size_t layer = 0; layer < m_sendingLayers.size(); ++layer)
        SendFrame(NextVideoFrame(keyFrame, VideoRate() / kLayerWeightSum * kLayerWeights[layer]), counted, layer);
}

/// The rate of the whole video, in payload bytes per second, below what is granted.
uint32_t CEndpoint::CSession::VideoRate() const
{
    const uint32_t granted = m_granted.load() != 0 ? m_granted.load() : kVideoStartBytesPerSecond;
    return static_cast<uint32_t>(std::min(granted, MostRate()) * kVideoRateShare);
}

/// A file that is sent once has no frame after its last.
bool CEndpoint::CSession::VideoFileEnded() const
{
    const EndpointConfig& config = m_owner.m_config;
    return m_medium == MEDIUM_VIDEO && config.videoFile != nullptr && !config.loopVideoFile &&
           m_filePosition >= config.videoFile->size();
}

Frame CEndpoint::CSession::NextVideoFrame(bool keyFrame, uint32_t rate)
{
    if (const auto* file = m_owner.m_config.videoFile; m_medium == MEDIUM_VIDEO && file != nullptr && !file->empty()) {
        Frame frame = (*file)[m_filePosition++ % file->size()];
        frame.rtpTimestamp = m_rtpTimestamp;
        return frame;
    }
    const size_t bytes = rate / FramesPerSecond() * (keyFrame ? kKeyFrameScale : 1);
    return m_generator.Video(m_rtpTimestamp, bytes, keyFrame, kSliceBytes);
}

/// One record per audio packet; one per NAL unit of video, the frame's last with the marker. A simulcast layer
/// carries its VID and its resolution, and so leaves in a stream of its own.
void CEndpoint::CSession::SendFrame(const Frame& frame, bool counted, size_t layer)
{
    Outbound(layer).Sent(frame, counted);
    const uint32_t captureTick = NowMs();
    const uint8_t vid = m_simulcast ? m_sendingLayers[layer].vid : 0;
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
            record.resolution = m_simulcast ? kLayerResolutions[layer] : kNoResolution;
            if (m_setup.codec == CODEC_TYPE_AV1)
                MarkObu(record, frame.keyFrame);
        }
        if (m_simulcast) {
            record.vidCount = 1;
            record.vidArray = &vid;
        }
        m_channels.front()->SendMediaData(&record);
    }
}

/// AV1 goes one OBU to a record: the temporal unit's last ends it and its packet, and every frame refers to the one
/// before it.
void CEndpoint::CSession::MarkObu(MediaDataRecord& record, bool keyFrame) const
{
    record.obuFlags = record.marker ? OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER : 0;
    record.frameNumber = static_cast<uint16_t>(m_framesSent);
    record.referencedFrameNumber = keyFrame ? record.frameNumber : static_cast<uint16_t>(m_framesSent - 1);
}

/// Takes up the peer's latest requests and announces that they are served. New layers start with a key frame.
void CEndpoint::CSession::AnswerRequests()
{
    if (!m_simulcast)
        return;
    {
        const std::scoped_lock lock(m_requestMutex);
        if (!m_requestsChanged)
            return;
        m_requestsChanged = false;
        m_sendingLayers = m_requested;
    }
    SubsessionAnnounceInfo announcement;
    announcement.availableSubsessions = static_cast<uint16_t>(m_sendingLayers.size());
    m_session->Announce(&announcement, true);
    m_keyFrameWanted = true;
    m_streamBandwidth = 0;
}

/// QoS does not set the streams' rates: pass each grant on, or the stream stays at its first rate.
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
    if (!m_simulcast) {
        assignment.entryCount = 1;
        assignment.entries[0].streamId = 0;
        assignment.entries[0].bandwidth = granted;
        assignment.entries[0].resolution = kNoResolution;
        assignment.entries[0].codecType = m_setup.codec;
    } else {
        if (m_sendingLayers.empty())
            return;
        assignment.entryCount = static_cast<uint32_t>(m_sendingLayers.size());
        for (size_t layer = 0; layer < m_sendingLayers.size(); ++layer) {
            StreamIdEntry& entry = assignment.entries[layer];
            entry.streamId = static_cast<uint8_t>(layer);
            entry.bandwidth = granted / kLayerWeightSum * kLayerWeights[layer];
            entry.resolution = kLayerResolutions[layer];
            entry.vidCount = 1;
            entry.vids = &m_sendingLayers[layer].vid;
            entry.codecType = m_setup.codec;
        }
    }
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
    m_session->IndicatePictureLoss(m_lostChannelId.load(), 0, m_lostTimestamp.load(), false, &usedMSync);
}

/// Simulcast media goes to its layer's channel, found from the VID that the packet carries, or else from its SSRC.
/// Repair packets carry no VID and may go to any channel.
IRTPChannel* CEndpoint::CSession::ChannelFor(const WirePacket& packet)
{
    if (!m_simulcast || packet.bytes.size() > UINT16_MAX)
        return m_channels.front();
    IRTPPacketQuerier* querier = m_session->GetRTPPacketQuerier(STREAM_IN);
    if (querier == nullptr ||
        querier->SetPacket(packet.bytes.data(), static_cast<uint16_t>(packet.bytes.size())) != QRTP_ERR_NOERR)
        return m_channels.front();
    const uint32_t ssrc = querier->GetSSRC();
    uint8_t vid = 0;
    if (querier->GetVIDCount() > 0 && querier->GetVID(0, vid) == QRTP_ERR_NOERR && vid >= kFirstLayerVid &&
        vid < kFirstLayerVid + kSimulcastLayers)
        m_layerOfSsrc[ssrc] = vid - kFirstLayerVid;
    const auto found = m_layerOfSsrc.find(ssrc);
    return found != m_layerOfSsrc.end() ? m_channels[found->second] : m_channels.front();
}

void CEndpoint::CSession::Receive(WirePacket& packet)
{
    if (m_session == nullptr || m_channels.empty())
        return;
    host::CReceivedPackage package(packet.rtcp ? PACKAGE_FORMAT_RTCP : PACKAGE_FORMAT_RTP, packet.bytes);
    if (packet.rtcp)
        m_session->ReceiveRTCPPacket(&package);
    else
        ChannelFor(packet)->ReceiveRTPPacket(&package);
}

void CEndpoint::CSession::Stop()
{
    if (m_session != nullptr && m_simulcast) {
        m_session->SetResponseCallback(nullptr);
        m_session->SetRequestCallback(nullptr);
    }
    for (IRTPChannel* channel : m_channels) {
        channel->Close();
        channel->DecreaseReference();
    }
    m_channels.clear();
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
        if ((medium == MEDIUM_VIDEO && !m_config.video) || (medium == MEDIUM_SCREEN && !m_config.screenShare))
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

bool CEndpoint::AcceptKey(Medium medium, const SrtpKey& key, std::string& error)
{
    if (!m_sessions[medium])
        return true;
    const CryptoConfiguration crypto = SrtpWith(key, m_config);
    return Succeeded(m_sessions[medium]->Session().SetInboundSecurityConfiguration(&crypto), "new inbound key", error);
}

bool CEndpoint::ChangeSendKey(Medium medium, const SrtpKey& key, std::string& error)
{
    if (!m_sessions[medium])
        return true;
    const CryptoConfiguration crypto = SrtpWith(key, m_config);
    if (!Succeeded(m_sessions[medium]->Session().SetOutboundSecurityConfiguration(&crypto), "new outbound key", error))
        return false;
    // The new streams drop what was queued: start them with a key frame.
    m_sessions[medium]->WantKeyFrame();
    return true;
}

bool CEndpoint::AddSframeEpoch(uint64_t epoch, const std::vector<uint8_t>& secret, std::string& error)
{
    for (auto& session : m_sessions)
        if (session && session->UsesSframe() &&
            !Succeeded(session->Session().UpdateEpochKey(epoch, secret.data(), static_cast<uint32_t>(secret.size()),
                                                         true, m_config.sframeSenderId, kSframeSenderBits),
                       "new SFrame epoch", error))
            return false;
    return true;
}

bool CEndpoint::UseSframeEpoch(uint64_t epoch, std::string& error)
{
    for (auto& session : m_sessions)
        if (session && session->UsesSframe() &&
            !Succeeded(session->Session().SetUseEpoch(epoch), "SFrame epoch switch", error))
            return false;
    return true;
}

bool CEndpoint::ReconnectTransport(Medium medium, std::string& error)
{
    if (!m_sessions[medium])
        return true;
    if (!Succeeded(m_sessions[medium]->Session().TransportReconnected(), "transport reconnection", error))
        return false;
    // The new streams drop what was queued: start them with a key frame.
    m_sessions[medium]->WantKeyFrame();
    return true;
}

uint32_t CEndpoint::ReceivedRtcpPackets(Medium medium, uint8_t packetType)
{
    return m_sessions[medium] ? m_sessions[medium]->Session().GetRTCPPacketCount(packetType, false) : 0;
}

SessionFigures CEndpoint::Figures(Medium medium)
{
    return m_sessions[medium] ? m_sessions[medium]->Figures() : SessionFigures{};
}

IRTPSessionClient& CEndpoint::Session(Medium medium)
{
    return m_sessions[medium]->Session();
}

IRTPChannel& CEndpoint::Channel(Medium medium)
{
    return m_sessions[medium]->Channel();
}

uint32_t CEndpoint::AnnouncedLayers() const
{
    return m_sessions[MEDIUM_VIDEO] ? m_sessions[MEDIUM_VIDEO]->AnnouncedLayers() : 0;
}

uint32_t CEndpoint::VideoBandwidth() const
{
    return m_sessions[MEDIUM_VIDEO] ? m_sessions[MEDIUM_VIDEO]->Granted() : 0;
}

uint32_t VideoFileDurationMs(size_t frames)
{
    // Frame n falls at n * 1000 / rate ms; the last one's time is in.
    return static_cast<uint32_t>((frames * 1000 + kVideoFramesPerSecond - 1) / kVideoFramesPerSecond);
}

} // namespace call
