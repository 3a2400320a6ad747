#pragma once

#include "resilience/feedback.h"
#include "resilience/log.h"
#include "resilience/rtx_sender_reporter.h"
#include "resilience/stopwatch.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace rtx {

/// Decides how much bandwidth retransmission may take, from a sender report, the granted bandwidth, the loss and
/// the bandwidth state, and tracks whether the bandwidth is being cut ("downgrading") and whether loss came with
/// the cut ("observing"). Rates are in bits per second, times are millisecond ticks. Not thread-safe.
class IRovaRtxCtrl {
public:
    virtual ~IRovaRtxCtrl() = default;

    virtual void EnableRtx(bool enable) = 0;
    virtual bool IsRtxEnabled() const = 0;
    /// The rate that retransmission needs to bring `loss` down to `targetLoss` within `delayBudgetMs`, one request
    /// every `stepMs`; at most the unused bandwidth.
    virtual uint32_t GetRtxRateForTargetLoss(uint32_t bandwidth, uint32_t used, float loss, float targetLoss,
                                             uint32_t delayBudgetMs, uint32_t stepMs) = 0;
    /// The budget, held at its peak of the last 5 to 10 s and kept while observing or probing. `reset` empties it
    /// while observing.
    virtual uint32_t UpdateRtxRateBudget(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback,
                                         bool reset, uint32_t nowMs, bool skipDowngrading) = 0;
    virtual uint32_t UpdateAndGetRtxRateBudget(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback,
                                               uint32_t nowMs) = 0;
    /// The budget for the moment: what the loss calls for, within the limits of the maximum ratio.
    virtual uint32_t GetRtxRateBudget(const RtxSenderReport& report, uint32_t bandwidth, float lossRatio,
                                      uint32_t nowMs) = 0;
    virtual bool IsDowngrading() const = 0;
    virtual void UpdateDowngrading(const rova::AdaptationFeedback& feedback, uint32_t nowMs) = 0;
    virtual float GetMaxRtxRatio() const = 0;
    virtual void SetLogPrefix(const std::string& prefix) = 0;
    /// What retransmission adds to the media for the highest recent loss; 0 without a loss sample in 5 s.
    virtual float GetRtxRedundancyRatio(uint32_t nowMs) const = 0;
    /// The budget for the highest recent loss, kept while observing or probing.
    virtual uint32_t UpdateRtxRateForMedia(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback,
                                           bool reset, uint32_t nowMs) = 0;
    virtual void AddLossSample(const rova::AdaptationFeedback& feedback, uint32_t nowMs) = 0;
};

class CRovaRtxCtrl final : public IRovaRtxCtrl, public rova::CLogPrefix {
public:
    /// Retransmission takes at most ratio / (1 + ratio) of the bandwidth and ratio times the media rate.
    explicit CRovaRtxCtrl(float maxRtxRatio);

    void EnableRtx(bool enable) override;
    bool IsRtxEnabled() const override { return m_enabled; }
    uint32_t GetRtxRateForTargetLoss(uint32_t bandwidth, uint32_t used, float loss, float targetLoss,
                                     uint32_t delayBudgetMs, uint32_t stepMs) override;
    uint32_t UpdateRtxRateBudget(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback, bool reset,
                                 uint32_t nowMs, bool skipDowngrading) override;
    uint32_t UpdateAndGetRtxRateBudget(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback,
                                       uint32_t nowMs) override;
    uint32_t GetRtxRateBudget(const RtxSenderReport& report, uint32_t bandwidth, float lossRatio,
                              uint32_t nowMs) override;
    bool IsDowngrading() const override { return m_downgrading; }
    void UpdateDowngrading(const rova::AdaptationFeedback& feedback, uint32_t nowMs) override;
    float GetMaxRtxRatio() const override { return m_maxRtxRatio; }
    void SetLogPrefix(const std::string& prefix) override { rova::CLogPrefix::SetLogPrefix(prefix); }
    float GetRtxRedundancyRatio(uint32_t nowMs) const override;
    uint32_t UpdateRtxRateForMedia(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback, bool reset,
                                   uint32_t nowMs) override;
    void AddLossSample(const rova::AdaptationFeedback& feedback, uint32_t nowMs) override;

    bool IsObserving() const { return m_observing; }

private:
    /// ratio / (1 + ratio) of the bandwidth.
    uint32_t BandwidthCap(uint32_t bandwidth) const;
    void UpdateObserving(const rova::AdaptationFeedback& feedback, uint32_t nowMs);
    void ResetBudget(uint32_t nowMs);
    /// Holds the budget at the highest of the current and the previous peak window.
    uint32_t HoldPeak(uint32_t budget, uint32_t nowMs);

    const float m_maxRtxRatio;
    bool m_enabled = false;
    rova::RovaStopwatch m_observingStopwatch;
    bool m_observing = false;
    rova::RovaStopwatch m_downgradingStopwatch;
    bool m_downgrading = false;
    bool m_probing = false;
    uint32_t m_budget = 0;
    uint32_t m_windowStartMs = 0;
    uint32_t m_windowPeak = 0;
    uint32_t m_previousPeak = 0;
    float m_maxRecentLoss = 0;
    uint32_t m_lastLossSampleMs = 0;
    std::deque<float> m_lossSamples; ///< Oldest first.
    float m_residualLossRatio = 0;
    float m_minResidualLossRatio = 0.01f;
};

std::unique_ptr<IRovaRtxCtrl> CreateRovaRtxCtrl(float maxRtxRatio);

} // namespace rtx
