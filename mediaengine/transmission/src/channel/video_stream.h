#pragma once

#include "channel/reorder_buffer.h"
#include "channel/rtp_stream.h"
#include "send/frame_smooth_send_buffer.h"
#include "video/av1_depacketizer.h"
#include "video/av1_obu_aggregator.h"
#include "video/h264_depacketizer.h"
#include "video/h264_packetizer.h"
#include "video/nal_aggregator.h"
#include "video/recv_frame_manager.h"
#include "video/video_units.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qrtp {

class CVideoDidStreamSendStats;
class CVideoDidStreamSendStatsManager;

/// The stream of video sessions, and the base of the screen-share stream: one per SSRC and direction.
///
/// Sending, on the session's "smoothsend" thread: each media data record (one NAL unit or OBU run) is checked, grouped
/// by the NAL or OBU aggregator, cut into fragments that fit the payload budget, and collected into a frame unit until
/// the record with the marker; the whole frame then goes to the stream's send controller, which paces it and hands
/// every packet back through the output stage of the stream base.
///
/// Receiving, on the engine's receive thread: each packet is accounted and timed, duplicates go, and the rest enter
/// the reorder buffer. What leaves it in order (on the receive thread or the buffer's timer thread, always under the
/// buffer's mutex) is assembled into frames, depacketized, and handed to the channel one unit at a time.
///
/// Threads: the send side belongs to the sending thread, except UpdateBandwidth, TransportTypeChanged and the
/// counter and mode setters, which any thread may call: they touch atomics, the statistics and the controllers,
/// which are shared pointers read and replaced atomically. The receive state that the reorder buffer's timer reaches
/// (frame manager, depacketizers, arrival map) is used only under the buffer's mutex.
class CVideoStream : public CRTPStream, public IVideoUnitAggregationSink, public CRTPRecoverSink {
public:
    /// The payload budget leaves this much of a large maximum payload for what pacing and repair add.
    static constexpr uint32_t kBudgetReserve = 60;
    static constexpr uint32_t kBudgetReserveAbove = 200;
    static constexpr uint16_t kUnsetFrameCounter = 0xFFFF;
    static constexpr uint16_t kFrameCounterModulo = 255;
    static constexpr uint16_t kDefaultOutOfOrderGap = 64;
    static constexpr uint32_t kTracerInterval = 9000;
    static constexpr float kDowngradedShare = 0.5F;
    /// The arrival map is emptied when it holds more than this many timestamps.
    static constexpr size_t kMaxArrivalEntries = 1000;
    /// Packets whose index in the frame is a multiple of this carry the NTP time.
    static constexpr uint32_t kNtpExtensionPeriod = 10;
    /// Frames whose index modulo this is 1 carry the absolute capture time (screen share: every frame).
    static constexpr uint32_t kAbsCaptureFramePeriod = 5;
    static constexpr uint32_t kMaxCaptureOffsetMs = 65535;
    static constexpr uint32_t kCaptureDelaySampleMs = 30000;

    CVideoStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction);
    ~CVideoStream() override;

    // Sending.
    Result SendMediaData(MediaDataRecord& record) override;
    void UpdateBandwidth(uint32_t bytesPerSecond) override;
    void RefreshSendBandwidth() override;
    void SetSendBufferMode(uint8_t mode) override;
    void TransportTypeChanged(TransportType type) override;
    bool SetFrameCounter(uint16_t counter) override;
    uint8_t NextFrameCounter() override;
    void ClearSendBuffer() override;
    void BuildRTPHeaderExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta, const OutputFrameInfo& frame,
                                  uint32_t nowMs, uint16_t& twccSequence) override;
    /// Counts the packet under the stream's key, with the stream's resolution in its record.
    void OnRTPPacketSent(RTPPacketSendInfo& info, uint32_t tickMs, bool failed) override;

    // IVideoUnitAggregationSink.
    Result OnAggregatedUnit(const MediaDataRecord& record, uint8_t aggregated, CCmDataBlock* extension) override;

    /// One unit into the frame in progress; the record with the marker sends the frame.
    Result SendMediaDataByFrameUnit(const MediaDataRecord& record, uint8_t noFragmentation, CCmDataBlock* extension);
    /// The H.264 operator of the codec, made or replaced as needed; null for AV1 and unknown codecs.
    IPacketizationOperator* GetPacketizationOperator(CodecType codecType);
    /// Builds the send controller of the pipeline that the session names.
    void CreateSendController();
    /// Given by the video channel for its sending streams.
    void SetDidStatsManager(std::shared_ptr<CVideoDidStreamSendStatsManager> manager);
    uint8_t GetSendBufferMode() const { return m_sendBufferMode.load(); }
    uint32_t GetFrameIndex() const { return m_frameIndex; }
    /// The payload budget of one packet, in bytes.
    uint32_t PayloadBudget() const;

    // Receiving.
    Result RecvRTPPacket(RTPPacketPtr& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                         bool accountOnly) override;
    /// Drops the controllers and stops the reorder buffer; the receive state is emptied.
    void Reset() override;
    void OnFECParameterChanged(uint8_t n, uint8_t k) override;

    // CRTPRecoverSink.
    void OnRecoveredPacket(RTPPacketPtr& packet) override;
    void OnFlush(uint32_t nowMs) override;
    void OnOutOfOrderReport(uint16_t sequenceGap, uint32_t transitDifferenceMs, bool recovered,
                            bool retransmitted) override;
    void OnOutOfOrderValue(uint32_t waitMs) override;

    uint16_t GetConfiguredOutOfOrderGap() const { return m_configuredGap.load(); }
    uint32_t GetDroppedPacketCount() const { return m_droppedPackets.load(); }
    size_t GetArrivalEntryCount() const;

