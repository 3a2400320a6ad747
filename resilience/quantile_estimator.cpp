#include "resilience/quantile_estimator.h"

#include <algorithm>

namespace rova {

void CQuantileEstimator::Init(size_t markerCount)
{
    if (markerCount < 2)
        return;
    const auto cells = static_cast<double>(markerCount - 1);
    for (size_t i = 0; i < markerCount; ++i) {
        const double increment = static_cast<double>(i) / cells;
        m_markers.push_back({increment, cells * increment + 1, static_cast<int64_t>(i) + 1});
    }
}

void CQuantileEstimator::AddSample(double sample)
{
    if (m_markers.empty())
        return;
    if (m_heights.size() < m_markers.size()) {
        m_heights.insert(std::upper_bound(m_heights.begin(), m_heights.end(), sample), sample);
        return;
    }

    for (size_t i = FirstMarkerAbove(sample); i < m_markers.size(); ++i)
        ++m_markers[i].position;
    for (Marker& marker : m_markers)
        marker.desiredPosition += marker.increment;
    for (size_t i = 1; i + 1 < m_markers.size(); ++i)
        Adjust(i);
}

/// Finds the sample's cell, stretching the outer markers to take it in.
size_t CQuantileEstimator::FirstMarkerAbove(double sample)
{
    m_heights.front() = std::min(m_heights.front(), sample);
    m_heights.back() = std::max(m_heights.back(), sample);
    const auto above = std::upper_bound(m_heights.begin() + 1, m_heights.end() - 1, sample);
    return static_cast<size_t>(above - m_heights.begin());
}

/// Moves an inner marker one position towards where it should be, unless a neighbour stands there.
void CQuantileEstimator::Adjust(size_t i)
{
    Marker& marker = m_markers[i];
    const double lag = marker.desiredPosition - static_cast<double>(marker.position);
    const auto gapAbove = static_cast<double>(m_markers[i + 1].position - marker.position);
    const auto gapBelow = static_cast<double>(marker.position - m_markers[i - 1].position);
    const bool up = lag >= 1 && gapAbove > 1;
    const bool down = lag <= -1 && gapBelow > 1;
    if (!up && !down)
        return;

    const int step = up ? 1 : -1;
    const double riseAbove = m_heights[i + 1] - m_heights[i];
    const double riseBelow = m_heights[i] - m_heights[i - 1];
    const double bend = (gapBelow + step) * riseAbove / gapAbove + (gapAbove - step) * riseBelow / gapBelow;
    const double parabolic = m_heights[i] + step / (gapAbove + gapBelow) * bend;
    if (m_heights[i - 1] < parabolic && parabolic < m_heights[i + 1])
        m_heights[i] = parabolic;
    else
        m_heights[i] += up ? riseAbove / gapAbove : -riseBelow / gapBelow;
    marker.position += step;
}

} // namespace rova
