#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qrtp {

class CRecvStreamStats;
class CSendStreamStats;

/// The least that a session context needs of one of its streams. The channel floor's stream base implements it; the
/// context's stream maps hold streams through it, weakly, and never own one. Called on any of the session's threads.
class ISessionStream {
public:
    virtual ~ISessionStream() = default;

    virtual uint32_t GetSSRC() const = 0;
    /// The statistics of a receiving stream; null for a sending one.
    virtual std::shared_ptr<CRecvStreamStats> GetRecvStreamStats() const = 0;
    /// The statistics of a sending stream; null for a receiving one.
    virtual std::shared_ptr<CSendStreamStats> GetSendStreamStats() const = 0;
    /// The VIDs that a sending stream sends for, in the order that its media gave them; empty for a receiving one.
    virtual std::vector<uint8_t> GetStreamVids() const = 0;

    /// FIR sequence numbers (RFC 5104): the next one that this side sends to a receiving stream's SSRC, and, on a
    /// sending stream, the one last received, with whether it differs from the one before.
    virtual uint8_t NextFrameCounter() = 0;
    virtual bool SetFrameCounter(uint16_t counter) = 0;
};

} // namespace qrtp
