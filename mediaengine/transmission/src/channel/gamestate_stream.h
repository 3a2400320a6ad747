#pragma once

#include "channel/rtp_stream.h"

#include <cstdint>

namespace qrtp {

/// The stream of a game-state session: one per SSRC and direction. It sends each media data record as one RTP packet
/// on the caller's thread, through a direct sender, never with the marker bit; it accounts every received packet,
/// drops duplicates and hands each packet to its channel as a record, in arrival order. The channel turns RTP
/// timestamps into capture ticks with its own time calculator.
class CGamestateStream final : public CRTPStream {
public:
    static constexpr uint32_t kTracerInterval = 9000;
    /// The payload length of a packet is a 16-bit quantity here.
    static constexpr uint32_t kMaxRecordBytes = 0xFFFF;

    CGamestateStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction);
    ~CGamestateStream() override;

    Result SendMediaData(MediaDataRecord& record) override;
    Result SendMediaDataByPacket(const MediaDataRecord& record);
    Result RecvRTPPacket(RTPPacketPtr& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                         bool accountOnly) override;
    /// Leaves the stream without a sending control; later records answer QRTP_ERR_WRONG_STATE.
    void Reset() override;
    void BuildRTPHeaderExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta, const OutputFrameInfo& frame,
                                  uint32_t nowMs, uint16_t& twccSequence) override;
};

} // namespace qrtp
