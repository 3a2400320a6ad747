/*
 * Holds the FEC controller of one encoder and feeds it. The level type picks which controller
 * exists and how it is set up; after that, network, peer and encoder reports are passed to it
 * under one mutex, and are dropped while there is none. Network reports are first converted, with
 * the loss in one mode reduced to what retransmission is expected to leave. The controller answers
 * through the media and FEC sinks it gets on creation. Limits set from outside are remembered
 * here, because a change of level type replaces the controller. Session settings are read from the
 * host with the mutex held.
 */
#include "resilience/encoder_fec_control.h"

#include "resilience/bandwidth_state.h"
#include "resilience/saturate.h"

#include <cmath>

/// The control writes its lines as its owner's: the owner's object key, "::" and the text.
/// A line of the host; `keyed` ones name it.
#define HOST_LOG(level, keyed, text)                                                                                   \
    do {                                                                                                               \
        if (m_host.IsTraceOn(LogLevel::level)) [[unlikely]] {                                                          \
            CLogStream hostLogLine;                                                                                    \
            hostLogLine << text; /* NOLINT(bugprone-macro-parentheses) */                                              \
            m_host.Trace(LogLevel::level, hostLogLine, keyed);                                                         \
        }                                                                                                              \
    } while (false)
// The text is a chain of stream operands and is evaluated only when the level is on, so it must
// not contain work the code depends on.
#define ENCODER_LOG(level, text) HOST_LOG(level, true, text)

