#include "conductor.h"

#include "time_source.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "worker_thread.h"

#include <algorithm>

namespace cm_detail {

CConductor& CConductor::Instance()
{
    static auto& conductor = *new CConductor;
    return conductor;
}

void CConductor::Add(CWorkerThread* thread)
{
    const std::scoped_lock lock(m_threadsMutex);
    m_threads.push_back(thread);
    OnBusy();
}

void CConductor::Remove(CWorkerThread* thread)
{
    const std::scoped_lock lock(m_threadsMutex);
    std::erase(m_threads, thread);
    OnIdle();
}

void CConductor::OnIdle()
{
    if (m_busyThreads.fetch_sub(1) != 1 || !m_waitingForIdle.load())
        return;
    // Passing through the lock makes sure that the waiter has either not looked yet or is asleep.
    m_idleMutex.lock();
    m_idleMutex.unlock();
    m_idle.notify_one();
}

void CConductor::SwitchClock(uint64_t virtualUs)
{
    Advance(0);

    const std::scoped_lock lock(m_stepMutex, m_threadsMutex);
    std::vector<std::unique_lock<std::mutex>> frozen;
    frozen.reserve(m_threads.size());
    for (CWorkerThread* thread : m_threads)
        frozen.push_back(thread->Freeze());

    const uint64_t fromUs = tick_policy::now();
    virtualNowUs.store(virtualUs);
    const uint64_t toUs = tick_policy::now();
    for (CWorkerThread* thread : m_threads)
        thread->Rebase(fromUs, toUs);
}

void CConductor::Advance(uint64_t durationUs)
{
    const std::scoped_lock lock(m_stepMutex);
    const bool isVirtual = IsVirtualTime();
    const uint64_t endUs = isVirtual ? virtualNowUs.load() + durationUs : kVirtualClockOff;

    m_stepping = isVirtual;
    do {
        WaitUntilIdle();
    } while (StartNextTurn(endUs));
    virtualNowUs.store(endUs);
    m_stepping = false;

    // A thread outside the layer may have set a worker going, and that may have posted, since the last look.
    ReleaseAll();
}

void CConductor::WaitUntilIdle()
{
    const auto isIdle = [this] { return m_busyThreads.load() == 0; };
    if (SpinUntil(isIdle))
        return;
    std::unique_lock lock(m_idleMutex);
    m_waitingForIdle = true;
    m_idle.wait(lock, isIdle);
    m_waitingForIdle = false;
}

/// Wakes the thread with the oldest held event or else the one with the earliest deadline. False when there is none.
bool CConductor::StartNextTurn(uint64_t endUs)
{
    const std::scoped_lock lock(m_threadsMutex);
    CWorkerThread* held = nullptr;
    uint64_t heldTicket = 0;
    CWorkerThread* due = nullptr;
    uint64_t dueUs = endUs + 1;
    uint64_t limitUs = endUs;

    for (CWorkerThread* thread : m_threads) {
        const CWorkerThread::Outlook outlook = thread->GetOutlook();
        if (outlook.heldTicket && (held == nullptr || *outlook.heldTicket < heldTicket)) {
            held = thread;
            heldTicket = *outlook.heldTicket;
        }
        // The due thread may run up to the deadline of a younger thread, but must stop short of an older one's.
        if (outlook.nextDeadlineUs < dueUs) {
            limitUs = dueUs - 1;
            due = thread;
            dueUs = outlook.nextDeadlineUs;
        } else {
            limitUs = std::min(limitUs, outlook.nextDeadlineUs);
        }
    }

    if (held != nullptr)
        held->Release();
    else if (due != nullptr)
        due->GrantTicks(limitUs);
    return held != nullptr || due != nullptr;
}

void CConductor::ReleaseAll()
{
    const std::scoped_lock lock(m_threadsMutex);
    for (CWorkerThread* thread : m_threads)
        thread->Release();
}

} // namespace cm_detail

using cm_detail::CConductor;

void CCmVirtualClock::Enable(uint64_t startUs)
{
    CConductor::Instance().SwitchClock(std::max(startUs, cm_detail::kVirtualClockOff + 1));
}

void CCmVirtualClock::Disable()
{
    CConductor::Instance().SwitchClock(cm_detail::kVirtualClockOff);
}

bool CCmVirtualClock::IsEnabled()
{
    return cm_detail::IsVirtualTime();
}

void CCmVirtualClock::Advance(uint64_t durationUs)
{
    CConductor::Instance().Advance(durationUs);
}

void CCmVirtualClock::Settle()
{
    Advance(0);
}
