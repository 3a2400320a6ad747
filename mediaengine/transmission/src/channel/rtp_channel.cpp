/*
 * Manages a channel's user count, its departure from the session, its sinks and the making of its
 * sending streams. m_session doubles as the sign of membership: the last release clears it, and
 * the methods here that need the session load it once into a local and handle null. Work on
 * sending streams goes through virtual methods that the concrete channel supplies, while each sink
 * is read and replaced under its own mutex.
 */
#include "channel/rtp_channel.h"

#include "base/trace.h"
#include "base/transport_call.h"
#include "channel/rtp_stream.h"
#include "context/session_context.h"
#include "qrtp/ssrc.h"

#include <algorithm>
#include <vector>

namespace qrtp {

CRTPChannel::CRTPChannel(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context, uint32_t channelId)
    : m_session(&session), m_context(std::move(context)), m_channelId(channelId), m_csi(channelId)
{
    // Paired with ReleaseChannelUser at the end of Release. The object key is set in the body
    // because GetTag reads the context and the channel identifier, which must be initialised
    // first.
    session.AddChannelUser();
    SetObjectKey("CRTPChannel", GetTag());
    QRTP_VERBOSE("CRTPChannel");
}

CRTPChannel::~CRTPChannel()
{
    QRTP_INFO("~CRTPChannel");
}

std::string CRTPChannel::GetTag() const
{
    return m_context->GetTag() + "." + std::to_string(m_channelId.load());
}

// Lifetime.

uint32_t CRTPChannel::IncreaseReference()
{
    const std::lock_guard lock(m_countMutex);
    return ++m_userCount;
}

uint32_t CRTPChannel::DecreaseReference()
{
    // The session's map may hold the last shared owner, which RemoveChannel lets go: keep the channel alive until the
    // release is over.
    const std::shared_ptr<CRTPChannel> self = weak_from_this().lock();
    uint32_t remaining = 0;
    {
        // The lock covers the count alone and is gone before Release, which waits for the sending
        // thread and takes other locks. Each call must match an earlier IncreaseReference, since
        // the count is unsigned and would wrap below 0.
        const std::lock_guard lock(m_countMutex);
        remaining = --m_userCount;
    }
    if (remaining != 0)
        return remaining;
    Release();
    return 0;
}

bool CRTPChannel::RefusedFromInsideSend(const char* operation) const
{
    if (!CTransportCallScope::IsOpen())
        return false;
    QRTP_WARN(operation << ": refused from inside the transport's send");
    return true;
}

// Only marks the channel closed; streams, sinks and the link to the session stay until the last
// user leaves.
void CRTPChannel::Close()
{
    QRTP_INFO("Close");
    m_state.store(State::Closed);
}

// The order carries the shutdown: the state closes first, queued sends finish before their streams
// go, and the sinks are cleared before the channel leaves the session's map. The local `session`
// is needed because DropReceiveStreams sets m_session to null midway. A channel that has already
// left its session returns early.
void CRTPChannel::Release()
{
    QRTP_INFO("CRTPChannel::DecreaseReference() user refcnt decreased to zero");
    m_state.store(State::Closed);
    Cleanup();
    IChannelSession* session = m_session.load();
    if (session == nullptr)
        return;
    // Tasks on the sending thread hold the channel weakly; let those already queued finish before the streams go.
    session->WaitForSendingThread();
    ClearLocalStreams();
    DropReceiveStreams(*session);
    {
        const std::lock_guard lock(m_mediaDataSinkMutex);
        m_mediaDataSink = nullptr;
    }
    {
        const std::lock_guard lock(m_packetSinkMutex);
        m_packetSink = nullptr;
    }
    session->RemoveChannel(*this);
    session->ReleaseChannelUser();
}

void CRTPChannel::DropReceiveStreams(IChannelSession& session)
{
    // Declared ahead of the locked block so that they are destroyed after both mutexes are
    // released.
    std::shared_ptr<CRTPStream> current;
    std::shared_ptr<CRTPStream> previous;
    std::map<uint32_t, std::shared_ptr<CRTPStream>> kept;
    {
        // A packet rebuilt on another channel's receive thread may be dispatching to these streams right now. Once
        // the session is gone, no receive entry builds a stream again.
        const std::lock_guard receiving(session.ReceiveMutex());
        m_session.store(nullptr);
        current = std::move(m_currentRecvStream);
        m_currentRecvSsrc = 0;
        previous = std::move(m_previousRecvStream);
        const std::lock_guard lock(m_keptStreamsMutex);
        kept.swap(m_keptStreams);
    }
    // The streams go here, outside every lock: their last owner tells the session.
}

// Settings.

void CRTPChannel::SetMediaDataSink(IRTPMediaDataSink* sink)
{
    // Waits for a sink call in progress on another thread, so the old sink is no longer in use on
    // return. The mutex is recursive, so a sink may also replace itself from inside its own
    // callback.
    const std::lock_guard lock(m_mediaDataSinkMutex);
    m_mediaDataSink = sink;
}

Result CRTPChannel::SetRecvPacketSink(IRTPRecvPacketSink* sink, bool sinkTakesPackets, bool noPacketCopies)
{
    // The sink and its two switches change under one lock, so a reader never pairs a new sink with
    // the switches of the old one.
    const std::lock_guard lock(m_packetSinkMutex);
    m_packetSink = sink;
    m_sinkTakesPackets = sinkTakesPackets;
    m_noPacketCopies = noPacketCopies;
    return QRTP_ERR_NOERR;
}

Result CRTPChannel::ResetRecvPacketSink()
{
    const std::lock_guard lock(m_packetSinkMutex);
    m_packetSink = nullptr;
    return QRTP_ERR_NOERR;
}

void CRTPChannel::ForwardSRInfo(uint32_t ssrc, uint64_t ntpTime, uint32_t rtpTimestamp, uint32_t clockRate)
{
    const std::lock_guard lock(m_packetSinkMutex);
    if (m_packetSink != nullptr && m_sinkTakesPackets)
        m_packetSink->OnRecvSRInfo(ssrc, ntpTime, rtpTimestamp, clockRate);
}

Result CRTPChannel::SendTelephoneEvent(uint8_t /*event*/, uint16_t /*durationMs*/, uint8_t /*volume*/)
{
    return QRTP_ERR_NOERR;
}

// Media.

Result CRTPChannel::SendMediaData(MediaDataRecord* record)
{
    SetUsageFlags(kUsageSent);
    // CheckMediaData has to refuse null, because the record is dereferenced below. Whatever error
    // it gives, the caller sees QRTP_ERR_INVALID_PARAM.
    if (CheckMediaData(record) != QRTP_ERR_NOERR)
        return QRTP_ERR_INVALID_PARAM;
    m_context->GetOutboundConfig().SetLastSendingChannelId(static_cast<int32_t>(GetChannelId()));
    return PrepareToSendMediaData(*record);
}

void CRTPChannel::OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets)
{
    HandleRecvMediaData(record, packets);
}

