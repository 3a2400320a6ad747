// The channels of a session and what the engine asks of them through the session; the packet queriers, the
// payload-specific indication sink, header-extension identifiers by URI and the session options.
//
// The channel-map mutex is held only to read or change the map. Every walk over the channels runs on a snapshot,
// since a channel call may send (and so take the transport mutex) or release a stream whose BYE is sent.

#include "session/rtp_session_client.h"

#include "base/trace.h"
#include "channel/channel_factory.h"
#include "channel/rtp_channel.h"
#include "channel/rtp_stream.h"
#include "simulcast/rtp_packet_querier.h"

#include <algorithm>
#include <cstring>

namespace qrtp {

namespace {

/// The size of the one-byte values of the session options.
constexpr uint32_t kBoolOptionSize = 1;

} // namespace

// Asking again for an identifier in use gives the existing channel, not an error. The map keeps
// ownership, so the returned raw pointer must not be deleted and doesn't keep the channel alive.
IRTPChannel* CRTPSessionClient::CreateRTPChannel(uint32_t channelId)
{
    // Held across the lookup, the building and the insertion, so two callers with the same
    // identifier can't both build a channel.
    const std::scoped_lock lock(m_channelMapMutex);
    if (const auto found = m_channels.find(channelId); found != m_channels.end()) {
        QRTP_WARN("CreateRTPChannel, channel is existed with channelId " << channelId);
        return found->second.get();
    }
    // The factory only builds: the channel calls nothing of the session's but AddChannelUser, which takes no lock.
    std::shared_ptr<CRTPChannel> channel = CreateRTPChannelFactoryMethod(this, channelId);
    if (!channel) {
        QRTP_ERROR("CreateRTPChannel, call CreateRTPChannelFactoryMethod failed, channelId=" << channelId);
        return nullptr;
    }
    QRTP_INFO("CreateRTPChannel, channelId=" << channelId);
    // Only a channel that was really built reaches the map, which is why the walks over it use the
    // entries without a null test.
    m_channels.emplace(channelId, channel);
    return channel.get();
}

// Takes the channel out of the map but destroys it only if nobody else shares it. A snapshot in
// use elsewhere delays the destruction; without one, the caller's reference may be dead on return.
void CRTPSessionClient::RemoveChannel(CRTPChannel& channel)
{
    const uint32_t channelId = channel.GetChannelId();
    QRTP_INFO("RemoveChannel, channelId=" << channelId << " channel=" << static_cast<const void*>(&channel));
    std::shared_ptr<CRTPChannel> removed;
    {
        const std::scoped_lock lock(m_channelMapMutex);
        const auto found = m_channels.find(channelId);
        // The identifier alone isn't enough: a different channel may by now be registered under
        // it. Comparing addresses keeps a late removal of the old channel from erasing the new
        // one.
        if (found == m_channels.end() || found->second.get() != &channel)
            return;
        // Moving the pointer out first leaves the entry empty, so the erase under the mutex can't
        // run the channel's destructor.
        removed = std::move(found->second);
        m_channels.erase(found);
    }
    // `removed` lets go of the channel here, outside the map's mutex.
}

std::shared_ptr<CRTPChannel> CRTPSessionClient::GetChannel(uint32_t channelId) const
{
    const std::scoped_lock lock(m_channelMapMutex);
    const auto found = m_channels.find(channelId);
    // The shared pointer is copied before the mutex is released, so the channel stays usable even
    // if it is removed right afterwards.
    return found != m_channels.end() ? found->second : nullptr;
}

// Copies the owners under the mutex and lets the caller walk them without it. A channel added
// later isn't seen, and one removed meanwhile is still visited.
std::vector<std::shared_ptr<CRTPChannel>> CRTPSessionClient::ChannelSnapshot() const
{
    std::vector<std::shared_ptr<CRTPChannel>> channels;
    const std::scoped_lock lock(m_channelMapMutex);
    channels.reserve(m_channels.size());
    for (const auto& entry : m_channels)
        channels.push_back(entry.second);
    return channels;
}

std::shared_ptr<CRTPChannel> CRTPSessionClient::FindReceivingChannel(uint32_t ssrc) const
{
    // Zero is refused up front, since it would otherwise match a channel whose current receive
    // SSRC is still 0.
    if (ssrc == 0)
        return nullptr;
    const std::scoped_lock lock(m_channelMapMutex);
    // This search runs with the map's mutex held, so GetCurrentRecvSSRC must stay a simple read
    // that doesn't call back into the channel map. If two channels had the same SSRC, the first in
    // map order would be returned.
    const auto found = std::find_if(m_channels.begin(), m_channels.end(),
                                    [ssrc](const auto& entry) { return entry.second->GetCurrentRecvSSRC() == ssrc; });
    return found != m_channels.end() ? found->second : nullptr;
}

void CRTPSessionClient::ClearStreams(StreamDirection directions)
{
    for (const auto& channel : ChannelSnapshot()) {
        // The two bits are tested separately, so a mask with both clears both sides of each
        // channel. Local streams are cleared by a direct call, received ones by a request to the
        // channel.
        if ((directions & STREAM_OUT) != 0) {
            QRTP_INFO_PLAIN(QRTP_KEY << "clear all local streams");
            channel->ClearLocalStreams();
        }
        if ((directions & STREAM_IN) != 0) {
            QRTP_INFO_PLAIN(QRTP_KEY << "clear all remote streams");
            channel->RequestClearReceivedStreams();
        }
    }
}

uint32_t CRTPSessionClient::CollectChannelCounters() const
{
    // The sum is 32 bits wide and wraps on overflow. Channels giving 3, 0 and 5 make 8, and a
    // session without channels gives 0.
    uint32_t total = 0;
    for (const auto& channel : ChannelSnapshot())
        total += channel->TakeReceivedMediaRecordCount();
    return total;
}

std::shared_ptr<CRTPStream> CRTPSessionClient::GetStream(uint32_t ssrc, StreamDirection directions) const
{
    // The outbound side wins when both bits are set: the remote streams aren't searched then, even
    // if no local stream has this SSRC.
    if ((directions & STREAM_OUT) != 0)
        return GetLocalStream(ssrc);
    if ((directions & STREAM_IN) != 0)
        return GetRemoteStream(ssrc);
    return nullptr;
}

Result CRTPSessionClient::ResetPayloadTypeCache()
{
    for (const auto& channel : ChannelSnapshot()) {
        channel->ResetChannelPayloadTypeCache();
        channel->ResetPayloadTypeCache();
    }
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SetStreamId(const StreamIdAssignment* assignment)
{
    if (assignment == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    // An unknown channel counts as a bad parameter here, whereas UpdateCSI and GetCSI report a
    // wrong state for it.
    const auto channel = GetChannel(assignment->channelId);
    if (!channel)
        return QRTP_ERR_INVALID_PARAM;
    channel->SetStreamId(*assignment);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::UpdateCSI(uint32_t channelId, uint32_t csi)
{
    const auto channel = GetChannel(channelId);
    return channel ? channel->UpdateCSI(csi) : QRTP_ERR_WRONG_STATE;
}

Result CRTPSessionClient::GetCSI(uint32_t channelId, uint32_t* csi)
{
    // On either failure the caller's value is left untouched.
    if (csi == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    const auto channel = GetChannel(channelId);
    if (!channel)
        return QRTP_ERR_WRONG_STATE;
    *csi = channel->GetCSI();
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SendTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume)
{
    // The caller names no channel; the event goes to the one LastSendingChannel gives, and having
    // none is reported as a wrong state.
    const auto channel = LastSendingChannel();
    return channel ? channel->SendTelephoneEvent(event, durationMs, volume) : QRTP_ERR_WRONG_STATE;
}

IRTPPacketQuerier* CRTPSessionClient::GetRTPPacketQuerier(StreamDirection direction)
{
    // Matches a single direction only, so a mask with both bits falls to the default and gives
    // null. The session still owns the querier it hands out.
    switch (direction) {
    case STREAM_OUT: return m_sendQuerier.get();
    case STREAM_IN: return m_recvQuerier.get();
    default: return nullptr;
    }
}

void CRTPSessionClient::SetPayloadSpecificIndicationSink(IRTPPayloadSpecificIndicationSink* sink)
{
    QRTP_DETAIL("SetPayloadSpecificIndicationSink: replacing m_payloadSpecificIndicationSink with "
                << static_cast<const void*>(sink));
    m_psSink.store(sink);
}

// ----- Header-extension identifiers -----

Result CRTPSessionClient::RegisterRTPExtensionId(const char* uri, uint8_t id, StreamDirection directions)
{
    // With both bits set, a failed outbound registration doesn't keep the inbound one from being
    // tried. With neither bit, nothing is registered and the call succeeds.
    Result result = QRTP_ERR_NOERR;
    if ((directions & STREAM_OUT) != 0)
        result |= Context()->GetOutboundConfig().RegisterRTPExtensionId(uri, id);
    if ((directions & STREAM_IN) != 0)
        result |= Context()->GetInboundConfig().RegisterRTPExtensionId(uri, id);
    return result;
}

Result CRTPSessionClient::QueryExtentionByRTPPacket(const char* uri, StreamDirection directions, uint8_t* id)
{
    const CRTPHeaderExtManager* manager = nullptr;
    // Inbound wins when both bits are set, the reverse of GetStream. With neither bit the manager
    // stays null, and that is reported before the pointers are checked.
    if ((directions & STREAM_IN) != 0)
        manager = &Context()->GetInboundConfig().GetHeaderExtManager();
    else if ((directions & STREAM_OUT) != 0)
        manager = &Context()->GetOutboundConfig().GetHeaderExtManager();
    if (manager == nullptr) {
        QRTP_ERROR("CRTPSessionClient::QueryRTPExtensionID: extManager is nullptr!");
        return QRTP_ERR_NO_OBJECT;
    }
    if (uri == nullptr || id == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    RTPExtensionType type{};
    if (!manager->GetExtTypeByURI(uri, type)) {
        QRTP_ERROR("CRTPSessionClient::QueryExtentionByRTPPacket: Invalid extension, extUTI=" << uri);
        return QRTP_ERR_EXT_INVALID_TYPE;
    }
    *id = manager->GetExtId(type);
    return QRTP_ERR_NOERR;
}

// ----- Session options -----

Result CRTPSessionClient::SetOption(uint32_t /*scope*/, QRTPOption option, const void* value, uint32_t size)
{
    // Checks nothing itself, so a case must test for null and for a size of 1 before calling it.
    // Any nonzero byte reads as true, so 2 turns an option on just as 1 does.
    const auto readBool = [value] {
        uint8_t byte = 0;
        std::memcpy(&byte, value, sizeof byte);
        return byte != 0;
    };
    switch (option) {
    case AS_OVER_VIDEO_PIPELINE: {
        // The value is checked before the session type, so a wrong size gives the parameter error
        // in every kind of session.
        if (value == nullptr || size != kBoolOptionSize)
            return QRTP_ERR_INVALID_PARAM;
        if (GetSessionType() != QRTP_SESSION_SCREEN_SHARE)
            return QRTP_ERR_NOT_SUPPORTED;
        const bool over = readBool();
        QRTP_INFO("SetOption, AS_OVER_VIDEO_PIPELINE, bOver=" << over);
        // The setting is stored before the resilience mode is updated, so that the update runs
        // with the new value in place.
        SetSharingOverVideoPipeline(over);
        UpdateResilienceMode();
        return QRTP_ERR_NOERR;
    }
    // Acts as a plain trigger: value and size are ignored, so null is accepted, and the session
    // type isn't checked.
    case QRTP_OPTION_UpdateTransportType: UpdateTransportType(); return QRTP_ERR_NOERR;
    case QRTP_OPTION_EnableRTXLongDelayTolerantOptmization: {
        if (value == nullptr || size != kBoolOptionSize)
            return QRTP_ERR_INVALID_PARAM;
        if (GetSessionType() != QRTP_SESSION_SCREEN_SHARE)
            return QRTP_ERR_NOT_SUPPORTED;
        const bool enabled = readBool();
        QRTP_INFO("SetOption, QRTP_OPTION_EnableRTXLongDelayTolerantOptmization, bEnabled=" << enabled);
        Context()->EnableRTXLongDelayTolerantOptmization(enabled);
        return QRTP_ERR_NOERR;
    }
    default:
        QRTP_WARN("SetOption unsupport this option:" << static_cast<uint32_t>(option));
        return QRTP_ERR_NOT_SUPPORTED;
    }
}

Result CRTPSessionClient::GetOption(uint32_t /*scope*/, QRTPOption /*option*/, void* /*value*/, uint32_t* /*size*/)
{
    // No option can be read back, not even those SetOption accepts, and the output arguments are
    // left as they were.
    return QRTP_ERR_NOT_SUPPORTED;
}

} // namespace qrtp
