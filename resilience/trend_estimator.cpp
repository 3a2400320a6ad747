/*
 * Turns clamped samples into a prediction for the current tick. Update maintains the sample list,
 * and CalculateEstimated reads it at most once per calcIntervalMs: with a full list it removes
 * outliers, fits a line and extends it to now, otherwise it takes the newest sample. Outliers
 * leave the shared list for good, so an estimate also changes what the next one is built on.
 */
#include "resilience/trend_estimator.h"

#include "resilience/saturate.h"

#include <algorithm>
#include <cmath>

namespace rtx {
namespace {

constexpr float kOutlierDeviations = 2;

} // namespace

void CRovaLSMTrendEstimator::SetBounds(uint32_t lowerBound, uint32_t upperBound)
{
    m_config.lowerBound = lowerBound;
    m_config.upperBound = upperBound;
}

void CRovaLSMTrendEstimator::Update(uint32_t value, uint32_t nowMs)
{
    // The age is that of the oldest sample, yet the whole list goes; the newest sample then serves
    // as the estimate until the list is full again.
    if (!m_samples.empty() && nowMs - m_samples.front().timeMs > m_config.maxAgeMs)
        m_samples.clear();
    if (HasFullHistory())
        m_samples.erase(m_samples.begin());
    m_samples.push_back({Clamp(value), nowMs});
    RTX_LOG(Debug, "CRovaLSMTrendEstimator::Update, value=" << m_samples.back().value << ", timeNowInMs=" << nowMs);
}

uint32_t CRovaLSMTrendEstimator::CalculateEstimated(uint32_t nowMs)
{
    // Samples that arrive within the interval are stored but do not show in the result until it
    // has passed.
    if (m_calculatedAtMs && nowMs - *m_calculatedAtMs < m_config.calcIntervalMs)
        return m_estimatedValue;
    m_calculatedAtMs = nowMs;

    if (!HasFullHistory()) {
        m_estimatedValue = m_samples.empty() ? m_config.lowerBound : m_samples.back().value;
        return m_estimatedValue;
    }

    CalculateSlopeAndBase();
    // Read after the fit, because outlier removal may have dropped the front sample and the line
    // counts time from the one now in front.
    const auto elapsedMs = static_cast<float>(nowMs - m_samples.front().timeMs);
    // A falling line can pass below zero. With bounds 20 and 1000, a prediction of -35 saturates
    // to 0 and is then raised to 20.
    m_estimatedValue = Clamp(rova::SaturateTo<uint32_t>(elapsedMs * m_slope + m_base));
    RTX_LOG(Debug, "CRovaLSMTrendEstimator::CalculateEstimated, m_estimatedValue=" << m_estimatedValue << ", m_slope="
                                                                                   << m_slope << ", m_base=" << m_base);
    return m_estimatedValue;
}

uint32_t CRovaLSMTrendEstimator::Clamp(uint32_t value) const
{
    return std::min(std::max(value, m_config.lowerBound), m_config.upperBound);
}

float CRovaLSMTrendEstimator::MeanValue() const
{
    uint64_t sum = 0;
    for (const Sample& sample : m_samples)
        sum += sample.value;
    return static_cast<float>(sum) / static_cast<float>(m_samples.size());
}

void CRovaLSMTrendEstimator::CalculateSlopeAndBase()
{
    const float mean = MeanValue();
    float squares = 0;
    for (const Sample& sample : m_samples) {
        const float deviation = static_cast<float>(sample.value) - mean;
        squares += deviation * deviation;
    }
    // Nine samples of 100 and one of 200 have mean 110 and deviation 30, so the margin is 60 and
    // the 200 lies outside 50 to 170.
    const float margin = kOutlierDeviations * std::sqrt(squares / static_cast<float>(m_samples.size()));
    const float low = mean - margin;
    const float high = mean + margin;

    // At most a quarter of any samples lie beyond two standard deviations, so some always remain.
    std::erase_if(m_samples, [&](const Sample& sample) {
        const auto value = static_cast<float>(sample.value);
        return value < low || value > high;
    });
    FitLine();
    RTX_LOG(Debug, "CRovaLSMTrendEstimator::CalculateSlopeAndBase, avgValue="
                       << mean << ", limitedLow=" << low << ", limitedHigh=" << high << ", m_slope=" << m_slope
                       << ", m_base=" << m_base);
}

void CRovaLSMTrendEstimator::FitLine()
{
    const auto timeOf = [&](const Sample& sample) {
        // Subtracting as integers first survives a wrap of the tick and keeps the number small
        // enough for a float to hold single milliseconds.
        return static_cast<float>(sample.timeMs - m_samples.front().timeMs);
    };
    const float meanValue = MeanValue();
    float meanTime = 0;
    for (const Sample& sample : m_samples)
        meanTime += timeOf(sample);
    meanTime /= static_cast<float>(m_samples.size());

    float covariance = 0;
    float timeVariance = 0;
    for (const Sample& sample : m_samples) {
        const float timeOffset = timeOf(sample) - meanTime;
        covariance += (static_cast<float>(sample.value) - meanValue) * timeOffset;
        timeVariance += timeOffset * timeOffset;
    }
    // With all samples at one tick there is no slope to find; the previous slope and base stay,
    // and a division by zero is avoided.
    if (timeVariance == 0)
        return;
    m_slope = covariance / timeVariance;
    m_base = meanValue - m_slope * meanTime;
}

} // namespace rtx
