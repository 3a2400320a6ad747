/*
 * Splits a stream's bandwidth between FEC, retransmission and media, and tells the owner when to
 * switch FEC and how many repair packets to send. Feedback refreshes the round-trip figures, from
 * which follow the number of retransmissions that fit the delay budget and the loss they leave.
 * Allocation events read the bandwidth and state from the owner's handler and the loss from the
 * last feedback kept here, then store the split for GetAllocation. The derived allocators replace
 * the split, the repair count and the source of the on and off decisions.
 */
#include "resilience/bandwidth_allocator.h"

#include "resilience/bandwidth_state.h"
#include "resilience/dynamic_fec_ctrl.h"
#include "resilience/resilience_math.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <cmath>

namespace rova {
namespace {

constexpr uint32_t kMaxRttMs = 1000;
constexpr float kMaxRtxRatio = 1.0f;
constexpr uint32_t kMinNackStepMs = 20;

constexpr uint32_t kStrongProtectLevel = 2;
constexpr uint32_t kLongRttMs = 150;
constexpr float kHeavyLossLow = 0.35f;
constexpr float kHeavyLossHigh = 0.6f;
/// Below this loss, a residual under the target counts as none.
constexpr float kLowLoss = 0.1f;

constexpr uint32_t kPeakWindowMs = 5000;
constexpr uint32_t kPeakLifetimeMs = 10000;

constexpr uint32_t kCongestionBits = BANDWIDTH_HIGHESTLEVEL;

// The ratio is relative to what remains, not to the whole: 0.25 of 1,000,000 bps gives 200,000, a
// quarter of the other 800,000.
uint32_t ShareOf(double ratio, uint32_t bandwidthBps)
{
    return SaturateTo<uint32_t>(ratio / (ratio + 1) * bandwidthBps);
}

} // namespace

ResilienceBWAllocator::ResilienceBWAllocator(CDynamicFecCtrl& owner, const std::string& name)
    : m_owner(owner),
      m_rttEstimator(rtx::CRovaLSMTrendEstimator::Config{.upperBound = kMaxRttMs}),
      m_rtxCtrl(rtx::CreateRovaRtxCtrl(kMaxRtxRatio))
{
    m_logPrefix = name;
    m_rtxCtrl->EnableRtx(true);
}

// The clamp uses the maximum in force now. Raise the maximum first, since SetMaxEffectiveFECDelay
// does not revisit the value stored here.
void ResilienceBWAllocator::SetEffectiveFECDelay(uint32_t delayMs)
{
    m_effectiveFECDelayMs = std::min(delayMs, m_maxEffectiveFECDelayMs);
}

// The target doubles as the loss threshold for turning FEC on. That call is virtual, so in the
// target-loss allocator, which overrides it with an empty body, only the target changes.
void ResilienceBWAllocator::SetTargetResidualLoss(float target)
{
    m_targetResidualLoss = target;
    SetLossThresholdToTurnOnFec(target);
}

void ResilienceBWAllocator::SetLossIntervalToTurnOnFec(uint32_t ms)
{
    m_lossHandler.SetLossIntervalToTurnOnFec(ms);
}

void ResilienceBWAllocator::SetLossIntervalToTurnOffFec(uint32_t ms)
{
    m_lossHandler.SetLossIntervalToTurnOffFec(ms);
}

void ResilienceBWAllocator::SetLossThresholdToTurnOnFec(float threshold)
{
    m_lossHandler.SetLossThresholdToTurnOnFec(threshold);
}

void ResilienceBWAllocator::SetMaxMediaBandwidth(uint32_t bandwidthBps)
{
    m_maxMediaBandwidthBps = bandwidthBps;
    ALLOCATOR_LOG(Info, "ResilienceBWAllocator::SetMaxMediaBandwidth maxMediaBandwidth = " << bandwidthBps);
}

void ResilienceBWAllocator::SetMinMediaBandwidth(uint32_t bandwidthBps)
{
    m_minMediaBandwidthBps = bandwidthBps;
    ALLOCATOR_LOG(Info, "ResilienceBWAllocator::SetMinMediaBandwidth minMediaBandwidth = " << bandwidthBps);
}

void ResilienceBWAllocator::SetLogPrefix(const std::string& prefix)
{
    CLogPrefix::SetLogPrefix(prefix);
    m_lossHandler.SetLogPrefix(prefix);
    m_rtxCtrl->SetLogPrefix(prefix);
}

float ResilienceBWAllocator::OwnerLoss() const
{
    return m_owner.AdaptFeedback().GetLossRatio();
}

// Rounds the estimate up to whole NACK steps of at least 20 ms, and to one step when the estimate
// is 0. With a 60 ms interval, 130 ms becomes 180.
uint32_t ResilienceBWAllocator::GetEffectiveRtt(uint32_t nowMs)
{
    const uint32_t rttMs = m_rttEstimator.CalculateEstimated(nowMs);
    const uint32_t stepMs = std::max(m_nackIntervalMs, kMinNackStepMs);
    const uint32_t steps = rttMs / stepMs + (rttMs % stepMs != 0 ? 1 : 0);
    return steps == 0 ? stepMs : steps * stepMs;
}

uint32_t ResilienceBWAllocator::GetRetransmissionTimes() const
{
    const uint32_t rttMs = std::max<uint32_t>(m_effectiveRttMs, 1);
    // Rounds up, so a partly used round trip counts as a try: a budget of 70 ms at 60 ms per trip
    // gives 2.
    const uint32_t times = m_effectiveFECDelayMs / rttMs + (m_effectiveFECDelayMs % rttMs != 0 ? 1 : 0);
    ALLOCATOR_LOG(Debug, "GetRetransmissionTimes m_effectiveFECDelay = "
                             << m_effectiveFECDelayMs << ", m_nackInterval = " << m_nackIntervalMs
                             << ", effectiveRtt = " << m_effectiveRttMs << ", rtxTimes = " << times);
    return times;
}

float ResilienceBWAllocator::LossAfterRetransmission(float loss) const
{
    const uint32_t times = GetRetransmissionTimes();
    if (times == 0 || loss == 0)
        return loss;
    // Treats each try as losing independently, so the loss is raised to the number of tries: 0.05
    // with 2 tries leaves 0.0025.
    const float residual = std::pow(loss, static_cast<float>(times));
    // A loss of 0.003 with 2 tries leaves 0.000009, under the default target of 0.00001, and
    // becomes 0. From a loss of 0.1 up the residual is kept however small it is.
    return loss < kLowLoss && residual <= m_targetResidualLoss ? 0.0f : residual;
}

void ResilienceBWAllocator::KeepFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    m_lastFeedback = feedback;
    // The sample must enter the estimator before the effective round trip is derived from it, as
    // the retransmission count divides by that result.
    m_rttEstimator.Update(feedback.rttMs, nowMs);
    m_effectiveRttMs = GetEffectiveRtt(nowMs);
}

