/*
 * Ties a media session to its bandwidth controller and to the generators of receive feedback.
 * InitQoS builds what the requested sides need, registers the session as a service with the
 * controller and only then publishes the controller, its contact and the service id together under
 * m_mutex. Packet, feedback and tick calls copy the shared handles under that mutex and make the
 * call after releasing it, so a concurrent release cannot destroy an object in use. Before InitQoS
 * and after ReleaseQoS these calls do nothing or return a fixed answer. The FreshAPI subclass
 * swaps in another controller type and forwards FEC reports to it.
 */
#include "send/qos_handler.h"

#include "base/trace.h"
#include "send/group_token_bucket.h"
#include "send/media_session_bandwidth_contact.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qrtp {
namespace {

using qmeStore::QmeFeatureToggleID;

constexpr uint32_t kUdpTransport = 0;
constexpr std::string_view kReceiveSideSuffix = "_r";
constexpr int32_t kNoFreshController = -1;
constexpr int32_t kTwccFeedbackNotDue = 1;
constexpr uint32_t kUnitsPerMs = qqos::NetworkMetricsRecord::kUnitsPerMs;
constexpr double kPercent = 100.0;

/// The receive side's key: the peer id up to its first zero byte or its length, whichever comes first, and "_r".
std::string ReceiveSideKey(const uint8_t* peerId, uint32_t length)
{
    // An embedded zero ends the id early: the four bytes 'a', 'b', 0, 'c' give "ab_r". The suffix
    // keeps this key different from the plain peer id that the sending side uses.
    const auto* end = std::find(peerId, peerId + length, uint8_t{0});
    std::string text(reinterpret_cast<const char*>(peerId), static_cast<size_t>(end - peerId));
    return text.append(kReceiveSideSuffix);
}

// Lets a shared pointer hold the controller: the last handle calls Release in place of delete.
struct ControllerRelease {
    void operator()(qqos::IQoSBandwidthController* controller) const { controller->Release(); }
};

struct GeneratorRelease {
    void operator()(qqos::IQoSFeedbackGenerator* generator) const { qqos::DestroyFeedbackGeneratorEx(generator); }
};

bool IsAudio(const IQoSSession& session)
{
    return IsAudioSession(session.SessionType());
}

} // namespace

CQoSHandler::CQoSHandler(std::shared_ptr<IQoSSession> session)
    : qmeStore::QmeConfigHelper(qmeStore::kNoCallId), m_session(std::move(session))
{
    // A missing session is only logged. The setup code tests m_session before each use and falls
    // back to defaults.
    if (!m_session)
        QRTP_ERROR_PLAIN("QRTP_ASSERT failed: "
                         << "m_sessionContext");
}

CQoSHandler::~CQoSHandler()
{
    // Ends the registration while the contact still exists, since the controller holds a plain
    // pointer to it.
    ReleaseQoS(QOS_SIDE_BOTH);
}

Result CQoSHandler::InitQoS(qqos::IQoSServiceListener* listener, const QoSEnableParams& params, uint32_t transportType)
{
    // Must come first: the setup below looks up feature toggles and compares the call id with
    // kNoCallId.
    SetCallId(params.callId);
    // A null peer id also goes straight on, so that Init reports it instead of the key being built
    // from it.
    if (!params.receiveSide || params.peerId == nullptr)
        return Init(listener, params, transportType);
    // The copied parameters point into this string, so it has to live until Init returns.
    const std::string key = ReceiveSideKey(params.peerId, params.peerIdLength);
    QoSEnableParams receiveSide = params;
    receiveSide.peerId = reinterpret_cast<const uint8_t*>(key.data());
    receiveSide.peerIdLength = static_cast<uint32_t>(key.size());
    return Init(listener, receiveSide, transportType);
}

