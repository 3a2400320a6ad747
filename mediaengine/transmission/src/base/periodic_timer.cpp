/*
 * Wraps one endless timer behind an atomic flag that follows the result of the last scheduling or
 * cancelling. A repeated start returns success without looking at the new interval, so a changed
 * interval needs a stop first.
 */
#include "base/periodic_timer.h"

#include "base/trace.h"

namespace qrtp {

Result CPeriodicTimer::Start(const CCmThreadPtr& thread, uint32_t intervalUs)
{
    if (m_running)
        return QRTP_ERR_NOERR;
    const Result result = m_timer.ScheduleInThread(thread.get(), &m_sink, CCmTimeValue(0, intervalUs));
    if (result == CM_OK)
        m_running = true;
    else
        QRTP_WARN_PLAIN("CScheduler::StartTimer(): failed to schedule timer, err: " << result << CCmTraceThis{&m_sink});
    return result;
}

Result CPeriodicTimer::Stop()
{
    if (!m_running)
        return QRTP_ERR_NOERR;
    const Result result = m_timer.Cancel();
    // A failed cancel leaves the flag set, so a later stop tries again.
    if (result == CM_OK)
        m_running = false;
    else
        QRTP_WARN_PLAIN("CScheduler::StopTimer(): failed to cancel timer, err: " << result << CCmTraceThis{&m_sink});
    return result;
}

} // namespace qrtp
