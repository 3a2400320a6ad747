#include "util/timer.h"

#include "worker_thread.h"

CCmTimerWrapperID::~CCmTimerWrapperID()
{
    Cancel();
}

CmResult CCmTimerWrapperID::Schedule(CCmTimerWrapperIDSink* sink, const CCmTimeValue& interval, uint32_t count)
{
    ACmThread* thread = cm_detail::CWorkerThread::Current();
    return thread != nullptr ? ScheduleInThread(thread, sink, interval, count) : CM_ERROR_NOT_AVAILABLE;
}

CmResult CCmTimerWrapperID::ScheduleInThread(ACmThread* thread, CCmTimerWrapperIDSink* sink,
                                             const CCmTimeValue& interval, uint32_t count)
{
    if (thread == nullptr || sink == nullptr)
        return CM_ERROR_NULL_POINTER;

    std::unique_lock lock(m_mutex);
    if (const auto former = m_thread.lock(); former && former.get() != thread) {
        lock.unlock();
        Cancel();
        lock.lock();
    }
    m_thread = thread->weak_from_this();
    m_sink = sink;
    return thread->GetTimerQueue()->ScheduleTimer(*this, interval, count);
}

CmResult CCmTimerWrapperID::Cancel()
{
    std::unique_lock lock(m_mutex);
    const auto thread = m_thread.lock();
    // The tick that is waited for may call this object.
    lock.unlock();
    return thread ? thread->GetTimerQueue()->CancelTimer(*this) : CM_OK;
}

void CCmTimerWrapperID::OnTimeout()
{
    m_sink.load()->OnTimer(this);
}
