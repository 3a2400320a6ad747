#pragma once

#include "resilience/feedback.h"
#include "resilience/log.h"
#include "resilience/quantile_estimator.h"
#include "resilience/stopwatch.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

/// The handlers that digest feedback for the dynamic FEC controllers and the bandwidth allocators. Times are the
/// caller's millisecond ticks; losses are fractions, 0 to 1. None is thread-safe: the owner serialises the calls.
namespace rova {

/// The last few values written, for traces.
class FloatRing {
public:
    static constexpr uint32_t kDefaultCapacity = 12;

    void Push(float value);
    void Clear();
    /// Empties the ring. 0 is ignored.
    void SetCapacity(uint32_t capacity);
    /// Every slot, the oldest first once the ring is full.
    std::string ToString() const;
    uint32_t Count() const { return m_count; }

private:
    std::vector<float> m_values = std::vector<float>(kDefaultCapacity, 0.0f);
    uint32_t m_writeIndex = 0;
    uint32_t m_capacity = kDefaultCapacity;
    uint32_t m_count = 0;
};

/// Whether FEC repairs what it should.
enum FecEffect : int32_t {
    FEC_EFFECT_UNDECIDED = 0,
    FEC_EFFECT_TAKING = 1,
    FEC_EFFECT_NOT_TAKING = 2,
};

/// Digests the peer's FEC feedback reports: burst lengths, whether FEC repairs the loss, and how long the loss has
/// been gone.
class CFecFBHandler : public CLogPrefix {
public:
    CFecFBHandler();

    /// With `skipBurst` the report's burst length is not counted.
    void FeedbackReceived(const FecFeedbackReport& report, uint32_t nowMs, bool skipBurst);
    /// The longest recent burst and the 75th percentile of the bursts, each at least 1. False, with both 1, when the
    /// feedback has expired or no burst was counted.
    bool GetBurstLength(uint32_t nowMs, uint8_t& maxBurst, uint8_t& burstQ75) const;
    FecEffect IsFecTakingEffect() const;
    bool IsTimeToTurnOffFEC(uint32_t nowMs) const;
    /// True when no report came within a minute.
    bool HasFeedbackExpired(uint32_t nowMs) const;

    void SetLossIntervalToTurnOffFec(uint32_t ms);
    void SetLossThresholdToTurnOnFec(float threshold);

    void Reset();
    void ResetBurstStatistics();

    uint32_t LossFixedCount() const { return m_lossFixedCount; }
    uint32_t OffIntervalSec() const { return m_offIntervalSec; }

private:
    static constexpr uint32_t kMaxLossFixedCount = 3;

    CQuantileEstimator m_burstStatistics;
    std::deque<uint8_t> m_burstList; ///< Oldest first.
    RovaStopwatch m_sinceFeedback;
    RovaStopwatch m_sinceLoss;
    uint32_t m_zeroLossCount = 0; ///< Loss-free reports since the last lossy one.
    uint32_t m_lossFixedCount = kMaxLossFixedCount;
    FloatRing m_lossBefore;
    FloatRing m_lossAfter;
    uint32_t m_offIntervalSec = 30;
    float m_lossThreshold = 0;
};

/// Digests the loss ratio of every adaptation feedback: counts lossy and loss-free reports, keeps a peak-hold loss
/// level, and tells when to turn FEC on or off.
class CLossRatioHandler : public CLogPrefix {
public:
    /// With `countOnly` the report only counts toward the run of loss-free reports.
    void FeedbackReceived(float lossRatio, uint32_t nowMs, bool countOnly);

    /// With `enforceMinimum` at least ten lossy reports are needed, whatever the interval says.
    bool IsTimeToTurnOnFec(bool enforceMinimum) const;
    bool IsTimeToTurnOffFEC() const;
    bool IsLossy() const;
    /// The peak-hold loss level.
    float GetLossRatio() const { return m_lossRatio; }
    bool IsLossLevelIncreased() const { return m_isLossLevelIncreased; }

