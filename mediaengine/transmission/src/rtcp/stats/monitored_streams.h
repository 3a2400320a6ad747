#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qrtp {

class CRecvStreamStats;
class CSendStreamStats;

/// What the stream monitor needs of its session's streams: their statistics, which the streams own. The handles keep a
/// stream alive, and the last of a sending stream's handles may send a BYE; the monitor lets go of every handle only
/// after it released its own locks. Called on the "rtcp" thread and on the engine's threads.
class IMonitoredStreams {
public:
    struct RemoteStream {
        uint32_t ssrc = 0;
        std::shared_ptr<CRecvStreamStats> stats;
    };
    struct LocalStream {
        uint32_t ssrc = 0;
        std::shared_ptr<CSendStreamStats> stats;
        /// What the stream sends for; its first VID names its per-VID record.
        std::vector<uint8_t> vids;
    };

    virtual ~IMonitoredStreams() = default;
    /// Snapshots of the live streams, in SSRC order.
    virtual std::vector<RemoteStream> RemoteStreams() const = 0;
    virtual std::vector<LocalStream> LocalStreams() const = 0;
    /// Null when the session has no such stream.
    virtual std::shared_ptr<CRecvStreamStats> FindRemoteStream(uint32_t ssrc) const = 0;
    virtual std::shared_ptr<CSendStreamStats> FindLocalStream(uint32_t ssrc) const = 0;
};

} // namespace qrtp
