#pragma once

#include "qos/statistics_records.h"
#include "qrtp/crypto.h"
#include "qrtp/feedback.h"
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "util/export.h"

#include <array>
#include <cstdint>
#include <vector>

// Throughout: counts run from the start of the session and wrap; ratios run from 0 to 1; bit rates are in bits per
// second over the last second; times are in ms. A round trip reads 0 when it is more than 3 s old.

namespace qrtp {

/// The receiving half of RTPSessionStats.
struct RTPSessionRecvStats {
    /// Before repair, over the last report interval.
    float lossRatio = 0;
    /// The share of the received packets that were dropped here.
    float RTPDropRatio = 0;
    uint32_t recvRtt = 0;
    uint32_t jitter = 0;
    /// Media that arrived at its first sending.
    uint32_t recvBytes = 0;
    uint32_t recvPackets = 0;
    /// recvPackets less those dropped here.
    uint32_t processedPackageCount = 0;
    uint32_t recvBitRate = 0;
    uint32_t outOfOrderCount = 0;
    uint32_t duplicateCount = 0;
    /// In all streams, those of FEC and retransmission too.
    uint32_t lostCount = 0;
    uint32_t lostMediaStreams = 0;
    /// By transport-wide sequence number where that is in use, else lostVid and the losses of the repair streams.
    uint32_t lostAlternative = 0;
    /// By the sequence numbers that a sender keeps for each VID.
    uint32_t lostVid = 0;
    /// outOfOrderCount + duplicateCount.
    uint32_t errorCount = 0;
    uint32_t FECRecoveredPackets = 0;
    /// Retransmissions that FEC rebuilt.
    uint32_t recoveredRetransmissions = 0;
    uint32_t retransmittedPackets = 0;
    /// The loss ratio less the repairs, over the last report interval.
    float ResidualLoss = 0;
    /// Video: the loss ratio behind the reorder buffer, so after all repair.
    float firstDetectorRatio = 0;
    /// Video frames handed on incomplete, and in all.
    uint32_t incompleteFrames = 0;
    uint32_t framesReleased = 0;
    /// Runs of lost packets.
    uint32_t maxBurstLength = 0;
    float meanBurstLength = 0;
    /// The last estimate of what this side can receive, in bits per second.
    uint32_t receiveBandwidth = 0;
    uint32_t rtcpRecvBitRate = 0;
    uint32_t rtcpRecvPackets = 0;
    /// The engine's own; the library touches neither.
    std::vector<std::array<uint32_t, 5>> recordList;
    bool listFlag = true;
    /// Between the last two receiver reports received.
    uint32_t rrTimeWindowMs = 0;
    bool msyncEnabled = false;
    uint32_t msyncRequestsReceived = 0;
    /// PLI and FIR.
    uint32_t keyFrameRequestsReceived = 0;

    bool fecRecvEnabled = false;
    uint32_t fecRecvBytes = 0;
    uint32_t fecRecvPackets = 0;
    uint32_t fecrecvBitRate = 0;
    bool rtxRecvEnabled = false;
    uint32_t rtxRecvBytes = 0;
    uint32_t rtxRecvPackets = 0;
    uint32_t rtxRecvBitRate = 0;

    /// The worst of the last complete second, as measured for QoS feedback; 0 without that feedback.
    uint32_t networkBitRate = 0;
    uint32_t networkDelayMs = 0;
    float networkLossRatio = 0;
    /// A further ratio of the QoS layer's choosing.
    float networkExtraMetric = 0;
    /// From the request to the arrival of the last retransmission.
    uint32_t lastRtxDelayMs = 0;
    /// How often lost packets were gathered for a NACK.
    uint32_t nackCollections = 0;
    /// Lone lost packets that were not asked for again.
    uint32_t ignoredSingleLosses = 0;
};

/// From the bandwidth estimator. Written only while transport-wide feedback is in use.
struct TransportWideStats {
    qqos::TwccSendStats sent;
    qqos::TwccDeliveryStats delivery;
    /// Feedback has renewed the values since they were last read.
    bool valid = false;
};

/// The sending half of RTPSessionStats.
struct RTPSessionSendStats {
    /// The means of the peer's report blocks.
    float lossRatio = 0;
    uint32_t jitter = 0;
    /// Media only.
    uint32_t sentBytes = 0;
    uint32_t sentPackets = 0;
    uint32_t sentFailures = 0;
    uint32_t sentBitRate = 0;
    /// From report blocks.
    uint32_t rtt = 0;
    /// The least that the session needs.
    uint32_t minSessionBitRate = 0;
    /// The least that it was granted in the last second, and the least share of its maximum that this came to.
    uint32_t minEvaluatedBitRate = 0;
    float minAllocationRatio = 1.0F;
    /// Media handed in by the engine.
    uint32_t inputBitRate = 0;
    /// Video frames dropped before they entered the send buffer, and out of it.
    uint32_t sendingControlDrops = 0;
    uint32_t droppedFrames = 0;
    /// The longest wait in a send buffer during the last report interval.
    uint32_t maxBufferedTime = 0;
    /// Packets of telephone events.
    uint32_t dtmfEvents = 0;
    uint32_t rtcpSentBitRate = 0;
    uint32_t rtcpSentPackets = 0;
    /// Between the last two reports sent.
    uint32_t rrTimeWindowMs = 0;
    bool msyncEnabled = false;
    uint32_t msyncFeedbacksSent = 0;

