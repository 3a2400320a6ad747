#pragma once

#include "qrtp/types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qrtp {

class CCryptoSuite;
class CRTXDecoderManager;
class CRovaDecoderManager;
class CStreamMonitor;
class IMonitoredStreams;
class IQoSSession;

/// What the RTCP handler needs of its session: the settings it reads, the objects it shares and the few stream
/// lookups that feedback messages make. The session context implements it and outlives every handler built on it.
/// Called on the engine's threads, the sending threads and the "rtcp" thread; every answer may change between calls.
class IRTCPSessionView {
public:
    virtual ~IRTCPSessionView() = default;

    /// The session's tag, which names the handler in traces.
    virtual std::string GetTag() const = 0;
    /// The configuration identifier, under which the handler reads feature toggles.
    virtual uint32_t GetConfigId() const = 0;
    virtual QRTPSessionType GetSessionType() const = 0;
    /// UDP, TCP, or unknown until the session learns it.
    virtual TransportType GetTransportType() const = 0;

    /// Null while the session has none.
    virtual std::shared_ptr<CStreamMonitor> GetStreamMonitor() const = 0;
    /// The session's streams, as the stream monitor reads them.
    virtual const IMonitoredStreams& GetMonitoredStreams() const = 0;
    /// What protects RTCP; null passes compounds unchanged.
    virtual std::shared_ptr<CCryptoSuite> GetCryptoSuite() const = 0;
    /// What a QoS handler of the session is built on.
    virtual std::shared_ptr<IQoSSession> GetQoSSession() const = 0;
    /// The inbound configuration's managers; null while the session has none.
    virtual std::shared_ptr<CRTXDecoderManager> GetRtxDecoderManager() const = 0;
    virtual std::shared_ptr<CRovaDecoderManager> GetFecDecoderManager() const = 0;

    /// The session's FEC, RTX and FEC-for-RTX switches.
    virtual bool IsFecEnabled() const = 0;
    virtual bool IsRtxEnabled() const = 0;
    virtual bool IsFecForRtxEnabled() const = 0;
    /// The outbound configuration's end-to-end-delay report switch.
    virtual bool IsE2EDReportEnabled() const = 0;

    /// The next FIR sequence number that this side sends to the remote stream of `ssrc`; none without that stream.
    virtual std::optional<uint8_t> NextFirSequence(uint32_t remoteSsrc) = 0;
    /// Gives a received FIR's sequence number to the local stream of `ssrc`; true when that stream exists and the
    /// number differs from the last one it received.
    virtual bool TakeFirSequence(uint32_t localSsrc, uint8_t sequence) = 0;
};

} // namespace qrtp
