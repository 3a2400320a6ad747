/*
 * Checks the small building blocks that other code leans on: wrapping number comparison, a tick
 * that tolerates late callers, byte reading and writing, saturating conversion and conditional
 * logging. Most tests sit on the edges, such as half the number range, a buffer one byte short or
 * a NaN. The log test needs its capture object alive while lines are written, since that is what
 * collects them.
 */
#include "resilience/byte_io.h"
#include "resilience/log.h"
#include "resilience/saturate.h"
#include "resilience/sequence.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace rova {
namespace {

TEST(Sequence, OrdersAcrossTheWrap)
{
    const struct {
        uint16_t a, b;
        Tie tie;
        int32_t distance;
    } cases[] = {
        {7, 7, Tie::LargerIsNewer, 0},           {7, 7, Tie::SmallerIsNewer, 0},
        {1, 65535, Tie::LargerIsNewer, 2},       {65535, 1, Tie::SmallerIsNewer, -2},
        {32767, 0, Tie::SmallerIsNewer, 32767},  {32769, 0, Tie::LargerIsNewer, -32767},
        {32773, 5, Tie::LargerIsNewer, 32768},   {5, 32773, Tie::LargerIsNewer, -32768},
        {32773, 5, Tie::SmallerIsNewer, -32768}, {5, 32773, Tie::SmallerIsNewer, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " against " << c.b);
        EXPECT_EQ(SeqDistance(c.a, c.b, c.tie), c.distance);
        EXPECT_EQ(IsNewerSeq(c.a, c.b, c.tie), c.distance > 0);
        EXPECT_EQ(IsNewerOrEqualSeq(c.a, c.b, c.tie), c.distance >= 0);
        EXPECT_EQ(IsOlderSeq(c.a, c.b, c.tie), c.distance < 0);
        EXPECT_EQ(IsOlderOrEqualSeq(c.a, c.b, c.tie), c.distance <= 0);

        // Moving the numbers into the upper half turns a 16-bit case into a 32-bit one with the
        // same order. Distances grow by 65536, so half the range becomes 2^31, which needs the
        // 64-bit type.
        const uint32_t a = uint32_t{c.a} << 16;
        const uint32_t b = uint32_t{c.b} << 16;
        EXPECT_EQ(TickDistance(a, b, c.tie), int64_t{c.distance} * 65536);
        EXPECT_EQ(IsNewerTick(a, b, c.tie), c.distance > 0);
        EXPECT_EQ(IsNewerOrEqualTick(a, b, c.tie), c.distance >= 0);
        EXPECT_EQ(IsOlderTick(a, b, c.tie), c.distance < 0);
        EXPECT_EQ(IsOlderOrEqualTick(a, b, c.tie), c.distance <= 0);
    }
}

// A caller that read its tick a little before another one and got the lock after it is taken as at the newer tick;
// a tick further behind (a clock set back) or half the range or more ahead (a long silence) is taken as it is.
TEST(LatestTick, HoldsOnlyForACallerALittleLate)
{
    constexpr uint32_t kHourMs = 3'600'000;
    // 2,160,000,000 ms: just over half the range of 2^31, but still within 32 bits.
    constexpr uint32_t kTwentyFiveDaysMs = 25 * 24 * kHourMs;
    constexpr uint32_t kHalfRangeMs = 0x8000'0000;
    const struct {
        const char* name;
        uint32_t latestMs, nowMs, takenMs;
    } cases[] = {
        {"newer", 1000, 1010, 1010},
        {"the same", 1000, 1000, 1000},
        {"10 ms late", 1000, 990, 1000},
        {"as late as may be", 5000, 5000 - CLatestTick::kMaxLateMs, 5000},
        {"a ms later than that", 5000, 4999 - CLatestTick::kMaxLateMs, 4999 - CLatestTick::kMaxLateMs},
        {"newer across the wrap", 0xFFFF'FFF0, 0x10, 0x10},
        {"late across the wrap", 0x10, 0xFFFF'FFF0, 0x10},
        {"half the range on", 1000, 1000 + kHalfRangeMs, 1000 + kHalfRangeMs},
        {"25 days on", 1000, 1000 + kTwentyFiveDaysMs, 1000 + kTwentyFiveDaysMs},
        {"set back an hour", kHourMs + 1000, 1000, 1000},
    };
    for (const auto& c : cases) {
        // A fresh object per case, as the tick taken last decides how the next one is read.
        CLatestTick tick;
        EXPECT_EQ(tick.Take(c.latestMs), c.latestMs) << c.name;
        EXPECT_EQ(tick.Take(c.nowMs), c.takenMs) << c.name;
        // The time then goes on from what was taken.
        EXPECT_EQ(tick.Take(c.takenMs + 5), c.takenMs + 5) << c.name;
    }
}

TEST(ByteIo, WritesAndReadsBigEndianAndStaysFailedAfterAnOverrun)
{
    std::array<uint8_t, 11> bytes{};
    CByteWriter writer(bytes);
    writer.WriteU8(1);
    writer.WriteU16(0x0203);
    // Only the low 24 bits are written; the 0xFF on top is dropped.
    writer.WriteU24(0xFF040506);
    writer.WriteU32(0x0708090A);
    EXPECT_TRUE(writer.Ok());
    // Ten of the eleven bytes are used, so two more do not fit. The single byte after that would
    // fit but is refused as well, which is why the last byte stays 0.
    writer.WriteU16(0xFFFF);
    writer.WriteU8(0xFF);
    EXPECT_FALSE(writer.Ok());
    EXPECT_EQ(bytes, (std::array<uint8_t, 11>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}));

    CByteReader reader(bytes);
    EXPECT_EQ(reader.ReadU64(), 0x0102030405060708u);
    // Three bytes are left where four are needed. The read gives 0 and does not move the position,
    // and the next one gives 0 too although a byte is available.
    EXPECT_EQ(reader.ReadU32(), 0u);
    EXPECT_EQ(reader.ReadU8(), 0u);
    EXPECT_FALSE(reader.Ok());
    EXPECT_EQ(reader.Position(), 8u);
}

TEST(SaturateTo, IsDefinedForEveryInput)
{
    EXPECT_EQ(SaturateTo<int32_t>(-2.9f), -2);
    // 2^31 is one more than the type holds. A plain cast of such a value, of an infinity or of a
    // NaN is undefined in C++.
    EXPECT_EQ(SaturateTo<int32_t>(2147483648.0f), INT32_MAX);
    EXPECT_EQ(SaturateTo<int32_t>(-INFINITY), INT32_MIN);
    EXPECT_EQ(SaturateTo<int32_t>(NAN), 0);
    EXPECT_EQ(SaturateTo<uint32_t>(-1.0), 0u);
    EXPECT_EQ(SaturateTo<uint32_t>(1e30), UINT32_MAX);
}

struct CTalker : CLogPrefix {
    void Talk(int& evaluations) const
    {
        // The increment sits inside the logged expression, so it shows whether a disabled line is
        // evaluated at all.
        RTX_LOG(Detail, "hidden " << ++evaluations);
        // Must print as the number 65, not as the character A.
        RTX_LOG(Warning, "count=" << uint8_t{65});
        // Fails on purpose, because the count stays 0. It logs an error and lets the caller go on.
        ROVA_ASSERT(evaluations > 0);
    }
};

TEST(ResilienceLog, BuildsOnlyTheEnabledLines)
{
    CTalker talker;
    talker.SetLogPrefix("call7");
    int evaluations = 0;
    // Runs before the capture exists, so with no line enabled the count must not move.
    talker.Talk(evaluations);

    const qrtp::test::CResilienceLogCapture log(LogLevel::Info);
    talker.Talk(evaluations);

    EXPECT_EQ(evaluations, 0);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The expected text is built with the same stream class, so the address is formatted alike on
    // any platform.
    EXPECT_EQ(lines[0].text, (CLogStream() << "call7 [rtx] count=65 this=" << &talker).Text());
    EXPECT_EQ(lines[1].text, "Assert failed: evaluations > 0");
    EXPECT_EQ(lines[1].level, LogLevel::Error);
}

} // namespace
} // namespace rova
