#pragma once

#include "resilience/fec_config.h"
#include "resilience/feedback.h"
#include "resilience/log.h"

#include <cstdint>
#include <deque>
#include <string>

namespace rova {

/// Decides how strongly the Reed-Solomon encoder protects one send stream, from the peer's FEC feedback, the network
/// status and the encoder's statistics, and answers through its two sinks. Times are the caller's millisecond ticks,
/// bandwidths bits per second. Not thread-safe: the owner calls it under one lock, and the sinks are called inside.
class IRovaFecCtrl {
public:
    virtual ~IRovaFecCtrl() = default;

    virtual void UpdateFecFeedback(const FecFeedbackReport& report, uint32_t nowMs) = 0;
    virtual void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) = 0;
    virtual void UpdateFecEncoderStats(const FecEncoderStats& stats, uint32_t nowMs) = 0;
    /// Sinks are not owned and must outlive the controller; null turns a sink off.
    virtual void SetMediaConfigSink(IMediaConfigSink* sink) = 0;
    virtual void SetFecConfigSink(IFecConfigSink* sink) = 0;
    virtual void SetDelayBudgetMs(uint32_t delayBudgetMs) = 0;
    /// FEC bytes per media byte, at most. Takes effect at the next decision.
    virtual void SetMaxFecToRtpRatio(double ratio) = 0;
    virtual double GetMaxFecToRtpRatio() const = 0;
    virtual void SetUpdateIntervalMs(uint32_t intervalMs) = 0;
    /// A fixed number of repair packets per block.
    virtual void SetTargetR(uint32_t targetR) = 0;
    virtual void SetMaxK(uint32_t maxK) = 0;
    virtual void SetLogPrefix(const std::string& prefix) = 0;
    /// The share of the media part of the bandwidth that the media may use, 0 to 1.
    virtual void SetMediaBudgetFactor(float factor) = 0;
    virtual void SetLossIntervalToTurnOnFec(uint32_t ms) = 0;
    virtual void SetLossIntervalToTurnOffFec(uint32_t ms) = 0;
    virtual void SetLossThresholdToTurnOnFec(float threshold) = 0;
    /// 0 undecided, 1 FEC repairs what it should, 2 it does not.
    virtual int32_t IsFecTakingEffect() = 0;
    virtual bool IsDowngrading() const = 0;
    virtual void SetDynamicFecMode(uint32_t mode) = 0;
    virtual void SetProtectLevel(uint32_t level) = 0;
    virtual void SetTargetResidualLoss(float target) = 0;
    virtual void SetFecOnOffDelayLimit(uint32_t onMs, uint32_t offMs) = 0;
    /// Feeds the DRED recommendation.
    virtual void UpdateNetworkStatus(const AdaptationFeedback& feedback, uint32_t nowMs) = 0;
    virtual void SetDredConfig(const DredConfig& config) = 0;
    virtual bool GetDredRecommendation() const = 0;
    /// A ProtectionChoice: 0 from controllers that do not decide. The rates are in packets per second.
    virtual uint32_t GetFecOrRtxDecision(uint32_t holdMs, uint32_t nowMs, float nackInterval, uint32_t mediaPacketRate,
                                         uint32_t otherPacketRate) = 0;
};

/// Recommends deep redundancy for audio once more than `minLossyReports` lossy reports, at least 250 ms apart, lie
/// within the window; the recommendation ends when none is left in it.
class CDredRecommender {
public:
    void SetConfig(const DredConfig& config) { m_config = config; }
    const DredConfig& Config() const { return m_config; }
    void Update(float lossRatio, uint32_t nowMs);
    bool Recommendation() const { return m_recommended; }

private:
    static constexpr uint32_t kMinReportSpacingMs = 250;

    DredConfig m_config;
    std::deque<uint32_t> m_lossyReportsMs; ///< Oldest first.
    bool m_recommended = false;
};

/// What every controller shares: the sinks, the limits, the log prefix and the DRED recommendation. Operations that a
/// controller does not use do nothing.
class CFecCtrl : public IRovaFecCtrl, public CLogPrefix {
public:
    static constexpr uint32_t kDefaultDelayBudgetMs = 70;
    static constexpr uint32_t kDefaultUpdateIntervalMs = 10000;
    static constexpr uint32_t kLargestBlock = 64;

