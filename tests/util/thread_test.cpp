/*
 * These tests run work on user task threads and check the order, destruction and shutdown of
 * queued events. Posting returns without waiting, while sending waits for the result, so an empty
 * sent task serves as a barrier before results are read. Latches hold a thread busy at a known
 * point so that events pile up behind it. The last test follows named shared threads, whose users
 * are counted by the factory.
 */
#include "util/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

namespace qrtp::test {
namespace {

/// Notes that it ran and that it was destroyed.
class CNotingEvent final : public ICmEvent {
public:
    // The log and the counter are held by reference, so both must outlive the event, including one
    // destroyed without running.
    CNotingEvent(std::string& log, std::string name, std::atomic<int>& destroyed)
        : m_log(log), m_name(std::move(name)), m_destroyed(destroyed)
    {}
    ~CNotingEvent() override { ++m_destroyed; }

    CmResult OnEventFire() override
    {
        // The string has no lock of its own; a test may read it only after a send or a stop has
        // ordered it after this write.
        m_log += m_name;
        return CM_OK;
    }

private:
    std::string& m_log;
    std::string m_name;
    std::atomic<int>& m_destroyed;
};

CCmThreadPtr NewThread()
{
    CCmThreadPtr thread;
    EXPECT_EQ(CreateUserTaskThread("test", thread), CM_OK);
    return thread;
}

TEST(Thread, PostedAndSentEventsRunInOrderAndEachIsDestroyedOnce)
{
    const CCmThreadPtr thread = NewThread();
    std::string log;
    std::atomic<int> destroyed = 0;
    std::latch gate(1);
    // The gate keeps the thread busy, so "a" and "b" are both queued before either can run.
    RunInCmThread(thread, [&gate] { gate.wait(); });
    ICmEventQueue* queue = thread->GetEventQueue();
    EXPECT_EQ(queue->PostEvent(new CNotingEvent(log, "a", destroyed)), CM_OK);
    EXPECT_EQ(queue->PostEvent(new CNotingEvent(log, "b", destroyed)), CM_OK);
    gate.count_down();
    // Sending returns once "c" has run behind "a" and "b" and has been destroyed, which is why the
    // log and the count can be checked at once.
    EXPECT_EQ(queue->SendEvent(new CNotingEvent(log, "c", destroyed)), CM_OK);
    EXPECT_EQ(log, "abc");
    EXPECT_EQ(destroyed, 3);

    // On its own thread a sent event runs at once, ahead of those queued.
    RunInCmThread(
        thread,
        [&] {
            queue->PostEvent(new CNotingEvent(log, "e", destroyed));
            queue->SendEvent(new CNotingEvent(log, "d", destroyed));
        },
        Dispatch::Send);
    // "e" was only posted, so this sent task waits behind it and makes the log complete.
    RunInCmThread(
        thread, [] {}, Dispatch::Send);
    EXPECT_EQ(log, "abcde");
    EXPECT_EQ(queue->PostEvent(nullptr), CM_ERROR_NULL_POINTER);
}

TEST(Thread, AStoppingThreadDestroysWhatItWillNotRunAndLeavesNoSenderWaiting)
{
    const CCmThreadPtr thread = NewThread();
    std::string log;
    std::atomic<int> destroyed = 0;
    std::latch inFirst(1);
    std::latch gate(1);
    ICmEventQueue* queue = thread->GetEventQueue();
    RunInCmThread(thread, [&] {
        inFirst.count_down();
        gate.wait();
        // The stop comes from the thread's own task, while other events are waiting behind it.
        thread->Stop();
    });
    // Waiting until the first task has begun makes sure that "queued" lands behind it and is not
    // run before the stop.
    inFirst.wait();
    queue->PostEvent(new CNotingEvent(log, "queued", destroyed));
    // It starts as CM_OK, so the error expected below can come only from the send.
    std::atomic<CmResult> sent = CM_OK;
    std::jthread sender([&] { sent = queue->SendEvent(new CNotingEvent(log, "sent", destroyed)); });
    // Mostly the sent event is queued by now; refused or drained, it is not run.
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    gate.count_down();
    sender.join();
    EXPECT_EQ(sent, CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(queue->PostEvent(new CNotingEvent(log, "late", destroyed)), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(thread->Join(), CM_OK);
    EXPECT_EQ(log, "");
    // "queued", "sent" and "late" are all destroyed without running. The queue takes ownership
    // even when it refuses an event, so a caller must not delete it after an error.
    EXPECT_EQ(destroyed, 3);
}

TEST(Thread, CannotJoinItselfAndMayDestroyItselfFromWithin)
{
    CCmThreadPtr thread = NewThread();
    CmResult joined = CM_OK;
    // Sent rather than posted, so that the result is written before it is checked; the next send
    // shows that the refused join left the thread working.
    RunInCmThread(
        thread, [&] { joined = thread->Join(); }, Dispatch::Send);
    EXPECT_EQ(joined, CM_ERROR_WOULD_DEADLOCK);
    EXPECT_TRUE(RunInCmThread(
                    thread, [] {}, Dispatch::Send) == CM_OK);

    std::latch ended(1);
    // The pointer is taken beforehand because the capture below empties the handle, and the order
    // in which call arguments are evaluated is not fixed.
    ACmThread* const raw = thread.get();
    RunInCmThread(raw, [&, self = std::exchange(thread, nullptr)]() mutable {
        EXPECT_EQ(self->Destory(), CM_OK);
        // The task drops the test's last handle while still running on that thread, so the thread
        // must cope with losing it from within.
        self.reset();
        ended.count_down();
    });
    ended.wait();
    EXPECT_EQ(RunInCmThread(nullptr, [] {}), CM_ERROR_NULL_POINTER);
}

TEST(Thread, SharedThreadsAreCountedByNameAndStartedAnewAfterTheLastUser)
{
    auto& factory = ACmThreadSingletonFactory::Instance();
    const CCmThreadPtr first = factory.GetSingletonThread("low-pri-stat");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(factory.GetSingletonThread("low-pri-stat"), first);
    // Two requests were made, so after one release the thread still runs tasks. The second release
    // stops it, and a third finds no such name.
    EXPECT_EQ(factory.ResleseSingletonThread("low-pri-stat"), CM_OK);
    EXPECT_EQ(RunInCmThread(
                  first, [] {}, Dispatch::Send),
              CM_OK);
    EXPECT_EQ(factory.ResleseSingletonThread("low-pri-stat"), CM_OK);
    // The handle still keeps the object alive after the stop, so the call returns an error instead
    // of reaching a destroyed thread.
    EXPECT_NE(RunInCmThread(
                  first, [] {}, Dispatch::Send),
              CM_OK);
    EXPECT_EQ(factory.ResleseSingletonThread("low-pri-stat"), CM_ERROR_NOT_FOUND);

    const CCmThreadPtr second = factory.GetSingletonThread("low-pri-stat");
    EXPECT_NE(second->GetThreadId(), first->GetThreadId());
    EXPECT_EQ(RunInCmThread(
                  second, [] {}, Dispatch::Send),
              CM_OK);
    factory.ResleseSingletonThread("low-pri-stat");

    const CCmThreadPtr worker = GetThread(kThreadTypeSharedWorker);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(GetThread(kThreadTypeSharedWorker), worker);
    CmThreadId ranOn = 0;
    // Sending makes the id available on return; it must be the worker's and not the caller's.
    RunInCmThread(
        worker, [&ranOn] { ranOn = GetThreadSelfId(); }, Dispatch::Send);
    EXPECT_EQ(ranOn, worker->GetThreadId());
    EXPECT_NE(ranOn, GetThreadSelfId());
}

} // namespace
} // namespace qrtp::test