void ResilienceBWAllocator::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    KeepFeedback(feedback, nowMs);
    // Runs after KeepFeedback, because the residual loss depends on the effective round trip just
    // stored. The handler thus judges FEC by what retransmission cannot repair, not by the raw
    // loss.
    m_lossHandler.FeedbackReceived(LossAfterRetransmission(feedback.lossRatio), nowMs,
                                   m_owner.AdaptFeedback().IsObserving());
}

// Observing vetoes FEC and probing demands it, in that order. Only outside both does the loss
// handler decide, and it is told whether the bandwidth can still grow.
bool ResilienceBWAllocator::IsTimeToTurnOnFec()
{
    const CAdaptFBHandler& adapt = m_owner.AdaptFeedback();
    if (adapt.IsObserving())
        return false;
    if (adapt.IsProbing())
        return true;
    return FecLossHandler().IsTimeToTurnOnFec(!adapt.IsReachMax());
}

bool ResilienceBWAllocator::IsTimeToTurnOffFec()
{
    const CAdaptFBHandler& adapt = m_owner.AdaptFeedback();
    if (adapt.IsProbing())
        return false;
    // Once probing has ended with no FEC share assigned, there is nothing to keep FEC on for, so
    // the loss handler is not asked.
    if (adapt.IsProbingEnded() && m_fecToRtpRatio == 0)
        return true;
    return FecLossHandler().IsTimeToTurnOffFEC();
}

