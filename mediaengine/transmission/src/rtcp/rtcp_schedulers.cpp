/*
 * Connects timer ticks to the RTCP handler. The shared base keeps a reference to the handler, and
 * a derived class passes its interval and name up to it. Each OnTimer forwards to one handler
 * callback, so the periodic work itself stays in the handler.
 */
#include "rtcp/rtcp_schedulers.h"

#include "rtcp/rtcp_handler.h"

namespace qrtp {

CRTCPHandlerScheduler::CRTCPHandlerScheduler(CRTCPHandler& owner, uint32_t intervalUs, const char* name)
    : CRTCPScheduler(intervalUs), CObjectKey(name), m_owner(owner)
{}

CRTCPHandlerScheduler::~CRTCPHandlerScheduler()
{
    Stop(false);
}

CRTCPReportScheduler::CRTCPReportScheduler(CRTCPHandler& owner)
    : CRTCPHandlerScheduler(owner, kIntervalUs, "CRTCPScheduler")
{}

void CRTCPReportScheduler::OnTimer(CCmTimerWrapperID* timer)
{
    // A tick from a timer other than this scheduler's own is ignored.
    if (IsOwnTimer(timer))
        Owner().OnReportSchedulerTimer();
}

CGNACKScheduler::CGNACKScheduler(CRTCPHandler& owner) : CRTCPHandlerScheduler(owner, kIntervalUs, "CGNACKScheduler") {}

void CGNACKScheduler::OnTimer(CCmTimerWrapperID* timer)
{
    if (IsOwnTimer(timer))
        Owner().OnGNACKTimer();
}

CRTCPRovaTickScheduler::CRTCPRovaTickScheduler(CRTCPHandler& owner)
    : CRTCPHandlerScheduler(owner, kIntervalUs, "CRTCPRovaTickScheduler")
{}

void CRTCPRovaTickScheduler::OnTimer(CCmTimerWrapperID* timer)
{
    if (IsOwnTimer(timer))
        Owner().OnRovaTickTimer();
}

} // namespace qrtp