Result CQoSHandler::Init(qqos::IQoSServiceListener* listener, const QoSEnableParams& params, uint32_t transportType)
{
    if (params.peerId == nullptr) {
        QRTP_WARN_PLAIN("CQoSHandler::Init(): Invalid parameter: peerID == nullptr.");
        return QRTP_ERR_INVALID_PARAM;
    }
    const qqos::QoSGroupKey key = MakeGroupKey(params.peerId, params.peerIdLength);
    // The two ready flags make a repeated call skip a side that is already up. They are set only
    // after the side's setup has succeeded, so a failed side can be tried again.
    if (!m_receivingReady && (params.sideFlags & QOS_SIDE_RECEIVING) != 0) {
        std::shared_ptr<qqos::IQoSFeedbackGenerator> generator;
        if (params.createFeedbackGenerator) {
            generator.reset(qqos::CreateFeedbackGeneratorEx(key, transportType == kUdpTransport, kFeedbackIntervalMs),
                            GeneratorRelease{});
            if (!generator) {
                QRTP_WARN_PLAIN("CQoSHandler::Init(): Failed to create feedback generator.");
                return QRTP_ERR_INVALID_PARAM;
            }
        }
        std::shared_ptr<rovav2::TwccFeedbackGenerator> twccGenerator;
        if (params.twcc) {
            twccGenerator = rovav2::CreateTWCCFeedbackGeneratorEx();
            // Not fatal, unlike a missing feedback generator: the side comes up, and the TWCC
            // calls answer as if no feedback were due.
            if (!twccGenerator)
                QRTP_WARN_PLAIN("CQoSHandler::Init(): Failed to create twcc feedback generator.");
        }
        {
            // The generators are built outside the lock and only moved in under it, as packet
            // threads copy these handles at the same time.
            std::scoped_lock lock(m_mutex);
            m_feedbackGenerator = std::move(generator);
            m_twccGenerator = std::move(twccGenerator);
        }
        // Only a receive-side record sets up a controller here; an ordinary receiver just needs
        // the generators.
        if (params.receiveSide)
            if (const Result result = SetupBandwidthController(listener, params, transportType);
                result != QRTP_ERR_NOERR)
                return result;
        m_receivingReady = true;
    }
    if (!m_sendingReady && (params.sideFlags & QOS_SIDE_SENDING) != 0) {
        // A receive-side record that also asks for the sending side keeps the controller that it has just made.
        if (!Controller())
            if (const Result result = SetupBandwidthController(listener, params, transportType);
                result != QRTP_ERR_NOERR)
                return result;
        m_sendingReady = true;
    }
    // Reached only when every requested side is up. A null name clears the one that an earlier
    // call stored.
    std::scoped_lock lock(m_mutex);
    m_secondaryName =
        params.secondaryName == nullptr ? std::string{} : std::string(params.secondaryName, params.secondaryNameLength);
    return QRTP_ERR_NOERR;
}

