/*
 * Tests the object pool, the SSRC registry, the failure notifier and the checked memory functions.
 * Expected totals are worked out from the number of calls made, and threads are joined before the
 * totals are read. The SSRC registry is shared by the whole process, so each test that uses it
 * gives back the values it took; otherwise a later test could find them in use.
 */
#include "base/object_pool.h"
#include "base/safe_memory.h"
#include "base/ssrc_registry.h"
#include "base/state_notifier.h"
#include "qrtp/ssrc.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

// `owner` lets an item hold a reference to the pool it came from. Reset must let go of it, or a
// kept item would keep its own pool alive.
struct Item {
    void Reset()
    {
        value = 0;
        owner.reset();
    }

    int value = 0;
    std::shared_ptr<MMObjectManager<Item>> owner;
};

TEST(ObjectPool, KeepsOneLessThanItsCapacityAndResetsWhatItKeeps)
{
    const test::CTraceCapture trace;
    {
        MMObjectManager<Item> pool("items", 4);
        std::vector<Pooled<Item>> items;
        // Capacity 4 means three kept objects. Five are allocated; on return three are enqueued
        // and two deleted. `again` dequeues one and enqueues it at the end of the scope, which
        // gives new 5, del 2, enq 4 and deq 1.
        for (int i = 0; i < 5; ++i)
            items.emplace_back(pool.Get())->value = 7;
        const Item* first = items[0].get();
        for (auto& item : items)
            item.reset();

        const auto again = pool.Get();
        // The first object returned is the first handed out again, and its 7 has been reset.
        EXPECT_EQ(again.get(), first);
        EXPECT_EQ(again->value, 0);
        // Made with plain new, this object belongs to no pool, so its deletion must not show in
        // the counts below.
        const Pooled<Item> withoutPool(new Item);
    }
    // Checked after the scope has closed, because the fourth enqueue happens as `again` is
    // destroyed.
    EXPECT_TRUE(
        trace.Contains(kTraceDetail, "name=items, obj_count=3, new_count=5, del_count=2, enq_count=4, deq_count=1"));
}

TEST(ObjectPool, AHandleOutlivesThePoolsLastOwnerEvenWhenItsResetDropsThatOwner)
{
    auto pool = std::make_shared<MMObjectManager<Item>>("items", 4);
    const std::weak_ptr watch = pool;
    auto survivor = pool->Get();
    auto holder = pool->Get();
    // The last owner of the pool now sits inside one of the pool's own objects.
    holder->owner = std::move(pool);

    // Returning the object runs Reset, which drops that last owner while the return is still under
    // way.
    holder.reset();
    EXPECT_TRUE(watch.expired());
    // This object comes back after the last owner has gone. There is nothing to compare: the step
    // passes if it does no harm, which a memory checker shows best.
    survivor.reset();
}

TEST(ObjectPool, NeverGivesOneObjectToTwoThreads)
{
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kRounds = 5000;
    // Two objects are kept for four threads, so both allocating and reusing can occur.
    MMObjectManager<Item> pool("items", 3);
    std::vector<std::jthread> threads;
    for (uint32_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // A new or reset item holds 0, so the increment gives 1. An item shared by two threads
            // could show 2. The handle lasts until the comparison is done, then returns the item.
            for (uint32_t round = 0; round < kRounds; ++round)
                ASSERT_EQ(++pool.Get()->value, 1);
        });
    }
    // Destroying a jthread joins it, so the counters are final when read.
    threads.clear();

    const PoolCounters counters = pool.Counters();
    // Each of the 20,000 rounds gets an object once, allocated or dequeued, and gives it back
    // once, enqueued or deleted.
    EXPECT_EQ(counters.allocated + counters.dequeued, kThreads * kRounds);
    EXPECT_EQ(counters.deleted + counters.enqueued, kThreads * kRounds);
}

TEST(Ssrc, ThreadsDrawDistinctValuesThatStayReservedUntilGivenBack)
{
    std::array<std::array<uint32_t, 500>, 4> drawn{};
    {
        std::vector<std::jthread> threads;
        // Each thread fills a row of its own, so the array needs no lock.
        for (auto& ssrcs : drawn)
            threads.emplace_back([&ssrcs] { std::generate(ssrcs.begin(), ssrcs.end(), GenerateSSRC); });
    }
    std::set<uint32_t> distinct;
    for (const auto& ssrcs : drawn)
        distinct.insert(ssrcs.begin(), ssrcs.end());
    // Four threads draw 500 values each; a value drawn twice would make the set smaller than 2000.
    EXPECT_EQ(distinct.size(), 2000U);
    EXPECT_FALSE(distinct.contains(0));

    for (const uint32_t ssrc : distinct) {
        // Registering fails while the drawn value is reserved and works once it is removed. The
        // last removal leaves the registry as it was.
        ASSERT_FALSE(RegisterGeneratedSSRC(ssrc));
        RemoveSSRC(ssrc);
        ASSERT_TRUE(RegisterGeneratedSSRC(ssrc));
        RemoveSSRC(ssrc);
    }
}