Result CRTPChannel::UpdateCSI(uint32_t csi)
{
    if (csi == kInvalidCsi) {
        QRTP_WARN("UpdateCSI, invalid csi: " << csi);
        return QRTP_ERR_INVALID_PARAM;
    }
    const uint32_t old = m_csi.load();
    if (csi == old)
        return QRTP_ERR_NOERR;
    QRTP_INFO("UpdateCSI, newCSI=" << csi << ", oldCSI=" << old);
    m_csi.store(csi);
    std::vector<std::shared_ptr<CRTPStream>> streams;
    GetSendingStreams(streams);
    for (const auto& stream : streams)
        stream->SetCSI(csi);
    return QRTP_ERR_NOERR;
}

// Sending streams.

std::shared_ptr<CRTPStream> CRTPChannel::FindSendingStream(CRTPStreamManager<uint32_t>& table, uint32_t key)
{
    auto stream = table.GetStream(key);
    if (!stream || !stream->HasSSRCCollision())
        return stream;
    QRTP_INFO("BuildStreamToSendMedia: handle SSRC collision, ssrc=" << stream->GetSSRC());
    table.RemoveStream(key);
    return nullptr;
}

std::shared_ptr<CRTPStream> CRTPChannel::MakeSendingStream(const CodecInfo& codec)
{
    IChannelSession* session = m_session.load();
    if (session == nullptr)
        return nullptr;
    const uint32_t ssrc = GenerateSSRC();
    auto stream = session->BuildStream(ssrc, codec.clockRate, STREAM_OUT);
    if (!stream) {
        // The SSRC would stay reserved with no stream to give it back.
        RemoveSSRC(ssrc);
        QRTP_ERROR("BuildStreamToSendMedia, fail to create stream!");
        return nullptr;
    }
    // shared_from_this needs a shared owner, so this must not run while the channel is still being
    // constructed.
    stream->SetChannel(shared_from_this());
    return stream;
}

