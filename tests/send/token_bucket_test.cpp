/*
 * These tests pin down the byte arithmetic of token buckets, the sharing of group buckets by key,
 * and the thresholds of the sending status. A bucket earns tokens with the virtual time, a query
 * reports the balance, and spending stores it after a cap. Buckets chain from stream to session to
 * group: a child offers no more than its parent has, and its spending is charged to the parent
 * too. The chain tests send packets through such trees and measure the rate, and a threaded test
 * spends from one parent while its settings change. The status tests pass their own tick values
 * and need no clock.
 */
#include "send/group_token_bucket.h"
#include "send/sending_status.h"
#include "send/token_bucket.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

// This is 320 bytes per millisecond: the initial 20 ms give 6400 tokens and the 40 ms cap gives
// 12800.
constexpr uint32_t kSessionRate = 320000;
constexpr int32_t kThreshold = CTokenBucket::kNoBorrowThreshold;
// One second at this rate equals the largest int32_t, which puts token counts at the edge of
// overflow.
constexpr uint32_t kLargestRate = std::numeric_limits<int32_t>::max();

class TokenBucket : public test::CVirtualClockTest {
protected:
    // Asks without borrowing from the parent. The answer is the stored balance plus what the time
    // since the last spending has earned.
    static int32_t Query(CTokenBucket& bucket) { return bucket.QueryAvailableTokensInByte(false, kThreshold); }
};

// After 100 ms the query still shows the whole credit, 8600 + 100 * 320 = 40600. Spending stores
// the credit and applies the cap, so even spending 0 bytes brings the balance down to 12800.
TEST_F(TokenBucket, CreditsTheElapsedTimeAndKeepsAtMostFortyMsWhenSpending)
{
    CTokenBucket bucket(kSessionRate);
    EXPECT_EQ(Query(bucket), 6400);
    AdvanceMs(10);
    EXPECT_EQ(Query(bucket), 9600);
    bucket.ConsumeTokens(1000);
    EXPECT_EQ(Query(bucket), 8600);

    AdvanceMs(100);
    EXPECT_EQ(Query(bucket), 8600 + 32000);
    bucket.ConsumeTokens(0);
    EXPECT_EQ(Query(bucket), 12800);
}

// The change stores 6400 + 100 * 320 = 38400 at the old rate, more than the 25600 that 40 ms at
// the new rate would allow. After it, 10 ms earn 6400 at 640 bytes per millisecond. Setting the
// same rate again leaves the balance as it was.
TEST_F(TokenBucket, ARateChangeCreditsTheOldRateWithoutTheCap)
{
    CTokenBucket bucket(kSessionRate);
    AdvanceMs(100);
    bucket.SetRateInBytePerSec(2 * kSessionRate);
    EXPECT_EQ(Query(bucket), 38400);
    AdvanceMs(10);
    EXPECT_EQ(Query(bucket), 38400 + 6400);
    bucket.SetRateInBytePerSec(2 * kSessionRate);
    EXPECT_EQ(Query(bucket), 38400 + 6400);
}

// 6400 - 10400 leaves a debt of 4000, and 10 ms earn back 3200 of it.
TEST_F(TokenBucket, ADebtStaysUntilEarnedOrReset)
{
    CTokenBucket bucket(kSessionRate);
    bucket.ConsumeTokens(10400);
    EXPECT_EQ(Query(bucket), -4000);
    AdvanceMs(10);
    EXPECT_EQ(Query(bucket), -800);
    // The time since the last spending still counts after a reset.
    bucket.ResetTokens();
    EXPECT_EQ(Query(bucket), 3200);
    AdvanceMs(100);
    EXPECT_EQ(Query(bucket), 35200);

    bucket.SetRateInBytePerSec(kSessionRate * 4);
    // A reset also cuts a surplus. The rate change has stored 35200 tokens, and the reset leaves
    // 20 ms at the new 1280 bytes per millisecond, which is 25600.
    bucket.ResetTokens();
    EXPECT_EQ(Query(bucket), 25600);
}

