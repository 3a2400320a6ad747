#pragma once

#include "qrtp/result.h"
#include "util/export.h"

#include <cstdint>

namespace qme {
class IQmeMediaPackage;
} // namespace qme

namespace qrtp {

enum TransportKind : uint32_t {
    TRANSPORT_KIND_UNKNOWN = 0,
    TRANSPORT_KIND_DATAGRAM = 1,
    /// A reliable link such as TCP. The session sends neither FEC nor retransmissions, and offers a video packet that
    /// was refused again.
    TRANSPORT_KIND_STREAM = 2,
};

/// Puts a session's packets on the wire; the engine implements it.
///
/// Calls come on the engine's own threads and on the "rtcp" and "smoothsend" threads, one at a time, under a lock of
/// the session. So write or queue the packet and return: never deliver it to a session from inside the call. The
/// stream that is sending is still in use below the call, so the operations that end sending streams refuse to run
/// inside it: Failover and TransportReconnected answer QRTP_ERR_CALLED_FROM_SEND, and a channel's Cleanup does
/// nothing. Make them once the call has returned. Nor make the last release of a channel or a session inside it (see
/// IRTPReferenceControl).
///
/// Return QRTP_ERR_NOERR, or fail with one of the QRTP_ERR_UTIL_ codes. The library's own codes would count as
/// success (see IsHostFailure).
class QRTP_API IQmeMediaTransport {
public:
    virtual ~IQmeMediaTransport() = default;

    virtual Result QueryTransportKind(TransportKind& kind) = 0;
    /// The package lives until the call returns. To keep it longer, add a reference; do not change its bytes.
    virtual Result SendRTPPackage(qme::IQmeMediaPackage* package) = 0;
    virtual Result SendRTCPPackage(qme::IQmeMediaPackage* package) = 0;
};

/// The engine's source of media packages. A session holds a reference on it, but makes its own packages.
class QRTP_API IQmeMediaPackageAllocator {
public:
    /// Both return the new count.
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~IQmeMediaPackageAllocator() = default;
};

} // namespace qrtp
