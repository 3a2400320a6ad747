/*
 * Decides from network feedback and the peer's FEC reports when FEC runs, how many repair packets
 * a block gets and how the bandwidth is split between media and repair. A network report can
 * switch FEC on or off or cause a re-evaluation; a peer report can switch it off or cause a
 * re-evaluation, but does neither while the adaptation handler is observing. Each path ends in
 * UpdateConfig, which works out the budgets and sends them to the sinks. In the residual mode the
 * split comes from a loss model, and the ratio is derived from it. Nothing here takes a lock, so
 * the caller must serialize calls on one object.
 */
#include "resilience/dynamic_fec_ctrl.h"

#include "resilience/bandwidth_state.h"
#include "resilience/resilience_math.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

namespace rova {
namespace {

constexpr uint32_t kMaxTargetR = 64;
constexpr float kMinTargetResidualLoss = 1e-6f;
constexpr uint32_t kResidualModelOffIntervalMs = 10000;

constexpr double kMaxFecFactor = 10.0;
// Added or taken off at most once per update interval, on a small shortage or a surplus.
constexpr double kFecFactorStep = 0.2;
constexpr double kProbingFactor = 1.0;
constexpr double kRttCappedFactor = 4.0;
constexpr double kReachMaxFactor = 2.0;

constexpr float kMaxBurstScore = 25;
constexpr float kMinBurstScore = -1;
constexpr float kBurstScoreDecay = 0.0125f;

/// Packets of this size, in bytes, are assumed when the packet rate is estimated from the bandwidth.
constexpr double kAssumedPacketBytes = 1600;
// Keeps the estimate above zero at low bandwidth; it takes over below 384000 bit/s, where 384000 /
// 8 / 1600 = 30.
constexpr double kMinPacketRate = 30;
constexpr uint32_t kMaxPacketsInDelayBudget = 50;
constexpr uint32_t kPairSources = 2;
constexpr double kBurstShareBps = 100000;
constexpr double kMaxBurstShare = 0.5;
constexpr double kMinFecShare = 0.1;

} // namespace

int32_t CDynamicFecCtrl::TargetR() const
{
    if (!m_fecOn)
        return FecConfig::kNoFec;
    // With a fixed repair count, TurnOnFec leaves the ratio at 0 when only a probe is running. One
    // repair packet is then published instead of the fixed count.
    if (m_fixedTargetR && m_fecToRtpRatio == 0)
        return 1;
    return m_R;
}

void CDynamicFecCtrl::SetTargetR(uint32_t targetR)
{
    // Widening to 64 bits compares the signed and the unsigned count by value, so a negative m_R
    // cannot match a large request. A request of 0 leaves the count alone.
    if (int64_t{targetR} == m_R || targetR == 0)
        return;
    RSFEC_LOG(Info, "CDynamicFecCtrl::SetTargetR, targetR=" << targetR);
    m_R = static_cast<int32_t>(std::min(targetR, kMaxTargetR));
    // From here on the loss no longer sizes the count: Reevaluate skips UpdateTargetR, and nothing
    // in this class clears the flag.
    m_fixedTargetR = true;
    UpdateConfig(0);
}

void CDynamicFecCtrl::SetMaxK(uint32_t maxK)
{
    if (maxK == m_maxK)
        return;
    RSFEC_LOG(Info, "CDynamicFecCtrl::SetMaxK, maxK=" << maxK);
    // A request of 0 becomes 1, which also keeps the division by m_maxK in TurnOnFec defined.
    m_maxK = std::clamp<uint32_t>(maxK, 1, kLargestBlock);
}

void CDynamicFecCtrl::SetDynamicFecMode(uint32_t mode)
{
    if (mode == m_dynamicFecMode)
        return;
    RSFEC_LOG(Info, "CDynamicFecCtrl::SetDynamicFecMode, mode=" << mode);
    m_dynamicFecMode = mode;
    // A later SetLossIntervalToTurnOffFec replaces this interval, so the order of the two calls
    // matters.
    if (IsResidualModel())
        m_fecFeedback.SetLossIntervalToTurnOffFec(kResidualModelOffIntervalMs);
}

void CDynamicFecCtrl::SetTargetResidualLoss(float target)
{
    m_targetResidualLoss = std::clamp(target, kMinTargetResidualLoss, 1.0f);
    // The target doubles as the turn-on threshold of both handlers and replaces one set earlier.
    SetLossThresholdToTurnOnFec(target);
}

void CDynamicFecCtrl::SetLossIntervalToTurnOnFec(uint32_t ms)
{
    m_adaptFeedback.LossHandler().SetLossIntervalToTurnOnFec(ms);
}

void CDynamicFecCtrl::SetLossIntervalToTurnOffFec(uint32_t ms)
{
    m_adaptFeedback.LossHandler().SetLossIntervalToTurnOffFec(ms);
    m_fecFeedback.SetLossIntervalToTurnOffFec(ms);
}

void CDynamicFecCtrl::SetLossThresholdToTurnOnFec(float threshold)
{
    m_adaptFeedback.LossHandler().SetLossThresholdToTurnOnFec(threshold);
    m_fecFeedback.SetLossThresholdToTurnOnFec(threshold);
}

void CDynamicFecCtrl::SetLogPrefix(const std::string& prefix)
{
    CFecCtrl::SetLogPrefix(prefix);
    m_fecFeedback.SetLogPrefix(prefix);
    m_adaptFeedback.SetLogPrefix(prefix);
}

void CDynamicFecCtrl::UpdateFecEncoderStats(const FecEncoderStats& stats, uint32_t /*nowMs*/)
{
    RSFEC_LOG(Debug, "CDynamicFecCtrl::UpdateFecEncoderStats, max_K=" << stats.max_K << ", avg_K=" << stats.avg_K
                                                                      << ", state=" << stats.state
                                                                      << ", fecRate=" << stats.fecRate);
    // Only stored: max_K enters the next ratio, and state drives the next step of the FEC factor.
    m_encoderStats = stats;
}

void CDynamicFecCtrl::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    // The filter and the averages take in every report, including those that lead to an early
    // return below.
    m_networkLossFilter.Update(feedback.lossRatio);
    m_decision.UpdateAverages(feedback);

