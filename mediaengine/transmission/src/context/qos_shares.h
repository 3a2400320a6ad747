#pragma once

#include "send/qos_session.h"

#include <memory>

namespace qrtp {

class CRovaEncoderManager;
class CRTXEncoderManager;

/// What the bandwidth contact reads of a session's FEC encoder manager, which it keeps alive while it is held.
class CQoSFecShare final : public IQoSFecShare {
public:
    explicit CQoSFecShare(std::shared_ptr<CRovaEncoderManager> manager);

    uint32_t LevelType() const override;
    double FecToMediaRatio() const override;
    double MaxFecToMediaRatio() const override;
    /// Every manager builds its RS recovery encoder with itself.
    bool HasRecoveryEncoder() const override { return true; }
    void SetMaxProbeFecRate(uint32_t bitsPerSecond) override;

private:
    const std::shared_ptr<CRovaEncoderManager> m_manager;
};

/// What the bandwidth contact reads of a session's RTX encoder manager, which it keeps alive while it is held.
class CQoSRtxShare final : public IQoSRtxShare {
public:
    explicit CQoSRtxShare(std::shared_ptr<CRTXEncoderManager> manager);

    bool RtxEnabled() const override;
    uint32_t RtxBandwidthLimit() const override;
    /// The manager's one ratio, whatever the bandwidth and selector.
    float RtxRatio(uint32_t bandwidth, uint8_t ratioSelector) const override;

private:
    const std::shared_ptr<CRTXEncoderManager> m_manager;
};

} // namespace qrtp
