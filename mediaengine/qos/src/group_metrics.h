#pragma once

#include "qos/qos_library.h"
#include "rate_control.h"
#include "resilience/quantile_estimator.h"

#include <array>
#include <deque>
#include <optional>

namespace qqos {

/// Distributions of what a group's feedback and decisions showed, for the engine's network metrics. Not thread-safe;
/// the group locks it.
class CGroupMetrics {
public:
    static constexpr size_t kMaxEvents = 10;

    /// One rate feedback, with the send and estimated rates in bytes per second.
    void AddSample(uint32_t nowMs, const PathSample& sample, uint32_t sendRate, uint32_t estimate);
    void AddDecision(uint32_t nowMs, uint32_t state, uint32_t bandwidth, float lossRatio);

    void Fill(AggregateNetworkMetricStats& stats) const;
    void FillEx(NetworkMetricStatsEx& ex) const;

private:
    struct Series {
        rova::CQuantileEstimator quantiles;
        MetricPeriod period;
        double sum = 0;
        uint64_t count = 0;
    };

    void Add(size_t series, uint32_t nowMs, double value);

    std::array<Series, AggregateNetworkMetricStats::SERIES_COUNT> m_series;
    uint64_t m_decisions = 0;
    uint64_t m_lossyDecisions = 0;
    uint64_t m_congestedDecisions = 0;
    std::deque<QoSNetworkEvent> m_events;
    float m_currentLoss = 0;
    bool m_congested = false;
};

} // namespace qqos
