#pragma once

#include "util/clock.h"
#include "util/virtual_clock.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace qrtp::test {

/// A start for the virtual clock, `marginMs` before the 32-bit millisecond tick wraps.
constexpr uint64_t BeforeTickWrapUs(uint32_t marginMs)
{
    return ((uint64_t{1} << 32U) - marginMs) * kUsPerMs;
}

/// Keeps the virtual clock on while it lives. Declare it before the objects that use the time.
class CVirtualTime {
public:
    explicit CVirtualTime(uint64_t startUs = CCmVirtualClock::kDefaultStartUs) { CCmVirtualClock::Enable(startUs); }
    CVirtualTime(const CVirtualTime&) = delete;
    CVirtualTime& operator=(const CVirtualTime&) = delete;
    ~CVirtualTime() { CCmVirtualClock::Disable(); }

    /// Both fire the timers on the way and return when all worker threads are idle.
    static void AdvanceMs(uint64_t durationMs) { CCmVirtualClock::Advance(durationMs * kUsPerMs); }
    static void AdvanceUs(uint64_t durationUs) { CCmVirtualClock::Advance(durationUs); }
    /// Waits for posted work without moving the time.
    static void Settle() { CCmVirtualClock::Settle(); }
};

/// Fixture of a test on the virtual clock.
class CVirtualClockTest : public ::testing::Test, public CVirtualTime {
protected:
    explicit CVirtualClockTest(uint64_t startUs = CCmVirtualClock::kDefaultStartUs) : CVirtualTime(startUs) {}
};

} // namespace qrtp::test