TEST_F(TokenBucket, AChildOffersAtMostItsParentsTokensAndCanBorrowThem)
{
    auto parent = std::make_shared<CTokenBucket>(150000); // 3000 tokens
    CTokenBucket child(500000);                           // 10000 tokens
    child.SetParentBucket(parent);
    EXPECT_EQ(Query(child), 3000);
    // The spending is charged to both levels, so the parent drops from 3000 to 2500 and still
    // limits the child.
    child.ConsumeTokens(500);
    EXPECT_EQ(child.QueryAvailableTokensInByte(false, kThreshold), 2500);
    EXPECT_EQ(Query(*parent), 2500);

    auto richParent = std::make_shared<CTokenBucket>(250000); // 5000 tokens
    CTokenBucket poorChild(25000);                            // 500 tokens
    poorChild.SetParentBucket(richParent);
    EXPECT_EQ(Query(poorChild), 500);
    // Borrowing starts when the child's own tokens are below the threshold. Its 500 are below
    // 1200, so it is offered the parent's 5000; in the next query 500 is not below 500, so it
    // keeps to its own.
    EXPECT_EQ(poorChild.QueryAvailableTokensInByte(true, 1200), 5000);
    EXPECT_EQ(poorChild.QueryAvailableTokensInByte(true, 500), 500);
    EXPECT_EQ(poorChild.QueryParentAvailableTokensInByte(false, kThreshold), 5000);
    EXPECT_EQ(poorChild.GetParentBurstSizeInByte(), 7500U);

    // This charges the parent alone: 5000 - 6000 = -1000. Asked for the parent's tokens, the child
    // reports a debt as 0, but its own offer is the smaller of 500 and -1000 and so turns
    // negative.
    poorChild.ConsumeParentTokens(6000);
    EXPECT_EQ(Query(*richParent), -1000);
    EXPECT_EQ(poorChild.QueryParentAvailableTokensInByte(false, kThreshold), 0);
    EXPECT_EQ(Query(poorChild), -1000);
    // The reset reaches the parent as well, whose debt goes back to 0.
    poorChild.ResetTokens();
    EXPECT_EQ(Query(*richParent), 0);

    CTokenBucket orphan(kSessionRate);
    EXPECT_EQ(orphan.QueryParentAvailableTokensInByte(false, kThreshold), 0);
    EXPECT_EQ(orphan.GetParentBurstSizeInByte(), 0U);
    EXPECT_EQ(orphan.GetParentBucket(), nullptr);
}

// 30 ms at 10000 bytes per second are 300 bytes, so the minimum of 1200 applies, and later the
// configured 1000. The discount is a plain factor and may be above 1: 320000 * 1.5 = 480000.
TEST_F(TokenBucket, ABurstIsAtLeastTheMinimumAndFollowsTheDiscount)
{
    CTokenBucket bucket(10000);
    EXPECT_EQ(bucket.GetBurstSizeInByte(30), 1200U);
    bucket.SetMinBurstSizeInByte(1000);
    EXPECT_EQ(bucket.GetBurstSizeInByte(30), 1000U);
    EXPECT_EQ(bucket.GetBurstSizeInByte(1000), 10000U);

    CTokenBucket discounted(kSessionRate);
    discounted.SetRateDiscount(0.6F);
    EXPECT_EQ(discounted.GetBurstSizeInByte(1000), 192000U);
    discounted.SetRateDiscount(1.5F);
    EXPECT_EQ(discounted.GetBurstSizeInByte(1000), 480000U);

    // Beyond 32 bits the rate stays at the largest one.
    CTokenBucket largest(std::numeric_limits<uint32_t>::max());
    // 40 ms of 4294967295 bytes per second, rounded down. 3000000000 doubled does not fit in 32
    // bits and ends at the same value, while a negative discount leaves just the minimum burst.
    EXPECT_EQ(largest.GetBurstSizeInByte(40), 171798691U);
    CTokenBucket doubled(3000000000U);
    doubled.SetRateDiscount(2.0F);
    EXPECT_EQ(doubled.GetBurstSizeInByte(40), 171798691U);
    doubled.SetRateDiscount(-1.0F);
    EXPECT_EQ(doubled.GetBurstSizeInByte(40), 1200U);

    // Fractions are dropped: 6029312 * 20 / 1000 is 120586.24.
    EXPECT_EQ(CTokenBucket::GetBytesInTime(6029312, 20), 120586);
    EXPECT_EQ(CTokenBucket::GetBytesInTime(6029312, 30), 180879);
    EXPECT_EQ(CTokenBucket::GetBytesInTime(6029312, 40), 241172);
}

