/*
 * Spreads each packet, RTCP and frame event over per-SSRC statistics, per-VID statistics and one
 * session block. Media streams own their statistics and are looked up through IMonitoredStreams;
 * the two maps here serve the other SSRCs. The periodic report passes first collect values from
 * streams and map entries, then fold them into the session block under m_mutex. Receive statistics
 * call back into the listener methods, which take m_mutex, so no code here calls into a stream's
 * statistics while holding that mutex.
 */
#include "rtcp/stats/stream_monitor.h"

#include "base/trace.h"
#include "resilience/sequence.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qrtp {
namespace {

constexpr uint32_t kE2EDTracePeriod = 50;

// Bounds ascend, and CountIn takes a lower bound as exclusive and an upper one as inclusive: in an
// entry from 5 to 7, the values 6 and 7 count and 5 belongs to the entry below.
constexpr std::array<uint32_t, 11> kOutOfOrderBounds{0, 1, 2, 3, 4, 5, 7, 10, 15, 30, 32768};
constexpr std::array<uint32_t, 11> kRetransmittedDistanceBounds{0, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 32768};
constexpr std::array<uint32_t, 11> kRetransmittedVariationBounds{0, 20, 50, 80, 140, 200, 350, 500, 750, 1000, 32768};
constexpr std::array<uint32_t, 11> kRecoveredDistanceBounds{0, 1, 2, 3, 4, 8, 16, 32, 64, 128, 32768};
constexpr std::array<uint32_t, 11> kRecoveredVariationBounds{0, 20, 40, 80, 120, 160, 200, 300, 400, 500, 32768};
constexpr std::array<uint32_t, 11> kHoldTimeBounds{0, 10, 20, 40, 80, 160, 300, 500, 700, 1000, 32768};

ReorderHistograms MakeHistograms()
{
    return {MakeHistogram(kOutOfOrderBounds),
            MakeHistogram(kRetransmittedDistanceBounds),
            MakeHistogram(kRetransmittedVariationBounds),
            MakeHistogram(kRecoveredDistanceBounds),
            MakeHistogram(kRecoveredVariationBounds),
            MakeHistogram(kHoldTimeBounds)};
}

} // namespace

uint32_t CStreamMonitor::RecentRtt::Read(uint32_t nowMs)
{
    // The order check comes first because the difference is unsigned: with nowMs 100 and tickMs
    // 105 it would wrap to 4294967291 and discard a fresh value. An age of exactly 3000 ms still
    // counts, 3001 does not. The zero is stored, so a stale value cannot reappear when the ticks
    // wrap.
    if (rova::IsNewerTick(nowMs, tickMs) && nowMs - tickMs > kRttLifetimeMs)
        rttMs = 0;
    return rttMs;
}

// The controllers are given the parameter and not m_sessionName: that member is declared after
// them, so it is not yet constructed when they are initialised.
CStreamMonitor::CStreamMonitor(const std::string& sessionName)
    : CObjectKey("CStreamMonitor"),
      m_lossRecordController(std::make_shared<CPacketLossRecordController>(sessionName)),
      m_fecMetrics(std::make_unique<CFecMetricsController>(sessionName)),
      m_sessionName(sessionName)
{
    // Filled before any callback can arrive, since CountIn counts nothing in a histogram that has
    // no entries.
    m_block.lossRuns = MakeLossRunBuckets();
    m_block.histograms = MakeHistograms();
}

CStreamMonitor::~CStreamMonitor() = default;

// `whole` must not be 0, which would give NaN or infinity; the report pass checks its total before
// calling. 5 of 200 gives 0.025.
float CStreamMonitor::RatioOf(uint64_t part, uint64_t whole)
{
    return static_cast<float>(part) / static_cast<float>(whole);
}

void CStreamMonitor::CountIn(ReorderHistograms::Histogram& histogram, uint32_t value)
{
    // A value of 0 lies above no lower bound and is not counted, which also keeps out a variation
    // of 0 that stands for "not measured". Values above the last upper bound are dropped too.
    const auto entry = std::find_if(histogram.begin(), histogram.end(), [value](const HistogramEntry& candidate) {
        return candidate.lower < value && value <= candidate.upper;
    });
    if (entry != histogram.end())
        ++entry->count;
}