uint32_t ResilienceBWAllocator::GetProtectLevelHint()
{
    const float loss = OwnerLoss();
    // The round trip must exceed 150 ms yet fit the maximum FEC delay, so the default maximum of
    // 70 gives no hint. With a maximum of 200, a round trip of 180 and a loss of 0.4 give 2.
    const bool strong = m_effectiveRttMs <= m_maxEffectiveFECDelayMs && m_effectiveRttMs > kLongRttMs &&
                        loss > kHeavyLossLow && loss < kHeavyLossHigh;
    return strong ? kStrongProtectLevel : 0;
}

int32_t ResilienceBWAllocator::GetRepairCount(uint32_t sources, uint32_t protectLevel, uint32_t /*nowMs*/)
{
    return rova::GetRepairCount(LossAfterRetransmission(OwnerLoss()), sources, protectLevel);
}

bool ResilienceBWAllocator::IsCongested() const
{
    const uint32_t state = m_owner.AdaptFeedback().LastState();
    // Needs the highest-level bit, a sign of a bandwidth cut and real loss together. Even then FEC
    // that may be taking effect hides the congestion, unless the loss-probing bit is set.
    return (state & kCongestionBits) && (state & kBandwidthDownBits) && m_lastFeedback.lossRatio > 0 &&
           ((state & BANDWIDTH_CONGESTED_LOSSPROBING) || m_owner.IsFecTakingEffect() == FEC_EFFECT_NOT_TAKING);
}

uint32_t ResilienceBWAllocator::GetRTXRate(uint32_t nowMs, uint32_t availableBandwidthBps)
{
    const uint32_t rttMs = m_rttEstimator.CalculateEstimated(nowMs);
    const float loss = m_lastFeedback.lossRatio;
    const uint32_t state = m_owner.AdaptFeedback().LastState();
    const bool congested = IsCongested();
    // Without a reported media rate, the available bandwidth stands in, so that the control has a
    // rate to size its budget from.
    if (m_rtxRecord.mediaBitrate == 0)
        m_rtxRecord.mediaBitrate = availableBandwidthBps;
    ALLOCATOR_LOG(Debug, "GetRTXRate fb.availableBandwidth = " << availableBandwidthBps << ", fb.rttInMs = " << rttMs
                                                               << ", lossRatio = " << loss
                                                               << ", congestionHappened = " << congested);
    const AdaptationFeedback feedback{rttMs, 0, loss, availableBandwidthBps, state};
    return m_rtxCtrl->UpdateRtxRateBudget(m_rtxRecord, feedback, congested, nowMs, false);
}

uint32_t ResilienceBWAllocator::GetRTXRateForMedia(uint32_t nowMs, uint32_t mediaBandwidthBps,
                                                   uint32_t availableBandwidthBps)
{
    const uint32_t rttMs = m_rttEstimator.CalculateEstimated(nowMs);
    const float loss = m_lastFeedback.lossRatio;
    const uint32_t state = m_owner.AdaptFeedback().LastState();
    const bool congested = IsCongested();
    // Overwrites two rates of the record that GetRTXRate also reads, so values from
    // SetRtxControlRecord do not outlast this call.
    m_rtxRecord.mediaBitrate = mediaBandwidthBps;
    m_rtxRecord.rtxBitrate = 0;
    ALLOCATOR_LOG(Debug, "GetRTXRate fb.availableBandwidth = " << availableBandwidthBps << ", fb.rttInMs = " << rttMs
                                                               << ", lossRatio = " << loss
                                                               << ", congestionHappend = " << congested);
    const AdaptationFeedback feedback{rttMs, 0, loss, availableBandwidthBps, state};
    return m_rtxCtrl->UpdateRtxRateForMedia(m_rtxRecord, feedback, congested, nowMs);
}

