#pragma once

// What the whole-call scenarios share: a call on the virtual clock, run for its length and then drained, and the
// figures that each scenario reports.

#include "call/call.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace call::scenario {

using qrtp::test::CVirtualTime;

inline constexpr uint32_t kStepMs = 5;
/// Frames of the first seconds are not counted: QoS is still finding the rate.
inline constexpr uint32_t kUncountedMs = 5000;
/// Media goes on after the last counted frame, so that its repairs can still come.
inline constexpr uint32_t kDrainMs = 2000;
/// The video source keeps to 80% of its highest rate: 1 Mbit/s of payload.
inline constexpr uint32_t kVideoMaxBytesPerSecond = 156'250;
inline constexpr double kVideoKbit = 1000;
/// Each way: a round trip of 100 ms.
inline constexpr uint32_t kOneWayDelayMs = 50;

/// Under the sanitizers a call runs this many times slower; there the scenarios keep a shorter call.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

/// The length of a call in milliseconds: `fullMs` in the default build, `sanitizedMs` under a sanitizer.
inline uint32_t CallMs(uint32_t fullMs, uint32_t sanitizedMs)
{
    return kSanitized ? sanitizedMs : fullMs;
}

/// Called before each step with the time since the call began.
using StepHook = std::function<void(uint32_t elapsedMs)>;

/// Runs `callMs` of the call, counting the frames sent from `countFromMs` on, then drains it. Returns the wall time
/// in seconds.
inline double RunCall(CCall& call, uint32_t callMs, uint32_t countFromMs = kUncountedMs, const StepHook& hook = {})
{
    const auto wallStart = std::chrono::steady_clock::now();
    for (uint32_t elapsed = 0; elapsed < callMs + kDrainMs; elapsed += kStepMs) {
        if (hook)
            hook(elapsed);
        call.Tick(qrtp::NowMs(), elapsed >= countFromMs && elapsed < callMs);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
        // What the packets that came set off on the library's threads ends before the next step, so that a call
        // repeats to the frame.
        CVirtualTime::Settle();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
}

inline double IntactShare(const MediaCounts& counts)
{
    return counts.sent == 0 ? 0 : static_cast<double>(counts.intact) / static_cast<double>(counts.sent);
}

/// The payload rate of the counted frames each way, in kbit/s. `countedMs` is how long they were sent for.
inline double RateKbit(const MediaCounts& counts, uint32_t countedMs)
{
    return countedMs == 0 ? 0 : static_cast<double>(counts.sentBytes) * 8 / 2 / countedMs;
}

/// Prints and records one medium's figures. `countedMs` is how long the counted frames were sent for.
inline void Report(const std::string& scenario, Medium medium, const MediumResult& result, double wallSeconds,
                   uint32_t countedMs)
{
    const MediaCounts& counts = result.counts;
    const double rateKbit = RateKbit(counts, countedMs);
    std::printf("[figures] %s %s: sent=%llu (%.0f kbit/s) intact=%.2f%% corrupt=%llu duplicates=%llu strays=%llu "
                "fec=%llu rtx=%llu wall=%.1fs\n",
                scenario.c_str(), MediumName(medium), static_cast<unsigned long long>(counts.sent), rateKbit,
                100.0 * IntactShare(counts), static_cast<unsigned long long>(counts.corrupt),
                static_cast<unsigned long long>(counts.duplicates), static_cast<unsigned long long>(counts.strays),
                static_cast<unsigned long long>(result.fecRepaired),
                static_cast<unsigned long long>(result.rtxRepaired), wallSeconds);
    const std::string prefix = MediumName(medium);
    ::testing::Test::RecordProperty(prefix + "_intact_percent", std::to_string(100.0 * IntactShare(counts)));
    ::testing::Test::RecordProperty(prefix + "_fec", std::to_string(result.fecRepaired));
    ::testing::Test::RecordProperty(prefix + "_rtx", std::to_string(result.rtxRepaired));
}

/// What must hold in every scenario: something arrived, and nothing arrived wrong or twice.
inline void ExpectNothingWrong(const MediaCounts& counts)
{
    EXPECT_GT(counts.sent, 0U);
    EXPECT_EQ(counts.corrupt, 0U);
    EXPECT_EQ(counts.duplicates, 0U);
    EXPECT_EQ(counts.strays, 0U);
}

} // namespace call::scenario
