#pragma once

#include "base/ntp_timestamp.h"
#include "base/object_key.h"
#include "base/packet_info.h"
#include "base/rtp_time_calculator.h"
#include "base/speed_measure.h"
#include "packet/rtcp_feedback.h"
#include "qrtp/statistics.h"
#include "rtcp/stats/loss_stats.h"
#include "rtcp/stats/seq_countor.h"
#include "send/loss_burst_metrics.h"
#include "send/packet_loss_recorder.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qrtp {

class CPacketLossRecordController;
class IStatsListener;

/// An RFC 3550 report block about one received SSRC, in host order.
struct ReportBlockInfo {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    /// 24 bits.
    uint32_t cumulativeLost = 0;
    uint32_t extendedHighestSeq = 0;
    /// RTP timestamp units.
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    /// In 1/65536 s.
    uint32_t dlsr = 0;

    bool operator==(const ReportBlockInfo&) const = default;
};

/// This client, as it appends itself to the path of an end-to-end-delay report.
struct E2EDClientInfo {
    int32_t nodeType = 0;
    std::array<char, 6> location{};
};

/// The last end-to-end-delay report about a stream, with this client's hop at its end.
struct E2EDReport {
    uint32_t ssrc = 0;
    uint32_t csi = 0;
    uint32_t serverCrossDcTimes = 0;
    std::vector<RTCPFeedbackE2EDHop> hops;
    /// 0 for none.
    uint32_t recvTickMs = 0;

    /// Becomes the peer's report with this client's own hop behind its hops: no traversal delay, the local round
    /// trip, the client's node type and location, and an unknown region crossing.
    void Take(const RTCPFeedbackE2EDInfo& report, const E2EDClientInfo& client, uint16_t localRoundTripMs);
};

/// The frame delays of the last closed window of 5 s, or of the open one while none has closed.
struct FrameDelaySummary {
    uint32_t averageMs = 0;
    uint32_t maximumMs = 0;
    uint32_t minimumMs = 0;
    /// The slowest frame was a key frame.
    bool maximumFlag = false;
};

/// From capture to arrival, as the receiving stream measures it.
struct CaptureDelaySummary {
    uint32_t averageMs = 0;
    uint32_t maximumMs = 0;
    uint32_t minimumMs = 0;
};

/// What a report pass takes from a stream's statistics once its block was built, read under one lock.
struct ReportPassValues {
    bool isFec = false;
    bool isRtx = false;
    bool hasVid = false;
    uint8_t firstVid = 0;
    /// Of the second loss detector.
    uint32_t receivedInterval = 0;
    uint32_t lostInterval = 0;
    uint32_t residualInterval = 0;
    /// Of the first: what stayed lost after repair.
    uint32_t firstDetectorInterval = 0;
    uint32_t droppedInterval = 0;
    uint32_t senderReports = 0;
    uint32_t jitterMs = 0;
    float lossRatio = 0;
    float residualRatio = 0;
    float firstDetectorRatio = 0;
    CaptureDelaySummary captureDelay;
    FrameDelaySummary frameDelay;
};

/// The statistics of one received SSRC: sequence tracking across the wrap, duplicates and reordering, jitter, bytes and
/// rate, loss before and after repair, the last sender report, the CNAME, the last end-to-end-delay report and the
/// frame delays; and the report block built from them. Ticks are 32-bit milliseconds.
///
/// Thread-safe: one mutex guards it all. The receiving thread accounts packets while the "rtcp" thread takes reports
/// and builds blocks, and any thread reads. While it holds its mutex it calls its monitor's IStatsListener, and it
/// takes its time calculator's lock, so it must be locked after a map's mutex and before the monitor's.
class CRecvStreamStats : public CObjectKey {
public:
    static constexpr uint32_t kMaxVids = 16;

    CRecvStreamStats();
    CRecvStreamStats(const CRecvStreamStats&) = delete;
    CRecvStreamStats& operator=(const CRecvStreamStats&) = delete;