void ResilienceBWAllocator::UpdateAllocationEvent(uint32_t nowMs)
{
    const uint32_t bandwidth = m_owner.AdaptFeedback().LastBandwidth();
    m_allocation.fecBandwidth = std::min(ShareOf(m_fecToRtpRatio, bandwidth), bandwidth);
    const uint32_t remain = bandwidth - m_allocation.fecBandwidth;
    // Both shares are capped by what is left before they are subtracted, so the unsigned
    // remainders cannot wrap and the three parts add up to the bandwidth.
    m_allocation.rtxBandwidth = std::min(GetRTXRate(nowMs, remain), remain);
    m_allocation.mediaBandwidth = remain - m_allocation.rtxBandwidth;
    LogAllocation("UpdateAllocationEvent", remain, -1);
}

void ResilienceBWAllocator::LogAllocation(const char* form, uint32_t remainBandwidthBps, double redundancyRatio) const
{
    const uint32_t bandwidth = m_owner.AdaptFeedback().LastBandwidth();
    // A negative ratio marks a split that has no redundancy ratio, and leaves it out of the trace.
    if (redundancyRatio < 0)
        ALLOCATOR_LOG(Debug, form << ", mediaBandwidth = " << m_allocation.mediaBandwidth << ", rtxBandwidth = "
                                  << m_allocation.rtxBandwidth << ", fecBandwidth = " << m_allocation.fecBandwidth
                                  << ", availBW = " << bandwidth << ", m_fecToRtpRatio = " << m_fecToRtpRatio
                                  << ", remainBandwidth = " << remainBandwidthBps);
    else
        ALLOCATOR_LOG(Debug, form << ", mediaBandwidth = " << m_allocation.mediaBandwidth << ", rtxBandwidth = "
                                  << m_allocation.rtxBandwidth << ", fecBandwidth = " << m_allocation.fecBandwidth
                                  << ", availBW = " << bandwidth << ", m_fecToRtpRatio = " << m_fecToRtpRatio
                                  << ", redundancyRatio = " << redundancyRatio
                                  << ", remainBandwidth = " << remainBandwidthBps);
}

void LossExponentialEvenAllocator::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    ResilienceBWAllocator::UpdateAdaptationFeedback(feedback, nowMs);
    m_rtxCtrl->AddLossSample(feedback, nowMs);
}

void LossExponentialEvenAllocator::UpdateAllocationEvent(uint32_t nowMs)
{
    const uint32_t bandwidth = m_owner.AdaptFeedback().LastBandwidth();
    const double rho = m_fecToRtpRatio;
    const double redundancy = m_rtxCtrl->GetRtxRedundancyRatio(nowMs);
    const bool fecFirst = m_allocationMode == ALLOCATION_MODE_FEC_FIRST;
    // In FEC-first mode the shares multiply: with both ratios 0.25 the divisor is 1.5625, so
    // 1,000,000 bps gives 640,000 media and 200,000 FEC, leaving 160,000. In shared mode they add:
    // with both ratios 0.5 the divisor is 2, and media gets 500,000.
    const double divisor = fecFirst ? (redundancy + 1) * (rho + 1) : rho + redundancy + 1;

    uint32_t media = SaturateTo<uint32_t>(bandwidth / divisor);
    if (media > m_maxMediaBandwidthBps)
        media = m_maxMediaBandwidthBps;
    // Checked after the maximum, so the minimum wins if the two limits cross.
    if (media < m_minMediaBandwidthBps)
        media = m_minMediaBandwidthBps;
    uint32_t fec = std::min(fecFirst ? ShareOf(rho, bandwidth) : SaturateTo<uint32_t>(media * rho), bandwidth);
    const uint32_t remain = bandwidth - fec;
    uint32_t rtx = GetRTXRateForMedia(nowMs, media, remain);

    // The limits on media and the control's own answer can push the sum over the bandwidth. Media
    // then keeps its rate, and FEC and retransmission shrink to fit. The sum is taken in 64 bits,
    // as three 32-bit rates could wrap.
    if (uint64_t{fec} + media + rtx > bandwidth) {
        const uint32_t available = bandwidth <= media ? 0 : bandwidth - media;
        if (rtx == 0) {
            fec = available;
        } else {
            // Keeps the proportion between the two: 300,000 FEC and 100,000 retransmission with
            // 300,000 available become 225,000 and 75,000. The branch above handles a zero
            // retransmission rate, which would be a division by zero here.
            const double fecPerRtx = static_cast<double>(fec) / rtx;
            fec = SaturateTo<uint32_t>(available * fecPerRtx / (fecPerRtx + 1));
            rtx = SaturateTo<uint32_t>(available / (fecPerRtx + 1));
        }
    }
    m_allocation = {fec, rtx, media};
    LogAllocation("UpdateAllocationEvent", remain, redundancy);
}

