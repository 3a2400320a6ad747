#pragma once

#include "qrtp/options.h"
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "util/export.h"

#include <cstdint>

namespace qrtp {

class IRTPNetworkStatusObserver;
class IRTPSessionClient;
struct AggregateNetworkMetricStats;

/// Call it before the first session; calling it again does no harm. It initialises libsrtp, and so answers
/// QRTP_ERR_SRTP_INIT_FAILED when the host has already called srtp_init itself. Where libsrtp is built on NSS, the
/// first call also starts NSS, without databases, for the process; a host that uses NSS itself starts it before.
///
/// QRTPInit, QRTPUninit and SetQRTPExternalTraceSink are for one thread at a time, while no session is being created.
QRTP_API Result QRTPInit();
/// Call it after the last session has been released. It stops the network indicator; libsrtp stays initialised.
QRTP_API Result QRTPUninit();

/// QRTP_ERR_INVALID_PARAM for a null value or a wrong size, QRTP_ERR_NOT_SUPPORTED for an option that is not the
/// library's. Most options report success whatever the QoS layer makes of the value.
QRTP_API Result QRTPSetOption(QRTPOption option, const void* value, uint32_t size);
/// `size` holds the room at `value`, and comes back as the size of what was written.
QRTP_API Result QRTPGetOption(QRTPOption option, void* value, uint32_t* size);

/// The key is the QoSEnableParams::peerId of the group. An unknown one gives empty metrics.
QRTP_API void QRTPGetNetworkMetrics(AggregateNetworkMetricStats& stats, const uint8_t* key, uint32_t keyLength);

struct QRTPSessionParams {
    QRTPSessionType sessionType = QRTP_SESSION_UNKNOWN;
    /// Without RTCP there are no reports, feedback, retransmission requests, QoS or simulcast signalling.
    bool enableRTCP = true;
    /// May be null; otherwise it must outlive the session.
    IRTPNetworkStatusObserver* networkStatusObserver = nullptr;
    /// The call identifier under which the session reads the configuration store.
    uint32_t configId = 0;
};

/// Gives a session with a reference count of 0, or null for an unknown session type. `freshApi` chooses the newer
/// resilience interface, in which the QoS layer also decides on FEC and retransmission: such a session sends no FEC
/// without EnableQoS.
///
/// Never call it inside a callback that comes on the "rtcp" thread, where the sessions' RTCP, feedback and timers
/// run: the release of the last session waits for that thread to finish, and a session being made on it meanwhile
/// would wait for that release, so neither ends.
QRTP_API IRTPSessionClient* QRTPCreateRTPSessionClient(const QRTPSessionParams& params, bool freshApi);

/// Takes the library's trace, on whichever thread writes a line.
class QRTP_API IExternalTraceSink {
public:
    virtual ~IExternalTraceSink() = default;

    /// Levels run from 0 (errors) to 4 (most detailed). The text is valid only during the call.
    virtual void OnTrace(uint32_t level, const char* text, uint32_t length) = 0;
};

} // namespace qrtp

extern "C" {

/// Every trace line of the library and of its layers goes to `sink`: this points the layers' one sink
/// (set_util_external_trace_sink in qrtp/util/trace.h) at it, so whichever of the two calls came last takes the
/// lines. The mask (set_external_trace_mask) starts at kTraceInfo: errors, warnings and information.
///
/// Null removes the sink. A line that is being written may still reach the old one, so let a sink outlive the sessions.
QRTP_API void SetQRTPExternalTraceSink(qrtp::IExternalTraceSink* sink);
/// Hands one line to that sink, when there is one, whole: only the lines that pass through the layers' sink are cut
/// at kMaxTraceTextBytes (qrtp/util/trace.h).
QRTP_API void qrtp_sink_trace(uint32_t level, const char* text, uint32_t length);

} // extern "C"
