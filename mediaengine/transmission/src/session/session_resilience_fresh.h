#pragma once

#include "recovery/fec_encoder_manager.h"
#include "session/session_resilience.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qrtp {

class CRTCPHandler;
class CRTCPHandlerFreshAPI;
class CSinkGate;

/// The resilience part of a session on the newer resilience interface. Its encoder managers leave their decisions to
/// the bandwidth controller of the session's QoS handler: the FEC encoder manager reports its statistics and the
/// peer's FEC feedback there, and the resilience-mode choice is described to the controller as a resilience-mode
/// record (mode, then three words that depend on it) with the RTX pair, besides configuring the managers.
///
/// Thread-safe as its base: the choice runs under the registration mutex; the controller is reached through the
/// RTCP handler, which holds its QoS handler for each call. Without RTCP no controller exists and the calls towards
/// it are skipped.
class CSessionResilienceFreshAPI final : public CSessionResilience {
public:
    /// Resilience modes of the record.
    enum Mode : uint32_t {
        MODE_NO_FEC = 0,
        MODE_STATIC_FEC = 1,
        MODE_DYNAMIC_FEC = 2,
        MODE_FEC_AND_RTX = 3,
        MODE_PROBING_FEC_ON_TCP = 4,
    };
    /// RTX modes of the RTX pair.
    enum RtxMode : uint32_t { RTX_MODE_OFF = 0, RTX_MODE_ON = 1, RTX_MODE_ON_TCP = 3 };
    /// The factor that the controller takes while resilience is disabled, and otherwise.
    static constexpr float kScaleOff = 0.0F;
    static constexpr float kScaleOn = 1.0F;
    /// What answers a forward when the RTCP handler, its QoS handler or the controller is not of this interface.
    static constexpr int32_t kNoFreshController = -1;

    /// `rtcpHandler` is null in a session without RTCP.
    CSessionResilienceFreshAPI(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context, Hooks hooks,
                               std::shared_ptr<CRTCPHandlerFreshAPI> rtcpHandler);
    ~CSessionResilienceFreshAPI() override;

    void UpdateResilienceMode() override;
    void InitFecEncoder(const FECInfo& info, const CodecInfo& codec) override;
    void InitRtxEncoder(const RTXInfo& info, const CodecInfo& codec) override;

    /// The FEC encoder manager's reports, to the controller of `rtcpHandler`'s QoS handler.
    static void ForwardFecEncoderStats(CRTCPHandler* rtcpHandler, const rova::FecEncoderStats& stats);
    /// The controller's answer; kNoFreshController without one.
    static int32_t ForwardFecFeedback(CRTCPHandler* rtcpHandler, const rova::FecFeedbackReport& report);

private:
    /// The choice of the FEC/RTX combination, before it is applied.
    struct Choice {
        uint32_t mode = MODE_NO_FEC;
        int32_t levelType = rova::FEC_LEVEL_NO_FEC;
        uint32_t rtxMode = RTX_MODE_OFF;
        bool rtxRuns = false;   ///< Retransmission may fill bandwidth probes.
        bool rtxSwitch = false; ///< Retransmission is on.
    };
    Choice Combine(bool hasFec, bool hasRtx) const;
    /// Follows a change of the resilience-disabled flag with the controller's factor; gives the RTX switch.
    bool FollowDisabledFlag(bool rtxRuns);
    void ApplyToRtxEncoder(CRTXEncoderManager& rtx, Choice& choice);
    /// Tells the controller whether retransmission is on.
    void ForwardRtxSwitch(bool on) const;
    /// Stores a changed record and RTX pair in the outbound configuration and forwards them.
    void StoreAndForwardRecord(const Choice& choice);
    void ForwardRtxCacheTime() const;
    void ForwardScale(float scale) const;

    const std::shared_ptr<CRTCPHandlerFreshAPI> m_rtcpHandler;
    /// Passes the FEC manager's reports until this part goes; the manager may outlive it.
    const std::shared_ptr<CSinkGate> m_sinkGate;
    /// The resilience-disabled flag as the last choice applied it.
    std::atomic<bool> m_disabledMirror{false};
};

} // namespace qrtp
