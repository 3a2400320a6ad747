/*
 * Collects counts, rates, losses and delays per received VID and per sent video stream, and copies
 * them into records on request. CRTPVidStats hands a received packet to the entry of its first
 * VID, where it feeds the counters and, if it is media, the loss statistics; report passes then
 * add interval losses to the totals and overwrite ratios and delays. The arrays that CRTPVidStats
 * fills hold only entries with traffic, without gaps. The receive side takes no lock and leans on
 * its owner, while the send side may be called from several threads and uses atomics and short
 * mutex sections.
 */
#include "rtcp/stats/vid_stats.h"

#include "base/trace.h"
#include "rtcp/stats/send_stream_stats.h"

#include <algorithm>

namespace qrtp {
namespace {

/// An end-to-end-delay report older than this is not shown.
constexpr uint32_t kE2EDLifetimeMs = 30000;
constexpr int32_t kOwnHopCrossRegion = 2;
// Caps the VID copy in CVideoDidStreamSendStats::GetStats, so the number copied also fits the
// 8-bit count.
constexpr size_t kMaxVidsCopied = 64;

} // namespace

// Puts the packet in one traffic class, tested in the order FEC, RTX, recovered, retransmitted,
// media, so only a media packet that came first-hand adds to mediaBytes and mediaPackets. The
// order matters: a packet with both fecFlag and recovered set counts as FEC alone.
void CRecvPacketCounters::Count(const RTPPacketRecvInfo& info, uint32_t nowMs, bool outOfOrderFlag, bool duplicate,
                                bool fecForRtx)
{
    if (info.fecFlag) {
        fecBytes += info.length;
        ++fecPackets;
        fecWindow.AddData(info.length, nowMs);
    } else if (info.rtxFlag) {
        rtxBytes += info.length;
        ++rtxPackets;
        rtxWindow.AddData(info.length, nowMs);
    } else if (info.recovered) {
        ++recovered;
        // A recovered packet can be a retransmission as well. Both counts then rise, and fecForRtx
        // decides whether recoveredRetransmissions does too.
        if (info.retransmitted) {
            ++retransmitted;
            recoveredRetransmissions += fecForRtx ? 1 : 0;
        }
    } else if (info.retransmitted) {
        ++retransmitted;
    } else {
        mediaBytes += info.length;
        ++mediaPackets;
        mediaWindow.AddData(info.length, nowMs);
    }
    // The two verdicts do not depend on the class above or on each other: a packet that is both
    // out of order and a duplicate adds 2 to errors.
    if (outOfOrderFlag) {
        ++outOfOrder;
        ++errors;
    }
    if (duplicate) {
        ++duplicates;
        ++errors;
    }
}

void CRecvVIDStats::NotifyRecvPacket(const RTPPacketRecvInfo& info, uint32_t nowMs, bool outOfOrder, bool duplicate,
                                     bool fecForRtx)
{
    m_ssrc = info.ssrc;
    // A packet with more than kMaxCsrcCount CSRCs keeps the first ones. Array entries past
    // m_csrcCount may still hold values of earlier packets, so readers must go by the count.
    m_csrcCount = static_cast<uint8_t>(std::min<size_t>(info.csrcs.size(), kMaxCsrcCount));
    std::copy_n(info.csrcs.begin(), m_csrcCount, m_csrcs.begin());
    // Only a first-hand media packet brings its time and sequence number to the loss statistics;
    // recovered and retransmitted ones are merely counted there.
    if (info.IsMedia()) {
        if (info.recovered)
            m_loss.AddRecovered();
        else if (info.retransmitted)
            m_loss.AddRetransmitted();
        else
            m_loss.NotifyPacketRecv(nowMs, info.rovaSequence);
    }
    m_counters.Count(info, nowMs, outOfOrder, duplicate, fecForRtx);
}

void CRecvVIDStats::NotifyE2EDRTCPReportRecv(const RTCPFeedbackE2EDInfo& report, const E2EDClientInfo& client)
{
    QRTP_INFO_PLAIN("CRecvVIDStats::NotifyE2EDRTCPReportRecv e2ed: " << report.ToString());
    if (!report.isValidFeedback)
        return;
    m_e2ed.ssrc = report.ssrc;
    m_e2ed.csi = report.csi;
    m_e2ed.serverCrossDcTimes = report.server_cross_dc_times;
    m_e2ed.recvTickMs = report.recvTickMs;
    m_e2ed.hops = report.hops;
    // The assignment above replaced the whole hop list, so our own hop is in it once however many
    // reports come. Its round trip is the one that the latest TakeReportPass stored, or 0 before
    // the first pass.
    m_e2ed.hops.push_back(
        {0, static_cast<uint16_t>(m_counters.recentRecvRtt), client.nodeType, kOwnHopCrossRegion, client.location});
}

// Interval values are added to running totals, while ratios, jitter, round trip and the sender
// report count replace the former value. Handing in the same interval twice would therefore count
// its losses twice.
void CRecvVIDStats::TakeReportPass(const ReportPassValues& stream, uint32_t recvRttMs, bool full)
{
    CRecvPacketCounters& counters = m_counters;
    counters.lostCount += stream.lostInterval;
    counters.droppedPackets += stream.droppedInterval;
    m_srCount = stream.senderReports;
    counters.recentRecvRtt = recvRttMs;
    counters.jitterMs = stream.jitterMs;
    counters.lossRatio = stream.lossRatio;
    // A pass that is not full leaves the residual and delay fields as an earlier full pass set
    // them.
    if (!full)
        return;
    counters.residualRatio = stream.residualRatio;
    counters.firstDetectorRatio = stream.firstDetectorRatio;
    counters.residualTotal += stream.residualInterval;
    counters.firstDetectorLost += stream.firstDetectorInterval;
    counters.captureDelay = stream.captureDelay;
    counters.frameDelay = stream.frameDelay;
}

Result CRecvVIDStats::GetStats(RemoteVidStatsRecord& record, uint32_t nowMs) const
{
    const CRecvPacketCounters& counters = m_counters;
    // This also keeps the division for dropRatio away from zero. The record is not touched on this
    // path, which lets GetRemoteStats offer the same slot to the next VID.
    if (counters.mediaPackets == 0)
        return QRTP_ERR_NO_STATISTICS;
    std::copy(m_csrcs.begin(), m_csrcs.end(), record.csrcs.begin());
    record.csrcCount = m_csrcCount;
    record.ssrc = m_ssrc;
    record.vid = m_index;
    record.isVidRecord = true;
    record.lossRatio = counters.lossRatio;
    record.dropRatio = static_cast<float>(counters.droppedPackets) / static_cast<float>(counters.mediaPackets);
    record.rtt = counters.recentRecvRtt;
    record.jitter = counters.jitterMs;
    record.bytes = counters.mediaBytes;
    record.packets = counters.mediaPackets;
    // The minimum keeps the unsigned difference from wrapping: with 10 media packets and 12 drops
    // it subtracts 10 and gives 0.
    record.processedPackets = counters.mediaPackets - std::min(counters.droppedPackets, counters.mediaPackets);
    record.bitRate = counters.mediaWindow.GetSpeed(nowMs);
    record.outOfOrder = counters.outOfOrder;
    record.duplicates = counters.duplicates;
    record.lost = counters.lostCount;
    record.residualLossTotal = counters.residualTotal;
    record.firstDetectorLossTotal = counters.firstDetectorLost;
    record.errors = counters.errors;
    record.fecRecovered = counters.recovered;
    record.senderReports = m_srCount;
    record.recoveredRetransmissions = counters.recoveredRetransmissions;
    record.retransmitted = counters.retransmitted;
    record.residualRatio = counters.residualRatio;
    record.firstDetectorRatio = counters.firstDetectorRatio;
    record.vidLossRatio = m_loss.LossRatio();
    record.vidResidualRatio = m_loss.ResidualRatio();
    record.captureDelayAvg = counters.captureDelay.averageMs;
    record.captureDelayMax = counters.captureDelay.maximumMs;
    record.captureDelayMin = counters.captureDelay.minimumMs;
    record.frameDelayAvg = counters.frameDelay.averageMs;
    record.frameDelayMax = counters.frameDelay.maximumMs;
    record.frameDelayMin = counters.frameDelay.minimumMs;
    record.frameDelayFlag = counters.frameDelay.maximumFlag;
    // A tick of 0 stands for no report yet. The unsigned difference survives a wrap of the tick:
    // received at 0xFFFFFF00 and read at 0x00000100, the report is 512 ms old. Without a fresh
    // report the record's end-to-end fields keep what the caller had in them.
    if (m_e2ed.recvTickMs != 0 && nowMs - m_e2ed.recvTickMs < kE2EDLifetimeMs) {
        record.e2edSsrc = m_e2ed.ssrc;
        record.e2edCsi = m_e2ed.csi;
        record.e2edServerCrossDcTimes = m_e2ed.serverCrossDcTimes;
        record.e2edHops = m_e2ed.hops;
        record.e2edTick = m_e2ed.recvTickMs;
    }
    return QRTP_ERR_NOERR;
}

Result CLocalVidSourceStats::GetStats(LocalVidStatsRecord& record) const
{
    if (packets == 0)
        return QRTP_ERR_NO_STATISTICS;
    record.ssrc = ssrc;
    // A DID of -1 would turn into 65535 here; GetLocalStats filters negative DIDs before it calls.
    record.did = static_cast<uint16_t>(did);
    record.lossFraction = lossFraction;
    record.jitter = jitterMs;
    record.rtt = rtt;
    record.octetsSent = octets;
    record.packetsSent = packets;
    record.failedSends = failedSends;
    record.sentBitRate = sentBitRate;
    record.targetBitRate = TargetBitRateOf(targetBandwidth);
    record.inputBitRate = inputBitRate;
    record.sendingControlDrops = sendingControlDrops;
    record.droppedFrames = droppedFrames;
    record.framesSent = frames;
    record.maxBufferedTime = maxBufferedTime;
    record.maxFrameSendTime = frameSendTime;
    record.maxFrameIsIdr = frameIsIdr;
    record.frameRate = frameRate;
    record.captureToSendDelay = captureToSendDelay;
    return QRTP_ERR_NOERR;
}

CRTPVidStats::CRTPVidStats() : m_remote(kVidCount), m_local(kVidCount)
{
    for (size_t vid = 0; vid < kVidCount; ++vid)
        m_remote[vid].SetIndex(static_cast<uint8_t>(vid));
    // kNoVid is 255, still a valid index into the 256 local entries, so GetLocalStats can look up
    // an unmapped DID without a range check.
    m_didMap.fill(kNoVid);
}

void CRTPVidStats::NotifyLocalCurrentSourceInfo(uint8_t vid, uint32_t ssrc, uint16_t did)
{
    m_local[vid].ssrc = ssrc;
    m_local[vid].did = did;
    // The source keeps its DID even when that is out of the map's range, but GetLocalStats walks
    // the map and does not reach the source through such a DID.
    if (did < kDidCount)
        m_didMap[did] = vid;
    else
        QRTP_WARN_PLAIN("CRTPVidStats::NotifyLocalCurrentSourceInfo: invalid did: " << did << QRTP_THIS);
}

Result CRTPVidStats::GetLocalStats(LocalVidStatsRecord* records, uint32_t& count) const
{
    if (records == nullptr) {
        QRTP_ERROR_PLAIN("CRTPVidStats::GetLocalStats: stats is NULL");
        return QRTP_ERR_NO_OBJECT;
    }
    uint32_t written = 0;
    for (uint16_t did = 0; did < kDidCount && written < count; ++did) {
        const CLocalVidSourceStats& source = m_local[m_didMap[did]];
        // GetStats is tested last because it writes into the next free slot. A DID at or above the
        // room is passed over: with room for 2 records, DID 3 is not reported even if both slots
        // are free.
        if (source.did >= 0 && static_cast<uint32_t>(source.did) < count && source.GetStats(records[written]) == 0)
            ++written;
    }
    count = written;
    return QRTP_ERR_NOERR;
}

Result CRTPVidStats::GetRemoteStats(RemoteVidStatsRecord* records, uint32_t& count, uint32_t nowMs) const
{
    if (records == nullptr) {
        QRTP_ERROR_PLAIN("CRTPVidStats::GetRemoteStats: stats is NULL");
        return QRTP_ERR_NO_OBJECT;
    }
    uint32_t written = 0;
    for (size_t vid = 0; vid < kVidCount && written < count; ++vid) {
        // Only a filled record advances the slot, so media on VIDs 3 and 7 alone gives records 0
        // and 1.
        if (m_remote[vid].GetStats(records[written], nowMs) == QRTP_ERR_NOERR)
            ++written;
    }
    count = written;
    return QRTP_ERR_NOERR;
}

void CRTPVidStats::NotifyRecvPacket(const RTPPacketRecvInfo& info, uint32_t nowMs, bool outOfOrder, bool duplicate,
                                    bool fecForRtx)
{
    if (!info.vids.empty())
        m_remote[info.vids[0]].NotifyRecvPacket(info, nowMs, outOfOrder, duplicate, fecForRtx);
}

void CRTPVidStats::CloseLossIntervals()
{
    // Closes the interval of all 256 entries, with or without packets, so that their intervals end
    // together.
    for (CRecvVIDStats& remote : m_remote)
        remote.Loss().UpdateInterval();
}

void CVideoDidStreamSendStats::NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t nowMs, bool failed)
{
    // FEC packets change nothing here, not even the DID and SSRC, so the sent bitrate excludes
    // them.
    if (info.isFec)
        return;
    m_did.store(static_cast<uint8_t>(info.did));
    m_ssrc.store(info.ssrc);
    // A failed send is counted here and again in the packets, octets and rate window below, so
    // failedSends is a part of packetsSent and not an addition to it.
    if (failed)
        m_failedSends.fetch_add(1);
    m_packets.fetch_add(1);
    m_octets.fetch_add(info.length);
    const std::scoped_lock lock(m_sentMutex);
    m_sentWindow.AddData(info.length, nowMs);
}

