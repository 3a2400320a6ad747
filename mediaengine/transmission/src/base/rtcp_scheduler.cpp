/*
 * Turns start and stop calls from any thread into numbered events for the "rtcp" thread, where the
 * timer is touched. The state records what callers have asked for, while the timer's own flag
 * tells what has been carried out; after a posted request the two may differ for a while.
 */
#include "base/rtcp_scheduler.h"

#include "base/thread_singleton.h"
#include "base/trace.h"

namespace qrtp {
namespace {

const char* StartFailure(bool post)
{
    return post ? "CRTCPScheduler::Start(): failed to post start event to sending thread, "
                : "CRTCPScheduler::Start(): failed to send start event to sending thread, ";
}

const char* StopFailure(bool post)
{
    return post ? "CRTCPScheduler::Stop(): failed to post stop event to sending thread, ret="
                : "CRTCPScheduler::Stop(): failed to send stop event to sending thread, ret=";
}

} // namespace

/// A request for the "rtcp" thread. It acts unless a later request has acted already; the scheduler may then be gone.
class CRTCPScheduler::CRequestEvent : public ICmEvent {
public:
    CRequestEvent(CRTCPScheduler& scheduler, Result (CRTCPScheduler::*operation)())
        : m_scheduler(scheduler),
          m_operation(operation),
          m_number(++scheduler.m_lastRequested),
          m_lastApplied(scheduler.m_lastApplied)
    {}

    CmResult OnEventFire() final
    {
        // If start 1 is posted and the "rtcp" thread itself then sends stop 2, the stop runs first
        // and stores 2. Start 1 finds 1 < 2 and leaves before it uses the scheduler reference. The
        // counter is shared for this reason: it outlives the scheduler.
        if (m_number < *m_lastApplied)
            return CM_OK;
        *m_lastApplied = m_number;
        return (m_scheduler.*m_operation)();
    }

private:
    CRTCPScheduler& m_scheduler;
    Result (CRTCPScheduler::*const m_operation)();
    const uint64_t m_number;
    const std::shared_ptr<std::atomic<uint64_t>> m_lastApplied;
};

class CRTCPScheduler::CStartEvent final : public CRequestEvent {
public:
    explicit CStartEvent(CRTCPScheduler& scheduler) : CRequestEvent(scheduler, &CRTCPScheduler::StartTimer) {}
};

class CRTCPScheduler::CStopEvent final : public CRequestEvent {
public:
    explicit CStopEvent(CRTCPScheduler& scheduler) : CRequestEvent(scheduler, &CRTCPScheduler::StopTimer) {}
};

CRTCPScheduler::~CRTCPScheduler()
{
    CRTCPScheduler::Stop(false);
}

Result CRTCPScheduler::Start(bool post)
{
    const Result result = Request(new CStartEvent(*this), post);
    if (result == QRTP_ERR_NOERR)
        m_state = State::Started;
    else
        QRTP_WARN(StartFailure(post) << "err: " << result);
    return result;
}

Result CRTCPScheduler::Stop(bool post)
{
    const State state = m_state;
    // A stop that was only posted does not satisfy a caller who wants to wait, so that case goes
    // on and sends a second stop.
    if (state == State::Stopped || (state == State::StopPosted && post))
        return QRTP_ERR_NOERR;

    const Result result = Request(new CStopEvent(*this), post);
    // A posted stop needs no waiting for when its thread is gone.
    if (result == QRTP_ERR_NOERR || state == State::StopPosted) {
        m_state = post ? State::StopPosted : State::Stopped;
        return QRTP_ERR_NOERR;
    }
    QRTP_WARN(StopFailure(post) << result);
    return result;
}

Result CRTCPScheduler::StartTimer()
{
    return m_timer.Start(GetRTCPThread(), m_intervalUs);
}

Result CRTCPScheduler::Request(ICmEvent* event, bool post)
{
    const CCmThreadPtr thread = GetRTCPThread();
    if (!thread) {
        // No queue exists to take the event over, so it is disposed of here.
        event->OnDestorySelf();
        return QRTP_ERR_NO_OBJECT;
    }
    ICmEventQueue* queue = thread->GetEventQueue();
    // For a posted event the result covers the queueing only, not what the timer does later.
    return post ? queue->PostEvent(event) : queue->SendEvent(event);
}

} // namespace qrtp
