#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

/// Order of counters that wrap (RFC 1982): 16-bit sequence numbers ("Seq"), and 32-bit millisecond ticks or RTP
/// timestamps ("Tick"). A value is newer than another when it lies less than half the range ahead of it.
namespace rova {

/// Which of two values that lie exactly half the range apart is the newer one.
enum class Tie { LargerIsNewer, SmallerIsNewer };

namespace detail {

template <std::unsigned_integral T>
constexpr bool IsNewer(T a, T b, Tie tie)
{
    constexpr T kHalfRange = std::numeric_limits<T>::max() / 2 + 1;
    const T ahead = static_cast<T>(a - b);
    if (ahead == kHalfRange)
        return (a > b) == (tie == Tie::LargerIsNewer);
    return ahead != 0 && ahead < kHalfRange;
}

} // namespace detail

constexpr bool IsNewerSeq(uint16_t a, uint16_t b, Tie tie = Tie::LargerIsNewer)
{
    return detail::IsNewer(a, b, tie);
}

constexpr bool IsOlderSeq(uint16_t a, uint16_t b, Tie tie = Tie::LargerIsNewer)
{
    return IsNewerSeq(b, a, tie);
}

constexpr bool IsNewerOrEqualSeq(uint16_t a, uint16_t b, Tie tie = Tie::LargerIsNewer)
{
    return !IsOlderSeq(a, b, tie);
}

constexpr bool IsOlderOrEqualSeq(uint16_t a, uint16_t b, Tie tie = Tie::LargerIsNewer)
{
    return !IsNewerSeq(a, b, tie);
}

/// Steps forward from b to a, modulo 65536.
constexpr uint16_t SeqDiff(uint16_t a, uint16_t b)
{
    return static_cast<uint16_t>(a - b);
}

/// Signed steps from b to a, -32768 to 32768: positive exactly when a is newer.
constexpr int32_t SeqDistance(uint16_t a, uint16_t b, Tie tie = Tie::LargerIsNewer)
{
    return IsNewerSeq(a, b, tie) ? int32_t{SeqDiff(a, b)} : -int32_t{SeqDiff(b, a)};
}

constexpr bool IsNewerTick(uint32_t a, uint32_t b, Tie tie = Tie::LargerIsNewer)
{
    return detail::IsNewer(a, b, tie);
}

constexpr bool IsOlderTick(uint32_t a, uint32_t b, Tie tie = Tie::LargerIsNewer)
{
    return IsNewerTick(b, a, tie);
}

constexpr bool IsNewerOrEqualTick(uint32_t a, uint32_t b, Tie tie = Tie::LargerIsNewer)
{
    return !IsOlderTick(a, b, tie);
}

constexpr bool IsOlderOrEqualTick(uint32_t a, uint32_t b, Tie tie = Tie::LargerIsNewer)
{
    return !IsNewerTick(a, b, tie);
}

/// Signed time from b to a, -2^31 to 2^31: positive exactly when a is newer.
constexpr int64_t TickDistance(uint32_t a, uint32_t b, Tie tie = Tie::LargerIsNewer)
{
    return IsNewerTick(a, b, tie) ? int64_t{a - b} : -int64_t{b - a};
}

/// The newest tick that an object has worked at. A caller whose tick was read just before another caller's, but who
/// got the object's lock after it, is taken as at the newer tick, so that no age or interval seen inside comes out
/// negative, which unsigned arithmetic would read as some 49 days. Not thread-safe: kept under its owner's lock.
class CLatestTick {
public:
    /// How far behind the newest tick a caller may be and still be taken as at it. A tick further behind is taken as
    /// it is: a clock set back, one that moved on by half the range or more since the last call, or a caller held up
    /// that long (a process paused between its read of the tick and the lock) then meets its user as an older tick,
    /// which a rate meter takes as a fresh start, instead of freezing the tick for as long as the step.
    static constexpr uint32_t kMaxLateMs = 1000;

    /// `nowMs`, or the newest tick seen so far when `nowMs` is at most kMaxLateMs behind it.
    uint32_t Take(uint32_t nowMs)
    {
        const uint32_t lateMs = m_latestMs - nowMs;
        if (!m_any || lateMs > kMaxLateMs)
            m_latestMs = nowMs;
        m_any = true;
        return m_latestMs;
    }

private:
    uint32_t m_latestMs = 0;
    bool m_any = false;
};

} // namespace rova
