#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace cm_detail {

class CWorkerThread;

/// Polls for a moment. On the virtual clock threads hand over to each other far faster than they can sleep and wake.
template <class Predicate>
bool SpinUntil(Predicate isDone)
{
    constexpr std::chrono::microseconds kSpinTime(20);
    const auto end = std::chrono::steady_clock::now() + kSpinTime;
    while (!isDone()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
    }
    return true;
}

/// Knows every worker thread and whether any is busy, and runs them one at a time while the virtual clock is stepped.
/// Locks are taken in this order: m_stepMutex, m_threadsMutex, a worker's, m_idleMutex.
class CConductor {
public:
    static CConductor& Instance();

    /// A thread joins as busy and leaves while busy.
    void Add(CWorkerThread* thread);
    void Remove(CWorkerThread* thread);
    void OnBusy() { m_busyThreads.fetch_add(1); }
    void OnIdle();

    /// While this is true, events from one worker to another are held until the conductor releases them.
    bool IsStepping() const { return m_stepping.load(); }
    /// Counts one worker giving work to another, and gives a number that grows with each call.
    uint64_t NoteDisturbance() { return ++m_disturbances; }
    uint64_t Disturbances() const { return m_disturbances.load(); }

    /// `virtualUs` is the new virtual time, or kVirtualClockOff.
    void SwitchClock(uint64_t virtualUs);
    void Advance(uint64_t durationUs);

private:
    void WaitUntilIdle();
    bool StartNextTurn(uint64_t endUs);
    void ReleaseAll();

    std::mutex m_stepMutex;
    std::atomic<bool> m_stepping{false};
    std::atomic<uint64_t> m_disturbances{0};

    std::mutex m_threadsMutex;
    /// Oldest first.
    std::vector<CWorkerThread*> m_threads;

    std::atomic<int> m_busyThreads{0};
    std::atomic<bool> m_waitingForIdle{false};
    std::mutex m_idleMutex;
    std::condition_variable m_idle;
};

} // namespace cm_detail