std::shared_ptr<CRecvStreamStats> CStreamMonitor::GetOrCreateRecvStats(uint32_t ssrc, uint32_t nowMs)
{
    if (const auto found = m_recvMap.find(ssrc); found != m_recvMap.end())
        return found->second;
    // Evicting before the insertion keeps the map at kMaxRecvEntries at most, however many SSRCs a
    // peer makes up or cycles through.
    if (m_recvMap.size() >= kMaxRecvEntries)
        EvictSilentLongestLocked();
    auto stats = std::make_shared<CRecvStreamStats>();
    stats->SetNameSuffix(m_sessionName + ".Rx" + std::to_string(ssrc));
    stats->SetLossRecordCallbacks(*m_lossRecordController);
    // An entry made by a report times out like one made by a packet.
    stats->Touch(nowMs);
    m_recvMap.emplace(ssrc, stats);
    return stats;
}

// Scans the whole map, which must not be empty because the first entry is read unconditionally;
// the caller only gets here with a full map.
void CStreamMonitor::EvictSilentLongestLocked()
{
    auto oldest = m_recvMap.begin();
    uint32_t oldestTick = oldest->second->GetLastRecvTick();
    for (auto entry = std::next(m_recvMap.begin()); entry != m_recvMap.end(); ++entry) {
        const uint32_t tick = entry->second->GetLastRecvTick();
        // Compared as ticks and not with <, so that an entry last heard shortly before the 32-bit
        // wrap still ranks as older than one heard just after it.
        if (rova::IsOlderTick(tick, oldestTick)) {
            oldest = entry;
            oldestTick = tick;
        }
    }
    m_recvMap.erase(oldest);
}

std::shared_ptr<CRecvStreamStats> CStreamMonitor::FindRecvStats(uint32_t ssrc, const IMonitoredStreams& streams)
{
    // The session's own stream takes precedence over a map entry, and it is looked up before the
    // map is locked. Nothing is created for an unknown SSRC. The returned handle keeps the
    // statistics alive even if the entry is erased right afterwards.
    if (auto stream = streams.FindRemoteStream(ssrc))
        return stream;
    const std::scoped_lock lock(m_recvMapMutex);
    const auto found = m_recvMap.find(ssrc);
    return found != m_recvMap.end() ? found->second : nullptr;
}

void CStreamMonitor::NotifyRTPPacketRecv(const RTPPacketRecvInfo& info, uint32_t nowMs, bool fecForRtx, bool estimation)
{
    bool outOfOrder = info.outOfOrder;
    bool duplicate = info.duplicate;
    // A media packet arrives with its verdicts set. For the others, the map entry's statistics
    // work them out here and write them into a copy, as `info` is const.
    if (!info.IsMedia()) {
        RTPPacketRecvInfo copy = info;
        {
            // The map stays locked across the call, as GetOrCreateRecvStats requires. Passing
            // `this` lets the statistics call OnLossBurst and its siblings, which lock m_mutex;
            // that mutex is therefore taken only after this block.
            const std::scoped_lock lock(m_recvMapMutex);
            GetOrCreateRecvStats(info.ssrc, nowMs)->NotifyRTPPacketRecv(copy, nowMs, this, false);
        }
        outOfOrder = copy.outOfOrder;
        duplicate = copy.duplicate;
    }
    const std::scoped_lock lock(m_mutex);
    // Remembered for GetReportBlocks, which uses it to choose the source of the alternative loss
    // count.
    m_estimation = estimation;
    // The verdicts go in as separate arguments because `info` still holds the flags it arrived
    // with, which for a FEC or RTX packet may differ from those just determined.
    m_block.recv.Count(info, nowMs, outOfOrder, duplicate, fecForRtx);
    if (estimation) {
        // Only packets that arrived by themselves feed their transport-wide sequence number to the
        // loss tracking; recovered and retransmitted ones are just tallied, with recovered winning
        // when both flags are set.
        if (info.recovered)
            m_block.transportLoss.AddRecovered();
        else if (info.retransmitted)
            m_block.transportLoss.AddRetransmitted();
        else
            m_block.transportLoss.NotifyPacketRecv(nowMs, info.twccSeq);
    }
    m_vidStats.NotifyRecvPacket(info, nowMs, outOfOrder, duplicate, fecForRtx);
    // A duplicate brings nothing new to recovery, so the FEC metrics see each packet once.
    if (!duplicate)
        m_fecMetrics->OnPacketReceived(info, nowMs);
}

