/*
 * Runs a small state machine over periodic loss and round-trip samples. Update first lets Decide
 * judge the current pattern, then opens a new episode if there is loss and no pattern, and only
 * then records the sample. Decide therefore works with the last loss time, mean loss and queuing
 * delay left by earlier samples. Configured thresholds drive the transitions, and Restart returns
 * to LOSS_NONE from the other patterns.
 */
#include "send/loss_pattern_detector.h"

#include "util/config_file.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr const char* kSection = "network_idx";

// The unsigned difference survives a wrap of the tick: from 4294967291 to 5 is 10 ms. A thenMs
// slightly ahead of nowMs gives a negative result.
int32_t Elapsed(uint32_t nowMs, uint32_t thenMs)
{
    return static_cast<int32_t>(nowMs - thenMs);
}

} // namespace

void RunningStat::Push(double value)
{
    ++m_count;
    m_min = std::min(m_min, value);
    m_max = std::max(m_max, value);
    if (m_count == 1) {
        m_oldMean = m_newMean = value;
        m_oldSquares = 0;
        return;
    }
    // Moves the mean by the deviation divided by the count, so no sum or sample list is kept: 0.1
    // followed by 0.3 gives 0.1 + 0.2 / 2 = 0.2.
    m_newMean = m_oldMean + (value - m_oldMean) / m_count;
    m_newSquares = m_oldSquares + (value - m_oldMean) * (value - m_newMean);
    m_oldMean = m_newMean;
    m_oldSquares = m_newSquares;
}

CLossPatternDectector::Config CLossPatternDectector::Config::FromConfigFile()
{
    const CCmConfigInitFile file;
    const Config defaults;
    Config config;
    config.fecDurationMs = file.GetIntParam(kSection, "fec_duration", defaults.fecDurationMs);
    config.zeroLossIntervalMs = file.GetIntParam(kSection, "zero_loss_interval", defaults.zeroLossIntervalMs);
    config.lossThreshold = file.GetFloatParam(kSection, "loss_threshold", defaults.lossThreshold);
    config.rttThresholdMs = file.GetIntParam(kSection, "rtt_threshold", defaults.rttThresholdMs);
    config.qdelayMaFactor = file.GetFloatParam(kSection, "qdelay_ma_factor", defaults.qdelayMaFactor);
    config.qdelayUpperMs = file.GetIntParam(kSection, "qdelay_upper", defaults.qdelayUpperMs);
    config.qdelayLowerMs = file.GetIntParam(kSection, "qdelay_lower", defaults.qdelayLowerMs);
    return config;
}

CLossPatternDectector::CLossPatternDectector() : m_config(Config::FromConfigFile()) {}

bool CLossPatternDectector::QuietSinceLastLoss(uint32_t nowMs) const
{
    return Elapsed(nowMs, m_lastLossMs) >= m_config.zeroLossIntervalMs;
}

// The smallest round trip and the queuing delay survive, because they describe the path and not
// the loss episode.
void CLossPatternDectector::Restart(uint32_t nowMs)
{
    m_lossStats.Clear();
    m_rttStats.Clear();
    m_lastLossMs = 0;
    m_episodeStartMs = nowMs;
    m_lastUpdateMs = nowMs;
    m_lossPattern = LOSS_NONE;
}

bool CLossPatternDectector::Decide(uint32_t nowMs, bool lossy)
{
    // Congestion starts at the upper bound but ends only below the lower one, so a delay moving
    // between the two (100 and 250 ms by default) doesn't flip the pattern.
    const bool congested = m_queuingDelayMs >= m_config.qdelayUpperMs;
    // Only lossy samples enter m_lossStats, so this is the mean severity of loss when it occurs,
    // not the loss over all ticks.
    const double meanLoss = m_lossStats.Mean();
    switch (m_lossPattern) {
    case LOSS_NONE: return true;
    case LOSS_FIRST:
        if (QuietSinceLastLoss(nowMs))
            Restart(nowMs);
        else if (lossy)
            m_lossPattern = LOSS_REPEATED;
        return true;
    case LOSS_REPEATED:
        if (QuietSinceLastLoss(nowMs))
            Restart(nowMs);
        else if (congested)
            m_lossPattern = LOSS_CONGESTION;
        else if (Elapsed(nowMs, m_episodeStartMs) >= m_config.fecDurationMs && meanLoss <= m_config.lossThreshold)
            m_lossPattern = LOSS_STEADY_LOW;
        return true;
    case LOSS_STEADY_LOW:
        if (QuietSinceLastLoss(nowMs))
            Restart(nowMs);
        else if (congested)
            m_lossPattern = LOSS_CONGESTION;
        else if (meanLoss > m_config.lossThreshold)
            Restart(nowMs);
        return true;
    case LOSS_CONGESTION:
        // A loss-free period alone doesn't end congestion; the queuing delay has to fall.
        if (m_queuingDelayMs < m_config.qdelayLowerMs)
            Restart(nowMs);
        return true;
    }
    return false;
}

void CLossPatternDectector::Update(uint32_t nowMs, int32_t rttMs, float lossRatio)
{
    const bool lossy = lossRatio > 0;
    // Decide may just have restarted, so a lossy sample that ends one episode can open the next in
    // the same call.
    if (Decide(nowMs, lossy) && m_lossPattern == LOSS_NONE && lossy) {
        m_episodeStartMs = nowMs;
        m_lossPattern = m_queuingDelayMs >= m_config.qdelayUpperMs ? LOSS_CONGESTION : LOSS_FIRST;
    }
    RecordSample(nowMs, rttMs, lossRatio);
    UpdateQueuingDelay(rttMs);
}

void CLossPatternDectector::RecordSample(uint32_t nowMs, int32_t rttMs, float lossRatio)
{
    m_lastUpdateMs = nowMs;
    if (lossRatio > 0) {
        m_lossStats.Push(lossRatio);
        m_lastLossMs = nowMs;
    }
    if (m_lossPattern == LOSS_CONGESTION)
        m_rttStats.Push(rttMs);
}

void CLossPatternDectector::UpdateQueuingDelay(int32_t rttMs)
{
    // Without metrics the round trip reads 0: that is no minimum, and no queuing either.
    int64_t sampleMs = 0;
    if (rttMs > 0) {
        m_minRttMs = m_minRttMs == kNoRtt ? rttMs : std::min(m_minRttMs, rttMs);
        sampleMs = int64_t{rttMs} - m_minRttMs;
    }
    const double factor = m_config.qdelayMaFactor;
    // The fraction is cut off at each step. With a factor of 0.4, a smallest round trip of 50 and
    // two samples of 300, the delay goes from 0 to 100 and then to 160.
    m_queuingDelayMs = static_cast<int32_t>(factor * static_cast<double>(sampleMs) + (1 - factor) * m_queuingDelayMs);
}

} // namespace qrtp
