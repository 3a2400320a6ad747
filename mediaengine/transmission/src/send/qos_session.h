#pragma once

#include "qos/audio_config.h"
#include "qos/qos_library.h"
#include "qrtp/types.h"

#include <cstdint>
#include <memory>

namespace qrtp {

/// The maximum session bandwidth while the engine has set none.
inline constexpr uint32_t kSessionBandwidthUnset = 0xFFFFFFFF;

/// What the bandwidth contact reads of a session's FEC encoder manager.
class IQoSFecShare {
public:
    /// The manager's FEC level types that concern audio bounds.
    enum LevelType : uint32_t {
        STATIC_AUDIO_FEC = 1,
        DYNAMIC_AUDIO_FEC = 4,
        HYBRID_AUDIO_FEC = 5,
    };

    virtual ~IQoSFecShare() = default;
    virtual uint32_t LevelType() const = 0;
    virtual double FecToMediaRatio() const = 0;
    /// As SetMaxFecOverheadRatio set it.
    virtual double MaxFecToMediaRatio() const = 0;
    /// False when the manager has no RS recovery encoder.
    virtual bool HasRecoveryEncoder() const = 0;
    /// Tells the RS recovery encoder the most that probing may spend on FEC, in bits per second.
    virtual void SetMaxProbeFecRate(uint32_t bitsPerSecond) = 0;
};

/// What the bandwidth contact reads of a session's RTX encoder manager. Bandwidths in bytes per second.
class IQoSRtxShare {
public:
    virtual ~IQoSRtxShare() = default;
    virtual bool RtxEnabled() const = 0;
    virtual uint32_t RtxBandwidthLimit() const = 0;
    virtual float RtxRatio(uint32_t bandwidth, uint8_t ratioSelector) const = 0;
};

/// What the bandwidth contact and the QoS handler need of their session: its context and outbound configuration.
/// Bandwidths are in bytes per second. The contact calls it on whatever thread the QoS layer decides on; the
/// session keeps every value safe to read and write from there.
class IQoSSession {
public:
    virtual ~IQoSSession() = default;

    virtual QRTPSessionType SessionType() const = 0;
    /// kSessionBandwidthUnset while none is set.
    virtual uint32_t MaxSessionBandwidth() const = 0;
    virtual bool SrtpEnabled() const = 0;
    virtual bool DynamicAudioFecEnabled() const = 0;
    virtual bool SharingOverVideoPipeline() const = 0;
    /// Null while the session has none; the manager lives while the pointer is held.
    virtual std::shared_ptr<IQoSFecShare> FecEncoder() const = 0;
    virtual std::shared_ptr<IQoSRtxShare> RtxEncoder() const = 0;

    virtual qqos::AdaptiveAudioBWConfig AdaptiveAudioConfig() const = 0;
    virtual void SetAdaptiveAudioConfig(const qqos::AdaptiveAudioBWConfig& config) = 0;
    virtual void SetMaxRequiredBandwidth(uint32_t bandwidth) = 0;
    virtual void SetMinMediaBandwidth(uint32_t bandwidth) = 0;
    virtual void SetMinSessionBandwidth(uint32_t bandwidth) = 0;
    virtual void SetBandwidthShareFlag(bool share) = 0;
    /// Gives the rate-discount switch's former value.
    virtual bool ExchangeRateDiscountEnabled(bool enabled) = 0;
    virtual uint32_t CalcRtxBandwidth(uint32_t bandwidth) = 0;
    virtual uint32_t CalcRequiredBandwidth(uint32_t bandwidth) = 0;

    /// As the session's SetBandwidthControllerSwitch set it.
    virtual bool BandwidthControllerSwitch() const = 0;
    /// Written by the newer interface's resilience-mode update; zero otherwise.
    virtual qqos::ResilienceModeRecord ResilienceMode() const = 0;
    virtual uint64_t RtxPair() const = 0;
    virtual qqos::DredRecommendationConfig DredConfig() const = 0;
};

} // namespace qrtp
