/*
 * Weighs the loss that retransmission would leave within the delay budget against the loss that
 * FEC would leave. UpdateAverages smooths round trip and loss, and Decide reads both, so feedback
 * must come first. Until then the smoothed loss is 0 and the choice stays retransmission.
 */
#include "resilience/fec_or_rtx_decision.h"

#include "resilience/resilience_math.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <cmath>

namespace rova {
namespace {

constexpr float kRttWeight = 0.2f;
constexpr float kLossWeight = 0.5f;

float BestFecResidual(const FecOrRtxInput& input)
{
    const uint32_t n = input.packetsInBudget;
    // The packets include the repairs, so a ratio r leaves r / (r + 1) of them for repair: 10
    // packets at 0.25 give 2.
    const float affordable = static_cast<float>(n) * input.maxFecToRtpRatio / (input.maxFecToRtpRatio + 1);
    const float wanted = std::ceil(RepairCountForBlock(n, input.loss, input.targetResidualLoss));
    // A negative count falls back to all the repairs the ratio affords.
    const float repairs = wanted < 0 ? affordable : std::min(wanted, affordable);
    return ResidualLossAfterFec(input.loss, n, SaturateTo<uint32_t>(repairs));
}

} // namespace

void FecOrRtxDecision::UpdateAverages(const AdaptationFeedback& feedback)
{
    m_smoothedRtt = (1 - kRttWeight) * m_smoothedRtt + kRttWeight * static_cast<float>(feedback.rttMs) / 1000;
    m_smoothedLoss = kLossWeight * feedback.lossRatio + (1 - kLossWeight) * m_smoothedLoss;
}

ProtectionChoice FecOrRtxDecision::Decide(const FecOrRtxInput& input, uint32_t nowMs)
{
    const ProtectionChoice candidate = IsFecBetter(input) ? PROTECTION_CHOICE_FEC : PROTECTION_CHOICE_RTX;
    // Each call that agrees with the current decision restarts the hold, so one such call puts off
    // a switch by another holdMs.
    if (candidate == m_decision || m_sinceConfirmed.HasElapsedMs(nowMs, input.holdMs)) {
        m_sinceConfirmed.Start(nowMs);
        m_decision = candidate;
    }
    return m_decision;
}

bool FecOrRtxDecision::IsFecBetter(const FecOrRtxInput& input) const
{
    const float target = input.targetResidualLoss;
    if (input.packetsInBudget < 2 || !IsPartialLoss(input.loss) || !IsPartialLoss(target) || target >= m_smoothedLoss)
        return false;

    const float delay =
        EffectiveRtxDelay(input.nackInterval, m_smoothedRtt, input.mediaPacketRate, input.otherPacketRate);
    const float step = RoundUpToNackInterval(input.nackInterval, m_smoothedRtt);
    const float rtxResidual = ResidualLossAfterRtx(input.delayBudget, step, delay, m_smoothedLoss);
    return rtxResidual > target && rtxResidual > BestFecResidual(input);
}

} // namespace rova