    // A check that was undecided at an earlier down trend is repeated with each report until there
    // is an answer. Resetting the handlers drops it.
    if (m_pendingEffectCheck) {
        const int32_t effect = IsFecTakingEffect();
        if (effect != FEC_EFFECT_UNDECIDED)
            m_pendingEffectCheck = false;
        if (effect == FEC_EFFECT_NOT_TAKING) {
            TurnOffFec(nowMs);
            return;
        }
    }

    m_adaptFeedback.FeedbackReceived(feedback, nowMs);

    // With FEC off, a lossy down trend starts the loss tracking afresh. With FEC on and the
    // bandwidth at its highest level, it raises the question whether FEC helps at all, and FEC
    // goes off if it does not.
    if (m_adaptFeedback.IsDownTrend() && feedback.lossRatio > 0) {
        if (!m_fecOn) {
            ResetFeedbackHandlers();
        } else if (feedback.state & BANDWIDTH_HIGHESTLEVEL) {
            const int32_t effect = IsFecTakingEffect();
            if (effect == FEC_EFFECT_NOT_TAKING) {
                TurnOffFec(nowMs);
                return;
            }
            if (effect == FEC_EFFECT_UNDECIDED)
                m_pendingEffectCheck = true;
        }
    }

    // At most one switch happens per report. A switch publishes its own configuration, so no
    // re-evaluation follows it.
    if (IsTimeToTurnOnFec(nowMs)) {
        TurnOnFec(nowMs);
        return;
    }
    if (IsTimeToTurnOffFec(nowMs)) {
        TurnOffFec(nowMs);
        return;
    }

    const CAdaptFBHandler& adapt = m_adaptFeedback;
    if (adapt.IsProbingChanged() || adapt.IsLossLevelIncreased() || adapt.IsDownTrend() ||
        adapt.IsBandwidthDecreased() || adapt.IsRollback() || IsUpdateDue(nowMs))
        Reevaluate(nowMs);
}