// Counts and traces without refusing the record. With a maximum of 1200, a size of 1200 passes
// unnoticed and 1201 is counted.
void CRTPChannel::CountOversizedRecord(const MediaDataRecord& record)
{
    const uint16_t maxPayload = m_context->GetOutboundConfig().GetMaxPayloadSize();
    if (record.size <= maxPayload)
        return;
    QRTP_WARN("CheckMediaData: media size overflow, size=" << record.size << ", maxPayloadSize=" << maxPayload);
    m_context->GetIOStatistics().AddExtraCount();
}

// Statistics.

Result CRTPChannel::GetLocalStatistics(LocalVidStatsRecord* records, uint32_t* count, bool byDid)
{
    IChannelSession* session = m_session.load();
    // A missing count or session is no error here: the call succeeds and writes nothing, unlike
    // the remote queries below, which give QRTP_ERR_WRONG_STATE without a session.
    if (count == nullptr || session == nullptr)
        return QRTP_ERR_NOERR;
    session->GetLocalStatistics(records, *count, byDid);
    for (uint32_t i = 0; records != nullptr && i < *count; ++i) {
        LocalVidStatsRecord& record = records[i];
        const auto stream = GetStream(record.ssrc, STREAM_OUT);
        // The stream may have gone since the session filled the record; its other figures are kept
        // and only the VID list is marked empty.
        if (!stream) {
            record.vidCount = 0;
            QRTP_WARN("GetLocalStatistics: could not found stream in stream manager, ssrc = " << record.ssrc);
            continue;
        }
        const std::vector<uint8_t> vids = stream->GetVidList();
        // Limited by the record's fixed room: if it held 8 entries, a stream with 10 VIDs would
        // report the first 8 and a count of 8.
        const size_t copied = std::min(vids.size(), record.vids.size());
        std::copy_n(vids.begin(), copied, record.vids.begin());
        record.vidCount = static_cast<uint8_t>(copied);
    }
    return QRTP_ERR_NOERR;
}

Result CRTPChannel::GetRemoteStatistics(RemoteVidStatsRecord& record)
{
    IChannelSession* session = m_session.load();
    if (session == nullptr)
        return QRTP_ERR_WRONG_STATE;
    // The SSRC is atomic, so it can be read here without the session's receive mutex; it is 0
    // while no receive stream is current.
    return session->GetRemoteStatistics(m_currentRecvSsrc.load(), record);
}

Result CRTPChannel::GetRemoteRtt(uint32_t& rttMs)
{
    IChannelSession* session = m_session.load();
    if (session == nullptr)
        return QRTP_ERR_WRONG_STATE;
    return session->GetRemoteRtt(m_currentRecvSsrc.load(), rttMs);
}

} // namespace qrtp
