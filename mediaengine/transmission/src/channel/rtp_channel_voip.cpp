#include "channel/rtp_channel_voip.h"

#include "base/trace.h"
#include "channel/rtp_stream.h"
#include "context/session_context.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

namespace qrtp {
namespace {

/// The audio checks of the channel state and media type are traced once in this many.
constexpr uint32_t kAudioCheckTracePeriod = 50;

int32_t FirstVidOf(const MediaDataRecord& record)
{
    return record.Vids().empty() ? -1 : record.Vids().front();
}

} // namespace

CRTPChannelVoIP::CRTPChannelVoIP(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context,
                                 uint32_t channelId)
    : CRTPChannel(session, std::move(context), channelId), m_voipMetricsOn(session.IsVoIPMetricsReportEnabled())
{
    SetObjectKey("CRTPChannelVoIP", GetTag());
    QRTP_INFO("CRTPChannelVoIP [+ObjLife Constructing+]");
}

CRTPChannelVoIP::~CRTPChannelVoIP()
{
    QRTP_INFO("~CRTPChannelVoIP [-ObjLife Destructing-]");
}

Result CRTPChannelVoIP::SendTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume)
{
    const CodecType codec = m_lastCodecType.load();
    if (const auto stream = m_streams.GetStream(codec))
        (void)stream->QueueTelephoneEvent(event, durationMs, volume);
    else
        QRTP_ERROR_PLAIN("SendTelephoneEvent:  can't find stream by codec type=" << codec);
    return QRTP_ERR_NOERR;
}

bool CRTPChannelVoIP::ReportVoIPMetrics(VoIPMetricsRecord& metrics)
{
    const auto& monitor = GetSessionContext()->GetStreamMonitor();
    FillVoipMetricsRecord(m_metrics, monitor ? monitor->GetRecentRTT(NowMs()) : 0, metrics);
    const std::lock_guard lock(MediaDataSinkMutex());
    IRTPMediaDataSink* sink = MediaDataSinkLocked();
    return sink != nullptr && sink->GetVoIPMetrics(metrics) == QRTP_ERR_NOERR;
}

bool CRTPChannelVoIP::QueryAudioChannelState(uint32_t* state, uint32_t* detail)
{
    const std::lock_guard lock(MediaDataSinkMutex());
    IRTPMediaDataSink* sink = MediaDataSinkLocked();
    return sink != nullptr && sink->QueryAudioChannelState(state, detail) == QRTP_ERR_NOERR;
}

std::shared_ptr<CRTPStream> CRTPChannelVoIP::GetStream(uint32_t ssrc, uint32_t direction)
{
    return direction == STREAM_OUT ? m_streams.GetStreamBySSRC(ssrc) : nullptr;
}

Result CRTPChannelVoIP::CheckMediaData(const MediaDataRecord* record)
{
    if (!IsOpen()) {
        QRTP_WARN_EVERY(kAudioCheckTracePeriod, "CheckMediaData: state is not open.");
        return QRTP_ERR_WRONG_STATE;
    }
    if (record == nullptr) {
        QRTP_WARN("CheckMediaData: md == nullptr.");
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record->type != MEDIA_TYPE_AUDIO) {
        QRTP_WARN_EVERY(kAudioCheckTracePeriod, "CheckMediaData: invalid media data type: " << record->type);
        return QRTP_ERR_INVALID_PARAM;
    }
    // Content that is not there would be copied or encrypted further on.
    if (record->data == nullptr) {
        QRTP_WARN_EVERY(kAudioCheckTracePeriod, "CheckMediaData: md->data == nullptr.");
        return QRTP_ERR_INVALID_PARAM;
    }
    CountOversizedRecord(*record);
    CodecInfo codec;
    const Result found =
        GetSessionContext()->GetOutboundConfig()._QueryCodecInfoByVid(FirstVidOf(*record), record->codecType, codec);
    if (found != QRTP_ERR_NOERR) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "CheckMediaData: unknown codec type for the media data, codecType = "
                                              << record->codecType << ", err: " << found);
        return found;
    }
    return CheckVid(*record, record->codecType, codec.payloadType);
}

Result CRTPChannelVoIP::TryToSendMediaData(MediaDataRecord& record)
{
    const auto stream = BuildStreamToSendMedia(record);
    if (!stream) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "TryToSendMediaData: No RTP stream to send media!!!");
        return QRTP_ERR_WRONG_STATE;
    }
    return stream->SendMediaData(record);
}

std::shared_ptr<CRTPStream> CRTPChannelVoIP::BuildStreamToSendMedia(const MediaDataRecord& record)
{
    m_lastCodecType.store(record.codecType);
    if (auto stream = FindSendingStream(m_streams, record.codecType))
        return stream;
    CodecInfo codec;
    if (GetSessionContext()->GetOutboundConfig()._QueryCodecInfoByVid(FirstVidOf(record), record.codecType, codec) !=
        QRTP_ERR_NOERR)
        return nullptr;
    auto stream = MakeSendingStream(codec);
    if (!stream)
        return nullptr;
    // An audio stream is known by its codec type.
    stream->SetStreamId(static_cast<uint16_t>(record.codecType));
    m_streams.AddStream(record.codecType, stream);
    return stream;
}

void CRTPChannelVoIP::ResetPayloadTypeCache()
{
    ResetChannelPayloadTypeCache();
    std::vector<std::shared_ptr<CRTPStream>> streams;
    m_streams.GetAllStreams(streams);
    for (const auto& stream : streams)
        stream->ResetPayloadTypeCache();
}

void CRTPChannelVoIP::OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets)
{
    HandleRecvMediaData(record, packets);
    if (m_voipMetricsOn && record.engineFlags == 0)
        m_metrics.OnRecvPacket(record.ssrc, record.rtpTimestamp, record.marker, record.sequence);
}

} // namespace qrtp