    void SetLossIntervalToTurnOnFec(uint32_t ms);
    void SetLossIntervalToTurnOffFec(uint32_t ms);
    void SetLossThresholdToTurnOnFec(float threshold);
    void Reset();

    uint32_t OnCount() const { return m_onCount; }
    uint32_t OffCount() const { return m_offCount; }

private:
    bool IsAboveThreshold(float loss) const { return loss > m_lossThreshold; }

    std::deque<float> m_lossList; ///< Oldest first.
    uint32_t m_lossCount = 0;     ///< Entries of the list above the threshold.
    uint32_t m_zeroLossRef = 0;   ///< Reports in a row at or below the threshold.
    float m_lossRatio = 0;
    uint32_t m_peakMs = 0;
    uint32_t m_lastReportMs = 0;
    bool m_hasLastReport = false;
    bool m_isLossLevelIncreased = false;
    uint32_t m_onCount = 10;
    float m_lossThreshold = 0;
    uint32_t m_offCount = 120;
};

/// Digests the whole adaptation feedback: bandwidth rises and falls, probing, and the observing and downgrading phases
/// after bandwidth cuts. Observing (loss under a cut) lasts up to 10 s, downgrading (a cut that is not a rollback) up
/// to 6 s after the last such report.
class CAdaptFBHandler : public CLogPrefix {
public:
    void SetLogPrefix(const std::string& prefix) override;

    void FeedbackReceived(const AdaptationFeedback& feedback, uint32_t nowMs);

    bool IsTimeToTurnOnFec() const;
    /// Probing, without the loss that would turn FEC on by itself.
    bool IsProbingOnly() const;
    bool IsProbingChanged() const { return (m_probing && m_bandwidthIncreased) || m_probingEnded; }

    bool IsLossy() const { return m_lossHandler.IsLossy(); }
    bool IsTimeToTurnOffFEC() const { return m_lossHandler.IsTimeToTurnOffFEC(); }
    float GetLossRatio() const { return m_lossHandler.GetLossRatio(); }
    bool IsLossLevelIncreased() const { return m_lossHandler.IsLossLevelIncreased(); }
    void ResetLossHandler() { m_lossHandler.Reset(); }
    CLossRatioHandler& LossHandler() { return m_lossHandler; }
    const CLossRatioHandler& LossHandler() const { return m_lossHandler; }

    uint32_t LastBandwidth() const { return m_lastBandwidthBps; }
    uint32_t LastState() const { return m_lastState; }
    bool IsBandwidthDecreased() const { return m_bandwidthDecreased; }
    bool IsProbing() const { return m_probing; }
    bool IsProbingEnded() const { return m_probingEnded; }
    bool IsDownTrend() const { return m_downTrend; }
    bool IsRollback() const { return m_rollback; }
    bool IsReachMax() const { return m_reachMax; }
    bool IsObserving() const { return m_observing; }
    bool IsDowngrading() const { return m_downgrading; }

private:
    void UpdateDowngrading(const AdaptationFeedback& feedback, uint32_t nowMs);
    /// Gives whether the observe stopwatch was restarted.
    bool UpdateDownTrend(const AdaptationFeedback& feedback, uint32_t nowMs);
    void UpdateObserving(const AdaptationFeedback& feedback, uint32_t nowMs);
    void UpdateDowngradingPhase(const AdaptationFeedback& feedback, uint32_t nowMs);
    void UpdateProbing(uint32_t state);

    CLossRatioHandler m_lossHandler;
    uint32_t m_lastBandwidthBps = 0;
    uint32_t m_lastState = 0;
    bool m_bandwidthIncreased = false;
    bool m_bandwidthDecreased = false;
    bool m_probing = false;
    bool m_probingEnded = false;
    bool m_downTrend = false;
    bool m_rollback = false;
    bool m_reachMax = false;
    RovaStopwatch m_observeWatch;
    bool m_observing = false;
    RovaStopwatch m_downgradeWatch;
    bool m_downgrading = false;
};

} // namespace rova
