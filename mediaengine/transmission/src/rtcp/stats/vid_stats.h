#pragma once

#include "base/packet_info.h"
#include "base/speed_measure.h"
#include "qrtp/result.h"
#include "qrtp/statistics.h"
#include "rtcp/stats/loss_stats.h"
#include "rtcp/stats/recv_stream_stats.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qrtp {

/// What came in, of a session or of one VID. Plain; its owner guards it.
struct CRecvPacketCounters {
    /// Counts one packet with the verdicts that its statistics gave.
    void Count(const RTPPacketRecvInfo& info, uint32_t nowMs, bool outOfOrder, bool duplicate, bool fecForRtx);

    uint32_t mediaBytes = 0;
    uint32_t mediaPackets = 0;
    uint32_t rtcpPackets = 0;
    uint32_t droppedPackets = 0;
    uint32_t incompleteFrames = 0;
    uint32_t framesReleased = 0;
    uint32_t lostCount = 0;
    uint32_t lostMediaStreams = 0;
    uint32_t lostAlternative = 0;
    uint32_t lostVid = 0;
    uint32_t outOfOrder = 0;
    uint32_t duplicates = 0;
    uint32_t errors = 0;
    CSpeedMeasure mediaWindow;
    CSpeedMeasure rtcpWindow;
    uint32_t fecBytes = 0;
    uint32_t fecPackets = 0;
    uint32_t recovered = 0;
    CSpeedMeasure fecWindow;
    uint32_t rtxBytes = 0;
    uint32_t rtxPackets = 0;
    uint32_t retransmitted = 0;
    CSpeedMeasure rtxWindow;
    uint32_t recoveredRetransmissions = 0;
    uint32_t recentRecvRtt = 0;
    uint32_t recentRecvRttTick = 0;
    uint32_t jitterMs = 0;
    float lossRatio = 0;
    float residualRatio = 0;
    float firstDetectorRatio = 0;
    uint32_t residualTotal = 0;
    uint32_t firstDetectorLost = 0;
    uint32_t maxBurst = 0;
    float meanBurst = 0;
    uint32_t burstCount = 0;
    CaptureDelaySummary captureDelay;
    FrameDelaySummary frameDelay;
};

/// The statistics of one received VID. Its owner guards it.
class CRecvVIDStats {
public:
    void NotifyRecvPacket(const RTPPacketRecvInfo& info, uint32_t nowMs, bool outOfOrder, bool duplicate,
                          bool fecForRtx);
    void NotifyE2EDRTCPReportRecv(const RTCPFeedbackE2EDInfo& report, const E2EDClientInfo& client);
    /// What one report pass found in the stream whose first VID this is.
    /// `full` for a stream of the session, which also gives its residual losses and delays.
    void TakeReportPass(const ReportPassValues& stream, uint32_t recvRttMs, bool full);
    /// QRTP_ERR_NO_STATISTICS while no media packet came.
    Result GetStats(RemoteVidStatsRecord& record, uint32_t nowMs) const;

    void SetIndex(uint8_t index) { m_index = index; }
    CRecvPacketCounters& Counters() { return m_counters; }
    CLossStats& Loss() { return m_loss; }
    uint32_t SrCount() const { return m_srCount; }

private:
    CRecvPacketCounters m_counters;
    uint8_t m_index = 0;
    uint32_t m_ssrc = 0;
    uint8_t m_csrcCount = 0;
    std::array<uint32_t, kMaxCsrcCount> m_csrcs{};
    CLossStats m_loss;
    E2EDReport m_e2ed;
    uint32_t m_srCount = 0;
};

/// What the sender-information pass found for one local VID.
struct CLocalVidSourceStats {
    /// QRTP_ERR_NO_STATISTICS while nothing was sent.
    Result GetStats(LocalVidStatsRecord& record) const;

    uint32_t ssrc = 0;
    /// -1 for none.
    int32_t did = -1;
    float lossFraction = 0;
    uint32_t jitterMs = 0;
    uint32_t rtt = 0;
    /// These three and the three counts below are summed over report intervals.
    uint32_t packets = 0;
    uint32_t failedSends = 0;
    uint32_t octets = 0;
    uint32_t sentBitRate = 0;
    /// Bytes per second.
    uint32_t targetBandwidth = 0;
    uint32_t inputBitRate = 0;
    uint32_t sendingControlDrops = 0;
    uint32_t droppedFrames = 0;
    uint32_t frames = 0;
    uint32_t maxBufferedTime = 0;
    uint32_t captureToSendDelay = 0;
    float frameRate = 0;
    uint32_t frameSendTime = 0;
    bool frameIsIdr = false;
};