// After 990 ms the earned 2126008810 fits in an int32_t, but together with the initial 42949672 it
// does not, so the query stops at the largest value. This is no overflow in the bucket's sense,
// and nothing is traced.
TEST_F(TokenBucket, AHugeRateNeitherWrapsNorStoresADebt)
{
    const test::CTraceCapture trace;
    constexpr int32_t kFortyMs = 85899345;
    CTokenBucket bucket(kLargestRate);
    AdvanceMs(990);
    EXPECT_EQ(Query(bucket), std::numeric_limits<int32_t>::max());
    bucket.ConsumeTokens(0);
    EXPECT_EQ(Query(bucket), kFortyMs);
    EXPECT_FALSE(trace.Contains("overflowed"));

    // From 1000 ms on, the earned amount alone passes the limit. That one query answers with 40 ms
    // worth of tokens and restarts the balance at 0, which the second query shows.
    for (const uint32_t idleMs : {1000, 2000}) {
        AdvanceMs(idleMs);
        EXPECT_EQ(Query(bucket), kFortyMs) << idleMs;
        // The query credits nothing: the tokens were restarted at 0.
        EXPECT_EQ(Query(bucket), 0) << idleMs;
    }
    // The traced 4294967296 is twice 2147483648, the nearest float to the rate of 2147483647.
    EXPECT_EQ(trace.Count("CTokenBucket::QueryAvailableTokensInByte, overflowed newGeneratedToken = 4294967296, "
                          "diff = 2000, m_rateInBytePerSec = 2147483647, m_rateDiscount = 1 [this="),
              1U);

    // Just short of the overflow, a rate change keeps a credit rather than a debt.
    CTokenBucket rtx(kLargestRate);
    // 985 ms earn about 2115271392, which still fits, and the initial burst pushes the sum over
    // the limit. The stored balance has to stay at the maximum and not wrap to a negative number.
    AdvanceMs(985);
    rtx.SetRateInBytePerSec(1000);
    EXPECT_EQ(Query(rtx), std::numeric_limits<int32_t>::max());
}

/// Sends 1200-byte packets from each leaf at every step while its bucket allows, as a pacer does.
uint64_t SendFor(const std::vector<std::shared_ptr<CTokenBucket>>& leaves, uint32_t durationMs, uint32_t stepMs,
                 std::vector<uint64_t>* perLeaf = nullptr)
{
    constexpr uint32_t kPacketBytes = 1200;
    std::vector<uint64_t> sent(leaves.size());
    for (uint32_t elapsedMs = 0; elapsedMs < durationMs; elapsedMs += stepMs) {
        for (size_t i = 0; i < leaves.size(); ++i) {
            // The packet size is compared as int32_t so that a debt counts as too little; as an
            // unsigned number it would look huge. A balance short of one packet stays in the
            // bucket for the next step.
            while (leaves[i]->QueryAvailableTokensInByte(false, kThreshold) >= int32_t{kPacketBytes}) {
                leaves[i]->ConsumeTokens(kPacketBytes);
                sent[i] += kPacketBytes;
            }
        }
        // Steps should stay below 40 ms, because spending discards credit beyond that and the
        // measured rate would fall.
        test::CVirtualTime::AdvanceMs(stepMs);
    }
    if (perLeaf)
        *perLeaf = sent;
    uint64_t total = 0;
    for (const uint64_t bytes : sent)
        total += bytes;
    return total;
}

class TokenBucketChain : public test::CVirtualClockTest {
protected:
    // The millisecond tick wraps during every run.
    TokenBucketChain() : CVirtualClockTest(test::BeforeTickWrapUs(3000)) {}

    // In a nested call the middle bucket is a temporary, so it lives on through the child that was
    // given it as parent.
    static std::shared_ptr<CTokenBucket> Under(const std::shared_ptr<CTokenBucket>& parent, uint32_t rate)
    {
        auto child = std::make_shared<CTokenBucket>(rate);
        child->SetParentBucket(parent);
        return child;
    }
};

