#pragma once

#include "util/export.h"

#include <cstdint>

/// Time that a test moves by hand, beneath every tick clock and every timer of the process. Call it from outside the
/// worker threads.
///
/// Within Advance and Settle a run repeats exactly: timers fire on their own threads by deadline, then by the age of
/// the thread, then in the order of scheduling; and an event that one worker posts to another starts only when the
/// poster has gone idle. An event posted from any other thread starts at once, as always; Settle waits for it.
class QRTP_API CCmVirtualClock {
public:
    static constexpr uint64_t kDefaultStartUs = 1'000'000'000;

    /// Stops time at `startUs`, which is above 0. Timers that are already scheduled keep their time to go.
    static void Enable(uint64_t startUs = kDefaultStartUs);
    /// Goes back to the real clock; again timers keep their time to go.
    static void Disable();
    static bool IsEnabled();

    /// Moves time on, stopping at each deadline on the way, the end included. Returns when all event queues are idle.
    /// While the clock is off it only settles.
    static void Advance(uint64_t durationUs);
    /// Returns when all event queues are idle. Works on the real clock too.
    static void Settle();
};
