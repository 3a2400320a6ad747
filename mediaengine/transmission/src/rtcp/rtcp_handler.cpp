/*
 * Builds, wires up and shuts down the RTCP endpoint of a session: its identity, the guarded way to
 * the sink, the QoS handlers and the timers. Construction starts the report timer; EnableQoS
 * creates a QoS handler on demand and may add the tick timer and the packet tracer. Calls to the
 * session go through AccessSink, whose pass keeps Stop waiting until the call is over. Stop sets
 * the stopped flag, cancels the timers on the RTCP thread and then closes the gate. The derived
 * handler swaps in another kind of QoS handler and forwards resilience settings to that handler's
 * controller.
 */
#include "rtcp/rtcp_handler.h"

#include "base/random.h"
#include "base/trace.h"
#include "qrtp/ssrc.h"
#include "rtcp/stats/stream_monitor.h"
#include "rtcp/stats/twcc_packet_tracer.h"
#include "util/clock.h"

#include <optional>
#include <string>

namespace qrtp {
namespace {

using qmeStore::QmeFeatureToggleID;

/// The stop task traces its way in and out this many times in the process.
constexpr uint32_t kTracedStopTasks = 150;

/// One CNAME for all handlers of the process, made by the first.
const std::string& DefaultCName(const void* firstHandler)
{
    // A function-local static is initialised once, even when threads race, so the pointers of
    // later handlers are ignored. Clock, random number and the address's low 32 bits are mixed to
    // keep processes apart.
    static const std::string cname = [firstHandler] {
        const auto address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(firstHandler));
        return "qrtp." + std::to_string(NowMs() ^ GetPseudoRandomNumber() ^ address);
    }();
    return cname;
}

uint32_t ConfigIdOf(const IRTCPSessionView* session)
{
    return session != nullptr ? session->GetConfigId() : qmeStore::kNoCallId;
}

} // namespace

// The base class is initialised before the members, so ConfigIdOf reads the `session` parameter
// before it is moved from. The later initialisers must use m_session, because the parameter is
// empty by then.
CRTCPHandler::CRTCPHandler(std::shared_ptr<IRTCPSessionView> session)
    : QmeConfigHelper(ConfigIdOf(session.get())),
      m_session(std::move(session)),
      m_streamMonitor(m_session != nullptr ? m_session->GetStreamMonitor() : nullptr),
      m_ownSsrc(GenerateSSRC()),
      m_cname(DefaultCName(this))
{
    if (m_session == nullptr)
        QRTP_ASSERT_FAILED("m_sessionContext");
    SetObjectKey("CRTCPHandler", GetNameSuffix());
    QRTP_INFO("CRTCPHandler, cname=" << m_cname << " [+ObjLife Constructing+]");
    StartScheduler(m_reportScheduler, kReportIntervalMs * kUsPerMs);
}

CRTCPHandler::~CRTCPHandler()
{
    QRTP_INFO("~CRTCPHandler"
              << " [-ObjLife Destructing-]");
    // The QoS handlers go first, since they call back into this object as their listener. Gate and
    // timers follow while all members still exist.
    ReleaseQoSHandlers();
    m_sinkGate.Close();
    StopSchedulers();
    if (m_twccTracer != nullptr) {
        m_twccTracer.reset();
        QRTP_INFO("TWCCPacketTracer: released reference from RTCPHandler");
    }
    RemoveSSRC(m_ownSsrc);
    ClearPendingRTCPPackets();
}

std::string CRTCPHandler::GetNameSuffix() const
{
    // With tag "video" and SSRC 1234 this gives "video.1234"; without a session it gives ".1234".
    const std::string tag = m_session != nullptr ? m_session->GetTag() : std::string();
    return tag + "." + std::to_string(m_ownSsrc);
}

Result CRTCPHandler::SetSink(IRTCPHandlerSink* sink)
{
    // Pairs with the acquire load in AccessSink, so that a thread which sees the pointer also sees
    // the sink as it was set up before.
    m_sink.store(sink, std::memory_order_release);
    return QRTP_ERR_NOERR;
}

CRTCPHandler::SinkAccess CRTCPHandler::AccessSink()
{
    IRTCPHandlerSink* sink = m_sink.load(std::memory_order_acquire);
    if (sink == nullptr)
        return {};
    // A closed gate gives no pass, and the result is then empty even though m_sink is still set.
    // Otherwise the pass travels with the pointer, so a caller must keep the SinkAccess for the
    // whole call.
    std::optional<CSinkGate::Pass> pass = m_sinkGate.Enter();
    const bool open = pass.has_value();
    return SinkAccess{std::move(pass), open ? sink : nullptr};
}

void CRTCPHandler::SetCName(const char* cname)
{
    const std::scoped_lock lock(m_timerMutex);
    m_cname = cname != nullptr ? cname : "";
}

