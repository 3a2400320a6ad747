/*
 * Gathers the handler's statistics and passes control calls on to its QoS handlers.
 * GetSessionStats combines simulcast counts, atomic counters, the transport-wide snapshot and the
 * stream monitor's figures. Simulcast, transport-wide and QoS state each have their own mutex.
 * Reading the transport-wide snapshot also changes it, which the receive path later notices.
 */
#include "base/trace.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

namespace qrtp {
namespace {

// Positions in m_simulcastCounters and in the array that GetSimulcastCounters returns; a caller
// reads that array by position, so the order must stay.
enum SimulcastCounterIndex : size_t {
    SCR_SENT = 0,
    SCA_SENT = 1,
    SCA_ACK_SENT = 2,
    SCR_RECEIVED = 3,
    SCA_RECEIVED = 4,
    SCA_ACK_RECEIVED = 5,
};

} // namespace

void CRTCPHandler::SetSimulcastRequester(std::weak_ptr<ISimulcastRequest> request,
                                         std::weak_ptr<ISimulcastResult> result)
{
    const std::scoped_lock lock(m_simulcastMutex);
    m_simulcastRequest = std::move(request);
    m_simulcastResult = std::move(result);
}

void CRTCPHandler::SetSimulcastResponser(std::weak_ptr<ISimulcastResponse> responser)
{
    const std::scoped_lock lock(m_simulcastMutex);
    m_simulcastResponser = std::move(responser);
}

// Asks the live requester and responser for their counts and remembers the result. If either is
// gone, its three entries keep the values last remembered, so totals do not fall back to 0.
std::array<uint32_t, 6> CRTCPHandler::GetSimulcastCounters()
{
    std::shared_ptr<ISimulcastRequest> request;
    std::shared_ptr<ISimulcastResponse> responser;
    {
        // The mutex covers only the locking of the weak pointers. The GetMessageCount calls below
        // run without it, so they cannot deadlock by calling back into the setters.
        const std::scoped_lock lock(m_simulcastMutex);
        request = m_simulcastRequest.lock();
        responser = m_simulcastResponser.lock();
    }
    std::array<uint32_t, 6> counters{};
    {
        const std::scoped_lock lock(m_simulcastMutex);
        counters = m_simulcastCounters;
    }
    // The requester sends requests and acknowledgements and receives announcements; the responser
    // below fills the three mirrored entries.
    if (request != nullptr) {
        counters[SCR_SENT] = request->GetMessageCount(kRequestCount);
        counters[SCA_RECEIVED] = request->GetMessageCount(kAnnounceCount);
        counters[SCA_ACK_SENT] = request->GetMessageCount(kAckCount);
    }
    if (responser != nullptr) {
        counters[SCR_RECEIVED] = responser->GetMessageCount(kRequestCount);
        counters[SCA_SENT] = responser->GetMessageCount(kAnnounceCount);
        counters[SCA_ACK_RECEIVED] = responser->GetMessageCount(kAckCount);
    }
    const std::scoped_lock lock(m_simulcastMutex);
    m_simulcastCounters = counters;
    return counters;
}

Result CRTCPHandler::GetSessionStats(RTPSessionStats& stats)
{
    // These counts go to the trace only; they are not copied into `stats`.
    const std::array<uint32_t, 6> counters = GetSimulcastCounters();
    QRTP_VERBOSE("Simulcast Statistics:"
                 << ", Send SCR count = " << counters[SCR_SENT] << ", Send SCA count = " << counters[SCA_SENT]
                 << ", Send SCA ACK count = " << counters[SCA_ACK_SENT]
                 << ", Recv SCR count = " << counters[SCR_RECEIVED] << ", Recv SCA count = " << counters[SCA_RECEIVED]
                 << ", Recv SCA ACK count = " << counters[SCA_ACK_RECEIVED]);

    const bool msyncEnabled = m_msyncEnabled.load(std::memory_order_relaxed);
    stats.recv.rrTimeWindowMs = m_recvReportIntervalMs.load(std::memory_order_relaxed);
    stats.recv.msyncEnabled = msyncEnabled;
    stats.recv.msyncRequestsReceived = m_msyncRequestsReceived.load(std::memory_order_relaxed);
    stats.recv.keyFrameRequestsReceived = m_keyFrameRequestsReceived.load(std::memory_order_relaxed);
    stats.send.rrTimeWindowMs = m_sentReportIntervalMs.load(std::memory_order_relaxed);
    stats.send.msyncEnabled = msyncEnabled;
    stats.send.msyncFeedbacksSent = m_msyncRequestsSent.load(std::memory_order_relaxed);
    stats.recv.receiveBandwidth = m_lastReportedRecvBandwidthBps.load(std::memory_order_relaxed);

    if (m_twccEnabled.load(std::memory_order_acquire)) {
        const std::scoped_lock lock(m_statisticsMutex);
        stats.send.transportWide = m_twccStatistics;
        // The caller's copy keeps the flag as it was. After one feedback, a first read gets valid
        // = true; a second read before the next feedback gets the snapshot with valid = false.
        m_twccStatistics.valid = false;
        // Tells OfferToEstimator to refresh the delivery figures at the next compound.
        m_statisticsTaken.store(true, std::memory_order_release);
    }
    // The fields filled above stay set even when this returns QRTP_ERR_NO_STATISTICS.
    if (m_streamMonitor == nullptr)
        return QRTP_ERR_NO_STATISTICS;
    return m_streamMonitor->GetSessionStats(stats, NowMs());
}

void CRTCPHandler::SetBandwidthControllerSwitch(bool on)
{
    // Both handlers are switched under one lock. A handler that does not exist at this moment is
    // skipped, and nothing here stores the setting for it.
    const std::scoped_lock lock(m_qosMutex);
    if (m_recvQoSHandler != nullptr)
        m_recvQoSHandler->SetBandwidthControllerSwitch(on);
    if (m_qosHandler != nullptr)
        m_qosHandler->SetBandwidthControllerSwitch(on);
}

Result CRTCPHandler::ResetQoS(bool receiveSide)
{
    // The local shared pointer keeps the handler alive through the call. With no handler on that
    // side there is nothing to reset, and the result is still success.
    if (const std::shared_ptr<IQoSHandler> handler = GetQoSHandler(receiveSide))
        handler->ResetQoS();
    return QRTP_ERR_NOERR;
}

Result CRTCPHandler::RestartQoS(bool receiveSide)
{
    if (const std::shared_ptr<IQoSHandler> handler = GetQoSHandler(receiveSide))
        handler->RestartQoS();
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