void CDynamicFecCtrl::UpdateFecFeedback(const FecFeedbackReport& report, uint32_t nowMs)
{
    const bool observing = m_adaptFeedback.IsObserving();
    m_fecFeedback.FeedbackReceived(report, nowMs, observing);

    // Loss left after repair adds a whole point, a report without it takes off 0.0125. The score
    // so rises fast and falls slowly: from 5 it takes 400 such reports to get back to 0.
    if (m_fecOn && IsResidualModel())
        m_burstScore = report.afterLoss != 0 ? std::min(m_burstScore + 1, kMaxBurstScore)
                                             : std::max(m_burstScore - kBurstScoreDecay, kMinBurstScore);

    // While the adaptation handler is observing, the report is recorded and scored but changes no
    // setting.
    if (observing)
        return;
    if (IsTimeToTurnOffFec(nowMs))
        TurnOffFec(nowMs);
    else if (IsUpdateDue(nowMs))
        Reevaluate(nowMs);
}

void CDynamicFecCtrl::Reevaluate(uint32_t nowMs)
{
    if (!m_fixedTargetR)
        UpdateTargetR(nowMs);
    UpdateConfig(nowMs);
}

bool CDynamicFecCtrl::IsTimeToTurnOnFec(uint32_t /*nowMs*/)
{
    if (m_fecOn || m_adaptFeedback.IsObserving() || !m_adaptFeedback.IsTimeToTurnOnFec())
        return false;
    // Outside a probe, the filtered loss must also exceed twice the target. FEC goes off only
    // below half of it, so small changes do not toggle it: with the default target of 0.00005, on
    // needs more than 0.0001 and off less than 0.000025.
    if (IsResidualModel() && !m_adaptFeedback.IsProbing())
        return m_networkLossFilter.Value() > 2 * m_targetResidualLoss;
    return true;
}

bool CDynamicFecCtrl::IsTimeToTurnOffFec(uint32_t nowMs)
{
    if (!m_fecOn || m_adaptFeedback.IsProbing())
        return false;
    const bool lowLoss = m_networkLossFilter.Value() < 0.5f * m_targetResidualLoss;
    const auto fecCheck = [&] {
        // When the peer's reports have expired, the filtered loss decides alone; otherwise the FEC
        // handler has to agree.
        if (m_fecFeedback.HasFeedbackExpired(nowMs))
            return lowLoss;
        return lowLoss && m_fecFeedback.IsTimeToTurnOffFEC(nowMs);
    };

    if (m_adaptFeedback.IsProbingEnded()) {
        // A ratio of 0 here means that FEC was started for the probe only, so it ends with the
        // probe, without waiting for the loss handler.
        if (!IsResidualModel())
            return m_fecToRtpRatio == 0 || m_adaptFeedback.IsTimeToTurnOffFEC();
        return lowLoss; // the FEC check could only agree
    }
    return IsResidualModel() ? fecCheck() : m_adaptFeedback.IsTimeToTurnOffFEC();
}

void CDynamicFecCtrl::TurnOnFec(uint32_t nowMs)
{
    if (m_fecOn)
        return;
    m_fecOn = true;
    const float loss = m_adaptFeedback.GetLossRatio();

    // For a bare probe the ratio of 0 takes nothing from the media outside the residual mode;
    // there UpdateConfig replaces the ratio by the model's.
    if (m_adaptFeedback.IsProbingOnly()) {
        if (!m_fixedTargetR)
            m_R = 1;
        m_fecToRtpRatio = 0;
    } else if (!m_fixedTargetR) {
        m_R = GetRepairCount(loss, m_encoderStats.max_K, m_protectLevel);
        UpdateRatioForEncoderBlock();
    } else if (m_maxK != 0) {
        // A fixed count is set against the configured block size, not the encoder's: R 3 and K 3
        // give a ratio of 1.
        m_fecToRtpRatio = static_cast<double>(m_R) / m_maxK;
    }

    // A start factor above 1 reserves more for FEC before the encoder has reported on its budget.
    // A ratio of 0.2 with factor 4 counts as 0.8, if the maximum ratio allows it. A fixed repair
    // count ignores the factor.
    if (IsResidualModel())
        m_fecFactor = kProbingFactor;
    else if (m_dynamicFecMode == DYNAMIC_FEC_MODE_RTT_CAPPED)
        m_fecFactor = kRttCappedFactor;
    else if (m_adaptFeedback.IsReachMax())
        m_fecFactor = kReachMaxFactor;

    // Logged before the reset, so the line shows the loss and the probing state that led to the
    // switch.
    LogSwitch("CDynamicFecCtrl::TurnOnFec, loss ratio=");
    ResetFeedbackHandlers();
    UpdateConfig(nowMs);
}

