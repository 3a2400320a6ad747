#pragma once

#include "util/export.h"
#include "util/now.h"

#include <cstdint>
#include <limits>

inline constexpr int64_t kUsPerMs = 1000;
inline constexpr int64_t kMsPerSecond = 1000;
inline constexpr int64_t kUsPerSecond = 1'000'000;

/// The monotonic clock, in microseconds. It starts well above 0, which many callers keep for "never", and follows the
/// virtual clock (util/virtual_clock.h) while that is on. The mock time does not touch it. Thread-safe.
struct QRTP_API tick_policy {
    static uint64_t now();
    /// For send timestamps, which the mock time must not replace.
    static uint64_t now_us() { return now(); }
    static constexpr int64_t max_time_value() { return std::numeric_limits<int64_t>::max(); }
};

/// The same clock in steps of one millisecond.
struct QRTP_API low_tick_policy {
    static uint64_t now() { return tick_policy::now() / kUsPerMs * kUsPerMs; }
    static constexpr int64_t max_time_value() { return tick_policy::max_time_value(); }
};

/// The clock of the timers.
struct QRTP_API timer_policy {
    static uint64_t now() { return tick_policy::now(); }
    static constexpr int64_t max_time_value() { return tick_policy::max_time_value(); }
};

/// The mock time, in microseconds, stands in for the clocks in timer_fact and qrtp::NowUs. It moves no timer.
/// All ones (timer_fact's kMockTimeDisabled) means none.
QRTP_API uint64_t get_mock_time();
QRTP_API void set_mock_time(uint64_t nowUs);

/// Whether a stopwatch can plausibly have been started `distance` units before its clock wrapped.
QRTP_API bool checkIsTimeValid(int64_t distance, int64_t unitsPerSecond);

/// Does nothing: the monotonic clock is the same on every processor.
inline void setThreadAffinity() {}

/// A stopwatch over a tick policy that honours the mock time. A plain value, for one thread at a time.
template <class Policy>
class QRTP_API timer_fact {
public:
    static constexpr uint64_t kMockTimeDisabled = std::numeric_limits<uint64_t>::max();
    /// As a start tick: the current time.
    static constexpr int64_t kNow = -1;

    explicit timer_fact(int64_t startUs = kNow)
    {
        setThreadAffinity();
        reset(startUs);
    }

    static uint64_t now()
    {
        const uint64_t mockUs = get_mock_time();
        return mockUs != kMockTimeDisabled ? mockUs : Policy::now();
    }
    /// Sets the one mock time of all policies.
    static void MockNow(uint64_t nowUs) { set_mock_time(nowUs); }

    void reset(int64_t startUs = kNow) { m_tag = startUs == kNow ? static_cast<int64_t>(now()) : startUs; }
    int64_t latest_tag() const { return m_tag; }

    /// These count the unit boundaries crossed since the tag; a tag ahead of now gives 0.
    int64_t elapsed() const { return Elapsed(1); }
    int64_t elapsed_mills() const { return Elapsed(kUsPerMs); }
    int64_t elapsed_sec() const { return Elapsed(kUsPerSecond); }

    bool overtime(int64_t limitUs) const { return elapsed() >= limitUs; }
    bool overtime_mills(int64_t limitMs) const { return elapsed_mills() >= limitMs; }
    bool overtime_sec(int64_t limitSeconds) const { return elapsed_sec() >= limitSeconds; }

private:
    int64_t Elapsed(int64_t unitUs) const
    {
        const int64_t current = static_cast<int64_t>(now()) / unitUs;
        const int64_t start = m_tag / unitUs;
        const int64_t beforeWrap = current < start ? Difference(Policy::max_time_value(), m_tag) / unitUs : 0;
        if (!checkIsTimeValid(beforeWrap, kUsPerSecond / unitUs))
            return 0;
        return beforeWrap != 0 ? current + beforeWrap : Difference(current, start);
    }

    /// Wraps where a plain subtraction would overflow.
    static int64_t Difference(int64_t a, int64_t b)
    {
        return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    }

    int64_t m_tag = 0;
};

namespace qrtp {

/// The library's clock: the mock time when one is set, else the tick clock.
inline uint64_t NowUs()
{
    return timer_fact<tick_policy>::now();
}

/// The same in ms; the 32-bit millisecond tick is NowMs (util/now.h).
inline uint64_t NowMs64()
{
    return NowUs() / kUsPerMs;
}

} // namespace qrtp
