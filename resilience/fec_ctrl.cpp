/*
 * Turns bandwidth reports into a media budget and a FEC configuration, for the controller without
 * FEC and the one with a fixed R, and keeps the window of lossy reports behind the DRED
 * recommendation. A report enters through UpdateAdaptationFeedback and leaves through the two Send
 * helpers, media first, which skip a sink that is null. Both controllers remember the last
 * bandwidth and state, so a report that changes neither sends nothing. The DRED path is separate:
 * it is fed by UpdateNetworkStatus and only polled.
 */
#include "resilience/fec_ctrl.h"

#include "resilience/bandwidth_state.h"
#include "resilience/saturate.h"

#include <algorithm>

namespace rova {

void CDredRecommender::Update(float lossRatio, uint32_t nowMs)
{
    if (!m_config.enabled) {
        m_recommended = false;
        return;
    }
    // Reports closer than 250 ms to the last recorded one are not recorded, so with the default of
    // 5 the sixth entry, which turns the recommendation on, comes at least 1250 ms after the
    // first. The unsigned difference stays right when the tick wraps.
    if (lossRatio >= m_config.lossThreshold &&
        (m_lossyReportsMs.empty() || nowMs - m_lossyReportsMs.back() >= kMinReportSpacingMs))
        m_lossyReportsMs.push_back(nowMs);

    const auto windowMs = SaturateTo<uint32_t>(m_config.windowLength * 1000.0f);
    while (!m_lossyReportsMs.empty() && nowMs - m_lossyReportsMs.front() > windowMs)
        m_lossyReportsMs.pop_front();
    // Between the two limits the former answer stands: with the default, 1 to 5 entries neither
    // start nor end a recommendation.
    if (m_lossyReportsMs.empty())
        m_recommended = false;
    else if (m_lossyReportsMs.size() > m_config.minLossyReports)
        m_recommended = true;
}

void CFecCtrl::SetMaxFecToRtpRatio(double ratio)
{
    if (ratio == m_maxFecToRtpRatio)
        return;
    RSFEC_LOG(Info, "CFecCtrl::SetMaxFecToRtpRatio: ratio=" << ratio);
    m_maxFecToRtpRatio = ratio;
}

void CFecCtrl::SetMediaBudgetFactor(float factor)
{
    // A NaN fails the comparison and becomes 0, like a negative factor.
    m_mediaBudgetFactor = factor > 0 ? std::min(factor, 1.0f) : 0.0f;
}

void CFecCtrl::UpdateNetworkStatus(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    m_dred.Update(feedback.lossRatio, nowMs);
}

void CFecCtrl::SendMediaConfig(const MediaConfig& config, uint32_t nowMs) const
{
    if (m_mediaSink != nullptr)
        m_mediaSink->OnMediaConfigChange(config, nowMs);
}

void CFecCtrl::SendFecConfig(const FecConfig& config, uint32_t nowMs) const
{
    if (m_fecSink != nullptr)
        m_fecSink->OnFecConfigChange(config, nowMs);
}

void CNoFecCtrl::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    if (feedback.bandwidthBps == m_lastBandwidthBps && feedback.state == m_lastState)
        return;
    m_lastBandwidthBps = feedback.bandwidthBps;
    m_lastState = feedback.state;

    const auto mediaBudget = SaturateTo<uint32_t>(static_cast<double>(m_lastBandwidthBps) * m_mediaBudgetFactor);
    SendMediaConfig({m_lastBandwidthBps, mediaBudget, 0.0, m_lastState}, nowMs);

    FecConfig config;
    config.bandwidthBps = m_lastBandwidthBps;
    config.delayBudgetMs = m_delayBudgetMs;
    config.max_K = kLargestBlock;
    config.protectionMode = PROTECTION_MODE_NONE;
    // Without a probe targetR stays at kNoFec; with one, the whole bandwidth is the rate to fill.
    if (m_lastState & BANDWIDTH_PROBING) {
        config.targetR = 1;
        config.probeRateBps = m_lastBandwidthBps;
    }
    SendFecConfig(config, nowMs);
}

void CStaticFecCtrl::UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    if (feedback.bandwidthBps == m_lastBandwidthBps && feedback.state == m_lastState)
        return;
    m_lastBandwidthBps = feedback.bandwidthBps;
    m_lastState = feedback.state;
    Publish(nowMs);
}

void CStaticFecCtrl::SetTargetR(uint32_t targetR)
{
    // Compared in 64 bits, because in 32 unsigned bits the initial -1 would equal UINT32_MAX.
    if (int64_t{targetR} == m_targetR)
        return;
    m_targetR = static_cast<int32_t>(std::min<uint32_t>(targetR, INT32_MAX));
    UpdateRatio();
    // The setters get no time, so the sinks see tick 0.
    Publish(0);
}

void CStaticFecCtrl::SetMaxK(uint32_t maxK)
{
    if (maxK == m_maxK)
        return;
    m_maxK = maxK;
    UpdateRatio();
    Publish(0);
}

void CStaticFecCtrl::UpdateRatio()
{
    m_fecToRtpRatio =
        m_maxK != 0 && m_targetR >= 1 ? std::min(static_cast<double>(m_targetR) / m_maxK, m_maxFecToRtpRatio) : 0.0;
}

void CStaticFecCtrl::Publish(uint32_t nowMs)
{
    const uint32_t bandwidth = m_lastBandwidthBps;
    uint32_t mediaBudget = 0;
    // Before the first bandwidth the media sink hears nothing, but the FEC sink still gets R and
    // K.
    if (bandwidth != 0) {
        const float mediaShare = static_cast<float>(bandwidth) * m_mediaBudgetFactor;
        // With R=2, K=10 and factor 1 the ratio is 0.2, so 1,200,000 bit/s gives media about
        // 1,000,000 and leaves about 200,000 for FEC.
        mediaBudget = SaturateTo<uint32_t>(mediaShare * (1 / (1 + m_fecToRtpRatio)));
        SendMediaConfig({bandwidth, mediaBudget, m_fecToRtpRatio, m_lastState}, nowMs);
    }

    FecConfig config;
    config.targetR = m_targetR;
    config.bandwidthBps = bandwidth;
    config.probeRateBps = (m_lastState & BANDWIDTH_PROBING) ? bandwidth : 0;
    // The float product can round above the bandwidth (16,777,219 becomes 16,777,220); the min
    // keeps the subtraction from wrapping.
    config.fecBudgetBps = bandwidth - std::min(mediaBudget, bandwidth);
    config.fecToRtpRatio = m_fecToRtpRatio;
    config.delayBudgetMs = m_delayBudgetMs;
    config.max_K = m_maxK;
    config.protectionMode = PROTECTION_MODE_FIXED;
    SendFecConfig(config, nowMs);
}

} // namespace rova
