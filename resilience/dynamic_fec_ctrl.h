#pragma once

#include "resilience/fec_ctrl.h"
#include "resilience/fec_feedback_handlers.h"
#include "resilience/fec_or_rtx_decision.h"
#include "resilience/network_loss_filter.h"
#include "resilience/stopwatch.h"

namespace rova {

/// Turns FEC on under sustained loss and off once the loss has gone or FEC does not help; sizes the repair count
/// from the loss, the peer's burst reports or a fixed setting, and scales the FEC share by the encoder's budget
/// reports. Publishes a media and a FEC configuration at every re-evaluation: on a change of the network, and at
/// least every update interval.
class CDynamicFecCtrl : public CFecCtrl {
public:
    static constexpr float kDefaultTargetResidualLoss = 0.00005f;

    CDynamicFecCtrl() = default;

    void UpdateFecFeedback(const FecFeedbackReport& report, uint32_t nowMs) override;
    void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    void UpdateFecEncoderStats(const FecEncoderStats& stats, uint32_t nowMs) override;
    void SetTargetR(uint32_t targetR) override;
    void SetMaxK(uint32_t maxK) override;
    void SetLogPrefix(const std::string& prefix) override;
    void SetLossIntervalToTurnOnFec(uint32_t ms) override;
    void SetLossIntervalToTurnOffFec(uint32_t ms) override;
    void SetLossThresholdToTurnOnFec(float threshold) override;
    int32_t IsFecTakingEffect() override { return m_fecFeedback.IsFecTakingEffect(); }
    bool IsDowngrading() const override { return m_adaptFeedback.IsDowngrading(); }
    void SetDynamicFecMode(uint32_t mode) override;
    void SetProtectLevel(uint32_t level) override { m_protectLevel = level; }
    void SetTargetResidualLoss(float target) override;
    uint32_t GetFecOrRtxDecision(uint32_t holdMs, uint32_t nowMs, float nackInterval, uint32_t mediaPacketRate,
                                 uint32_t otherPacketRate) override;

    virtual bool IsTimeToTurnOnFec(uint32_t nowMs);
    virtual bool IsTimeToTurnOffFec(uint32_t nowMs);
    virtual void UpdateTargetR(uint32_t nowMs);
    virtual void UpdateConfig(uint32_t nowMs);
    virtual void TurnOnFec(uint32_t nowMs);
    virtual void TurnOffFec(uint32_t nowMs);
    virtual void ResetFeedbackHandlers();

    bool IsFecOn() const { return m_fecOn; }
    int32_t GetR() const { return m_R; }
    uint32_t GetMaxKSetting() const { return m_maxK; }
    double GetFecFactor() const { return m_fecFactor; }
    float GetTargetResidualLoss() const { return m_targetResidualLoss; }
    float GetBurstScore() const { return m_burstScore; }
    const CAdaptFBHandler& AdaptFeedback() const { return m_adaptFeedback; }
    const CFecFBHandler& FecFeedback() const { return m_fecFeedback; }

protected:
    /// The largest block: the configured one with a fixed repair count, else the encoder's.
    uint32_t MaxK() const { return m_fixedTargetR ? m_maxK : m_encoderStats.max_K; }
    /// What the FEC configuration carries: no FEC while off.
    int32_t TargetR() const;
    bool IsResidualModel() const { return m_dynamicFecMode == DYNAMIC_FEC_MODE_RESIDUAL_MODEL; }
    bool IsUpdateDue(uint32_t nowMs) const { return m_updateWatch.HasElapsedMs(nowMs, m_updateIntervalMs); }
    void Reevaluate(uint32_t nowMs);
    /// R / K for the encoder's largest block, capped.
    void UpdateRatioForEncoderBlock();
    /// The ratio with the factor that follows the encoder's budget reports; enters only the media budget.
    double EffectiveRatio(uint32_t nowMs);
    /// `what` is the line up to the loss ratio.
    void LogSwitch(const char* what) const;

    RovaStopwatch m_updateWatch;
    RovaStopwatch m_factorWatch;
    CFecFBHandler m_fecFeedback;
    CAdaptFBHandler m_adaptFeedback;
    bool m_fecOn = false;
    bool m_pendingEffectCheck = false;
    int32_t m_R = FecConfig::kNoFec; ///< Repair packets per block.
    FecEncoderStats m_encoderStats;
    double m_fecFactor = 1.0;
    uint32_t m_maxK = kLargestBlock;
    bool m_fixedTargetR = false;
    uint32_t m_dynamicFecMode = DYNAMIC_FEC_MODE_DEFAULT;
    uint32_t m_protectLevel = 0;
    NetworkLossFilter m_networkLossFilter;
    float m_targetResidualLoss = kDefaultTargetResidualLoss;
    float m_burstScore = 0; ///< -1 to 25: how often repaired blocks still lost packets lately.
    FecOrRtxDecision m_decision;

private:
    /// Packets sent within the delay budget at the last bandwidth, at most 50.
    uint32_t PacketsInDelayBudget(double& budgetPackets) const;
    double ResidualModelShare(uint32_t bandwidthBps) const;
    void AdjustFecFactor(uint32_t nowMs);
};

} // namespace rova
