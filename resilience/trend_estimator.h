#pragma once

#include "resilience/log.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace rtx {

/// Predicts a slowly moving value, such as the round trip in ms, from a least-squares line through its latest
/// samples. Not thread-safe.
class CRovaLSMTrendEstimator : public rova::CLogPrefix {
public:
    struct Config {
        uint32_t lowerBound = 0; ///< Samples and estimates are clamped to the two bounds.
        uint32_t upperBound = UINT32_MAX;
        uint32_t sampleCount = 10;      ///< Samples kept; with fewer, the estimate is the newest one.
        uint32_t maxAgeMs = 10000;      ///< The history is dropped when its oldest sample is older.
        uint32_t calcIntervalMs = 2000; ///< How long an estimate is reused.
    };

    CRovaLSMTrendEstimator() = default;
    explicit CRovaLSMTrendEstimator(const Config& config) : m_config(config) {}

    void SetBounds(uint32_t lowerBound, uint32_t upperBound);
    void Update(uint32_t value, uint32_t nowMs);
    uint32_t CalculateEstimated(uint32_t nowMs);
    /// The result of the last CalculateEstimated; 50 before the first.
    uint32_t GetEstimated() const { return m_estimatedValue; }

private:
    struct Sample {
        uint32_t value;
        uint32_t timeMs;
    };

    bool HasFullHistory() const { return !m_samples.empty() && m_samples.size() >= m_config.sampleCount; }
    uint32_t Clamp(uint32_t value) const;
    float MeanValue() const;
    void CalculateSlopeAndBase();
    void FitLine();

    Config m_config;
    std::vector<Sample> m_samples; ///< Oldest first.
    std::optional<uint32_t> m_calculatedAtMs;
    float m_slope = 0; ///< Per ms.
    float m_base = 0;  ///< The line's value at the oldest sample.
    uint32_t m_estimatedValue = 50;
};

} // namespace rtx
