/*
 * Stands in for a session's stream lookup so that a monitor can be tested on hand-made statistics.
 * The add calls file a statistics object under its SSRC and hand it back, and the test then feeds
 * that same object that the monitor reads. One mutex guards both maps, so lookups may run on other
 * threads than the adds.
 */
#pragma once

#include "rtcp/stats/monitored_streams.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/send_stream_stats.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qrtp::test {

/// The streams of a session without a session: statistics by SSRC, which a test adds and removes.
class CFakeStreams : public IMonitoredStreams {
public:
    std::shared_ptr<CRecvStreamStats> AddRemote(uint32_t ssrc)
    {
        const std::scoped_lock lock(m_mutex);
        // Adding an SSRC again replaces its entry; handles given out before stay valid but are no
        // longer found here.
        return m_remote[ssrc] = std::make_shared<CRecvStreamStats>();
    }
    std::shared_ptr<CSendStreamStats> AddLocal(uint32_t ssrc, std::vector<uint8_t> vids = {})
    {
        const std::scoped_lock lock(m_mutex);
        auto stats = std::make_shared<CSendStreamStats>();
        m_local[ssrc] = {ssrc, stats, std::move(vids)};
        return stats;
    }

    // Returns a copy in ascending SSRC order. Its handles keep the statistics alive after the lock
    // is released, so the caller works on them without holding this mutex.
    std::vector<RemoteStream> RemoteStreams() const override
    {
        const std::scoped_lock lock(m_mutex);
        std::vector<RemoteStream> streams;
        for (const auto& [ssrc, stats] : m_remote)
            streams.push_back({ssrc, stats});
        return streams;
    }
    std::vector<LocalStream> LocalStreams() const override
    {
        const std::scoped_lock lock(m_mutex);
        std::vector<LocalStream> streams;
        for (const auto& [ssrc, stream] : m_local)
            streams.push_back(stream);
        return streams;
    }
    std::shared_ptr<CRecvStreamStats> FindRemoteStream(uint32_t ssrc) const override
    {
        const std::scoped_lock lock(m_mutex);
        const auto found = m_remote.find(ssrc);
        return found != m_remote.end() ? found->second : nullptr;
    }
    std::shared_ptr<CSendStreamStats> FindLocalStream(uint32_t ssrc) const override
    {
        const std::scoped_lock lock(m_mutex);
        const auto found = m_local.find(ssrc);
        return found != m_local.end() ? found->second.stats : nullptr;
    }

private:
    mutable std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<CRecvStreamStats>> m_remote;
    std::map<uint32_t, LocalStream> m_local;
};

} // namespace qrtp::test
