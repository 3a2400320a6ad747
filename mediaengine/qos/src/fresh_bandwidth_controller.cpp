#include "fresh_bandwidth_controller.h"

#include "qos/bandwidth_state.h"

#include <algorithm>
#include <cstring>
#include <limits>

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

/// The modes of a resilience-mode record, and the FEC controller that each takes.
enum ResilienceMode : uint32_t {
    MODE_NO_FEC = 0,
    MODE_STATIC_FEC = 1,
    MODE_DYNAMIC_FEC = 2,
    MODE_FEC_WITH_RTX = 3,
    MODE_TCP_PROBING_FEC = 4,
};
constexpr size_t kModeWord = 0;
constexpr size_t kStaticMaxKWord = 1;
constexpr size_t kStaticTargetRWord = 2;

static_assert(sizeof(rova::FecConfig) <= RovaFecConfigRecord::kConfigBytes);

uint32_t Word(const ResilienceModeRecord& record, size_t index)
{
    uint32_t word = 0;
    std::memcpy(&word, record.data() + index * sizeof(word), sizeof(word));
    return word;
}

uint32_t FecControlType(uint32_t mode)
{
    switch (mode) {
    case MODE_STATIC_FEC: return rova::FEC_CTRL_STATIC;
    case MODE_DYNAMIC_FEC: return rova::FEC_CTRL_DYNAMIC;
    case MODE_FEC_WITH_RTX: return rova::FEC_CTRL_HYBRID;
    default: return rova::FEC_CTRL_NONE;
    }
}

uint32_t ToBits(uint32_t bytesPerSecond)
{
    return static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{bytesPerSecond} * kBitsPerByte, std::numeric_limits<uint32_t>::max()));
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
    if (!FindService(serviceId))
        return false;
    std::scoped_lock lock(m_settingsMutex);
    change(m_settings[serviceId]);
    return true;
}

void CFreshBandwidthController::UnregisterService(uint32_t serviceId)
{
    CBandwidthControllerBase::UnregisterService(serviceId);
    std::scoped_lock lock(m_settingsMutex);
    m_settings.erase(serviceId);
}

void CFreshBandwidthController::ApplyMode(Settings& settings)
{
    const uint32_t mode = Word(settings.mode, kModeWord);
    settings.fec.reset(rova::CreateRovaFecCtrl(FecControlType(mode)));
    settings.sink->latest = {};
    if (!settings.fec)
        return;
    settings.fec->SetFecConfigSink(settings.sink.get());
    if (mode == MODE_STATIC_FEC) {
        settings.fec->SetMaxK(Word(settings.mode, kStaticMaxKWord));
        settings.fec->SetTargetR(Word(settings.mode, kStaticTargetRWord));
    }
}

int32_t CFreshBandwidthController::UpdateResilienceMode(uint32_t serviceId, const ResilienceModeRecord& mode,
                                                        uint64_t /*value*/)
{
    return ChangeSettings(serviceId,
                          [&mode](Settings& settings) {
                              settings.mode = mode;
                              settings.modeSet = true;
                              ApplyMode(settings);
                          })
               ? kSuccess
               : kUnknownService;
}

int32_t CFreshBandwidthController::OnFecEncoderStats(uint32_t serviceId, const FreshFecEncoderStats& stats)
{
    return ChangeSettings(serviceId,
                          [&stats](Settings& settings) {
                              if (!settings.fec)
                                  return;
                              rova::FecEncoderStats converted;
                              converted.fecRate = stats.fecRate;
                              converted.max_K = stats.max_K;
                              converted.avg_K = stats.avg_K;
                              converted.state = static_cast<rova::FecBudgetState>(stats.state);
                              settings.fec->UpdateFecEncoderStats(converted, settings.lastDecisionMs);
                          })
               ? kSuccess
               : kUnknownService;
}

int32_t CFreshBandwidthController::OnFecFeedbackReport(uint32_t serviceId, const FreshFecFeedbackReport& report)
{
    return ChangeSettings(serviceId,
                          [&report](Settings& settings) {
                              if (!settings.fec)
                                  return;
                              rova::FecFeedbackReport converted;
                              converted.rtpPkt = report.rtpPkt;
                              converted.beforeLoss = report.beforeLoss;
                              converted.afterLoss = report.afterLoss;
                              converted.maxBurst = report.maxBurst;
                              converted.protect90 = report.protect90;
                              converted.fecPkt = report.fecPkt;
                              converted.fecLoss = report.fecLoss;
                              converted.fecCorrupt = report.fecCorrupt;
                              settings.fec->UpdateFecFeedback(converted, settings.lastDecisionMs);
                          })
               ? kSuccess
               : kUnknownService;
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
    RovaBandwidthEvent event;
    event.sessionBandwidth = ToBits(decision.bandwidth);
    event.probing = decision.probing;
    event.decision = DecisionKind(decision.state);
    RovaFecConfigRecord fec;
    {
        std::scoped_lock lock(m_settingsMutex);
        Settings& settings = m_settings[service.id];
        if (!settings.modeSet) {
            settings.mode = service.resilienceMode;
            settings.modeSet = true;
            ApplyMode(settings);
        }
        settings.lastDecisionMs = nowMs;
        event.rtxOn = settings.rtxOn;
        if (settings.fec) {
            rova::AdaptationFeedback feedback;
            feedback.rttMs = decision.info.rttMs;
            feedback.qdelayMs = decision.info.queuingDelayMs;
            feedback.lossRatio = decision.info.lossRatio;
            feedback.bandwidthBps = event.sessionBandwidth;
            // Probing is filled with FEC only in video without RTX; otherwise RTX copies fill it.
            feedback.state = settings.rtxOn ? decision.state & ~uint32_t{BANDWIDTH_PROBING} : decision.state;
            settings.fec->UpdateAdaptationFeedback(feedback, nowMs);
            settings.fec->UpdateNetworkStatus(feedback, nowMs);
            event.dredRecommended = settings.fec->GetDredRecommendation();
        }
        const rova::FecConfig& config = settings.sink->latest;
        event.fecOn = settings.scale > 0 && config.IsFecOn();
        if (event.fecOn)
            event.fecBandwidth = std::min(config.fecBudgetBps, event.sessionBandwidth);
        std::memcpy(fec.config.data(), &config, sizeof(config));
        fec.present = true;
    }
    event.mediaBandwidth = event.sessionBandwidth - event.fecBandwidth;
    const uint32_t totalBps = ToBits(decision.targetRate);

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
