// What the video and screen-share channels do on the session's sending thread: posting records and tasks there,
// stream ids and bandwidths with the overlap marks of the paced-send scheduler, the collection of stale sending
// streams, clean-up, and the screen-share notices.

#include "base/media_data_holder.h"
#include "base/trace.h"
#include "channel/rtp_channel_video.h"
#include "channel/video_stream.h"
#include "context/session_context.h"
#include "send/smooth_send_scheduler.h"
#include "util/clock.h"
#include "util/thread.h"

#include <algorithm>
#include <map>

namespace qrtp {

// Moving work to the sending thread.

std::shared_ptr<CSmoothSendingScheduler> CRTPChannelVideo::Scheduler() const
{
    return GetSessionContext()->GetOutboundConfig().GetScheduler();
}

bool CRTPChannelVideo::PostToSendingThread(std::function<void()> task)
{
    const auto scheduler = Scheduler();
    const CCmThreadPtr thread = scheduler ? scheduler->Thread() : nullptr;
    return thread && RunInCmThread(thread, std::move(task), Dispatch::Post) == CM_OK;
}

bool CRTPChannelVideo::SendToSendingThread(std::function<void()> task)
{
    const auto scheduler = Scheduler();
    const CCmThreadPtr thread = scheduler ? scheduler->Thread() : nullptr;
    return thread && RunInCmThread(thread, std::move(task), Dispatch::Send) == CM_OK;
}

void CRTPChannelVideo::PostToEveryStream(std::function<void(CRTPStream&)> task)
{
    const std::weak_ptr<CRTPChannel> weak = weak_from_this();
    PostToSendingThread([weak, task = std::move(task)] {
        const auto channel = std::static_pointer_cast<CRTPChannelVideo>(weak.lock());
        if (!channel)
            return;
        std::vector<std::shared_ptr<CRTPStream>> streams;
        channel->m_streams.GetAllStreams(streams);
        for (const auto& stream : streams)
            task(*stream);
    });
}

// Media.

/// One record on its way to the sending thread: a full copy, and the channel held weakly.
class CRTPChannelVideo::CMediaDataEvent final : public ICmEvent {
public:
    CMediaDataEvent(std::weak_ptr<CRTPChannel> channel, const MediaDataRecord& record) : m_channel(std::move(channel))
    {
        // The payload's block is shared, not copied, when the engine gave one.
        CopyTo(record, m_record);
    }

