#pragma once

#include <cstdint>
#include <limits>

namespace qrtp {

/// A running mean and spread of a series (Welford's method).
class RunningStat {
public:
    void Push(double value);
    void Clear() { *this = RunningStat{}; }
    uint32_t Count() const { return m_count; }
    /// 0 without samples.
    double Mean() const { return m_count > 0 ? m_newMean : 0.0; }
    double Max() const { return m_max; }
    double Min() const { return m_min; }

private:
    uint32_t m_count = 0;
    double m_oldMean = 0;
    double m_newMean = 0;
    double m_oldSquares = 0;
    double m_newSquares = 0;
    double m_max = std::numeric_limits<double>::min();
    double m_min = std::numeric_limits<double>::max();
};

/// Classifies the loss of one direction of one session from one sample a tick: a first loss, repeated loss, repeated
/// loss that stays low, or loss that comes with a rising queuing delay. The queuing delay is a moving average of the
/// round trip above the smallest one seen. Times are millisecond ticks. One thread at a time.
class CLossPatternDectector {
public:
    enum LossPattern : uint32_t {
        LOSS_NONE = 0,
        LOSS_FIRST = 1,
        LOSS_REPEATED = 2,
        LOSS_STEADY_LOW = 3,
        LOSS_CONGESTION = 4,
    };

    /// The thresholds, from the "network_idx" section of the configuration file.
    struct Config {
        int32_t fecDurationMs = 5000;
        int32_t zeroLossIntervalMs = 5000;
        float lossThreshold = 0.15F;
        int32_t rttThresholdMs = 500;
        float qdelayMaFactor = 0.4F;
        int32_t qdelayUpperMs = 250;
        int32_t qdelayLowerMs = 100;

        static Config FromConfigFile();
    };

    /// Reads the configuration file.
    CLossPatternDectector();
    explicit CLossPatternDectector(const Config& config) : m_config(config) {}
    virtual ~CLossPatternDectector() = default;

    /// One sample. A round trip of 0 or less means that there are no metrics yet.
    void Update(uint32_t nowMs, int32_t rttMs, float lossRatio);
    /// Records a sample without deciding anything.
    void RecordSample(uint32_t nowMs, int32_t rttMs, float lossRatio);
    void UpdateQueuingDelay(int32_t rttMs);

    LossPattern GetLossPattern() const { return m_lossPattern; }
    uint32_t GetEpisodeStartMs() const { return m_episodeStartMs; }
    uint32_t GetLastUpdateMs() const { return m_lastUpdateMs; }
    int32_t GetQueuingDelayMs() const { return m_queuingDelayMs; }
    int32_t GetMinRttMs() const { return m_minRttMs; }
    const Config& GetConfig() const { return m_config; }

private:
    static constexpr int32_t kNoRtt = -1;

    /// Step 1: what the current pattern becomes. False when it goes on without the loss-free check.
    bool Decide(uint32_t nowMs, bool lossy);
    void Restart(uint32_t nowMs);
    bool QuietSinceLastLoss(uint32_t nowMs) const;

    Config m_config;
    int32_t m_minRttMs = kNoRtt;
    int32_t m_queuingDelayMs = 0;
    LossPattern m_lossPattern = LOSS_NONE;
    uint32_t m_episodeStartMs = 0;
    uint32_t m_lastUpdateMs = 0;
    uint32_t m_lastLossMs = 0;
    RunningStat m_lossStats;
    RunningStat m_rttStats;
};

} // namespace qrtp
