#include "rate_control.h"

#include <algorithm>
#include <limits>

namespace qqos {
namespace {

constexpr double kBackoffFactor = 0.85;
constexpr double kGrowthPerSecond = 0.08;
/// Above this and rising, the queue is building.
constexpr uint32_t kHighDelayMs = 40;
/// Above this the queue is too long whatever its trend.
constexpr uint32_t kExtremeDelayMs = 250;
/// Below this the queue has drained and the rate may grow.
constexpr uint32_t kGrowDelayMs = 25;
/// Loss this heavy, with a queue of at least kLossDelayMs, is congestion.
constexpr float kHeavyLoss = 0.25F;
constexpr uint32_t kLossDelayMs = 20;
/// The receive side has no delay to go by; loss this heavy is congestion there.
constexpr float kReceiveSideLoss = 0.1F;
/// From report blocks alone: above the first loss cut, below the second grow. Without a delay to tell congestion,
/// loss up to 20 % is taken for random loss, which FEC and retransmission repair.
constexpr float kReportCutLoss = 0.25F;
constexpr float kReportGrowLoss = 0.02F;
constexpr float kNoticeableLoss = 0.02F;
/// A cut takes effect after about a round trip; until then another one would cut twice for one queue.
constexpr uint32_t kMinCutIntervalMs = 500;
/// A cut this soon after the last one is a repeated cut.
constexpr uint32_t kRepeatedCutMs = 3000;
constexpr uint32_t kMaxStepMs = 1000;
constexpr uint32_t kMsPerSecond = 1000;
/// A member's receive rate counts for the group this long.
constexpr uint32_t kReceiveRateLifetimeMs = 2000;
/// Rate feedback that has been missing this long has stopped.
constexpr uint32_t kFeedbackStallMs = 1000;
constexpr double kStallFactor = 0.5;
/// The estimate stays within this multiple of what arrives, so that an idle sender cannot claim a path it never used.
constexpr double kMaxAboveReceived = 2.0;

/// How long ago `thenMs` was. Members report on their own threads, so a time can come slightly behind one that was
/// taken already: that is a negative age, not one of 49 days.
int32_t AgeMs(uint32_t nowMs, uint32_t thenMs)
{
    return static_cast<int32_t>(nowMs - thenMs);
}

} // namespace

void CRateControl::Reset()
{
    *this = CRateControl(m_receiveSide);
}

uint32_t CRateControl::Estimate() const
{
    return static_cast<uint32_t>(std::clamp<double>(m_estimate, kMinRate, std::numeric_limits<uint32_t>::max()));
}

uint32_t CRateControl::GroupReceiveRate(uint32_t nowMs) const
{
    uint64_t sum = 0;
    for (const auto& [id, member] : m_receiveRates)
        if (AgeMs(nowMs, member.atMs) <= static_cast<int32_t>(kReceiveRateLifetimeMs))
            sum += member.rate;
    return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

bool CRateControl::GroupRateComplete(uint32_t nowMs) const
{
    for (const auto& [id, sentMs] : m_lastSentMs) {
        if (AgeMs(nowMs, sentMs) > static_cast<int32_t>(kSendingWithinMs))
            continue;
        const auto found = m_receiveRates.find(id);
        if (found == m_receiveRates.end() ||
            AgeMs(nowMs, found->second.atMs) > static_cast<int32_t>(kReceiveRateLifetimeMs))
            return false;
    }
    return true;
}

void CRateControl::ReviseCutOnPart(uint32_t received)
{
    if (!m_estimateBeforeCutOnPart)
        return;
    const double whole = std::min(*m_estimateBeforeCutOnPart, kBackoffFactor * received);
    m_estimate = std::max(m_estimate, whole);
    m_estimateBeforeCutOnPart.reset();
}

bool CRateControl::FeedbackFlowing(uint32_t nowMs) const
{
    return m_lastRateFeedbackMs && AgeMs(nowMs, *m_lastRateFeedbackMs) <= static_cast<int32_t>(kFeedbackStallMs);
}

bool CRateControl::MayCut(uint32_t nowMs) const
{
    const uint32_t interval = std::max(kMinCutIntervalMs, 2 * m_rttMs);
    return !m_lastCutMs || AgeMs(nowMs, *m_lastCutMs) >= static_cast<int32_t>(interval);
}

void CRateControl::Cut(uint32_t nowMs, double target)
{
    m_estimate = std::max<double>(std::min(m_estimate, target), kMinRate);
    m_repeatedCut = m_lastCutMs && AgeMs(nowMs, *m_lastCutMs) < static_cast<int32_t>(kRepeatedCutMs);
    m_lastCutWithLoss = m_smoothedLoss >= kNoticeableLoss;
    m_lastCutMs = nowMs;
    ++m_cutCount;
    // Whatever took it, a cut stands: one on part of the group's rate marks itself to be raised after this.
    m_estimateBeforeCutOnPart.reset();
}

void CRateControl::Grow(uint32_t elapsedMs, uint32_t receiveRate)
{
    const double grown = m_estimate * (1.0 + kGrowthPerSecond * elapsedMs / kMsPerSecond);
    const double ceiling = std::max<double>(kMaxAboveReceived * receiveRate, kStartRate);
    m_estimate = std::max(m_estimate, std::min(grown, ceiling));
}

uint32_t CRateControl::ElapsedSinceUpdate(uint32_t nowMs) const
{
    // The first feedback takes the loss as it is and grows nothing yet, and one that comes late adds no time.
    if (!m_lastUpdateMs)
        return 0;
    return static_cast<uint32_t>(std::clamp(AgeMs(nowMs, *m_lastUpdateMs), 0, static_cast<int32_t>(kMaxStepMs)));
}

void CRateControl::MarkUpdate(uint32_t nowMs)
{
    if (!m_lastUpdateMs || AgeMs(nowMs, *m_lastUpdateMs) > 0)
        m_lastUpdateMs = nowMs;
}

void CRateControl::SmoothLoss(uint32_t elapsedMs, float loss)
{
    const float weight = m_lossSeen ? std::min(1.0F, static_cast<float>(elapsedMs) / kMsPerSecond) : 1.0F;
    m_lossSeen = true;
    m_smoothedLoss += (std::clamp(loss, 0.0F, 1.0F) - m_smoothedLoss) * weight;
}

bool CRateControl::Congested(const PathSample& sample, bool sendBufferLate) const
{
    if (m_receiveSide)
        return m_smoothedLoss >= kReceiveSideLoss;
    const uint32_t delay = sample.queuingDelayMs;
    const bool rising = delay > m_previousDelayMs;
    return (delay >= kHighDelayMs && rising) || delay >= kExtremeDelayMs ||
           (m_smoothedLoss >= kHeavyLoss && delay >= kLossDelayMs) || (sendBufferLate && delay >= kHighDelayMs);
}

void CRateControl::OnRateFeedback(uint32_t nowMs, uint32_t serviceId, const PathSample& sample, bool sendBufferLate)
{
    const uint32_t elapsed = ElapsedSinceUpdate(nowMs);
    MarkUpdate(nowMs);
    m_lastRateFeedbackMs = nowMs;
    m_receiveRates[serviceId] = {sample.receiveRate, nowMs};
    SmoothLoss(elapsed, sample.lossRatio);
    if (sample.rttMs != 0)
        m_rttMs = sample.rttMs;
    m_previousDelayMs = m_queuingDelayMs;
    m_queuingDelayMs = sample.queuingDelayMs;

    const uint32_t received = GroupReceiveRate(nowMs);
    const bool complete = GroupRateComplete(nowMs);
    if (complete)
        ReviseCutOnPart(received);
    if (Congested(sample, sendBufferLate)) {
        if (MayCut(nowMs)) {
            const double before = m_estimate;
            Cut(nowMs, std::max<double>(m_cutFloor, kBackoffFactor * (received != 0 ? received : m_estimate)));
            if (!complete && received != 0)
                m_estimateBeforeCutOnPart = before;
        }
        return;
    }
    if (sample.queuingDelayMs < kGrowDelayMs && MayCut(nowMs))
        Grow(elapsed, received);
}

void CRateControl::OnReportBlock(uint32_t nowMs, const PathSample& sample)
{
    if (sample.rttMs != 0)
        m_rttMs = sample.rttMs;
    if (FeedbackFlowing(nowMs))
        return;
    const uint32_t elapsed = ElapsedSinceUpdate(nowMs);
    MarkUpdate(nowMs);
    SmoothLoss(elapsed, sample.lossRatio);
    if (sample.lossRatio >= kReportCutLoss) {
        if (MayCut(nowMs))
            Cut(nowMs, kBackoffFactor * m_estimate);
    } else if (sample.lossRatio < kReportGrowLoss && MayCut(nowMs)) {
        Grow(elapsed, GroupReceiveRate(nowMs));
    }
}

void CRateControl::OnTick(uint32_t nowMs, bool sending)
{
    if (!m_lastRateFeedbackMs || FeedbackFlowing(nowMs) || !sending)
        return;
    if (MayCut(nowMs) && (!m_lastCutMs || nowMs - *m_lastCutMs >= kFeedbackStallMs))
        Cut(nowMs, kStallFactor * m_estimate);
}

} // namespace qqos
