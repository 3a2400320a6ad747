#pragma once

#include "qos/qos_library.h"
#include "qrtp/network_metrics.h"
#include "qrtp/result.h"

#include <atomic>
#include <cstdint>

namespace qrtp {

/// What QRTPInit sets up for the sessions: the resilience component's log, the QoS layer and, once per process, the
/// SRTP library. A failed SRTP start is tried again by the next Init. Init is for one thread at a time.
class CLibraryInit {
public:
    /// Returns 0 on success, as srtp_init does.
    using SrtpInitFunction = int (*)();

    explicit CLibraryInit(SrtpInitFunction srtpInit) : m_srtpInit(srtpInit) {}

    Result Init();
    bool IsSrtpInitialized() const { return m_srtpInitialized.load(); }

    /// The one of the process, over the SRTP library itself.
    static CLibraryInit& Instance();

private:
    SrtpInitFunction m_srtpInit;
    std::atomic<bool> m_srtpInitialized{false};
};

/// How the library option of two floats reaches the QoS layer: cut toward zero and held within int16_t; NaN gives 0.
int16_t SaturatingInt16(float value);

/// Whether the resilience component's lines of this level reach the trace, as the trace mask stands.
bool RovaLogLevelEnabled(int32_t rovaLevel);

/// Fills the engine's record from what the QoS layer gave: each series cut or filled with zeros to 21 values, and the
/// first ten events, of which a kind the record does not know becomes NETWORK_EVENT_OTHER. Later events stay as
/// they were.
void CopyNetworkMetrics(const qqos::AggregateNetworkMetricStats& qosStats, const qqos::NetworkMetricStatsEx& ex,
                        AggregateNetworkMetricStats& stats);

} // namespace qrtp