// The narrowest level is the session in the first case, the stream in the second and the group in
// the third. The 1% tolerance covers the initial burst, since 20 ms in 10 s are 0.2%.
TEST_F(TokenBucketChain, ThreeLevelsHoldTheRateOfTheNarrowest)
{
    constexpr uint32_t kSeconds = 10;
    constexpr uint32_t kGroupRate = 6029312;
    const struct {
        uint32_t stream;
        uint32_t session;
        uint32_t group;
        uint32_t expected;
    } cases[] = {
        {1000000, kSessionRate, kGroupRate, kSessionRate},
        {200000, kSessionRate, kGroupRate, 200000},
        {1000000, kSessionRate, 100000, 100000},
    };
    for (const auto& rates : cases) {
        const auto group = std::make_shared<CTokenBucket>(rates.group);
        const auto stream = Under(Under(group, rates.session), rates.stream);
        const uint64_t sent = SendFor({stream}, kSeconds * 1000, 5);
        const double perSecond = static_cast<double>(sent) / kSeconds;
        EXPECT_NEAR(perSecond, rates.expected, rates.expected * 0.01) << rates.expected;
    }
}

// The two sessions together want 600000 from a group that has 500000. The leaves are set to
// 1000000 so that they never limit the result. The split depends on the order of the leaves,
// because SendFor() serves the first one first in every step.
TEST_F(TokenBucketChain, SessionsOfAGroupShareItsRate)
{
    constexpr uint32_t kSeconds = 10;
    constexpr uint32_t kGroupRate = 500000;
    const auto group = std::make_shared<CTokenBucket>(kGroupRate);
    const std::vector leaves{Under(Under(group, 300000), 1000000), Under(Under(group, 300000), 1000000)};
    std::vector<uint64_t> perLeaf;
    const double perSecond = static_cast<double>(SendFor(leaves, kSeconds * 1000, 5, &perLeaf)) / kSeconds;
    EXPECT_NEAR(perSecond, kGroupRate, kGroupRate * 0.01);
    // The first takes all that its session allows, the second what the group has left.
    EXPECT_NEAR(static_cast<double>(perLeaf[0]) / kSeconds, 300000, 3000);
    EXPECT_NEAR(static_cast<double>(perLeaf[1]) / kSeconds, 200000, 4000);
}

/// Time stands still, so every token that a bucket offers is one that it held from the start.
class TokenBucketThreads : public test::CVirtualClockTest {};

// Three children spend from one parent while another thread changes its rate, its discount and its
// sending status. With the clock standing still nothing is earned, so an offer above the initial
// burst would mean tokens made up by a race.
TEST_F(TokenBucketThreads, ChildrenOfOneParentSpendWhileItsRateAndDiscountChange)
{
    constexpr int kRounds = 2000;
    constexpr uint32_t kRateSteps = 7;
    constexpr uint32_t kRateStepBytes = 1000;
    const auto parent = std::make_shared<CTokenBucket>(kSessionRate);
    std::atomic<bool> spending{true};
    std::atomic<int32_t> mostOffered{std::numeric_limits<int32_t>::min()};
    std::atomic<uint32_t> spends{0};
    std::vector<std::jthread> children;
    for (int i = 0; i < 3; ++i) {
        children.emplace_back([&] {
            const auto child = std::make_shared<CTokenBucket>(kSessionRate);
            child->SetParentBucket(parent);
            for (int round = 0; round < kRounds; ++round) {
                const int32_t offered = child->QueryAvailableTokensInByte(round % 2 == 0, 1200);
                int32_t most = mostOffered.load();
                // Raises the shared maximum without a lock. A failed exchange reloads `most`, so
                // the loop ends when the value is stored or another thread has stored one at least
                // as high.
                while (offered > most && !mostOffered.compare_exchange_weak(most, offered)) {
                }
                if (offered > 0) {
                    child->ConsumeTokens(100);
                    ++spends;
                }
                if (round % 100 == 0)
                    child->ResetTokens();
            }
        });
    }
    std::atomic<uint32_t> lastRate{kSessionRate};
    std::atomic<float> lastDiscount{1.0F};
    std::jthread owner([&] {
        for (uint32_t round = 0; spending; ++round) {
            lastRate = kSessionRate + round % kRateSteps * kRateStepBytes;
            lastDiscount = round % 2 == 0 ? 0.6F : 1.0F;
            parent->SetRateInBytePerSec(lastRate);
            parent->SetRateDiscount(lastDiscount);
            // The need runs from 0 to 3999 and so crosses both thresholds of the status, at 1000
            // and at 3000.
            parent->SendingStatus().UpdateSendingStatus(round % 4000, round);
        }
    });
    // Clearing the vector joins the children, so the owner keeps changing settings until the last
    // of them is done. The flag must be cleared before the join below, or the owner's loop would
    // not end.
    children.clear();
    spending = false;
    owner.join();

    // No bucket ever held more than its first 20 ms at the highest rate, and the owner's last settings hold.
    const int64_t mostHeld =
        CTokenBucket::GetBytesInTime(kSessionRate + (kRateSteps - 1) * kRateStepBytes, CTokenBucket::kInitialBurstMs);
    EXPECT_LE(mostOffered.load(), mostHeld);
    EXPECT_GT(spends.load(), 0U);
    EXPECT_EQ(parent->GetRateInBytePerSec(), lastRate.load());
    EXPECT_EQ(parent->GetRateDiscount(), lastDiscount.load());
}