void CDynamicFecCtrl::TurnOffFec(uint32_t nowMs)
{
    if (!m_fecOn)
        return;
    // Must be cleared before UpdateConfig runs: TargetR then gives kNoFec, the residual model is
    // skipped, and the ratio of 0 splits nothing off for FEC. m_R keeps its value.
    m_fecOn = false;
    m_fecToRtpRatio = 0;
    m_fecFactor = 1.0;
    LogSwitch("CDynamicFecCtrl::TurnOffFec, loss ratio=");
    ResetFeedbackHandlers();
    UpdateConfig(nowMs);
    m_burstScore = 0;
}

void CDynamicFecCtrl::LogSwitch(const char* what) const
{
    RSFEC_LOG(Info,
              what << m_adaptFeedback.GetLossRatio() << ", networkLossFilter ratio=" << m_networkLossFilter.Value()
                   << ", probing=" << m_adaptFeedback.IsProbing() << ", max_K=" << MaxK() << ", targetR=" << TargetR()
                   << ", fecToRtpRatio=" << m_fecToRtpRatio << ", fecFactor=" << m_fecFactor);
}

void CDynamicFecCtrl::ResetFeedbackHandlers()
{
    m_adaptFeedback.ResetLossHandler();
    m_fecFeedback.Reset();
    m_pendingEffectCheck = false;
}

void CDynamicFecCtrl::UpdateRatioForEncoderBlock()
{
    // Until the encoder has reported a block size, the old ratio stays. With R 2 and max_K 10 the
    // ratio becomes 0.2.
    if (m_encoderStats.max_K != 0)
        m_fecToRtpRatio =
            std::min(static_cast<double>(m_R) / static_cast<double>(m_encoderStats.max_K), m_maxFecToRtpRatio);
}

void CDynamicFecCtrl::UpdateTargetR(uint32_t nowMs)
{
    const CAdaptFBHandler& adapt = m_adaptFeedback;
    // The count follows measured loss only. While FEC is off, observing, free of loss or probing,
    // both count and ratio stay as they are.
    if (!m_fecOn || adapt.IsObserving() || !adapt.IsLossy() || adapt.IsProbing())
        return;

    const int32_t tableR = GetRepairCount(adapt.GetLossRatio(), m_encoderStats.max_K, m_protectLevel);
    // When the loss level rises, the old burst statistics are dropped and the count may at most
    // double towards the table's value: from 3, with 10 in the table, it goes to 6.
    if (m_dynamicFecMode == DYNAMIC_FEC_MODE_RTT_CAPPED && adapt.IsLossLevelIncreased()) {
        m_fecFeedback.ResetBurstStatistics();
        m_R = std::min(2 * m_R, tableR);
    }

    uint8_t maxBurst = 1;
    uint8_t burstQ75 = 1;
    const bool hasBursts = m_fecFeedback.GetBurstLength(nowMs, maxBurst, burstQ75);
    switch (m_dynamicFecMode) {
    // The longest reported burst is covered even when the table asks for less: 2 from the table
    // and a burst of 5 give 5.
    case DYNAMIC_FEC_MODE_DEFAULT: m_R = std::max<int32_t>(tableR, maxBurst); break;
    case DYNAMIC_FEC_MODE_AFTER_RTX: m_R = tableR; break;
    case DYNAMIC_FEC_MODE_RTT_CAPPED:
        // Without burst statistics the count stays, including one just doubled above.
        if (hasBursts)
            m_R = burstQ75;
        break;
    case DYNAMIC_FEC_MODE_RESIDUAL_MODEL: m_R = maxBurst; break;
    default: break;
    }
    UpdateRatioForEncoderBlock();
}

