#include "worker_thread.h"

#include "conductor.h"
#include "time_source.h"

#include <algorithm>
#include <pthread.h>
#include <system_error>

namespace {

thread_local cm_detail::CWorkerThread* currentWorker = nullptr;

CmThreadId NewThreadId()
{
    static std::atomic<CmThreadId> lastId{0};
    return ++lastId;
}

void NameThisThread(const std::string& name)
{
    constexpr size_t kMaxNameLength = 15;
    pthread_setname_np(pthread_self(), name.substr(0, kMaxNameLength).c_str());
}

} // namespace

CmThreadId GetThreadSelfId()
{
    if (currentWorker != nullptr)
        return currentWorker->GetThreadId();
    thread_local const CmThreadId id = NewThreadId();
    return id;
}

namespace cm_detail {

CWorkerThread::CWorkerThread(Options options) : m_options(std::move(options)), m_id(NewThreadId()) {}

CWorkerThread::~CWorkerThread()
{
    // The thread has let go of its reference, so it is ending; and it may be the one that runs this.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else if (m_thread.joinable())
        m_thread.join();
}

CWorkerThread* CWorkerThread::Current()
{
    return currentWorker;
}

CmResult CWorkerThread::Start()
{
    CConductor::Instance().Add(this);
    try {
        m_thread = std::thread([this, keepAlive = shared_from_this()] { Run(); });
        return CM_OK;
    } catch (const std::system_error&) {
        CConductor::Instance().Remove(this);
        return CM_ERROR_NO_RESOURCE;
    }
}

CmResult CWorkerThread::Stop()
{
    const Lock lock(m_mutex);
    m_stopping = true;
    Wake();
    return CM_OK;
}

CmResult CWorkerThread::Join()
{
    if (IsCurrent())
        return CM_ERROR_WOULD_DEADLOCK;
    const std::scoped_lock lock(m_joinMutex);
    if (m_thread.joinable())
        m_thread.join();
    return CM_OK;
}

CmResult CWorkerThread::Destory()
{
    Stop();
    return IsCurrent() ? CM_OK : Join();
}

CWorkerThread::Outlook CWorkerThread::GetOutlook()
{
    const Lock lock(m_mutex);
    return {m_stopping ? kNeverUs : m_timers.NextDeadlineUs(), m_heldTicket};
}

void CWorkerThread::Release()
{
    const Lock lock(m_mutex);
    if (m_heldTicket)
        Wake();
}

void CWorkerThread::GrantTicks(uint64_t limitUs)
{
    const Lock lock(m_mutex);
    m_grantLimitUs = limitUs;
    m_grantDisturbances = CConductor::Instance().Disturbances();
    Wake();
}

void CWorkerThread::Rebase(uint64_t fromUs, uint64_t toUs)
{
    m_timers.Rebase(fromUs, toUs);
    m_wakeUp.notify_one();
}

CmResult CWorkerThread::PostEvent(ICmEvent* event)
{
    Lock lock(m_mutex);
    return Enqueue(lock, {event, nullptr});
}

CmResult CWorkerThread::SendEvent(ICmEvent* event)
{
    if (event != nullptr && m_options.withEventQueue && IsCurrent()) {
        event->OnEventFire();
        event->OnDestorySelf();
        return CM_OK;
    }

    // The event may drop the handle through which the caller came.
    const auto keepAlive = shared_from_this();
    std::optional<CmResult> outcome;
    Lock lock(m_mutex);
    if (const CmResult result = Enqueue(lock, {event, &outcome}); result != CM_OK)
        return result;
    m_finished.wait(lock, [&outcome] { return outcome.has_value(); });
    return *outcome;
}

CmResult CWorkerThread::ScheduleTimer(ICmTimerHandler& handler, const CCmTimeValue& interval, uint32_t count)
{
    if (!m_options.withTimerQueue)
        return CM_ERROR_NOT_SUPPORTED;
    if (interval.GetTotalUs() < 0)
        return CM_ERROR_INVALID_ARG;
    const auto intervalUs = static_cast<uint64_t>(interval.GetTotalUs() != 0 ? interval.GetTotalUs() : kUsPerMs);

    const Lock lock(m_mutex);
    if (m_stopping)
        return CM_ERROR_NOT_AVAILABLE;
    m_timers.Schedule(&handler, timer_policy::now(), intervalUs, count);
    if (IsCurrent())
        return CM_OK;
    if (IsVirtualTime())
        CConductor::Instance().NoteDisturbance();
    else
        m_wakeUp.notify_one();
    return CM_OK;
}

CmResult CWorkerThread::CancelTimer(ICmTimerHandler& handler)
{
    Lock lock(m_mutex);
    m_timers.Cancel(&handler);
    if (m_ticking == &handler && !IsCurrent()) {
        // The running tick may schedule the timer again.
        m_cancelAfterTick = true;
        m_finished.wait(lock, [this, before = m_finishedTicks] { return m_finishedTicks != before; });
    }
    return CM_OK;
}

/// A refused event is destroyed, for which the lock is given up.
CmResult CWorkerThread::Enqueue(Lock& lock, QueuedEvent queued)
{
    if (queued.event == nullptr || m_stopping || !m_options.withEventQueue) {
        lock.unlock();
        if (queued.event == nullptr)
            return CM_ERROR_NULL_POINTER;
        queued.event->OnDestorySelf();
        return m_options.withEventQueue ? CM_ERROR_NOT_AVAILABLE : CM_ERROR_NOT_SUPPORTED;
    }

    m_events.push_back(queued);
    CConductor& conductor = CConductor::Instance();
    if (conductor.IsStepping() && currentWorker != nullptr && currentWorker != this) {
        const uint64_t ticket = conductor.NoteDisturbance();
        if (queued.outcome == nullptr && !m_awake) {
            m_heldTicket = m_heldTicket.value_or(ticket);
            return CM_OK;
        }
    }
    Wake();
    return CM_OK;
}

/// Called under the lock, without which the woken thread could end and be freed before it is notified.
void CWorkerThread::Wake()
{
    if (m_awake)
        return;
    m_heldTicket.reset();
    CConductor::Instance().OnBusy();
    m_awake = true;
    m_wakeUp.notify_one();
}

void CWorkerThread::Run()
{
    currentWorker = this;
    NameThisThread(m_options.name);

    Lock lock(m_mutex);
    while (!m_stopping) {
        // One of each in turn, so that neither starves the other.
        const bool ticked = FireDueTimer(lock);
        if (!m_stopping && !m_events.empty())
            FinishNextEvent(lock, true);
        else if (!m_stopping && !ticked)
            Sleep(lock);
    }
    while (!m_events.empty())
        FinishNextEvent(lock, false);
    lock.unlock();

    CConductor::Instance().Remove(this);
    currentWorker = nullptr;
}

bool CWorkerThread::FireDueTimer(Lock& lock)
{
    const std::optional<uint64_t> nowUs = TimeOfDueTick();
    if (!nowUs)
        return false;

    ICmTimerHandler* handler = m_timers.TakeTick(*nowUs);
    m_ticking = handler;
    lock.unlock();
    handler->OnTimeout();
    lock.lock();
    m_ticking = nullptr;
    ++m_finishedTicks;
    if (std::exchange(m_cancelAfterTick, false)) {
        m_timers.Cancel(handler);
        m_finished.notify_all();
    }
    return true;
}

/// The current time, if a tick is to be fired now. Within a grant this is where the virtual clock moves.
std::optional<uint64_t> CWorkerThread::TimeOfDueTick()
{
    const uint64_t deadlineUs = m_timers.NextDeadlineUs();
    if (deadlineUs == kNeverUs)
        return std::nullopt;
    const uint64_t nowUs = timer_policy::now();
    if (!IsVirtualTime())
        return deadlineUs <= nowUs ? std::optional(nowUs) : std::nullopt;

    if (deadlineUs > m_grantLimitUs || !m_events.empty() ||
        m_grantDisturbances != CConductor::Instance().Disturbances())
        return std::nullopt;
    const uint64_t tickUs = std::max(deadlineUs, nowUs);
    virtualNowUs.store(tickUs, std::memory_order_relaxed);
    return tickUs;
}

void CWorkerThread::FinishNextEvent(Lock& lock, bool fire)
{
    const QueuedEvent queued = m_events.front();
    m_events.pop_front();
    lock.unlock();
    if (fire)
        queued.event->OnEventFire();
    queued.event->OnDestorySelf();
    lock.lock();
    if (queued.outcome != nullptr) {
        *queued.outcome = fire ? CM_OK : CM_ERROR_NOT_AVAILABLE;
        m_finished.notify_all();
    }
}

void CWorkerThread::Sleep(Lock& lock)
{
    m_grantLimitUs = 0;
    m_awake = false;
    CConductor::Instance().OnIdle();

    if (IsVirtualTime()) {
        lock.unlock();
        if (!SpinUntil([&] { return m_awake && lock.try_lock(); }))
            lock.lock();
    }
    while (!m_awake) {
        const uint64_t deadlineUs = IsVirtualTime() ? kNeverUs : m_timers.NextDeadlineUs();
        if (deadlineUs == kNeverUs) {
            m_wakeUp.wait(lock);
        } else if (deadlineUs > RealNowUs()) {
            m_wakeUp.wait_until(lock, RealTimePoint(deadlineUs));
        } else {
            Wake();
        }
    }
}

} // namespace cm_detail
