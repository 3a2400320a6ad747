/*
 * Runs the same scenarios against a ring-based and a map-based NACK generator through their common
 * interface. Packets are added with explicit times, gaps in the numbers become losses, and a
 * collection returns those due for a request. Collecting also counts as requesting, so it uses up
 * a retry and starts the wait of one round trip. Where the two kinds differ by design, the
 * expected value is chosen by the test parameter; the last tests cover one kind alone.
 */
#include "resilience/map_nack_generator.h"
#include "resilience/nack_generator.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace rtx {
namespace {

using Seqs = std::vector<uint16_t>;

constexpr uint16_t kCapacity = 3000;
constexpr uint32_t kIdleResetMs = 3000;

enum class Kind { Ring, Map };

/// Both generators, set up as the multistream generator sets them up.
class NackGenerators : public testing::TestWithParam<Kind> {
protected:
    NackGenerators()
    {
        // The map gets only its capacity here and takes its idle time from its default.
        // StartsAfreshAfterSilence needs that default to match kIdleResetMs. The setters below go
        // through the interface, so both kinds run with equal settings.
        if (GetParam() == Kind::Ring)
            m_generator = std::make_unique<CNackGenerator>(kCapacity, kIdleResetMs);
        else
            m_generator = std::make_unique<NackGenerator>(NackGeneratorConfig{.capacity = kCapacity});
        m_generator->SetMaxRetry(10);
        m_generator->SetExpiration(1000);
        m_generator->SetOutOfOrderWait(10);
        m_generator->SetIgnoreSingleLossThresholdMs(0);
        m_generator->SetRtt(20);
    }

    // Returns true when the generator takes the number for one it has already seen, and false for
    // a new packet or an awaited repair.
    bool Add(uint16_t seq, uint32_t nowMs) { return m_generator->AddSeq(seq, nowMs); }

    Seqs Collect(uint32_t nowMs)
    {
        // Starts with a stray number in the list, so the expectations also prove that the
        // generator clears what it is given.
        Seqs out{42};
        m_generator->GetRtxNackSeqs(out, nowMs);
        return out;
    }

