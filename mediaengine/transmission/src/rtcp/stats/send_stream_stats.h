#pragma once

#include "base/packet_info.h"
#include "base/rtp_time_calculator.h"
#include "base/sent_report_ring.h"
#include "base/speed_measure.h"
#include "qrtp/statistics.h"

#include <cstdint>
#include <mutex>

namespace qrtp {

/// The sender information of one SSRC in a sender report (RFC 3550, section 6.4.1).
struct SenderInfoEntry {
    uint32_t ssrc = 0;
    uint32_t ntpSeconds = 0;
    uint32_t ntpFraction = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;

    bool operator==(const SenderInfoEntry&) const = default;
};

/// What the peer last reported about a sent SSRC.
struct RemoteReportView {
    uint32_t rttMs = 0;
    uint32_t jitterMs = 0;
    float lossFraction = 0;
};

/// The values of the last closed report interval of a sent SSRC, and its rates now.
struct SendIntervalStats {
    uint16_t did = 0;
    uint32_t packets = 0;
    uint32_t failedSends = 0;
    uint32_t octets = 0;
    uint32_t sendingControlDrops = 0;
    uint32_t droppedFrames = 0;
    uint32_t frames = 0;
    uint32_t sentBitRate = 0;
    uint32_t inputBitRate = 0;
    /// Bytes per second.
    uint32_t targetBandwidth = 0;
    uint32_t lastMaxBufferedTime = 0;
    uint32_t lastMaxFrameSendTime = 0;
    bool lastMaxFrameIsIdr = false;
    uint32_t captureToSendDelay = 0;
    float frameRate = 0;
};

/// A target of bytes per second as the bits per second of a statistics record, saturated at its 32 bits.
uint32_t TargetBitRateOf(uint32_t bytesPerSecond);

/// The statistics of one sent SSRC: counts, rates, frames, the timing of the last packet from which a sender report's
/// times are derived, the sender reports sent (to find the round trip of a report block that names one), and what the
/// peer reported. Ticks are 32-bit milliseconds.
///
/// Thread-safe: one plain mutex guards everything but the time calculator, which has its own. The sending thread
/// accounts packets; the "rtcp" thread builds sender information and takes report blocks; any thread reads.
class CSendStreamStats {
public:
    static constexpr uint32_t kFrameRateWindowMs = 1000;

    /// Accounts one packet that was handed to the transport, or whose sending failed.
    void NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t nowMs, bool failed);
    /// 0 with `entry` filled (but for its SSRC), or 1 when nothing was sent since the last report.
    int32_t BuildSenderInfo(uint32_t nowMs, SenderInfoEntry& entry);
    /// Takes a report block about this SSRC; gives the round trip that it shows.
    void OnReportBlock(uint32_t lsr, uint32_t dlsr, uint32_t jitter, float lossFraction, uint32_t nowMs,
                       uint32_t& rttMs);
    /// False, leaving `report` as it is, while no report block arrived.
    bool GetRemoteReport(RemoteReportView& report) const;
    /// Fills `record` from its lossFraction on; ssrc, VIDs, did and rtt are the caller's.
    void GetStats(uint32_t nowMs, LocalVidStatsRecord& record) const;
    SendIntervalStats GetIntervalStats(uint32_t nowMs) const;

    void SetCaptureToSendDelay(uint32_t delayMs);
    void SetTargetBandwidth(uint32_t bytesPerSecond);
    void AddSendingControlDrop();
    void AddDroppedFrames(uint32_t count);
    /// Keeps the larger.
    void UpdateMaxBufferedTime(uint32_t bufferedMs);
    void OnFrameSent(uint32_t nowMs);
    /// The media that the engine handed in; nothing for 0.
    void AddInputData(uint32_t mediaBytes, uint32_t nowMs);
    bool IsTimeout(uint32_t nowMs, uint32_t thresholdMs);
    void UpdateClockRate(uint32_t clockRateHz) { m_timeCalculator.UpdateClockRate(clockRateHz); }
    /// Closes the report interval without building anything.
    void UpdateInterval();

    uint32_t GetSsrc() const;
    /// Its low byte.
    uint8_t GetDid() const;
    bool IsFecStream() const;
    bool IsRtxStream() const;
    uint32_t GetCaptureToSendDelay() const;
    uint32_t GetTargetBandwidth() const;
    float GetRemoteLossFraction() const;
    uint32_t GetInputBitRate(uint32_t nowMs) const;
    uint32_t GetSentBitRate(uint32_t nowMs) const;
    uint32_t GetFrameRate(uint32_t nowMs) const;
    uint32_t GetRemoteJitterMs() const;
    uint32_t GetLastMaxBufferedTime() const;
    uint32_t GetLastMaxFrameSendTime() const;
    bool GetLastMaxFrameIsIdr() const;
    uint32_t GetPacketsSent() const;
    uint32_t GetOctetsSent() const;
    uint32_t GetFailedSends() const;
    uint32_t GetFramesSent() const;

private:
    /// A count with its value at the last report and the difference since the one before.
    struct IntervalCount {
        uint32_t total = 0;
        uint32_t prior = 0;
        uint32_t interval = 0;

        void Close()
        {
            interval = total - prior;
            prior = total;
        }
    };

    void UpdateIntervalLocked();
    uint32_t RemoteJitterMsLocked() const;

    mutable std::mutex m_mutex;
    uint16_t m_did = 0;
    uint32_t m_ssrc = 0;
    uint32_t m_lastSendTick = 0;
    uint16_t m_lastSeq = 0;
    IntervalCount m_packetsSent;
    IntervalCount m_failedSends;
    IntervalCount m_octetsSent;
    bool m_hasReport = false;
    uint32_t m_rttMs = 0;
    uint32_t m_remoteJitter = 0;
    float m_remoteLossFraction = 0;
    bool m_streamIsFec = false;
    bool m_streamIsRtx = false;
    uint32_t m_targetBandwidth = 0;
    IntervalCount m_sendingControlDrops;
    IntervalCount m_droppedFrames;
    uint32_t m_lastMaxBufferedTime = 0;
    uint32_t m_lastMaxFrameSendTime = 0;
    bool m_lastMaxFrameIsIdr = false;
    uint32_t m_maxBufferedTime = 0;
    uint32_t m_maxFrameSendTime = 0;
    bool m_maxFrameIsIdr = false;
    IntervalCount m_framesSent;
    uint32_t m_captureToSendDelay = 0;
    CRTPTimeCalculator m_timeCalculator{0};
    uint32_t m_packetsSinceReport = 0;
    uint32_t m_lastCaptureTick = 0;
    uint32_t m_lastRtpTimestamp = 0;
    uint32_t m_lastPacketTick = 0;
    CSpeedMeasure m_inputWindow;
    CSpeedMeasure m_sentWindow;
    CSpeedMeasure m_frameWindow;
    SentReportRing m_srHistory;
};

} // namespace qrtp
