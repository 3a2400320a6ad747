#pragma once

#include "qos/qos_library.h"
#include "qrtp/qos_control.h"
#include "send/qos_session.h"

#include <atomic>
#include <memory>

namespace qrtp {

/// Answers the bandwidth controller's questions about a session's bounds: asks the engine's media session filter
/// for the raw bounds, adds the audio overheads and the RTX and FEC shares, caps them by the maximum session
/// bandwidth, and records them in the session. Called on any thread that the QoS layer decides on.
class CMediaSessionBandwidthContact final : public qqos::IAppBandwidthContact {
public:
    /// The filter belongs to the engine and outlives the contact.
    CMediaSessionBandwidthContact(std::shared_ptr<IQoSSession> session, IMediaSessionFilter* filter, bool contactFlag);

    uint32_t GetMaxBandwidth(uint8_t ratioSelector, float resilienceWeight, bool isMaxSubscribed) override;
    uint32_t GetMinBandwidth() override;
    uint32_t GetMinMediaBandwidth() override;
    uint32_t GetMaxSubscribedBandwidth() override;
    void GetAdaptiveAudioBWConfig(qqos::AdaptiveAudioBWConfig& config) override;
    void SetBandwidthShareFlag(bool share) override;
    void SetRateDiscountEnabled(bool enabled) override;
    bool GetContactFlag() override { return m_contactFlag; }
    bool IsScreenShareSession() override;
    uint32_t GetRtxBandwidth(uint32_t bandwidth) override;
    uint32_t GetRequiredBandwidth(uint32_t bandwidth) override;
    uint32_t GetMaxRequiredUplinkConstrainedBW() override { return m_maxRequiredUplinkConstrainedBW; }
    uint32_t GetLastMaxBandwidth() override { return m_lastMaxBandwidth; }

private:
    /// Bytes per second that each audio packet's headers add.
    uint32_t AudioOverhead() const;
    /// 0 and the answer, or the filter's failure.
    Result Query(BandwidthQueryKind kind, uint32_t& answer) const;
    uint32_t MinBandwidth(bool withFec);
    uint32_t InflateForAudioFec(uint32_t bandwidth) const;
    uint32_t ComputeVideoMaxBandwidth(uint32_t maxBandwidth, uint8_t ratioSelector, float resilienceWeight);
    uint32_t CapBySessionMaximum(uint32_t bandwidth) const;

    const std::shared_ptr<IQoSSession> m_session;
    IMediaSessionFilter* const m_filter;
    const bool m_contactFlag;
    std::atomic<uint32_t> m_maxRequiredUplinkConstrainedBW{0};
    std::atomic<uint32_t> m_lastMaxBandwidth{0};
    std::atomic<uint32_t> m_maxSubscribedBandwidth{0};
};

} // namespace qrtp
