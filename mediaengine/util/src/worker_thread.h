#pragma once

#include "timer_heap.h"
#include "util/recycler.h"
#include "util/thread.h"
#include "util/timer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cm_detail {

/// The layer's ACmThread: a loop that takes turns at due timers and queued events, and sleeps when there are none.
/// The running thread holds a reference to the object, and is known to the conductor (conductor.h).
class CWorkerThread final : public ACmThread, private ICmEventQueue, private ICmTimerQueue {
public:
    struct Options {
        std::string name;
        CmThreadType type;
        bool withEventQueue;
        bool withTimerQueue;
    };

    /// What the conductor needs to know of a thread.
    struct Outlook {
        uint64_t nextDeadlineUs;
        /// The place in line of events that wait for the conductor's leave to start.
        std::optional<uint64_t> heldTicket;
    };

    explicit CWorkerThread(Options options);
    ~CWorkerThread() override;

    /// The worker on which the caller runs, or null.
    static CWorkerThread* Current();

    /// Call once, on an object that a shared pointer holds.
    CmResult Start();

    CmThreadId GetThreadId() const override { return m_id; }
    CmThreadType GetThreadType() const override { return m_options.type; }
    ICmEventQueue* GetEventQueue() override { return this; }
    ICmTimerQueue* GetTimerQueue() override { return this; }
    CmResult Stop() override;
    CmResult Join() override;
    CmResult Destory() override;

    Outlook GetOutlook();
    /// Lets held events start.
    void Release();
    /// Lets the thread move the virtual clock to each of its deadlines up to `limitUs`, and fire them.
    void GrantTicks(uint64_t limitUs);
    /// Keeps the thread from timers and events while the clock is switched.
    [[nodiscard]] std::unique_lock<std::mutex> Freeze() { return std::unique_lock(m_mutex); }
    /// Call while frozen.
    void Rebase(uint64_t fromUs, uint64_t toUs);

private:
    using Lock = std::unique_lock<std::mutex>;

    struct QueuedEvent {
        ICmEvent* event;
        /// Where a waiting sender expects the outcome; null for a posted event.
        std::optional<CmResult>* outcome;
    };

    CmResult PostEvent(ICmEvent* event) override;
    CmResult SendEvent(ICmEvent* event) override;
    CmResult ScheduleTimer(ICmTimerHandler& handler, const CCmTimeValue& interval, uint32_t count) override;
    CmResult CancelTimer(ICmTimerHandler& handler) override;

    CmResult Enqueue(Lock& lock, QueuedEvent queued);
    void Wake();

    void Run();
    bool FireDueTimer(Lock& lock);
    std::optional<uint64_t> TimeOfDueTick();
    void FinishNextEvent(Lock& lock, bool fire);
    void Sleep(Lock& lock);

    const Options m_options;
    const CmThreadId m_id;

    std::mutex m_joinMutex;
    std::thread m_thread;

    /// Guards everything below.
    std::mutex m_mutex;
    std::condition_variable m_wakeUp;
    /// Signalled after a sent event, and after a tick that a canceller waits for.
    std::condition_variable m_finished;
    std::deque<QueuedEvent, CCmRecyclingAllocator<QueuedEvent>> m_events;
    CTimerHeap m_timers;
    /// Counted as busy by the conductor. Atomic because the thread watches it, unlocked, just before it sleeps.
    std::atomic<bool> m_awake{true};
    bool m_stopping = false;
    std::optional<uint64_t> m_heldTicket;

    const ICmTimerHandler* m_ticking = nullptr;
    bool m_cancelAfterTick = false;
    uint64_t m_finishedTicks = 0;

    /// The grant ends when the conductor's count of disturbances moves, as other threads may then have work first.
    uint64_t m_grantLimitUs = 0;
    uint64_t m_grantDisturbances = 0;
};

} // namespace cm_detail
