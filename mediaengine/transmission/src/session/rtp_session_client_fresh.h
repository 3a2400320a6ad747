#pragma once

#include "recovery/fec_encoder_manager.h"
#include "session/rtp_session_client.h"
#include "session/rtp_session_client_audio.h"
#include "session/rtp_session_client_gamestate.h"
#include "session/rtp_session_client_video.h"

#include <atomic>
#include <cstdint>

namespace qrtp {

/// The part of a session on the newer resilience interface. Its RTCP handler's QoS handler holds the bandwidth
/// controller of that interface, which decides the session's total, session and media bandwidth together with the FEC
/// and RTX budgets; the session follows each of its decisions (OnRovaBandwidthEvent): the bandwidth split, the
/// engine's network status observer, the encoder managers, the DRED recommendation and the token bucket. The
/// resilience-mode choice and the encoder managers are the resilience part's (CSessionResilienceFreshAPI), which the
/// common client builds for this interface.
///
/// Decisions come on the thread on which the QoS layer raises them (the "rtcp" thread for RTCP-driven ones). The FEC
/// encoder manager's reports reach the controller through the resilience part's sink, which stops passing them on
/// once that part goes. The token bucket changes under the session mutex only.
class CRTPSessionClientFreshAPI : public virtual CRTPSessionClient {
public:
    /// The maximum session bandwidth that the part sets when the session has RTCP.
    static constexpr uint32_t kFreshMaxSessionBandwidth = 640000;

    /// A more derived class builds the virtual base itself, for the newer resilience interface.
    explicit CRTPSessionClientFreshAPI(const QRTPSessionParams& params);
    ~CRTPSessionClientFreshAPI() override;

    /// `totalBps` is null when the decision carries no total; `nowMs` and `rttMs` are handed on unchanged.
    void OnRovaBandwidthEvent(const qqos::RovaBandwidthEvent& event, const uint32_t* totalBps,
                              const qqos::RovaFecConfigRecord& fec, const qqos::RovaRtxConfigRecord& rtx,
                              uint32_t nowMs, uint32_t rttMs) override;
    /// The next decision also starts the last second's minimum again. Gives 0.
    Result RestartQoS(bool receiveSide) override;

private:
    /// Bandwidths of one decision, in bytes per second.
    struct Shares {
        uint32_t media = 0;
        uint32_t session = 0;
        uint32_t fec = 0;
        uint32_t rtx = 0;
        uint32_t total = 0;
    };
    /// A screen share over a stream link, not over the video pipeline, keeps at least the construction bandwidth.
    void ApplyScreenShareFloor(Shares& shares) const;
    /// A video session that shares its bandwidth with a content share may be held at the 180p rate.
    void ApplyBandwidthShare(Shares& shares) const;
    void NotifyObserver(const qqos::RovaBandwidthEvent& event, const Shares& shares);
    void ApplyToEncoderManagers(const qqos::RovaBandwidthEvent& event, const qqos::RovaFecConfigRecord& fec,
                                const qqos::RovaRtxConfigRecord& rtx, uint32_t nowMs, uint32_t rttMs);
    void ApplyDredRecommendation(CRovaEncoderManager& fec, uint8_t recommendation);
    void ApplyToTokenBucket(uint32_t decision, uint32_t total);

    /// Set at construction and by RestartQoS; the next decision passes it to the split and clears it.
    std::atomic<bool> m_firstEvent{true};
};

/// The audio session client on the newer resilience interface: it starts under the low-bandwidth rule, which is in
/// force whenever dynamic FEC for audio is on.
class CRTPSessionClientAudioFreshAPI final : public CRTPSessionClientAudio, public CRTPSessionClientFreshAPI {
public:
    explicit CRTPSessionClientAudioFreshAPI(const QRTPSessionParams& params);
    ~CRTPSessionClientAudioFreshAPI() override;
};

/// The video and screen-share session client on the newer resilience interface.
class CRTPSessionClientVideoFreshAPI final : public CRTPSessionClientVideo, public CRTPSessionClientFreshAPI {
public:
    explicit CRTPSessionClientVideoFreshAPI(const QRTPSessionParams& params);
    ~CRTPSessionClientVideoFreshAPI() override;
};

/// The game-state session client on the newer resilience interface.
class CRTPSessionClientGamestateFreshAPI final : public CRTPSessionClientGamestate, public CRTPSessionClientFreshAPI {
public:
    explicit CRTPSessionClientGamestateFreshAPI(const QRTPSessionParams& params);
    ~CRTPSessionClientGamestateFreshAPI() override;
};

} // namespace qrtp
