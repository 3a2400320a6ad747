#pragma once

#include "bandwidth_controller.h"

#include <map>
#include <mutex>

namespace qqos {

/// The controller of the newer resilience interface: the same rate control, whose sending-side decisions go out as
/// OnRovaBandwidthEvent with the retransmission settings of the session; receive-side decisions go out as the plain
/// controller's. Settings that come before the service is registered are lost.
class CFreshBandwidthController final : public CBandwidthControllerBase<CQoSBandwidthControllerFreshAPI> {
public:
    using CBandwidthControllerBase::CBandwidthControllerBase;

    int32_t UpdateResilienceMode(uint32_t serviceId, const ResilienceModeRecord& mode, uint64_t value) override;
    int32_t OnFecEncoderStats(uint32_t serviceId, const FreshFecEncoderStats& stats) override;
    int32_t OnFecFeedbackReport(uint32_t serviceId, const FreshFecFeedbackReport& report) override;
    int32_t SetRtxSwitch(uint32_t serviceId, bool on) override;
    int32_t ForwardValue(uint32_t serviceId, uint32_t value) override;
    int32_t SetFreshControllerFactor(uint32_t serviceId, float factor) override;

protected:
    void Announce(QoSService& service, const QoSDecision& decision, uint32_t nowMs) override;

private:
    struct Settings {
        bool rtxOn = true;
        uint32_t rtxCacheTimeMs = 0;
        float scale = 1.0F;
    };

    /// False when the service is not registered here.
    template <typename Change>
    bool ChangeSettings(uint32_t serviceId, Change&& change);

    std::mutex m_settingsMutex; ///< Guards m_settings.
    std::map<uint32_t, Settings> m_settings;
};

} // namespace qqos
