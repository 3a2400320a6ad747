// The stream monitor's statistics reads, which fill the records that the engine sees.

#include "base/trace.h"
#include "rtcp/stats/stream_monitor.h"

#include <algorithm>

namespace qrtp {

Result CStreamMonitor::GetSessionStats(RTPSessionStats& stats, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    CStatsHistogramSet& block = m_block;
    const CRecvPacketCounters& in = block.recv;
    RTPSessionRecvStats& recv = stats.recv;
    recv.lossRatio = in.lossRatio;
    const uint32_t processed = in.mediaPackets - std::min(in.droppedPackets, in.mediaPackets);
    if (in.mediaPackets != 0)
        recv.RTPDropRatio = RatioOf(in.mediaPackets - processed, in.mediaPackets);
    recv.recvRtt = block.recentRecvRtt.Read(nowMs);
    recv.jitter = in.jitterMs;
    recv.recvBytes = in.mediaBytes;
    recv.recvPackets = in.mediaPackets;
    recv.processedPackageCount = processed;
    recv.recvBitRate = in.mediaWindow.GetSpeed(nowMs);
    recv.outOfOrderCount = in.outOfOrder;
    recv.duplicateCount = in.duplicates;
    recv.lostCount = in.lostCount;
    recv.lostMediaStreams = in.lostMediaStreams;
    recv.lostAlternative = in.lostAlternative;
    recv.lostVid = in.lostVid;
    recv.errorCount = in.errors;
    recv.FECRecoveredPackets = in.recovered;
    recv.recoveredRetransmissions = in.recoveredRetransmissions;
    recv.retransmittedPackets = in.retransmitted;
    recv.ResidualLoss = in.residualRatio;
    recv.firstDetectorRatio = in.firstDetectorRatio;
    recv.incompleteFrames = in.incompleteFrames;
    recv.framesReleased = in.framesReleased;
    recv.maxBurstLength = in.maxBurst;
    recv.meanBurstLength = in.meanBurst;
    recv.rtcpRecvBitRate = in.rtcpWindow.GetSpeed(nowMs);
    recv.rtcpRecvPackets = in.rtcpPackets;
    recv.fecRecvBytes = in.fecBytes;
    recv.fecRecvPackets = in.fecPackets;
    recv.fecrecvBitRate = in.fecWindow.GetSpeed(nowMs);
    recv.rtxRecvBytes = in.rtxBytes;
    recv.rtxRecvPackets = in.rtxPackets;
    recv.rtxRecvBitRate = in.rtxWindow.GetSpeed(nowMs);

    RTPSessionSendStats& send = stats.send;
    send.lossRatio = block.sendLossFraction;
    send.jitter = block.sendJitterMs;
    send.sentBytes = block.mediaBytesSent;
    send.sentPackets = block.mediaPacketsSent;
    send.sentFailures = block.failedSends;
    send.sentBitRate = block.mediaSentWindow.GetSpeed(nowMs);
    send.rtt = block.recentRtt.Read(nowMs);
    send.inputBitRate = block.inputWindow.GetSpeed(nowMs);
    send.sendingControlDrops = block.sendingControlDrops;
    send.droppedFrames = block.droppedFrames;
    send.maxBufferedTime = block.maxBufferedTime;
    send.dtmfEvents = block.dtmfEvents;
    send.rtcpSentBitRate = block.rtcpSentWindow.GetSpeed(nowMs);
    send.rtcpSentPackets = block.rtcpPacketsSent;
    send.fecSentBytes = block.fecBytesSent;
    send.fecSentPackets = block.fecPacketsSent;
    send.fecSentBitRate = block.fecSentWindow.GetSpeed(nowMs);
    send.rtxSentBytes = block.rtxBytesSent;
    send.rtxSentPackets = block.rtxPacketsSent;
    send.rtxSentBitRate = block.rtxSentWindow.GetSpeed(nowMs);
    return QRTP_ERR_NOERR;
}

Result CStreamMonitor::FindRemoteMediaStream(uint32_t ssrc, const IMonitoredStreams& streams,
                                             std::shared_ptr<CRecvStreamStats>& stream) const
{
    stream = streams.FindRemoteStream(ssrc);
    if (stream == nullptr)
        return QRTP_ERR_UNKNOWN_SSRC;
    if (stream->IsFecStream()) {
        QRTP_WARN("GetRemoteStats: stream is fec stream. ssrc = " << ssrc);
        return QRTP_ERR_INVALID_PARAM;
    }
    return QRTP_ERR_NOERR;
}

Result CStreamMonitor::GetRemoteStats(uint32_t ssrc, RemoteVidStatsRecord& record, const IMonitoredStreams& streams,
                                      uint32_t nowMs)
{
    std::shared_ptr<CRecvStreamStats> stream;
    if (const Result result = FindRemoteMediaStream(ssrc, streams, stream); result != QRTP_ERR_NOERR)
        return result;
    stream->FillRemoteRecord(record, nowMs);
    record.rtt = GetRecentRecvRTT(nowMs);
    return QRTP_ERR_NOERR;
}

Result CStreamMonitor::GetRemoteRtt(uint32_t ssrc, uint32_t& rttMs, const IMonitoredStreams& streams, uint32_t nowMs)
{
    std::shared_ptr<CRecvStreamStats> stream;
    if (const Result result = FindRemoteMediaStream(ssrc, streams, stream); result != QRTP_ERR_NOERR)
        return result;
    rttMs = GetRecentRecvRTT(nowMs);
    return QRTP_ERR_NOERR;
}

Result CStreamMonitor::GetLocalStats(LocalVidStatsRecord* records, uint32_t& count, const IMonitoredStreams& streams,
                                     bool byDid, uint32_t nowMs)
{
    if (byDid) {
        const std::scoped_lock lock(m_mutex);
        return m_vidStats.GetLocalStats(records, count);
    }
    if (records == nullptr)
        return QRTP_ERR_NO_OBJECT;
    const std::vector<IMonitoredStreams::LocalStream> local = streams.LocalStreams();
    const uint32_t rttMs = GetRecentRTT(nowMs);
    uint32_t written = 0;
    for (const auto& stream : local) {
        if (written >= count)
            break;
        // The room also bounds the DID.
        const uint8_t did = stream.stats->GetDid();
        if (did >= count)
            continue;
        LocalVidStatsRecord& record = records[written++];
        record.ssrc = stream.ssrc;
        record.did = did;
        stream.stats->GetStats(nowMs, record);
        record.rtt = rttMs;
    }
    count = written;
    return QRTP_ERR_NOERR;
}

Result CStreamMonitor::GetRemoteVidStats(RemoteVidStatsRecord* records, uint32_t& count, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    return m_vidStats.GetRemoteStats(records, count, nowMs);
}

uint32_t CStreamMonitor::GetRecvBitRate(uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    return m_block.recv.mediaWindow.GetSpeed(nowMs);
}

float CStreamMonitor::GetRecvLossRatio()
{
    const std::scoped_lock lock(m_mutex);
    return m_block.recv.lossRatio;
}

LossRunBuckets CStreamMonitor::GetLossRunBuckets()
{
    const std::scoped_lock lock(m_mutex);
    return m_block.lossRuns;
}

ReorderHistograms CStreamMonitor::GetHistograms()
{
    const std::scoped_lock lock(m_mutex);
    return m_block.histograms;
}

std::vector<CBaseBucket> CStreamMonitor::GetFecRecoveryDelays()
{
    const std::scoped_lock lock(m_mutex);
    return m_fecMetrics->GetBuckets();
}

} // namespace qrtp
