#pragma once

#include <cstdint>
#include <memory>

namespace qrtp {

class CSmoothSendingScheduler;
class CVideoDidStreamSendStats;

/// Kinds of session that pace their video.
enum PacedSessionType : uint32_t {
    PACED_SESSION_VIDEO = 3,
    PACED_SESSION_SCREEN_SHARE = 4,
};

/// What pacing needs of its session: the settings, the statistics that it feeds, and the retransmission and FEC
/// packets that wait to be sent. The session implements it and outlives its send controllers. Called on the session's
/// smooth-send thread, except the settings, which any thread may read.
class IPacingContext {
public:
    virtual ~IPacingContext() = default;

    // Settings.
    virtual uint32_t SessionType() const = 0;
    /// Set while the session checks whether it should downgrade; the delay limit is then short.
    virtual bool IsObservingDowngrade() const = 0;
    /// 1200 when unset.
    virtual uint16_t MaxPacketSize() const = 0;
    virtual bool TolerateBurst() const = 0;
    virtual bool RateDiscountEnabled() const = 0;
    virtual float StreamRateDiscount() const = 0;
    /// The session's RTP header setting; on by default.
    virtual bool RtpHeaderFlag() const = 0;
    /// Set by the bandwidth contact while video and screen share of one group share bandwidth.
    virtual bool BandwidthShareEnabled() const = 0;
    /// Asks the session to send its video at 180p while screen share is far behind.
    virtual void SetReduceTo180p(bool reduce) = 0;
    virtual bool PaddingToProbeEnabled() const = 0;
    /// The stream that carries probing; 0 for none.
    virtual uint32_t FecProbingSsrc() const = 0;
    virtual bool CleanOverlappedStreams() const = 0;
    /// Null while the session has none.
    virtual std::shared_ptr<CSmoothSendingScheduler> Scheduler() const = 0;

    // Statistics.
    /// The longest buffered time of the SSRC, and frames that pacing dropped.
    virtual void ReportSendBuffer(uint32_t ssrc, uint32_t bufferedMs, uint32_t droppedFrames) = 0;
    virtual void ReportDidSendBuffer(CVideoDidStreamSendStats& stats, uint32_t bufferedMs, uint32_t droppedFrames) = 0;
    virtual void AddSendingControlDrop(CVideoDidStreamSendStats& stats) = 0;

    // Retransmissions; each does nothing and gives 0 without a retransmission encoder.
    virtual bool HasRtxEncoder() const = 0;
    /// With the retransmission header; 0 when none waits.
    virtual uint32_t GetNextRtxPacketSize() = 0;
    /// The bytes sent, below 1 when nothing went.
    virtual int32_t SendNextRtxPacket(bool markForProbing) = 0;
    virtual uint32_t GetRtxPacketCount() = 0;
    virtual void ClearAllRtxPackets() = 0;
    virtual void GenerateRtxForProbing(uint32_t tokens) = 0;
    virtual bool IsRtxDowngrading() = 0;
    virtual void ClearRtxHistory(uint32_t ssrc) = 0;

    // FEC; each does nothing and gives 0 without a FEC encoder.
    virtual bool HasFecEncoder() const = 0;
    virtual uint32_t GetNextFecPacketSize() = 0;
    /// Sends the next FEC packet through the session's FEC output and gives the bytes sent, below 1 when nothing
    /// went; a packet that was not sent gives its sequence number back.
    virtual int32_t SendNextFecPacket() = 0;
    virtual uint32_t GetFecPacketCount() = 0;
    virtual void ClearAllFecPackets() = 0;
    /// A copy of the last FEC packet with a new sequence number; the bytes sent.
    virtual int32_t GenerateProbingFecPacket() = 0;
    /// The last FEC packet with what the FEC send path last added to it; 0 when there is none.
    virtual uint32_t GetLastFecPacketLength() = 0;
    /// What the FEC encoder may spend on probing.
    virtual void SetFecProbingAllowance(uint32_t bytes) = 0;
    virtual void DropCachedFecSources(uint32_t ssrc) = 0;
};

} // namespace qrtp
