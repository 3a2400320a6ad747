#pragma once

#include <cstdint>
#include <string>

namespace qrtp {

class CRTPHeaderExtManager;

/// What the FEC and retransmission managers need of their session. The session implements it; a manager holds it
/// weakly and asks it afresh each time, so the answers may change. Called on any of the session's threads.
class IRecoverySession {
public:
    virtual ~IRecoverySession() = default;

    /// The session's tag, which names the managers in traces.
    virtual std::string GetTag() const = 0;
    /// The call identifier, with which the managers read the configuration store.
    virtual uint32_t GetCallId() const = 0;
    /// Whether the session option EnableRTXLongDelayTolerantOptmization is on.
    virtual bool IsRtxLongDelayTolerant() const = 0;
    /// The ids that signalling agreed for received header extensions.
    virtual const CRTPHeaderExtManager& GetInboundExtensions() const = 0;
    /// Whether the transport-wide extensions are on for every media, which then carries no resilience timestamp.
    virtual bool IsTransportWideForAllMedia() const = 0;
};

} // namespace qrtp