// The new controller stays local until it is initialised, configured and registered, so other
// threads never see one that is half set up. The service id that registration yields is stored
// along with it.
Result CQoSHandler::SetupBandwidthController(qqos::IQoSServiceListener* listener, const QoSEnableParams& params,
                                             uint32_t transportType)
{
    const qqos::QoSGroupKey key = MakeGroupKey(params.peerId, params.peerIdLength);
    std::shared_ptr<qqos::IQoSBandwidthController> controller(CreateBandwidthController(key), ControllerRelease{});
    if (!controller) {
        QRTP_WARN_PLAIN("CQoSHandler::SetupBandwidthController: Failed to create bandwidth controller.");
        return QRTP_ERR_INVALID_PARAM;
    }
    const bool udp = transportType == kUdpTransport;
    controller->SetCallId(params.callId);
    // Only the sending controller over UDP gets the feature call id, and the robust rollback
    // settings further down are limited in the same way.
    if (udp && !params.receiveSide)
        controller->SetFeatureCallId(params.callId);

    qqos::ControllerInitParams init{udp, params.controllerValue, params.createFeedbackGenerator, params.receiveSide,
                                    params.twcc};
    if (controller->Init(init) != 0) {
        QRTP_WARN_PLAIN("CQoSHandler::SetupBandwidthController(): Failed to initialize bandwidth controller.");
        return QRTP_ERR_INVALID_PARAM; // Dropping the last handle releases the controller.
    }
    // Session settings go in before the service is registered; dynamic audio FEC is passed on for
    // audio sessions only.
    if (m_session) {
        controller->SetSwitch(m_session->BandwidthControllerSwitch());
        if (IsAudio(*m_session))
            controller->SetDynamicAudioFec(m_session->DynamicAudioFecEnabled());
    }
    // Applies only when the toggle exists and is on, and when a call id is known; otherwise the
    // controller keeps its own behaviour.
    const ConfigData robustRollback = GetFeatureToggle(QmeFeatureToggleID::RobustRollback);
    if (udp && !params.receiveSide && GetCallId() != qmeStore::kNoCallId && robustRollback.IsValid() &&
        robustRollback.ToBool())
        SetRobustRollbackConfig(*controller);

    std::unique_ptr<qqos::IAppBandwidthContact> contact;
    if (params.mediaSessionFilter == nullptr)
        QRTP_ERROR_PLAIN("CQoSHandler::CreateBandwidthContact(): mediaSessionFilter is NULL!!!");
    else
        contact =
            std::make_unique<CMediaSessionBandwidthContact>(m_session, params.mediaSessionFilter, params.contactFlag);
    if (!contact) {
        // ReleaseQoS reaches only what the members hold, so the new controller is dropped here.
        // The release then also gives up the generators that Init has just stored, if the
        // receiving side was asked for.
        controller.reset();
        ReleaseQoS(params.sideFlags);
        return QRTP_ERR_INVALID_PARAM;
    }

    // An unset maximum, or no session at all, is registered as 0 and not as the marker value.
    uint32_t maxSessionBandwidth = m_session ? m_session->MaxSessionBandwidth() : kSessionBandwidthUnset;
    if (maxSessionBandwidth == kSessionBandwidthUnset) {
        maxSessionBandwidth = 0;
        QRTP_WARN_PLAIN("CQoSHandler::SetupBandwidthController(): GetMaxSessionBandwidth failed");
    }
    qqos::ServiceRegistration registration;
    // A plain pointer: the handler owns the contact and must keep it until the service is
    // unregistered.
    registration.contact = contact.get();
    registration.listener = listener;
    registration.contactFlag = params.contactFlag;
    registration.udp = udp;
    registration.receiveSide = params.receiveSide;
    registration.registrationFlag = params.registrationFlag;
    registration.maxSessionBandwidth = maxSessionBandwidth;
    if (m_session) {
        registration.resilienceMode = m_session->ResilienceMode();
        registration.resilienceValue = m_session->RtxPair();
    }
    uint32_t serviceId = 0;
    if (const int32_t result = controller->RegisterService(registration, serviceId); result != 0) {
        QRTP_WARN_PLAIN("CQoSHandler::SetupBandwidthController(): Failed to register service, "
                        << "err: " << result);
        // The controller goes before the contact, since the registration handed it a pointer to
        // that contact.
        controller.reset();
        contact.reset();
        ReleaseQoS(params.sideFlags);
        return QRTP_ERR_INVALID_PARAM;
    }
    // Needs the service id, so it cannot move up to the other session settings.
    if (m_session && IsAudio(*m_session))
        controller->SetDredRecommendationConfig(serviceId, m_session->DredConfig());

    // These locals take over the replaced objects, so that unregistering, which may wait for
    // running calls, happens after m_mutex is released and does not hold up the packet threads.
    std::shared_ptr<qqos::IQoSBandwidthController> previous;
    std::unique_ptr<qqos::IAppBandwidthContact> previousContact;
    uint32_t previousServiceId = 0;
    {
        std::scoped_lock lock(m_mutex);
        // Controller, contact and service id change under one lock; ControllerWithServiceId relies
        // on this to return a pair that belongs together.
        previous = std::exchange(m_controller, std::move(controller));
        previousContact = std::exchange(m_contact, std::move(contact));
        previousServiceId = m_serviceId.exchange(serviceId);
    }
    // A controller that this one replaces may still be calling its contact from a packet thread: unregistering
    // waits for that, so the contact goes only afterwards.
    if (previous)
        previous->UnregisterService(previousServiceId);
    previousContact.reset();
    return QRTP_ERR_NOERR;
}