void CStreamMonitor::NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t nowMs, bool failed)
{
    {
        const std::scoped_lock lock(m_mutex);
        CStatsHistogramSet& block = m_block;
        // A failed send raises failedSends alone and leaves bytes, packets and bit rate windows
        // untouched. FEC is tested before RTX, so a packet flagged as both counts as FEC.
        if (failed) {
            ++block.failedSends;
        } else if (info.isFec) {
            block.fecBytesSent += info.length;
            ++block.fecPacketsSent;
            block.fecSentWindow.AddData(info.length, nowMs);
        } else if (info.isRtx) {
            block.rtxBytesSent += info.length;
            ++block.rtxPacketsSent;
            block.rtxSentWindow.AddData(info.length, nowMs);
        } else {
            block.mediaBytesSent += info.length;
            ++block.mediaPacketsSent;
            block.mediaSentWindow.AddData(info.length, nowMs);
        }
    }
    // A media packet stops here, since its stream keeps its own statistics. For the rest, the map
    // lock is taken only after m_mutex has been released, because the lock order is map first.
    if (info.IsMedia())
        return;
    const std::scoped_lock lock(m_sendMapMutex);
    // The subscript inserts an empty handle for a new SSRC, which is filled at once under the same
    // lock. A failed first send creates an entry too.
    auto& stats = m_sendMap[info.ssrc];
    if (stats == nullptr)
        stats = std::make_shared<CSendStreamStats>();
    stats->NotifyRTPPacketSent(info, nowMs, failed);
}

void CStreamMonitor::AddInputData(uint32_t mediaBytes, uint32_t nowMs)
{
    if (mediaBytes == 0)
        return;
    const std::scoped_lock lock(m_mutex);
    m_block.inputWindow.AddData(mediaBytes, nowMs);
}

void CStreamMonitor::UpdateMaxBufferedTime(uint32_t ssrc, uint32_t bufferedMs, const IMonitoredStreams& streams)
{
    // Nothing is added to the session block here: GetSenderInfos later takes the largest value
    // over the streams. An SSRC without a local stream is ignored.
    if (const auto stream = streams.FindLocalStream(ssrc))
        stream->UpdateMaxBufferedTime(bufferedMs);
}

void CStreamMonitor::AddDroppedFrames(uint32_t ssrc, uint32_t count, const IMonitoredStreams& streams)
{
    if (count == 0)
        return;
    {
        // The session total grows even when no local stream has this SSRC. The lock ends with this
        // block, before the stream's own statistics are entered.
        const std::scoped_lock lock(m_mutex);
        m_block.droppedFrames += count;
    }
    if (const auto stream = streams.FindLocalStream(ssrc))
        stream->AddDroppedFrames(count);
}

void CStreamMonitor::AddSendingControlDrop()
{
    const std::scoped_lock lock(m_mutex);
    ++m_block.sendingControlDrops;
}

void CStreamMonitor::AddDtmfEvent()
{
    const std::scoped_lock lock(m_mutex);
    ++m_block.dtmfEvents;
}

void CStreamMonitor::AddDroppedPacket()
{
    const std::scoped_lock lock(m_mutex);
    ++m_block.recv.droppedPackets;
}

void CStreamMonitor::NotifyLocalCurrentSourceInfo(uint8_t vid, uint32_t ssrc, uint16_t did)
{
    const std::scoped_lock lock(m_mutex);
    m_vidStats.NotifyLocalCurrentSourceInfo(vid, ssrc, did);
}