// Leaves out the inherited loss handler, since this class takes its on and off answers from the
// owner's.
void TargetLossAdjustmentAllocator::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    KeepFeedback(feedback, nowMs);
    m_rtxCtrl->AddLossSample(feedback, nowMs);
}

const CLossRatioHandler& TargetLossAdjustmentAllocator::FecLossHandler() const
{
    return m_owner.AdaptFeedback().LossHandler();
}

int32_t TargetLossAdjustmentAllocator::GetRepairCount(uint32_t sources, uint32_t /*protectLevel*/, uint32_t nowMs)
{
    const float loss = OwnerLoss();
    // Retransmission alone meets the target, so no repair packets are needed. This return leaves
    // the held peaks and their window untouched.
    if (LossAfterRetransmission(loss) <= m_targetResidualLoss)
        return 0;
    uint32_t times = GetRetransmissionTimes();
    if (times != 0)
        --times;
    // Spreads the target over the tries, less one: with 3 tries and a target of 0.0001, each of
    // the remaining 2 has to reach only 0.01.
    const float perTryTarget = NthRootOf(m_targetResidualLoss, times);
    const auto repairs = SaturateTo<int32_t>(std::ceil(RepairCountForSources(sources, loss, perTryTarget)));

    const uint32_t elapsedMs = nowMs - m_peakWindowStartMs;
    // After a gap of more than 10 s both peaks are stale and dropped. After more than 5 s the
    // current peak moves back one window, so it still counts until the next change. The windows
    // advance only when a count is computed.
    if (elapsedMs > kPeakLifetimeMs) {
        m_previousPeak = -1;
        m_currentPeak = -1;
        m_peakWindowStartMs = nowMs;
    } else if (elapsedMs > kPeakWindowMs) {
        m_previousPeak = m_currentPeak;
        m_currentPeak = -1;
        m_peakWindowStartMs = nowMs;
    }
    m_currentPeak = std::max(m_currentPeak, repairs);
    // A count of 6 followed by 2 in the same window still returns 6, so a brief dip in loss does
    // not lower the protection.
    return std::max(m_currentPeak, m_previousPeak);
}

// Type 2 has no allocator of its own and falls to the default. The result keeps a reference to the
// owner, which must outlive it.
std::shared_ptr<ResilienceBWAllocator> CreateResilienceBWAllocator(uint32_t type, CDynamicFecCtrl& owner)
{
    switch (type) {
    case RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL_EVEN: return std::make_shared<LossExponentialEvenAllocator>(owner);
    case RESILIENCE_ALLOCATOR_TARGET_LOSS: return std::make_shared<TargetLossAdjustmentAllocator>(owner);
    default: return std::make_shared<LossExponentialAllocator>(owner);
    }
}

} // namespace rova