void CVideoDidStreamSendStats::SetSourceInfo(uint32_t ssrc, const uint8_t* vids, uint32_t count)
{
    const std::scoped_lock lock(m_vidMutex);
    m_ssrc.store(ssrc);
    // A null list or a zero count empties the VID list instead of keeping the former one.
    if (vids == nullptr || count == 0)
        m_vids.clear();
    else
        m_vids.assign(vids, vids + count);
}

void CVideoDidStreamSendStats::AddInputData(uint32_t mediaBytes, uint32_t nowMs)
{
    if (mediaBytes == 0)
        return;
    const std::scoped_lock lock(m_inputMutex);
    m_inputWindow.AddData(mediaBytes, nowMs);
}

void CVideoDidStreamSendStats::UpdateMaxBufferedTime(uint32_t bufferedMs)
{
    const std::scoped_lock lock(m_bufferedMutex);
    m_maxBufferedTime = std::max(m_maxBufferedTime, bufferedMs);
}

// The parts are read one after another under separate locks, so the record is no single snapshot:
// a packet sent meanwhile may show in one counter and not yet in another. Until SetSourceInfo is
// called, the VID list is the initial four 0xFF entries.
void CVideoDidStreamSendStats::GetStats(LocalVidStatsRecord& record, const CSendStreamStats* stream, uint32_t rttMs,
                                        uint32_t nowMs) const
{
    record.ssrc = m_ssrc.load();
    record.did = m_did.load();
    {
        const std::scoped_lock lock(m_vidMutex);
        const size_t copied = std::min(m_vids.size(), kMaxVidsCopied);
        std::copy_n(m_vids.begin(), copied, record.vids.begin());
        record.vidCount = static_cast<uint8_t>(copied);
    }
    record.targetBitRate = TargetBitRateOf(m_targetBandwidth.load());
    {
        const std::scoped_lock lock(m_inputMutex);
        record.inputBitRate = m_inputWindow.GetSpeed(nowMs);
    }
    {
        const std::scoped_lock lock(m_sentMutex);
        record.sentBitRate = m_sentWindow.GetSpeed(nowMs);
    }
    record.octetsSent = m_octets.load();
    record.packetsSent = m_packets.load();
    record.failedSends = m_failedSends.load();
    record.sendingControlDrops = m_sendingControlDrops.load();
    record.droppedFrames = m_droppedFrames.load();
    // Without a session stream these fields keep what the caller had in the record.
    if (stream != nullptr) {
        const SendIntervalStats interval = stream->GetIntervalStats(nowMs);
        record.maxBufferedTime = interval.lastMaxBufferedTime;
        record.lossFraction = stream->GetRemoteLossFraction();
        record.jitter = stream->GetRemoteJitterMs();
        record.frameRate = interval.frameRate;
        record.framesSent = stream->GetFramesSent();
        record.maxFrameSendTime = interval.lastMaxFrameSendTime;
        record.maxFrameIsIdr = interval.lastMaxFrameIsIdr;
    }
    record.rtt = rttMs;
}

std::shared_ptr<CVideoDidStreamSendStatsManager> CVideoDidStreamSendStatsManager::MakeShared()
{
    // The constructor is private, so std::make_shared could not reach it; a member function can
    // call new.
    return std::shared_ptr<CVideoDidStreamSendStatsManager>(new CVideoDidStreamSendStatsManager);
}

CVideoDidStreamSendStatsManager::CVideoDidStreamSendStatsManager()
{
    // Atomics cannot be copy-assigned, which rules out std::array::fill. After this loop KeyOfDid
    // gives kNoKey for a DID that was never bound.
    for (auto& key : m_didTable)
        key.store(kNoKey);
}

std::shared_ptr<CVideoDidStreamSendStats> CVideoDidStreamSendStatsManager::GetOrCreate(uint32_t key)
{
    const std::scoped_lock lock(m_mutex);
    // The lookup inserts a null pointer for a new key. The lock covers both this and the creation,
    // so two threads asking for one key get the same object. The shared pointer lets them use it
    // after the lock is released.
    auto& stats = m_streams[key];
    if (stats == nullptr)
        stats = std::make_shared<CVideoDidStreamSendStats>();
    return stats;
}

} // namespace qrtp
