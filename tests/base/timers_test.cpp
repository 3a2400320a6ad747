/*
 * Checks the timers and schedulers that tick on a thread of their own or on the shared RTCP
 * thread, and the user count that keeps the shared thread alive. Ticks records how often and on
 * which thread a callback ran, and its latch lets other threads wait until ticking is under way.
 * The first tests use real time and several threads to provoke races, while the Timers fixture
 * moves a virtual clock and can expect exact counts. Users of the shared thread need a registered
 * user first, and that user must outlast them. Stop takes a flag: true posts the request, false
 * sends it and waits.
 */
#include "base/rtcp_scheduler.h"
#include "base/rtp_timer.h"
#include "base/scheduler.h"
#include "base/thread_singleton.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

struct Ticks {
    static constexpr int kSignalledTick = 5;

    void Note()
    {
        // The thread is stored before the count goes up, so whoever sees the new count also sees
        // the thread of that tick or of a later one.
        thread = GetThreadSelfId();
        // The comparison must be for equality, because counting the latch down again after it
        // reached zero is undefined behaviour.
        if (++count == kSignalledTick)
            signalled.count_down();
    }

    std::atomic<int> count{0};
    std::atomic<CmThreadId> thread{0};
    std::latch signalled{1};
};

struct Callback : IRTPTimerCallback {
    void OnTimer() override
    {
        // The tick is counted before the action runs, so it counts even if the action drops the
        // timer.
        ticks.Note();
        if (action)
            action();
    }

    Ticks ticks;
    std::function<void()> action;
};

struct OwnThreadScheduler : CScheduler {
    // Stopping has to happen in this destructor: once the base destructor runs, ticks and this
    // OnTimer are gone, and a late tick would reach a half-destroyed object.
    ~OwnThreadScheduler() override { Stop(); }
    void OnTimer(CCmTimerWrapperID*) override { ticks.Note(); }

    Ticks ticks;
};

struct SharedThreadScheduler : CRTCPScheduler {
    explicit SharedThreadScheduler(uint32_t intervalUs) : CRTCPScheduler(intervalUs) {}
    ~SharedThreadScheduler() override { Stop(false); }
    void OnTimer(CCmTimerWrapperID*) override { ticks.Note(); }

    Ticks ticks;
};

