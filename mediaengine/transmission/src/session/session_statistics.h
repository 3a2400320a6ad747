#pragma once

#include "base/object_key.h"
#include "qrtp/result.h"
#include "qrtp/statistics.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qrtp {

class CRTPSessionContext;

/// The engine's statistics queries of a session that the stream monitor, the session I/O counters and the channels
/// answer: received VIDs first, the receiving channels where no VID was received. The session statistics record
/// itself is CSessionMetrics'. Thread-safe; the engine's threads.
class CSessionStatistics : public CPartKey {
public:
    /// Fills one record with a channel's remote statistics.
    using ChannelRemoteStats = std::function<Result(RemoteVidStatsRecord& record)>;

    /// The channel walks, which the session takes from a snapshot of its channel map, outside the map's mutex.
    struct Hooks {
        /// IRTPChannel::GetLocalStatistics of the channel that sent last; none while no channel has sent.
        std::function<std::optional<Result>(LocalVidStatsRecord* records, uint32_t* count, bool byDid)>
            lastSendingChannelLocalStats;
        /// One entry for each channel that has received media, in the order of the channel identifiers.
        std::function<std::vector<ChannelRemoteStats>()> receivingChannels;
    };

    CSessionStatistics(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context, Hooks hooks);

    // IRTCPStatistic. `count` holds the room at `records`, then the number filled.
    Result GetLocalStats(LocalVidStatsRecord* records, uint32_t* count, bool byDid);
    /// QRTP_ERR_WRONG_STATE, with a count of 0, when nothing has been received or `records` is null.
    Result GetRemoteStats(RemoteVidStatsRecord* records, uint32_t* count);
    /// The per-channel pass of GetRemoteStats.
    Result GetActiveRemoteStats(RemoteVidStatsRecord* records, uint32_t* count);
    // IIOStatistic.
    Result GetIOStatistics(uint32_t* bytesSent, uint32_t* bytesReceived, uint32_t* packetsSent,
                           uint32_t* packetsReceived);
    Result GetMonitorStatsBlock(LossRunBuckets* buckets);
    Result GetMonitorStatsBlockEx(ReorderHistograms* histograms);

private:
    const std::shared_ptr<CRTPSessionContext> m_context;
    const Hooks m_hooks;
};

} // namespace qrtp
