#include "fresh_bandwidth_controller.h"

#include "qos/bandwidth_state.h"
#include "resilience/hybrid_fec_ctrl.h"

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
/// Retransmission may take as much as the media, as the RTX manager allows it.
constexpr float kMaxRtxRatio = 1.0F;
/// The RTX mode that the low word of the RTX pair holds when retransmission is off.
constexpr uint32_t kRtxModeOff = 0;
/// The RTX mode that the switch starts on in.
constexpr uint32_t kRtxModeOn = 1;
constexpr float kNoProtection = 0.0F;
constexpr float kFullProtection = 1.0F;

/// The modes of a resilience-mode record, and the FEC controller that each takes.
enum ResilienceMode : uint32_t {
    MODE_NO_FEC = 0,
    MODE_STATIC_FEC = 1,
    MODE_DYNAMIC_FEC = 2,
    MODE_FEC_WITH_RTX = 3,
    MODE_TCP_PROBING_FEC = 4,
};
constexpr size_t kModeWord = 0;
/// In static mode the session writes the block size and the repair count into the first two bytes of word 1.
constexpr size_t kStaticMaxKByte = 4;
constexpr size_t kStaticTargetRByte = 5;

/// How the adaptive modes turn FEC on and off, as the FEC encoder manager sets up its own controllers.
constexpr uint32_t kLossIntervalToTurnOnFecMs = 250;
constexpr uint32_t kLossIntervalToTurnOffFecMs = 5000;
constexpr float kAudioLossThresholdToTurnOnFec = 0.05F;
constexpr uint32_t kAdaptiveMaxK = 64;
/// Audio without dynamic audio FEC protects small blocks with a fixed repair count.
constexpr uint32_t kSmallAudioBlock = 3;
constexpr uint32_t kSmallAudioRepair = 3;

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

uint32_t RtxMode(uint64_t rtxPair)
{
    return static_cast<uint32_t>(rtxPair);
}

rtx::RtxSenderReport SenderReport(const QoSDecision& decision)
{
    return {ToBits(decision.mediaSendRate), ToBits(decision.rtxSendRate), ToBits(decision.fecSendRate)};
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
    const auto service = FindService(serviceId);
    if (!service)
        return false;
    std::scoped_lock lock(m_settingsMutex);
    change(SettingsOf(*service));
    return true;
}

CFreshBandwidthController::Settings& CFreshBandwidthController::SettingsOf(const QoSService& service)
{
    const auto [entry, made] = m_settings.try_emplace(service.id);
    Settings& settings = entry->second;
    if (made) {
        settings.hasRtx = RtxMode(service.rtxPair) != kRtxModeOff;
        settings.rtxOn = RtxMode(service.rtxPair) == kRtxModeOn;
    }
    return settings;
}

void CFreshBandwidthController::UnregisterService(uint32_t serviceId)
{
    CBandwidthControllerBase::UnregisterService(serviceId);
    std::scoped_lock lock(m_settingsMutex);
    m_settings.erase(serviceId);
}

void CFreshBandwidthController::SetDredRecommendationConfig(uint32_t serviceId, const DredRecommendationConfig& config)
{
    CBandwidthControllerBase::SetDredRecommendationConfig(serviceId, config);
    ChangeSettings(serviceId, [&config](Settings& settings) {
        settings.dred = {config.enabled, config.lossThreshold, config.windowLength, config.minLossyReports};
        if (settings.fec)
            settings.fec->SetDredConfig(settings.dred);
    });
}

void CFreshBandwidthController::ApplyAdaptiveSettings(rova::IRovaFecCtrl& fec, bool audio, bool dynamicAudioFec)
{
    fec.SetLossIntervalToTurnOnFec(kLossIntervalToTurnOnFecMs);
    if (audio)
        fec.SetLossThresholdToTurnOnFec(kAudioLossThresholdToTurnOnFec);
    fec.SetLossIntervalToTurnOffFec(kLossIntervalToTurnOffFecMs);
    if (audio && !dynamicAudioFec) {
        fec.SetMaxK(kSmallAudioBlock);
        fec.SetTargetR(kSmallAudioRepair);
    } else {
        fec.SetMaxK(kAdaptiveMaxK);
    }
}