    /// Accounts one packet and writes its outOfOrder and duplicate verdicts back into `info`. The monitor, when given,
    /// hears of loss runs and reordering; it must outlive these statistics. Allocates nothing after the first packet.
    void NotifyRTPPacketRecv(RTPPacketRecvInfo& info, uint32_t nowMs, IStatsListener* monitor, bool fecForRtx);
    void NotifySRPacketRecv(NTPTimestamp ntp, uint32_t rtpTimestamp, uint32_t nowMs);
    void UpdateCName(uint32_t ssrc, const std::string& cname, uint32_t nowMs);
    void NotifyE2EDRTCPReportRecv(const RTCPFeedbackE2EDInfo& report, const E2EDClientInfo& client,
                                  uint16_t localRoundTripMs);
    /// 0 with `block` filled (but for its SSRC), or 1, changing nothing, when no media packet came since the last one.
    int32_t BuildReportBlock(uint32_t nowMs, ReportBlockInfo& block);
    void ResetLossStats();
    void SetNameSuffix(const std::string& suffix);
    void SetLossRecordCallbacks(CPacketLossRecordController& controller);
    void UpdateFrameDelay(uint32_t delayMs, bool flag, uint32_t nowMs);
    void SetCaptureDelay(const CaptureDelaySummary& delay);
    /// Packets that the receiving stream dropped after they were accounted here.
    void AddDropped(uint32_t count = 1);
    /// The first detector counts what stays lost after repair; the video stream feeds it the packets that its reorder
    /// buffer releases, repaired ones included.
    void NotifyReleasedPacket(uint32_t nowMs, uint16_t seq);
    /// For an entry that a report made: it times out from now on.
    void Touch(uint32_t nowMs);
    bool IsTimeout(uint32_t nowMs, uint32_t thresholdMs);

    ReportPassValues GetReportPassValues() const;
    /// The per-SSRC fields of a remote statistics record; the round trip is the caller's.
    void FillRemoteRecord(RemoteVidStatsRecord& record, uint32_t nowMs) const;
    void UpdateClockRate(uint32_t clockRateHz) { m_timeCalculator.UpdateClockRate(clockRateHz); }
    uint32_t GetSsrc() const;
    /// Of the last media packet, sender report or CNAME; 0 for none.
    uint32_t GetLastRecvTick() const;
    bool IsInitialised() const;
    bool IsFecStream() const;
    bool IsRtxStream() const;
    uint32_t GetJitterMs() const;
    uint32_t GetCumulativeLost() const;
    uint32_t GetExpectedPackets() const;
    uint32_t GetReceivedPackets() const;
    uint32_t GetBytes() const;
    uint32_t GetBitRate(uint32_t nowMs) const;
    uint32_t GetDuplicates() const;
    uint32_t GetOutOfOrder() const;
    uint32_t GetRecovered() const;
    uint32_t GetRetransmitted() const;
    uint32_t GetRecoveredRetransmissions() const;
    uint32_t GetDropped() const;
    /// With `firstDetector`, the loss after repair; else the second detector's residual loss.
    uint32_t GetCumulativeResidualLost(bool firstDetector) const;
    uint32_t GetIntervalLost(bool firstDetector) const;
    uint32_t GetSenderReports() const;
    uint32_t GetDroppedInterval() const;
    uint32_t GetLostInterval() const;
    uint32_t GetReceivedInterval() const;
    /// Ratios of the last report block.
    float GetLastLossRatio() const;
    float GetLastResidualRatio() const;
    float GetLastFirstDetectorRatio() const;
    FrameDelaySummary GetFrameDelay() const;
    CaptureDelaySummary GetCaptureDelay() const;
    /// Empty while none was taken.
    std::string GetCName() const;
    E2EDReport GetE2EDReport() const;
    /// The VIDs of the last media packet.
    std::vector<uint8_t> GetVids() const;
    /// Its first VID, when it had any.
    bool GetFirstVid(uint8_t& vid) const;
    std::vector<uint32_t> GetCsrcs() const;
    /// Converts with the time base that the last sender report gave; 0 before the first.
    uint32_t ConvertRTPTimeToTick(uint32_t rtpTimestamp);
    /// Whether a sender report has given the time base.
    bool HasTimeBase() const { return m_timeCalculator.IsRunning(); }
    /// The local tick at which the last sender report arrived and its NTP time in ms; false before the first.
    bool GetLastSenderReport(uint32_t& localTickMs, uint32_t& ntpMs) const;

private:
    struct FrameDelayWindow {
        uint32_t count = 0;
        uint64_t sumMs = 0;
        uint32_t maximumMs = 0;
        uint32_t minimumMs = 0;
        bool maximumFlag = false;
        uint32_t startMs = 0;
        bool started = false;
    };

