/*
 * Switches audio FEC by a modelled retransmission delay. Each feedback refreshes a smoothed loss
 * rate and a round-trip estimate, two lookups turn these into delay and redundancy figures, and
 * the on and off questions compare the delay with their limits. The off question keeps a timer
 * between calls, so its answer depends on when it is asked.
 */
#include "resilience/audio_hybrid_fec_ctrl.h"

#include "resilience/resilience_math.h"

#include <algorithm>

namespace rova {
namespace {

constexpr uint32_t kMinRttMs = 10;
constexpr float kLossWeight = 0.15f;
constexpr uint32_t kLowDelayToTurnOffFecMs = 120000;

} // namespace

CAudioHybridFecCtrl::CAudioHybridFecCtrl()
{
    m_rttEstimator.SetBounds(kMinRttMs, UINT32_MAX);
}

void CAudioHybridFecCtrl::SetFecOnOffDelayLimit(uint32_t onMs, uint32_t offMs)
{
    m_delayLimitToTurnOnFecMs = std::min(onMs, kMaxDelayLimitToTurnOnFecMs);
    m_delayLimitToTurnOffFecMs = std::min(offMs, kMaxDelayLimitToTurnOffFecMs);
    RSFEC_LOG(Info, "CHybridFecCtrl::SetFecOnOffDelayLimit, m_delayLimitToTurnOnFec = "
                        << m_delayLimitToTurnOnFecMs << ", m_delayLimitToTurnOffFec = " << m_delayLimitToTurnOffFecMs);
}

void CAudioHybridFecCtrl::SetLogPrefix(const std::string& prefix)
{
    CDynamicFecCtrl::SetLogPrefix(prefix);
    m_rttEstimator.SetLogPrefix(prefix);
}

void CAudioHybridFecCtrl::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    // Starts from 0 and moves 15% of the way to each sample: a steady loss of 0.2 gives 0.03, then
    // 0.0555.
    m_avgLossRate = kLossWeight * feedback.lossRatio + (1 - kLossWeight) * m_avgLossRate;
    m_rttEstimator.Update(feedback.rttMs, nowMs);
    const uint32_t baseRtt = m_rttEstimator.CalculateEstimated(nowMs);
    m_rtxDelayEstiMs = LookupRtxDelay(m_avgLossRate, baseRtt);
    m_rtxRedundancyEsti = LookupRtxRedundancy(m_avgLossRate);
    RSFEC_LOG(Debug, "CHybridFecCtrl::UpdateAdaptationFeedback, m_avgLossRate = "
                         << m_avgLossRate << ", baseRTT = " << baseRtt << ", rtxDelayEsti = " << m_rtxDelayEstiMs
                         << ", rtxRedundancyEsti = " << m_rtxRedundancyEsti << ", rtt = " << feedback.rttMs
                         << ", availableBandwidth = " << uint64_t{feedback.bandwidthBps} * 8);
    CDynamicFecCtrl::UpdateAdaptationFeedback(feedback, nowMs);
}

bool CAudioHybridFecCtrl::IsTimeToTurnOnFec(uint32_t nowMs)
{
    return CDynamicFecCtrl::IsTimeToTurnOnFec(nowMs) && m_delayLimitToTurnOnFecMs < m_rtxDelayEstiMs;
}

// Timing starts at the first call that finds a low delay, not at the feedback. With a limit of
// 300, a delay of 250 first seen at 5000 gives true from 125000 on, unless a call in between sees
// more than 300.
bool CAudioHybridFecCtrl::IsTimeToTurnOffFec(uint32_t nowMs)
{
    if (m_rtxDelayEstiMs > m_delayLimitToTurnOffFecMs) {
        m_lowDelaySinceMs = 0;
        return false;
    }
    if (m_lowDelaySinceMs == 0) {
        m_lowDelaySinceMs = nowMs;
        return false;
    }
    return nowMs - m_lowDelaySinceMs >= kLowDelayToTurnOffFecMs;
}

} // namespace rova
