/*
 * Checks the CCmTimerWrapperID timers, mostly under a virtual clock that a test moves forward
 * itself, so that a log of ticks and their times can be compared exactly. Ticker joins a timer
 * with the sink it calls and counts the ticks, while the TimerTest fixture supplies two threads
 * and the shared log. Cases that need real time switch the virtual clock off or do without the
 * fixture, and then wait on a latch or a counter instead of advancing.
 */
#include "support/virtual_clock.h"
#include "util/timer.h"

#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace qrtp::test {
namespace {

CCmThreadPtr NewThread()
{
    CCmThreadPtr thread;
    EXPECT_EQ(CreateUserTaskThread("test", thread), CM_OK);
    return thread;
}

// Puts the whole span into the microseconds and leaves the carry into seconds to CCmTimeValue;
// Ms(1500) passes {0, 1500000}. A negative span stays negative, which the test of refused
// arguments uses.
CCmTimeValue Ms(int64_t milliseconds)
{
    return {0, milliseconds * 1000};
}

/// A timer that runs a function.
struct Ticker : CCmTimerWrapperIDSink {
    explicit Ticker(std::function<void()> onTick = [] {}) : action(std::move(onTick)) {}

    void OnTimer(CCmTimerWrapperID* fired) override
    {
        EXPECT_EQ(fired, &timer);
        // Counted before the action runs, so an action sees its own tick included, and another
        // thread that sees the count rise may still find the action running.
        ++ticks;
        action();
    }

    // A count of 0 sets no limit on the ticks.
    void Start(const CCmThreadPtr& thread, int64_t intervalMs, uint32_t count = 0)
    {
        EXPECT_EQ(timer.ScheduleInThread(thread.get(), this, Ms(intervalMs), count), CM_OK);
    }

    std::function<void()> action;
    std::atomic<int> ticks{0};
    // Declared last and so destroyed first, while the action and the counter that a tick uses
    // still exist.
    CCmTimerWrapperID timer;
};

class TimerTest : public CVirtualClockTest {
protected:
    /// Not locked: the virtual clock runs one thread at a time.
    void Note(const std::string& what) { m_log += what + "@" + std::to_string(NowMs() - m_startMs) + " "; }

