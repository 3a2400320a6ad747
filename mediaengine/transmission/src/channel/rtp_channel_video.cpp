// The video and screen-share channels: construction, the checks of a record to send, the sending streams, and the
// records that the receive streams reassemble. Their work on the sending thread is in rtp_channel_video_send.cpp.

#include "channel/rtp_channel_video.h"

#include "base/trace.h"
#include "channel/video_stream.h"
#include "context/session_context.h"
#include "rtcp/stats/stream_monitor.h"
#include "rtcp/stats/vid_stats.h"
#include "util/clock.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr size_t kReservedVids = 8;

uint32_t MaxStreamsOf(const CRTPSessionContext& context)
{
    return context.GetSessionType() == QRTP_SESSION_SCREEN_SHARE ? CRTPChannelVideo::kMaxScreenShareStreams
                                                                 : CRTPStreamManager<StreamClassifier>::kUnlimited;
}

/// The VID of a record for codec look-ups.
uint32_t LookupVidOf(const MediaDataRecord& record)
{
    return record.Vids().empty() ? 0xFFFFFFFF : record.Vids().front();
}

} // namespace

CRTPChannelVideo::CRTPChannelVideo(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context,
                                   uint32_t channelId)
    : CRTPChannel(session, context, channelId),
      m_streams(MaxStreamsOf(*context)),
      m_didStats(CVideoDidStreamSendStatsManager::MakeShared())
{
    m_sendingVids.reserve(kReservedVids);
    SetObjectKey("CRTPChannelVideo", GetTag());
    QRTP_INFO("CRTPChannelVideo [+ObjLife Constructing+]");
}

CRTPChannelVideo::~CRTPChannelVideo()
{
    QRTP_INFO("~CRTPChannelVideo [-ObjLife Destructing-]");
}

CRTPChannelAS::CRTPChannelAS(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context, uint32_t channelId)
    : CRTPChannelVideo(session, std::move(context), channelId)
{
    SetObjectKey("CRTPChannelAS", GetTag());
    QRTP_INFO("CRTPChannelAS [+ObjLife Constructing+]");
}

CRTPChannelAS::~CRTPChannelAS()
{
    QRTP_INFO("~CRTPChannelAS [-ObjLife Destructing-]");
}

// Checks.

Result CRTPChannelVideo::CheckMediaData(const MediaDataRecord* record)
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
    if (record->type != MEDIA_TYPE_VIDEO) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "CheckMediaData: invalid media data type: " << record->type);
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record->tid > record->maxTid) {
        QRTP_WARN("CheckMediaData: TID > maxTID, TID = " << unsigned{record->tid}
                                                         << ", maxTID = " << unsigned{record->maxTid});
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record->did > record->maxDid) {
        QRTP_WARN("CheckMediaData: DID > maxDID, DID = " << unsigned{record->did}
                                                         << ", maxDID = " << unsigned{record->maxDid});
        return QRTP_ERR_INVALID_PARAM;
    }
    // Content that is not there would be copied or encrypted further on.
    if (record->data == nullptr) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "CheckMediaData: md->data == nullptr.");
        return QRTP_ERR_INVALID_PARAM;
    }
    if (GetSessionContext()->GetOutboundConfig().GetPacketizationMode() == 0)
        CountOversizedRecord(*record);
    const uint8_t payloadType = GetPayloadTypeByCodecType(LookupVidOf(*record), record->codecType);
    if (payloadType == 0) {
        QRTP_ERROR_EVERY(kRtpTracePeriod,
                         "CheckMediaData: unknown codec type for the media data, codecType=" << record->codecType);
        return QRTP_ERR_INVALID_PARAM;
    }
    return CheckVid(*record, record->codecType, payloadType);
}

// Sending streams.

uint32_t CRTPChannelVideo::SelectorOf(uint32_t resolution, std::span<const uint8_t> vids, uint32_t did) const
{
    if (GetSessionContext()->GetOutboundConfig().IsSharedSendStream())
        return 0;
    if (resolution != kNoResolution)
        return resolution;
    if (!vids.empty())
        return vids.front();
    return did;
}

std::shared_ptr<CRTPStream> CRTPChannelVideo::GetStream(uint32_t ssrc, uint32_t direction)
{
    if (direction != STREAM_OUT)
        return nullptr;
    return m_streams.GetStreamBySSRC(ssrc);
}

std::shared_ptr<CRTPStream> CRTPChannelVideo::FindUsableStream(const StreamClassifier& key)
{
    auto stream = m_streams.GetStream(key);
    if (!stream || !stream->HasSSRCCollision())
        return stream;
    QRTP_INFO("BuildStreamToSendMedia: handle SSRC collision, ssrc=" << stream->GetSSRC());
    m_streams.RemoveStream(key);
    return nullptr;
}