void CDynamicFecCtrl::AdjustFecFactor(uint32_t nowMs)
{
    // The watch limits the factor to one step per interval, however often UpdateConfig runs. A
    // large shortage doubles it, so 1 reaches the cap of 10 in four steps.
    if (m_factorWatch.HasElapsedMs(nowMs, m_updateIntervalMs)) {
        switch (m_encoderStats.state) {
        case FEC_BUDGET_FAR_SHORT: m_fecFactor *= 2; break;
        case FEC_BUDGET_SHORT: m_fecFactor += kFecFactorStep; break;
        case FEC_BUDGET_SURPLUS:
            if (m_fecFactor > 1.0)
                m_fecFactor -= kFecFactorStep;
            break;
        case FEC_BUDGET_ENOUGH: break;
        }
        m_factorWatch.Start(nowMs);
    }
    // With a ratio of 0 there is nothing to scale, so the factor returns to 1.
    m_fecFactor = m_fecToRtpRatio == 0 ? 1.0 : std::min(m_fecFactor, kMaxFecFactor);
}

double CDynamicFecCtrl::EffectiveRatio(uint32_t nowMs)
{
    if (m_fixedTargetR)
        return m_fecToRtpRatio;
    // The model sizes the FEC share itself; a factor on top would count the same need twice.
    if (IsResidualModel())
        m_fecFactor = 1.0;
    else if (m_fecOn && !m_adaptFeedback.IsObserving() && m_adaptFeedback.IsLossy())
        AdjustFecFactor(nowMs);
    return std::min(m_maxFecToRtpRatio, m_fecFactor * m_fecToRtpRatio);
}

uint32_t CDynamicFecCtrl::PacketsInDelayBudget(double& budgetPackets) const
{
    // Turns bits per second into packets per second: 2560000 * 0.125 / 1600 = 200. A delay budget
    // of 100 ms then holds 20 packets. The caller gets the exact value through budgetPackets and
    // the count, rounded up and capped, as the result.
    const double packetRate =
        std::max(static_cast<double>(m_adaptFeedback.LastBandwidth()) * 0.125 / kAssumedPacketBytes, kMinPacketRate);
    budgetPackets = m_delayBudgetMs * 0.001 * packetRate;
    return std::min(SaturateTo<uint32_t>(std::ceil(budgetPackets)), kMaxPacketsInDelayBudget);
}

/// The FEC part of the bandwidth that brings the filtered loss down to the target, for blocks as long as the delay
/// budget allows, plus a part for the bursts that repaired blocks still lost.
double CDynamicFecCtrl::ResidualModelShare(uint32_t bandwidthBps) const
{
    const float loss = m_networkLossFilter.Value();
    double budgetPackets = 0;
    const uint32_t n = PacketsInDelayBudget(budgetPackets);

    // The shortest block considered has two sources. It sets the base share, which stays in use
    // when the delay budget has no room for a longer block.
    const double pairRepairs = RepairCountForSources(kPairSources, loss, m_targetResidualLoss);
    const double pairShare = pairRepairs / (pairRepairs + kPairSources);
    double share = pairShare;
    // Blends the pair's share with that of a block of n packets, by how much of the budget the
    // pair fills. With 2 repairs and a budget of 16 packets the pair weighs 4 / 16 = 0.25 and the
    // long block 0.75.
    const double pairWeight = (pairRepairs + kPairSources) / budgetPackets;
    if (pairWeight < 1 && pairRepairs + kPairSources < n)
        share = (1 - pairWeight) * RepairCountForBlock(n, loss, m_targetResidualLoss) / n + pairWeight * pairShare;

    // The bandwidth must not be 0 here, which UpdateConfig ensures. A score of 3 at 1000000 bit/s
    // adds 0.3; a score that rounds to -1 lowers the share a little.
    share += std::min(std::round(m_burstScore) * kBurstShareBps / bandwidthBps, kMaxBurstShare);
    // A tenth goes to FEC at least, except in a probe where even the pair needs no repair.
    const double floor = m_adaptFeedback.IsProbing() && pairShare <= 0 ? 0.0 : kMinFecShare;
    share = std::max(share, floor);
    // Turns the largest FEC-to-media ratio into a share of the total: 0.5 becomes 1/3. This keeps
    // the share below 1, as the division by 1 - share in UpdateConfig needs.
    return std::min(share, m_maxFecToRtpRatio / (m_maxFecToRtpRatio + 1));
}

