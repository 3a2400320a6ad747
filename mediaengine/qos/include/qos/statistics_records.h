#pragma once

#include <cstdint>

namespace qqos {

/// What the transport-wide bandwidth estimator has counted of one session. An estimator may leave all but the first
/// three counts at 0.
struct TwccSendStats {
    uint32_t rtpPacketsSent = 0;
    uint32_t nonRtpPacketsSent = 0;
    uint32_t feedbacksReceived = 0;
    uint32_t packetsAcked = 0;
    uint32_t packetsLost = 0;
    uint64_t bytesSent = 0;

    bool operator==(const TwccSendStats&) const = default;
};

/// What transport-wide feedback has told of the delivery of one session's packets. An estimator may leave it at 0.
struct TwccDeliveryStats {
    uint64_t bytesAcked = 0;
    uint64_t bytesLost = 0;
    uint64_t receiveBitRate = 0;
    uint64_t queuingDelayUs = 0;

    bool operator==(const TwccDeliveryStats&) const = default;
};

/// The time that a network metric covers, on the library's millisecond clock.
struct MetricPeriod {
    uint64_t firstMs = 0;
    uint64_t lastMs = 0;

    bool operator==(const MetricPeriod&) const = default;
};

} // namespace qqos
