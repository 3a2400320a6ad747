/*
 * Runs a callback a given number of times, or endlessly, on one thread. Each start opens a
 * numbered run under the lock, and events carry that number to the timer's thread, where
 * scheduling and cancelling take place. Ticks and late events compare numbers, so what is left of
 * an ended run cannot disturb a newer one. The object must be owned by a shared_ptr, since
 * starting, stopping and ticking all take references to it.
 */
#include "base/rtp_timer.h"

#include "base/thread_singleton.h"
#include "base/trace.h"

namespace qrtp {

/// Posted or sent to the timer's thread; it starts the run unless the timer is gone or the run has ended.
class CRTPTimer::CStartEvent final : public ICmEvent {
public:
    CStartEvent(std::weak_ptr<CRTPTimer> timer, RunNumber run, uint32_t count, uint32_t intervalMs)
        : m_timer(std::move(timer)), m_run(run), m_count(count), m_intervalMs(intervalMs)
    {}

    CmResult OnEventFire() override
    {
        if (const auto timer = m_timer.lock())
            timer->StartTimerImpl(m_run, m_intervalMs, m_count);
        return CM_OK;
    }

private:
    const std::weak_ptr<CRTPTimer> m_timer;
    const RunNumber m_run;
    const uint32_t m_count;
    const uint32_t m_intervalMs;
};

/// Keeps the timer alive until it has stopped the run, unless a later run has been scheduled meanwhile.
class CRTPTimer::CStopEvent final : public ICmEvent {
public:
    CStopEvent(std::shared_ptr<CRTPTimer> timer, RunNumber run) : m_timer(std::move(timer)), m_run(run) {}

    CmResult OnEventFire() override
    {
        // If run 3 is stopped by a posted event and run 4 is scheduled before that event fires, 4
        // <= 3 is false and the new run is left alone.
        if (m_timer->m_scheduledRun <= m_run)
            m_timer->StopTimerImpl();
        return CM_OK;
    }

private:
    const std::shared_ptr<CRTPTimer> m_timer;
    const RunNumber m_run;
};

CRTPTimer::CRTPTimer(CCmThreadPtr thread) : m_thread(thread ? std::move(thread) : GetRTCPThread())
{
    QRTP_ASSERT(m_thread);
}

CRTPTimer::~CRTPTimer()
{
    if (m_scheduled)
        QRTP_WARN("CRTPTimer::~CRTPTimer, timer is still alive!");
    m_timer.Cancel();
}

Result CRTPTimer::Start(std::weak_ptr<IRTPTimerCallback> callback, uint32_t intervalMs, uint32_t count)
{
    if (!m_thread)
        return QRTP_ERR_NO_OBJECT;

    std::unique_lock lock(m_lock);
    if (IsRunning())
        return QRTP_ERR_WRONG_STATE;
    m_endless = count == kEndless;
    m_remaining = count;
    m_callback = std::move(callback);
    const RunNumber run = ++m_run;
    // The lock is given up first because a sent event may run StartTimerImpl within this call, and
    // that takes the lock too.
    lock.unlock();

    auto* startEvent = new CStartEvent(weak_from_this(), run, count, intervalMs);
    ICmEventQueue* queue = m_thread->GetEventQueue();
    const Result result = m_thread->IsCurrent() ? queue->SendEvent(startEvent) : queue->PostEvent(startEvent);
    if (result != CM_OK) {
        lock.lock();
        // Another thread may have stopped this run and started the next one meanwhile; that one
        // must not be ended here.
        if (m_run == run)
            EndRun();
    }
    return result;
}

Result CRTPTimer::Stop(bool mayPost)
{
    std::unique_lock lock(m_lock);
    // During the last counted tick the run is over but its callback may still be executing. A
    // caller who wants to wait therefore sends an event even then, which gets its turn on the
    // timer's thread after the tick.
    const bool needsEvent = IsRunning() || (m_inTick && !mayPost);
    const RunNumber run = m_run;
    // Ending the run before the event goes out makes BeginTick reject ticks that come before the
    // cancellation.
    EndRun();
    lock.unlock();
    if (!needsEvent)
        return QRTP_ERR_NOERR;

    auto* stopEvent = new CStopEvent(shared_from_this(), run);
    ICmEventQueue* queue = m_thread->GetEventQueue();
    return mayPost && !m_thread->IsCurrent() ? queue->PostEvent(stopEvent) : queue->SendEvent(stopEvent);
}

void CRTPTimer::EndRun()
{
    m_callback.reset();
    m_endless = false;
    m_remaining = 0;
}

void CRTPTimer::StartTimerImpl(RunNumber run, uint32_t intervalMs, uint32_t count)
{
    // The lock lasts for this if statement only. A run that was stopped or replaced while its
    // event waited is not scheduled.
    if (const std::lock_guard lock(m_lock); run != m_run || !IsRunning())
        return;
    const Result result = m_timer.Schedule(this, CCmTimeValue(0, intervalMs * kUsPerMs), count);
    if (result != CM_OK) {
        QRTP_WARN("CRTPTimer::StartTimerImpl: failed to schedule timer, err: " << result);
        return;
    }
    m_scheduledRun = run;
    m_scheduled = true;
}

void CRTPTimer::StopTimerImpl()
{
    if (const Result result = m_timer.Cancel(); result != CM_OK)
        QRTP_WARN("CRTPTimer::StopTimerImpl: failed to cancel timer, err: " << result);
    else
        m_scheduled = false;
}

void CRTPTimer::OnTimer(CCmTimerWrapperID* timer)
{
    // The callback may drop the last other reference to this timer.
    const auto self = weak_from_this().lock();
    std::shared_ptr<IRTPTimerCallback> callback;
    if (!self || timer != &m_timer || !BeginTick(callback))
        return;

    if (callback)
        callback->OnTimer();
    else
        StopTimerImpl();
    // Dropping what may be the last reference can run the callback's destructor, so it happens
    // outside the lock and while the tick still counts as in progress.
    callback.reset();

    const std::lock_guard lock(m_lock);
    m_inTick = false;
}

/// Counts the tick and gives its callback. False for a tick of a run that has ended.
bool CRTPTimer::BeginTick(std::shared_ptr<IRTPTimerCallback>& callback)
{
    const std::lock_guard lock(m_lock);
    if (m_scheduledRun != m_run || !IsRunning())
        return false;
    // With a count of 3 the ticks leave 2, 1 and 0. At 0 the underlying timer has used up its
    // count, so nothing remains scheduled that the destructor would have to warn about.
    if (!m_endless && --m_remaining == 0)
        m_scheduled = false;
    callback = m_callback.lock();
    m_inTick = true;
    return true;
}

} // namespace qrtp
