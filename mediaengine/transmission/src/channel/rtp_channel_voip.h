#pragma once

#include "channel/rtp_channel.h"
#include "channel/rtp_stream_manager.h"
#include "channel/voip_metrics.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qrtp {

/// The channel of an audio or audio-slide session. Its sending streams are keyed by codec type and built at the first
/// record of each; records are checked and sent on the caller's thread. It sends the telephone events that the engine
/// queues through the stream of the last codec sent, and keeps the VoIP metrics of what it receives.
class CRTPChannelVoIP final : public CRTPChannel {
public:
    CRTPChannelVoIP(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context, uint32_t channelId);
    ~CRTPChannelVoIP() override;

    Result SendTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume) override;
    bool ReportVoIPMetrics(VoIPMetricsRecord& metrics) override;
    bool QueryAudioChannelState(uint32_t* state, uint32_t* detail) override;
    std::shared_ptr<CRTPStream> GetStream(uint32_t ssrc, uint32_t direction) override;
    void ClearLocalStreams() override { m_streams.Clear(); }
    Result CheckMediaData(const MediaDataRecord* record) override;
    Result TryToSendMediaData(MediaDataRecord& record) override;
    std::shared_ptr<CRTPStream> BuildStreamToSendMedia(const MediaDataRecord& record) override;
    uint32_t GetClearHeaderLength() const override { return 0; }
    void ResetPayloadTypeCache() override;
    void OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets) override;

protected:
    void GetSendingStreams(std::vector<std::shared_ptr<CRTPStream>>& streams) override
    {
        m_streams.GetAllStreams(streams);
    }

private:
    CRTPStreamManager<uint32_t> m_streams;
    std::atomic<CodecType> m_lastCodecType{CODEC_TYPE_NONE};
    const bool m_voipMetricsOn;
    CRTPVoipMetrics m_metrics;
};

} // namespace qrtp
