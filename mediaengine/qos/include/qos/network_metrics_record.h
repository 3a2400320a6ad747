#pragma once

#include <cstdint>

namespace qqos {

/// One measurement of a path: made by a feedback generator at the receiving end, and given to the bandwidth
/// controller at the sending end. What was not measured is 0.
struct NetworkMetricsRecord {
    /// The two times are in tenths of a millisecond.
    static constexpr uint32_t kUnitsPerMs = 10;

    uint32_t receiveRate = 0; ///< Bytes per second.
    uint32_t qdelay = 0;      ///< Queuing delay.
    float lossRatio = 0;      ///< 0 to 1.
    float extraMetric = 0;    ///< The feedback generator's own; shown in the receive statistics and never sent.
    uint32_t rtt = 0;

    bool operator==(const NetworkMetricsRecord&) const = default;
};

} // namespace qqos