void CStreamMonitor::AddReleasedFrame(bool incomplete, std::optional<uint8_t> vid)
{
    const std::scoped_lock lock(m_mutex);
    // Counts the frame in the session's record and, when a VID is known, in that VID's record as
    // well; without one the second pointer is null and is skipped.
    for (CRecvPacketCounters* counters : {&m_block.recv, vid ? &m_vidStats.Remote(*vid).Counters() : nullptr}) {
        if (counters == nullptr)
            continue;
        ++counters->framesReleased;
        counters->incompleteFrames += incomplete ? 1 : 0;
    }
}

void CStreamMonitor::AddRtcpSent(uint32_t bytes, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    ++m_block.rtcpPacketsSent;
    m_block.rtcpSentWindow.AddData(bytes, nowMs);
}

void CStreamMonitor::AddRtcpReceived(uint32_t bytes, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    ++m_block.recv.rtcpPackets;
    m_block.recv.rtcpWindow.AddData(bytes, nowMs);
}

void CStreamMonitor::SetRecentRtt(uint32_t rttMs, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    m_block.recentRtt = {rttMs, nowMs};
}

void CStreamMonitor::SetRecentRecvRtt(uint32_t rttMs, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    // Stored twice: this one expires through Read, while the copy in the receive counters is kept
    // with its tick and is not cleared by Read.
    m_block.recentRecvRtt = {rttMs, nowMs};
    m_block.recv.recentRecvRtt = rttMs;
    m_block.recv.recentRecvRttTick = nowMs;
}

uint32_t CStreamMonitor::GetRecentRTT(uint32_t nowMs)
{
    // The lock is needed for more than a consistent pair, as Read may overwrite a stale round trip
    // with 0.
    const std::scoped_lock lock(m_mutex);
    return m_block.recentRtt.Read(nowMs);
}

uint32_t CStreamMonitor::GetRecentRecvRTT(uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    return m_block.recentRecvRtt.Read(nowMs);
}

// Runs with the reporting stream's lock held, inside the receive path, so it may take m_mutex but
// neither a map lock nor another stream's.
void CStreamMonitor::OnLossBurst(uint32_t lossStat, uint32_t len, uint32_t index)
{
    const std::scoped_lock lock(m_mutex);
    LossRunBuckets& runs = m_block.lossRuns;
    CRecvPacketCounters& recv = m_block.recv;
    // A run flagged as received counts as a gap even if the lost flag is set as well. An index
    // outside the buckets is ignored, and such a burst does not enter the mean or the maximum
    // either.
    if ((lossStat & kReceivedRun) != 0) {
        if (index < runs.gaps.size())
            ++runs.gaps[index].count;
    } else if ((lossStat & kLostRun) != 0 && index < runs.bursts.size()) {
        ++runs.bursts[index].count;
        ++recv.burstCount;
        // Updates the mean without keeping a sum. Bursts of 2 and then 4 give 2 + (4 - 2) / 2 = 3.
        // The count was raised just before, so the divisor is at least 1.
        recv.meanBurst += (static_cast<float>(len) - recv.meanBurst) / static_cast<float>(recv.burstCount);
        recv.maxBurst = std::max(recv.maxBurst, len);
    }
}

void CStreamMonitor::OnOutOfOrder(uint16_t distance, uint32_t variationMs, bool recovered, bool retransmitted)
{
    const std::scoped_lock lock(m_mutex);
    ReorderHistograms& histograms = m_block.histograms;
    // Recovery takes precedence over retransmission, so a packet enters one group only. A plain
    // late packet records its distance but not its variation, for which there is no histogram.
    if (recovered) {
        CountIn(histograms.recoveredDistance, distance);
        CountIn(histograms.recoveredVariation, variationMs);
    } else if (retransmitted) {
        CountIn(histograms.retransmittedDistance, distance);
        CountIn(histograms.retransmittedVariation, variationMs);
    } else {
        CountIn(histograms.outOfOrderDistance, distance);
    }
}