std::shared_ptr<CRTPStream> CRTPChannelVideo::BuildStreamToSendMedia(const MediaDataRecord& record)
{
    {
        const std::lock_guard lock(m_vidMutex);
        if (m_collectPending)
            CollectSendingStreams();
    }
    const StreamClassifier key{SelectorOf(record.resolution, record.Vids(), record.did), record.codecType};
    if (auto stream = FindUsableStream(key))
        return stream;

    CodecInfo codec;
    // Looked up first, so that a record of an unknown codec takes no SSRC.
    if (GetSessionContext()->GetOutboundConfig()._QueryCodecInfoByVid(static_cast<int32_t>(LookupVidOf(record)),
                                                                      record.codecType, codec) != QRTP_ERR_NOERR)
        return nullptr;
    auto stream = MakeSendingStream(codec);
    auto* video = dynamic_cast<CVideoStream*>(stream.get());
    if (video == nullptr)
        return nullptr;
    const uint32_t ssrc = stream->GetSSRC();
    stream->SetStreamId(record.did);
    stream->SetResolution(record.resolution);
    video->SetDidStatsManager(m_didStats);
    m_streams.AddStream(key, stream);
    const uint32_t bandwidth = GetAssignedBandwidth(record.did);
    if (bandwidth != 0)
        stream->UpdateBandwidth(bandwidth);
    if (stream->GetStreamId() == 0)
        GetSessionContext()->GetOutboundConfig().GetFecBandwidthProbingContext()->SetSsrc(ssrc);
    QRTP_INFO("BuildStreamToSendMedia, ssrc=" << ssrc << ", DID=" << unsigned{record.did}
                                              << ", res=" << record.resolution << ", bw=" << uint64_t{bandwidth} * 8);
    return stream;
}

Result CRTPChannelVideo::TryToSendMediaData(MediaDataRecord& record)
{
    const auto stream = BuildStreamToSendMedia(record);
    if (!stream) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "TryToSendMediaData: No RTP stream to send media!!!");
        return QRTP_ERR_WRONG_STATE;
    }
    return stream->SendMediaData(record);
}

uint32_t CRTPChannelVideo::GetAssignedBandwidth(uint8_t did) const
{
    return m_streamBandwidth[did & kBandwidthSlotMask].load();
}

// Settings.

void CRTPChannelVideo::GetSendingStreams(std::vector<std::shared_ptr<CRTPStream>>& streams)
{
    m_streams.GetAllStreams(streams);
}

Result CRTPChannelVideo::RegisterDefaultPayloadType(uint8_t vid, CodecType codecType)
{
    if (IChannelSession* session = GetSession())
        session->RegisterDefaultPayloadType(vid, codecType);
    return QRTP_ERR_NOERR;
}

void CRTPChannelVideo::UpdateSendingVids(const uint8_t* vids, uint8_t count)
{
    if (GetUsageFlags() != kUsageSent)
        return;
    const std::lock_guard lock(m_vidMutex);
    if (vids == nullptr || count == 0)
        m_sendingVids.clear();
    else
        m_sendingVids.assign(vids, vids + count);
    m_collectPending = true;
}

void CRTPChannelVideo::ResetPayloadTypeCache()
{
    // The channel's own cache answers the codec check of every record.
    ResetChannelPayloadTypeCache();
    std::vector<std::shared_ptr<CRTPStream>> streams;
    m_streams.GetAllStreams(streams);
    for (const auto& stream : streams)
        stream->ResetPayloadTypeCache();
}

Result CRTPChannelVideo::GetLocalStatistics(LocalVidStatsRecord* records, uint32_t* count, bool byDid)
{
    if (byDid)
        return CRTPChannel::GetLocalStatistics(records, count, byDid);
    if (count == nullptr)
        return QRTP_ERR_NOERR;
    if (records == nullptr || *count == 0) {
        *count = 0;
        return QRTP_ERR_NOERR;
    }
    const auto& context = GetSessionContext();
    const uint32_t nowMs = NowMs();
    const uint32_t rttMs = context->GetStreamMonitor() ? context->GetStreamMonitor()->GetRecentRTT(nowMs) : 0;
    uint32_t filled = 0;
    for (size_t did = 0; did < CVideoDidStreamSendStatsManager::kDidTableSize && filled < *count; ++did) {
        const uint32_t key = m_didStats->KeyOfDid(static_cast<uint8_t>(did));
        if (key == CVideoDidStreamSendStatsManager::kNoKey)
            break;
        const auto stats = m_didStats->GetOrCreate(key);
        if (!stats)
            continue;
        LocalVidStatsRecord& record = records[filled++];
        record = LocalVidStatsRecord{};
        stats->GetStats(record, nullptr, rttMs, nowMs);
        // The first pass names the SSRC, whose stream adds its own send statistics.
        if (const auto stream = m_streams.GetStreamBySSRC(record.ssrc))
            stats->GetStats(record, stream->GetSendStats().get(), rttMs, nowMs);
    }
    *count = filled;
    return QRTP_ERR_NOERR;
}

// Received media.

void CRTPChannelVideo::OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets)
{
    const uint32_t current = GetCurrentRecvSSRC();
    const uint32_t lastDelivered = m_lastRecvMediaSsrc.load();
    if (lastDelivered == current && record.ssrc != current) {
        QRTP_WARN_PLAIN("CRTPChannel::OnRecvMediaData: received old media data, drop it, ssrc = "
                        << record.ssrc << ", lastRecvSSRC=" << current << ", lastRecvMediaDataSSRC=" << lastDelivered
                        << ", sampleTimestamp=" << record.rtpTimestamp);
        return;
    }
    m_lastRecvMediaSsrc.store(record.ssrc);
    HandleRecvMediaData(record, packets);
    m_receivedMediaRecords.fetch_add(1);
}

} // namespace qrtp