protected:
    /// The controller that the screen-share stream uses off the video pipeline.
    std::shared_ptr<ISendingControl> GetASSendController() const { return std::atomic_load(&m_asSendController); }
    void SetASSendController(std::shared_ptr<ISendingControl> controller)
    {
        std::atomic_store(&m_asSendController, std::move(controller));
    }
    /// Whether this stream's controllers pace on the video pipeline: always for video, for a screen share while it
    /// shares over that pipeline.
    bool UsesVideoPipeline() const;
    /// The session's sharing-over-video-pipeline switch as this stream last took it: read once at construction, so
    /// that the controller built and the flag that names it agree, then changed by SharingOverVideoPipelineChanged.
    bool IsSharingOverVideoPipeline() const { return m_sharingOverVideoPipeline.load(); }
    void SetSharingOverVideoPipeline(bool on) { m_sharingOverVideoPipeline.store(on); }
    /// Applies the stream's delay limit, bandwidth and send-buffer mode to a controller.
    void ConfigureController(ISendingControl& controller);
    void ReportEmptySendBuffer();
    CRTPVideoRecvFrameManager& FrameManager() { return m_frameManager; }

private:
    // Sending.
    Result CheckRecord(const MediaDataRecord& record) const;
    void CountRecord(const MediaDataRecord& record, uint32_t nowMs);
    void TraceParameterSets(const MediaDataRecord& record) const;
    bool OpenFrameUnit(const MediaDataRecord& record, uint32_t nowMs);
    Result FragmentRecord(const MediaDataRecord& record, CVideoDataUnit& unit, IPacketizationOperator& op,
                          uint32_t fragmentSize, bool startedFrame);
    Result AddWholeRecord(const MediaDataRecord& record, CVideoDataUnit& unit, CCmDataBlock* extension,
                          uint32_t budget);
    Result FinishFrame(const MediaDataRecord& record, CVideoDataUnit& unit);
    /// The key under which the per-DID statistics count this stream.
    uint32_t DidStatsKey() const;
    std::shared_ptr<CVideoDidStreamSendStats> DidStats() const;
    void BuildCaptureTimeExtension(CRTPPacket& packet, const OutputFrameInfo& frame, uint32_t nowMs);
    void BuildAV1Descriptor(CRTPPacket& packet, const CRTPPacketMetaInfo& meta);

    // Receiving, in the order the steps run.
    void RememberArrival(uint32_t rtpTimestamp, uint32_t nowMs);
    void FollowChannelResetting(CRTPChannel& channel, CRTPRecover* buffer);
    void AccountPacket(const CRTPPacket& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                       uint32_t nowMs);
    void AdoptFecBlockGap();
    void SortPacket(CRTPRecover& buffer, RTPPacketPtr& packet, CRTPChannel& channel, bool recovered,
                    bool retransmitted);
    void ClearReceiveState();
    void StopReorderBuffer();

    // Frames and units.
    void HandleRecvFrame(RecvFramePtr& frame);
    void ReportFrameDelay(const CRTPPacket& first, uint32_t nowMs);
    void NotifyVideoUnit(CVideoUnit& unit, bool last);
    void ParseRTPHeaderExtensionForEngine(const CRTPPacket& packet, MediaDataRecord& record);
    void OnFramePopCause(FramePopCause cause);
    void OnPacketsDropped(uint32_t count, PacketDropCause cause);

    // The sending thread's.
    CVideoUnitPools& m_pools;
    FrameHolder m_frameUnit;
    uint32_t m_frameIndex = 0;
    uint32_t m_nalCount = 0;
    std::unique_ptr<CVideoNALAggregator> m_nalAggregator;
    std::unique_ptr<CVideoOBUAggregator> m_obuAggregator;
    std::unique_ptr<IPacketizationOperator> m_packetizer;
    std::vector<H264NALBuffer> m_fragmentTable;
    uint32_t m_captureDelaySampleTickMs = 0;

    std::shared_ptr<ISendingControl> m_asSendController;
    std::shared_ptr<CVideoDidStreamSendStatsManager> m_didStatsManager;
    std::atomic<bool> m_sharingOverVideoPipeline;
    std::atomic<uint8_t> m_sendBufferMode{0};
    std::atomic<uint16_t> m_frameCounter{kUnsetFrameCounter};

    // The receive thread's, and under the reorder buffer's mutex what its timer reaches.
    std::shared_ptr<CRTPRecover> m_reorderBuffer;
    std::atomic<uint16_t> m_configuredGap{kDefaultOutOfOrderGap};
    bool m_firstPacket = true;
    /// The channel whose packets the receive state holds.
    uint32_t m_receivingChannelId = kUnbound;
    bool m_reorderLongDelay = false;
    CRTPVideoRecvFrameManager m_frameManager;
    CH264Depacketizer m_h264Depacketizer;
    CAV1Depacketizer m_av1Depacketizer;
    std::atomic<FramePopCause> m_lastPopCause{FRAME_POP_COMPLETE};
    std::atomic<uint32_t> m_droppedPackets{0};
    /// Where the units' absolute capture time comes from, as the last accounted packet left it: the receive thread
    /// writes it outside the reorder buffer's mutex while the buffer's timer may be handing out units.
    enum class UnitCaptureTime : uint8_t { None, Remote, CaptureTick };
    std::atomic<UnitCaptureTime> m_unitCaptureTime{UnitCaptureTime::None};
    std::atomic<uint64_t> m_unitRemoteCaptureTime{0};
    uint32_t m_recvFrameIndex = 0;
    uint32_t m_recvNalCount = 0;
    std::unordered_map<uint32_t, uint32_t> m_arrivalTicks; ///< RTP timestamp to first arrival, ms.
};

} // namespace qrtp
