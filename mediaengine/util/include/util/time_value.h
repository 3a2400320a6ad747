#pragma once

#include "util/clock.h"
#include "util/export.h"

#include <compare>
#include <cstdint>
#include <ctime>

/// A length of time, or a time of day since 1970, as seconds and microseconds.
class QRTP_API CCmTimeValue {
public:
    constexpr CCmTimeValue() = default;
    /// The microseconds may exceed a second: (0, 1000000) is one second.
    constexpr CCmTimeValue(int64_t seconds, int64_t microseconds) : m_totalUs(seconds * kUsPerSecond + microseconds) {}

    /// The system's calendar time. Neither the mock time nor the virtual clock moves it.
    static CCmTimeValue GetTimeOfDay();

    constexpr int64_t GetSec() const { return m_totalUs / kUsPerSecond; }
    /// The part below one second.
    constexpr int32_t GetUsec() const { return static_cast<int32_t>(m_totalUs % kUsPerSecond); }
    constexpr int64_t GetTotalUs() const { return m_totalUs; }
    /// This time of day in the local time zone.
    std::tm GetLocalTime() const;

    friend constexpr auto operator<=>(const CCmTimeValue&, const CCmTimeValue&) = default;

private:
    int64_t m_totalUs = 0;
};