    void TakeFirstPacketLocked(RTPPacketRecvInfo& info, IStatsListener* monitor);
    void TestDuplicateLocked(RTPPacketRecvInfo& info);
    void TestOrderLocked(RTPPacketRecvInfo& info);
    void UpdateJitterLocked(const RTPPacketRecvInfo& info, uint32_t nowMs);
    void CountMediaLocked(const RTPPacketRecvInfo& info, uint32_t nowMs);
    uint32_t GetCumulativeLostLocked() const;
    void CloseIntervalLocked();
    uint32_t JitterMsLocked() const;
    FrameDelaySummary FrameDelayLocked() const;

    mutable std::mutex m_mutex;
    bool m_initialised = false;
    uint32_t m_lastRecvTick = 0;
    std::string m_cname;
    NTPTimestamp m_lastSrNtp;
    uint32_t m_lastSrTick = 0;
    bool m_srReceived = false;
    CRTPTimeCalculator m_timeCalculator{0};
    uint32_t m_ssrc = 0;
    std::array<uint8_t, kMaxVids> m_vids{};
    uint8_t m_csrcCount = 0;
    std::array<uint32_t, kMaxCsrcCount> m_csrcs{};
    uint8_t m_vidCount = 0;
    uint16_t m_baseSeq = 0;
    uint16_t m_maxSeq = 0;
    uint16_t m_priorMaxPlusOne = 0;
    uint16_t m_cycles = 0;
    int32_t m_lastTransit = 0;
    double m_jitter = 0;
    double m_maxJitterSample = 0;
    uint32_t m_received = 0;
    uint32_t m_receivedPrior = 0;
    uint16_t m_cyclesPrior = 0;
    uint32_t m_bytes = 0;
    uint32_t m_outOfOrderCount = 0;
    uint32_t m_errorCount = 0;
    float m_lastLossRatio = 0;
    uint32_t m_duplicateCount = 0;
    CSeqCountor m_seqCounter;
    CSpeedMeasure m_bytesWindow;
    bool m_streamIsFec = false;
    bool m_streamIsRtx = false;
    uint32_t m_recoveredCount = 0;
    uint32_t m_retransmittedCount = 0;
    uint32_t m_recoveredRetransmissions = 0;
    float m_lastResidualRatio = 0;
    float m_lastFirstDetectorRatio = 0;
    uint32_t m_droppedCount = 0;
    uint32_t m_droppedPrior = 0;
    uint32_t m_droppedInterval = 0;
    CLossBurstLenMetrics m_burstMetrics;
    IStatsListener* m_outOfOrderListener = nullptr;
    bool m_outOfOrderFlag = false;
    bool m_duplicateFlag = false;
    CaptureDelaySummary m_captureDelay;
    FrameDelaySummary m_lastFrameDelay;
    FrameDelayWindow m_frameDelay;
    /// After repair: fed by the video stream's reorder buffer.
    CLossStats m_firstLoss;
    /// Before repair: every media packet.
    CLossStats m_secondLoss;
    CPacketLossRecorder m_lossRecorder;
    E2EDReport m_e2ed;
    uint32_t m_srCount = 0;
};

} // namespace qrtp
