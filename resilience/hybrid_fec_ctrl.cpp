/*
 * Runs FEC through a bandwidth allocator that sees the same feedback and settings as the base
 * controller. The allocator says when to switch and how many repairs a block needs; the result is
 * then published together with its FEC budget. Setters forward only to an allocator that already
 * exists, so SetResilienceAllocatorType belongs before them. Calls made earlier stop at the base
 * class or do nothing.
 */
#include "resilience/hybrid_fec_ctrl.h"

#include "resilience/resilience_math.h"

#include <algorithm>

namespace rova {
namespace {

constexpr float kMinTargetResidualLoss = 0.00001f;
constexpr double kReachMaxFactor = 2.0;

} // namespace

void HybridFecCtrl::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    CDynamicFecCtrl::UpdateAdaptationFeedback(feedback, nowMs);
    if (m_allocator)
        m_allocator->UpdateAdaptationFeedback(feedback, nowMs);
}

void HybridFecCtrl::SetDelayBudgetMs(uint32_t delayBudgetMs)
{
    CDynamicFecCtrl::SetDelayBudgetMs(delayBudgetMs);
    if (m_allocator)
        m_allocator->SetMaxEffectiveFECDelay(delayBudgetMs);
}

void HybridFecCtrl::SetLogPrefix(const std::string& prefix)
{
    CDynamicFecCtrl::SetLogPrefix(prefix);
    if (m_allocator)
        m_allocator->SetLogPrefix(prefix);
}

void HybridFecCtrl::SetLossIntervalToTurnOnFec(uint32_t ms)
{
    CDynamicFecCtrl::SetLossIntervalToTurnOnFec(ms);
    if (m_allocator)
        m_allocator->SetLossIntervalToTurnOnFec(ms);
}

void HybridFecCtrl::SetLossIntervalToTurnOffFec(uint32_t ms)
{
    CDynamicFecCtrl::SetLossIntervalToTurnOffFec(ms);
    if (m_allocator)
        m_allocator->SetLossIntervalToTurnOffFec(ms);
}

void HybridFecCtrl::SetLossThresholdToTurnOnFec(float threshold)
{
    CDynamicFecCtrl::SetLossThresholdToTurnOnFec(threshold);
    if (m_allocator)
        m_allocator->SetLossThresholdToTurnOnFec(threshold);
}

void HybridFecCtrl::SetTargetResidualLoss(float target)
{
    // Keeps the target above zero for both receivers: 0 becomes 0.00001, and anything over 1
    // becomes 1.
    const float clamped = std::clamp(target, kMinTargetResidualLoss, 1.0f);
    CDynamicFecCtrl::SetTargetResidualLoss(clamped);
    if (m_allocator)
        m_allocator->SetTargetResidualLoss(clamped);
}

bool HybridFecCtrl::IsTimeToTurnOnFec(uint32_t /*nowMs*/)
{
    return !m_fecOn && m_allocator && m_allocator->IsTimeToTurnOnFec();
}

bool HybridFecCtrl::IsTimeToTurnOffFec(uint32_t /*nowMs*/)
{
    return m_fecOn && m_allocator && m_allocator->IsTimeToTurnOffFec();
}

int32_t HybridFecCtrl::RepairCount(uint32_t nowMs)
{
    // Without an allocator the count comes from the peak-hold loss level of the controller's own
    // feedback handler.
    if (m_allocator)
        return m_allocator->GetRepairCount(m_encoderStats.max_K, m_protectLevel, nowMs);
    return GetRepairCount(m_adaptFeedback.GetLossRatio(), m_encoderStats.max_K, m_protectLevel);
}

void HybridFecCtrl::UpdateTargetR(uint32_t nowMs)
{
    const CAdaptFBHandler& adapt = m_adaptFeedback;
    // The repair count holds its last value while a bandwidth cut is being observed, while there
    // is no loss to size it by, and during a probe, whose single repair from TurnOnFec would
    // otherwise be replaced.
    if (!m_fecOn || adapt.IsObserving() || !adapt.IsLossy() || adapt.IsProbing())
        return;
    m_R = RepairCount(nowMs);
    UpdateRatioForEncoderBlock();
}

