/*
 * Decides frame by frame whether video is sent or dropped, modelling the send path as a leaky
 * buffer that fills by frame length and drains at the configured bandwidth. AdaptFrameData drains
 * the occupancy, feeds the statistics, then has Decide compare the result with the threshold of
 * the frame's priority; priority 0 may use the whole buffer. Thresholds come from a fixed
 * staircase or from measured byte shares, and are rescaled when the bandwidth changes. Methods
 * here call one another while holding m_lock, so it has to be a recursive lock.
 */
#include "send/send_adapter.h"

#include "base/trace.h"
#include "base/units.h"
#include "util/clock.h"
#include "video/video_units.h"

#include <algorithm>
#include <limits>

namespace qrtp {
namespace {

constexpr uint32_t kPercent = 100;
/// Up to this rate, in bits per second, the delay counts twice; up to twice this, less and less.
constexpr uint64_t kLowRateBps = 100000;
constexpr float kLowRateDelayFactor = 2.0F;
/// The threshold of priority p is (kPriorityCount - p) / kThresholdDivisor of the buffer.
constexpr double kThresholdDivisor = 22.5;

uint32_t Saturate(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// `steps` must not be 0. The span is signed because `to` may be below `from`, and a negative
// result becomes 0 before the conversion to unsigned.
uint32_t Interpolate(uint32_t from, uint32_t to, uint32_t step, uint32_t steps)
{
    const float base = static_cast<float>(from);
    const float span = static_cast<float>(int64_t{to} - int64_t{from});
    const float value = base + static_cast<float>(step) / static_cast<float>(steps) * span;
    return value <= 0 ? 0 : static_cast<uint32_t>(value);
}

} // namespace

// Sums bytes per priority; the first frame later than kWindowMs is still counted, then closes the
// window. Shares are cumulative percentages: 300 bytes at priority 0 and 100 at priority 1 give 75
// and 100.
void CSendBpsStat::Update(uint32_t captureTickMs, uint32_t bytes, uint8_t priority)
{
    if (priority >= kPriorityCount)
        return;
    if (m_windowStartMs == 0)
        m_windowStartMs = captureTickMs;
    m_counts[priority] = Saturate(uint64_t{m_counts[priority]} + bytes);
    if (captureTickMs - m_windowStartMs <= kWindowMs)
        return;

    uint64_t total = 0;
    for (const uint32_t count : m_counts)
        total += count;
    // Only empty frames came: equal counts avoid a division by zero and mark every priority as
    // present.
    if (total == 0) {
        m_counts.fill(1);
        total = kPriorityCount;
    }
    PriorityPresence present{};
    uint64_t cumulative = 0;
    for (uint8_t p = 0; p < kPriorityCount; ++p) {
        present[p] = m_counts[p] != 0;
        cumulative += m_counts[p];
        const auto share = static_cast<uint32_t>(cumulative * kPercent / total);
        // A new share weighs a quarter: 40 followed by 60 gives (60 + 120) / 4 = 45. A stored 0
        // counts as no history, so the new share is taken whole.
        m_shares[p] = m_shares[p] == 0 ? share : (share + 3 * m_shares[p]) >> 2U;
    }
    if (m_sink != nullptr)
        m_sink->OnPriorityShares(m_shares, present);
    m_counts.fill(0);
    m_windowStartMs = captureTickMs;
}

CVideoSendAdapter::CVideoSendAdapter(std::string_view tag, std::shared_ptr<IPacingContext> context)
    : CSendAdapter("CVideoSendAdapter", tag), m_context(std::move(context))
{
    CVideoSendAdapter::UpdateBandwidth(kDefaultBandwidth);
}

uint32_t CVideoSendAdapter::GetVirtualBufferLen() const
{
    const std::scoped_lock lock(m_lock);
    // Whole bytes per millisecond times the delay: 125000 bytes per second and 200 ms give 25000
    // bytes. Below 1000 bytes per second the length is 0.
    return Saturate(uint64_t{m_bandwidth / 1000} * m_nVirtual_buffer_len);
}

uint32_t CVideoSendAdapter::GetLevelThreshold(uint8_t priority) const
{
    const std::scoped_lock lock(m_lock);
    return priority < kPriorityCount ? m_LevelThresHold[priority] : 0;
}

uint32_t CVideoSendAdapter::GetEffectiveDelayMs() const
{
    const std::scoped_lock lock(m_lock);
    return m_nVirtual_buffer_len;
}

int64_t CVideoSendAdapter::GetOccupancy() const
{
    const std::scoped_lock lock(m_lock);
    return m_lPreOcc;
}

void CVideoSendAdapter::UpdateBandwidth(uint32_t bytesPerSecond)
{
    const std::scoped_lock lock(m_lock);
    if (bytesPerSecond == m_bandwidth)
        return;
    m_bandwidth = bytesPerSecond;
    AdjustVirtualBufferLen();
    // Threshold 0 stands for the whole buffer, so it serves as the old length. It is copied first
    // because the loop overwrites it; scaling all by one ratio keeps the proportions between
    // priorities.
    const uint32_t oldLength = m_LevelThresHold[0];
    if (oldLength == 0) {
        ResetLevelThresholds(-1);
    } else {
        const double newLength = GetVirtualBufferLen();
        for (uint32_t& threshold : m_LevelThresHold)
            threshold = static_cast<uint32_t>(threshold / static_cast<double>(oldLength) * newLength);
    }
    // A shrunken buffer can't stay fuller than its new length, which would prolong dropping.
    m_lPreOcc = std::min<int64_t>(m_lPreOcc, m_LevelThresHold[0]);
}

// Changes the delay only; the thresholds follow at the next bandwidth change, reset or share
// update.
void CVideoSendAdapter::SetMaxDelay(uint32_t delayMs)
{
    const std::scoped_lock lock(m_lock);
    QRTP_DETAIL("SetMaxDelay " << delayMs);
    m_configuredDelayMs = delayMs;
    AdjustVirtualBufferLen();
}

// Callers hold m_lock. At 150000 bits per second the factor is 1.5, so a configured 200 ms becomes
// 300 ms.
void CVideoSendAdapter::AdjustVirtualBufferLen()
{
    const uint64_t bitsPerSecond = uint64_t{m_bandwidth} * kBitsPerByte;
    float factor = 1.0F;
    if (bitsPerSecond <= kLowRateBps)
        factor = kLowRateDelayFactor;
    else if (bitsPerSecond <= 2 * kLowRateBps)
        factor = kLowRateDelayFactor - static_cast<float>(bitsPerSecond - kLowRateBps) / kLowRateBps;
    m_nVirtual_buffer_len = Saturate(static_cast<uint64_t>(static_cast<float>(m_configuredDelayMs) * factor));
    QRTP_DETAIL("AdjustVirtualBufferLen fFactor " << factor << " m_nVirtual_buffer_len " << m_nVirtual_buffer_len);
}

// -1 keeps the current bandwidth. A length of 22500 gives steps of 1000, so the last priority gets
// 1000 bytes while priority 0 gets all 22500.
void CVideoSendAdapter::ResetLevelThresholds(int32_t bytesPerSecond)
{
    const std::scoped_lock lock(m_lock);
    if (bytesPerSecond != -1)
        m_bandwidth = static_cast<uint32_t>(bytesPerSecond);
    const uint32_t length = GetVirtualBufferLen();
    if (length == 0) {
        m_LevelThresHold.fill(0);
        return;
    }
    m_LevelThresHold[0] = length;
    const double step = length / kThresholdDivisor;
    for (uint8_t p = 1; p < kPriorityCount; ++p)
        m_LevelThresHold[p] = static_cast<uint32_t>(step * (kPriorityCount - p));
}

void CVideoSendAdapter::EnableDropP0(uint8_t enable)
{
    const std::scoped_lock lock(m_lock);
    m_bEnableDropP0 = enable;
}

// Gives the percentage of the buffer withheld from each priority, from cumulative shares. Entry 0
// is always 0; without priority 0 traffic nothing is withheld from anyone.
PriorityShares CVideoSendAdapter::ComputeLevelShares(const PriorityShares& shares, const PriorityPresence& present)
{
    PriorityShares reserved{};
    if (!present[0])
        return reserved;
    uint8_t first = 1;
    while (first < kPriorityCount && !present[first])
        ++first;
    if (first == kPriorityCount) {
        for (uint8_t p = 0; p < kPriorityCount; ++p)
            reserved[p] = kPercent * p / kPriorityCount;
        return reserved;
    }
    // Rises evenly to priority 0's share: with 40 and `first` 2, the entries are 0, 20 and 40.
    for (uint8_t k = 0; k <= first; ++k)
        reserved[k] = k * shares[0] / first;

    uint8_t previous = first;
    uint8_t before = 0;
    for (uint8_t q = first + 1; q < kPriorityCount; ++q) {
        if (!present[q])
            continue;
        // A present priority is denied what the present ones before it use. With shares 40 at 0
        // and 70 at 2, and 4 present next, level 3 gets 55 and level 4 gets 70.
        for (uint8_t k = previous + 1; k <= q; ++k)
            reserved[k] = Interpolate(shares[before], shares[previous], k - previous, q - previous);
        before = previous;
        previous = q;
    }
    const uint8_t last = previous;
    for (uint8_t k = last + 1; k < kPriorityCount; ++k)
        reserved[k] = Interpolate(shares[before], shares[last], k - last, kPriorityCount - last);
    return reserved;
}

int32_t CVideoSendAdapter::OnPriorityShares(const PriorityShares& shares, const PriorityPresence& present)
{
    const std::scoped_lock lock(m_lock);
    const uint64_t length = GetVirtualBufferLen();
    const PriorityShares reserved = ComputeLevelShares(shares, present);
    for (uint8_t p = 0; p < kPriorityCount; ++p) {
        // The cap keeps the unsigned subtraction from wrapping. With 40 withheld, a 25000-byte
        // buffer leaves 15000.
        const uint64_t room = kPercent - std::min(reserved[p], kPercent);
        m_LevelThresHold[p] = Saturate(room * length / kPercent);
    }
    return 0;
}

// Bytes that left since the last call, which also moves the tick, so call it once per frame:
// 125000 bytes per second over 20 ms drain 2500.
uint32_t CVideoSendAdapter::Drain()
{
    const auto nowUs = static_cast<uint32_t>(NowUs());
    // The unsigned difference survives a wrap of the 32-bit clock. A step back, or a gap beyond
    // about 35 minutes, turns negative and drains nothing.
    auto elapsedUs = static_cast<int32_t>(nowUs - m_lastTickUs);
    if (elapsedUs < 0) {
        elapsedUs = 0;
        m_lastTickUs = static_cast<uint32_t>(NowUs());
    } else {
        m_lastTickUs = nowUs;
    }
    const float drained = static_cast<float>(m_bandwidth) / 1000.0F * static_cast<float>(elapsedUs) / 1000.0F;
    return Saturate(static_cast<uint64_t>(drained));
}

bool CVideoSendAdapter::ToleratesBurst() const
{
    return m_context && m_context->SessionType() == PACED_SESSION_VIDEO && m_context->TolerateBurst() &&
           m_context->RateDiscountEnabled() && m_context->RtpHeaderFlag();
}

FrameDecision CVideoSendAdapter::AdaptFrameData(CFrameUnit& frame)
{
    const std::scoped_lock lock(m_lock);
    const uint32_t drained = Drain();
    const int64_t occupancy = std::max<int64_t>(m_lPreOcc - drained, 0);
    const uint32_t length = frame.GetTotalPacketLength();
    QRTP_VERBOSE("AdaptFrameData reduceSize " << drained << ", m_lPreOcc " << m_lPreOcc << ",frameUnit " << length);

    const uint8_t priority = frame.MediaInfo().Priority();
    // Counted before the decision, so the shares include dropped frames.
    m_stat.Update(frame.MediaInfo().captureTick, length, priority);
    // A tolerated burst skips Decide, yet its bytes still raise the occupancy and weigh on later
    // frames.
    const FrameDecision decision = ToleratesBurst() ? FRAME_SEND : Decide(priority, occupancy, length);
    if (decision == FRAME_SEND) {
        m_lPreOcc = occupancy + length;
        return decision;
    }
    m_lPreOcc = occupancy;
    m_iLastDropPriority = std::min(m_iLastDropPriority, priority);
    return decision;
}

// Expects the drained occupancy and leaves adding the length to the caller.
FrameDecision CVideoSendAdapter::Decide(uint8_t priority, int64_t occupancy, uint32_t length)
{
    if (priority >= kPriorityCount) {
        QRTP_DETAIL("AdaptFrameData, prioirty=" << int{priority});
        return FRAME_NOT_ADAPTABLE;
    }
    const bool baseLayer = priority == 0;
    if (baseLayer && m_bEnableDropP0 == 0) {
        if (m_iLastDropPriority == 0)
            m_iLastDropPriority = kNoDrop;
        return FRAME_SEND;
    }
    // Reaching the threshold already drops: with 10000, an occupancy of 8000 admits 1999 bytes but
    // not 2000.
    if (occupancy + length >= m_LevelThresHold[priority]) {
        QRTP_DETAIL("AdaptFrameData, prioirty=" << int{priority} << ", m_bEnableDropP0 " << int{m_bEnableDropP0}
                                                << ", lNewOcc " << occupancy << ", frameUnit.GetTotalPacketLength() "
                                                << length << ", m_LevelThresHold " << m_LevelThresHold[priority]);
        return FRAME_DROP;
    }
    if (baseLayer) {
        if (m_iLastDropPriority == 0)
            m_iLastDropPriority = kNoDrop;
        return FRAME_SEND;
    }
    // After a dropped priority 0 frame, higher numbers are dropped even when there is room, until
    // a priority 0 frame passes here and clears the mark.
    if (m_iLastDropPriority == 0) {
        QRTP_DETAIL("AdaptFrameData, prioirty=" << int{priority} << ", m_iLastDropPriority "
                                                << int{m_iLastDropPriority});
        return FRAME_DROP;
    }
    return FRAME_SEND;
}

} // namespace qrtp