namespace rova {
namespace {

// Indexed by the level type, so the order must follow the FEC_LEVEL values.
constexpr const char* kLevelTypeNames[] = {
    "No_Fec",           "Static_Fec_Audio", "Static_Fec_Video", "Dynamic_Fec_Video", "Dynamic_Fec_Audio",
    "Hybrid_Fec_Audio", "Probing_Fec"};

constexpr uint32_t kWrongSsrcLogPeriod = 300;

constexpr uint32_t kStaticAudioMaxK = 3;
constexpr uint32_t kStaticAudioTargetR = 3;
constexpr uint32_t kStaticVideoMaxK = 10;
constexpr uint32_t kStaticVideoTargetR = 2;
constexpr uint32_t kDynamicMaxK = 64;
constexpr uint32_t kLossIntervalToTurnOnFecMs = 250;
constexpr uint32_t kLossIntervalToTurnOffFecMs = 5000;
constexpr float kAudioLossThresholdToTurnOnFec = 0.05f;
constexpr uint32_t kAudioMaxCachedSrcMs = 60;
constexpr uint32_t kDefaultFecOnOffDelayLimitMs = 500;

/// Dynamic video in mode 2 caps the overhead while retransmission is quick.
constexpr double kQuickRtxMaxFecToRtpRatio = 0.5;
constexpr uint32_t kQuickRtxRoundTripMs = 120;

/// In mode 1, retransmission is trusted with the loss below this.
constexpr float kMaxLossForRtx = 0.3f;
constexpr float kLossLeftToRtx = 0.1f;
constexpr float kHighLossForRtx = 0.15f;
constexpr uint32_t kShortRtxRoundTripMs = 150;
constexpr uint32_t kRtxWindowMs = 70;

constexpr float kLowLossForProtectLevel = 0.2f;
constexpr uint32_t kLowRttForProtectLevelMs = 150;
constexpr uint32_t kLowProtectLevel = 3;

constexpr uint32_t kBitsPerByte = 8;
/// What IsFecTakingEffect says without a controller: FEC does nothing.
constexpr int32_t kNoControllerEffect = 2;

bool IsKnownLevelType(int32_t type)
{
    return type >= FEC_LEVEL_NO_FEC && type <= FEC_LEVEL_PROBING;
}

/// Audio controllers must not switch FEC on for a probe.
bool IgnoresProbing(int32_t type)
{
    return type == FEC_LEVEL_STATIC_AUDIO || type == FEC_LEVEL_DYNAMIC_AUDIO || type == FEC_LEVEL_HYBRID_AUDIO;
}

uint32_t BytesToBits(uint32_t bytesPerSec)
{
    // Saturates instead of wrapping: more than 536870911 bytes per second gives UINT32_MAX.
    return bytesPerSec > UINT32_MAX / kBitsPerByte ? UINT32_MAX : bytesPerSec * kBitsPerByte;
}

} // namespace

std::string FecLevelTypeToString(int32_t type)
{
    const char* name = IsKnownLevelType(type) ? kLevelTypeNames[type] : "Unrecognized";
    return std::string(name) + "(" + std::to_string(type) + ")";
}

CEncoderFecControl::CEncoderFecControl(IFecControlHost& host, IMediaConfigSink& mediaSink, IFecConfigSink& fecSink,
                                       uint32_t fecSsrc, float dredHoldSeconds)
    : m_host(host), m_mediaSink(mediaSink), m_fecSink(fecSink), m_fecSsrc(fecSsrc), m_dredHoldSeconds(dredHoldSeconds)
{}

void CEncoderFecControl::UpdateFecLevelType(int32_t type, uint32_t nowMs)
{
    const std::lock_guard lock(m_mutex);
    // The mutex already orders this read against the store below, so relaxed order is enough.
    const int32_t old = m_levelType.load(std::memory_order_relaxed);
    // Setting the same type again keeps the running controller and what it has learned; a known
    // new type starts over with a fresh one or none.
    if (type == old)
        return;
    ENCODER_LOG(Info, "UpdateFecLevelType: " << FecLevelTypeToString(old) << " -> " << FecLevelTypeToString(type));
    m_levelType.store(type, std::memory_order_relaxed);
    ApplyLevelType(type, m_latestTick.Take(nowMs));
    // Has to follow ApplyLevelType, since a new controller knows none of these settings. For an
    // unsupported type the old controller stays and simply gets them again.
    if (m_controller)
        ApplyCommonSettings(m_host.GetSessionSettings());
}

CEncoderFecControl::ControllerPtr CEncoderFecControl::MakeController(FecCtrlType type)
{
    // The deleter travels with the pointer, so the controller is released by the counterpart of
    // the function that created it.
    ControllerPtr controller(CreateRovaFecCtrl(type), DestroyRovaFecCtrl);
    // The sinks go in before any other setting, because a setter may publish at once, as
    // CDynamicFecCtrl::SetTargetR does.
    controller->SetMediaConfigSink(&m_mediaSink);
    controller->SetFecConfigSink(&m_fecSink);
    m_controller = controller;
    return controller;
}

void CEncoderFecControl::ApplyLevelType(int32_t type, uint32_t nowMs)
{
    switch (type) {
    case FEC_LEVEL_NO_FEC:
        m_controller.reset();
        // No controller is left to publish anything, so the sink gets a default configuration
        // directly.
        m_fecSink.OnFecConfigChange(FecConfig{}, nowMs);
        return;
    case FEC_LEVEL_STATIC_AUDIO: {
        const ControllerPtr controller = MakeController(FEC_CTRL_STATIC);
        controller->SetMaxK(kStaticAudioMaxK);
        controller->SetTargetR(kStaticAudioTargetR);
        return;
    }
    case FEC_LEVEL_STATIC_VIDEO: {
        const ControllerPtr controller = MakeController(FEC_CTRL_STATIC);
        controller->SetMaxK(kStaticVideoMaxK);
        controller->SetTargetR(kStaticVideoTargetR);
        return;
    }
    case FEC_LEVEL_DYNAMIC_VIDEO: {
        const ControllerPtr controller = MakeController(FEC_CTRL_DYNAMIC);
        controller->SetMaxK(kDynamicMaxK);
        controller->SetLossIntervalToTurnOnFec(kLossIntervalToTurnOnFecMs);
        controller->SetLossIntervalToTurnOffFec(kLossIntervalToTurnOffFecMs);
        return;
    }
    case FEC_LEVEL_DYNAMIC_AUDIO: {
        const ControllerPtr controller = MakeController(FEC_CTRL_DYNAMIC);
        controller->SetLossIntervalToTurnOnFec(kLossIntervalToTurnOnFecMs);
        controller->SetLossThresholdToTurnOnFec(kAudioLossThresholdToTurnOnFec);
        controller->SetLossIntervalToTurnOffFec(kLossIntervalToTurnOffFecMs);
        const auto settings = m_host.GetSessionSettings();
        // Missing session settings count as a fixed repair count, the same as when dynamic FEC for
        // audio is disabled.
        if (settings && settings->dynamicFecForAudio) {
            controller->SetMaxK(kDynamicMaxK);
        } else {
            controller->SetMaxK(kStaticAudioMaxK);
            // Comes after SetMaxK because CDynamicFecCtrl publishes a configuration right here,
            // which is to carry the block size of 3. It also fixes the repair count, so loss then
            // switches FEC on and off but no longer sizes it.
            controller->SetTargetR(kStaticAudioTargetR);
            m_host.SetMaxCachedSrcInMs(kAudioMaxCachedSrcMs);
        }
        return;
    }
    case FEC_LEVEL_HYBRID_AUDIO: {
        const ControllerPtr controller = MakeController(FEC_CTRL_AUDIO_HYBRID);
        controller->SetLossIntervalToTurnOnFec(kLossIntervalToTurnOnFecMs);
        controller->SetLossThresholdToTurnOnFec(kAudioLossThresholdToTurnOnFec);
        controller->SetLossIntervalToTurnOffFec(kLossIntervalToTurnOffFecMs);
        controller->SetMaxK(kStaticAudioMaxK);
        controller->SetTargetR(kStaticAudioTargetR);
        m_host.SetMaxCachedSrcInMs(kAudioMaxCachedSrcMs);
        if (const auto settings = m_host.GetSessionSettings()) {
            // A delay budget of 0 means none is set and gives 500 ms. Without session settings the
            // controller keeps its own limit.
            const uint32_t limit =
                settings->rtxDelayBudgetMs != 0 ? settings->rtxDelayBudgetMs : kDefaultFecOnOffDelayLimitMs;
            controller->SetFecOnOffDelayLimit(limit, limit);
        }
        return;
    }
    case FEC_LEVEL_PROBING: {
        const ControllerPtr controller = MakeController(FEC_CTRL_NONE);
        // The last report is replayed, so the new controller has a network state at once. The
        // extra bit per second makes its bandwidth differ from the one last passed on; at the
        // maximum it is left out, as it would wrap to 0.
        if (m_lastFeedback.bandwidthBps != UINT32_MAX)
            ++m_lastFeedback.bandwidthBps;
        controller->UpdateAdaptationFeedback(m_lastFeedback, nowMs);
        return;
    }
    default: HOST_LOG(Error, false, "Unsupported FEC level type"); return;
    }
}

// The caller must have checked that a controller exists.
void CEncoderFecControl::ApplyCommonSettings(const std::optional<FecSessionSettings>& settings)
{
    if (settings) {
        m_controller->SetLogPrefix(settings->tag);
        if (settings->isAudio)
            m_controller->SetDredConfig(settings->dredConfig);
    }
    m_controller->SetMaxFecToRtpRatio(m_maxFecToRtpRatio);
}

bool CEncoderFecControl::UpdateFecFeedback(uint32_t fecSsrc, const FecFeedbackReport& report, uint32_t nowMs)
{
    ENCODER_LOG(Debug, "UpdateFecFeedback: fecSsrc="
                           << fecSsrc << ", feedback: rtpPkt=" << report.rtpPkt << ", fecPkt=" << report.fecPkt
                           << ", maxBurst=" << report.maxBurst << ", 90%Protect=" << report.protect90
                           << ", beforeLoss=" << FecFeedbackReport::LossFraction(report.beforeLoss)
                           << ", afterLoss=" << FecFeedbackReport::LossFraction(report.afterLoss) << ", fecLoss="
                           << FecFeedbackReport::LossFraction(report.fecLoss) << ", fecCorrupt=" << report.fecCorrupt);
    if (fecSsrc != m_fecSsrc) {
        // Logs the 1st, 301st, 601st and so on of the wrong reports. The counter is atomic because
        // this path runs before the mutex is taken.
        if (m_wrongSsrcCount.fetch_add(1, std::memory_order_relaxed) % kWrongSsrcLogPeriod == 0)
            ENCODER_LOG(Info, "UpdateFecFeedback: wrong fec ssrc=" << fecSsrc << ", ssrc=" << m_fecSsrc);
        return false;
    }
    const std::lock_guard lock(m_mutex);
    if (m_controller)
        m_controller->UpdateFecFeedback(report, m_latestTick.Take(nowMs));
    // True says that the ssrc matched, even if there was no controller to take the report.
    return true;
}

void CEncoderFecControl::UpdateNetworkStatus(const FecNetworkStatus& status, uint8_t flag, uint32_t nowMs)
{
    ENCODER_LOG(Debug, "UpdateNetworkStatus: netStatus=rtt="
                           << status.rttMs << " ms, qdelay=" << status.qdelayMs << " ms, lossRatio="
                           << status.lossRatio * 100 << "%, bandwidth=" << status.bandwidthBytesPerSec
                           << " bytes/sec, state=" << BandwidthStateToString(status.state));
    const std::lock_guard lock(m_mutex);
    if (!m_controller)
        return;
    // Callers read their ticks before the lock, so the one that comes second may hold the older tick.
    nowMs = m_latestTick.Take(nowMs);
    // Read once, so the ratio and the residual loss of this report rest on the same settings.
    const auto settings = m_host.GetSessionSettings();
    // The cap goes in before the feedback, so the configuration that this report triggers already
    // respects it.
    ApplyRatioForDynamicVideo(status, flag, settings);

    const AdaptationFeedback feedback = MakeFeedback(status, ResidualLoss(status.lossRatio, settings));
    m_controller->UpdateNetworkStatus(feedback, nowMs);
    UpdateDredRecommendation(nowMs);
    if (m_dynamicFecMode == DYNAMIC_FEC_MODE_AFTER_RTX) {
        // Judged by the measured loss, not by the one in the feedback, which may already be
        // reduced for retransmission. Loss of 0.1 at 100 ms gives level 3; loss of 0.1 at 150 ms
        // gives 0.
        const bool lowLoss = status.lossRatio < kLowLossForProtectLevel && status.rttMs < kLowRttForProtectLevelMs;
        m_controller->SetProtectLevel(lowLoss ? kLowProtectLevel : 0);
    }
    // Comes after SetProtectLevel, because CDynamicFecCtrl reads the level when it sizes the
    // repair count from this feedback.
    m_controller->UpdateAdaptationFeedback(feedback, nowMs);
    // Kept as the controller saw it, with reduced loss and masked state, for the probing level to
    // replay.
    m_lastFeedback = feedback;
}

void CEncoderFecControl::ApplyRatioForDynamicVideo(const FecNetworkStatus& status, uint8_t flag,
                                                   const std::optional<FecSessionSettings>& settings)
{
    // A configured cap of 0.5 or less is already as strict as the one below, and a round trip of 0
    // gives nothing to judge by. In both cases the controller's cap stays.
    if (GetFecLevelType() != FEC_LEVEL_DYNAMIC_VIDEO || m_dynamicFecMode != DYNAMIC_FEC_MODE_RTT_CAPPED ||
        !(m_maxFecToRtpRatio > kQuickRtxMaxFecToRtpRatio) || !settings || settings->rtxRoundTripMs == 0)
        return;
    // With a configured cap of 1.0, a round trip of 100 ms gives 0.5 and one of 150 ms gives 1.0.
    double ratio = settings->rtxRoundTripMs <= kQuickRtxRoundTripMs ? kQuickRtxMaxFecToRtpRatio : m_maxFecToRtpRatio;
    // At the bandwidth maximum with flag 0, the full cap applies even when retransmission is
    // quick.
    if ((status.state & BANDWIDTH_REACH_MAX) && flag == 0)
        ratio = m_maxFecToRtpRatio;
    m_controller->SetMaxFecToRtpRatio(ratio);
}

float CEncoderFecControl::ResidualLoss(float loss, const std::optional<FecSessionSettings>& settings) const
{
    // Written as a negated comparison so that NaN, too, is passed on unchanged instead of entering
    // the calculation.
    if (m_dynamicFecMode != DYNAMIC_FEC_MODE_AFTER_RTX || !(loss < kMaxLossForRtx) || !settings)
        return loss;
    return GetResidualLossBasedRtxRTT(loss, settings->rtxRoundTripMs, settings->rtxDelayBudgetMs);
}

float CEncoderFecControl::GetResidualLossBasedRtxRTT(float loss, uint32_t rtxRttMs, uint32_t rtxDelayBudgetMs) const
{
    // Both values must be known; this also guards the divisions by rtxRttMs below.
    if (rtxRttMs == 0 || rtxDelayBudgetMs == 0)
        return loss;
    const bool shortRtt = rtxRttMs < kShortRtxRoundTripMs;
    // Below 10% loss with a short round trip, retransmission is expected to recover everything, so
    // the controller sees no loss.
    if (loss < kLossLeftToRtx && shortRtt)
        return 0;
    // Whole round trips that fit into 70 ms, plus one for high loss on a short round trip. At 100
    // ms and a loss of 0.12 this is 0, and the loss stays as it is.
    const uint32_t inWindow = kRtxWindowMs / rtxRttMs + (loss > kHighLossForRtx && shortRtt ? 1 : 0);
    const uint32_t rtxTimes = std::min(rtxDelayBudgetMs / rtxRttMs, inWindow);
    // Each retry is taken to be lost as often as the first sending. For a loss of 0.2, a round
    // trip of 60 ms and a budget of 200 ms, the window gives 1 + 1 = 2 tries, the budget 3, so the
    // result is 0.2 to the power of 3, or 0.008.
    const float residual = rtxTimes != 0 ? static_cast<float>(std::pow(double{loss}, rtxTimes + 1.0)) : loss;
    ENCODER_LOG(Debug, "GetResidualLossBasedRtxRTT: loss=" << loss << ", rtxRTT=" << rtxRttMs << ", rtxTimes="
                                                           << rtxTimes << ", residualLoss=" << residual);
    return residual;
}

AdaptationFeedback CEncoderFecControl::MakeFeedback(const FecNetworkStatus& status, float lossRatio) const
{
    AdaptationFeedback feedback;
    feedback.rttMs = status.rttMs;
    feedback.qdelayMs = status.qdelayMs;
    feedback.lossRatio = lossRatio;
    // The controller splits the bandwidth allocated to this encoder; the status's other bandwidth
    // value is only logged.
    feedback.bandwidthBps = BytesToBits(status.allocatedBandwidthBytesPerSec);
    feedback.state = status.state;
    // Clears just the probing bit, so an audio controller still sees the rest of the state.
    if (IgnoresProbing(GetFecLevelType()))
        feedback.state &= ~uint32_t{BANDWIDTH_PROBING};
    return feedback;
}

void CEncoderFecControl::UpdateDredRecommendation(uint32_t nowMs)
{
    // Turned into 0 or 1 to compare with the value the host last accepted.
    const uint8_t recommendation = m_controller->GetDredRecommendation() ? 1 : 0;
    if (recommendation == m_dredRecommendation)
        return;
    const auto holdMs = SaturateTo<uint32_t>(m_dredHoldSeconds * 1000.0f);
    // The unsigned difference stays right when the tick wraps: from 4294967000 to 704 it is 1000
    // ms. A change has to wait until more than the hold time has passed since the start tick.
    if (nowMs - m_dredStartMs <= holdMs)
        return;
    if (!m_host.GetSessionSettings())
        return;
    const int32_t result = m_host.NotifyDREDRecommendation(recommendation != 0);
    // On failure the remembered value stays, so the next network report tries the same change
    // again.
    if (result != 0) {
        ENCODER_LOG(Error, "CRovaEncoderManager: OnDREDRecommendation failed. Return value = " << result);
        return;
    }
    m_dredRecommendation = recommendation;
    ENCODER_LOG(Detail, "CRovaEncoderManager: OnDREDRecommendation success. Recommendation = " << recommendation);
}

void CEncoderFecControl::UpdateFecEncoderStats(const FecEncoderStats& stats, uint32_t nowMs)
{
    const std::lock_guard lock(m_mutex);
    if (m_controller)
        m_controller->UpdateFecEncoderStats(stats, m_latestTick.Take(nowMs));
}

void CEncoderFecControl::SetMaxFecOverheadRatio(double overhead)
{
    const std::lock_guard lock(m_mutex);
    // Refuses 1 and above, where the division below would fail or turn negative, and also NaN.
    if (!(overhead < 1.0))
        return;
    // The overhead is FEC's part of the total, the ratio is FEC against media: 0.2 becomes 0.25
    // and 0.5 becomes 1. It is stored even without a controller, and ApplyCommonSettings hands it
    // to the next one.
    m_maxFecToRtpRatio = overhead / (1 - overhead);
    if (!m_controller)
        return;
    m_controller->SetMaxFecToRtpRatio(m_maxFecToRtpRatio);
    ENCODER_LOG(Info, "CRovaEncoderManager::SetMaxFecOverheadRatio: ratio=" << overhead * 100 << "%");
}

void CEncoderFecControl::SetDynamicFecMode(uint32_t mode)
{
    const std::lock_guard lock(m_mutex);
    // Kept here as well, because the ratio cap, the residual loss and the protect level in
    // UpdateNetworkStatus depend on it.
    m_dynamicFecMode = mode;
    if (m_controller)
        m_controller->SetDynamicFecMode(mode);
}

void CEncoderFecControl::SetDredStartTime(uint32_t nowMs)
{
    const std::lock_guard lock(m_mutex);
    // Restarts the hold time that UpdateDredRecommendation waits out before it passes on a change.
    m_dredStartMs = m_latestTick.Take(nowMs);
}

double CEncoderFecControl::GetMaxFecToRtpRatio() const
{
    const std::lock_guard lock(m_mutex);
    return m_maxFecToRtpRatio;
}

int32_t CEncoderFecControl::IsFecTakingEffect()
{
    const std::lock_guard lock(m_mutex);
    return m_controller ? m_controller->IsFecTakingEffect() : kNoControllerEffect;
}

bool CEncoderFecControl::HasController() const
{
    const std::lock_guard lock(m_mutex);
    return m_controller != nullptr;
}

uint8_t CEncoderFecControl::GetDredRecommendation() const
{
    const std::lock_guard lock(m_mutex);
    return m_dredRecommendation;
}

void CEncoderFecControl::SetDredRecommendation(uint8_t recommendation)
{
    const std::lock_guard lock(m_mutex);
    // Sets only the remembered value and does not notify the host; the next network report
    // compares the controller's recommendation with it.
    m_dredRecommendation = recommendation;
}

AdaptationFeedback CEncoderFecControl::GetLastAdaptationFeedback() const
{
    const std::lock_guard lock(m_mutex);
    // Returned by value, so the caller's copy is complete before the mutex is released.
    return m_lastFeedback;
}

} // namespace rova