Result CRTCPHandler::GetCName(std::span<char, kCNameBufferBytes> buffer)
{
    const std::scoped_lock lock(m_timerMutex);
    // The terminating zero needs a place too, so a name as long as the buffer is already too long.
    // string::copy writes no zero, which is why one is added below.
    if (m_cname.size() >= kCNameBufferBytes)
        return QRTP_ERR_CNAME_TOO_LONG;
    m_cname.copy(buffer.data(), m_cname.size());
    buffer[m_cname.size()] = '\0';
    return QRTP_ERR_NOERR;
}

std::shared_ptr<IQoSHandler> CRTCPHandler::CreateQoSHandler()
{
    if (m_session == nullptr)
        return nullptr;
    return std::make_shared<CQoSHandler>(m_session->GetQoSSession());
}

Result CRTCPHandler::InitQoSHandler(const QoSEnableParams& params, uint32_t transportType)
{
    std::shared_ptr<IQoSHandler> handler;
    {
        // Finding and filling the slot under one lock keeps two concurrent callers from making two
        // handlers. InitQoS runs after the lock is released, on a local copy that keeps the
        // handler alive should ReleaseQoSHandlers empty the slot meanwhile.
        const std::scoped_lock lock(m_qosMutex);
        std::shared_ptr<IQoSHandler>& slot = params.receiveSide ? m_recvQoSHandler : m_qosHandler;
        if (slot == nullptr)
            slot = CreateQoSHandler();
        handler = slot;
    }
    if (handler == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return handler->InitQoS(this, params, transportType);
}

std::shared_ptr<IQoSHandler> CRTCPHandler::GetQoSHandler(bool receiveSide)
{
    const std::scoped_lock lock(m_qosMutex);
    return receiveSide ? m_recvQoSHandler : m_qosHandler;
}

uint32_t CRTCPHandler::GetQoSServiceID()
{
    const std::shared_ptr<IQoSHandler> handler = GetQoSHandler(false);
    return handler != nullptr ? handler->GetServiceID() : 0;
}

Result CRTCPHandler::EnableQoS(const QoSEnableParams& params, uint32_t transportType)
{
    const Result result = InitQoSHandler(params, transportType);
    // Both flags follow `params` on each call, so a later EnableQoS can also switch them off. They
    // are stored before the result is examined.
    m_networkFeedbackEnabled.store(params.createFeedbackGenerator, std::memory_order_release);
    m_twccEnabled.store(params.twcc, std::memory_order_release);
    if (result != QRTP_ERR_NOERR)
        return result;

    // The tick serves the normal handler, even when `params` chose the receive side. Repeated
    // calls are harmless, as StartScheduler ignores a scheduler already started.
    if (params.createFeedbackGenerator && m_session != nullptr && m_session->GetSessionType() == QRTP_SESSION_VIDEO) {
        const std::shared_ptr<IQoSHandler> handler = GetQoSHandler(false);
        if (handler != nullptr && handler->IsTickRequired())
            StartScheduler(m_rovaTickScheduler, CRTCPRovaTickScheduler::kIntervalUs);
    }

    const bool tracerWanted = GetFeatureToggle(QmeFeatureToggleID::TwccPacketTracer).ToBool();
    const std::shared_ptr<rovav2::BandwidthEstimator> estimator = rovav2::GetBandwidthEstimatorEx();
    if (params.twcc && estimator != nullptr && tracerWanted) {
        std::shared_ptr<TWCCPacketTracer> tracer = TWCCPacketTracer::GetInstance(estimator);
        {
            const std::scoped_lock lock(m_qosMutex);
            m_twccTracer = tracer;
        }
        // A tracer that is absent or fails to initialise is only traced; QoS itself is enabled and
        // the call still succeeds.
        if (tracer == nullptr || !tracer->Initialize(params.callId))
            QRTP_WARN("TWCCPacketTracer: Failed to initialize TWCCPacketTracer");
    }
    return QRTP_ERR_NOERR;
}

void CRTCPHandler::StartScheduler(CRTCPHandlerScheduler& scheduler, uint32_t intervalUs)
{
    if (scheduler.IsStartRequested())
        return;
    const std::scoped_lock lock(m_timerMutex);
    // Tested again under the lock: another thread may have started the scheduler since the first
    // test, or Stop may have set its flag. A failed Start leaves the scheduler unmarked, so a
    // later call tries again.
    if (IsStopped() || scheduler.IsStartRequested())
        return;
    scheduler.SetInterval(intervalUs);
    if (scheduler.Start(true) == QRTP_ERR_NOERR)
        scheduler.MarkStartRequested();
}

void CRTCPHandler::StopSchedulers()
{
    m_reportScheduler.Stop(false);
    m_nackScheduler.Stop(false);
    m_rovaTickScheduler.Stop(false);
}

void CRTCPHandler::Stop()
{
    QRTP_INFO("Stop begin");
    {
        // Under this mutex a StartScheduler call has either finished, and its timer is cancelled
        // below, or it sees the flag and starts nothing. The lock is dropped before the
        // synchronous dispatch, since a task on that thread waiting for it would block both.
        const std::scoped_lock lock(m_timerMutex);
        m_stopped.store(true, std::memory_order_release);
    }
    // The timers are cancelled on their own thread, so that a tick under way has ended when this returns.
    RunInCmThread(
        GetRTCPThread(),
        [this] {
            static std::atomic<uint32_t> runs{0};
            std::optional<CCmT120FuncTracer> tracer;
            // The counter is shared by all handlers: values 0 to 149 are traced. The tracer lives
            // in the optional until the task ends, so it spans StopSchedulers.
            if (runs.fetch_add(1, std::memory_order_relaxed) < kTracedStopTasks)
                tracer.emplace(kTraceModule, "CRTCPHandler::Stop task");
            StopSchedulers();
        },
        Dispatch::Send);
    m_sinkGate.Close();
    QRTP_INFO("Stop end");
}

Result CRTCPHandler::ReleaseQoSHandlers()
{
    std::shared_ptr<IQoSHandler> normal;
    std::shared_ptr<IQoSHandler> receiveSide;
    {
        const std::scoped_lock lock(m_qosMutex);
        // Moving out leaves both slots empty, so a second call, such as the destructor's, finds
        // nothing to release.
        normal = std::move(m_qosHandler);
        receiveSide = std::move(m_recvQoSHandler);
    }
    // Released outside the lock: unregistering from the QoS layer waits for its callbacks, which may take it.
    normal.reset();
    receiveSide.reset();
    return QRTP_ERR_NOERR;
}

// ---- The newer resilience interface ----

CRTCPHandlerFreshAPI::CRTCPHandlerFreshAPI(std::shared_ptr<IRTCPSessionView> session) : CRTCPHandler(std::move(session))
{
    // Replaces the key that the base constructor set, so that traces name the derived class.
    SetObjectKey("CRTCPHandlerFreshAPI", GetNameSuffix());
    std::array<char, kCNameBufferBytes> cname{};
    GetCName(cname);
    QRTP_INFO("CRTCPHandlerFreshAPI, cname=" << cname.data() << " [+ObjLife Constructing+]");
}

CRTCPHandlerFreshAPI::~CRTCPHandlerFreshAPI()
{
    QRTP_INFO("~CRTCPHandlerFreshAPI"
              << " [-ObjLife Destructing-]");
}

// InitQoSHandler calls this for either side, and FreshController's cast relies on the type made
// here.
std::shared_ptr<IQoSHandler> CRTCPHandlerFreshAPI::CreateQoSHandler()
{
    if (m_session == nullptr)
        return nullptr;
    return std::make_shared<CQoSHandlerFreshAPI>(m_session->GetQoSSession());
}

std::shared_ptr<qqos::CQoSBandwidthControllerFreshAPI> CRTCPHandlerFreshAPI::FreshController(uint32_t& serviceId)
{
    // The cast gives null both for an empty slot and for another kind of handler. `serviceId` is
    // then left untouched, so callers set it to 0 beforehand.
    const auto handler = std::dynamic_pointer_cast<CQoSHandlerFreshAPI>(GetQoSHandler(false));
    if (handler == nullptr)
        return nullptr;
    auto registration = handler->FreshController();
    serviceId = registration.serviceId;
    // A member of a local object is not moved implicitly on return; without std::move the pointer
    // would be copied.
    return std::move(registration.controller);
}

int32_t CRTCPHandlerFreshAPI::UpdateResilienceMode(const qqos::ResilienceModeRecord& mode, uint64_t value)
{
    uint32_t serviceId = 0;
    const auto controller = FreshController(serviceId);
    // The fallback is 0 here but -1 in the two methods below.
    return controller != nullptr ? controller->UpdateResilienceMode(serviceId, mode, value) : 0;
}

int32_t CRTCPHandlerFreshAPI::SetFreshControllerFactor(float factor)
{
    uint32_t serviceId = 0;
    const auto controller = FreshController(serviceId);
    return controller != nullptr ? controller->SetFreshControllerFactor(serviceId, factor) : -1;
}

int32_t CRTCPHandlerFreshAPI::ForwardToFreshBandwidthController(uint32_t value)
{
    uint32_t serviceId = 0;
    const auto controller = FreshController(serviceId);
    return controller != nullptr ? controller->ForwardValue(serviceId, value) : -1;
}

void CRTCPHandlerFreshAPI::OnRovaBandwidthEvent(const qqos::RovaBandwidthEvent& event, const uint32_t* totalBps,
                                                const qqos::RovaFecConfigRecord& fec,
                                                const qqos::RovaRtxConfigRecord& rtx, uint32_t nowMs, uint32_t rttMs)
{
    auto sink = AccessSink();
    if (!sink)
        return;
    // The sink gets a pointer to this local copy, valid only during the call; a null `totalBps`
    // stays null.
    const std::optional<uint32_t> total = totalBps != nullptr ? std::optional(*totalBps) : std::nullopt;
    sink->OnRovaBandwidthEvent(event, total.has_value() ? &*total : nullptr, fec, rtx, nowMs, rttMs);
}

} // namespace qrtp