/// The session's statistics by received VID and by sent DID. Its owner, the stream monitor, guards it.
class CRTPVidStats {
public:
    static constexpr size_t kVidCount = 256;
    static constexpr uint16_t kDidCount = 8;
    static constexpr uint8_t kNoVid = 0xFF;

    CRTPVidStats();

    void NotifyLocalCurrentSourceInfo(uint8_t vid, uint32_t ssrc, uint16_t did);
    /// By DID. `count` holds the room, then the number written.
    Result GetLocalStats(LocalVidStatsRecord* records, uint32_t& count) const;
    /// By VID, lowest first, skipping VIDs without media.
    Result GetRemoteStats(RemoteVidStatsRecord* records, uint32_t& count, uint32_t nowMs) const;
    void CloseLossIntervals();
    /// To the record of the packet's first VID; nothing for a packet without VIDs.
    void NotifyRecvPacket(const RTPPacketRecvInfo& info, uint32_t nowMs, bool outOfOrder, bool duplicate,
                          bool fecForRtx);

    CRecvVIDStats& Remote(uint8_t vid) { return m_remote[vid]; }
    CLocalVidSourceStats& Local(uint8_t vid) { return m_local[vid]; }

private:
    std::vector<CRecvVIDStats> m_remote;
    std::vector<CLocalVidSourceStats> m_local;
    std::array<uint8_t, kDidCount> m_didMap{};
};

/// The send statistics of one stream key of a video channel, counted by the packets' DIDs. Thread-safe: the counters
/// are atomic and each window, the VID list and the buffered-time maximum have a mutex of their own.
class CVideoDidStreamSendStats {
public:
    void NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t nowMs, bool failed);
    void SetSourceInfo(uint32_t ssrc, const uint8_t* vids, uint32_t count);
    void AddInputData(uint32_t mediaBytes, uint32_t nowMs);
    void SetTargetBandwidth(uint32_t bytesPerSecond) { m_targetBandwidth.store(bytesPerSecond); }
    void AddSendingControlDrop() { m_sendingControlDrops.fetch_add(1); }
    void AddDroppedFrames(uint32_t count) { m_droppedFrames.fetch_add(count); }
    void UpdateMaxBufferedTime(uint32_t bufferedMs);
    /// `stream` is the session's send statistics of that SSRC, or null; `rttMs` the monitor's round trip.
    void GetStats(LocalVidStatsRecord& record, const class CSendStreamStats* stream, uint32_t rttMs,
                  uint32_t nowMs) const;

private:
    static constexpr size_t kMaxVids = 64;

    std::atomic<uint8_t> m_did{0xFF};
    std::atomic<uint32_t> m_ssrc{0xFFFFFFFF};
    mutable std::mutex m_vidMutex;
    std::vector<uint8_t> m_vids{0xFF, 0xFF, 0xFF, 0xFF};
    std::atomic<uint32_t> m_packets{0};
    std::atomic<uint32_t> m_octets{0};
    std::atomic<uint32_t> m_failedSends{0};
    mutable std::mutex m_inputMutex;
    CSpeedMeasure m_inputWindow;
    mutable std::mutex m_sentMutex;
    CSpeedMeasure m_sentWindow;
    std::atomic<uint32_t> m_targetBandwidth{0};
    std::atomic<uint32_t> m_sendingControlDrops{0};
    std::atomic<uint32_t> m_droppedFrames{0};
    mutable std::mutex m_bufferedMutex;
    uint32_t m_maxBufferedTime = 0;
};

/// A video channel's per-DID send statistics by stream key, and the key last seen for each DID. Thread-safe.
class CVideoDidStreamSendStatsManager {
public:
    static constexpr uint32_t kNoKey = 0xFFFFFFFF;
    static constexpr size_t kDidTableSize = 256;

    static std::shared_ptr<CVideoDidStreamSendStatsManager> MakeShared();

    std::shared_ptr<CVideoDidStreamSendStats> GetOrCreate(uint32_t key);
    void BindDid(uint8_t did, uint32_t key) { m_didTable[did].store(key); }
    uint32_t KeyOfDid(uint8_t did) const { return m_didTable[did].load(); }

private:
    CVideoDidStreamSendStatsManager();

    std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<CVideoDidStreamSendStats>> m_streams;
    std::array<std::atomic<uint32_t>, kDidTableSize> m_didTable;
};

} // namespace qrtp
