#pragma once

#include "qrtp/types.h"
#include "resilience/fec_config.h"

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

    virtual QRTPSessionType GetSessionType() const = 0;
    virtual TransportType GetTransportType() const = 0;
    /// What the session may send, in bytes per second: its maximum required bandwidth, or the initial bandwidth
    /// while that is 0.
    virtual uint32_t GetSessionBandwidth() const = 0;
    /// The mode that the session gave the FEC control; 1 is the dynamic one.
    virtual uint32_t GetDynamicFecMode() const = 0;
    /// Tell the outbound configuration how long sent packets are kept, and the round trip of their repairs.
    virtual void SetRtxCacheTimeMs(uint32_t ms) = 0;
    virtual void SetRtxRoundTripMs(uint32_t ms) = 0;

    // What the FEC managers read and tell.
    /// The wire bytes of the last FEC packet sent less its payload, which the session's FEC send step records.
    virtual uint32_t GetFecPacketOverhead() const = 0;
    /// What the retransmission encoder manager set through SetRtxRoundTripMs and SetRtxCacheTimeMs.
    virtual uint32_t GetRtxRoundTripMs() const = 0;
    virtual uint32_t GetRtxCacheTimeMs() const = 0;
    /// Whether the session's EnableDynamicFecForAudio is on.
    virtual bool IsDynamicFecForAudio() const = 0;
    /// The session's DRED settings, for audio.
    virtual rova::DredConfig GetDredConfig() const = 0;
    /// Passes a changed DRED recommendation to the engine; 0 when it was taken.
    virtual int32_t NotifyDREDRecommendation(uint8_t recommendation) = 0;
    /// The session context's EnableRTXForFEC switch: FEC packets may be retransmitted.
    virtual bool IsRtxForFecEnabled() const = 0;
    /// The session context's EnableRTXForHfpsShare switch.
    virtual bool IsRtxForHfpsShareEnabled() const = 0;
};

} // namespace qrtp
