#pragma once

#include "base/packet_info.h"
#include "qrtp/result.h"
#include "qrtp/statistics.h"
#include "recovery/fec_metrics.h"
#include "rtcp/stats/monitored_streams.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/send_stream_stats.h"
#include "rtcp/stats/stats_listener.h"
#include "rtcp/stats/stream_stats_common.h"
#include "rtcp/stats/vid_stats.h"
#include "send/packet_loss_recorder.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qrtp {

/// The statistics hub of one RTP session. It keeps the per-SSRC statistics of the SSRCs that have no stream of their
/// own (FEC and RTX streams, and remote SSRCs known only from RTCP), the statistics by VID and DID, and the session's
/// totals and histograms; it combines them with the session's streams for the periodic reports and for the records that
/// the engine reads. Ticks are 32-bit milliseconds.
///
/// Thread-safe. The receive map, the send map and the session block each have a mutex; locks are taken map first,
/// then one SSRC's statistics, then the session block, and stream handles are released outside all of them.
class CStreamMonitor : public IStatsListener, public CObjectKey {
public:
    /// Entries beyond this evict the one that was silent longest.
    static constexpr size_t kMaxRecvEntries = 1024;
    static constexpr uint32_t kRttLifetimeMs = 3000;

    enum Direction : uint32_t {
        kSendDirection = 1,
        kRecvDirection = 2,
    };

    explicit CStreamMonitor(const std::string& sessionName);
    ~CStreamMonitor() override;
    CStreamMonitor(const CStreamMonitor&) = delete;
    CStreamMonitor& operator=(const CStreamMonitor&) = delete;

    // Packets.
    /// Every received RTP packet; the receiving stream has set the verdicts of a media packet already.
    void NotifyRTPPacketRecv(const RTPPacketRecvInfo& info, uint32_t nowMs, bool fecForRtx, bool estimation);
    void NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t nowMs, bool failed);
    void AddInputData(uint32_t mediaBytes, uint32_t nowMs);
    void UpdateMaxBufferedTime(uint32_t ssrc, uint32_t bufferedMs, const IMonitoredStreams& streams);
    void AddDroppedFrames(uint32_t ssrc, uint32_t count, const IMonitoredStreams& streams);
    void AddSendingControlDrop();
    /// One packet of a telephone event.
    void AddDtmfEvent();
    /// Received packets that the video stream dropped. A VID's record takes them from its stream's statistics in the
    /// report pass, so they are not added to it here.
    void AddDroppedPacket();
    /// A sending video stream now carries `vid` as layer `did`.
    void NotifyLocalCurrentSourceInfo(uint8_t vid, uint32_t ssrc, uint16_t did);
    /// Frames that the video stream's frame manager released.
    void AddReleasedFrame(bool incomplete, std::optional<uint8_t> vid);
    void AddRtcpSent(uint32_t bytes, uint32_t nowMs);
    void AddRtcpReceived(uint32_t bytes, uint32_t nowMs);
    void SetRecentRtt(uint32_t rttMs, uint32_t nowMs);
    void SetRecentRecvRtt(uint32_t rttMs, uint32_t nowMs);

    // Reports, on the "rtcp" thread.
    void GetReportBlocks(uint32_t nowMs, uint32_t timeoutMs, const IMonitoredStreams& streams,
                         std::vector<ReportBlockInfo>& blocks, std::vector<uint32_t>& timedOut);
    void GetSenderInfos(uint32_t nowMs, uint32_t timeoutMs, const IMonitoredStreams& streams,
                        std::vector<SenderInfoEntry>& entries);
    /// False when neither a local stream nor the send map knows the SSRC.
    bool OnReportBlock(uint32_t ssrc, uint32_t lsr, uint32_t dlsr, uint32_t jitter, float lossFraction, uint32_t nowMs,
                       const IMonitoredStreams& streams, uint32_t& rttMs);
    void NotifySRPacketRecv(uint32_t ssrc, NTPTimestamp ntp, uint32_t rtpTimestamp, uint32_t nowMs,
                            const IMonitoredStreams& streams);
    void UpdateCName(uint32_t ssrc, const std::string& cname, uint32_t nowMs, const IMonitoredStreams& streams);
    /// Copies the CNAME with its terminating zero into `buffer`, which has kCNameBufferBytes.
    Result GetRemoteCName(uint32_t ssrc, std::span<char, kCNameBufferBytes> buffer, const IMonitoredStreams& streams);
    void NotifyE2EDRTCPReportRecv(const std::vector<RTCPFeedbackE2EDInfo>& reports, const E2EDClientInfo& client,
                                  const IMonitoredStreams& streams);
    void UpdateClockRate(uint32_t ssrc, uint32_t clockRateHz, uint32_t direction);
    void RemoveRecvStats(uint32_t ssrc);
    bool IsSendStreamKnown(uint32_t ssrc, const IMonitoredStreams& streams);

    // Reads, on any thread.
    Result GetSessionStats(RTPSessionStats& stats, uint32_t nowMs);
    /// The round trip that GetRemoteStats would give, without filling the rest of the record.
    Result GetRemoteRtt(uint32_t ssrc, uint32_t& rttMs, const IMonitoredStreams& streams, uint32_t nowMs);
    Result GetRemoteStats(uint32_t ssrc, RemoteVidStatsRecord& record, const IMonitoredStreams& streams,
                          uint32_t nowMs);
    Result GetLocalStats(LocalVidStatsRecord* records, uint32_t& count, const IMonitoredStreams& streams, bool byDid,
                         uint32_t nowMs);
    Result GetRemoteVidStats(RemoteVidStatsRecord* records, uint32_t& count, uint32_t nowMs);
    uint32_t GetRecentRTT(uint32_t nowMs);
    uint32_t GetRecentRecvRTT(uint32_t nowMs);
    uint32_t GetRecvBitRate(uint32_t nowMs);
    float GetRecvLossRatio();
    LossRunBuckets GetLossRunBuckets();
    ReorderHistograms GetHistograms();
    std::vector<CBaseBucket> GetFecRecoveryDelays();
    bool GetRecordEnabled() const { return m_lossRecordController->IsEnabled(); }
    CPacketLossRecordController::Limits GetRecordLimits() const { return m_lossRecordController->GetLimits(); }
    CPacketLossRecordController& LossRecordController() { return *m_lossRecordController; }
    const CFecMetricsController& FecMetricsController() const { return *m_fecMetrics; }
    size_t RecvEntryCount();

    // IStatsListener, called by receive statistics with their lock held.
    void OnLossBurst(uint32_t lossStat, uint32_t len, uint32_t index) override;
    void OnOutOfOrder(uint16_t distance, uint32_t variationMs, bool recovered, bool retransmitted) override;
    void OnReorderHoldTime(uint32_t holdMs) override;