// Starts from the defaults of RobustRollbackConfig and overwrites only the fields whose toggle has
// a valid value, so a missing toggle leaves its default in place.
void CQoSHandler::SetRobustRollbackConfig(qqos::IQoSBandwidthController& controller) const
{
    qqos::RobustRollbackConfig config;
    auto readBool = [this](QmeFeatureToggleID toggle, bool& field) {
        if (const ConfigData value = GetFeatureToggle(toggle); value.IsValid())
            field = value.ToBool();
    };
    auto readPercent = [this](QmeFeatureToggleID toggle, double& field) {
        if (const ConfigData value = GetFeatureToggle(toggle); value.IsValid())
            field = value.ToIntOrDefault(0) / kPercent;
    };
    readBool(QmeFeatureToggleID::SustainAtRollback, config.sustainAtRollback);
    readBool(QmeFeatureToggleID::RollupAtHold, config.rollupAtHold);
    readBool(QmeFeatureToggleID::SustainProbe, config.sustainProbe);
    readBool(QmeFeatureToggleID::SustainAtDownTriggers, config.sustainAtDownTriggers);
    readBool(QmeFeatureToggleID::SustainAtAdjustment, config.sustainAtAdjustment);
    if (const ConfigData value = GetFeatureToggle(QmeFeatureToggleID::MinProbeDurationMs); value.IsValid())
        config.minProbeDurationMs = static_cast<uint32_t>(value.ToIntOrDefault(0));
    readPercent(QmeFeatureToggleID::ReportedEstimateMargin, config.reportedEstimateMargin);
    readPercent(QmeFeatureToggleID::CongestionBackoffMargin, config.congestionBackoffMargin);
    QRTP_INFO_PLAIN("CQoSHandler::SetRobustRollbackConfig(): called with values: sustainAtRollback = "
                    << config.sustainAtRollback << ", rollupAtHold = " << config.rollupAtHold << ", sustainProbe = "
                    << config.sustainProbe << ", sustainAtDownTriggers = " << config.sustainAtDownTriggers
                    << ", sustainAtAdjustment = " << config.sustainAtAdjustment << ", minProbeDurationMs = "
                    << config.minProbeDurationMs << ", reportedEstimateMargin = " << config.reportedEstimateMargin
                    << ", congestionBackoffMargin = " << config.congestionBackoffMargin);
    controller.SetRobustRollbackConfig(config);
}

// The controller and contact are given up whatever sides are named; the flags decide only about
// the generators and which ready flags are cleared. Repeating the call is harmless to the members,
// as they are then already empty.
void CQoSHandler::ReleaseQoS(uint32_t sideFlags)
{
    std::shared_ptr<qqos::IQoSBandwidthController> controller;
    std::unique_ptr<qqos::IAppBandwidthContact> contact;
    std::shared_ptr<qqos::IQoSFeedbackGenerator> generator;
    std::shared_ptr<rovav2::TwccFeedbackGenerator> twccGenerator;
    uint32_t serviceId = 0;
    {
        std::scoped_lock lock(m_mutex);
        // Moving the handles out empties the members, so new calls find no controller from here
        // on, while the slow part of the teardown runs without the lock. The generators go when
        // the locals do, at the end of the function.
        controller = std::move(m_controller);
        contact = std::move(m_contact);
        serviceId = m_serviceId.exchange(0);
        if ((sideFlags & QOS_SIDE_RECEIVING) != 0) {
            generator = std::move(m_feedbackGenerator);
            twccGenerator = std::move(m_twccGenerator);
        }
    }
    // Waits for running calls of the contact and listener, so that the contact can go; packet threads that still
    // hold the controller keep it until they are done.
    if (controller)
        controller->UnregisterService(serviceId);
    contact.reset();
    if ((sideFlags & QOS_SIDE_SENDING) != 0)
        m_sendingReady = false;
    if ((sideFlags & QOS_SIDE_RECEIVING) != 0)
        m_receivingReady = false;
}