    CmResult OnEventFire() override
    {
        const auto channel = std::static_pointer_cast<CRTPChannelVideo>(m_channel.lock());
        if (!channel)
            return CM_OK;
        channel->GetSessionContext()->GetOutboundConfig().SetLastSendingChannelId(
            static_cast<int32_t>(channel->GetChannelId()));
        (void)channel->PrepareToSendMediaData(m_record.Record());
        return CM_OK;
    }

private:
    std::weak_ptr<CRTPChannel> m_channel;
    CMediaDataHolder m_record;
};

void CRTPChannelVideo::NotifySentMediaData(const MediaDataRecord& record, bool& sinkTookRecord)
{
    WithPacketSink([&](IRTPRecvPacketSink& sink, bool sinkTakesPackets, bool noPacketCopies) {
        // A record without content goes on to the checks, which refuse it.
        if (!noPacketCopies || record.did != record.maxDid || record.data == nullptr)
            return;
        const uint32_t nowMs = NowMs();
        SentMediaInfo info;
        info.codecType = record.codecType;
        info.nowMs = nowMs;
        info.rtpTimestamp = record.rtpTimestamp;
        info.marker = record.marker;
        info.engineSourceTag = record.engineSourceTag;
        info.engineFrameTag = record.engineFrameTag;
        info.engineFlags = record.engineFlags;
        info.engineLayerTag = record.engineLayerTag;
        info.frameMarking = record.frameMarking;
        info.startFlag = record.startFlag;
        info.temporalSwitch = record.temporalSwitch;
        info.keyFrame = record.keyFrame;
        info.did = record.did;
        info.tid = record.tid;
        info.maxTid = record.maxTid;
        sink.OnSentMediaData(nowMs, PACKAGE_FORMAT_ENCODED_VIDEO, info, record.data, record.size);
        sinkTookRecord = sinkTakesPackets;
    });
}

Result CRTPChannelVideo::SendMediaData(MediaDataRecord* record)
{
    if (record != nullptr) {
        bool sinkTookRecord = false;
        NotifySentMediaData(*record, sinkTookRecord);
        if (sinkTookRecord)
            return QRTP_ERR_NOERR;
    }
    SetUsageFlags(kUsageSent);
    if (CheckMediaData(record) != QRTP_ERR_NOERR)
        return QRTP_ERR_INVALID_PARAM;
    const auto scheduler = Scheduler();
    if (!scheduler)
        return QRTP_ERR_INVALID_PARAM;
    const CCmThreadPtr thread = scheduler->Thread();
    if (!thread)
        return QRTP_ERR_NO_OBJECT;

    ICmEventQueue* queue = thread->GetEventQueue();
    // The queue takes the event over, also when it refuses it.
    if (queue == nullptr ||
        queue->PostEvent(new CMediaDataEvent(std::weak_ptr<CRTPChannel>(shared_from_this()), *record)) != CM_OK) {
        QRTP_WARN("SendMediaData: failed to post media data event to sending thread.");
        return QRTP_ERR_NOT_SUPPORTED;
    }
    return QRTP_ERR_NOERR;
}

// Stream-wide tasks.

void CRTPChannelVideo::ClearSendBuffer()
{
    PostToEveryStream([](CRTPStream& stream) { stream.ClearSendBuffer(); });
}

void CRTPChannelVideo::TransportTypeChanged(TransportType type)
{
    PostToEveryStream([type](CRTPStream& stream) { stream.TransportTypeChanged(type); });
}

void CRTPChannelAS::SharingOverVideoPipelineChanged(bool overVideoPipeline)
{
    PostToEveryStream(
        [overVideoPipeline](CRTPStream& stream) { stream.SharingOverVideoPipelineChanged(overVideoPipeline); });
}

void CRTPChannelAS::OnTransportReconnected()
{
    IRTPSendEventSink* sink = GetSessionContext()->GetOutboundConfig().GetSendEventSink();
    if (sink == nullptr)
        return;
    StreamIdentityRecord identity;
    identity.trackLabel = GetChannelId();
    sink->OnSendBufferStatus(identity, 0, 0, kSendBufferReconnected);
}

// Clean-up.

void CRTPChannelVideo::Cleanup()
{
    if (m_streams.Size() == 0 || RefusedFromInsideSend("Cleanup"))
        return;
    const std::weak_ptr<CRTPChannel> weak = weak_from_this();
    SendToSendingThread([weak] {
        if (const auto channel = std::static_pointer_cast<CRTPChannelVideo>(weak.lock()))
            channel->OnCleanup();
    });
}

void CRTPChannelVideo::OnCleanup()
{
    QRTP_INFO_PLAIN(GetObjectKey() << "::OnCleanup");
    std::vector<std::shared_ptr<CRTPStream>> streams;
    m_streams.GetAllStreams(streams);
    for (const auto& stream : streams)
        stream->Reset();
    m_streams.Clear();
}

void CRTPChannelVideo::ClearLocalStreams()
{
    if (m_streams.Size() != 0 && GetState() != State::Closed)
        Cleanup();
}

// Stream ids, bandwidths and overlapped resolutions.

void CRTPChannelVideo::SetStreamId(const StreamIdAssignment& assignment)
{
    std::map<StreamClassifier, std::shared_ptr<CRTPStream>> streams;
    m_streams.GetStreamMap(streams);
    for (const auto& [key, stream] : streams) {
        auto* video = dynamic_cast<CVideoStream*>(stream.get());
        if (video == nullptr)
            continue;
        const bool matched = ApplyAssignment(key, *video, assignment);
        PostOverlapUpdate(*video, matched);
    }
    const uint32_t count = std::min<uint32_t>(assignment.entryCount, StreamIdAssignment::kMaxEntries);
    for (uint32_t i = 0; i < count; ++i) {
        const StreamIdEntry& entry = assignment.entries[i];
        m_streamBandwidth[entry.streamId & kBandwidthSlotMask].store(entry.bandwidth);
    }
}

bool CRTPChannelVideo::ApplyAssignment(const StreamClassifier& key, CVideoStream& stream,
                                       const StreamIdAssignment& assignment)
{
    const uint32_t count = std::min<uint32_t>(assignment.entryCount, StreamIdAssignment::kMaxEntries);
    for (uint32_t i = 0; i < count; ++i) {
        const StreamIdEntry& entry = assignment.entries[i];
        const std::span<const uint8_t> vids(entry.vids, entry.vids != nullptr ? entry.vidCount : 0);
        if (SelectorOf(entry.resolution, vids, entry.streamId) != key.selector || entry.codecType != key.codecType)
            continue;
        stream.SetStreamId(entry.streamId);
        stream.UpdateBandwidth(entry.bandwidth);
        if (stream.GetStreamId() == 0)
            GetSessionContext()->GetOutboundConfig().GetFecBandwidthProbingContext()->SetSsrc(stream.GetSSRC());
        return true;
    }
    return false;
}

void CRTPChannelVideo::PostOverlapUpdate(CVideoStream& stream, bool matched)
{
    const auto scheduler = Scheduler();
    if (!scheduler)
        return;
    const bool ssrcMode = GetSessionContext()->GetOutboundConfig().GetCleanOverlappedStreams();
    StreamResolutionKey key;
    key.word = ssrcMode ? stream.GetSSRC() : stream.GetResolution();
    key.vids = CVidList(stream.GetVidList());
    PostToSendingThread([matched, scheduler, key, channelKey = GetObjectKey(), channel = static_cast<const void*>(this),
                         ssrcMode] { UpdateStreamBandwidth(matched, *scheduler, key, channelKey, channel, ssrcMode); });
}

void CRTPChannelVideo::UpdateStreamBandwidth(bool matched, CSmoothSendingScheduler& scheduler,
                                             const StreamResolutionKey& key, const std::string& channelKey,
                                             const void* channel, bool ssrcMode)
{
    const bool overlapped = scheduler.IsResolutionOverlapped(key);
    if (matched) {
        if (!overlapped)
            return;
        scheduler.ClearOverlappedResolution(key);
        QRTP_INFO_PLAIN(channelKey << "::UpdateStreamBandwidth clear overlapped resolution = " << key.ToString(ssrcMode)
                                   << " [this=" << channel << "]");
        return;
    }
    if (overlapped)
        return;
    if (key.IsSet())
        scheduler.MarkResolutionOverlapped(key, true);
    QRTP_INFO_PLAIN(channelKey << "::UpdateStreamBandwidth mark overlap resolution = " << key.ToString(ssrcMode)
                               << " [this=" << channel << "]");
}

// Stale sending streams.

void CRTPChannelVideo::CollectSendingStreams()
{
    const std::lock_guard lock(m_vidMutex);
    if (!m_collectPending)
        return;
    m_collectPending = false;
    if (m_streams.Size() <= m_sendingVids.size() + kCollectionSlack)
        return;
    std::map<StreamClassifier, std::shared_ptr<CRTPStream>> streams;
    m_streams.GetStreamMap(streams);
    for (const auto& [key, stream] : streams) {
        const bool active = key.selector <= UINT8_MAX &&
                            std::find(m_sendingVids.begin(), m_sendingVids.end(), key.selector) != m_sendingVids.end();
        if (active)
            continue;
        if (!stream) {
            m_streams.RemoveStream(key);
            continue;
        }
        // A stream that sent nothing since the last collection goes at the second.
        if (stream->RaisePending() > 1) {
            m_streams.RemoveStream(key);
            QRTP_INFO("CollectSendingStreams: vid=" << key.selector << ", ssrc=" << stream->GetSSRC());
        }
    }
}

} // namespace qrtp
