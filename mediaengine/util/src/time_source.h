#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace cm_detail {

inline constexpr uint64_t kVirtualClockOff = 0;

/// The reading of the virtual clock.
extern std::atomic<uint64_t> virtualNowUs;

inline bool IsVirtualTime()
{
    return virtualNowUs.load(std::memory_order_relaxed) != kVirtualClockOff;
}

uint64_t RealNowUs();
/// The moment at which RealNowUs gives `tickUs`.
std::chrono::steady_clock::time_point RealTimePoint(uint64_t tickUs);

} // namespace cm_detail
