#pragma once

#include <cstdint>

namespace rova {

/// Who decides the number of repair packets.
enum ProtectionMode : uint32_t {
    PROTECTION_MODE_NONE = 0,
    /// Every block gets FecConfig::targetR, whatever the budget and the delay.
    PROTECTION_MODE_FIXED = 1,
    PROTECTION_MODE_DYNAMIC = 2,
    /// Dynamic, with the budget from a bandwidth allocator.
    PROTECTION_MODE_ALLOCATOR = 4,
};

/// The values of `dynamicFecMode`: how the dynamic controller sizes the protection.
enum DynamicFecMode : uint32_t {
    DYNAMIC_FEC_MODE_DEFAULT = 0,
    /// For the loss that retransmission leaves.
    DYNAMIC_FEC_MODE_AFTER_RTX = 1,
    /// With a lower cap on the overhead while retransmission is quick.
    DYNAMIC_FEC_MODE_RTT_CAPPED = 2,
    /// For a target residual loss.
    DYNAMIC_FEC_MODE_RESIDUAL_MODEL = 3,
};

/// A FEC controller's decision, for the encoder. Rates are in bits per second.
struct FecConfig {
    /// The `targetR` that means no FEC.
    static constexpr int32_t kNoFec = -1;

    int32_t targetR = kNoFec;    ///< Repair packets per source block.
    uint32_t bandwidthBps = 0;   ///< Granted to media and FEC together.
    uint32_t probeRateBps = 0;   ///< To be filled up with repair packets; 0 when not probing.
    uint32_t fecBudgetBps = 0;   ///< What the media budget leaves.
    double fecToRtpRatio = 0;    ///< FEC bytes per media byte.
    uint32_t delayBudgetMs = 70; ///< How long a block may stay open.
    uint32_t max_K = 64;         ///< Source packets in the largest block.
    ProtectionMode protectionMode = PROTECTION_MODE_NONE;
    bool useResidualModel = false; ///< The two losses below have a meaning only with this.
    uint32_t dynamicFecMode = DYNAMIC_FEC_MODE_DEFAULT;
    float smoothedLoss = 0;
    float targetResidualLoss = 0;

    bool IsProbing() const { return probeRateBps != 0; }
    bool IsFecOn() const { return targetR >= 1 || IsProbing(); }
    bool operator==(const FecConfig&) const = default;
};

/// The media's side of the same decision. Rates are in bits per second.
struct MediaConfig {
    uint32_t bandwidthBps = 0;
    uint32_t mediaBudgetBps = 0;
    double fecToRtpRatio = 0;
    uint32_t state = 0; ///< BandwidthState bits, as the controller got them.

    bool operator==(const MediaConfig&) const = default;
};

/// When to recommend that the audio encoder send deep redundancy (DRED): once more than `minLossyReports` reports
/// within the window reach the threshold.
struct DredConfig {
    bool enabled = false;
    float lossThreshold = 0.3f;
    float windowLength = 30.0f; ///< Seconds.
    uint32_t minLossyReports = 5;

    bool operator==(const DredConfig&) const = default;
};

/// Takes a controller's decisions, on the thread that fed the controller.
class IFecConfigSink {
public:
    virtual void OnFecConfigChange(const FecConfig& config, uint32_t nowMs) = 0;
    virtual ~IFecConfigSink() = default;
};

/// Takes a controller's media budget, on the thread that fed the controller.
class IMediaConfigSink {
public:
    virtual void OnMediaConfigChange(const MediaConfig& config, uint32_t nowMs) = 0;
    virtual ~IMediaConfigSink() = default;
};

} // namespace rova