TEST(Ssrc, DrawsAgainForZeroAndForTakenValuesAndGivesUpAfterAThousandDraws)
{
    constexpr uint32_t kRemote = 11;
    constexpr uint32_t kReserved = 12;
    constexpr uint32_t kFree = 13;
    ASSERT_TRUE(RegisterSSRCInUse(kRemote));
    ASSERT_TRUE(RegisterGeneratedSSRC(kReserved));

    const std::vector<uint32_t> candidates = {0, kRemote, kReserved, kFree};
    size_t drawn = 0;
    // Three candidates are refused in turn and the fourth is taken. A fifth draw would make `at`
    // throw.
    EXPECT_EQ(GenerateSSRCFrom([&] { return candidates.at(drawn++); }), kFree);
    EXPECT_EQ(drawn, candidates.size());

    // kFree belongs in this list because the draw above reserved it. A source that yields nothing
    // usable ends in 0, the value that is never a valid draw.
    for (const uint32_t only : {uint32_t{0}, kRemote, kReserved, kFree}) {
        int draws = 0;
        EXPECT_EQ(GenerateSSRCFrom([&] {
                      ++draws;
                      return only;
                  }),
                  0U)
            << only;
        EXPECT_EQ(draws, 1000) << only;
    }

    UnregisterSSRCInUse(kRemote);
    RemoveSSRC(kReserved);
    RemoveSSRC(kFree);
}

TEST(Ssrc, AProcessWideReleaseLeavesAnSsrcThatAnOwnerStillHolds)
{
    constexpr uint32_t kRemote = 43;
    auto owner = std::make_unique<CSSRCInUseSet>();
    ASSERT_TRUE(owner->Register(kRemote));
    // False means that the SSRC was in use already, yet the call still leaves a process-wide note
    // beside the owner's hold. The next line takes back that note alone.
    EXPECT_FALSE(RegisterSSRCInUse(kRemote));
    UnregisterSSRCInUse(kRemote);
    EXPECT_TRUE(IsSSRCInUse(kRemote));
    UnregisterSSRCInUse(kRemote);
    EXPECT_TRUE(IsSSRCInUse(kRemote)) << "nothing more to give back";
    owner.reset();
    EXPECT_FALSE(IsSSRCInUse(kRemote));

    // The same two holds, released in the other order: now the owner lets go first and the
    // process-wide note keeps the SSRC in use.
    CSSRCInUseSet later;
    ASSERT_TRUE(later.Register(kRemote));
    EXPECT_FALSE(RegisterSSRCInUse(kRemote));
    later.Unregister(kRemote);
    EXPECT_TRUE(IsSSRCInUse(kRemote)) << "still noted process-wide";
    UnregisterSSRCInUse(kRemote);
    EXPECT_FALSE(IsSSRCInUse(kRemote));
}

TEST(Ssrc, RemoteSendersAreKeptApartFromLocalOnes)
{
    EXPECT_TRUE(RegisterSSRCInUse(42));
    EXPECT_FALSE(RegisterSSRCInUse(42));
    // RemoveSSRC gives back locally generated values, so a remote sender with the same number
    // stays registered.
    RemoveSSRC(42);
    EXPECT_TRUE(IsSSRCInUse(42));
    UnregisterSSRCInUse(42);
    EXPECT_FALSE(IsSSRCInUse(42)) << "a second registration changed nothing";
}

