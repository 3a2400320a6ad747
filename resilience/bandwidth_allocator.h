#pragma once

#include "resilience/fec_feedback_handlers.h"
#include "resilience/feedback.h"
#include "resilience/log.h"
#include "resilience/rtx_ctrl.h"
#include "resilience/trend_estimator.h"

#include <cstdint>
#include <memory>
#include <string>

namespace rova {

class CDynamicFecCtrl;

/// How the granted bandwidth is split, in bits per second.
struct ResilienceAllocation {
    uint32_t fecBandwidth = 0;
    uint32_t rtxBandwidth = 0;
    uint32_t mediaBandwidth = 0;

    bool operator==(const ResilienceAllocation&) const = default;
};

/// The kinds of allocator that CreateResilienceBWAllocator makes.
enum ResilienceAllocatorType : uint32_t {
    RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL = 0,
    RESILIENCE_ALLOCATOR_LOSS_EXPONENTIAL_EVEN = 1,
    RESILIENCE_ALLOCATOR_TARGET_LOSS = 3,
};

/// How the even allocators divide the bandwidth.
enum AllocationMode : uint32_t {
    /// FEC in proportion to the media, retransmission by its redundancy ratio, all three from one divisor.
    ALLOCATION_MODE_SHARED = 0,
    /// FEC first, from the whole bandwidth; retransmission in proportion to the rest.
    ALLOCATION_MODE_FEC_FIRST = 1,
};

/// Splits the bandwidth granted to a stream into FEC, retransmission and media, and answers its owner's questions
/// about FEC: when to turn it on or off and how many repair packets a block needs. Reads the owner's adaptation
/// handler; keeps its own estimate of the round trip and a retransmission control that sizes the retransmission
/// share. Times are the caller's millisecond ticks. Not thread-safe: the owner calls it under its lock.
class ResilienceBWAllocator : public CLogPrefix {
public:
    /// Used by the allocator's repair counts when nothing else is set.
    static constexpr float kDefaultTargetResidualLoss = 0.00001f;

    ResilienceBWAllocator(CDynamicFecCtrl& owner, const std::string& name);

    virtual void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs);
    virtual int32_t GetRepairCount(uint32_t sources, uint32_t protectLevel, uint32_t nowMs);
    void SetMaxEffectiveFECDelay(uint32_t delayMs) { m_maxEffectiveFECDelayMs = delayMs; }
    void SetEffectiveFECDelay(uint32_t delayMs);
    void SetFecToRtpRatio(double ratio) { m_fecToRtpRatio = ratio; }
    void SetTargetResidualLoss(float target);
    void SetNackInterval(uint32_t intervalMs) { m_nackIntervalMs = intervalMs; }
    virtual void SetLossIntervalToTurnOnFec(uint32_t ms);
    virtual void SetLossIntervalToTurnOffFec(uint32_t ms);
    virtual void SetLossThresholdToTurnOnFec(float threshold);
    void SetMaxMediaBandwidth(uint32_t bandwidthBps);
    void SetMinMediaBandwidth(uint32_t bandwidthBps);
    void SetAllocationMode(uint32_t mode) { m_allocationMode = mode; }
    virtual bool IsTimeToTurnOnFec();
    virtual bool IsTimeToTurnOffFec();
    virtual void ResetLossHandler() { m_lossHandler.Reset(); }
    /// The media, retransmission and FEC rates of the sender report that the retransmission control gets.
    void SetRtxControlRecord(const rtx::RtxSenderReport& record) { m_rtxRecord = record; }
    virtual void UpdateAllocationEvent(uint32_t nowMs);
    const ResilienceAllocation* GetAllocation() const { return &m_allocation; }
    /// 2 when a long round trip and heavy loss call for a stronger protect level, else 0.
    uint32_t GetProtectLevelHint();
    void SetLogPrefix(const std::string& prefix) override;
    uint32_t GetRTXRate(uint32_t nowMs, uint32_t availableBandwidthBps);
    /// The loss that the retransmissions within the delay budget leave.
    float LossAfterRetransmission(float loss) const;
    uint32_t GetRetransmissionTimes() const;
    /// The round trip in whole NACK intervals.
    uint32_t GetEffectiveRtt(uint32_t nowMs);
    uint32_t GetRTXRateForMedia(uint32_t nowMs, uint32_t mediaBandwidthBps, uint32_t availableBandwidthBps);