TEST(RtcpThread, LivesFromItsFirstUserToItsLast)
{
    const test::CTraceCapture trace;
    auto& singleton = CThreadSingleton::Instance();
    // The count is shared by the whole process, so this test relies on earlier ones having given
    // up their users.
    ASSERT_EQ(GetRTCPThread(), nullptr);
    EXPECT_EQ(SharedThreadScheduler(1000).Start(true), QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(std::make_shared<CRTPTimer>()->Start({}, 1, 1), QRTP_ERR_NO_OBJECT);
    EXPECT_TRUE(trace.Contains(kTraceWarning,
                               "CRTCPScheduler::Start(): failed to post start event to sending thread, err: 17170434"));
    EXPECT_TRUE(trace.Contains(kTraceError, "QRTP_ASSERT failed: m_thread"));

    singleton.AddUserCount();
    const CCmThreadPtr thread = GetRTCPThread();
    singleton.AddUserCount();
    singleton.SubUserCount();
    EXPECT_EQ(GetRTCPThread(), thread);
    EXPECT_EQ(RunInCmThread(thread, [] {}), CM_OK);

    singleton.SubUserCount();
    EXPECT_EQ(GetRTCPThread(), nullptr);
    // Holding a pointer to the thread keeps the object but not the thread's service: once the last
    // user has gone, it accepts no more work.
    EXPECT_NE(RunInCmThread(thread, [] {}), CM_OK);
    // One release too many is traced and does not push the count below zero.
    singleton.SubUserCount();
    EXPECT_TRUE(trace.Contains(kTraceWarning, "user count is 0"));
}

TEST(RtcpThread, AUserWhoseThreadFailedToStartLeavesTheNextOnesThreadAlone)
{
    const test::CTraceCapture trace;
    bool failing = true;
    // The lambda reads the flag by reference, so clearing it later makes the next attempt succeed
    // with the same singleton.
    CThreadSingleton holder([&failing](CCmThreadPtr& thread) {
        return failing ? CM_ERROR_NO_RESOURCE : CreateUserTaskThread("rtcp", thread, true, true, kThreadTypeRtcp);
    });
    auto failed = std::make_unique<CRTCPThreadUser>(holder);
    EXPECT_EQ(holder.Thread(), nullptr);
    EXPECT_TRUE(trace.Contains(kTraceWarning, "CThreadSingleton(): failed to create a thread"));

    failing = false;
    const CRTCPThreadUser next(holder);
    const CCmThreadPtr thread = holder.Thread();
    ASSERT_NE(thread, nullptr);
    // The failed user must not take back a count it never got. Otherwise the count would fall to 0
    // here and end the thread that the next user depends on.
    failed.reset();
    EXPECT_EQ(holder.Thread(), thread);
    EXPECT_EQ(RunInCmThread(thread, [] {}), CM_OK);
    EXPECT_FALSE(trace.Contains(kTraceWarning, "user count is 0"));
}

TEST(RtcpThread, UsersTimersAndSchedulersComeAndGoFromManyThreads)
{
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int round = 0; round < 60; ++round) {
                // Declared first, the user is destroyed last, so the shared thread outlives this
                // round's scheduler and timer.
                const CRTCPThreadUser user;
                SharedThreadScheduler scheduler(100);
                const auto callback = std::make_shared<Callback>();
                const auto timer = std::make_shared<CRTPTimer>();
                ASSERT_EQ(scheduler.Start(true), QRTP_ERR_NOERR);
                ASSERT_EQ(timer->Start(callback, 1, round % 2), QRTP_ERR_NOERR);
                // In every third round a tick must arrive before the stop. Half of those rounds
                // pass a tick count of 0, so a count of 0 has to tick as well.
                while (round % 3 == 0 && callback->ticks.count == 0)
                    std::this_thread::yield();
                scheduler.Stop(true);
                // Every fifth round leaves the timer running, and dropping its last owner has to
                // be enough.
                if (round % 5 != 0)
                    timer->Stop(round % 4 == 0);
            }
        });
    }
    // Destroying the jthreads joins them, so all users are gone before the check.
    threads.clear();
    EXPECT_EQ(GetRTCPThread(), nullptr);
}

TEST(RtcpThread, ATimerStartedAndStoppedFromTwoThreadsTicksNoMoreOnceStopped)
{
    const CRTCPThreadUser user;
    const auto callback = std::make_shared<Callback>();
    for (int round = 0; round < 40; ++round) {
        auto timer = std::make_shared<CRTPTimer>();
        {
            const std::jthread starter([&] {
                for (uint32_t i = 0; i < 20; ++i)
                    timer->Start(callback, 1, i % 3);
            });
            const std::jthread stopper([&] {
                for (int i = 0; i < 20; ++i)
                    timer->Stop(i % 2 == 0);
            });
        }
        // Both threads have been joined by now, but either may have had the last word, so this
        // stop settles the state.
        timer->Stop(false);
        const int ticks = callback->ticks.count;
        // Empty work sent through the thread lets whatever was queued before it run first, so a
        // leftover tick would show up in the count.
        RunInCmThread(
            GetRTCPThread(), [] {}, Dispatch::Send);
        ASSERT_EQ(callback->ticks.count, ticks);
        // Posted stops may still hold it.
        timer.reset();
    }
}

class Timers : public test::CVirtualClockTest {
protected:
    static void OnRtcpThread(const std::function<void()>& work)
    {
        RunInCmThread(GetRTCPThread(), work, Dispatch::Send);
    }

    // This member comes first so that it is destroyed last: the RTCP thread must exist as long as
    // the timer below.
    CRTCPThreadUser m_user;
    std::shared_ptr<Callback> m_callback = std::make_shared<Callback>();
    std::shared_ptr<CRTPTimer> m_timer = std::make_shared<CRTPTimer>();
};

