/*
 * Converts a wrapping 24-bit send time by adding its signed distance from an anchor, a pair of
 * counter value and nanosecond time. The first call sets the anchor from the arrival time; later
 * calls advance it by elapsed receiver time, then apply the distance.
 */
#include "rtcp/abs_send_time_unwrapper.h"

namespace qrtp {
namespace {

/// 512 units of the 24-bit value (2^-18 s each) are this many nanoseconds.
constexpr uint64_t kNsPer512Units = 1953125;
constexpr uint32_t kUnitsPerStepShift = 9;
constexpr uint32_t kLowBitsMask = 0x1FF;
constexpr uint32_t kValueMask = 0xFFFFFF;
constexpr uint32_t kAnchorMask = kValueMask & ~kLowBitsMask;
constexpr int32_t kValueRange = 0x1000000;
constexpr int32_t kHalfRange = 0x800000;
/// The anchor starts this far below the first arrival, so that a value sent a little earlier stays positive.
constexpr uint64_t kAnchorLeadNs = 2 * kNsPer512Units;
constexpr uint64_t kReanchorAfterNs = 1000000000;

} // namespace

uint64_t AbsSendTimeUnwrapper::Unwrap(uint32_t value, uint64_t nowNs)
{
    if (!m_initialised) {
        m_initialised = true;
        m_baseValue = value & kAnchorMask;
        m_baseTimeNs = nowNs / kNsPer512Units * kNsPer512Units - kAnchorLeadNs;
        return m_baseTimeNs + (((value & kLowBitsMask) * kNsPer512Units) >> kUnitsPerStepShift);
    }
    // The anchor moves by whole steps in both fields, so no rounding error builds up:
    // 1,000,000,001 ns gives 512 steps, or 262,144 units and exactly one second.
    if (nowNs - m_baseTimeNs > kReanchorAfterNs) {
        const uint64_t steps = (nowNs - m_baseTimeNs) / kNsPer512Units;
        m_baseValue = static_cast<uint32_t>((m_baseValue + (steps << kUnitsPerStepShift)) & kValueMask);
        m_baseTimeNs += steps * kNsPer512Units;
    }
    // Takes the shorter way round the 24-bit circle: base 0xFFFE00 and value 0x000100 differ by
    // -16,776,448, which becomes 768 units, or 2,929,687 ns after the anchor.
    int32_t delta = static_cast<int32_t>((value & kValueMask) - m_baseValue);
    if (delta < -(kHalfRange - 1))
        delta += kValueRange;
    else if (delta > kHalfRange)
        delta -= kValueRange;
    return static_cast<uint64_t>(static_cast<int64_t>(m_baseTimeNs) + static_cast<int64_t>(delta) *
                                                                          static_cast<int64_t>(kNsPer512Units) /
                                                                          (int64_t{1} << kUnitsPerStepShift));
}

} // namespace qrtp
