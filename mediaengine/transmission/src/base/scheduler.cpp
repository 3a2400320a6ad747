/*
 * Owns a thread and a periodic timer that ticks on it. Start and Stop are called by the owner and
 * send an event to that thread, where the event calls the virtual StartTimer or StopTimer. The
 * thread pointer, read and written under a lock, doubles as the started state, so a second Start
 * or Stop does nothing and succeeds.
 */
#include "base/scheduler.h"

#include "base/trace.h"

namespace qrtp {
namespace {

/// Sent to the scheduler's thread, as it holds the scheduler by a plain pointer.
class CTimerEvent : public ICmEvent {
public:
    CTimerEvent(CScheduler& scheduler, Result (CScheduler::*operation)())
        : m_scheduler(scheduler), m_operation(operation)
    {}
    // The call through the pointer to member is virtual, so a subclass's override of StartTimer or
    // StopTimer runs.
    CmResult OnEventFire() final { return (m_scheduler.*m_operation)(); }

private:
    CScheduler& m_scheduler;
    Result (CScheduler::*const m_operation)();
};

} // namespace

class CScheduler::CStartEvent final : public CTimerEvent {
public:
    explicit CStartEvent(CScheduler& scheduler) : CTimerEvent(scheduler, &CScheduler::StartTimer) {}
};

class CScheduler::CStopEvent final : public CTimerEvent {
public:
    explicit CStopEvent(CScheduler& scheduler) : CTimerEvent(scheduler, &CScheduler::StopTimer) {}
};

CScheduler::~CScheduler()
{
    if (!Thread())
        return;
    QRTP_WARN("CScheduler::~CScheduler(): the user code doesn't stop the thread. Stop it here.");
    // The subclass part is already destroyed here, so its overrides can no longer run.
    CScheduler::Stop();
}

Result CScheduler::Start(std::string_view threadName, bool startTimer, CmThreadType threadType)
{
    QRTP_INFO("CScheduler::Start, startTimer = " << int{startTimer} << " ttype = " << int32_t{threadType});
    if (Thread()) {
        QRTP_WARN("CScheduler::Start(): already started.");
        return QRTP_ERR_NOERR;
    }

    CCmThreadPtr thread;
    if (const Result result = CreateUserTaskThread(threadName, thread, true, true, threadType); result != CM_OK) {
        QRTP_WARN("CScheduler::Start(): failed to create a user thread, err: " << result);
        return result;
    }
    // Must come before the start event, since StartTimer gets the thread through Thread(). From
    // here on the thread runs until Stop, even if sending the event fails.
    SetThread(thread);
    if (!startTimer)
        return QRTP_ERR_NOERR;

    const Result result = thread->GetEventQueue()->SendEvent(new CStartEvent(*this));
    if (result != CM_OK)
        QRTP_WARN("CScheduler::Start(): failed to send start event to user thread, err: " << result);
    return result;
}

Result CScheduler::Stop()
{
    QRTP_INFO("CScheduler::Stop");
    // Works on a copy and not under m_threadLock: code on the scheduler's thread may call Thread()
    // while Join waits for it, and would otherwise block for good.
    const CCmThreadPtr thread = Thread();
    if (!thread)
        return QRTP_ERR_NOERR;

    // A failure is only traced, as the thread has to be ended and joined in either case.
    if (const Result result = thread->GetEventQueue()->SendEvent(new CStopEvent(*this)); result != CM_OK)
        QRTP_WARN("CScheduler::Stop(): failed to send stop event to user thread, err: " << result);

    thread->Stop();
    const Result result = thread->Join();
    if (result != CM_OK)
        QRTP_WARN("CScheduler::Stop(): failed to join the thread, err: " << result);
    thread->Destory();
    SetThread(nullptr);
    // A subclass may have declined to stop the timer, but it has ended with its thread.
    m_timer.Stop();
    return result;
}

Result CScheduler::StartTimer()
{
    if (!m_timer.IsRunning())
        QRTP_VERBOSE("CScheduler::StartTimer, m_timerIntervalInMicroSec = " << m_timerIntervalInMicroSec);
    return m_timer.Start(Thread(), m_timerIntervalInMicroSec);
}

Result CScheduler::StopTimer()
{
    if (m_timer.IsRunning())
        QRTP_VERBOSE("CScheduler::StopTimer");
    return m_timer.Stop();
}

CCmThreadPtr CScheduler::Thread() const
{
    const std::lock_guard lock(m_threadLock);
    return m_thread;
}

void CScheduler::SetThread(CCmThreadPtr thread)
{
    const std::lock_guard lock(m_threadLock);
    // The old pointer ends up in the parameter, which outlives the lock guard, so it is let go
    // after the mutex is free.
    m_thread.swap(thread);
}

} // namespace qrtp
