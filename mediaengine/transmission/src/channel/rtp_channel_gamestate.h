#pragma once

#include "base/rtp_time_calculator.h"
#include "channel/rtp_channel.h"
#include "channel/rtp_stream_manager.h"

#include <cstdint>
#include <memory>

namespace qrtp {

/// The channel of a game-state session. Its sending streams are keyed by codec type; it stamps each record to send
/// with an RTP timestamp of its own 90 kHz clock, made from the record's capture tick, and turns the RTP timestamps of
/// received records back into capture ticks.
class CRTPChannelGamestate final : public CRTPChannel {
public:
    static constexpr uint32_t kClockRateHz = 90000;

    CRTPChannelGamestate(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context, uint32_t channelId);
    ~CRTPChannelGamestate() override;

    /// Ends the sending streams: the next record starts a new one. Not from inside the transport's send.
    void Cleanup() override
    {
        if (!RefusedFromInsideSend("Cleanup"))
            m_streams.Clear();
    }
    std::shared_ptr<CRTPStream> GetStream(uint32_t ssrc, uint32_t direction) override;
    void ClearLocalStreams() override {}
    Result CheckMediaData(const MediaDataRecord* record) override;
    Result TryToSendMediaData(MediaDataRecord& record) override;
    std::shared_ptr<CRTPStream> BuildStreamToSendMedia(const MediaDataRecord& record) override;
    uint32_t GetClearHeaderLength() const override { return kClearHeaderBytes; }
    void ResetPayloadTypeCache() override {}
    void OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets) override;

protected:
    void GetSendingStreams(std::vector<std::shared_ptr<CRTPStream>>& streams) override
    {
        m_streams.GetAllStreams(streams);
    }

private:
    static constexpr uint32_t kClearHeaderBytes = 12;

    CRTPStreamManager<uint32_t> m_streams;
    CRTPTimeCalculator m_timeCalculator{kClockRateHz};
};

} // namespace qrtp