TEST(StateNotifier, ReportsTheFirstFailureEveryPeriodAndTheEnd)
{
    std::string events;
    const auto note = [&events](const char* what) {
        return [&events, what](uint32_t count) { events += what + std::to_string(count) + " "; };
    };
    const auto begin = [&events] { events += "begin "; };
    CStateNotificationManager manager(2);
    // There is no notifier at index 0 yet, so this failure is not counted: the end below reports
    // 1200, not 1201.
    manager.Notify(0, true);
    manager.GetOrCreateNotifier(0, begin, note("end"), note("at"), 500);
    // The notifier exists, so these arguments are ignored. A period of 1 would otherwise report
    // each failure.
    manager.GetOrCreateNotifier(0, nullptr, nullptr, nullptr, 1);
    manager.GetOrCreateNotifier(1, nullptr, note("other"), note("never"), 0);

    // A success with no failure before it reports nothing.
    manager.Notify(0, false);
    for (int i = 0; i < 1200; ++i)
        manager.Notify(0, true);
    manager.Notify(1, true);
    // The first success at index 0 reports the end with its count and the second is silent. Index
    // 1 ends after one failure; its period of 0 gave no periodic report.
    for (const uint32_t index : {0, 0, 1})
        manager.Notify(index, false);
    // After an end, the next failure counts as a first one again.
    manager.Notify(0, true);
    EXPECT_EQ(events, "begin at500 at1000 end1200 other1 begin ");

    const test::CTraceCapture trace;
    // With two notifiers the valid indexes are 0 and 1. Both calls with 2 are refused with a
    // trace, and the second returns null.
    manager.Notify(2, true);
    EXPECT_EQ(manager.GetOrCreateNotifier(2, nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(trace.Count("QRTP_ASSERT failed: index < m_maxCount"), 2U);
}

TEST(StateNotifier, CountsEveryFailureOfThreadsThatShareIt)
{
    constexpr uint32_t kThreads = 3;
    constexpr uint32_t kFailuresPerThread = 20'000;
    constexpr uint32_t kPeriod = 1000;
    std::atomic<int> firsts = 0;
    std::atomic<int> periodics = 0;
    std::atomic<uint32_t> cleared = 0;
    CStateNotificationManager manager(1);
    {
        std::vector<std::jthread> threads;
        for (uint32_t i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                for (uint32_t failure = 0; failure < kFailuresPerThread; ++failure) {
                    // All threads race to create the one notifier. Whichever wins, the callbacks
                    // refer to the same three atomics.
                    manager.GetOrCreateNotifier(
                        0, [&] { ++firsts; }, [&](uint32_t count) { cleared = count; }, [&](uint32_t) { ++periodics; },
                        kPeriod);
                    manager.Notify(0, true);
                }
            });
        }
    }
    // The only success comes after the threads are joined. An earlier one would end the run and
    // split the count.
    manager.Notify(0, false);
    EXPECT_EQ(firsts, 1);
    // 60,000 failures with a period of 1000 make 60 reports.
    EXPECT_EQ(periodics, kThreads * kFailuresPerThread / kPeriod);
    EXPECT_EQ(cleared, kThreads * kFailuresPerThread);
}

TEST(SafeMemory, RefusesWhatWouldLeaveTheBufferAndSaysWhy)
{
    constexpr size_t kHuge = SIZE_MAX;
    char text[] = "abcdefgh";
    int diff = 0;
    // A null complaint means that the call must succeed. An over-long memset_s still fills the
    // buffer up to smax, whereas a refused memcpy_s writes nothing. Overlap is judged against the
    // whole destination size: copying one byte from text + 6 is refused because the destination is
    // given as 8 bytes. Copying a buffer onto itself is allowed.
    const struct {
        std::function<int()> call;
        const char* complaint;
        const char* textAfter;
    } cases[] = {
        {[&] { return safe::memset_s(text, 4, 'x', 2); }, nullptr, "xxcdefgh"},
        {[&] { return safe::memset_s(text, 4, 'x', 8); }, "memset_s: n exceeds smax", "xxxxefgh"},
        {[&] { return safe::memset_s(text, 4, 'x', kHuge); }, "memset_s: n exceeds max", "xxxxefgh"},
        {[&] { return safe::memset_s(text, kHuge, 'x', 1); }, "memset_s: smax exceeds max", "abcdefgh"},
        {[&] { return safe::memset_s(nullptr, 4, 'x', 1); }, "memset_s: s is null", "abcdefgh"},
        {[&] { return safe::memcpy_s(text, 4, text + 4, 4); }, nullptr, "efghefgh"},
        {[&] { return safe::memcpy_s(text, 4, text, 4); }, nullptr, "abcdefgh"},
        {[&] { return safe::memcpy_s(text, 2, "123", 3); }, "memcpy_s: n exceeds dmax", "abcdefgh"},
        {[&] { return safe::memcpy_s(text + 1, 4, text, 2); }, "memcpy_s: overlap undefined", "abcdefgh"},
        {[&] { return safe::memcpy_s(text, 8, text + 6, 1); }, "memcpy_s: overlap undefined", "abcdefgh"},
        {[&] { return safe::memcmp_s(text, 2, "abc", 3, &diff); }, "memcmp_s: n exceeds max", "abcdefgh"},
        {[&] { return safe::memcmp_s(text, 2, "abc", 0, &diff); }, "memcmp_s: n is 0", "abcdefgh"},
    };
    for (const auto& [call, complaint, textAfter] : cases) {
        // sizeof counts the terminator, so nine bytes are restored before each case.
        std::copy_n("abcdefgh", sizeof text, text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(), complaint ? EINVAL : 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  complaint ? std::string("DATA INCONSISTENCY/DATA CORRUPTION: (22) ") + complaint + "\n" : "");
        EXPECT_STREQ(text, textAfter);
    }
    // `diff` began at 0, so a refused compare wrote the -1; a caller who ignores the error does
    // not read equality.
    EXPECT_EQ(diff, -1);
    EXPECT_EQ(safe::memcmp_s(text, 8, "abb", 3, &diff), 0);
    // 'c' against 'b' in the third byte decides; just the sign is checked.
    EXPECT_GT(diff, 0);
}

} // namespace
} // namespace qrtp
