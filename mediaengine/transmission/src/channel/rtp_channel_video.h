#pragma once

#include "channel/rtp_channel.h"
#include "channel/rtp_stream_manager.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qrtp {

class CSmoothSendingScheduler;
class CVideoDidStreamSendStatsManager;
class CVideoStream;
struct StreamResolutionKey;

/// The channel of a video session. Its sending streams are keyed by (selector, codec type), where the selector is
/// the record's resolution word, else its first VID, else its DID (0 for all while the session shares one send
/// stream). Everything that touches the sending streams runs on the session's "smoothsend" thread: the engine's
/// records are copied into events and posted there, as are send-buffer clearing, transport and pipeline changes and
/// clean-up. The engine's stream-id assignments set the streams' DIDs and bandwidths and mark the streams that no
/// entry names as overlapped in the paced-send scheduler.
///
/// Threads: the engine's calls return at once, except Cleanup, which waits for the sending thread. Posted work holds
/// the channel weakly and does nothing once it is gone. The stream table, the VID list with its collection flag and
/// the sinks have a mutex each.
class CRTPChannelVideo : public CRTPChannel {
public:
    /// Posted work runs behind what the sending thread already has, at this priority.
    static constexpr uint32_t kSendingThreadPriority = 128;
    /// A screen-share channel keeps at most this many sending streams; the oldest goes first.
    static constexpr uint32_t kMaxScreenShareStreams = 5;
    static constexpr size_t kBandwidthSlots = 16;
    static constexpr uint8_t kBandwidthSlotMask = 0x0F;
    /// The collection looks at the table only when it holds more than this many streams beyond the active VIDs.
    static constexpr size_t kCollectionSlack = 4;
    /// Leading payload bytes that the frame-mode cipher leaves clear.
    static constexpr uint32_t kClearHeaderLength = 12;

    CRTPChannelVideo(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context, uint32_t channelId);
    ~CRTPChannelVideo() override;

    // IRTPMediaChannel: posts the record to the sending thread.
    Result SendMediaData(MediaDataRecord* record) override;

    // IRTPChannel.
    Result GetLocalStatistics(LocalVidStatsRecord* records, uint32_t* count, bool byDid) override;
    Result RegisterDefaultPayloadType(uint8_t vid, CodecType codecType) override;
    void ClearSendBuffer() override;
    /// Resets and removes every sending stream on the sending thread; waits for it.
    void Cleanup() override;
    void UpdateSendingVids(const uint8_t* vids, uint8_t count) override;
    void TransportTypeChanged(TransportType type) override;

    // CRTPChannel.
    std::shared_ptr<CRTPStream> GetStream(uint32_t ssrc, uint32_t direction) override;
    void SetStreamId(const StreamIdAssignment& assignment) override;
    void ClearLocalStreams() override;
    Result CheckMediaData(const MediaDataRecord* record) override;
    Result TryToSendMediaData(MediaDataRecord& record) override;
    std::shared_ptr<CRTPStream> BuildStreamToSendMedia(const MediaDataRecord& record) override;
    uint32_t GetClearHeaderLength() const override { return kClearHeaderLength; }
    void ResetPayloadTypeCache() override;
    void OnRecvMediaData(MediaDataRecord& record, const PacketRange& packets) override;

    /// Runs on the sending thread: drops the sending streams whose selector left the active VIDs twice in a row.
    void CollectSendingStreams();
    /// The bandwidth that the engine last assigned to the DID's slot, bytes per second.
    uint32_t GetAssignedBandwidth(uint8_t did) const;
    size_t GetSendingStreamCount() { return m_streams.Size(); }
    uint32_t GetReceivedMediaRecordCount() const { return m_receivedMediaRecords.load(); }
    uint32_t TakeReceivedMediaRecordCount() override { return m_receivedMediaRecords.exchange(0); }

protected:
    void GetSendingStreams(std::vector<std::shared_ptr<CRTPStream>>& streams) override;
    /// Runs `task` on the session's sending thread, behind what is queued; false when there is no thread.
    bool PostToSendingThread(std::function<void()> task);
    /// Runs `task` on the sending thread and waits for it; at once on that thread itself.
    bool SendToSendingThread(std::function<void()> task);
    /// `task` on every sending stream, on the sending thread.
    void PostToEveryStream(std::function<void(CRTPStream&)> task);

private:
    class CMediaDataEvent;
    using StreamTable = CRTPStreamManager<StreamClassifier>;

    std::shared_ptr<CSmoothSendingScheduler> Scheduler() const;
    void NotifySentMediaData(const MediaDataRecord& record, bool& sinkTookRecord);
    /// The first part of the key of a record, or of an assignment entry.
    uint32_t SelectorOf(uint32_t resolution, std::span<const uint8_t> vids, uint32_t did) const;
    std::shared_ptr<CRTPStream> FindUsableStream(const StreamClassifier& key);
    void OnCleanup();
    /// Sets the DID and bandwidth of a stream that an entry names; true when one does.
    bool ApplyAssignment(const StreamClassifier& key, CVideoStream& stream, const StreamIdAssignment& assignment);
    void PostOverlapUpdate(CVideoStream& stream, bool matched);
    static void UpdateStreamBandwidth(bool matched, CSmoothSendingScheduler& scheduler, const StreamResolutionKey& key,
                                      const std::string& channelKey, const void* channel, bool ssrcMode);

    StreamTable m_streams;
    std::array<std::atomic<uint32_t>, kBandwidthSlots> m_streamBandwidth{};
    std::recursive_mutex m_vidMutex; ///< Guards the two fields below.
    std::vector<uint8_t> m_sendingVids;
    bool m_collectPending = false;
    const std::shared_ptr<CVideoDidStreamSendStatsManager> m_didStats;

    std::atomic<uint32_t> m_lastRecvMediaSsrc{0};
    std::atomic<uint32_t> m_receivedMediaRecords{0};
};

/// The channel of a screen-share session: the video channel with at most five sending streams, the pipeline switch
/// and the reconnection notice.
class CRTPChannelAS final : public CRTPChannelVideo {
public:
    CRTPChannelAS(IChannelSession& session, std::shared_ptr<CRTPSessionContext> context, uint32_t channelId);
    ~CRTPChannelAS() override;

    void SharingOverVideoPipelineChanged(bool overVideoPipeline) override;
    void OnTransportReconnected() override;
};

} // namespace qrtp
