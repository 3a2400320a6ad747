#pragma once

#include "resilience/dynamic_fec_ctrl.h"
#include "resilience/trend_estimator.h"

namespace rova {

/// The dynamic controller for audio, switched by the delay that retransmission would need: FEC turns on when the
/// dynamic controller would turn it on and that delay exceeds the on limit, and off once the delay has stayed at or
/// below the off limit for two minutes.
class CAudioHybridFecCtrl : public CDynamicFecCtrl {
public:
    static constexpr uint32_t kMaxDelayLimitToTurnOnFecMs = 400;
    static constexpr uint32_t kMaxDelayLimitToTurnOffFecMs = 300;

    CAudioHybridFecCtrl();

    void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    void SetLogPrefix(const std::string& prefix) override;
    void SetFecOnOffDelayLimit(uint32_t onMs, uint32_t offMs) override;
    bool IsTimeToTurnOnFec(uint32_t nowMs) override;
    bool IsTimeToTurnOffFec(uint32_t nowMs) override;

    uint32_t GetRtxDelayEstimateMs() const { return m_rtxDelayEstiMs; }
    uint32_t GetRtxRedundancyEstimate() const { return m_rtxRedundancyEsti; }
    float GetAverageLossRate() const { return m_avgLossRate; }
    uint32_t GetDelayLimitToTurnOnFecMs() const { return m_delayLimitToTurnOnFecMs; }
    uint32_t GetDelayLimitToTurnOffFecMs() const { return m_delayLimitToTurnOffFecMs; }

private:
    uint32_t m_rtxRedundancyEsti = 0; ///< Percent of the media.
    uint32_t m_rtxDelayEstiMs = 0;
    uint32_t m_lowDelaySinceMs = 0; ///< 0 while not timing.
    uint32_t m_delayLimitToTurnOnFecMs = kMaxDelayLimitToTurnOnFecMs;
    uint32_t m_delayLimitToTurnOffFecMs = kMaxDelayLimitToTurnOffFecMs;
    rtx::CRovaLSMTrendEstimator m_rttEstimator;
    float m_avgLossRate = 0;
};

} // namespace rova
