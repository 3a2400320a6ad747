#include "base/rtcp_scheduler.h"

#include "base/thread_singleton.h"
#include "base/trace.h"

namespace qrtp {
namespace {

const char* VerbOf(bool post)
{
    return post ? "post" : "send";
}

} // namespace

CRTCPScheduler::~CRTCPScheduler()
{
    CRTCPScheduler::Stop(false);
}

Result CRTCPScheduler::Start(bool post)
{
    const Result result = Request(&CRTCPScheduler::StartTimer, post);
    if (result == QRTP_ERR_NOERR)
        m_state = State::Started;
    else
        QRTP_WARN("CRTCPScheduler::Start(): failed to " << VerbOf(post)
                                                        << " start event to sending thread, err: " << result);
    return result;
}

Result CRTCPScheduler::Stop(bool post)
{
    const State state = m_state;
    if (state == State::Stopped || (state == State::StopPosted && post))
        return QRTP_ERR_NOERR;

    const Result result = Request(&CRTCPScheduler::StopTimer, post);
    // A posted stop needs no waiting for when its thread is gone.
    if (result == QRTP_ERR_NOERR || state == State::StopPosted) {
        m_state = post ? State::StopPosted : State::Stopped;
        return QRTP_ERR_NOERR;
    }
    QRTP_WARN("CRTCPScheduler::Stop(): failed to " << VerbOf(post) << " stop event to sending thread, ret=" << result);
    return result;
}

Result CRTCPScheduler::StartTimer()
{
    return m_timer.Start(GetRTCPThread(), m_intervalUs);
}

Result CRTCPScheduler::Request(Result (CRTCPScheduler::*operation)(), bool post)
{
    const CCmThreadPtr thread = GetRTCPThread();
    if (!thread)
        return QRTP_ERR_NO_OBJECT;
    auto event = [this, operation, number = ++m_lastRequested, lastApplied = m_lastApplied] {
        if (number < *lastApplied)
            return;
        *lastApplied = number;
        (this->*operation)();
    };
    return RunInCmThread(thread, std::move(event), post ? Dispatch::Post : Dispatch::Send);
}

} // namespace qrtp
