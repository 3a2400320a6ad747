/*
 * Checks how one object runs a NACK generator per SSRC and merges their losses into one set of
 * lists. Packets create generators and open gaps; a collection at a given time then returns a
 * status and fills the lists. Times are passed in by hand, and a collection changes state, since
 * it starts the feedback interval and the idle check. The tests therefore depend on the exact
 * order and times of their calls.
 */
#include "resilience/multistream_nack_generator.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

namespace rtx {
namespace {

constexpr uint32_t kSsrc = 0x7000;

class MultistreamNack : public testing::Test {
protected:
    // Clears the lists first, so that an expectation sees what this one call found and nothing
    // from an earlier one.
    NackCollection Collect(uint32_t nowMs)
    {
        m_lists.clear();
        return m_generator.GetRtxNackSeqs(m_lists, nowMs);
    }

    // The 1000 is the expiration in ms, and 180'000 is the silence in ms after which an SSRC is
    // dropped.
    MultistreamNackGenerator m_generator{50, 10, 1000, 3000, 180'000, kRingNackGenerator};
    NackLists m_lists;
};

TEST_F(MultistreamNack, CollectsAtMostOncePerFeedbackIntervalUnlessNothingWasFound)
{
    EXPECT_TRUE(m_generator.IsFeedbackDue(1000));
    m_generator.OnMediaPacket(kSsrc, 1, 1000);
    m_generator.OnMediaPacket(kSsrc, 3, 1000);
    EXPECT_EQ(Collect(1005), kNothingToNack); // still waiting for reordering
    // The empty collection at 1005 did not start the feedback interval, or this one 5 ms later
    // would be refused. The interval runs from here: 1059 is 49 ms on and too early, 1060 is due.
    EXPECT_EQ(Collect(1010), kNacksCollected);
    EXPECT_EQ(m_lists, (NackLists{{kSsrc, {2}}}));
    EXPECT_FALSE(m_generator.IsFeedbackDue(1059));

    m_generator.OnMediaPacket(kSsrc + 1, 1, 1020);
    m_generator.OnMediaPacket(kSsrc + 1, 5, 1020);
    EXPECT_EQ(Collect(1059), kNothingToNack);
    EXPECT_TRUE(m_lists.empty());
    EXPECT_EQ(Collect(1060), kNacksCollected);
    EXPECT_EQ(m_lists, (NackLists{{kSsrc, {2}}, {kSsrc + 1, {2, 3, 4}}}));
}

TEST_F(MultistreamNack, ReportsWhenTheListsReachTheLimit)
{
    m_generator.OnMediaPacket(kSsrc, 0, 0);
    m_generator.OnMediaPacket(kSsrc, 600, 0);
    m_generator.OnMediaPacket(kSsrc + 1, 0, 0);
    m_generator.OnMediaPacket(kSsrc + 1, 400, 0);
    EXPECT_EQ(Collect(10), kNacksCollected); // 599 + 399
    // Adds 401 and 402 to the 998 numbers already missing. The total of 1000 reaches the limit,
    // which 998 did not.
    m_generator.OnMediaPacket(kSsrc + 1, 403, 20);
    EXPECT_EQ(Collect(200), kNackLimitReached);
}

TEST_F(MultistreamNack, DropsSilentSsrcsAndKeepsAtMostSoManyGenerators)
{
    m_generator.OnMediaPacket(kSsrc, 1, 1);
    m_generator.OnMediaPacket(kSsrc + 1, 1, 1);
    Collect(1); // starts the idle check
    m_generator.OnMediaPacket(kSsrc + 1, 2, 100'000);
    // The first SSRC has now been silent for exactly 180,000 ms and is kept; one ms later it is
    // over the limit and goes. The second was heard at 100'000 and stays.
    Collect(180'001);
    EXPECT_EQ(m_generator.GeneratorCount(), 2u);
    Collect(180'002);
    EXPECT_EQ(m_generator.GeneratorCount(), 1u);
    EXPECT_EQ(m_generator.FindGenerator(kSsrc), nullptr);

    // A flood of new SSRCs replaces the stalest generators, never the busy one.
    for (uint32_t i = 0; i < 10'000; ++i) {
        // The flood lasts 10 seconds, far less than the idle time, and nothing is collected
        // meanwhile. The count can thus stay bounded only by replacing generators as packets
        // arrive.
        const uint32_t nowMs = 200'000 + i;
        m_generator.OnMediaPacket(0x9000'0000 + i, 1, nowMs);
        m_generator.OnMediaPacket(kSsrc + 1, static_cast<uint16_t>(3 + i), nowMs);
        ASSERT_LE(m_generator.GeneratorCount(), MultistreamNackGenerator::kMaxGenerators);
    }
    EXPECT_NE(m_generator.FindGenerator(kSsrc + 1), nullptr);
    EXPECT_NE(m_generator.FindGenerator(0x9000'0000 + 9999), nullptr);
    EXPECT_EQ(m_generator.FindGenerator(0x9000'0000), nullptr);
}

TEST_F(MultistreamNack, AppliesItsSettingsToEveryGeneratorAndCreatesNoneForAnUnknownSsrc)
{
    const qrtp::test::CResilienceLogCapture log;
    // This is the value the generator was built with, so nothing changes and nothing is logged.
    m_generator.SetExpiration(1000);
    EXPECT_FALSE(log.Contains("SetExpiration"));
    // These three calls name an SSRC that has sent no packet. They must do nothing, since only
    // media packets may create a generator.
    m_generator.ClearUpTo(kSsrc, 5);
    m_generator.MarkRangeReceived(kSsrc, 1, 5, 0);
    m_generator.EnableIgnoreSingleLoss(kSsrc, true);
    EXPECT_EQ(m_generator.GeneratorCount(), 0u);

    m_generator.OnMediaPacket(kSsrc, 1, 0);
    m_generator.OnMediaPacket(kSsrc, 3, 0);
    // Set after the generator exists, so the empty collection at 150 shows that the new value
    // reaches generators already running.
    m_generator.SetExpiration(100);
    EXPECT_TRUE(log.Contains("MultistreamNackGenerator::SetExpiration, expirationMs=100"));
    m_generator.UpdateRtt(0, 0);
    EXPECT_EQ(m_generator.GetRtt(), MultistreamNackGenerator::kMinRttMs);
    m_generator.UpdateRtt(5000, 0);
    EXPECT_EQ(m_generator.GetRtt(), MultistreamNackGenerator::kMaxRttMs);
    EXPECT_EQ(Collect(10), kNacksCollected);
    EXPECT_EQ(Collect(150), kNothingToNack); // one round trip later it has expired
}

} // namespace
} // namespace rtx