TEST_F(Timers, ASchedulerTicksOnItsOwnThreadUntilStoppedAndCanStartAgain)
{
    OwnThreadScheduler scheduler;
    // One virtual second brings 50 ticks, one per 20 ms. The second run adds 50 more, and the
    // second that follows each stop adds none.
    for (const int expected : {50, 100}) {
        ASSERT_EQ(scheduler.Start("ticker", true, kThreadTypeSmoothSend), QRTP_ERR_NOERR);
        const CCmThreadPtr thread = scheduler.Thread();
        EXPECT_EQ(scheduler.Start("second", true, kThreadTypeSmoothSend), QRTP_ERR_NOERR);
        EXPECT_EQ(scheduler.Thread(), thread);
        AdvanceMs(1000);
        EXPECT_EQ(scheduler.Stop(), QRTP_ERR_NOERR);
        AdvanceMs(1000);
        EXPECT_EQ(scheduler.ticks.count, expected);
        EXPECT_EQ(scheduler.ticks.thread, thread->GetThreadId());
    }
}

TEST_F(Timers, AnRtcpSchedulerTicksOnTheSharedThreadAtItsLatestInterval)
{
    SharedThreadScheduler scheduler(1'000'000);
    scheduler.SetInterval(500'000);
    scheduler.Start(true);
    AdvanceMs(750);
    // This start comes between two ticks and must not restart the interval. Ticks at 500, 1000,
    // 1500 and 2000 make 4, whereas a restart at 750 would give just 500, 1250 and 1750.
    scheduler.Start(true);
    AdvanceMs(1250);
    EXPECT_TRUE(scheduler.IsStarted());
    EXPECT_EQ(scheduler.Stop(false), QRTP_ERR_NOERR);
    AdvanceMs(2000);
    EXPECT_EQ(scheduler.ticks.count, 4);
    EXPECT_EQ(scheduler.ticks.thread, GetRTCPThread()->GetThreadId());
}

TEST_F(Timers, NoTickBeginsAfterAStopSentFromAnotherThreadWhileTheyTick)
{
    OwnThreadScheduler own;
    SharedThreadScheduler shared(10'000);
    ASSERT_EQ(own.Start("ticker", true, kThreadTypeSmoothSend), QRTP_ERR_NOERR);
    ASSERT_EQ(shared.Start(true), QRTP_ERR_NOERR);
    ASSERT_EQ(m_timer->Start(m_callback, 10, CRTPTimer::kEndless), QRTP_ERR_NOERR);
    const struct {
        Ticks& ticks;
        std::function<void()> stop;
    } kinds[] = {
        {own.ticks, [&own] { own.Stop(); }},
        {shared.ticks, [&shared] { shared.Stop(false); }},
        {m_callback->ticks, [this] { m_timer->Stop(false); }},
    };

    std::array<std::atomic<int>, std::size(kinds)> ticksAtStop{};
    {
        std::vector<std::jthread> stoppers;
        for (size_t i = 0; i < std::size(kinds); ++i) {
            stoppers.emplace_back([&, i] {
                kinds[i].ticks.signalled.wait();
                kinds[i].stop();
                // The count is read after the stop has returned. If a tick could still begin then,
                // the final count would be higher than this one.
                ticksAtStop[i] = kinds[i].ticks.count.load();
            });
        }
        AdvanceMs(20'000);
    }
    AdvanceMs(1000);
    for (size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_GE(ticksAtStop[i], Ticks::kSignalledTick) << i;
        EXPECT_EQ(kinds[i].ticks.count, ticksAtStop[i]) << i;
    }
}

TEST_F(Timers, TracesTheStartAndStopOfASchedulerAndRefusesASecondThread)
{
    const test::CTraceCapture trace;
    OwnThreadScheduler own;
    own.Start("ticker", false, kThreadTypeSmoothSend);
    own.Start("ticker", false, kThreadTypeSmoothSend);
    EXPECT_TRUE(trace.Contains(kTraceInfo, "CScheduler::Start, startTimer = 0 ttype = 22 [this="));
    EXPECT_TRUE(trace.Contains(kTraceWarning, "CScheduler::Start(): already started. [this="));
    EXPECT_EQ(own.Stop(), QRTP_ERR_NOERR);
    EXPECT_EQ(own.Stop(), QRTP_ERR_NOERR);
    EXPECT_EQ(trace.Count("CScheduler::Stop [this="), 2U);
}

TEST_F(Timers, AnRtcpSchedulerCanBeDestroyedOnItsThreadWithRequestsStillQueued)
{
    OnRtcpThread([] {
        const auto scheduler = std::make_unique<SharedThreadScheduler>(1000);
        // The work occupies the RTCP thread, so these requests cannot run before it returns. By
        // then the scheduler is destroyed, and they must not touch it.
        scheduler->Start(true);
        scheduler->Stop(true);
    });
    AdvanceMs(10);
}

TEST_F(Timers, ACountedTimerUsesUpItsTicksAndCanStartAgain)
{
    ASSERT_EQ(m_timer->Start(m_callback, 500, 3), QRTP_ERR_NOERR);
    AdvanceMs(1499);
    EXPECT_EQ(m_callback->ticks.count, 2);
    // Two of three ticks are used, so the timer is still running. It refuses the start and keeps
    // its old interval and count.
    EXPECT_EQ(m_timer->Start(m_callback, 1, 1), QRTP_ERR_WRONG_STATE);
    AdvanceMs(5000);
    EXPECT_EQ(m_callback->ticks.count, 3);

    ASSERT_EQ(m_timer->Start(m_callback, 10, CRTPTimer::kEndless), QRTP_ERR_NOERR);
    AdvanceMs(100);
    m_timer->Stop(true);
    AdvanceMs(100);
    EXPECT_EQ(m_callback->ticks.count, 13);
    EXPECT_EQ(m_callback->ticks.thread, GetRTCPThread()->GetThreadId());
}

TEST_F(Timers, EventsOfAnEarlierRunLeaveALaterOneAlone)
{
    OnRtcpThread([this] {
        // The RTCP thread is blocked in join(), so this start and stop can only queue their
        // events; waiting for that thread here would deadlock. The events are handled after the
        // next start, whose run must neither end nor tick every millisecond because of them.
        std::jthread([this] {
            m_timer->Start(m_callback, 1, CRTPTimer::kEndless);
            m_timer->Stop(true);
        }).join();
        m_timer->Start(m_callback, 100, CRTPTimer::kEndless);
    });
    AdvanceMs(1000);
    EXPECT_EQ(m_callback->ticks.count, 10);
    m_timer->Stop(false);
}

TEST_F(Timers, ATimerSurvivesLosingItsCallbackOrItsOwnerInATick)
{
    const test::CTraceCapture trace;
    // The callback dies with this statement, as the timer does not keep it alive. The first tick
    // finds it gone and ends the timer, so replacing the timer afterwards traces nothing.
    m_timer->Start(std::make_shared<Callback>(), 10, CRTPTimer::kEndless);
    AdvanceMs(10);
    m_timer = std::make_shared<CRTPTimer>();
    EXPECT_FALSE(trace.Contains("timer is still alive!"));

    // The timer loses its last owner inside its own tick, so it must stay alive until that tick
    // returns. It was never stopped, which is why the trace now appears.
    m_callback->action = [this] { m_timer.reset(); };
    m_timer->Start(m_callback, 10, CRTPTimer::kEndless);
    AdvanceMs(100);
    EXPECT_EQ(m_callback->ticks.count, 1);
    EXPECT_TRUE(trace.Contains("timer is still alive!"));
}

TEST_F(Timers, ASentStopWaitsForTheLastTickOfACountedTimer)
{
    std::latch entered(1);
    std::atomic<bool> stopping = false;
    std::atomic<bool> finished = false;
    m_callback->action = [&] {
        entered.count_down();
        // The sum grows only once stopping is set, since adding false adds 0. The tick thus waits
        // for the other thread and then yields 200 more times, which gives Stop time to begin
        // while the tick is still running.
        for (int spins = 0; spins < 200; spins += stopping)
            std::this_thread::yield();
        finished = true;
    };
    m_timer->Start(m_callback, 10, 1);
    // The clock moves on another thread because this one has to call Stop in the middle of the
    // tick.
    const std::jthread clock([] { AdvanceMs(10); });

    entered.wait();
    stopping = true;
    m_timer->Stop(false);
    EXPECT_TRUE(finished);
}

} // namespace
} // namespace qrtp
