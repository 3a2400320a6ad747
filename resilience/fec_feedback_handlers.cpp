/*
 * Condenses the two kinds of feedback into the conditions that FEC decisions are made from.
 * CFecFBHandler digests the peer's FEC reports: burst lengths, loss before and after repair, and
 * how long the stream has been free of loss. CAdaptFBHandler follows the bandwidth state through
 * observing, downgrading and probing phases, and passes the loss ratio of each report to its
 * CLossRatioHandler, which counts lossy and loss-free reports. The feeding calls change this state
 * and the queries only read it, so an answer reflects the last report fed; time comes in solely as
 * the caller's tick.
 */
#include "resilience/fec_feedback_handlers.h"

#include "resilience/bandwidth_state.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

namespace rova {
namespace {

constexpr uint32_t kEffectRingCapacity = 3;
constexpr size_t kMaxBurstListSize = 60;
constexpr uint32_t kFeedbackLifetimeMs = 60000;
constexpr double kBurstQuantile = 0.75;
/// More than that many loss-free reports are not needed to see that FEC repairs the loss.
constexpr uint32_t kLossFixedCountForEffect = 2;

constexpr size_t kMaxLossListSize = 100;
constexpr uint32_t kReportGapResetMs = 30000;
constexpr uint32_t kPeakHoldMs = 5000;
constexpr float kPeakDecay = 0.97f;
constexpr float kNegligibleLoss = 0.00011f;
constexpr float kLossLevelStep = 0.05f;
// Converts the configured on and off intervals into numbers of reports: 5000 ms becomes 20. The
// loss handler then counts reports and does not measure the interval itself.
constexpr uint32_t kReportIntervalMs = 250;
constexpr uint32_t kMinLossyReportsToTurnOn = 10;
constexpr float kMaxThreshold = 1.0f;

constexpr uint32_t kObservePhaseMs = 10000;
constexpr uint32_t kDowngradePhaseMs = 6000;

float LossFraction(uint8_t loss)
{
    return static_cast<float>(FecFeedbackReport::LossFraction(loss));
}

bool HasDownBit(uint32_t state)
{
    return (state & kBandwidthDownBits) != 0;
}

} // namespace

// Once the ring is full, the write index is also the oldest slot, so a push replaces the oldest
// value. With capacity 3, pushing 1, 2, 3, 4 leaves 4, 2, 3 in the slots and the index at 1.
void FloatRing::Push(float value)
{
    m_values[m_writeIndex] = value;
    m_writeIndex = (m_writeIndex + 1) % m_capacity;
    m_count = std::min(m_count + 1, m_capacity);
}

void FloatRing::Clear()
{
    std::fill(m_values.begin(), m_values.end(), 0.0f);
    m_count = 0;
    m_writeIndex = 0;
}

void FloatRing::SetCapacity(uint32_t capacity)
{
    // Push and ToString take indices modulo the capacity, so it must never become 0.
    if (capacity == 0)
        return;
    m_capacity = capacity;
    m_writeIndex = 0;
    m_values.resize(capacity, 0.0f);
    m_count = 0;
}

std::string FloatRing::ToString() const
{
    CLogStream text;
    text << "[" << std::fixed << std::setprecision(6);
    // Starts at the write index to print oldest first. After a single push into a cleared ring,
    // the unfilled slots come out as leading zeros.
    for (uint32_t i = 0; i < m_capacity; ++i)
        text << (i == 0 ? "" : ", ") << m_values[(m_writeIndex + i) % m_capacity];
    text << "]";
    return text.Text();
}

CFecFBHandler::CFecFBHandler()
{
    m_lossBefore.SetCapacity(kEffectRingCapacity);
    m_lossAfter.SetCapacity(kEffectRingCapacity);
}

void CFecFBHandler::FeedbackReceived(const FecFeedbackReport& report, uint32_t nowMs, bool skipBurst)
{
    // With skipBurst the burst data stays as it is, but the loss counters below and the feedback
    // time are still updated.
    if (!skipBurst) {
        m_burstList.push_back(report.maxBurst);
        if (m_burstList.size() > kMaxBurstListSize)
            m_burstList.pop_front();
        m_burstStatistics.AddSample(report.maxBurst);
    }

    const float lossBefore = LossFraction(report.beforeLoss);
    const float lossAfter = LossFraction(report.afterLoss);
    const float fecLoss = LossFraction(report.fecLoss);
    // Loss among the FEC packets also ends a loss-free run, even if the media arrived whole.
    if (lossBefore > m_lossThreshold || fecLoss > m_lossThreshold) {
        m_zeroLossCount = 0;
        m_sinceLoss.Start(nowMs);
    } else {
        ++m_zeroLossCount;
    }

    // Reports without loss say nothing about repair, so they change neither the score nor the
    // rings.
    if (report.beforeLoss != 0) {
        // FEC scores when it removes more than half of the loss: 20 before and 9 after raises the
        // score, 20 and 10 lowers it. The score stays between 0 and kMaxLossFixedCount, so a long
        // good spell cannot outweigh later failures without limit.
        if (report.beforeLoss > 2 * report.afterLoss)
            m_lossFixedCount = std::min(m_lossFixedCount + 1, kMaxLossFixedCount);
        else if (m_lossFixedCount > 0)
            --m_lossFixedCount;
        m_lossBefore.Push(lossBefore);
        m_lossAfter.Push(lossAfter);
    }

    RSFEC_LOG(Debug, "CFecFBHandler::FeedbackReceived, rtpPkt="
                         << report.rtpPkt << ", fecPkt=" << report.fecPkt << ", maxBurst=" << report.maxBurst
                         << std::fixed << ", fecLoss=" << fecLoss << ", lossBeforeRec=" << lossBefore
                         << ", lossAfterRec=" << lossAfter << ", lossFixedCount=" << m_lossFixedCount);
    m_sinceFeedback.Start(nowMs);
}

bool CFecFBHandler::GetBurstLength(uint32_t nowMs, uint8_t& maxBurst, uint8_t& burstQ75) const
{
    // Both results are set first, so a caller that ignores a false return still reads a burst of
    // 1.
    maxBurst = 1;
    burstQ75 = 1;
    if (HasFeedbackExpired(nowMs)) {
        RSFEC_LOG(Detail, "CFecFBHandler::GetBurstLength, FeedbackExpired, ElapsedSec = "
                              << m_sinceFeedback.ElapsedSeconds(nowMs));
        return false;
    }
    // Possible even with fresh feedback, since reports taken with skipBurst restart the feedback
    // time without adding a burst.
    if (m_burstList.empty()) {
        RSFEC_LOG(Detail, "CFecFBHandler::GetBurstLength, no burst len available for use in the list, wait");
        return false;
    }

    // The maximum covers at most the last 60 bursts, while the estimator drops no sample here
    // until ResetBurstStatistics replaces it. Both results are raised to at least 1.
    maxBurst = std::max<uint8_t>(1, *std::max_element(m_burstList.begin(), m_burstList.end()));
    const std::vector<double> heights = m_burstStatistics.Heights();
    // Picks the nearest index to three quarters of the way: with five heights, floor(4 * 0.75 +
    // 0.5) = 3.
    if (!heights.empty()) {
        const auto index =
            static_cast<size_t>(std::floor(static_cast<double>(heights.size() - 1) * kBurstQuantile + 0.5));
        const auto quantile = static_cast<uint8_t>(SaturateTo<uint32_t>(heights[index]) & 0xFF);
        burstQ75 = std::max<uint8_t>(1, quantile);
    }
    return true;
}

FecEffect CFecFBHandler::IsFecTakingEffect() const
{
    // No verdict until three reports with loss have arrived since the last reset; the ring's count
    // rises only on those.
    if (m_lossBefore.Count() != kEffectRingCapacity)
        return FEC_EFFECT_UNDECIDED;
    const bool taking = m_lossFixedCount >= kLossFixedCountForEffect;
    RSFEC_LOG(Info, "CFecFBHandler::IsFecTakingEffect, "
                        << std::boolalpha << taking << ", lossBefore=" << m_lossBefore.ToString()
                        << ", lossAfter=" << m_lossAfter.ToString() << ", feedbacks=" << m_burstList.size());
    return taking ? FEC_EFFECT_TAKING : FEC_EFFECT_NOT_TAKING;
}

bool CFecFBHandler::IsTimeToTurnOffFEC(uint32_t nowMs) const
{
    // Either measure is enough, and the same number limits both: with 10, more than 10 whole
    // seconds since the last loss or more than 10 loss-free reports in a row. If no loss has
    // started the watch, only the reports count.
    const uint32_t lossFreeSeconds = m_sinceLoss.IsStarted() ? m_sinceLoss.ElapsedSeconds(nowMs) : 0;
    if (!(lossFreeSeconds > m_offIntervalSec || m_zeroLossCount > m_offIntervalSec))
        return false;
    RSFEC_LOG(Info, "CFecFBHandler::IsTimeToTurnOffFEC, true, zeroLossInterval elapsed seconds="
                        << lossFreeSeconds << ", while zeroLossRef=" << m_zeroLossCount);
    return true;
}

bool CFecFBHandler::HasFeedbackExpired(uint32_t nowMs) const
{
    return m_sinceFeedback.HasElapsedMs(nowMs, kFeedbackLifetimeMs);
}

void CFecFBHandler::SetLossIntervalToTurnOffFec(uint32_t ms)
{
    // Whole seconds, so 2999 ms counts as 2. Below 1000 ms the value is ignored; an interval of 0
    // would let a single loss-free report turn FEC off.
    const uint32_t seconds = ms / 1000;
    if (seconds == m_offIntervalSec || seconds == 0)
        return;
    m_offIntervalSec = seconds;
    RSFEC_LOG(Info, "CFecFBHandler::SetLossIntervalToTurnOffFec, intervalInSecond = " << seconds);
}

void CFecFBHandler::SetLossThresholdToTurnOnFec(float threshold)
{
    // Written as a negation so that NaN is refused along with values above 1.
    if (threshold == m_lossThreshold || !(threshold <= kMaxThreshold))
        return;
    m_lossThreshold = threshold;
    RSFEC_LOG(Info, "CFecFBHandler::SetLossThresholdToTurnOnFec, lossThreshold=" << threshold);
}

void CFecFBHandler::Reset()
{
    ResetBurstStatistics();
    m_sinceLoss.Clear();
    m_zeroLossCount = 0;
    // Starts from the full score: FEC is presumed to work until enough lossy reports have lowered
    // it.
    m_lossFixedCount = kMaxLossFixedCount;
    m_lossBefore.Clear();
    m_lossAfter.Clear();
}

void CFecFBHandler::ResetBurstStatistics()
{
    m_burstStatistics = CQuantileEstimator();
    m_burstList.clear();
    m_sinceFeedback.Clear();
}

void CLossRatioHandler::FeedbackReceived(float lossRatio, uint32_t nowMs, bool countOnly)
{
    // After more than 30 s of silence the smoothed ratio no longer describes the path and restarts
    // from 0. The list and its count are kept.
    if (m_hasLastReport && nowMs - m_lastReportMs > kReportGapResetMs)
        m_lossRatio = 0;
    m_lastReportMs = nowMs;
    m_hasLastReport = true;

    const bool lossy = IsAboveThreshold(lossRatio);
    // Runs before the countOnly return, so the loss-free run and the report time stay current
    // while the list and the smoothed ratio are frozen.
    m_zeroLossRef = lossy ? 0 : m_zeroLossRef + 1;
    if (countOnly)
        return;

    // Keeps m_lossCount equal to the number of list entries above the threshold: added here, taken
    // off when such an entry leaves the front.
    if (lossy)
        ++m_lossCount;
    m_lossList.push_back(lossRatio);
    if (m_lossList.size() > kMaxLossListSize) {
        if (IsAboveThreshold(m_lossList.front()))
            --m_lossCount;
        m_lossList.pop_front();
    }

    // Must compare with the ratio before the update below: at 0.10, a report of 0.16 is a raised
    // level and one of 0.14 is not.
    m_isLossLevelIncreased = lossRatio > m_lossRatio + kLossLevelStep;
    // Rises at once but falls slowly. Once more than 5 s have passed since the last rise, each
    // lower report moves the ratio 3 % of the way, so a loss-free one takes 0.10 to 0.097. The
    // decay alone would never reach 0, hence the cut at kNegligibleLoss.
    if (lossRatio > m_lossRatio) {
        m_lossRatio = lossRatio;
        m_peakMs = nowMs;
    } else if (lossRatio < m_lossRatio && nowMs - m_peakMs > kPeakHoldMs) {
        m_lossRatio = kPeakDecay * m_lossRatio + (1 - kPeakDecay) * lossRatio;
        if (m_lossRatio < kNegligibleLoss)
            m_lossRatio = 0;
    }

    RSFEC_LOG(Debug, "CLossRatioHandler::FeedbackReceived, lossRatio="
                         << lossRatio << ", m_lossRatio=" << m_lossRatio << ", m_lossCount=" << m_lossCount
                         << ", m_zeroLossRef=" << m_zeroLossRef
                         << ", m_isLossLevelIncreased=" << m_isLossLevelIncreased);
}

bool CLossRatioHandler::IsTimeToTurnOnFec(bool enforceMinimum) const
{
    // The count must exceed the limit, and the latest report must itself be lossy. An interval of
    // 1500 ms gives 6, so 7 lossy reports are enough; with the minimum enforced it takes 11.
    const uint32_t needed = enforceMinimum ? std::max(m_onCount, kMinLossyReportsToTurnOn) : m_onCount;
    return m_lossCount > needed && m_zeroLossRef == 0;
}

bool CLossRatioHandler::IsTimeToTurnOffFEC() const
{
    if (m_zeroLossRef <= m_offCount)
        return false;
    RSFEC_LOG(Info, "CLossRatioHandler::IsTimeToTurnOffFEC, true, zeroLossRef=" << m_zeroLossRef);
    return true;
}

bool CLossRatioHandler::IsLossy() const
{
    // All three are needed: a count-only report can end the loss-free run without adding to the
    // list, and the smoothed ratio can lag behind the latest report.
    return m_lossCount != 0 && m_zeroLossRef == 0 && IsAboveThreshold(m_lossRatio);
}

void CLossRatioHandler::SetLossIntervalToTurnOnFec(uint32_t ms)
{
    // Unlike the off interval, 0 is accepted here: without the minimum, one lossy report is then
    // enough.
    const uint32_t count = ms / kReportIntervalMs;
    if (count == m_onCount)
        return;
    m_onCount = count;
    RSFEC_LOG(Info, "CLossRatioHandler::SetLossIntervalToTurnOnFec, intervalInMs = " << ms << ", count = " << count);
}

void CLossRatioHandler::SetLossIntervalToTurnOffFec(uint32_t ms)
{
    const uint32_t count = ms / kReportIntervalMs;
    // Less than 250 ms gives 0 and is ignored, as otherwise the first loss-free report would turn
    // FEC off.
    if (count == m_offCount || count == 0)
        return;
    m_offCount = count;
    RSFEC_LOG(Info, "CLossRatioHandler::SetLossIntervalToTurnOffFec, intervalInMs = " << ms << ", count = " << count);
}

void CLossRatioHandler::SetLossThresholdToTurnOnFec(float threshold)
{
    if (threshold == m_lossThreshold || !(threshold <= kMaxThreshold))
        return;
    m_lossThreshold = threshold;
    // The count is of the kept reports above the threshold in force; counted by the old one, a report could later be
    // taken off that was never added, and the count would wrap.
    m_lossCount = static_cast<uint32_t>(
        std::count_if(m_lossList.begin(), m_lossList.end(), [this](float loss) { return IsAboveThreshold(loss); }));
    RSFEC_LOG(Info, "CLossRatioHandler::SetLossThresholdToTurnOnFec, lossThreshold=" << threshold);
}

// Forgets the reports but keeps the configured threshold and the on and off counts.
void CLossRatioHandler::Reset()
{
    m_lossList.clear();
    m_lossCount = 0;
    m_zeroLossRef = 0;
    m_lossRatio = 0;
    m_peakMs = 0;
    m_lastReportMs = 0;
    m_hasLastReport = false;
}

void CAdaptFBHandler::SetLogPrefix(const std::string& prefix)
{
    CLogPrefix::SetLogPrefix(prefix);
    m_lossHandler.SetLogPrefix(prefix);
}

void CAdaptFBHandler::FeedbackReceived(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    m_bandwidthIncreased = m_lastBandwidthBps < feedback.bandwidthBps;
    m_bandwidthDecreased = feedback.bandwidthBps < m_lastBandwidthBps;
    // A bandwidth of 0 counts as a decrease but is not stored, so the next report is compared with
    // the last real value: after 1000, 0, 1000 the third is neither an increase nor a decrease.
    if (feedback.bandwidthBps != 0)
        m_lastBandwidthBps = feedback.bandwidthBps;
    m_lastState = feedback.state;

    UpdateDowngrading(feedback, nowMs);
    // Has to follow the bandwidth comparison above, because the start of a probe overrides
    // m_bandwidthIncreased.
    UpdateProbing(feedback.state);
}

bool CAdaptFBHandler::IsTimeToTurnOnFec() const
{
    // A probe is reason enough without any loss. Once the bandwidth has reached its maximum, the
    // minimum of 10 lossy reports is waived.
    return m_probing || m_lossHandler.IsTimeToTurnOnFec(!m_reachMax);
}

bool CAdaptFBHandler::IsProbingOnly() const
{
    return m_probing && !m_lossHandler.IsTimeToTurnOnFec(!m_reachMax);
}

void CAdaptFBHandler::UpdateDowngrading(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    // A lossy down report starts or prolongs observing, so the check for its end is skipped for
    // that report.
    if (!UpdateDownTrend(feedback, nowMs))
        UpdateObserving(feedback, nowMs);
    UpdateDowngradingPhase(feedback, nowMs);
    // Comes last because it needs the phase as this report leaves it. While observing, loss that
    // comes with falling bandwidth is not added to the list that turns FEC on; the report that
    // ends observing is counted in full again.
    m_lossHandler.FeedbackReceived(feedback.lossRatio, nowMs, m_observing);
}

bool CAdaptFBHandler::UpdateDownTrend(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    m_downTrend = HasDownBit(feedback.state) && !(feedback.state & ROLLBACK_TRIGGER);
    if (!m_downTrend || !(feedback.lossRatio > 0))
        return false;
    // Restarted by every lossy down report, so the 10 s run from the latest one, not from the
    // start of the phase.
    m_observeWatch.Start(nowMs);
    if (!m_observing)
        RSFEC_LOG(Info, "CAdaptFBHandler::UpdateDowngrading, Observing started"
                            << ", state=" << BandwidthStateToString(feedback.state)
                            << ", loss ratio=" << feedback.lossRatio << ", bandwidth=" << feedback.bandwidthBps);
    m_observing = true;
    return true;
}

void CAdaptFBHandler::UpdateObserving(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    if (!m_observing)
        return;
    // Rising bandwidth ends the phase early only if the loss is negligible as well; a rollback
    // ends it whatever the loss.
    const bool ends = m_observeWatch.HasElapsedMs(nowMs, kObservePhaseMs) ||
                      ((feedback.state & BANDWIDTH_UP) && feedback.lossRatio < kNegligibleLoss) ||
                      (feedback.state & BANDWIDTH_ROLLBACK);
    if (!ends)
        return;
    m_observing = false;
    RSFEC_LOG(Info, "CAdaptFBHandler::UpdateDowngrading, Observing stopped"
                        << ", state=" << BandwidthStateToString(feedback.state)
                        << ", elapsedSec=" << m_observeWatch.ElapsedSeconds(nowMs)
                        << ", loss ratio=" << feedback.lossRatio << ", bandwidth=" << feedback.bandwidthBps);
}

void CAdaptFBHandler::UpdateDowngradingPhase(const AdaptationFeedback& feedback, uint32_t nowMs)
{
    const uint32_t state = feedback.state;
    // Unlike observing, this phase needs no loss, and a down report at the highest level does not
    // start it but ends it. Each qualifying report restarts the 6 s.
    if (HasDownBit(state) && !(state & (ROLLBACK_TRIGGER | BANDWIDTH_HIGHESTLEVEL))) {
        m_downgradeWatch.Start(nowMs);
        if (!m_downgrading)
            RSFEC_LOG(Info, "CAdaptFBHandler::UpdateDowngrading, started"
                                << ", state=" << BandwidthStateToString(state) << ", loss ratio=" << feedback.lossRatio
                                << ", bandwidth=" << feedback.bandwidthBps);
        m_downgrading = true;
        return;
    }
    if (!m_downgrading)
        return;
    const bool ends = m_downgradeWatch.HasElapsedMs(nowMs, kDowngradePhaseMs) ||
                      (state & (BANDWIDTH_UP | BANDWIDTH_ROLLBACK)) ||
                      (HasDownBit(state) && (state & BANDWIDTH_HIGHESTLEVEL));
    if (!ends)
        return;
    m_downgrading = false;
    RSFEC_LOG(Info, "CAdaptFBHandler::UpdateDowngrading, stopped"
                        << ", state=" << BandwidthStateToString(state)
                        << ", elapsedSec=" << m_downgradeWatch.ElapsedSeconds(nowMs)
                        << ", loss ratio=" << feedback.lossRatio << ", bandwidth=" << feedback.bandwidthBps);
}

void CAdaptFBHandler::UpdateProbing(uint32_t state)
{
    const bool probingBit = (state & BANDWIDTH_PROBING) != 0;
    // m_probingEnded is true for just the one report after a probe: for probing bits 1, 1, 0, 0 it
    // is false, false, true, false. The first of them also counts as a bandwidth increase, even if
    // the number is unchanged.
    if (!m_probing || probingBit) {
        m_probingEnded = false;
        if (!m_probing && probingBit)
            m_bandwidthIncreased = true;
    } else {
        m_probingEnded = true;
    }
    // Stored only now, since the branches above need the previous value to notice the start and
    // the end of a probe.
    m_probing = probingBit;
    m_rollback = (state & BANDWIDTH_ROLLBACK) != 0;
    m_reachMax = (state & BANDWIDTH_REACH_MAX) != 0;
}

} // namespace rova
