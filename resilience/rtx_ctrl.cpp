/*
 * Turns sender reports and bandwidth feedback into the bitrate that retransmission may use.
 * Feedback first drives two timed flags, observing and downgrading. While observing or probing,
 * the methods that store a budget keep it and let the bandwidth cap lower it; otherwise they
 * compute it anew from the media rate and a loss, one of them holding the peak over two windows.
 * AddLossSample separately feeds the recent maximum loss that other methods read.
 */
#include "resilience/rtx_ctrl.h"

#include "resilience/bandwidth_state.h"
#include "resilience/resilience_math.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <cmath>

namespace rtx {
namespace {

constexpr uint32_t kObservingMaxSeconds = 10;
constexpr uint32_t kDowngradingMaxSeconds = 6;
/// A loss below this on a rise of the bandwidth counts as none.
constexpr float kNoLossRatio = 0.00011f;
/// Among the down events, these do not start downgrading; with a down bit, the second ends it.
constexpr uint32_t kNotDowngradingBits = rova::ROLLBACK_TRIGGER | rova::BANDWIDTH_HIGHESTLEVEL;
constexpr uint32_t kDowngradingEndBits = rova::BANDWIDTH_UP | rova::BANDWIDTH_ROLLBACK;

/// The budget is held at its peak: a window that ran this long becomes the previous one...
constexpr uint32_t kPeakWindowMs = 5000;
/// ...and the previous peak is forgotten when the window ran this long.
constexpr uint32_t kPeakForgetMs = 10000;

// Measured from the newest sample: a longer gap drops the whole history at once, while in a steady
// stream a sample leaves when the tenth newer one arrives.
constexpr uint32_t kLossSampleLifetimeMs = 5000;
constexpr size_t kMaxLossSamples = 10;

constexpr float kPercent = 100;
constexpr float kMsPerSecond = 1000;
constexpr float kRatioStep = 0.01f;
/// A fall of the residual-loss ratio smaller than this keeps the old one.
constexpr float kRatioHysteresis = 0.02f;
/// Rounding up to a whole step forgives this much of a step, which float arithmetic adds.
constexpr float kRatioRoundingSlack = 0.001f;

bool HasDownBit(uint32_t state)
{
    return (state & rova::kBandwidthDownBits) != 0;
}

} // namespace

CRovaRtxCtrl::CRovaRtxCtrl(float maxRtxRatio) : m_maxRtxRatio(maxRtxRatio) {}

void CRovaRtxCtrl::EnableRtx(bool enable)
{
    if (enable == m_enabled)
        return;
    RTX_LOG(Info, "CRovaRtxCtrl::EnableRtx, enable=" << enable);
    m_enabled = enable;
}

// Lets media and retransmission fit together: at a maximum ratio of 0.5, a bandwidth of 900000
// gives 300000, which is half of the 600000 left for media.
uint32_t CRovaRtxCtrl::BandwidthCap(uint32_t bandwidth) const
{
    return rova::SaturateTo<uint32_t>(static_cast<double>(bandwidth) * m_maxRtxRatio / (m_maxRtxRatio + 1.0));
}

uint32_t CRovaRtxCtrl::GetRtxRateBudget(const RtxSenderReport& report, uint32_t bandwidth, float lossRatio,
                                        uint32_t /*nowMs*/)
{
    if (!m_enabled)
        return 0;
    const uint32_t cap = std::min(BandwidthCap(bandwidth),
                                  rova::SaturateTo<uint32_t>(static_cast<double>(report.mediaBitrate) * m_maxRtxRatio));
    // The redundancy is a percentage, and the product needs 64 bits: 100000000 bit/s at 50 percent
    // is 5000000000 before the division. The minimum with the 32-bit cap then makes the narrowing
    // lossless.
    const uint64_t needed = uint64_t{report.mediaBitrate} * rova::LookupRtxRedundancy(lossRatio) / 100;
    auto budget = static_cast<uint32_t>(std::min<uint64_t>(cap, needed));
    // A reported retransmission rate of 0 sets no limit instead of forcing the budget to 0.
    if (report.rtxBitrate != 0)
        budget = std::min(budget, report.rtxBitrate);
    RTX_LOG(Detail, "GetRtxRateBudget, rtxRateBudget = " << budget << ", bandwidth = " << bandwidth
                                                         << ", lossratio = " << lossRatio
                                                         << ", senderReport.rtxBitrate = " << report.rtxBitrate
                                                         << ", senderReport.mediaBitrate = " << report.mediaBitrate
                                                         << ", senderReport.fecBitrate = " << report.fecBitrate);
    return budget;
}

// Both peaks go with the budget, as a surviving one would bring the old budget back through
// HoldPeak once observing ends.
void CRovaRtxCtrl::ResetBudget(uint32_t nowMs)
{
    m_budget = 0;
    m_windowPeak = 0;
    m_previousPeak = 0;
    m_windowStartMs = nowMs;
}

uint32_t CRovaRtxCtrl::HoldPeak(uint32_t budget, uint32_t nowMs)
{
    // Unsigned subtraction keeps the age right when the tick counter wraps. With a window starting
    // at 0, a call at 5001 moves its peak to the previous slot and a call at 10002 replaces it
    // there. After a gap above 10 s, which a long observing phase can cause, both peaks are
    // dropped.
    const uint32_t windowMs = nowMs - m_windowStartMs;
    if (windowMs > kPeakForgetMs) {
        m_previousPeak = 0;
        m_windowStartMs = nowMs;
        m_windowPeak = 0;
    } else if (windowMs > kPeakWindowMs) {
        m_previousPeak = m_windowPeak;
        m_windowStartMs = nowMs;
        m_windowPeak = 0;
    }
    m_windowPeak = std::max(m_windowPeak, budget);
    return std::max(m_windowPeak, m_previousPeak);
}

uint32_t CRovaRtxCtrl::UpdateRtxRateBudget(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback,
                                           bool reset, uint32_t nowMs, bool skipDowngrading)
{
    // Skipping also freezes the observing flag and its stopwatch, since UpdateDowngrading updates
    // them too.
    if (!skipDowngrading)
        UpdateDowngrading(feedback, nowMs);
    if (m_observing && reset)
        ResetBudget(nowMs);
    m_probing = (feedback.state & rova::BANDWIDTH_PROBING) != 0;
    if (!m_observing && !m_probing)
        m_budget = HoldPeak(GetRtxRateBudget(report, feedback.bandwidthBps, feedback.lossRatio, nowMs), nowMs);
    // A kept budget or held peak may stem from a higher bandwidth. The lowered value is stored, so
    // a kept budget does not rise again if the bandwidth recovers while observing.
    m_budget = std::min(m_budget, BandwidthCap(feedback.bandwidthBps));
    return m_budget;
}

// Leaves the stored budget, the peaks and the probing flag alone, so the answer follows the
// current loss even while observing.
uint32_t CRovaRtxCtrl::UpdateAndGetRtxRateBudget(const RtxSenderReport& report,
                                                 const rova::AdaptationFeedback& feedback, uint32_t nowMs)
{
    UpdateDowngrading(feedback, nowMs);
    return GetRtxRateBudget(report, feedback.bandwidthBps, feedback.lossRatio, nowMs);
}

// Shares the stored budget with UpdateRtxRateBudget, but takes the highest recent loss in place of
// the feedback's own and neither uses nor clears the peak windows.
uint32_t CRovaRtxCtrl::UpdateRtxRateForMedia(const RtxSenderReport& report, const rova::AdaptationFeedback& feedback,
                                             bool reset, uint32_t nowMs)
{
    UpdateDowngrading(feedback, nowMs);
    if (m_observing && reset)
        m_budget = 0;
    m_probing = (feedback.state & rova::BANDWIDTH_PROBING) != 0;
    if (!m_observing && !m_probing) {
        m_budget = GetRtxRateBudget(report, feedback.bandwidthBps, m_maxRecentLoss, nowMs);
        return m_budget;
    }
    m_budget = std::min(m_budget, BandwidthCap(feedback.bandwidthBps));
    return m_budget;
}

void CRovaRtxCtrl::UpdateObserving(const rova::AdaptationFeedback& feedback, uint32_t nowMs)
{
    const uint32_t state = feedback.state;
    // Tested before the end conditions, so lossy feedback with a down bit restarts the timeout
    // even if a rollback bit is set too. A down bit without loss falls through and can end
    // observing.
    if (HasDownBit(state) && feedback.lossRatio > 0) {
        m_observingStopwatch.Start(nowMs);
        if (!m_observing)
            RTX_LOG(Detail, "CRovaRtxCtrl::UpdateDowngrading, Observing, started"
                                << ", state=" << rova::BandwidthStateToString(state)
                                << ", loss ratio=" << feedback.lossRatio << ", bandwidth=" << feedback.bandwidthBps);
        m_observing = true;
        return;
    }
    if (!m_observing)
        return;
    const bool ends = m_observingStopwatch.HasElapsedSeconds(nowMs, kObservingMaxSeconds) ||
                      ((state & rova::BANDWIDTH_UP) != 0 && feedback.lossRatio < kNoLossRatio) ||
                      (state & rova::BANDWIDTH_ROLLBACK) != 0;
    if (!ends)
        return;
    RTX_LOG(Detail, "CRovaRtxCtrl::UpdateDowngrading, Observing, stopped"
                        << ", state=" << rova::BandwidthStateToString(state)
                        << ", elapsedSec=" << m_observingStopwatch.ElapsedSeconds(nowMs)
                        << ", loss ratio=" << feedback.lossRatio << ", bandwidth=" << feedback.bandwidthBps);
    m_observing = false;
}

void CRovaRtxCtrl::UpdateDowngrading(const rova::AdaptationFeedback& feedback, uint32_t nowMs)
{
    // Comes first because the paths below return early.
    UpdateObserving(feedback, nowMs);

    const uint32_t state = feedback.state;
    // Each such event restarts the stopwatch, so the timeout runs from the last one. A down bit
    // with ROLLBACK_TRIGGER neither starts nor prolongs downgrading.
    if (HasDownBit(state) && (state & kNotDowngradingBits) == 0) {
        m_downgradingStopwatch.Start(nowMs);
        if (!m_downgrading)
            RTX_LOG(Info, "CRovaRtxCtrl::UpdateDowngrading, started"
                              << ", state=" << rova::BandwidthStateToString(state)
                              << ", loss ratio=" << feedback.lossRatio << ", bandwidth=" << feedback.bandwidthBps);
        m_downgrading = true;
        return;
    }
    if (!m_downgrading)
        return;
    const bool ends = m_downgradingStopwatch.HasElapsedSeconds(nowMs, kDowngradingMaxSeconds) ||
                      (state & kDowngradingEndBits) != 0 ||
                      (HasDownBit(state) && (state & rova::BANDWIDTH_HIGHESTLEVEL) != 0);
    if (!ends)
        return;
    RTX_LOG(Info, "CRovaRtxCtrl::UpdateDowngrading, stopped"
                      << ", state=" << rova::BandwidthStateToString(state)
                      << ", elapsedSec=" << m_downgradingStopwatch.ElapsedSeconds(nowMs)
                      << ", loss ratio=" << feedback.lossRatio << ", bandwidth=" << feedback.bandwidthBps);
    m_downgrading = false;
}

void CRovaRtxCtrl::AddLossSample(const rova::AdaptationFeedback& feedback, uint32_t nowMs)
{
    if (nowMs - m_lastLossSampleMs > kLossSampleLifetimeMs) {
        m_lossSamples.clear();
        m_maxRecentLoss = 0;
    }
    m_lastLossSampleMs = nowMs;
    if (m_lossSamples.size() == kMaxLossSamples) {
        const float oldest = m_lossSamples.front();
        m_lossSamples.pop_front();
        // The maximum is a copy of a sample, so exact float comparison is enough to tell that it
        // may have left. Nine samples remain, so the search is never on an empty range.
        if (oldest == m_maxRecentLoss)
            m_maxRecentLoss = *std::max_element(m_lossSamples.begin(), m_lossSamples.end());
    }
    m_maxRecentLoss = std::max(m_maxRecentLoss, feedback.lossRatio);
    m_lossSamples.push_back(feedback.lossRatio);
}

float CRovaRtxCtrl::GetRtxRedundancyRatio(uint32_t nowMs) const
{
    // This const method cannot clear old samples, so it repeats the age test of AddLossSample.
    if (nowMs - m_lastLossSampleMs > kLossSampleLifetimeMs)
        return 0;
    return std::min(rova::LookupRtxRedundancy(m_maxRecentLoss) / kPercent, m_maxRtxRatio);
}

uint32_t CRovaRtxCtrl::GetRtxRateForTargetLoss(uint32_t bandwidth, uint32_t used, float loss, float targetLoss,
                                               uint32_t delayBudgetMs, uint32_t stepMs)
{
    if (!m_enabled)
        return 0;
    const float redundancy = rova::RtxRedundancy(loss, targetLoss, static_cast<float>(delayBudgetMs) / kMsPerSecond,
                                                 static_cast<float>(stepMs) / kMsPerSecond);
    // Rounds up to whole hundredths: 0.0712 becomes 0.08. Without the slack, a 0.07 that division
    // turns into slightly more than 7 steps would become 0.08 as well.
    const float rounded = std::ceil(redundancy / kRatioStep - kRatioRoundingSlack) * kRatioStep;
    // A rise is taken at once, a fall only when large enough: from 0.10, a new 0.09 is ignored and
    // 0.07 accepted, so the rate does not flicker between neighbouring steps.
    if (rounded > m_residualLossRatio || rounded <= m_residualLossRatio - kRatioHysteresis)
        m_residualLossRatio = rounded;
    m_residualLossRatio = std::max(m_residualLossRatio, m_minResidualLossRatio);

    // Usage above the bandwidth leaves 0 instead of wrapping. With a bandwidth of 1000000, 950000
    // used and a ratio of 0.08, about 80000 is wanted but at most 50000 returned.
    const uint32_t unused = bandwidth > used ? bandwidth - used : 0;
    const auto wanted = rova::SaturateTo<uint32_t>(m_residualLossRatio * static_cast<float>(bandwidth));
    return std::min({unused, BandwidthCap(bandwidth), wanted});
}

std::unique_ptr<IRovaRtxCtrl> CreateRovaRtxCtrl(float maxRtxRatio)
{
    return std::make_unique<CRovaRtxCtrl>(maxRtxRatio);
}

} // namespace rtx