private:
    /// The statistics of a received media stream; a FEC stream has none of its own.
    Result FindRemoteMediaStream(uint32_t ssrc, const IMonitoredStreams& streams,
                                 std::shared_ptr<CRecvStreamStats>& stream) const;
    /// A round trip with its tick; it reads 0 for good once stale.
    struct RecentRtt {
        uint32_t rttMs = 0;
        uint32_t tickMs = 0;
        uint32_t Read(uint32_t nowMs);
    };

    /// The session block. Guarded by m_mutex.
    struct CStatsHistogramSet {
        uint32_t mediaPacketsSent = 0;
        uint32_t rtcpPacketsSent = 0;
        uint32_t mediaBytesSent = 0;
        uint32_t failedSends = 0;
        uint32_t sendingControlDrops = 0;
        uint32_t droppedFrames = 0;
        uint32_t maxBufferedTime = 0;
        CSpeedMeasure mediaSentWindow;
        CSpeedMeasure rtcpSentWindow;
        uint32_t fecBytesSent = 0;
        uint32_t fecPacketsSent = 0;
        CSpeedMeasure fecSentWindow;
        uint32_t rtxBytesSent = 0;
        uint32_t rtxPacketsSent = 0;
        CSpeedMeasure rtxSentWindow;
        RecentRtt recentRtt;
        RecentRtt recentRecvRtt;
        uint32_t sendJitterMs = 0;
        float sendLossFraction = 0;
        CSpeedMeasure inputWindow;
        uint32_t dtmfEvents = 0;
        CRecvPacketCounters recv;
        LossRunBuckets lossRuns;
        ReorderHistograms histograms;
        CLossStats transportLoss;
    };

    /// What one report pass sums up.
    struct ReportSums {
        uint64_t received = 0;
        uint64_t lost = 0;
        uint32_t lostMedia = 0;
        uint32_t lostAlternative = 0;
        uint32_t lostVid = 0;
        uint32_t residual = 0;
        uint32_t firstDetector = 0;
        uint64_t jitterMs = 0;
        uint32_t jitterCount = 0;
    };

    /// The caller holds m_recvMapMutex.
    std::shared_ptr<CRecvStreamStats> GetOrCreateRecvStats(uint32_t ssrc, uint32_t nowMs);
    void EvictSilentLongestLocked();
    std::shared_ptr<CRecvStreamStats> FindRecvStats(uint32_t ssrc, const IMonitoredStreams& streams);
    void TakeStreamPass(const ReportPassValues& values, bool mediaStream, uint32_t nowMs, ReportSums& sums);
    static float RatioOf(uint64_t part, uint64_t whole);
    static void CountIn(ReorderHistograms::Histogram& histogram, uint32_t value);

    std::shared_ptr<CPacketLossRecordController> m_lossRecordController;
    std::recursive_mutex m_sendMapMutex;
    std::map<uint32_t, std::shared_ptr<CSendStreamStats>> m_sendMap;
    std::recursive_mutex m_recvMapMutex;
    std::map<uint32_t, std::shared_ptr<CRecvStreamStats>> m_recvMap;
    /// Guards the session block, the video statistics and the FEC metrics.
    std::mutex m_mutex;
    std::unique_ptr<CFecMetricsController> m_fecMetrics;
    CRTPVidStats m_vidStats;
    CStatsHistogramSet m_block;
    std::string m_sessionName;
    bool m_estimation = false;
};

} // namespace qrtp