void CStreamMonitor::OnReorderHoldTime(uint32_t holdMs)
{
    const std::scoped_lock lock(m_mutex);
    CountIn(m_block.histograms.holdTime, holdMs);
}

void CStreamMonitor::TakeStreamPass(const ReportPassValues& values, bool sessionStream, uint32_t nowMs,
                                    ReportSums& sums)
{
    // The comparison lets media through in the session pass and FEC or RTX through in the map
    // pass. A FEC stream owned by the session, or a map entry known only from RTCP, adds nothing
    // to the sums.
    const bool repairStream = values.isFec || values.isRtx;
    // An interval in which nothing arrived is left out altogether, its losses and jitter included.
    if (values.receivedInterval != 0 && repairStream != sessionStream) {
        sums.received += values.receivedInterval;
        sums.lost += values.lostInterval;
        if (sessionStream) {
            sums.lostMedia += values.lostInterval;
            sums.residual += values.residualInterval;
            sums.firstDetector += values.firstDetectorInterval;
        } else {
            sums.lostAlternative += values.lostInterval;
        }
        sums.jitterMs += values.jitterMs;
        ++sums.jitterCount;
    }
    if (!values.hasVid)
        return;
    // Reached even when the sums above skipped the stream, so a VID's record also takes in the
    // passes that do not count for the session.
    CRecvVIDStats& vid = m_vidStats.Remote(values.firstVid);
    vid.TakeReportPass(values, m_block.recentRecvRtt.Read(nowMs), sessionStream);
    // Read after TakeReportPass and for session streams only; in the map pass the alternative loss
    // comes from the repair streams' own losses instead.
    if (sessionStream) {
        sums.lostAlternative += vid.Loss().LostInterval();
        sums.lostVid += vid.Loss().LostInterval();
    }
}

