/*
 * Checks the arithmetic that limits a media stream by bitrate requests, each a total bitrate with
 * a per-packet overhead. Such a tuple is a line that falls as the packet rate grows, net = bitrate
 * - rate * overhead * 8, and the bounding set keeps the lines that are lowest somewhere. The first
 * tests call UpdateBoundingSet directly. The later ones go through the two handlers, one of which
 * collects requests while the other repeats its own until a notification answers it.
 */
#include "rtcp/tmmbr_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace qrtp {
namespace {

constexpr uint32_t kOwnSsrc = 0xAAAA0001;
constexpr uint32_t kPeerB = 0xB;
constexpr uint32_t kPeerD = 0xD;

// Takes the overhead before the SSRC, while the struct is filled with the SSRC first, so the
// values change places here.
TMMBRTuple Tuple(uint64_t bitrate, uint16_t overhead, uint32_t ssrc)
{
    return {bitrate, ssrc, overhead, 0};
}

// The interval starts at the packet rate from which the tuple is the limit and ends at the rate
// where its overhead uses up its whole bitrate.
struct Expected {
    uint64_t bitrate;
    uint16_t overhead;
    TMMBRInterval interval;
};

// Tuples and intervals are parallel lists. The size checks are ASSERTs because the loop indexes
// both by the expected size.
void ExpectSet(const TMMBRBoundingSet& set, const std::vector<Expected>& expected)
{
    ASSERT_EQ(set.tuples.size(), expected.size());
    ASSERT_EQ(set.intervals.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(set.tuples[i].bitrate, expected[i].bitrate) << i;
        EXPECT_EQ(set.tuples[i].overhead, expected[i].overhead) << i;
        EXPECT_EQ(set.intervals[i], expected[i].interval) << i;
    }
}

TEST(BoundingSetTest, KeepsTheTuplesThatLimitSomePacketRate)
{
    struct Case {
        const char* name;
        std::vector<TMMBRTuple> newTuples;
        std::vector<TMMBRTuple> previous;
        // The expected return value: whether at least one of the new tuples is in the resulting
        // set.
        bool newTupleIn;
        std::vector<Expected> set;
    };
    const uint64_t kHuge = std::numeric_limits<uint64_t>::max();
    // Divisions truncate. In the first case the lines cross at 200000 / (40 * 8) = 625 packets/s,
    // and the tuples end at 800000 / 480 = 1666 and 1000000 / 800 = 1250. In the third, 100 / (20
    // * 8) truncates to 0. In the fourth, 850000 replaces 900000 at the same overhead, and the
    // crossing is 150000 / 480 = 312.
    const std::vector<Case> cases = {
        {"two crossing lines",
         {Tuple(1000000, 100, kPeerD), Tuple(800000, 60, kPeerB)},
         {},
         true,
         {{800000, 60, {0, 1666}}, {1000000, 100, {625, 1250}}}},
        {"a higher bitrate with a lower overhead never limits",
         {Tuple(1000000, 40, 0xA)},
         {Tuple(800000, 60, kPeerB), Tuple(1000000, 100, kPeerD)},
         false,
         {{800000, 60, {0, 1666}}, {1000000, 100, {625, 1250}}}},
        // The lines cross at packet rate 0 after truncation: the first goes and the second limits from 0.
        {"the only tuple removed", {Tuple(800000, 40, 1), Tuple(800100, 60, 2)}, {}, true, {{800100, 60, {0, 1666}}}},
        {"one overhead keeps its lowest bitrate",
         {Tuple(900000, 100, 1), Tuple(700000, 40, 2), Tuple(850000, 100, 3)},
         {},
         true,
         {{700000, 40, {0, 2187}}, {850000, 100, {312, 1062}}}},
        // Beyond 2^63 a signed difference would turn negative and push out the lower line.
        {"a bitrate past 2^63 crosses beyond every packet rate",
         {Tuple(kHuge, 20, 2)},
         {Tuple(1000, 10, 1)},
         false,
         {{1000, 10, {0, 12}}}},
        {"an equal bitrate keeps the larger overhead",
         {Tuple(500000, 20, 1), Tuple(500000, 50, 2)},
         {},
         true,
         {{500000, 50, {0, 1250}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMMBRBoundingSet set;
        EXPECT_EQ(UpdateBoundingSet(kOwnSsrc, c.newTuples, c.previous, kTMMBRMaxPacketRate, set), c.newTupleIn);
        ExpectSet(set, c.set);
    }
}

// Without new tuples the function returns before it touches the output, so the previous tuples are
// not copied into it either.
TEST(BoundingSetTest, NoNewTupleChangesNothing)
{
    TMMBRBoundingSet set;
    set.tuples = {Tuple(5, 1, 1)};
    set.intervals = {{0, 1}};
    EXPECT_FALSE(UpdateBoundingSet(kOwnSsrc, {}, {Tuple(800000, 60, kPeerB)}, kTMMBRMaxPacketRate, set));
    ExpectSet(set, {{5, 1, {0, 1}}});
}

// The own tuple is in the set the first time. The second time its bitrate is higher and its
// overhead lower than the peer's, so it drops out, and reusing `set` shows that an earlier
// ownership is cleared.
TEST(BoundingSetTest, OwnerWhenTheOwnTupleLimits)
{
    TMMBRBoundingSet set;
    UpdateBoundingSet(kOwnSsrc, {Tuple(800000, 60, kOwnSsrc), Tuple(1000000, 100, kPeerD)}, {}, kTMMBRMaxPacketRate,
                      set);
    EXPECT_TRUE(set.owner);
    UpdateBoundingSet(kOwnSsrc, {Tuple(1000000, 40, kOwnSsrc), Tuple(800000, 60, kPeerB)}, {}, kTMMBRMaxPacketRate,
                      set);
    EXPECT_FALSE(set.owner);
}

TEST(TMMBRHandlerTest, AllowsTheNetBitrateOfTheLimitingTuple)
{
    TMMBR_Handler handler(kOwnSsrc);
    handler.HandleTMMBRTuples(kPeerB, {Tuple(800000, 60, kPeerB)});
    handler.HandleTMMBRTuples(kPeerD, {Tuple(1000000, 100, kPeerD)});
    ASSERT_EQ(handler.GetBoundingSet().size(), 2U);
    EXPECT_EQ(handler.GetMaxNetBitrate(0), 800000U);
    // At 500 packets/s the first tuple limits: 800000 - 500 * 60 * 8 = 560000. At 700, past the
    // crossing at 625, the second does: 1000000 - 700 * 100 * 8 = 440000.
    EXPECT_EQ(handler.GetMaxNetBitrate(500), 560000U);
    EXPECT_EQ(handler.GetMaxNetBitrate(700), 440000U);
    // Beyond the last tuple's own maximum the overhead stops growing.
    EXPECT_EQ(handler.GetMaxNetBitrate(5000), 1000000U - 100 * 1250 * 8);
}

TEST(TMMBRHandlerTest, ARequesterReplacesItsEarlierTuple)
{
    TMMBR_Handler handler(kOwnSsrc);
    handler.HandleTMMBRTuples(kPeerB, {Tuple(800000, 60, kPeerB)});
    handler.HandleTMMBRTuples(kPeerD, {Tuple(1000000, 100, kPeerD)});
    // B's new request has twice D's bitrate and less overhead, so it limits nowhere and D remains
    // alone. Had the earlier 800000 been kept beside it, the set would still hold two tuples.
    handler.HandleTMMBRTuples(kPeerB, {Tuple(2000000, 60, kPeerB)});
    const auto set = handler.GetBoundingSet();
    ASSERT_EQ(set.size(), 1U);
    EXPECT_EQ(set[0].ssrc, kPeerD);
    handler.HandleTMMBRTuples(kPeerB, {});
    EXPECT_EQ(handler.GetBoundingSet(), set);
}

TEST(TMMBRHandlerTest, TheOwnTupleJoinsTheSetOfRequests)
{
    TMMBR_Handler handler(kOwnSsrc);
    // 1000000 bit/s at 100 packets/s with overhead 125 is a net 900000.
    EXPECT_FALSE(handler.UpdateOwnTBR(900000, 100, 125));
    EXPECT_EQ(handler.GetOwnTBR(), 1000000U);
    EXPECT_FALSE(handler.UpdateOwnTBR(900000, 100, 125));

    // Against the own 1000000 with overhead 125, this line crosses at 200000 / (75 * 8) = 333
    // packets/s, before either tuple ends, so both stay in the set.
    handler.HandleTMMBRTuples(kPeerB, {Tuple(1200000, 200, kPeerB)});
    EXPECT_TRUE(handler.IsOwner());
    ASSERT_EQ(handler.GetBoundingSet().size(), 2U);

    // A lower own target is announced; a higher one while not owning is not.
    EXPECT_TRUE(handler.UpdateOwnTBR(500000, 100, 125));
    EXPECT_EQ(handler.GetBoundingSet().front().bitrate, 600000U);
    handler.Reset();
    EXPECT_TRUE(handler.GetBoundingSet().empty());
    // Reset drops the set but keeps the own target, which still limits: 600000 - 100 * 125 * 8 =
    // 500000.
    EXPECT_EQ(handler.GetMaxNetBitrate(100), 500000U);
}

TEST(TMMBNHandlerTest, RequestsUntilANotificationAnswers)
{
    TMMBN_Handler handler(kOwnSsrc);
    // The request holds the total bitrate: 810400 net plus 100 * 112 * 8 = 89600 of overhead gives
    // 900000. Returning true means that a request should be sent, and this goes on until a
    // notification names the own tuple.
    EXPECT_TRUE(handler.UpdateMyTBR(810400, 100, 112));
    EXPECT_EQ(handler.GetRequest().bitrate, 900000U);
    EXPECT_EQ(handler.GetRequest().overhead, 112);
    EXPECT_TRUE(handler.UpdateMyTBR(810400, 100, 112)) << "unanswered";

    handler.HandleTMMBNTuples(kPeerB, {Tuple(900000, 112, kOwnSsrc)});
    EXPECT_FALSE(handler.IsRequestOutstanding());
    EXPECT_TRUE(handler.IsOwner());
    EXPECT_FALSE(handler.UpdateMyTBR(810400, 100, 112)) << "answered and unchanged";
    EXPECT_TRUE(handler.UpdateMyTBR(700000, 100, 112));
    EXPECT_FALSE(handler.UpdateMyTBR(0, 100, 0)) << "nothing to request";
}

TEST(TMMBNHandlerTest, AnEmptyNotificationLeavesAnEmptyOwnedSet)
{
    TMMBN_Handler handler(kOwnSsrc);
    handler.HandleTMMBNTuples(kPeerB, {});
    EXPECT_TRUE(handler.GetBoundingSet().empty());
    // An empty notification counts as owned although no own tuple is listed.
    EXPECT_TRUE(handler.IsOwner());
}

TEST(TMMBRBaseTest, NetBitrateTakesTheWholeOverhead)
{
    // The overhead of 10 * 20 * 8 = 1600 exceeds the bitrate of 1000, so the result stops at 0
    // instead of wrapping. The last check asks the same of a product that does not fit in 64 bits.
    EXPECT_EQ(TMMBR_Base::GetNBRFromTmmbr(10, 20, 1000), 0U);
    EXPECT_EQ(TMMBR_Base::GetNBRFromTmmbr(100, 112, 900000), 810400U);
    // The ninth overhead bit counts.
    EXPECT_EQ(TMMBR_Base::GetNBRFromTmmbr(100, 256, 1000000), 1000000U - 204800);
    EXPECT_EQ(TMMBR_Base::GetNBRFromTmmbr(std::numeric_limits<uint64_t>::max(), 511, 1000), 0U);
}

} // namespace
} // namespace qrtp