// Copies no more bytes than the key can hold but records `length` as given, so a test can make the
// length disagree with the text.
qqos::QoSGroupKey KeyOf(std::string_view text, uint32_t length)
{
    qqos::QoSGroupKey key;
    std::copy_n(text.begin(), std::min<size_t>(text.size(), key.key.size()), key.key.begin());
    key.length = length;
    return key;
}

TEST(GroupTokenBucket, IsSharedByTheSessionsOfOneKey)
{
    const std::string longKey(300, 'k');
    const auto first = GetGroupTokenBucket(KeyOf(longKey, 300));
    // Of the 300 characters 256 fit, so both keys hold the same bytes. The key of 255 characters
    // below differs in its last byte, which is zero.
    EXPECT_EQ(GetGroupTokenBucket(KeyOf(longKey, 256)), first);
    EXPECT_EQ(first->GetRateInBytePerSec(), kGroupBucketRate);
    EXPECT_NE(GetGroupTokenBucket(KeyOf(std::string(255, 'k'), 255)), first);
    // Both results live until the end of the expression, so the bucket is still held when the
    // second lookup asks for it.
    EXPECT_EQ(GetGroupTokenBucket(KeyOf("abc", 3)), GetGroupTokenBucket(KeyOf("abc", 3)));
    EXPECT_NE(GetGroupTokenBucket(KeyOf("abc", 3)), GetGroupTokenBucket(KeyOf("abd", 3)));
    // The key bytes alone name the group: the zeros behind a short key count, its length does not.
    using namespace std::string_view_literals;
    // The sv literals carry their length, so the zero inside the text is copied; a plain C string
    // would end at it.
    EXPECT_EQ(GetGroupTokenBucket(KeyOf("abc\0"sv, 4)), GetGroupTokenBucket(KeyOf("abc", 3)));
    EXPECT_EQ(GetGroupTokenBucket(KeyOf("abc", 0)), GetGroupTokenBucket(KeyOf("abc", 3)));
    EXPECT_NE(GetGroupTokenBucket(KeyOf("abc\0d"sv, 5)), GetGroupTokenBucket(KeyOf("abc", 3)));
}

// A call that ends leaves nothing of its pace to the next call of the same group: once no session holds the bucket,
// the next one starts afresh.
TEST(GroupTokenBucket, StartsAfreshOnceNoSessionHoldsIt)
{
    constexpr uint32_t kEndOfCallRate = 20'000;
    const qqos::QoSGroupKey key = KeyOf("a call before", 13);
    std::weak_ptr<CTokenBucket> ended;
    {
        const auto bucket = GetGroupTokenBucket(key);
        bucket->SetRateInBytePerSec(kEndOfCallRate);
        bucket->SetRateDiscount(0.5F);
        // The weak pointer does not keep the bucket alive. When `bucket` goes out of scope the
        // pointer expires, which shows that the group lookup holds no strong reference of its own.
        ended = bucket;
    }
    EXPECT_TRUE(ended.expired());
    const auto next = GetGroupTokenBucket(key);
    EXPECT_EQ(next->GetRateInBytePerSec(), kGroupBucketRate);
    EXPECT_EQ(next->GetRateDiscount(), 1.0F);
}

