#pragma once

#include "session/rtp_session_client.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace qrtp {

/// The session client of audio and audio slide. Beside the common client it sends under the QoS layer's
/// low-bandwidth rule while dynamic FEC for audio is on: then media, FEC and RTX all spend from the session's token
/// bucket, and FEC and RTX wait for tokens or expire. It also answers the RTCP handler's questions about the audio
/// channels and passes the peer's active speakers to the engine.
class CRTPSessionClientAudio : public virtual CRTPSessionClient {
public:
    /// A more derived class builds the virtual base itself, and this part then takes no part in that.
    explicit CRTPSessionClientAudio(const QRTPSessionParams& params);
    ~CRTPSessionClientAudio() override;

    void OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info, uint32_t bandwidth,
                                        uint32_t targetRate, bool receiveSide, uint8_t lowBandwidth,
                                        bool hold) override;
    Result OnRecvASNO(const std::vector<uint32_t>& csis) override;
    bool GetVoIPMetrics(VoIPMetricsRecord& metrics) override;
    /// The first receiving channel's answer; false without one.
    bool QueryAudioChannelState(uint32_t* state, uint32_t* detail);
    Result SendTrivueEyePosition(uint32_t mediaSourceId, const TrivueEyePosition* position) override;

    Result SendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                         const RTPPacketSendInfo& info) override;
    /// Sends what waits while tokens last; gives the bytes sent.
    uint32_t SendFecPacketsUnderLowBandwidth();
    uint32_t SendRtxPacketsUnderLowBandwidth();

    bool IsLowBandwidth() const { return m_lowBandwidth.load(); }

protected:
    /// The newer resilience interface starts in the low-bandwidth rule.
    void SetLowBandwidth(bool lowBandwidth) { m_lowBandwidth.store(lowBandwidth); }

private:
    /// The send of the low-bandwidth rule.
    Result SendRTPPacketUnderLowBandwidth(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                          const RTPPacketSendInfo& info);
    /// Sends every waiting FEC packet, then every waiting RTX packet, charging the session bucket.
    void FlushRepairPackets();
    /// Takes the next waiting repair packet out and sends it, with the repair orders held; gives what the send gave,
    /// or nothing when none waits.
    std::optional<int32_t> SendWaitingFecPacket(CRovaEncoderManager& fec);
    std::optional<int32_t> SendWaitingRtxPacket(CRTXEncoderManager& rtx);

    std::atomic<bool> m_lowBandwidth{false};
};

} // namespace qrtp
