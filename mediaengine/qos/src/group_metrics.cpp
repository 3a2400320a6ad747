/*
 * Turns a group's rate feedback and bandwidth decisions into running statistics. Each feedback
 * sample feeds one series per quantity, while each decision updates counters and a short history
 * of network events. The two fill calls only read this state, so they can be repeated without
 * resetting it.
 */
#include "group_metrics.h"

#include "qos/bandwidth_state.h"

namespace qqos {
namespace {

constexpr float kLossyDecision = 0.02F;
constexpr double kBitsPerByte = 8;

uint32_t EventKind(uint32_t state)
{
    // Cut bits are tested first, so a state that carries both a cut and BANDWIDTH_UP counts as
    // down.
    if ((state & kBandwidthCutStates) != 0)
        return QoSNetworkEvent::KIND_DOWN;
    return (state & BANDWIDTH_UP) != 0 ? QoSNetworkEvent::KIND_UP : QoSNetworkEvent::KIND_HOLD;
}

} // namespace

void CGroupMetrics::Add(size_t series, uint32_t nowMs, double value)
{
    Series& target = m_series[series];
    target.quantiles.AddSample(value);
    // The count, not firstMs, tells whether the series is empty, since 0 is a possible time.
    if (target.count == 0)
        target.period.firstMs = nowMs;
    target.period.lastMs = nowMs;
    target.sum += value;
    ++target.count;
}

void CGroupMetrics::AddSample(uint32_t nowMs, const PathSample& sample, uint32_t sendRate, uint32_t estimate)
{
    using Stats = AggregateNetworkMetricStats;
    // A zero RTT means none was measured; adding it would drag the quantiles and the mean down.
    if (sample.rttMs != 0)
        Add(Stats::SERIES_RTT_MS, nowMs, sample.rttMs);
    Add(Stats::SERIES_LOSS_RATIO, nowMs, sample.lossRatio);
    Add(Stats::SERIES_QUEUING_DELAY_MS, nowMs, sample.queuingDelayMs);
    // Rates arrive in bytes per second and are kept in bits: 125000 becomes 1000000.
    Add(Stats::SERIES_SEND_BITRATE, nowMs, sendRate * kBitsPerByte);
    Add(Stats::SERIES_RECEIVE_BITRATE, nowMs, sample.receiveRate * kBitsPerByte);
    Add(Stats::SERIES_ESTIMATED_BITRATE, nowMs, estimate * kBitsPerByte);
    m_currentLoss = sample.lossRatio;
}

void CGroupMetrics::AddDecision(uint32_t nowMs, uint32_t state, uint32_t bandwidth, float lossRatio)
{
    const uint32_t kind = EventKind(state);
    ++m_decisions;
    m_lossyDecisions += lossRatio >= kLossyDecision ? 1 : 0;
    m_congested = kind == QoSNetworkEvent::KIND_DOWN;
    m_congestedDecisions += m_congested ? 1 : 0;
    // Decisions of one kind in a row share an event, which keeps its first time and takes the
    // latest bandwidth and loss. Up, up, hold gives two events; an eleventh pushes out the oldest.
    if (m_events.empty() || m_events.back().kind != kind) {
        m_events.push_back({kind, bandwidth, {nowMs, nowMs}, lossRatio});
        if (m_events.size() > kMaxEvents)
            m_events.pop_front();
        return;
    }
    QoSNetworkEvent& event = m_events.back();
    event.bandwidth = bandwidth;
    event.period.lastMs = nowMs;
    event.lossRatio = lossRatio;
}

void CGroupMetrics::Fill(AggregateNetworkMetricStats& stats) const
{
    for (size_t i = 0; i < m_series.size(); ++i) {
        const Series& source = m_series[i];
        QoSMetricSeries& target = stats.series[i];
        target.values = source.quantiles.Heights();
        target.period = source.period;
        target.mean = source.count == 0 ? 0 : source.sum / static_cast<double>(source.count);
    }
    // Without decisions the ratios keep the caller's values, which avoids a division by zero. 3
    // congested decisions of 12 give 0.25.
    if (m_decisions != 0) {
        stats.lossyRatio = static_cast<float>(static_cast<double>(m_lossyDecisions) / m_decisions);
        stats.congestedRatio = static_cast<float>(static_cast<double>(m_congestedDecisions) / m_decisions);
    }
    stats.events.assign(m_events.begin(), m_events.end());
}

void CGroupMetrics::FillEx(NetworkMetricStatsEx& ex) const
{
    ex.currentLossRatio = m_currentLoss;
    ex.congested = m_congested;
}

} // namespace qqos