    uint32_t GetEffectiveFECDelay() const { return m_effectiveFECDelayMs; }
    float GetTargetResidualLoss() const { return m_targetResidualLoss; }
    uint32_t GetEffectiveRttMs() const { return m_effectiveRttMs; }
    const CLossRatioHandler& LossHandler() const { return m_lossHandler; }
    const rtx::RtxSenderReport& RtxControlRecord() const { return m_rtxRecord; }

protected:
    /// The owner's loss handler's answer: the target-loss allocator keeps no loss handler of its own.
    virtual const CLossRatioHandler& FecLossHandler() const { return m_lossHandler; }
    float OwnerLoss() const;
    void KeepFeedback(const AdaptationFeedback& feedback, uint32_t nowMs);
    bool IsCongested() const;
    void LogAllocation(const char* form, uint32_t remainBandwidthBps, double redundancyRatio) const;

    CDynamicFecCtrl& m_owner;
    uint32_t m_maxEffectiveFECDelayMs = 70;
    uint32_t m_effectiveFECDelayMs = 70;
    uint32_t m_nackIntervalMs = 60;
    double m_fecToRtpRatio = 0;
    float m_targetResidualLoss = kDefaultTargetResidualLoss;
    rtx::CRovaLSMTrendEstimator m_rttEstimator;
    uint32_t m_effectiveRttMs = 60;
    rtx::RtxSenderReport m_rtxRecord;
    uint32_t m_maxMediaBandwidthBps = 0;
    uint32_t m_minMediaBandwidthBps = 0;
    uint32_t m_allocationMode = ALLOCATION_MODE_SHARED;
    std::unique_ptr<rtx::IRovaRtxCtrl> m_rtxCtrl;
    CLossRatioHandler m_lossHandler; ///< Fed with the loss that retransmission leaves.
    AdaptationFeedback m_lastFeedback;
    ResilienceAllocation m_allocation;
};

/// FEC for the loss that retransmission leaves, taken off the bandwidth first; retransmission gets its budget from
/// the rest, and the media what remains.
class LossExponentialAllocator : public ResilienceBWAllocator {
public:
    explicit LossExponentialAllocator(CDynamicFecCtrl& owner) : ResilienceBWAllocator(owner, "LossExponentialAllocator")
    {}
};

/// Media, FEC and retransmission from one divisor, so that each gets its share of the media rate.
class LossExponentialEvenAllocator : public ResilienceBWAllocator {
public:
    explicit LossExponentialEvenAllocator(CDynamicFecCtrl& owner)
        : LossExponentialEvenAllocator(owner, "LossExponentialAllocator")
    {}

    void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    void UpdateAllocationEvent(uint32_t nowMs) override;

protected:
    LossExponentialEvenAllocator(CDynamicFecCtrl& owner, const std::string& name) : ResilienceBWAllocator(owner, name)
    {}
};

/// The even split, with repair counts that bring the loss down to the target together with the retransmissions
/// that fit, held at their peak for 5 to 10 s. Switches FEC by its owner's loss handler.
class TargetLossAdjustmentAllocator : public LossExponentialEvenAllocator {
public:
    explicit TargetLossAdjustmentAllocator(CDynamicFecCtrl& owner)
        : LossExponentialEvenAllocator(owner, "TargetLossAdjustmentAllocator")
    {}

    void UpdateAdaptationFeedback(const AdaptationFeedback& feedback, uint32_t nowMs) override;
    int32_t GetRepairCount(uint32_t sources, uint32_t protectLevel, uint32_t nowMs) override;
    void SetLossIntervalToTurnOnFec(uint32_t) override {}
    void SetLossIntervalToTurnOffFec(uint32_t) override {}
    void SetLossThresholdToTurnOnFec(float) override {}
    void ResetLossHandler() override {}

protected:
    const CLossRatioHandler& FecLossHandler() const override;

private:
    uint32_t m_peakWindowStartMs = 0;
    int32_t m_previousPeak = -1;
    int32_t m_currentPeak = -1;
};

/// An allocator of a ResilienceAllocatorType; any other type gives the loss-exponential one.
std::shared_ptr<ResilienceBWAllocator> CreateResilienceBWAllocator(uint32_t type, CDynamicFecCtrl& owner);

} // namespace rova
