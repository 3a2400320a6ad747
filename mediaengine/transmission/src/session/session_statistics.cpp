/*
 * Answers statistics queries by checking the caller's pointers and then filling its buffers from
 * the session context or the channel hooks. GetRemoteStats tries the stream monitor first and
 * hands the same buffer to GetActiveRemoteStats when the monitor gives no record. Nothing is kept
 * here between calls.
 */
#include "session/session_statistics.h"

#include "base/trace.h"
#include "context/session_context.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

#include <utility>

namespace qrtp {

CSessionStatistics::CSessionStatistics(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context, Hooks hooks)
    : CPartKey(owner), m_context(std::move(context)), m_hooks(std::move(hooks))
{}

Result CSessionStatistics::GetLocalStats(LocalVidStatsRecord* records, uint32_t* count, bool byDid)
{
    // An empty optional leads to the error below, while a failure of the channel itself is a value
    // and is returned as it is.
    if (m_hooks.lastSendingChannelLocalStats)
        if (const auto result = m_hooks.lastSendingChannelLocalStats(records, count, byDid))
            return *result;
    QRTP_VERBOSE("GetLocalStats: get local stats failed");
    return QRTP_ERR_WRONG_STATE;
}

Result CSessionStatistics::GetRemoteStats(RemoteVidStatsRecord* records, uint32_t* count)
{
    if (count == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    const uint32_t capacity = *count;
    *count = 0;
    if (records == nullptr) {
        QRTP_ERROR_PLAIN("CRTPVidStats::GetRemoteStats: stats is NULL" << QRTP_THIS);
        return QRTP_ERR_WRONG_STATE;
    }
    uint32_t filled = capacity;
    if (const auto& monitor = m_context->GetStreamMonitor())
        if (monitor->GetRemoteVidStats(records, filled, NowMs()) == QRTP_ERR_NOERR && filled > 0) {
            *count = filled;
            return QRTP_ERR_NOERR;
        }
    // `*count` was zeroed above and GetActiveRemoteStats reads the room from it, so it is restored
    // first.
    QRTP_VERBOSE("GetRemoteStats: get remote stats failed");
    *count = capacity;
    return GetActiveRemoteStats(records, count);
}

Result CSessionStatistics::GetActiveRemoteStats(RemoteVidStatsRecord* records, uint32_t* count)
{
    if (count == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    // Null `records` counts as no room, so the loop stops before it writes anything.
    const uint32_t capacity = records != nullptr ? *count : 0;
    *count = 0;
    if (m_hooks.receivingChannels)
        for (const ChannelRemoteStats& channel : m_hooks.receivingChannels()) {
            if (*count >= capacity)
                break;
            // A channel that fails does not use up its slot: with channels A, B and C and a
            // failing B, C is written to records[1] and the count ends at 2.
            if (channel(records[*count]) == QRTP_ERR_NOERR)
                ++*count;
        }
    if (*count == 0) {
        QRTP_VERBOSE("GetActiveRemoteStats: get remote stats failed");
        return QRTP_ERR_WRONG_STATE;
    }
    return QRTP_ERR_NOERR;
}

Result CSessionStatistics::GetIOStatistics(uint32_t* bytesSent, uint32_t* bytesReceived, uint32_t* packetsSent,
                                           uint32_t* packetsReceived)
{
    if (bytesSent == nullptr || bytesReceived == nullptr || packetsSent == nullptr || packetsReceived == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    m_context->GetIOStatistics().GetIOStatistics(*bytesSent, *bytesReceived, *packetsSent, *packetsReceived);
    return QRTP_ERR_NOERR;
}

Result CSessionStatistics::GetMonitorStatsBlock(LossRunBuckets* buckets)
{
    if (buckets == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    // Without a monitor the caller's buckets are left untouched and the call still succeeds.
    if (const auto& monitor = m_context->GetStreamMonitor())
        *buckets = monitor->GetLossRunBuckets();
    return QRTP_ERR_NOERR;
}

Result CSessionStatistics::GetMonitorStatsBlockEx(ReorderHistograms* histograms)
{
    if (histograms == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    if (const auto& monitor = m_context->GetStreamMonitor())
        *histograms = monitor->GetHistograms();
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
