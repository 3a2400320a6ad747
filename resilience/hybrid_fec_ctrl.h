#pragma once

#include "resilience/bandwidth_allocator.h"
#include "resilience/dynamic_fec_ctrl.h"

#include <memory>

namespace rova {

/// The dynamic controller that leaves its FEC switching, its repair count and the split of the bandwidth between
/// FEC, retransmission and media to a bandwidth allocator. Until SetResilienceAllocatorType chose one, it neither
/// switches FEC nor publishes.
class HybridFecCtrl : public CDynamicFecCtrl {
public:
    void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    void SetDelayBudgetMs(uint32_t delayBudgetMs) override;
    void SetLogPrefix(const std::string& prefix) override;
    void SetLossIntervalToTurnOnFec(uint32_t ms) override;
    void SetLossIntervalToTurnOffFec(uint32_t ms) override;
    void SetLossThresholdToTurnOnFec(float threshold) override;
    void SetTargetResidualLoss(float target) override;
    bool IsTimeToTurnOnFec(uint32_t nowMs) override;
    bool IsTimeToTurnOffFec(uint32_t nowMs) override;
    void UpdateTargetR(uint32_t nowMs) override;
    void UpdateConfig(uint32_t nowMs) override;
    void TurnOnFec(uint32_t nowMs) override;
    void ResetFeedbackHandlers() override;

    void SetNackInterval(uint32_t intervalMs);
    void SetEffectiveFECDelay(uint32_t delayMs);
    /// Zeros while there is no allocator.
    const ResilienceAllocation* GetAllocation() const;
    void SetRtxControlRecord(const rtx::RtxSenderReport& record);
    void SetMaxMediaBandwidth(uint32_t bandwidthBps);
    void SetMinMediaBandwidth(uint32_t bandwidthBps);
    /// Makes the allocator at the first call; later calls keep it.
    void SetResilienceAllocatorType(uint32_t type);
    void SetAllocationMode(uint32_t mode);

    const ResilienceBWAllocator* Allocator() const { return m_allocator.get(); }

private:
    int32_t RepairCount(uint32_t nowMs);

    std::shared_ptr<ResilienceBWAllocator> m_allocator;
    uint32_t m_allocatorType = RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL;
    ResilienceAllocation m_noAllocation;
};

} // namespace rova