void HybridFecCtrl::TurnOnFec(uint32_t nowMs)
{
    // A repeated call must not reset the feedback handlers or restart the repair count of a
    // running FEC.
    if (m_fecOn)
        return;
    m_fecOn = true;
    // A pure probe has no loss to derive a count from, so it starts with one repair and a ratio of
    // 0.
    if (m_adaptFeedback.IsProbingOnly()) {
        m_R = 1;
        m_fecToRtpRatio = 0;
    } else {
        m_R = RepairCount(nowMs);
        UpdateRatioForEncoderBlock();
    }
    if (m_adaptFeedback.IsReachMax())
        m_fecFactor = kReachMaxFactor;
    // Has to follow the probing check and the repair count, since both draw on the feedback
    // gathered before the switch.
    ResetFeedbackHandlers();
    UpdateConfig(nowMs);
    LogSwitch("HybridFecCtrl::TurnOnFec, loss ratio=");
}

void HybridFecCtrl::UpdateConfig(uint32_t nowMs)
{
    if (!m_allocator)
        return;
    // The order matters: the ratio goes in first, the allocation is then updated with it, and the
    // FEC budget read below belongs to that ratio.
    m_allocator->SetFecToRtpRatio(EffectiveRatio(nowMs));
    m_allocator->UpdateAllocationEvent(nowMs);

    const uint32_t bandwidth = m_adaptFeedback.LastBandwidth();
    FecConfig config;
    config.targetR = TargetR();
    config.bandwidthBps = bandwidth;
    // A probe names the whole granted bandwidth as its rate; outside a probe the rate is 0.
    config.probeRateBps = m_adaptFeedback.IsProbing() ? bandwidth : 0;
    config.fecBudgetBps = m_allocator->GetAllocation()->fecBandwidth;
    // The encoder gets the plain ratio, whereas the allocator was given the effective one above.
    config.fecToRtpRatio = m_fecToRtpRatio;
    config.delayBudgetMs = m_delayBudgetMs;
    config.max_K = m_maxK;
    config.protectionMode = PROTECTION_MODE_ALLOCATOR;
    config.dynamicFecMode = m_dynamicFecMode;
    SendFecConfig(config, nowMs);
}

void HybridFecCtrl::ResetFeedbackHandlers()
{
    CDynamicFecCtrl::ResetFeedbackHandlers();
    // The allocator has a loss handler of its own, so both must restart together or they would
    // judge the loss over different spans.
    if (m_allocator)
        m_allocator->ResetLossHandler();
}

void HybridFecCtrl::SetNackInterval(uint32_t intervalMs)
{
    if (m_allocator)
        m_allocator->SetNackInterval(intervalMs);
}

void HybridFecCtrl::SetEffectiveFECDelay(uint32_t delayMs)
{
    if (m_allocator)
        m_allocator->SetEffectiveFECDelay(delayMs);
}

const ResilienceAllocation* HybridFecCtrl::GetAllocation() const
{
    // Without an allocator this points to a member, so the pointer must not outlive the
    // controller.
    return m_allocator ? m_allocator->GetAllocation() : &m_noAllocation;
}

void HybridFecCtrl::SetRtxControlRecord(const rtx::RtxSenderReport& record)
{
    if (m_allocator)
        m_allocator->SetRtxControlRecord(record);
}

void HybridFecCtrl::SetMaxMediaBandwidth(uint32_t bandwidthBps)
{
    if (m_allocator)
        m_allocator->SetMaxMediaBandwidth(bandwidthBps);
}

void HybridFecCtrl::SetMinMediaBandwidth(uint32_t bandwidthBps)
{
    if (m_allocator)
        m_allocator->SetMinMediaBandwidth(bandwidthBps);
}

void HybridFecCtrl::SetResilienceAllocatorType(uint32_t type)
{
    // Holds the type last asked for, even when an existing allocator is kept.
    m_allocatorType = type;
    RSFEC_LOG(Info, "SetResilienceAllocatorType type = " << type << ", m_pResilienceAllocator = "
                                                         << static_cast<const void*>(m_allocator.get()));
    if (m_allocator)
        return;
    m_allocator = CreateResilienceBWAllocator(type, *this);
    // Hands over a prefix that was set before there was an allocator to forward it to.
    m_allocator->SetLogPrefix(m_logPrefix);
}

void HybridFecCtrl::SetAllocationMode(uint32_t mode)
{
    if (m_allocator)
        m_allocator->SetAllocationMode(mode);
}

} // namespace rova
