#include "channel/rtp_channel_gamestate.h"

#include "base/trace.h"
#include "channel/rtp_stream.h"
#include "context/session_context.h"
#include "util/clock.h"

namespace qrtp {
namespace {

/// Ticks of the 90 kHz clock per millisecond.
constexpr uint32_t kTicksPerMs = CRTPChannelGamestate::kClockRateHz / 1000;

uint32_t FirstVidOf(const MediaDataRecord& record)
{
    return record.Vids().empty() ? 0xFFFFFFFF : record.Vids().front();
}

} // namespace

CRTPChannelGamestate::CRTPChannelGamestate(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context,
                                           uint32_t channelId)
    : CRTPChannel(session, std::move(context), channelId)
{
    const uint32_t nowMs = NowMs();
    m_timeCalculator.ResetConvertBase(nowMs, nowMs * kTicksPerMs);
}

CRTPChannelGamestate::~CRTPChannelGamestate()
{
    QRTP_INFO("~CRTPChannelGamestate [-ObjLife Destructing-]");
}

std::shared_ptr<CRTPStream> CRTPChannelGamestate::GetStream(uint32_t ssrc, uint32_t direction)
{
    return direction == STREAM_OUT ? m_streams.GetStreamBySSRC(ssrc) : nullptr;
}

Result CRTPChannelGamestate::CheckMediaData(const MediaDataRecord* record)
{
    if (!IsOpen()) {
        QRTP_WARN_EVERY(kRtpTracePeriod,
                        "CheckMediaData: state is not open, state = " << static_cast<uint32_t>(GetState()));
        return QRTP_ERR_WRONG_STATE;
    }
    if (record == nullptr) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "CheckMediaData: md == nullptr.");
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record->type != MEDIA_TYPE_GAMESTATE) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "CheckMediaData: invalid media data type: " << record->type);
        return QRTP_ERR_INVALID_PARAM;
    }
    // Content that is not there would be copied or encrypted further on.
    if (record->data == nullptr) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "CheckMediaData: md->data == nullptr.");
        return QRTP_ERR_INVALID_PARAM;
    }
    CountOversizedRecord(*record);
    const uint8_t payloadType = GetPayloadTypeByCodecType(FirstVidOf(*record), record->codecType);
    if (payloadType == 0) {
        QRTP_ERROR_EVERY(kRtpTracePeriod,
                         "CheckMediaData: unknown codec type for the media data, codecType=" << record->codecType);
        return QRTP_ERR_INVALID_PARAM;
    }
    return CheckVid(*record, record->codecType, payloadType);
}

Result CRTPChannelGamestate::TryToSendMediaData(MediaDataRecord& record)
{
    const auto stream = BuildStreamToSendMedia(record);
    if (!stream) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "TryToSendMediaData: No RTP stream to send media!!!");
        return QRTP_ERR_WRONG_STATE;
    }
    if (record.captureTick == 0)
        record.captureTick = NowMs();
    record.rtpTimestamp = m_timeCalculator.ConvertTickToRTPTime(record.captureTick, true);
    return stream->SendMediaData(record);
}

std::shared_ptr<CRTPStream> CRTPChannelGamestate::BuildStreamToSendMedia(const MediaDataRecord& record)
{
    if (auto stream = FindSendingStream(m_streams, record.codecType))
        return stream;
    CodecInfo codec;
    if (GetSessionContext()->GetOutboundConfig()._QueryCodecInfoByVid(static_cast<int32_t>(FirstVidOf(record)),
                                                                      record.codecType, codec) != QRTP_ERR_NOERR)
        return nullptr;
    auto stream = MakeSendingStream(codec);
    if (!stream)
        return nullptr;
    stream->SetStreamId(static_cast<uint16_t>(record.codecType));
    m_streams.AddStream(record.codecType, stream);
    return stream;
}

void CRTPChannelGamestate::OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets)
{
    record.captureTick = m_timeCalculator.ConvertRTPTimeToTick(record.rtpTimestamp, false);
    HandleRecvMediaData(record, packets);
}

} // namespace qrtp
