/*
 * Checks text formatting, the trace macro with its mask and sink, the stopwatch and the time
 * value. Trace lines are caught by a CTraceCapture, which sets the mask and acts as the sink while
 * it is in scope. Stopwatch cases set the mock time, so elapsed values are exact, and switch it
 * off again before the real clock is read.
 */
#include "support/trace_capture.h"
#include "util/clock.h"
#include "util/text_formator.h"
#include "util/time_value.h"
#include "util/trace.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qrtp::test {
namespace {

TEST(TextFormator, WritesNumbersAsNumbersAndCutsAtItsBuffer)
{
    std::array<char, 64> buffer{};
    CCmTextFormator text(buffer.data(), buffer.size());
    const char* none = nullptr;
    // An ordinary stream would write uint8_t and int8_t as characters; here they must come out as
    // numbers, and a null string as a word.
    text << uint8_t{7} << ' ' << int8_t{-3} << ' ' << true << ' ' << none << ' ' << CCmHex{0xAB} << ' ' << 0.25 << ' '
         << reinterpret_cast<const void*>(0x10);
    EXPECT_EQ(text.Text(), "7 -3 1 (null) ab 0.25 0x10");

    std::array<char, 1024> line{};
    CCmTextFormator full(line.data(), line.size());
    // The 1000 a's leave 24 places, so 24 b's fit and the rest, with the number, is dropped. The
    // position stops at the buffer's size of 1024.
    full << std::string(1000, 'a') << std::string(100, 'b') << 12345;
    EXPECT_EQ(full.tell(), 1024U);
    EXPECT_EQ(full.Text().substr(1000), std::string(24, 'b'));
}

TEST(Trace, TheMaskDecidesWhichLinesAreBuiltAndTheSinkGetsModuleAndText)
{
    EXPECT_EQ(get_external_trace_mask(), kTraceInfo);
    int built = 0;
    // Counts how often an operand is evaluated. Of the three lines that use it only the unmasked
    // warning may do so, hence the 1 in its text and in the final count.
    const auto operand = [&built] { return ++built; };
    {
        const CTraceCapture trace(kTraceOff);
        CM_TRACE(kTraceError, "M", "error " << operand());
        EXPECT_EQ(trace.Count(), 0U);
    }
    {
        const CTraceCapture trace(kTraceWarning);
        CM_TRACE(kTraceInfo, "M", "info " << operand());
        CM_TRACE(kTraceWarning, "M", "warning " << operand() << CCmTraceThis{reinterpret_cast<void*>(0x20)});
        ASSERT_EQ(trace.Count(), 1U);
        EXPECT_EQ(trace.Lines()[0].module, "M");
        EXPECT_EQ(trace.Lines()[0].level, kTraceWarning);
        EXPECT_EQ(trace.Lines()[0].text, "warning 1 [this=0x20]");
    }
    EXPECT_EQ(built, 1);
    // Without a sink a line goes nowhere.
    CM_TRACE(kTraceError, "M", "lost");
}

TEST(Trace, TheUtilityLayerNamesItsModuleAndNeverAborts)
{
    const std::string name = GetTraceModuleName();
    EXPECT_FALSE(name.empty());
    EXPECT_STREQ(GetTraceModuleName("given"), "given");
    EXPECT_EQ(GetTraceModuleName(""), name);

    const CTraceCapture trace;
    const uint64_t before = cm_assertion_count();
    cm_assertion_report();
    EXPECT_EQ(cm_assertion_count(), before + 1);
    {
        // Has a scope of its own because the "Leave" line is written when the tracer is destroyed.
        const CCmT120FuncTracer tracer("M", "Work");
    }
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"Enter Work", "Leave Work"}));
}

TEST(Stopwatch, CountsUnitBoundariesAndFollowsTheMockTime)
{
    using Watch = timer_fact<tick_policy>;
    // Milliseconds and seconds are differences of whole units, not the elapsed microseconds
    // divided. From 999 to 1001 us only 2 us pass, but 1001 / 1000 - 999 / 1000 = 1 ms. In the
    // last case 10000000 us remain before the clock's end and 5000000 follow it, which makes
    // 15000000.
    const struct {
        int64_t tagUs;
        uint64_t nowUs;
        int64_t elapsedUs;
        int64_t elapsedMs;
        int64_t elapsedSeconds;
    } cases[] = {
        {2'000'000, 5'000'000, 3'000'000, 3000, 3},
        {999, 1001, 2, 1, 0},
        {5'000'000, 5'000'000, 0, 0, 0},
        // A tag ahead of now reads as a wrap that no stopwatch lives to see.
        {6'000'000, 5'000'000, 0, 0, 0},
        // Unless the tag lies close enough to the clock's end.
        {tick_policy::max_time_value() - 10'000'000, 5'000'000, 15'000'000, 15'000, 15},
    };
    for (const auto& [tagUs, nowUs, elapsedUs, elapsedMs, elapsedSeconds] : cases) {
        Watch::MockNow(nowUs);
        const Watch watch(tagUs);
        EXPECT_EQ(watch.elapsed(), elapsedUs) << tagUs;
        EXPECT_EQ(watch.elapsed_mills(), elapsedMs) << tagUs;
        EXPECT_EQ(watch.elapsed_sec(), elapsedSeconds) << tagUs;
        // The limit is inclusive: 3000 ms elapsed are overtime for 3000 but not for 3001.
        EXPECT_EQ(watch.overtime_mills(elapsedMs), true);
        EXPECT_EQ(watch.overtime_mills(elapsedMs + 1), false);
    }

    Watch::MockNow(7'000'000);
    EXPECT_EQ(Watch().latest_tag(), 7'000'000);
    EXPECT_EQ(NowMs(), 7000U);
    EXPECT_EQ(timer_fact<low_tick_policy>::now(), 7'000'000U);
    // The mock time replaces what timer_fact reads, not the policy's own clock.
    EXPECT_NE(tick_policy::now_us(), 7'000'000U);
    Watch::MockNow(Watch::kMockTimeDisabled);
    EXPECT_EQ(get_mock_time(), Watch::kMockTimeDisabled);
    EXPECT_GT(NowMs64(), 1000U);

    EXPECT_TRUE(checkIsTimeValid(0, 1));
    EXPECT_FALSE(checkIsTimeValid(tick_policy::max_time_value() / kUsPerMs, kMsPerSecond));
}

TEST(TimeValue, TakesMicrosecondsBeyondOneSecond)
{
    constexpr CCmTimeValue kOneSecond(0, 1'000'000);
    // A full 1000000 us carries into the seconds and leaves 0; 2 s and 1500000 us total 3500000.
    static_assert(kOneSecond.GetSec() == 1 && kOneSecond.GetUsec() == 0);
    static_assert(CCmTimeValue(2, 1'500'000).GetTotalUs() == 3'500'000);
    const CCmTimeValue now = CCmTimeValue::GetTimeOfDay();
    EXPECT_GT(now.GetSec(), 1'600'000'000);
    // tm_year counts from 1900, so 120 is the year 2020.
    EXPECT_GE(now.GetLocalTime().tm_year, 120);
}

} // namespace
} // namespace qrtp::test