    bool fecSendEnabled = false;
    uint32_t fecSentBytes = 0;
    uint32_t fecSentPackets = 0;
    uint32_t fecSentBitRate = 0;
    uint32_t fecBitRateLimit = 0;
    bool rtxSendEnabled = false;
    uint32_t rtxSentBytes = 0;
    uint32_t rtxSentPackets = 0;
    uint32_t rtxSentBitRate = 0;
    uint32_t rtxBitRateLimit = 0;

    /// The worst of the last complete second, from the peer's QoS feedback; 0 without that feedback.
    uint32_t networkBitRate = 0;
    uint32_t networkDelayMs = 0;
    float networkLossRatio = 0;
    /// What remains of networkLossRatio after FEC.
    float effectiveLossRatio = 0;
    uint32_t networkRttMs = 0;
    TransportWideStats transportWide;
};

/// All streams of one session. Pass a fresh record: a value that cannot be worked out yet is left as it is.
struct RTPSessionStats {
    RTPSessionRecvStats recv;
    RTPSessionSendStats send;
    SecurityState security;
};

/// One received VID or, where the packets carry none, one received SSRC.
struct RemoteVidStatsRecord {
    /// Of the last packet.
    std::array<uint32_t, kMaxCsrcCount> csrcs{};
    uint8_t csrcCount = 0;
    uint32_t ssrc = 0;
    uint8_t vid = 0;
    /// When false, `vid` and the fields from firstDetectorRatio on are not filled.
    bool isVidRecord = false;
    /// Before repair, over the last report interval.
    float lossRatio = 0;
    /// The share of the received packets that were dropped here.
    float dropRatio = 0;
    uint32_t rtt = 0;
    uint32_t jitter = 0;
    uint32_t bytes = 0;
    uint32_t packets = 0;
    /// `packets` less those dropped here.
    uint32_t processedPackets = 0;
    uint32_t bitRate = 0;
    uint32_t outOfOrder = 0;
    uint32_t duplicates = 0;
    uint32_t lost = 0;
    /// Lost packets less repaired ones.
    uint32_t residualLossTotal = 0;
    /// Video: packets still missing behind the reorder buffer.
    uint32_t firstDetectorLossTotal = 0;
    /// outOfOrder + duplicates.
    uint32_t errors = 0;
    uint32_t fecRecovered = 0;
    uint32_t senderReports = 0;
    /// Retransmissions that FEC rebuilt.
    uint32_t recoveredRetransmissions = 0;
    uint32_t retransmitted = 0;
    /// The two totals above as ratios of the last report interval.
    float residualRatio = 0;
    float firstDetectorRatio = 0;
    /// Before and after repair, by the sequence numbers that the sender keeps for the VID.
    float vidLossRatio = 0;
    float vidResidualRatio = 0;
    /// From capture to arrival; needs the absolute-capture-time header extension.
    uint32_t captureDelayAvg = 0;
    uint32_t captureDelayMax = 0;
    uint32_t captureDelayMin = 0;
    /// From a frame's first packet to its delivery; needs EnableRtcpE2EDReport.
    uint32_t frameDelayAvg = 0;
    uint32_t frameDelayMax = 0;
    uint32_t frameDelayMin = 0;
    /// The slowest frame was a key frame.
    bool frameDelayFlag = false;
    /// The last end-to-end-delay report, while it is less than 30 s old.
    uint32_t e2edSsrc = 0;
    uint32_t e2edCsi = 0;
    /// How often the media passed from one data centre to another.
    uint32_t e2edServerCrossDcTimes = 0;
    std::vector<RTCPFeedbackE2EDHop> e2edHops;
    /// When that report arrived, in ms on qrtp::NowMs().
    uint32_t e2edTick = 0;
};

/// One sending stream, or one spatial layer.
struct LocalVidStatsRecord {
    uint32_t ssrc = 0;
    std::array<uint8_t, 64> vids{};
    uint8_t vidCount = 0;
    uint16_t did = 0;
    /// From the peer's last report block.
    float lossFraction = 0;
    uint32_t jitter = 0;
    /// Bytes of whole packets, headers included; a sender report counts the payload alone.
    uint32_t octetsSent = 0;
    uint32_t packetsSent = 0;
    uint32_t failedSends = 0;
    uint32_t sentBitRate = 0;
    uint32_t rtt = 0;
    /// The rate that SetStreamId last gave the stream, with headers (divided by 0.9), in bits per second; 0 until
    /// then, while the stream's own pacer, which follows it, runs at 320000 bytes per second, and always for audio
    /// and game state. The session's rate (SetInitialBandwidth) can hold the stream lower.
    uint32_t targetBitRate = 0;
    /// Media handed in by the engine.
    uint32_t inputBitRate = 0;
    /// Frames dropped before they entered the send buffer, and out of it.
    uint32_t sendingControlDrops = 0;
    uint32_t droppedFrames = 0;
    uint32_t framesSent = 0;
    /// In the last report interval: the longest wait in the send buffer, and the longest time to send one frame.
    uint32_t maxBufferedTime = 0;
    uint32_t maxFrameSendTime = 0;
    /// That frame was a key frame.
    bool maxFrameIsIdr = false;
    /// Frames per second.
    float frameRate = 0;
    /// Sampled every 30 s. A video channel fills it only when asked by DID.
    uint32_t captureToSendDelay = 0;
};

using VidDidSendStatsRecord = LocalVidStatsRecord;

/// Counts the values above `lower` and up to `upper`.
struct HistogramEntry {
    uint32_t lower = 0;
    uint32_t upper = 0;
    uint64_t count = 0;