    std::unique_ptr<INackGenerator> m_generator;
};

INSTANTIATE_TEST_SUITE_P(, NackGenerators, testing::Values(Kind::Ring, Kind::Map),
                         [](const auto& kind) { return kind.param == Kind::Ring ? "Ring" : "Map"; });

TEST_P(NackGenerators, RequestsALossAfterTheWaitThenOncePerRoundTripUntilTheRetriesRunOut)
{
    m_generator->SetRtt(50);
    EXPECT_FALSE(Add(100, 1000));
    EXPECT_FALSE(Add(103, 1000));
    EXPECT_EQ(Collect(1009), Seqs{});
    EXPECT_EQ(Collect(1010), (Seqs{101, 102}));
    EXPECT_EQ(Collect(1059), Seqs{});
    uint32_t requests = 1;
    // Requests go out at 1010, 1060 and so on up to 1460, which is 1010 + 9 * 50 and the tenth.
    // The loop ends before the losses reach their expiration of 1000 ms, so only the retry limit
    // can have stopped them.
    for (uint32_t nowMs = 1060; nowMs < 2000; nowMs += 10) {
        if (!Collect(nowMs).empty())
            ++requests;
    }
    EXPECT_EQ(requests, 10u);
    uint32_t timeouts = 0;
    uint32_t retryExceeded = 0;
    m_generator->GetDropStats(timeouts, retryExceeded);
    EXPECT_GT(retryExceeded, 0u);
}

TEST_P(NackGenerators, StopsRequestingAtTheExpiration)
{
    m_generator->SetRtt(100);
    m_generator->SetExpiration(500);
    Add(1, 0);
    Add(3, 0);
    std::vector<uint32_t> requestTimes;
    for (uint32_t nowMs = 0; nowMs <= 1000; nowMs += 10) {
        if (!Collect(nowMs).empty())
            requestTimes.push_back(nowMs);
    }
    // The next request would be due at 510, past the expiration of 500. Five requests are well
    // under the ten allowed, so the drop counts as a timeout and not as exceeded retries.
    EXPECT_EQ(requestTimes, (std::vector<uint32_t>{10, 110, 210, 310, 410}));
    uint32_t timeouts = 0;
    uint32_t retryExceeded = 0;
    m_generator->GetDropStats(timeouts, retryExceeded);
    EXPECT_GT(timeouts, 0u);
    EXPECT_EQ(retryExceeded, 0u);
}

TEST_P(NackGenerators, ListsLossesOldestFirstAcrossTheWrap)
{
    Add(65533, 0);
    Add(2, 0);
    EXPECT_EQ(m_generator->GetSeqRecordTime(65535), 0);
    EXPECT_EQ(Collect(10), (Seqs{65534, 65535, 0, 1}));
    // One step over the wrap is no loss.
    Add(3, 20);
    // Late packets from both sides of the wrap fill their own gaps, which leaves one loss before
    // it and one after it.
    Add(65535, 20);
    Add(0, 20);
    EXPECT_EQ(Collect(100), (Seqs{65534, 1}));
}

TEST_P(NackGenerators, TellsWhichPacketsWereSeenBefore)
{
    const qrtp::test::CResilienceLogCapture log;
    Add(10, 0);
    Add(13, 0);
    EXPECT_FALSE(Add(11, 30)); // the repair
    EXPECT_TRUE(Add(11, 40));  // a second copy of it
    EXPECT_TRUE(Add(13, 40));  // a copy of the newest
    EXPECT_EQ(Collect(50), Seqs{12});
    if (GetParam() == Kind::Ring) {
        // The step from the newest number to its own copy is 0, which the ring reports through its
        // assertion. The repair and its second copy must not trigger it.
        EXPECT_EQ(log.Count("Assert failed: gap > 0"), 1u);
    }

    m_generator->ClearUpTo(13);
    EXPECT_EQ(Collect(200), Seqs{});
    // Once cleared, 12 is no longer awaited, so its late arrival is taken for a packet seen
    // before.
    EXPECT_TRUE(Add(12, 210));
}

TEST_P(NackGenerators, TakesAMarkedRangeAsReceived)
{
    Add(10, 0);
    Add(20, 0);
    // Both ends of the range belong to it: 12 and 15 are gone from the list below, 11 and 16
    // remain.
    m_generator->MarkRangeReceived(12, 15, 5);
    EXPECT_EQ(Collect(20), (Seqs{11, 16, 17, 18, 19}));
}

TEST_P(NackGenerators, StartsAfreshAfterSilence)
{
    Add(10, 0);
    // A gap of 2999 ms is one short of the limit, so the history stays and 11 counts as lost. The
    // next packet comes exactly 3000 ms later and starts anew, so the jump from 12 to 500 is no
    // loss.
    Add(12, kIdleResetMs - 1);
    EXPECT_EQ(Collect(kIdleResetMs + 9), Seqs{11});
    Add(500, 2 * kIdleResetMs - 1);
    EXPECT_EQ(Collect(2 * kIdleResetMs + 100), Seqs{});
}

TEST_P(NackGenerators, LeavesOutAnIsolatedLossOnlyWhenAsked)
{
    m_generator->SetIgnoreSingleLossThresholdMs(200);
    m_generator->SetRtt(100);
    Add(1, 0);
    Add(3, 0); // 2 is a lone loss
    Add(6, 0); // 4 and 5 are not
    Add(7, 0);
    m_generator->EnableIgnoreSingleLoss(true);
    // The age of 50 plus the round trip of 100 is still under the threshold of 200, so the lone
    // loss is requested too.
    EXPECT_EQ(Collect(50), (Seqs{2, 4, 5}));
    // Empty because only 50 ms of the round trip have passed since the last request, not because
    // losses were left out.
    EXPECT_EQ(Collect(100), (Seqs{}));
    // Its age plus the round trip reaches the threshold. The ring looks only at the next number, so it also
    // takes the last loss of a run for a lone one.
    const Seqs burst = GetParam() == Kind::Ring ? Seqs{4} : Seqs{4, 5};
    EXPECT_EQ(Collect(150), burst);
    EXPECT_EQ(m_generator->GetIgnoredSingleLossCount(), GetParam() == Kind::Ring ? 2u : 1u);
    EXPECT_EQ(Collect(300), burst);

    m_generator->EnableIgnoreSingleLoss(false);
    Add(9, 300);
    Seqs withLone = burst;
    withLone.push_back(8);
    // At an age of 150 plus 100 the lone 8 would be left out if the option were still on. Turning
    // it off does not bring back 2, which was already given up.
    EXPECT_EQ(Collect(450), withLone);
}

TEST_P(NackGenerators, FollowsAFarJumpForwardOnlyOnItsThirdPacket)
{
    Add(100, 0);
    Add(102, 0);
    // 3110 lies further ahead than the window is wide. Two such packets leave the old state alone,
    // so 101 is still requested. The third, 3112, moves the window there and drops 101; after it
    // only 3113 is missing.
    const uint16_t far = 100 + kCapacity + 10;
    EXPECT_FALSE(Add(far, 10));
    EXPECT_FALSE(Add(far + 1, 10));
    EXPECT_EQ(Collect(20), Seqs{101});
    EXPECT_FALSE(Add(far + 2, 30));
    Add(far + 4, 30);
    EXPECT_EQ(Collect(40), Seqs{far + 3});
}

TEST_P(NackGenerators, HandlesAFarJumpBackwardByItsKind)
{
    Add(10'000, 0);
    Add(10'002, 0);
    const uint16_t far = 10'000 - kCapacity - 10;
    Add(far, 10);
    Add(far + 1, 10);
    Add(far + 2, 10);
    Add(far + 4, 10);
    // The ring ignores old abnormal numbers; the map restarts at the confirming one.
    EXPECT_EQ(Collect(100), GetParam() == Kind::Ring ? Seqs{10'001} : Seqs{far + 3});
}

TEST_P(NackGenerators, TreatsALateNumberItGaveUpOnByItsKind)
{
    m_generator->SetExpiration(100);
    Add(1, 0);
    Add(3, 0);
    EXPECT_EQ(Collect(50), Seqs{2});
    EXPECT_EQ(Collect(200), Seqs{});
    // The map has forgotten it and takes it for a copy; the ring still knows it is missing.
    EXPECT_EQ(Add(2, 210), GetParam() == Kind::Map);
}

TEST(MapNackGenerator, ReopensTheNumbersBeforeItsWindowForALatePacket)
{
    NackGenerator generator({.capacity = kCapacity, .outOfOrderWait = 10});
    generator.SetRtt(20);
    generator.AddSeq(100, 0);
    generator.AddSeq(101, 0);
    // 96 is older than the first packet seen, yet new. Accepting it turns 97 to 99 into losses,
    // which count from time 5 and are due after the wait of 10.
    EXPECT_FALSE(generator.AddSeq(96, 5));
    Seqs out;
    generator.GetRtxNackSeqs(out, 20);
    EXPECT_EQ(out, (Seqs{97, 98, 99}));
}

TEST(MapNackGenerator, KeepsItsMapBoundedUnderAnyLoss)
{
    NackGenerator generator({.capacity = kCapacity});
    uint16_t seq = 0;
    for (uint32_t i = 0; i < 20'000; ++i) {
        // Steps of 1 to 7 lose three numbers in four on average and pass the 16-bit wrap. Nothing
        // is collected, so the bound must hold through adding alone.
        seq = static_cast<uint16_t>(seq + 1 + i % 7);
        generator.AddSeq(seq, i);
        EXPECT_LE(generator.MissingCount(), 2u * kCapacity);
    }
    EXPECT_GT(generator.GetBelowWindowCount(), 0u);
}

TEST(RingNackGenerator, GivesTheUntouchedRetryHistogram)
{
    // The histogram has its full set of buckets even for a generator with no capacity. The last
    // one reaches up to INT16_MAX, so high retry counts have a place too.
    const CNackGenerator generator(0, kIdleResetMs);
    const auto& histogram = generator.GetRetryHistogram();
    ASSERT_EQ(histogram.size(), 12u);
    EXPECT_EQ(histogram.front(), (RetryBucket{-1, 0, 0}));
    EXPECT_EQ(histogram.back(), (RetryBucket{10, INT16_MAX, 0}));
}

} // namespace
} // namespace rtx
