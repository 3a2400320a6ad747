#pragma once

#include "base/lip_sync_reverter.h"
#include "base/object_key.h"
#include "base/output_frame_info.h"
#include "base/packet_info.h"
#include "base/packet_meta_info.h"
#include "base/sequence_db.h"
#include "base/vid_list.h"
#include "context/session_stream.h"
#include "packet/rtp_extension_manager.h"
#include "packet/rtp_packet_ptr.h"
#include "qrtp/media_data.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/types.h"
#include "resilience/rsfec/fec_parameter_tracker.h"
#include "send/sending_control.h"
#include "util/message_block.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qrtp {

class CRTPChannel;
class CRTPPacketTracer;
class CRTPSessionContext;
class CRecvStreamStats;
class CSendStreamStats;
class IChannelSession;
class IRTPNetworkStatusObserver;

/// The common base of every media stream: one object per SSRC and direction, built by the session for a channel's
/// sending SSRC or for a newly seen remote SSRC. It owns the duplicate window, the outgoing sequence numbers, the
/// stream's statistics, its binding to a channel, the payload-type caches and the output stage through which the
/// stream's sending control hands back every packet that may leave (OnOutputData).
///
/// Threads: sending runs on the sending control's thread (the caller's for audio and game state, "smoothsend" for
/// video), receiving on the engine's receive thread under the session's receive mutex. The stream mutex guards the
/// channel binding, the channel identifier and the CSI; the VID list has its own mutex; everything else on the send
/// path belongs to the sending thread and on the receive path to the receiving one.
class CRTPStream : public ISessionStream,
                   public ISendingControlSink,
                   public IFECParameterTracker,
                   public IFECParameterObserver,
                   public CObjectKey,
                   public std::enable_shared_from_this<CRTPStream> {
public:
    /// The outgoing sequence number starts below this.
    static constexpr uint32_t kSequenceStartRange = 32766;
    static constexpr uint8_t kMaxCsrcs = 15;
    static constexpr uint32_t kUnbound = 0xFFFFFFFF;

    /// `session` outlives the stream (see IChannelSession).
    CRTPStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction);
    ~CRTPStream() override;

    CRTPStream(const CRTPStream&) = delete;
    CRTPStream& operator=(const CRTPStream&) = delete;

    // What every media kind supplies.

    virtual Result SendMediaData(MediaDataRecord& record) = 0;
    /// One received packet; the stream may take it out of `packet`. `channel` is the channel it came through.
    virtual Result RecvRTPPacket(RTPPacketPtr& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                                 bool accountOnly) = 0;
    /// Adds the media kind's header extensions; `twccSequence` gets the transport-wide number when one was written.
    virtual void BuildRTPHeaderExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta,
                                          const OutputFrameInfo& frame, uint32_t nowMs, uint16_t& twccSequence) = 0;

    // What a media kind may change.

    virtual Result QueueTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume);
    virtual void Reset() {}
    virtual void UpdateBandwidth(uint32_t bytesPerSecond);
    virtual void RefreshSendBandwidth() {}
    virtual void SetSendBufferMode(uint8_t /*mode*/) {}
    virtual void TransportTypeChanged(TransportType /*type*/) {}
    virtual void SharingOverVideoPipelineChanged(bool /*overVideoPipeline*/) {}
    bool SetFrameCounter(uint16_t /*counter*/) override { return false; }
    uint8_t NextFrameCounter() override { return 0xFF; }
    virtual void ClearSendBuffer() {}
    virtual std::shared_ptr<ISendingControl> GetSendingControl() const;
    /// After each packet offered to the transport, sent or failed. The record's resolution is kNoResolution until a
    /// video stream fills it with its own.
    virtual void OnRTPPacketSent(RTPPacketSendInfo& /*info*/, uint32_t /*tickMs*/, bool /*failed*/) {}

    /// Whether a refused send must leave no trace: the number is used again and nothing may keep the refused
    /// version (video and screen share on a stream transport; every stream of a screen-share buffer).
    virtual bool ReusesRefusedNumbers() const;

    // Binding.

    void SetChannel(const std::shared_ptr<CRTPChannel>& channel);
    std::shared_ptr<CRTPChannel> GetChannel() const;
    uint32_t GetChannelId() const;
    /// Whether the stream is bound to this live channel under its current id: one lock and no reference taken.
    bool IsBoundTo(const CRTPChannel& channel, uint32_t channelId) const;
    uint32_t GetCSI() const;
    void SetCSI(uint32_t csi);
    /// The bound channel's tag (or the session's), ".", "Tx" or "Rx" and the SSRC.
    std::string GetStreamTag() const;

    // Settings and queries.

    // ISessionStream.
    uint32_t GetSSRC() const override { return m_ssrc; }
    std::shared_ptr<CRecvStreamStats> GetRecvStreamStats() const override;
    std::shared_ptr<CSendStreamStats> GetSendStreamStats() const override;
    std::vector<uint8_t> GetStreamVids() const override;

    uint32_t GetClockRate() const { return m_clockRate; }
    StreamDirection GetDirection() const { return m_direction; }
    bool IsSending() const { return (m_direction & STREAM_OUT) != 0; }
    /// True for the first caller only: whoever ends a sending stream first gives back the SSRC it took, once.
    bool ClaimSsrcGiveBack() { return !m_ssrcGivenBack.exchange(true); }
    void SetStreamId(uint16_t id);
    uint16_t GetStreamId() const { return m_streamId.load(); }
    void SetResolution(uint32_t resolution);
    uint32_t GetResolution() const { return m_resolution.load(); }
    /// The VIDs of the last sent record or the last received packet.
    std::vector<uint8_t> GetVidList() const;
    /// The same without an allocation, for the records of the receive path.
    CVidList CopyVidList() const;
    void SetVidList(std::span<const uint8_t> vids);
    bool HasSSRCCollision() const { return m_ssrcCollision.load(); }
    void SetAddCsrc(bool add) { m_addCsrc.store(add); }
    void ResetPayloadTypeCache();
    uint32_t GetStoredBandwidth() const { return m_storedBandwidth.load(); }
    int64_t GetNtpDeltaInMS() const { return m_ntpDeltaMs.load(); }
    void SetMaxPacketSize(uint16_t bytes);
    /// A sender report of the peer: NTP time and its RTP timestamp.
    Result UpdateSRInfo(NTPTimestamp ntp, uint32_t rtpTimestamp);
    /// Tells `observer` the stream's share of the bandwidth.
    void OnBandwidthUpdated(uint32_t bytesPerSecond, IRTPNetworkStatusObserver* observer);
    /// The raised count.
    uint32_t RaisePending() { return ++m_pending; }
    /// At the start of every record that a video or game-state stream sends.
    void ClearPending() { m_pending.store(0); }
    uint32_t GetPending() const { return m_pending.load(); }

    const std::shared_ptr<CSendStreamStats>& GetSendStats() const { return m_sendStats; }
    const std::shared_ptr<CRecvStreamStats>& GetRecvStats() const { return m_recvStats; }

    // IFECParameterTracker, fed by the channel with the repair packets that protect this stream.
    void TrackFECParameter(uint8_t n, uint8_t k, uint32_t nowMs) override;
    uint8_t GetCurrentN() const override;
    uint8_t GetCurrentK() const override;
    // IFECParameterObserver.
    void OnFECParameterChanged(uint8_t /*n*/, uint8_t /*k*/) override {}

    // ISendingControlSink.
    uint32_t OnFrameSent(uint32_t channelId) override;
    uint32_t OnT0FrameDropped(uint32_t ssrc) override;
    uint32_t OnMaxDelayReached(uint32_t ssrc) override;
    void OnFrameAdapted(uint32_t channelId, uint32_t captureTickMs, FrameDecision decision,
                        uint32_t remainingMediaLength, uint8_t priority, const AdaptedFrameRecord* record,
                        uint32_t reserved) override;
    /// The output stage: numbers, protects, packs, keeps for repair and sends one packet. `frame` is the frame it
    /// belongs to, or null when the stream's current direct-send frame applies.
    uint32_t OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit* frame) override;
    void OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                            uint32_t maxBytes) override;