TEST(GroupTokenBucket, KeysAGroupByItsFirst256Bytes)
{
    std::array<uint8_t, 300> key{};
    // The multiplier 7 is odd, so the first 256 bytes are all different and a shifted or partial
    // copy cannot pass the comparison.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    const qqos::QoSGroupKey cut = MakeGroupKey(key.data(), key.size());
    EXPECT_EQ(cut.length, 256U);
    EXPECT_TRUE(std::equal(cut.key.begin(), cut.key.end(), key.begin()));

    const qqos::QoSGroupKey shortKey = MakeGroupKey(key.data(), 3);
    EXPECT_EQ(shortKey.length, 3U);
    EXPECT_EQ(shortKey.key[2], key[2]);
    EXPECT_TRUE(std::all_of(shortKey.key.begin() + 3, shortKey.key.end(), [](uint8_t byte) { return byte == 0; }));
    // Null data gives an empty key whatever length is passed with it.
    EXPECT_EQ(MakeGroupKey(nullptr, 5).length, 0U);
}

// A need above 1000 means behind and one above 3000 far behind. The way back to normal takes more
// than 5000 ms from behind and more than 10000 from far behind: after a reading at 10, tick 5010
// is too early and 5011 is enough. Across the wrap, 0xFFFFFF00 to 4000 is 256 + 4000 = 4256 ms,
// still within the 5000.
TEST(SendingStatus, StepsUpWithTheNeedAndBackOnlyAfterQuiet)
{
    const struct {
        std::vector<std::pair<uint32_t, uint32_t>> readings; // need, now
        uint32_t expected;
    } cases[] = {
        {{{1000, 10}}, CSendingStatus::STATE_NORMAL},
        {{{1001, 10}}, CSendingStatus::STATE_BEHIND},
        {{{3001, 10}}, CSendingStatus::STATE_FAR_BEHIND},
        {{{1001, 10}, {1000, 5010}}, CSendingStatus::STATE_BEHIND},
        {{{1001, 10}, {1000, 5011}}, CSendingStatus::STATE_NORMAL},
        {{{1001, 10}, {3001, 20}}, CSendingStatus::STATE_FAR_BEHIND},
        // A high reading after the expiry first returns to normal; the next one steps up again.
        {{{1001, 10}, {2000, 5011}}, CSendingStatus::STATE_NORMAL},
        {{{1001, 10}, {2000, 5011}, {2000, 5020}}, CSendingStatus::STATE_BEHIND},
        {{{3001, 10}, {0, 10010}}, CSendingStatus::STATE_FAR_BEHIND},
        {{{3001, 10}, {0, 10011}}, CSendingStatus::STATE_NORMAL},
        // Far behind never steps to behind, and readings above 1000 hold it.
        {{{3001, 10}, {2000, 9000}, {1500, 18000}, {0, 27000}}, CSendingStatus::STATE_FAR_BEHIND},
        {{{3001, 10}, {2000, 9000}, {0, 19001}}, CSendingStatus::STATE_NORMAL},
        // Across the wrap of the tick.
        {{{1001, 0xFFFFFF00}, {1000, 4000}}, CSendingStatus::STATE_BEHIND},
    };
    for (const auto& [readings, expected] : cases) {
        CSendingStatus status;
        for (const auto& [need, now] : readings)
            status.UpdateSendingStatus(need, now);
        // Reads the status at the tick of the last reading, so its age is 0 and staleness plays no
        // part in these cases.
        EXPECT_EQ(status.GetSendingStatus(readings.back().second), expected) << readings.size();
    }
}

// A state may be read up to 200 ms after its update: 1200 still shows it and 1201 does not. The
// stale read also stores the normal state, which is why asking again with the earlier tick 1100
// does not bring far behind back.
TEST(SendingStatus, AStaleStateReadsAsNormalAndStaysSo)
{
    const test::CTraceCapture trace;
    CSendingStatus status;
    status.UpdateSendingStatus(3001, 1000);
    EXPECT_EQ(status.GetSendingStatus(1200), CSendingStatus::STATE_FAR_BEHIND);
    EXPECT_EQ(status.GetSendingStatus(1201), CSendingStatus::STATE_NORMAL);
    EXPECT_EQ(status.GetSendingStatus(1100), CSendingStatus::STATE_NORMAL);
    EXPECT_TRUE(trace.Contains(kTraceInfo, "CSendingStatus::CSendingStatus::UpdateSendingStatus change state "
                                           "laststate=0 newstate=2 sendingNeedMs=3001 [this="));
    EXPECT_TRUE(trace.Contains(kTraceVerbose, "CSendingStatus::UpdateSendingStatus laststate=0 newstate=2"));
}

} // namespace
} // namespace qrtp