void CStreamMonitor::GetReportBlocks(uint32_t nowMs, uint32_t timeoutMs, const IMonitoredStreams& streams,
                                     std::vector<ReportBlockInfo>& blocks, std::vector<uint32_t>& timedOut)
{
    // Declared first, so that the handles go only after every lock.
    const std::vector<IMonitoredStreams::RemoteStream> remote = streams.RemoteStreams();
    std::vector<ReportPassValues> mapPasses;
    std::vector<ReportPassValues> streamPasses;
    {
        // Values are copied out while the map is locked and folded in later, so m_mutex is not
        // held during BuildReportBlock. Results are appended; `blocks` and `timedOut` are not
        // cleared first.
        const std::scoped_lock lock(m_recvMapMutex);
        for (auto entry = m_recvMap.begin(); entry != m_recvMap.end();) {
            ReportBlockInfo block;
            // 0 means that a block was built. This happens before the timeout check, so an entry
            // can deliver one last block in the pass that removes it.
            if (entry->second->BuildReportBlock(nowMs, block) == 0) {
                block.ssrc = entry->first;
                blocks.push_back(block);
                mapPasses.push_back(entry->second->GetReportPassValues());
            }
            if (entry->second->IsTimeout(nowMs, timeoutMs)) {
                timedOut.push_back(entry->first);
                // erase returns the next entry, which is why only the other branch advances the
                // iterator.
                entry = m_recvMap.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    for (const auto& stream : remote) {
        ReportBlockInfo block;
        if (stream.stats->BuildReportBlock(nowMs, block) == 0) {
            block.ssrc = stream.ssrc;
            blocks.push_back(block);
            streamPasses.push_back(stream.stats->GetReportPassValues());
        }
        // Session streams are only reported as timed out, as their owner has to remove them. FEC
        // streams are never listed from here.
        if (!stream.stats->IsFecStream() && stream.stats->IsTimeout(nowMs, timeoutMs))
            timedOut.push_back(stream.ssrc);
    }

    const std::scoped_lock lock(m_mutex);
    ReportSums sums;
    // The order matters: repair passes go in first, then the loss intervals are closed, and only
    // then do the media passes read LostInterval() of their VIDs.
    for (const ReportPassValues& values : mapPasses)
        TakeStreamPass(values, false, nowMs, sums);
    m_vidStats.CloseLossIntervals();
    if (m_estimation)
        m_block.transportLoss.UpdateInterval();
    for (const ReportPassValues& values : streamPasses)
        TakeStreamPass(values, true, nowMs, sums);

    CRecvPacketCounters& recv = m_block.recv;
    // The plain mean over the streams that were counted, rounded down: 10 and 25 ms give 17.
    // Without any such stream it falls to 0.
    recv.jitterMs = sums.jitterCount == 0 ? 0 : static_cast<uint32_t>(sums.jitterMs / sums.jitterCount);
    recv.lostCount += static_cast<uint32_t>(sums.lost);
    recv.lostMediaStreams += sums.lostMedia;
    // With estimation on, the transport-wide loss replaces the sum over VIDs and repair streams;
    // adding both would count the same losses twice.
    recv.lostAlternative += m_estimation ? m_block.transportLoss.LostInterval() : sums.lostAlternative;
    recv.lostVid += sums.lostVid;
    recv.residualTotal += sums.residual;
    recv.firstDetectorLost += sums.firstDetector;
    // Counts accumulate over the session, whereas ratios describe this pass alone: 190 received
    // and 10 lost give 0.05. A pass without packets keeps the previous ratios.
    if (const uint64_t total = sums.received + sums.lost; total != 0) {
        recv.lossRatio = RatioOf(sums.lost, total);
        recv.residualRatio = RatioOf(sums.residual, total);
        recv.firstDetectorRatio = RatioOf(sums.firstDetector, total);
    }
}

void CStreamMonitor::GetSenderInfos(uint32_t nowMs, uint32_t timeoutMs, const IMonitoredStreams& streams,
                                    std::vector<SenderInfoEntry>& entries)
{
    // Taken before any lock and declared ahead of them, so these handles are released after the
    // last lock is gone.
    const std::vector<IMonitoredStreams::LocalStream> local = streams.LocalStreams();
    struct VidPass {
        uint8_t vid = 0;
        uint32_t ssrc = 0;
        bool hasReport = false;
        RemoteReportView report;
        SendIntervalStats interval;
    };
    std::vector<VidPass> vidPasses;
    uint32_t maxBuffered = 0;
    double lossSum = 0;
    uint64_t jitterSum = 0;
    uint32_t reports = 0;
    // Shared by map entries and local streams. A timed-out stream is left out of the maximum and
    // the means, and one that has no remote report yet contributes only its buffered time.
    auto account = [&](CSendStreamStats& stats) {
        if (stats.IsTimeout(nowMs, timeoutMs))
            return;
        maxBuffered = std::max(maxBuffered, stats.GetLastMaxBufferedTime());
        if (RemoteReportView report; stats.GetRemoteReport(report)) {
            lossSum += report.lossFraction;
            jitterSum += report.jitterMs;
            ++reports;
        }
    };
    {
        const std::scoped_lock lock(m_sendMapMutex);
        for (const auto& [ssrc, stats] : m_sendMap) {
            if (SenderInfoEntry entry; stats->BuildSenderInfo(nowMs, entry) == 0) {
                entry.ssrc = ssrc;
                entries.push_back(entry);
            }
            account(*stats);
        }
    }
    for (const auto& stream : local) {
        VidPass pass;
        pass.hasReport = stream.stats->GetRemoteReport(pass.report);
        if (SenderInfoEntry entry; stream.stats->BuildSenderInfo(nowMs, entry) == 0) {
            entry.ssrc = stream.ssrc;
            entries.push_back(entry);
            // Only the first VID is credited with the stream's traffic, so a stream listing
            // several is not counted more than once.
            if (!stream.vids.empty()) {
                pass.vid = stream.vids[0];
                pass.ssrc = stream.ssrc;
                // The interval is fetched only where it will be added to a VID below, and outside
                // m_mutex, since it comes from the stream's own statistics.
                pass.interval = stream.stats->GetIntervalStats(nowMs);
                vidPasses.push_back(pass);
            }
        }
        account(*stream.stats);
    }

    const std::scoped_lock lock(m_mutex);
    for (const VidPass& pass : vidPasses) {
        m_vidStats.NotifyLocalCurrentSourceInfo(pass.vid, pass.ssrc, pass.interval.did);
        CLocalVidSourceStats& source = m_vidStats.Local(pass.vid);
        const SendIntervalStats& interval = pass.interval;
        // Without a remote report these fields return to 0 and do not keep the value of an earlier
        // pass.
        source.lossFraction = pass.hasReport ? pass.report.lossFraction : 0;
        source.jitterMs = pass.hasReport ? pass.report.jitterMs : 0;
        source.rtt = pass.hasReport ? pass.report.rttMs : 0;
        // Per-interval amounts are added up, while rates, delays and the other momentary values
        // replace the last ones.
        source.packets += interval.packets;
        source.failedSends += interval.failedSends;
        source.octets += interval.octets;
        source.sentBitRate = interval.sentBitRate;
        source.inputBitRate = interval.inputBitRate;
        source.targetBandwidth = interval.targetBandwidth;
        source.sendingControlDrops += interval.sendingControlDrops;
        source.droppedFrames += interval.droppedFrames;
        source.frames += interval.frames;
        source.maxBufferedTime = interval.lastMaxBufferedTime;
        source.captureToSendDelay = interval.captureToSendDelay;
        source.frameRate = interval.frameRate;
        source.frameSendTime = interval.lastMaxFrameSendTime;
        source.frameIsIdr = interval.lastMaxFrameIsIdr;
    }
    m_block.maxBufferedTime = maxBuffered;
    // Every reporting stream weighs the same whatever its traffic: fractions of 0.02 and 0.04 give
    // 0.03.
    m_block.sendLossFraction = reports == 0 ? 0 : static_cast<float>(lossSum / reports);
    m_block.sendJitterMs = reports == 0 ? 0 : static_cast<uint32_t>(jitterSum / reports);
}

bool CStreamMonitor::OnReportBlock(uint32_t ssrc, uint32_t lsr, uint32_t dlsr, uint32_t jitter, float lossFraction,
                                   uint32_t nowMs, const IMonitoredStreams& streams, uint32_t& rttMs)
{
    // The result tells whether the SSRC is known, not whether a round trip could be computed. For
    // an unknown SSRC, `rttMs` is left as the caller set it.
    if (const auto stream = streams.FindLocalStream(ssrc)) {
        stream->OnReportBlock(lsr, dlsr, jitter, lossFraction, nowMs, rttMs);
        return true;
    }
    const std::scoped_lock lock(m_sendMapMutex);
    const auto found = m_sendMap.find(ssrc);
    if (found == m_sendMap.end())
        return false;
    found->second->OnReportBlock(lsr, dlsr, jitter, lossFraction, nowMs, rttMs);
    return true;
}

void CStreamMonitor::NotifySRPacketRecv(uint32_t ssrc, NTPTimestamp ntp, uint32_t rtpTimestamp, uint32_t nowMs,
                                        const IMonitoredStreams& streams)
{
    if (const auto stream = streams.FindRemoteStream(ssrc)) {
        stream->NotifySRPacketRecv(ntp, rtpTimestamp, nowMs);
        return;
    }
    const std::scoped_lock lock(m_recvMapMutex);
    // A sender report alone is enough to create an entry, which may evict another one and which
    // later times out like any other.
    GetOrCreateRecvStats(ssrc, nowMs)->NotifySRPacketRecv(ntp, rtpTimestamp, nowMs);
}

void CStreamMonitor::UpdateCName(uint32_t ssrc, const std::string& cname, uint32_t nowMs,
                                 const IMonitoredStreams& streams)
{
    // Unlike a sender report, a CNAME for an unknown SSRC is dropped and creates no entry.
    if (const auto stats = FindRecvStats(ssrc, streams))
        stats->UpdateCName(ssrc, cname, nowMs);
}

Result CStreamMonitor::GetRemoteCName(uint32_t ssrc, std::span<char, kCNameBufferBytes> buffer,
                                      const IMonitoredStreams& streams)
{
    const auto stats = FindRecvStats(ssrc, streams);
    if (stats == nullptr) {
        buffer[0] = '\0';
        return QRTP_ERR_NO_CNAME;
    }
    const std::string cname = stats->GetCName();
    // The terminating zero needs a byte too, so the longest name that fits is kCNameBufferBytes -
    // 1. A longer one leaves the buffer unchanged, whereas an unknown SSRC empties it; an empty
    // name is returned as success.
    if (cname.size() >= kCNameBufferBytes)
        return QRTP_ERR_CNAME_TOO_LONG;
    std::memcpy(buffer.data(), cname.c_str(), cname.size() + 1);
    return QRTP_ERR_NOERR;
}

void CStreamMonitor::NotifyE2EDRTCPReportRecv(const std::vector<RTCPFeedbackE2EDInfo>& reports,
                                              const E2EDClientInfo& client, const IMonitoredStreams& streams)
{
    for (const RTCPFeedbackE2EDInfo& report : reports) {
        const auto stream = streams.FindRemoteStream(report.ssrc);
        if (stream == nullptr) {
            QRTP_WARN_PLAIN_EVERY(kE2EDTracePeriod,
                                  "CStreamMonitor::NotifyE2EDRTCPReportRecv e2ed, stream not found for ssrc "
                                      << report.ssrc);
            // One unknown SSRC does not stop the remaining reports from being handled.
            continue;
        }
        uint8_t vid = 0;
        // Asked before m_mutex is taken, because a stream's lock comes before the session block's.
        const bool hasVid = stream->GetFirstVid(vid);
        uint32_t recvRttMs = 0;
        {
            // Covers the VID record and the round trip only, and is released before the stream is
            // notified below.
            const std::scoped_lock lock(m_mutex);
            if (hasVid)
                m_vidStats.Remote(vid).NotifyE2EDRTCPReportRecv(report, client);
            recvRttMs = m_block.recentRecvRtt.rttMs;
        }
        stream->NotifyE2EDRTCPReportRecv(report, client, static_cast<uint16_t>(recvRttMs));
    }
}

void CStreamMonitor::UpdateClockRate(uint32_t ssrc, uint32_t clockRateHz, uint32_t direction)
{
    if (direction == kSendDirection) {
        const std::scoped_lock lock(m_sendMapMutex);
        // Looks without inserting: an SSRC absent from the chosen map is passed over, and session
        // streams are not consulted.
        if (const auto found = m_sendMap.find(ssrc); found != m_sendMap.end())
            found->second->UpdateClockRate(clockRateHz);
    } else if (direction == kRecvDirection) {
        const std::scoped_lock lock(m_recvMapMutex);
        if (const auto found = m_recvMap.find(ssrc); found != m_recvMap.end())
            found->second->UpdateClockRate(clockRateHz);
    } else {
        QRTP_ERROR_PLAIN("CStreamMonitor::UpdateClockRate: cannot find RTP stream with SSRC = " << ssrc);
    }
}

void CStreamMonitor::RemoveRecvStats(uint32_t ssrc)
{
    const std::scoped_lock lock(m_recvMapMutex);
    // Does nothing for an unknown SSRC. A later packet from the same SSRC starts again with fresh
    // statistics.
    m_recvMap.erase(ssrc);
}

size_t CStreamMonitor::RecvEntryCount()
{
    const std::scoped_lock lock(m_recvMapMutex);
    return m_recvMap.size();
}

bool CStreamMonitor::IsSendStreamKnown(uint32_t ssrc, const IMonitoredStreams& streams)
{
    if (streams.FindLocalStream(ssrc) != nullptr)
        return true;
    const std::scoped_lock lock(m_sendMapMutex);
    // contains, unlike the subscript, does not leave an empty entry behind for an SSRC that was
    // merely asked about.
    return m_sendMap.contains(ssrc);
}

} // namespace qrtp
