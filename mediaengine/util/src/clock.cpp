/*
 * Supplies the time behind the tick clocks, either from the steady clock or from the virtual
 * clock, and keeps the mock time for whoever asks for it. The calendar time comes from the system
 * clock and is separate from both. The atomics are read and written relaxed here, since each is a
 * value on its own that announces no other data.
 */
#include "util/clock.h"

#include "time_source.h"
#include "util/time_value.h"

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::steady_clock;

namespace {

/// Keeps the tick away from 0 on a machine that has just started.
constexpr microseconds kClockOrigin = std::chrono::hours(1);
/// No stopwatch is believed to have run longer than this before its clock wrapped.
constexpr int64_t kMaxSecondsBeforeWrap = int64_t{365} * 24 * 60 * 60;

std::atomic<uint64_t> mockTimeUs{timer_fact<tick_policy>::kMockTimeDisabled};

} // namespace

std::atomic<uint64_t> cm_detail::virtualNowUs{kVirtualClockOff};

uint64_t cm_detail::RealNowUs()
{
    const auto sinceStart = duration_cast<microseconds>(steady_clock::now().time_since_epoch());
    return static_cast<uint64_t>((sinceStart + kClockOrigin).count());
}

// The inverse of RealNowUs: it takes the added hour off again, so a tick can be used as a
// steady_clock deadline.
steady_clock::time_point cm_detail::RealTimePoint(uint64_t tickUs)
{
    return steady_clock::time_point(microseconds(static_cast<int64_t>(tickUs)) - kClockOrigin);
}

uint64_t tick_policy::now()
{
    const uint64_t virtualUs = cm_detail::virtualNowUs.load(std::memory_order_relaxed);
    return virtualUs != cm_detail::kVirtualClockOff ? virtualUs : cm_detail::RealNowUs();
}

uint64_t get_mock_time()
{
    return mockTimeUs.load(std::memory_order_relaxed);
}

void set_mock_time(uint64_t nowUs)
{
    mockTimeUs.store(nowUs, std::memory_order_relaxed);
}

// A negative distance is refused, and the units are tested before they divide. With 1000 units per
// second, a distance of 31536000000 is exactly 365 days and still passes.
bool checkIsTimeValid(int64_t distance, int64_t unitsPerSecond)
{
    return distance >= 0 && unitsPerSecond > 0 && distance / unitsPerSecond <= kMaxSecondsBeforeWrap;
}

// Keeps the low 32 bits, so the result wraps after about 49.7 days of milliseconds.
uint32_t qrtp::NowMs()
{
    return static_cast<uint32_t>(NowMs64());
}

CCmTimeValue CCmTimeValue::GetTimeOfDay()
{
    return {0, duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch()).count()};
}

std::tm CCmTimeValue::GetLocalTime() const
{
    const auto seconds = static_cast<std::time_t>(GetSec());
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}