void CDynamicFecCtrl::UpdateConfig(uint32_t nowMs)
{
    // Each published configuration, whatever caused it, puts off the next timed one by a full
    // interval.
    m_updateWatch.Start(nowMs);
    const double effectiveRatio = EffectiveRatio(nowMs);
    const uint32_t bandwidth = m_adaptFeedback.LastBandwidth();
    const uint32_t state = m_adaptFeedback.LastState();
    const bool residualModel = IsResidualModel() && m_fecOn;

    uint32_t mediaBudget = 0;
    // Without a known bandwidth no media configuration goes out, and the FEC configuration carries
    // budgets of 0.
    if (bandwidth != 0) {
        double media = bandwidth / (1 + effectiveRatio);
        if (residualModel) {
            const double share = ResidualModelShare(bandwidth);
            // Back from share to ratio: a share of 0.2 gives 0.2 / 0.8 = 0.25, and the media keeps
            // 0.8 of the bandwidth.
            m_fecToRtpRatio = share / (1 - share);
            media = (1 - share) * bandwidth;
        }
        mediaBudget = SaturateTo<uint32_t>(m_mediaBudgetFactor * media);
        SendMediaConfig({bandwidth, mediaBudget, m_fecToRtpRatio, state}, nowMs);
    }

    FecConfig config;
    config.targetR = TargetR();
    config.bandwidthBps = bandwidth;
    config.probeRateBps = m_adaptFeedback.IsProbing() ? bandwidth : 0;
    // The min keeps the unsigned difference from wrapping if the factor lifts the media budget
    // above the bandwidth.
    config.fecBudgetBps = bandwidth - std::min(mediaBudget, bandwidth);
    // The ratio goes out without the FEC factor, which shows only in the two budgets.
    config.fecToRtpRatio = m_fecToRtpRatio;
    config.delayBudgetMs = m_delayBudgetMs;
    config.max_K = m_maxK;
    config.protectionMode = m_fixedTargetR ? PROTECTION_MODE_FIXED : PROTECTION_MODE_DYNAMIC;
    config.dynamicFecMode = m_dynamicFecMode;
    if (residualModel) {
        config.useResidualModel = true;
        config.smoothedLoss = bandwidth == 0 ? 0.0f : m_networkLossFilter.Value();
        config.targetResidualLoss = m_targetResidualLoss;
    }
    SendFecConfig(config, nowMs);

    RSFEC_LOG(Detail, "CDynamicFecCtrl::UpdateConfig, max_K="
                          << MaxK() << ", targetR=" << TargetR() << std::fixed << std::setprecision(6)
                          << ", delayBudgetMs=" << m_delayBudgetMs << ", fecToRtpRatio=" << m_fecToRtpRatio
                          << ", fecFactor=" << m_fecFactor << ", mediaBudgetBps=" << mediaBudget
                          << ", fecBudgetBps=" << config.fecBudgetBps << ", probeRateBps=" << config.probeRateBps);
}

uint32_t CDynamicFecCtrl::GetFecOrRtxDecision(uint32_t holdMs, uint32_t nowMs, float nackInterval,
                                              uint32_t mediaPacketRate, uint32_t otherPacketRate)
{
    double budgetPackets = 0;
    FecOrRtxInput input;
    input.loss = m_networkLossFilter.Value();
    input.delayBudget = static_cast<float>(m_delayBudgetMs) / 1000;
    // Only the rounded and capped count enters the decision; the exact value is not used here.
    input.packetsInBudget = PacketsInDelayBudget(budgetPackets);
    input.targetResidualLoss = m_targetResidualLoss;
    input.maxFecToRtpRatio = static_cast<float>(m_maxFecToRtpRatio);
    input.nackInterval = nackInterval;
    input.mediaPacketRate = mediaPacketRate;
    input.otherPacketRate = otherPacketRate;
    input.holdMs = holdMs;
    return m_decision.Decide(input, nowMs);
}

} // namespace rova
