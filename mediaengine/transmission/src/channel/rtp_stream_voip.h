#pragma once

#include "channel/dtmf_handle.h"
#include "channel/rtp_stream.h"

#include <cstdint>
#include <memory>

namespace qrtp {

/// The stream of an audio session: one per audio SSRC and direction. A sending stream makes each media data record
/// one RTP packet on the caller's thread, through a direct sender, unless a telephone event is being sent in its place.
/// A receiving stream accounts every packet, keeps the lip-sync timing, drops duplicates, takes telephone events
/// apart from media, and hands each media packet to its channel as a record, in arrival order.
class CRTPStreamVoIP final : public CRTPStream, private IDtmfStream {
public:
    /// Ms between capture-to-send samples.
    static constexpr uint32_t kDelayReportIntervalMs = 30000;
    /// The NTP and absolute-capture-time extensions go on every tenth packet.
    static constexpr uint32_t kTimeExtensionPeriod = 10;
    static constexpr uint32_t kTracerInterval = 3000;

    CRTPStreamVoIP(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction);
    ~CRTPStreamVoIP() override;

    Result SendMediaData(MediaDataRecord& record) override;
    Result RecvRTPPacket(RTPPacketPtr& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                         bool accountOnly) override;
    Result QueueTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume) override;
    void BuildRTPHeaderExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta, const OutputFrameInfo& frame,
                                  uint32_t nowMs, uint16_t& twccSequence) override;

    /// One record as one packet; also the telephone-event packets of the DTMF handler.
    Result SendMediaDataByPacket(const MediaDataRecord& record) override;

private:
    void CountTelephoneEventPacket() override;

    // Sending.
    void BuildTimeExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta, uint32_t nowMs);
    void BuildColocatedSync(CRTPPacket& packet, const ColocatedSourceSyncInfo& sync);

    // Receiving, in the order the steps run.
    void AccountPacket(const CRTPPacket& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                       uint32_t nowMs, ReceiveTiming& timing);
    void TraceReceiveTiming(uint32_t nowMs, const ReceiveTiming& timing) const;
    bool TakeTelephoneEvent(const CRTPPacket& packet, CRTPChannel& channel);
    void DeliverMedia(const CRTPPacket& packet, CRTPChannel& channel, bool retransmitted, uint32_t nowMs,
                      const ReceiveTiming& timing);
    void ParseRTPHeaderExtensionForEngine(const CRTPPacket& packet, MediaDataRecord& record);

    std::unique_ptr<CDtmfHandle> m_dtmf;

    // The sending thread's.
    uint32_t m_ntpPacketCounter = 0;
    uint32_t m_absCapturePacketCounter = 0;
    uint32_t m_captureDelaySampleTickMs = 0;
    int32_t m_lastSyncGroup = -1;
    bool m_lastSyncLeader = false;
    int32_t m_lastSyncToken = -1;
};

} // namespace qrtp