    const uint32_t m_startMs = NowMs();
    // Created before m_second by the order of declaration; the test of turns by age needs m_first
    // to be the older thread.
    const CCmThreadPtr m_first = NewThread();
    const CCmThreadPtr m_second = NewThread();
    std::string m_log;
};

TEST_F(TimerTest, TicksOnItsOwnThreadAtEveryDeadline)
{
    Ticker endless([&] { EXPECT_TRUE(m_first->IsCurrent()); });
    Ticker counted([&] { Note("c"); });
    endless.Start(m_first, 20);
    counted.Start(m_second, 500, 3);

    // The 500th tick is due at 500 * 20 = 10000 ms, so one microsecond short of it there are 499.
    AdvanceUs(9'999'999);
    EXPECT_EQ(endless.ticks, 499);
    AdvanceUs(1);
    EXPECT_EQ(endless.ticks, 500);
    EXPECT_EQ(m_log, "c@500 c@1000 c@1500 ");
    EXPECT_EQ(NowMs() - m_startMs, 10000U);
}

TEST_F(TimerTest, ThreadsTakeTurnsByDeadlineThenAge)
{
    Ticker young([&] { Note("y"); });
    Ticker old([&] { Note("o"); });
    Ticker later([&] { Note("l"); });
    young.Start(m_second, 10);
    old.Start(m_first, 30);
    later.Start(m_first, 15);

    AdvanceMs(40);
    // All three timers are due at 30 ms. The older thread m_first goes first although young was
    // started before its timers, and within m_first old precedes later, which was armed again only
    // at 15 ms.
    EXPECT_EQ(m_log, "y@10 l@15 y@20 o@30 l@30 y@30 y@40 ");
}

TEST_F(TimerTest, WorkThatATickCausesRunsAfterItAndBeforeTimeMovesOn)
{
    Ticker oneShot([&] { Note("shot"); });
    Ticker source([&] {
        RunInCmThread(m_second, [&] {
            RunInCmThread(m_first, [&] { Note("back"); });
            // Schedule names no thread and works here inside m_second's work; from the test's own
            // thread it gets CM_ERROR_NOT_AVAILABLE, as a test below shows. Armed at 10 ms, it
            // ticks at 13.
            oneShot.timer.Schedule(&oneShot, Ms(3), 1);
            Note("posted");
        });
        // Offers m_second a chance to run the posted work early; the log must still show the tick
        // first.
        std::this_thread::yield();
        Note("tick");
    });
    source.Start(m_first, 10);

    AdvanceMs(25);
    EXPECT_EQ(m_log, "tick@10 posted@10 back@10 shot@13 tick@20 posted@20 back@20 shot@23 ");
}

TEST_F(TimerTest, ATickMaySendToAndScheduleOnAnotherThread)
{
    Ticker remote([&] { Note("remote"); });
    Ticker source([&] {
        remote.Start(m_second, 1, 1);
        // Only the second tick sends. Send returns after the work has run, so "sent" comes before
        // "tick" in the log.
        if (NowMs() - m_startMs == 20)
            RunInCmThread(
                m_second, [&] { Note("sent"); }, Dispatch::Send);
        Note("tick");
    });
    source.Start(m_first, 10);

    AdvanceMs(25);
    EXPECT_EQ(m_log, "tick@10 remote@11 sent@20 tick@20 remote@21 ");
}

TEST_F(TimerTest, ItsOwnTickMayRearmCancelOrDestroyIt)
{
    Ticker rearming([&] { rearming.timer.Schedule(&rearming, Ms(10), 1); });
    Ticker cancelling([&] { EXPECT_EQ(cancelling.timer.Cancel(), CM_OK); });
    struct SelfDestroying : CCmTimerWrapperIDSink {
        // Frees the timer inside its own callback, so nothing may use the timer once OnTimer
        // returns.
        void OnTimer(CCmTimerWrapperID*) override { timer.reset(); }
        std::unique_ptr<CCmTimerWrapperID> timer = std::make_unique<CCmTimerWrapperID>();
    } destroying;
    rearming.Start(m_first, 10, 1);
    cancelling.Start(m_first, 10);
    destroying.timer->ScheduleInThread(m_first.get(), &destroying, Ms(10));

    AdvanceMs(50);
    EXPECT_EQ(rearming.ticks, 5);
    EXPECT_EQ(cancelling.ticks, 1);
    EXPECT_EQ(destroying.timer, nullptr);
}

TEST_F(TimerTest, ANewScheduleReplacesTheOldAlsoOnAnotherThread)
{
    Ticker ticker([&] { Note(m_first->IsCurrent() ? "first" : "second"); });
    ticker.Start(m_first, 10);
    ticker.Start(m_first, 25);
    AdvanceMs(30);
    ticker.Start(m_second, 40);
    AdvanceMs(50);
    // The 10 ms schedule never ticks. The restart at 30 ms gives 30 + 40 = 70 on m_second, and
    // m_first's next tick, due at 50, is gone.
    EXPECT_EQ(m_log, "first@25 second@70 ");
}

TEST_F(TimerTest, RefusesWhatCannotTickAndSurvivesItsThread)
{
    Ticker ticker;
    EXPECT_EQ(ticker.timer.Cancel(), CM_OK);
    EXPECT_EQ(ticker.timer.Schedule(&ticker, Ms(1)), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(ticker.timer.ScheduleInThread(nullptr, &ticker, Ms(1)), CM_ERROR_NULL_POINTER);
    EXPECT_EQ(ticker.timer.ScheduleInThread(m_first.get(), &ticker, Ms(-1)), CM_ERROR_INVALID_ARG);
    m_first->Destory();
    EXPECT_EQ(ticker.timer.ScheduleInThread(m_first.get(), &ticker, Ms(1)), CM_ERROR_NOT_AVAILABLE);

    // The temporary is the only thread pointer the test holds here, and it goes when the statement
    // ends.
    ticker.Start(NewThread(), 1);
    AdvanceMs(10);
    EXPECT_EQ(ticker.ticks, 0);
}

TEST_F(TimerTest, TheMockTimeMovesNoTimer)
{
    Ticker ticker;
    ticker.Start(m_first, 10);
    set_mock_time(NowUs() + 1'000'000);
    AdvanceMs(10);
    set_mock_time(timer_fact<tick_policy>::kMockTimeDisabled);
    EXPECT_EQ(ticker.ticks, 1);
}

TEST_F(TimerTest, KeepsItsTimeToGoWhenTheClockIsSwitched)
{
    std::latch fired(1);
    Ticker slow;
    Ticker soon([&] { fired.count_down(); });
    slow.Start(m_first, 3'600'000);
    soon.Start(m_second, 1, 1);

    CCmVirtualClock::Disable();
    fired.wait();
    // The real clock has fired soon by now. Slow must carry its remaining time over both switches
    // and over the tick wrap: 3000000 ms are too few, 600000 more complete the hour.
    CCmVirtualClock::Enable(BeforeTickWrapUs(1000));
    AdvanceMs(3'000'000);
    EXPECT_EQ(slow.ticks, 0);
    AdvanceMs(600'000);
    EXPECT_EQ(slow.ticks, 1);
}

TEST_F(TimerTest, AStalledThreadSkipsMissedTicks)
{
    CCmVirtualClock::Disable();
    std::latch done(1);
    std::vector<uint64_t> ticksUs;
    Ticker ticker([&] {
        ticksUs.push_back(NowUs());
        // Holds the thread for about 20 intervals during the first tick. The later ticks 1 to 4
        // span three intervals, nominally 3000 us, so the bound of 1000 leaves room for jitter.
        while (ticksUs.size() == 1 && NowUs() < ticksUs[0] + 20'000)
            std::this_thread::yield();
        if (ticksUs.size() == 5)
            done.count_down();
    });
    ticker.Start(m_first, 1, 5);
    done.wait();
    // Made up for, the last four ticks would come at once.
    EXPECT_GE(ticksUs[4] - ticksUs[1], 1000U);
}

TEST(RealTimerTest, AFloodOfEventsDoesNotStarveATick)
{
    const auto thread = NewThread();
    std::latch done(1);
    Ticker ticker;
    std::function<void()> flood = [&] {
        if (ticker.ticks == 3)
            done.count_down();
        else
            RunInCmThread(thread, flood);
    };
    RunInCmThread(thread, flood);
    ticker.Start(thread, 1, 3);
    done.wait();
    // The latch opens from inside flood, so the thread is ended before the locals that flood uses
    // go out of scope.
    thread->Destory();
}

TEST(RealTimerTest, CancelWaitsOutARunningTickEvenOneThatRearms)
{
    const auto thread = NewThread();
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> inTick = false;
        Ticker ticker([&] {
            inTick = true;
            std::this_thread::yield();
            ticker.timer.Schedule(&ticker, CCmTimeValue(0, 1), 1);
            inTick = false;
        });
        ticker.timer.ScheduleInThread(thread.get(), &ticker, CCmTimeValue(0, 1), 1);
        while (ticker.ticks == 0)
            std::this_thread::yield();

        ticker.timer.Cancel();
        const int ticks = ticker.ticks;
        ASSERT_FALSE(inTick);
        // Sent work returns after it has run on the timer's thread, which gives a tick left over
        // from before Cancel the chance to show in the count.
        RunInCmThread(
            thread, [] {}, Dispatch::Send);
        ASSERT_EQ(ticker.ticks, ticks);
    }
}

} // namespace
} // namespace qrtp::test
