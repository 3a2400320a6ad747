// The engine's statistics queries and the SRTP configuration, handed on to their parts; and what the channels read
// of the stream monitor.

#include "session/rtp_session_client.h"

#include "channel/rtp_channel.h"
#include "rtcp/stats/stream_monitor.h"
#include "session/session_resilience.h"
#include "session/session_security.h"
#include "session/session_statistics.h"
#include "util/clock.h"

namespace qrtp {

// Builds the security and statistics parts and answers the engine's and the channels' queries. The
// engine's calls go to these two parts, which reach back into the client only through hooks that
// look up channels and streams at the moment of the query. GetRemoteStatistics, GetRemoteRtt and
// GetLocalStatistics skip the parts and read the stream monitor in the context, each with the
// current time. BuildQueryParts must run before the forwarding calls, since they use their part
// untested.
void CRTPSessionClient::BuildQueryParts()
{
    // The parts trace as the session, under the key that the most derived client gives it.
    const CPartKey key(*this, this);
    CSessionSecurity::Hooks securityHooks;
    // The member is read when the hook runs and not when it is made, so the security part always
    // reaches the current resilience part. One must exist by then, which BuildParts sees to by
    // creating it first.
    securityHooks.setSrtpFecOrder = [this](SrtpFecOrder order, StreamDirection directions, bool negotiated) {
        return m_resilience->SetSrtpFecOrder(order, directions, negotiated);
    };
    // Only the outbound streams are dropped; receiving streams stay as they are.
    securityHooks.clearLocalStreams = [this] { ClearStreams(STREAM_OUT); };
    m_security = std::make_unique<CSessionSecurity>(key, Context(), std::move(securityHooks));

    CSessionStatistics::Hooks statisticsHooks;
    // An empty optional says that no channel is sending, which the statistics part can tell apart
    // from an error code that an existing channel returned.
    statisticsHooks.lastSendingChannelLocalStats = [this](LocalVidStatsRecord* records, uint32_t* count,
                                                          bool byDid) -> std::optional<Result> {
        const auto channel = LastSendingChannel();
        if (!channel)
            return std::nullopt;
        return channel->GetLocalStatistics(records, count, byDid);
    };
    statisticsHooks.receivingChannels = [this] {
        std::vector<CSessionStatistics::ChannelRemoteStats> channels;
        // The loop walks a snapshot, so channels may come and go meanwhile. Each callback takes
        // its own copy of the channel pointer, because a reference to the loop variable would
        // dangle by the time the statistics part calls it.
        for (const auto& channel : ChannelSnapshot())
            if ((channel->GetUsageFlags() & CRTPChannel::kUsageReceived) != 0)
                channels.emplace_back(
                    [channel](RemoteVidStatsRecord& record) { return channel->GetRemoteStatistics(record); });
        return channels;
    };
    m_statistics = std::make_unique<CSessionStatistics>(key, Context(), std::move(statisticsHooks));
}

std::shared_ptr<CRTPChannel> CRTPSessionClient::LastSendingChannel() const
{
    const int32_t lastSending = Context()->GetOutboundConfig().GetLastSendingChannelId();
    // A negative id means that no channel has been recorded, and it has to be tested before the
    // cast: -1 would turn into channel 4294967295.
    auto channel = lastSending >= 0 ? GetChannel(static_cast<uint32_t>(lastSending)) : nullptr;
    // The recorded id can outlast the channel or its sending role, so the channel must both exist
    // and still carry the sent flag. Otherwise the caller gets null.
    if (!channel || (channel->GetUsageFlags() & CRTPChannel::kUsageSent) == 0)
        return nullptr;
    return channel;
}

// ----- Statistics -----

Result CRTPSessionClient::GetLocalStats(LocalVidStatsRecord* records, uint32_t* count, bool byDid)
{
    return m_statistics->GetLocalStats(records, count, byDid);
}

Result CRTPSessionClient::GetRemoteStats(RemoteVidStatsRecord* records, uint32_t* count)
{
    return m_statistics->GetRemoteStats(records, count);
}

Result CRTPSessionClient::GetIOStatistics(uint32_t* bytesSent, uint32_t* bytesReceived, uint32_t* packetsSent,
                                          uint32_t* packetsReceived)
{
    return m_statistics->GetIOStatistics(bytesSent, bytesReceived, packetsSent, packetsReceived);
}

Result CRTPSessionClient::GetMonitorStatsBlock(LossRunBuckets* buckets)
{
    return m_statistics->GetMonitorStatsBlock(buckets);
}

Result CRTPSessionClient::GetMonitorStatsBlockEx(ReorderHistograms* histograms)
{
    return m_statistics->GetMonitorStatsBlockEx(histograms);
}

Result CRTPSessionClient::GetRemoteStatistics(uint32_t ssrc, RemoteVidStatsRecord& record)
{
    const auto& context = Context();
    return context->GetStreamMonitor()->GetRemoteStats(ssrc, record, *context, NowMs());
}

Result CRTPSessionClient::GetRemoteRtt(uint32_t ssrc, uint32_t& rttMs)
{
    const auto& context = Context();
    return context->GetStreamMonitor()->GetRemoteRtt(ssrc, rttMs, *context, NowMs());
}

// The count comes by reference and serves the monitor directly, so there is no null case as there
// is with the pointer that GetLocalStats accepts.
Result CRTPSessionClient::GetLocalStatistics(LocalVidStatsRecord* records, uint32_t& count, bool byDid)
{
    const auto& context = Context();
    return context->GetStreamMonitor()->GetLocalStats(records, count, *context, byDid, NowMs());
}

// ----- SRTP -----

Result CRTPSessionClient::SetOutboundSecurityConfiguration(const CryptoConfiguration* config)
{
    return m_security->SetOutboundSecurityConfiguration(config);
}

Result CRTPSessionClient::SetInboundSecurityConfiguration(const CryptoConfiguration* config)
{
    return m_security->SetInboundSecurityConfiguration(config);
}

Result CRTPSessionClient::GetSecurityConfiguration(SecurityState* state)
{
    return m_security->GetSecurityConfiguration(state);
}

Result CRTPSessionClient::EnableMultiSSRCforSRTP(bool enable)
{
    return m_security->EnableMultiSSRCforSRTP(enable);
}

} // namespace qrtp
