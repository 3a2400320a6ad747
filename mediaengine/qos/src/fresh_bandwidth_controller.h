#pragma once

#include "bandwidth_controller.h"
#include "resilience/fec_ctrl.h"
#include "resilience/rtx_ctrl.h"

#include <map>
#include <memory>
#include <mutex>

namespace qqos {

/// The controller of the newer resilience interface: the same rate control, whose sending-side decisions go out as
/// OnRovaBandwidthEvent with the FEC decision of a resilience FEC controller of the session's mode and with its
/// retransmission settings; receive-side decisions go out as the plain controller's. Settings that come before the
/// service is registered are lost.
class CFreshBandwidthController final : public CBandwidthControllerBase<CQoSBandwidthControllerFreshAPI> {
public:
    using CBandwidthControllerBase::CBandwidthControllerBase;

    void UnregisterService(uint32_t serviceId) override;
    void SetDredRecommendationConfig(uint32_t serviceId, const DredRecommendationConfig& config) override;
    int32_t UpdateResilienceMode(uint32_t serviceId, const ResilienceModeRecord& mode, uint64_t value) override;
    int32_t OnFecEncoderStats(uint32_t serviceId, const FreshFecEncoderStats& stats) override;
    int32_t OnFecFeedbackReport(uint32_t serviceId, const FreshFecFeedbackReport& report) override;
    int32_t SetRtxSwitch(uint32_t serviceId, bool on) override;
    int32_t ForwardValue(uint32_t serviceId, uint32_t value) override;
    int32_t SetFreshControllerFactor(uint32_t serviceId, float factor) override;

protected:
    void Announce(QoSService& service, const QoSDecision& decision, uint32_t nowMs) override;
    /// The contact adds no FEC share here, so the maximum is its last media maximum with this controller's own FEC
    /// and RTX shares, within the session's maximum.
    uint32_t SendingMaximum(QoSService& service, uint32_t contactMaximum, uint32_t /*nowMs*/) override;
    /// The contact's last media maximum, 0 for none.
    uint32_t MediaMaximum(QoSService& service, uint32_t contactMaximum) override;

private:
    struct FecControlRelease {
        void operator()(rova::IRovaFecCtrl* controller) const { rova::DestroyRovaFecCtrl(controller); }
    };
    /// Keeps the FEC controller's latest configuration.
    struct FecSink : rova::IFecConfigSink {
        void OnFecConfigChange(const rova::FecConfig& config, uint32_t /*nowMs*/) override { latest = config; }
        rova::FecConfig latest;
    };
    struct Settings {
        bool rtxOn = true;
        uint32_t rtxCacheTimeMs = 0;
        float scale = 1.0F;
        bool scaleSet = false; ///< Until set, a screen share with retransmission starts without FEC protection.
        bool hasRtx = false;   ///< The RTX pair's mode is not off.
        ResilienceModeRecord mode{};
        rova::DredConfig dred;
        bool modeSet = false;
        uint32_t lastDecisionMs = 0;
        std::unique_ptr<FecSink> sink = std::make_unique<FecSink>();
        std::unique_ptr<rova::IRovaFecCtrl, FecControlRelease> fec;
        /// Sizes the retransmission share in the modes whose FEC controller does not allocate it.
        std::unique_ptr<rtx::IRovaRtxCtrl> rtx;
        bool allocates = false;     ///< The FEC controller splits the bandwidth between media, FEC and RTX.
        uint32_t lastSharesBps = 0; ///< FEC and RTX of the last decision.
    };
    /// The FEC and RTX shares of a decision, in bits/s.
    struct Shares {
        uint32_t fecBps = 0;
        uint32_t rtxBps = 0;
    };

    /// False when the service is not registered here. Runs `change` under the settings' lock.
    template <typename Change>
    bool ChangeSettings(uint32_t serviceId, Change&& change);
    /// Makes the FEC controller of the settings' mode and configures it.
    static void ApplyMode(Settings& settings, bool audio, bool dynamicAudioFec);
    static void ApplyAdaptiveSettings(rova::IRovaFecCtrl& fec, bool audio, bool dynamicAudioFec);
    /// The service's settings, made from its registration at the first use; the caller holds m_settingsMutex.
    Settings& SettingsOf(const QoSService& service);
    static Shares Protect(Settings& settings, const QoSDecision& decision, const rova::AdaptationFeedback& feedback,
                          uint32_t nowMs);

    std::mutex m_settingsMutex; ///< Guards m_settings and the FEC controllers in it.
    std::map<uint32_t, Settings> m_settings;
};

} // namespace qqos