protected:
    /// One packet on its way through the output stage.
    struct OutgoingPacket;

    IChannelSession& Session() const { return m_session; }
    uint32_t GetTransportType() const { return m_transportType.load(); }
    void SetTransportType(uint32_t type) { m_transportType.store(type); }
    /// Keeps the stream's share of `bytesPerSecond` as its bandwidth and its statistics' target; gives the share.
    uint32_t StoreBandwidth(uint32_t bytesPerSecond);
    const std::shared_ptr<CRTPSessionContext>& Context() const { return m_context; }
    /// The bound channel's identifier and CSI, each read under the stream mutex.
    void FillChannelIdentity(OutputFrameInfo& frame) const;

    /// The payload type to send a record's codec with; 0 when none is registered.
    uint8_t GetPayloadTypeToSendPacket(CodecType codecType, std::span<const uint8_t> vids);
    /// The codec of a received payload type; CODEC_TYPE_NONE when none is registered.
    CodecType GetCodecTypeByPayloadType(uint8_t payloadType);
    /// Adds one element built by the outbound registry; false only when its builder failed.
    bool BuildRTPHeaderExtension(CRTPPacket& packet, RTPExtensionType type, const void* value);
    /// The transmission offset of a packet sent `elapsedMs` after its capture, in RTP units; clamped to 32 bits, as a
    /// frame that waited long enough (or a capture tick ahead of the clock) would overflow them.
    static int32_t TransmissionOffsetOf(uint32_t elapsedMs, uint32_t clockRate);
    /// Appends the record's byte count to the session's and the stream's input windows.
    void CountInputBytes(uint32_t bytes, uint32_t nowMs);
    /// The transport-wide and resilience elements that every media kind ends with.
    uint16_t NextVidSequence(const OutputFrameInfo& frame, uint16_t packetSequence);
    void BuildTransportWideExtensions(CRTPPacket& packet, uint32_t nowMs, uint16_t& twccSequence);
    /// Builds and hands the direct-send packet of one record to the sending control.
    Result SendThroughDirectSend(CCmMessageBlock& payload, CRTPPacketMetaInfo& meta, const OutputFrameInfo& frame);

    /// A received packet's accounting record, with the lists that it borrows.
    struct ReceivedPacketInfo {
        RTPPacketRecvInfo info;
        std::array<uint8_t, 16> vids{};
        std::array<uint32_t, kMaxCsrcs> csrcs{};
    };
    /// Fills the record from the packet's header and extensions; its VIDs become the stream's VID list.
    void FillRecvInfo(const CRTPPacket& packet, bool recovered, bool retransmitted, ReceivedPacketInfo& received);
    /// The receive statistics and the session account the packet; the capture tick is that of `rtpTime`.
    void NotifyPacketReceived(ReceivedPacketInfo& received, uint32_t nowMs, uint32_t rtpTime);
    /// The fields of a received record that every media kind fills the same way; `csrcs` must outlive the record.
    void FillReceivedRecord(const CRTPPacket& packet, MediaDataRecord& record, std::array<uint32_t, kMaxCsrcs>& csrcs,
                            std::span<const uint8_t> vids);
    /// Rebinds to `channel` when the packet came through another channel.
    void FollowChannel(CRTPChannel& channel);
    /// True for a number seen before; otherwise records it. `repaired`: FEC rebuilt the packet, or it came in a
    /// retransmission.
    bool IsDuplicate(uint16_t sequence, bool repaired);

    // Receive timing, shared by the media kinds (stream_receive_timing.cpp).

    /// What the receive path learnt of one packet's timing.
    struct ReceiveTiming {
        bool captureDecoded = false;
        uint32_t captureTimeMs = 0; ///< The sender's capture time of the packet.
        uint32_t captureTickMs = 0; ///< The same on our clock; 0 while the reverter has no reference.
        uint32_t timeOffset = 0;    ///< Transmission offset, RTP units.
        int64_t rttMs = 0;
        int64_t captureOffsetMs = 0; ///< The capture time's own clock offset, as the extension gives it.
        int64_t recvSrDiffNtpMs = 0; ///< Receive tick less NTP time of the last sender report; 0 before one.
    };
    /// Ms between capture-delay reports.
    static constexpr uint32_t kCaptureDelayReportMs = 30000;
    /// Delays at or above this are not counted.
    static constexpr uint32_t kMaxCountedDelayMs = 65535;
    /// The transmission offset of the packet, 0 without one.
    uint32_t DecodeTimeOffset(const CRTPPacket& packet) const;
    /// The absolute capture time sets the NTP delta and teaches the capture-tick reverter.
    void LearnAbsoluteCaptureTime(const CRTPPacket& packet, CRTPChannel& channel, uint32_t nowMs,
                                  ReceiveTiming& timing);
    /// Counts the capture delay, and every 30 s reports it; a peer whose every delay is out of range reports nothing.
    void CountCaptureDelay(uint32_t nowMs, const ReceiveTiming& timing);
    /// The NTP time of the packet teaches the capture-tick reverter as an in-band time.
    void ParseRapidSyncHeaderExtension(const CRTPPacket& packet);
    /// The absolute capture time that goes into a received record: the remote one for the experimental form, the
    /// packet's capture tick for the standard one, 0 when none was decoded.
    uint64_t ReceivedAbsCaptureTime(const ReceiveTiming& timing) const;

    std::shared_ptr<ISendingControl> m_sendingControl;
    std::unique_ptr<CRTPPacketTracer> m_recvTracer;
    std::unique_ptr<CRTPPacketTracer> m_sendTracer;
    std::unique_ptr<CFECParameterTracker> m_fecTracker;
    std::shared_ptr<CLipSyncCaptureTickReverter> m_captureTickReverter;
    std::shared_ptr<CSendStreamStats> m_sendStats;
    std::shared_ptr<CRecvStreamStats> m_recvStats;

    /// Ms from capture to the send of the last frame whose marker packet left.
    uint32_t m_markerFrameDelayMs = 0;
    std::atomic<int64_t> m_ntpDeltaMs{0};

    // The receiving thread's timing state.
    uint64_t m_remoteAbsCaptureTime = 0;
    bool m_absCaptureExperimental = false;
    bool m_absCaptureDecoded = false;
    uint32_t m_delayCount = 0;
    uint64_t m_delaySumMs = 0;
    uint32_t m_delayMaxMs = 0;
    uint32_t m_delayMinMs = 0;
    uint32_t m_lastDelayReportMs = 0;

