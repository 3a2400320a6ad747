#pragma once

#include <cstdint>

namespace rova {

/// Remembers a start time and tells how long ago it was. The caller passes the millisecond tick; only its low 31
/// bits count, so one wrap of that clock (24 days) is measured correctly. One that is not started reads as having
/// run for ever.
class RovaStopwatch {
public:
    constexpr void Clear() { m_startMs = kNotStarted; }
    constexpr void Start(uint32_t nowMs) { m_startMs = nowMs & kClockMask; }
    constexpr bool IsStarted() const { return m_startMs != kNotStarted; }

    constexpr uint32_t ElapsedMs(uint32_t nowMs) const
    {
        return IsStarted() ? (nowMs - m_startMs) & kClockMask : UINT32_MAX;
    }
    constexpr uint32_t ElapsedSeconds(uint32_t nowMs) const { return ElapsedMs(nowMs) / 1000; }
    constexpr bool HasElapsedMs(uint32_t nowMs, uint32_t ms) const { return ElapsedMs(nowMs) >= ms; }
    constexpr bool HasElapsedSeconds(uint32_t nowMs, uint32_t seconds) const
    {
        return ElapsedSeconds(nowMs) >= seconds;
    }

private:
    static constexpr uint32_t kNotStarted = 0x80000000;
    static constexpr uint32_t kClockMask = kNotStarted - 1;

    uint32_t m_startMs = kNotStarted;
};

} // namespace rova