void CFreshBandwidthController::ApplyMode(Settings& settings, bool audio, bool dynamicAudioFec)
{
    const uint32_t mode = Word(settings.mode, kModeWord);
    settings.fec.reset(rova::CreateRovaFecCtrl(FecControlType(mode)));
    settings.sink->latest = {};
    settings.allocates = false;
    if (!settings.fec)
        return;
    settings.fec->SetFecConfigSink(settings.sink.get());
    settings.fec->SetDredConfig(settings.dred);
    settings.allocates = mode == MODE_FEC_WITH_RTX;
    if (settings.allocates) {
        static_cast<rova::HybridFecCtrl&>(*settings.fec)
            .SetResilienceAllocatorType(rova::RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL);
    } else if (!settings.rtx) {
        settings.rtx = rtx::CreateRovaRtxCtrl(kMaxRtxRatio);
    }
    if (mode == MODE_STATIC_FEC) {
        settings.fec->SetMaxK(settings.mode[kStaticMaxKByte]);
        settings.fec->SetTargetR(settings.mode[kStaticTargetRByte]);
    } else if (mode == MODE_DYNAMIC_FEC || mode == MODE_FEC_WITH_RTX) {
        ApplyAdaptiveSettings(*settings.fec, audio, dynamicAudioFec);
    }
}

