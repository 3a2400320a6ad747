#pragma once

#include "qos/statistics_records.h"

#include <array>
#include <cstdint>

namespace qrtp {

/// How one quantity was distributed.
struct NetworkMetricSeries {
    /// From the least value to the greatest, in steps of 5%. Those for which there is no value yet are 0.
    std::array<double, 21> quantiles{};
    qqos::MetricPeriod period;
    double mean = 0;
};

enum NetworkEventKind : uint32_t {
    NETWORK_EVENT_HOLD = 0,
    NETWORK_EVENT_UP = 1,
    NETWORK_EVENT_DOWN = 2,
    NETWORK_EVENT_OTHER = 3,
};

/// A stretch of like bandwidth decisions.
struct NetworkEventRecord {
    NetworkEventKind kind = NETWORK_EVENT_HOLD;
    /// At its end, in bytes per second.
    uint32_t bandwidth = 0;
    qqos::MetricPeriod period;
    double lossRatio = 0;
};

/// What the QoS layer has seen of the network under one QoS group. Ratios run from 0 to 1.
struct AggregateNetworkMetricStats {
    NetworkMetricSeries rttMs;
    NetworkMetricSeries lossRatio;
    NetworkMetricSeries queuingDelayMs;
    NetworkMetricSeries sendBitRate;
    NetworkMetricSeries receiveBitRate;
    NetworkMetricSeries estimatedBitRate;
    /// The shares of the decisions that found loss, and that found congestion.
    float lossyRatio = 0;
    float congestedRatio = 0;
    /// As things stand now.
    float currentLossRatio = 0;
    bool congested = false;
    /// Entries beyond those that the QoS layer has are left as they were.
    std::array<NetworkEventRecord, 10> events{};
};

} // namespace qrtp
