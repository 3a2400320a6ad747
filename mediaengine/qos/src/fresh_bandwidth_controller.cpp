#include "fresh_bandwidth_controller.h"

#include "resilience/fec_config.h"

#include <cstring>

namespace qqos {
namespace {

constexpr int32_t kSuccess = 0;
constexpr int32_t kUnknownService = -1;
constexpr uint32_t kBitsPerByte = 8;
/// Retransmission limits as the RTX manager has them by default.
constexpr uint8_t kVideoRetryLimit = 3;
constexpr uint8_t kAudioRetryLimit = 20;
constexpr uint8_t kExtraCopies = 0;
constexpr uint8_t kCopiesPerNack = 3;

static_assert(sizeof(rova::FecConfig) <= RovaFecConfigRecord::kConfigBytes);

uint32_t ToBits(uint32_t bytesPerSecond)
{
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bytesPerSecond} * kBitsPerByte, UINT32_MAX));
}

uint32_t DecisionKind(uint32_t state)
{
    if ((state & BANDWIDTH_DOWN) != 0)
        return RovaBandwidthEvent::DECISION_DOWN;
    if ((state & BANDWIDTH_UP) != 0)
        return RovaBandwidthEvent::DECISION_UP;
    return RovaBandwidthEvent::DECISION_HOLD;
}

} // namespace

template <typename Change>
bool CFreshBandwidthController::ChangeSettings(uint32_t serviceId, Change&& change)
{
    bool known = false;
    for (const auto& service : OwnServices())
        known = known || service->id == serviceId;
    if (!known)
        return false;
    std::scoped_lock lock(m_settingsMutex);
    change(m_settings[serviceId]);
    return true;
}

int32_t CFreshBandwidthController::UpdateResilienceMode(uint32_t serviceId, const ResilienceModeRecord& /*mode*/,
                                                        uint64_t /*value*/)
{
    return ChangeSettings(serviceId, [](Settings&) {}) ? kSuccess : kUnknownService;
}

int32_t CFreshBandwidthController::OnFecEncoderStats(uint32_t serviceId, const FreshFecEncoderStats& /*stats*/)
{
    return ChangeSettings(serviceId, [](Settings&) {}) ? kSuccess : kUnknownService;
}

int32_t CFreshBandwidthController::OnFecFeedbackReport(uint32_t serviceId, const FreshFecFeedbackReport& /*report*/)
{
    return ChangeSettings(serviceId, [](Settings&) {}) ? kSuccess : kUnknownService;
}

int32_t CFreshBandwidthController::SetRtxSwitch(uint32_t serviceId, bool on)
{
    return ChangeSettings(serviceId, [on](Settings& settings) { settings.rtxOn = on; }) ? kSuccess : kUnknownService;
}

int32_t CFreshBandwidthController::ForwardValue(uint32_t serviceId, uint32_t value)
{
    return ChangeSettings(serviceId, [value](Settings& settings) { settings.rtxCacheTimeMs = value; })
               ? kSuccess
               : kUnknownService;
}

int32_t CFreshBandwidthController::SetFreshControllerFactor(uint32_t serviceId, float factor)
{
    return ChangeSettings(serviceId, [factor](Settings& settings) { settings.scale = factor; }) ? kSuccess
                                                                                                : kUnknownService;
}

void CFreshBandwidthController::Announce(QoSService& service, const QoSDecision& decision, uint32_t nowMs)
{
    if (service.receiveSide) {
        CBandwidthControllerBase::Announce(service, decision, nowMs);
        return;
    }
    Settings settings;
    {
        std::scoped_lock lock(m_settingsMutex);
        settings = m_settings[service.id];
    }
    RovaBandwidthEvent event;
    event.sessionBandwidth = ToBits(decision.bandwidth);
    event.mediaBandwidth = event.sessionBandwidth;
    event.probing = decision.probing;
    event.rtxOn = settings.rtxOn;
    event.decision = DecisionKind(decision.state);
    const uint32_t totalBps = ToBits(decision.targetRate);

    rova::FecConfig fecConfig;
    fecConfig.bandwidthBps = event.sessionBandwidth;
    fecConfig.smoothedLoss = decision.info.lossRatio;
    RovaFecConfigRecord fec;
    std::memcpy(fec.config.data(), &fecConfig, sizeof(fecConfig));
    fec.present = true;

    RovaRtxConfigRecord rtx;
    rtx.retryLimit = service.audio ? kAudioRetryLimit : kVideoRetryLimit;
    rtx.allSsrcSwitch = kExtraCopies;
    rtx.perNackRetryLimit = kCopiesPerNack;
    rtx.present = true;
    service.listener->OnRovaBandwidthEvent(event, &totalBps, fec, rtx, nowMs, decision.info.rttMs);
}

CQoSBandwidthControllerFreshAPI* QQoSCreateBandwidthControllerFreshAPI(const QoSGroupKey& key)
{
    return new CFreshBandwidthController(key);
}

} // namespace qqos