// The one step that a subclass replaces. It is called during setup and not from the constructor,
// so the override takes effect. The caller takes over the result and ends it with Release.
qqos::IQoSBandwidthController* CQoSHandler::CreateBandwidthController(const qqos::QoSGroupKey& key)
{
    return qqos::QQoSCreateBandwidthController(key);
}

// Returns a copy of the handle, which keeps the controller alive for the caller's call even if
// ReleaseQoS empties the member meanwhile.
std::shared_ptr<qqos::IQoSBandwidthController> CQoSHandler::Controller() const
{
    std::scoped_lock lock(m_mutex);
    return m_controller;
}

// Reads both under one lock. Two separate reads could pair a new controller with the service id of
// the one it replaced.
CQoSHandler::RegisteredController CQoSHandler::ControllerWithServiceId() const
{
    std::scoped_lock lock(m_mutex);
    return {m_controller, m_serviceId.load()};
}

std::shared_ptr<qqos::IQoSBandwidthController> CQoSHandler::GetController() const
{
    return Controller();
}

std::shared_ptr<qqos::IQoSFeedbackGenerator> CQoSHandler::FeedbackGenerator() const
{
    std::scoped_lock lock(m_mutex);
    return m_feedbackGenerator;
}

std::shared_ptr<rovav2::TwccFeedbackGenerator> CQoSHandler::TwccGenerator() const
{
    std::scoped_lock lock(m_mutex);
    return m_twccGenerator;
}

std::string CQoSHandler::GetSecondaryName() const
{
    std::scoped_lock lock(m_mutex);
    return m_secondaryName;
}

int32_t CQoSHandler::ResetQoS()
{
    const auto [controller, serviceId] = ControllerWithServiceId();
    // Without a controller there is nothing to reset, and that counts as success; the feedback
    // calls below report QRTP_ERR_NO_OBJECT instead.
    return controller ? controller->Reset(serviceId) : 0;
}

int32_t CQoSHandler::RestartQoS()
{
    const auto [controller, serviceId] = ControllerWithServiceId();
    return controller ? controller->Restart(serviceId) : 0;
}

void CQoSHandler::OnRTPPacketSent(uint32_t nowMs, const RTPPacketSendInfo& info, bool sendFailed)
{
    if (const auto [controller, serviceId] = ControllerWithServiceId(); controller)
        controller->OnPacketSent(nowMs, serviceId, info.ssrc, info.length, info.isFec, info.isRtx, sendFailed);
}

void CQoSHandler::OnMaxDelayReached()
{
    if (const auto [controller, serviceId] = ControllerWithServiceId(); controller)
        controller->OnMaxDelayReached(serviceId);
}

int32_t CQoSHandler::OnRTPPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length, uint32_t time,
                                         uint32_t kind, bool isMedia)
{
    const auto generator = FeedbackGenerator();
    // The arrival time goes in twice, in milliseconds and in the units of NetworkMetricsRecord.
    // The product is 32-bit unsigned, so it wraps modulo 2^32. With no generator the packet is
    // ignored and 0 returned.
    return generator
               ? generator->OnPacketReceived(nowMs, id, sequence, length, time, nowMs * kUnitsPerMs, kind, isMedia)
               : 0;
}

int32_t CQoSHandler::GetNetworkMetricFeedback(uint32_t nowMs, qqos::NetworkMetricsRecord& metrics)
{
    const auto generator = FeedbackGenerator();
    // The error tells the caller that `metrics` was not filled in.
    return generator ? generator->GetNetworkMetricFeedback(nowMs, metrics) : QRTP_ERR_NO_OBJECT;
}

int32_t CQoSHandler::OnFeedbackReceived(uint32_t nowMs, const qqos::NetworkMetricsRecord& metrics, uint32_t value)
{
    const auto [controller, serviceId] = ControllerWithServiceId();
    return controller ? controller->OnPeerFeedback(nowMs, serviceId, metrics, value) : QRTP_ERR_NO_OBJECT;
}