    bool operator==(const HistogramEntry&) const = default;
};

/// The lengths, in packets, of the runs in what a session receives.
struct LossRunBuckets {
    /// Runs of lost packets.
    std::array<HistogramEntry, 11> bursts{};
    /// Runs of received packets between them.
    std::array<HistogramEntry, 9> gaps{};
};

/// How late packets came. A distance is the number of sequence numbers behind the newest; a variation is in ms.
struct ReorderHistograms {
    using Histogram = std::array<HistogramEntry, 10>;

    Histogram outOfOrderDistance{};
    Histogram retransmittedDistance{};
    Histogram retransmittedVariation{};
    /// Of packets rebuilt by FEC.
    Histogram recoveredDistance{};
    Histogram recoveredVariation{};
    /// How long the video reorder buffer held each packet, in ms.
    Histogram holdTime{};
};

/// A session's statistics. Any thread.
class QRTP_API IRTCPStatistic {
protected:
    virtual ~IRTCPStatistic() = default;

public:
    /// QRTP_ERR_NO_OBJECT in a session without RTCP.
    virtual Result GetSessionStats(RTPSessionStats& stats) = 0;
    /// IRTPChannel::GetLocalStatistics of the channel that sent last; QRTP_ERR_WRONG_STATE when none has sent.
    virtual Result GetLocalStats(LocalVidStatsRecord* records, uint32_t* count, bool byDid) = 0;
    /// One record for each VID received or, when there is none, for each receiving channel. `count` holds the room at
    /// `records`, then the number filled. QRTP_ERR_WRONG_STATE when there is no record to give: nothing has been
    /// received, or every source has left with a BYE, which ends its stream and the stream's statistics. A VID's
    /// record outlives the BYE.
    virtual Result GetRemoteStats(RemoteVidStatsRecord* records, uint32_t* count) = 0;
};

/// A session's RTP traffic, which is counted without RTCP too. Any thread.
class QRTP_API IIOStatistic {
protected:
    virtual ~IIOStatistic() = default;

public:
    /// Failed sends are counted; packets that FEC or retransmission restored are not.
    virtual Result GetIOStatistics(uint32_t* bytesSent, uint32_t* bytesReceived, uint32_t* packetsSent,
                                   uint32_t* packetsReceived) = 0;
};

} // namespace qrtp