int32_t CFreshBandwidthController::UpdateResilienceMode(uint32_t serviceId, const ResilienceModeRecord& mode,
                                                        uint64_t value)
{
    const auto service = FindService(serviceId);
    const bool audio = service && service->audio;
    return ChangeSettings(serviceId,
                          [this, &mode, value, audio](Settings& settings) {
                              settings.mode = mode;
                              settings.hasRtx = RtxMode(value) != kRtxModeOff;
                              settings.modeSet = true;
                              ApplyMode(settings, audio, DynamicAudioFec());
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
    return ChangeSettings(serviceId,
                          [factor](Settings& settings) {
                              settings.scale = factor;
                              settings.scaleSet = true;
                          })
               ? kSuccess
               : kUnknownService;
}

CFreshBandwidthController::Shares CFreshBandwidthController::Protect(Settings& settings, const QoSDecision& decision,
                                                                     const rova::AdaptationFeedback& feedback,
                                                                     uint32_t nowMs)
{
    const rtx::RtxSenderReport report = SenderReport(decision);
    Shares shares;
    if (settings.fec) {
        if (settings.allocates)
            static_cast<rova::HybridFecCtrl&>(*settings.fec).SetRtxControlRecord(report);
        settings.fec->UpdateAdaptationFeedback(feedback, nowMs);
        settings.fec->UpdateNetworkStatus(feedback, nowMs);
    }
    const rova::FecConfig& config = settings.sink->latest;
    const bool fecOn = settings.scale > kNoProtection && config.IsFecOn();
    if (settings.allocates) {
        const rova::ResilienceAllocation* allocation = static_cast<rova::HybridFecCtrl&>(*settings.fec).GetAllocation();
        shares.fecBps = fecOn ? allocation->fecBandwidth : 0;
        shares.rtxBps = settings.rtxOn ? allocation->rtxBandwidth : 0;
    } else {
        if (fecOn)
            shares.fecBps = config.fecBudgetBps;
        if (settings.rtx) {
            settings.rtx->EnableRtx(settings.rtxOn);
            const uint32_t budget = settings.rtx->UpdateRtxRateBudget(report, feedback, false, nowMs, false);
            // The budget holds its recent peak, but a switched-off sender has no use for it.
            shares.rtxBps = settings.rtxOn ? budget : 0;
        }
    }
    // Media, FEC and RTX together stay within the session's bandwidth; FEC is served first.
    shares.fecBps = std::min(shares.fecBps, feedback.bandwidthBps);
    shares.rtxBps = std::min(shares.rtxBps, feedback.bandwidthBps - shares.fecBps);
    return shares;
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
        Settings& settings = SettingsOf(service);
        if (!settings.modeSet) {
            settings.mode = service.resilienceMode;
            settings.modeSet = true;
            ApplyMode(settings, service.audio, DynamicAudioFec());
        }
        if (!settings.scaleSet) {
            settings.scale = decision.screenShare && settings.hasRtx ? kNoProtection : kFullProtection;
            settings.scaleSet = true;
        }
        settings.lastDecisionMs = nowMs;
        event.rtxOn = settings.rtxOn;
        rova::AdaptationFeedback feedback;
        feedback.rttMs = decision.info.rttMs;
        feedback.qdelayMs = decision.info.queuingDelayMs;
        feedback.lossRatio = decision.info.lossRatio;
        feedback.bandwidthBps = event.sessionBandwidth;
        // Probing is filled with FEC only in video without RTX; otherwise RTX copies fill it.
        feedback.state = settings.rtxOn ? decision.state & ~uint32_t{BANDWIDTH_PROBING} : decision.state;
        const Shares shares = Protect(settings, decision, feedback, nowMs);
        if (settings.fec)
            event.dredRecommended = settings.fec->GetDredRecommendation();
        const rova::FecConfig& config = settings.sink->latest;
        event.fecOn = settings.scale > kNoProtection && config.IsFecOn();
        event.fecBandwidth = shares.fecBps;
        event.rtxBandwidth = shares.rtxBps;
        settings.lastSharesBps = shares.fecBps + shares.rtxBps;
        std::memcpy(fec.config.data(), &config, sizeof(config));
        fec.present = true;
    }
    event.mediaBandwidth = event.sessionBandwidth - event.fecBandwidth - event.rtxBandwidth;
    const uint32_t totalBps = ToBits(decision.targetRate);

    RovaRtxConfigRecord rtx;
    rtx.retryLimit = service.audio ? kAudioRetryLimit : kVideoRetryLimit;
    rtx.allSsrcSwitch = kExtraCopies;
    rtx.perNackRetryLimit = kCopiesPerNack;
    rtx.present = true;
    service.listener->OnRovaBandwidthEvent(event, &totalBps, fec, rtx, nowMs, decision.info.rttMs);
}

uint32_t CFreshBandwidthController::SendingMaximum(QoSService& service, uint32_t contactMaximum, uint32_t /*nowMs*/)
{
    const uint32_t mediaMaximum = MediaMaximum(service, contactMaximum);
    if (mediaMaximum == 0)
        return contactMaximum;
    uint32_t sharesBps = 0;
    {
        std::scoped_lock lock(m_settingsMutex);
        if (const auto found = m_settings.find(service.id); found != m_settings.end())
            sharesBps = found->second.lastSharesBps;
    }
    uint64_t maximum = uint64_t{mediaMaximum} + sharesBps / kBitsPerByte;
    if (service.maxSessionBandwidth != 0)
        maximum = std::min<uint64_t>(maximum, service.maxSessionBandwidth);
    return static_cast<uint32_t>(std::min<uint64_t>(maximum, std::numeric_limits<uint32_t>::max()));
}

uint32_t CFreshBandwidthController::MediaMaximum(QoSService& service, uint32_t contactMaximum)
{
    return ContactMediaMaximum(service, contactMaximum);
}

CQoSBandwidthControllerFreshAPI* QQoSCreateBandwidthControllerFreshAPI(const QoSGroupKey& key)
{
    return new CFreshBandwidthController(key);
}

} // namespace qqos