void CQoSHandler::SetBandwidthControllerSwitch(bool on)
{
    if (const auto controller = Controller())
        controller->SetSwitch(on);
}

void CQoSHandler::OnTick(uint32_t nowMs)
{
    if (const auto controller = Controller())
        controller->OnTick(nowMs);
}

// False without a controller, so the caller need not schedule ticks before setup or after release.
bool CQoSHandler::IsTickRequired()
{
    const auto controller = Controller();
    return controller && controller->IsTickRequired();
}

void CQoSHandler::OnTWCCPacketReceived(uint64_t receiveTimeUs, uint16_t twccSequence, uint32_t length)
{
    if (const auto generator = TwccGenerator())
        generator->OnPacketReceived(receiveTimeUs, twccSequence, length);
}

int32_t CQoSHandler::CheckTWCCFeedback(uint64_t receiveTimeUs)
{
    const auto generator = TwccGenerator();
    // A handler without a TWCC generator looks like one whose feedback is not due yet.
    return generator ? generator->CheckFeedback(receiveTimeUs) : kTwccFeedbackNotDue;
}

uint32_t CQoSHandler::BuildTWCCFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc,
                                        uint8_t feedbackCount, uint16_t redundancy, uint64_t receiveTimeUs)
{
    const auto generator = TwccGenerator();
    // Returns 0 and leaves the buffer untouched when there is no generator.
    return generator
               ? generator->BuildFeedback(buffer, limit, ownSsrc, mediaSsrc, feedbackCount, redundancy, receiveTimeUs)
               : 0;
}

// Resets the TWCC generator and keeps it in place, so later packets are still accepted.
void CQoSHandler::TWCCGeneratorOperation4()
{
    if (const auto generator = TwccGenerator())
        generator->Reset();
}

// The number of packets that the TWCC generator reports as pending, 0 without one.
int32_t CQoSHandler::TWCCGeneratorOperation5()
{
    const auto generator = TwccGenerator();
    return generator ? generator->PendingPackets() : 0;
}

CQoSHandlerFreshAPI::CQoSHandlerFreshAPI(std::shared_ptr<IQoSSession> session) : CQoSHandler(std::move(session))
{
    QRTP_INFO_PLAIN("CQoSHandlerFreshAPI");
}

CQoSHandlerFreshAPI::~CQoSHandlerFreshAPI()
{
    QRTP_INFO_PLAIN("~CQoSHandlerFreshAPI");
}

// Setup, registration and release stay those of the base class; only the type of the controller
// changes.
qqos::IQoSBandwidthController* CQoSHandlerFreshAPI::CreateBandwidthController(const qqos::QoSGroupKey& key)
{
    return qqos::QQoSCreateBandwidthControllerFreshAPI(key);
}

CQoSHandlerFreshAPI::FreshRegistration CQoSHandlerFreshAPI::FreshController() const
{
    const auto [registered, serviceId] = ControllerWithServiceId();
    // The cast shares ownership with the registered handle, so the controller stays alive during
    // the forwarded call. It gives null when none is registered or when it has another type, and
    // both callers test for that.
    return {std::dynamic_pointer_cast<qqos::CQoSBandwidthControllerFreshAPI>(registered), serviceId};
}

void CQoSHandlerFreshAPI::ForwardFecEncoderStats(const qqos::FreshFecEncoderStats& stats)
{
    if (const auto [controller, serviceId] = FreshController(); controller)
        controller->OnFecEncoderStats(serviceId, stats);
}

int32_t CQoSHandlerFreshAPI::ForwardFecFeedback(const qqos::FreshFecFeedbackReport& report)
{
    const auto [controller, serviceId] = FreshController();
    // kNoFreshController tells the caller that the report reached no controller;
    // ForwardFecEncoderStats drops its statistics silently in the same case.
    return controller ? controller->OnFecFeedbackReport(serviceId, report) : kNoFreshController;
}

} // namespace qrtp
