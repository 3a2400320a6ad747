#pragma once

#include "resilience/fec_config.h"
#include "resilience/fec_ctrl.h"
#include "resilience/feedback.h"
#include "resilience/log.h"
#include "resilience/sequence.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rova {

/// The protection that a session chooses for its media.
enum FecLevelType : int32_t {
    FEC_LEVEL_NO_FEC = 0,
    FEC_LEVEL_STATIC_AUDIO = 1,
    FEC_LEVEL_STATIC_VIDEO = 2,
    FEC_LEVEL_DYNAMIC_VIDEO = 3,
    FEC_LEVEL_DYNAMIC_AUDIO = 4,
    FEC_LEVEL_HYBRID_AUDIO = 5,
    /// No FEC, except repair packets that fill a bandwidth probe.
    FEC_LEVEL_PROBING = 6,
};

/// The name and the number, such as "Dynamic_Fec_Video(3)"; "Unrecognized(9)" for others.
std::string FecLevelTypeToString(int32_t type);

/// A bandwidth decision, as the session got it.
struct FecNetworkStatus {
    uint32_t state = 0;                         ///< BandwidthState bits.
    uint32_t allocatedBandwidthBytesPerSec = 0; ///< The bandwidth less the retransmission share.
    uint32_t bandwidthBytesPerSec = 0;
    uint32_t qdelayMs = 0;
    uint32_t rttMs = 0;
    float lossRatio = 0;
};

/// What the encoder-side FEC control reads of its session.
struct FecSessionSettings {
    std::string tag; ///< Starts the controller's log lines.
    bool isAudio = false;
    bool dynamicFecForAudio = false;
    uint32_t rtxRoundTripMs = 0;
    uint32_t rtxDelayBudgetMs = 0;
    DredConfig dredConfig;
};

/// What the encoder-side FEC control needs of its session and its encoder. Called with the control's lock held.
class IFecControlHost {
public:
    virtual ~IFecControlHost() = default;
    /// Nothing once the session is gone.
    virtual std::optional<FecSessionSettings> GetSessionSettings() = 0;
    /// Passes a changed DRED recommendation on to the engine; 0 when it was taken.
    virtual int32_t NotifyDREDRecommendation(bool recommended) = 0;
    /// Limits how long the encoder keeps source packets for a block.
    virtual void SetMaxCachedSrcInMs(uint32_t ms) = 0;

    /// The control's lines are its owner's. Asked before a line is built.
    virtual bool IsTraceOn(LogLevel level) const { return IsLogEnabled(level); }
    /// One line; a `keyed` one names the owner. By default it goes to the component's log as it stands.
    virtual void Trace(LogLevel level, const CLogStream& line, [[maybe_unused]] bool keyed) { WriteLog(level, line); }
};

/// The control side of a session's FEC encoder: turns the FEC level type into a controller with fixed parameters,
/// then feeds it the peer's FEC feedback, the network status and the overhead cap, and passes a changed DRED
/// recommendation on. The controller answers through the two sinks given at construction. Thread-safe: one recursive
/// lock covers the controller and these records, and is held while the controller, its sinks and the host run. Its
/// lines are the host's.
class CEncoderFecControl {
public:
    /// The sinks and the host are not owned and must outlive the control. `dredHoldSeconds` is the time after the
    /// session's last DisableResilience during which a changed recommendation waits.
    CEncoderFecControl(IFecControlHost& host, IMediaConfigSink& mediaSink, IFecConfigSink& fecSink, uint32_t fecSsrc,
                       float dredHoldSeconds);

    void UpdateFecLevelType(int32_t type, uint32_t nowMs);
    /// False, with nothing done, for another FEC stream's report.
    bool UpdateFecFeedback(uint32_t fecSsrc, const FecFeedbackReport& report, uint32_t nowMs);
    /// `flag` is the decision's own flag: 0 lets BANDWIDTH_REACH_MAX lift the overhead cap of dynamic video.
    void UpdateNetworkStatus(const FecNetworkStatus& status, uint8_t flag, uint32_t nowMs);
    void UpdateFecEncoderStats(const FecEncoderStats& stats, uint32_t nowMs);
    /// The FEC part of the total rate, 0 to 1; 1 or more changes nothing.
    void SetMaxFecOverheadRatio(double overhead);
    /// For the controller held now; one made later keeps its default.
    void SetDynamicFecMode(uint32_t mode);
    /// The session used its DisableResilience switch.
    void SetDredStartTime(uint32_t nowMs);

    int32_t GetFecLevelType() const { return m_levelType.load(std::memory_order_relaxed); }
    double GetMaxFecToRtpRatio() const;
    /// FEC_EFFECT_NOT_TAKING without a controller.
    int32_t IsFecTakingEffect();
    bool HasController() const;
    uint8_t GetDredRecommendation() const;
    void SetDredRecommendation(uint8_t recommendation);
    AdaptationFeedback GetLastAdaptationFeedback() const;

    /// The loss left after the retransmissions that fit into the delay budget, for dynamic FEC mode 1.
    float GetResidualLossBasedRtxRTT(float loss, uint32_t rtxRttMs, uint32_t rtxDelayBudgetMs) const;

private:
    using ControllerPtr = std::shared_ptr<IRovaFecCtrl>;

    void ApplyLevelType(int32_t type, uint32_t nowMs);
    ControllerPtr MakeController(FecCtrlType type);
    void ApplyCommonSettings(const std::optional<FecSessionSettings>& settings);
    void ApplyRatioForDynamicVideo(const FecNetworkStatus& status, uint8_t flag,
                                   const std::optional<FecSessionSettings>& settings);
    float ResidualLoss(float loss, const std::optional<FecSessionSettings>& settings) const;
    AdaptationFeedback MakeFeedback(const FecNetworkStatus& status, float lossRatio) const;
    void UpdateDredRecommendation(uint32_t nowMs);

    IFecControlHost& m_host;
    IMediaConfigSink& m_mediaSink;
    IFecConfigSink& m_fecSink;
    const uint32_t m_fecSsrc;
    std::atomic<int32_t> m_levelType{FEC_LEVEL_NO_FEC};
    std::atomic<uint32_t> m_wrongSsrcCount{0};

    mutable std::recursive_mutex m_mutex; ///< Guards what follows.
    ControllerPtr m_controller;
    double m_maxFecToRtpRatio = 1.0;
    uint32_t m_dynamicFecMode = DYNAMIC_FEC_MODE_DEFAULT;
    AdaptationFeedback m_lastFeedback;
    uint8_t m_dredRecommendation = 0;
    uint32_t m_dredStartMs = 0;
    CLatestTick m_latestTick;
    float m_dredHoldSeconds;
};

} // namespace rova