private:
    /// What the output stage keeps for repair of one packet, and where SRTP stands between.
    struct RepairPlan;
    RepairPlan PlanRepair(uint8_t priority) const;

    // The stages of the output stage, in the order they run.
    Result RefuseWhenHistoryFull(const RepairPlan& plan) const;
    void NumberPacket(OutgoingPacket& out, const CRTPPacketMetaInfo& meta);
    Result ProtectPayload(OutgoingPacket& out, CCmMessageBlock& payload);
    Result PackPacket(OutgoingPacket& out, const CRTPPacketMetaInfo& meta);
    void KeepBeforeSrtp(OutgoingPacket& out);
    Result ProtectWithSrtp(OutgoingPacket& out);
    void KeepAfterSrtp(OutgoingPacket& out);
    Result Transmit(OutgoingPacket& out, const CRTPPacketMetaInfo& meta);
    void KeepAfterSend(OutgoingPacket& out);
    void Account(OutgoingPacket& out, Result sendResult);
    void GiveBackNumbers(const OutputFrameInfo& frame);

    void KeepForRepair(OutgoingPacket& out, const CCmMessageBlock& packet, bool afterSrtp);
    /// Only the FEC-probing stream's markers close FEC blocks.
    void StripAwayMarkerForLowVideoStream(bool& marker) const;

    IChannelSession& m_session;
    const std::shared_ptr<CRTPSessionContext> m_context;

    CSequenceDB m_received;
    CRepairedSequenceDB m_repaired;
    uint16_t m_sequence; ///< The last number given; the next packet takes one more.

    std::atomic<bool> m_ssrcCollision{false};
    std::atomic<bool> m_ssrcGivenBack{false};
    std::atomic<uint16_t> m_streamId{0};
    std::atomic<uint32_t> m_resolution{kNoResolution};
    mutable std::mutex m_vidMutex;
    std::vector<uint8_t> m_vids;

    CodecType m_sendCacheCodec = CODEC_TYPE_NONE;
    uint8_t m_sendCachePayloadType = 0xFF;
    CodecType m_recvCacheCodec = CODEC_TYPE_NONE;
    uint8_t m_recvCachePayloadType = 0xFF;
    std::atomic<bool> m_resetCaches{false};

    std::atomic<uint32_t> m_transportType;
    std::atomic<uint32_t> m_storedBandwidth{0};

    mutable std::recursive_mutex m_mutex;
    std::weak_ptr<CRTPChannel> m_channel;
    const CRTPChannel* m_boundChannel = nullptr; ///< What m_channel points to, compared without locking it.
    uint32_t m_ssrc;
    uint32_t m_clockRate;
    uint32_t m_channelId = kUnbound;
    uint32_t m_csi = kUnbound;
    const StreamDirection m_direction;

    std::atomic<uint32_t> m_pending{0};
    std::atomic<bool> m_addCsrc{true};

    /// The frame of the record being sent through the direct sender, which hands no frame back.
    const OutputFrameInfo* m_directFrame = nullptr;
};

} // namespace qrtp