    void UpdateFecFeedback(const FecFeedbackReport&, uint32_t) override {}
    void UpdateAdaptationFeedback(const AdaptationFeedback&, uint32_t) override {}
    void UpdateFecEncoderStats(const FecEncoderStats&, uint32_t) override {}
    void SetMediaConfigSink(IMediaConfigSink* sink) override { m_mediaSink = sink; }
    void SetFecConfigSink(IFecConfigSink* sink) override { m_fecSink = sink; }
    void SetDelayBudgetMs(uint32_t delayBudgetMs) override { m_delayBudgetMs = delayBudgetMs; }
    void SetMaxFecToRtpRatio(double ratio) override;
    double GetMaxFecToRtpRatio() const override { return m_maxFecToRtpRatio; }
    void SetUpdateIntervalMs(uint32_t intervalMs) override { m_updateIntervalMs = intervalMs; }
    void SetTargetR(uint32_t) override {}
    void SetMaxK(uint32_t) override {}
    void SetLogPrefix(const std::string& prefix) override { CLogPrefix::SetLogPrefix(prefix); }
    void SetMediaBudgetFactor(float factor) override;
    void SetLossIntervalToTurnOnFec(uint32_t) override {}
    void SetLossIntervalToTurnOffFec(uint32_t) override {}
    void SetLossThresholdToTurnOnFec(float) override {}
    int32_t IsFecTakingEffect() override { return 0; }
    bool IsDowngrading() const override { return false; }
    void SetDynamicFecMode(uint32_t) override {}
    void SetProtectLevel(uint32_t) override {}
    void SetTargetResidualLoss(float) override {}
    void SetFecOnOffDelayLimit(uint32_t, uint32_t) override {}
    void UpdateNetworkStatus(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    void SetDredConfig(const DredConfig& config) override { m_dred.SetConfig(config); }
    bool GetDredRecommendation() const override { return m_dred.Recommendation(); }
    uint32_t GetFecOrRtxDecision(uint32_t, uint32_t, float, uint32_t, uint32_t) override { return 0; }

    float GetMediaBudgetFactor() const { return m_mediaBudgetFactor; }
    uint32_t GetDelayBudgetMs() const { return m_delayBudgetMs; }
    double GetFecToRtpRatio() const { return m_fecToRtpRatio; }

protected:
    void SendMediaConfig(const MediaConfig& config, uint32_t nowMs) const;
    void SendFecConfig(const FecConfig& config, uint32_t nowMs) const;

    IMediaConfigSink* m_mediaSink = nullptr;
    IFecConfigSink* m_fecSink = nullptr;
    uint32_t m_delayBudgetMs = kDefaultDelayBudgetMs;
    double m_maxFecToRtpRatio = 1.0;
    double m_fecToRtpRatio = 0; ///< The ratio in force.
    uint32_t m_updateIntervalMs = kDefaultUpdateIntervalMs;
    float m_mediaBudgetFactor = 1.0f;
    CDredRecommender m_dred;
};

/// Sends no FEC, except one repair packet per block to fill the probe while the bandwidth is probed.
class CNoFecCtrl : public CFecCtrl {
public:
    void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    double GetMaxFecToRtpRatio() const override { return 0.0; }

private:
    uint32_t m_lastBandwidthBps = 0;
    uint32_t m_lastState = 0;
};

/// Protects every block of up to K packets with R repair packets, as configured.
class CStaticFecCtrl : public CFecCtrl {
public:
    void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    void SetTargetR(uint32_t targetR) override;
    void SetMaxK(uint32_t maxK) override;

private:
    void UpdateRatio();
    void Publish(uint32_t nowMs);

    uint32_t m_lastBandwidthBps = 0;
    uint32_t m_lastState = 0;
    uint32_t m_maxK = kLargestBlock;
    int32_t m_targetR = FecConfig::kNoFec;
};

/// The kinds of controller that CreateRovaFecCtrl makes.
enum FecCtrlType : uint32_t {
    FEC_CTRL_NONE = 0,
    FEC_CTRL_STATIC = 1,
    FEC_CTRL_DYNAMIC = 2,
    FEC_CTRL_AUDIO_HYBRID = 3,
    FEC_CTRL_HYBRID = 4,
};

/// A controller of a FecCtrlType in its default state, or null for an unknown type. The caller owns it and gives it
/// back to DestroyRovaFecCtrl.
IRovaFecCtrl* CreateRovaFecCtrl(uint32_t type);
void DestroyRovaFecCtrl(IRovaFecCtrl* controller);

} // namespace rova
