/*
 * Keeps the reception statistics of one incoming RTP stream and turns them into RTCP report
 * blocks, statistics records and single values. Packets enter through NotifyRTPPacketRecv, where
 * repaired ones raise the repair counts and the others also go through the order, jitter and media
 * counting. Sender reports supply the clock base for the jitter and the times for LSR and DLSR.
 * BuildReportBlock measures against the marks left by the previous block, then moves them on and
 * closes the interval that the interval getters give. Helpers whose names end in Locked expect
 * their caller to hold m_mutex.
 */
#include "rtcp/stats/recv_stream_stats.h"

#include "base/trace.h"
#include "resilience/saturate.h"
#include "resilience/sequence.h"
#include "rtcp/stats/stats_listener.h"
#include "rtcp/stats/stream_stats_common.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace qrtp {
namespace {

constexpr const char* kClassName = "CRecvStreamStats";
constexpr uint32_t kSeqRange = 65536;
constexpr uint32_t kCumulativeLostMask = 0x00FFFFFF;
constexpr uint64_t kDlsrUnitsPerSecond = 65536;
constexpr uint64_t kMsPerSecondU = 1000;
constexpr double kJitterHistory = 15;
constexpr double kJitterGain = 0.0625;
constexpr uint32_t kFrameDelayWindowMs = 5000;
constexpr uint32_t kSrErrorTracePeriod = 50;
/// The hop of this client in an end-to-end-delay report.
constexpr int32_t kOwnHopCrossRegion = 2;

/// |a - b| of two 32-bit values whose difference may be anything.
uint32_t Magnitude(int32_t a, int32_t b)
{
    // Subtracted unsigned, since the signed difference could overflow. The result is the shorter
    // way round the 32-bit circle: 2147483647 and -2147483648 are 1 apart.
    const uint32_t difference = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
    return static_cast<int32_t>(difference) < 0 ? 0U - difference : difference;
}

} // namespace

CRecvStreamStats::CRecvStreamStats()
{
    // Room for "0x", two hex digits per byte and the terminator. The address serves as the key
    // until the first packet or a name suffix replaces it.
    std::array<char, 2 + 2 * sizeof(uintptr_t) + 1> address{};
    std::snprintf(address.data(), address.size(), "%#" PRIxPTR, reinterpret_cast<uintptr_t>(this));
    SetObjectKey(kClassName, address.data());
}

void CRecvStreamStats::NotifyRTPPacketRecv(RTPPacketRecvInfo& info, uint32_t nowMs, IStatsListener* monitor,
                                           bool fecForRtx)
{
    const std::scoped_lock lock(m_mutex);
    // A packet that is both recovered and retransmitted counts here once, as recovered, so that
    // the residual loss is not lowered twice for it. The stream totals below count it under both.
    if (info.recovered)
        m_secondLoss.AddRecovered();
    else if (info.retransmitted)
        m_secondLoss.AddRetransmitted();
    else
        m_secondLoss.NotifyPacketRecv(nowMs, info.sequence);

    m_csrcCount = static_cast<uint8_t>(std::min<size_t>(info.csrcs.size(), kMaxCsrcCount));
    std::copy_n(info.csrcs.begin(), m_csrcCount, m_csrcs.begin());

    // Repaired packets stop here and leave the highest sequence, the received count and the jitter
    // alone, so the loss in a report block is the loss before repair. The order and duplicate
    // marks in info are not written for them either.
    if (info.IsRepaired()) {
        m_recoveredCount += info.recovered ? 1 : 0;
        m_retransmittedCount += info.retransmitted ? 1 : 0;
        m_recoveredRetransmissions += info.recovered && info.retransmitted && fecForRtx ? 1 : 0;
        return;
    }
    // The first packet has nothing to be compared with; since it sets m_maxSeq to its own number,
    // the duplicate test would match it against itself.
    if (!m_initialised) {
        TakeFirstPacketLocked(info, monitor);
    } else {
        TestDuplicateLocked(info);
        TestOrderLocked(info);
        UpdateJitterLocked(info, nowMs);
    }
    // Comes after the duplicate test, because this is where the sequence number enters
    // m_seqCounter.
    CountMediaLocked(info, nowMs);
}

// Runs for the first unrepaired packet, and again for the next one after ResetLossStats.
void CRecvStreamStats::TakeFirstPacketLocked(RTPPacketRecvInfo& info, IStatsListener* monitor)
{
    m_initialised = true;
    m_ssrc = info.ssrc;
    // The prior mark is the first number itself, so that this packet counts as expected: from 100
    // to a highest of 109 the first report expects 109 - 100 + 1 = 10.
    m_baseSeq = m_maxSeq = m_priorMaxPlusOne = info.sequence;
    m_timeCalculator.UpdateClockRate(info.clockRate);
    m_duplicateCount = m_outOfOrderCount = m_errorCount = 0;
    m_recoveredCount = m_retransmittedCount = m_recoveredRetransmissions = 0;
    m_lastResidualRatio = 0;
    // The dropped count starts again, and so must its value at the last report block.
    m_droppedCount = m_droppedPrior = 0;
    m_streamIsFec = info.fecFlag;
    m_streamIsRtx = info.rtxFlag;
    m_outOfOrderFlag = m_duplicateFlag = false;
    info.outOfOrder = info.duplicate = false;
    m_burstMetrics.SetListener(monitor);
    // The monitor given with this packet stays in use; those passed with later packets are ignored
    // until a reset, so it has to remain valid while packets arrive.
    m_outOfOrderListener = monitor;
    SetObjectKey(kClassName, std::to_string(m_ssrc));
}

void CRecvStreamStats::TestDuplicateLocked(RTPPacketRecvInfo& info)
{
    // A repeat of the highest number is caught without asking the counter. Duplicates are marked
    // and counted but not discarded: they still reach CountMediaLocked.
    m_duplicateFlag = info.sequence == m_maxSeq || m_seqCounter.HasSeen(info.sequence);
    if (m_duplicateFlag) {
        ++m_duplicateCount;
        ++m_errorCount;
    }
    info.duplicate = m_duplicateFlag;
}

void CRecvStreamStats::TestOrderLocked(RTPPacketRecvInfo& info)
{
    m_outOfOrderFlag = rova::IsOlderSeq(info.sequence, m_maxSeq);
    if (m_outOfOrderFlag) {
        // An older packet that was seen before is both duplicate and out of order, and so adds two
        // to m_errorCount.
        ++m_outOfOrderCount;
        ++m_errorCount;
        // The distance behind the highest number, cut to 16 bits so that it holds across a wrap:
        // highest 3 and sequence 65534 give 5.
        if (m_outOfOrderListener != nullptr)
            m_outOfOrderListener->OnOutOfOrder(static_cast<uint16_t>(m_maxSeq - info.sequence), 0, false, false);
    } else {
        // Not older and yet a smaller number means that the sequence has passed 65535. Going from
        // 65535 to 2 makes the cycle count 1 and the extended highest number 65538.
        if (info.sequence < m_maxSeq)
            ++m_cycles;
        m_maxSeq = info.sequence;
    }
    info.outOfOrder = m_outOfOrderFlag;
}

void CRecvStreamStats::UpdateJitterLocked(const RTPPacketRecvInfo& info, uint32_t nowMs)
{
    // Before a sender report there is no base for converting local ticks to RTP time, so no sample
    // is taken.
    if (info.clockRate == 0 || !m_srReceived || info.timestamp == 0)
        return;
    const uint32_t arrival = m_timeCalculator.ConvertTickToRTPTime(nowMs, true);
    // The transit holds an unknown constant offset between the clocks. Only its change from packet
    // to packet is used, where the offset cancels out.
    const auto transit = static_cast<int32_t>(arrival - info.timestamp);
    // Zero stands for no earlier transit, so the first usable packet only sets the reference.
    if (m_lastTransit != 0) {
        const uint32_t d = Magnitude(transit, m_lastTransit);
        if (const uint32_t clockRate = m_timeCalculator.GetClockRate(); clockRate != 0) {
            // Multiplied in 64 bits, as d times 1000 can exceed 32. A change of 960 units at 48000
            // Hz is 20 ms.
            const uint64_t sampleMs = uint64_t{d} * kMsPerSecondU / clockRate;
            m_maxJitterSample = std::max(m_maxJitterSample, static_cast<double>(sampleMs));
        }
        // The running estimate of RFC 3550, in RTP clock units, moves by a sixteenth of the
        // difference: from 160, a change of 320 gives (160 * 15 + 320) / 16 = 170.
        m_jitter = (m_jitter * kJitterHistory + d) * kJitterGain;
    }
    m_lastTransit = transit;
}

// Late and duplicate packets count here too, so m_received can exceed the span of sequence
// numbers; the loss calculations clamp at zero for that reason.
void CRecvStreamStats::CountMediaLocked(const RTPPacketRecvInfo& info, uint32_t nowMs)
{
    m_seqCounter.Update(info.sequence);
    m_lastRecvTick = nowMs;
    m_bytes += info.length;
    ++m_received;
    m_bytesWindow.AddData(info.length, nowMs);
    m_burstMetrics.NotifyPacketRecv(nowMs, info.sequence);
    m_lossRecorder.NotifyPacketRecv(nowMs, info.sequence);
    m_vidCount = static_cast<uint8_t>(std::min<size_t>(info.vids.size(), kMaxVids));
    std::copy_n(info.vids.begin(), m_vidCount, m_vids.begin());
}

void CRecvStreamStats::NotifySRPacketRecv(NTPTimestamp ntp, uint32_t rtpTimestamp, uint32_t nowMs)
{
    const uint64_t middleMs = ntp.MiddleToMicro().us / kMsPerSecondU;
    const std::scoped_lock lock(m_mutex);
    // A report with both times zero is dropped before it changes any state. One with a single zero
    // is accepted.
    if (rtpTimestamp == 0 && middleMs == 0) {
        QRTP_WARN_EVERY(kSrErrorTracePeriod,
                        "NotifySRPacketRecv, error SR curTick=" << nowMs << ", ntp=" << middleMs << ", ts=" << 0);
        return;
    }
    ++m_srCount;
    if (!m_srReceived)
        QRTP_INFO("NotifySRPacketRecv, curTick=" << nowMs << ", ntp=" << middleMs << ", ts=" << rtpTimestamp);
    m_lastSrNtp = ntp;
    // A sender report also counts as a sign of life, so a stream that sends no media but still
    // reports does not time out.
    m_lastRecvTick = m_lastSrTick = nowMs;
    m_timeCalculator.ResetConvertBase(ntp.ToMs(), rtpTimestamp);
    m_srReceived = true;
}

void CRecvStreamStats::UpdateCName(uint32_t ssrc, const std::string& cname, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    // A changed name is traced and then adopted; the statistics gathered so far go on under it.
    if (!m_cname.empty() && m_cname != cname)
        QRTP_WARN("UpdateCName, SSRC collsion or new user arrived, ssrc=" << ssrc << ", oldCName=" << m_cname
                                                                          << ", newCName=" << cname);
    if (m_cname != cname)
        m_cname = cname;
    m_lastRecvTick = nowMs;
}

void CRecvStreamStats::NotifyE2EDRTCPReportRecv(const RTCPFeedbackE2EDInfo& report, const E2EDClientInfo& client,
                                                uint16_t localRoundTripMs)
{
    // An invalid report leaves the previous one in place.
    if (!report.isValidFeedback)
        return;
    const std::scoped_lock lock(m_mutex);
    m_e2ed.Take(report, client, localRoundTripMs);
}

void E2EDReport::Take(const RTCPFeedbackE2EDInfo& report, const E2EDClientInfo& client, uint16_t localRoundTripMs)
{
    ssrc = report.ssrc;
    csi = report.csi;
    serverCrossDcTimes = report.server_cross_dc_times;
    recvTickMs = report.recvTickMs;
    hops = report.hops;
    // The hop list was just replaced by the report's, so this client's hop appears once, at the
    // end, and does not pile up over reports.
    hops.push_back({0, localRoundTripMs, client.nodeType, kOwnHopCrossRegion, client.location});
}

uint32_t CRecvStreamStats::GetCumulativeLostLocked() const
{
    if (!m_initialised)
        return 0;
    // Expected less received, in signed 64 bits because duplicates can take it below zero. With
    // base 65530, one cycle, highest 5 and 10 received: 65536 + 5 - 65530 - 10 + 1 = 2.
    const int64_t lost = int64_t{m_cycles} * kSeqRange + m_maxSeq - m_baseSeq - m_received + 1;
    return lost < 0 ? 0 : static_cast<uint32_t>(lost) & kCumulativeLostMask;
}

// Gives 0 with the block filled and the interval closed, or 1 when no packet was counted since the
// last block; the block is then untouched and the interval stays open.
int32_t CRecvStreamStats::BuildReportBlock(uint32_t nowMs, ReportBlockInfo& block)
{
    const std::scoped_lock lock(m_mutex);
    // Cut to 16 bits so that the difference holds when the cycle count wraps.
    const uint32_t cyclesAhead = static_cast<uint16_t>(m_cycles - m_cyclesPrior);
    // From a prior mark of 65531 to a highest of 4, one cycle on: 65536 + 4 - 65531 + 1 = 10. When
    // only late packets came, the highest has not moved and the result is 0.
    const uint32_t expectedInterval = ((cyclesAhead << 16U) | m_maxSeq) - m_priorMaxPlusOne + 1;
    const uint32_t receivedInterval = m_received - m_receivedPrior;
    if (receivedInterval == 0)
        return 1;
    // Late and duplicate packets can outnumber the expected ones; that counts as no loss.
    const int64_t lostInterval = std::max<int64_t>(int64_t{expectedInterval} - receivedInterval, 0);

    block.cumulativeLost = GetCumulativeLostLocked();
    // A share in 256ths, rounded down: 2 lost of 10 expected gives 2 * 256 / 10 = 51.
    block.fractionLost = lostInterval != 0 && expectedInterval != 0
                             ? static_cast<uint8_t>(std::min<uint64_t>(
                                   static_cast<uint64_t>(lostInterval) * 256 / expectedInterval, UINT8_MAX))
                             : 0;
    block.lsr = m_lastSrNtp.Middle32();
    // The time since the last sender report in units of 1/65536 s: 1500 ms gives 98304. It is 0
    // without a report, and saturates after 65536 s, a little over 18 hours.
    const uint64_t dlsr = m_lastSrTick == 0 ? 0 : uint64_t{nowMs - m_lastSrTick} * kDlsrUnitsPerSecond / kMsPerSecondU;
    block.dlsr = static_cast<uint32_t>(std::min<uint64_t>(dlsr, UINT32_MAX));
    block.extendedHighestSeq = uint32_t{m_cycles} * kSeqRange + m_maxSeq;
    block.jitter = rova::SaturateTo<uint32_t>(m_jitter);
    // Must come last, as it overwrites the marks that the values above are measured against.
    CloseIntervalLocked();
    return 0;
}

void CRecvStreamStats::CloseIntervalLocked()
{
    constexpr uint16_t kLastSeq = 65535;
    // After 65535 the next expected number is 0 of the following cycle, so the cycle mark moves
    // ahead with it. If the next report has cycle 1 and highest 9, it then expects 10; without the
    // step it would expect 65546.
    m_cyclesPrior = static_cast<uint16_t>(m_cycles + (m_maxSeq == kLastSeq ? 1 : 0));
    m_receivedPrior = m_received;
    m_priorMaxPlusOne = static_cast<uint16_t>(m_maxSeq + 1);
    // Both detectors close together, so their interval values cover the same stretch between two
    // report blocks.
    m_firstLoss.UpdateInterval();
    m_secondLoss.UpdateInterval();
    m_lastLossRatio = m_secondLoss.LossRatio();
    m_lastResidualRatio = m_secondLoss.ResidualRatio();
    m_lastFirstDetectorRatio = m_firstLoss.LossRatio();
    m_droppedInterval = m_droppedCount - m_droppedPrior;
    m_droppedPrior = m_droppedCount;
}

void CRecvStreamStats::ResetLossStats()
{
    const std::scoped_lock lock(m_mutex);
    QRTP_INFO("ResetLossStats called for SSRC=" << m_ssrc);
    // Makes the next unrepaired packet a first packet again, which sets a new base and clears the
    // repair, duplicate, order and dropped counts. Bytes, jitter and the sender report state go
    // on.
    m_initialised = false;
    m_baseSeq = m_maxSeq = m_priorMaxPlusOne = 0;
    m_cycles = m_cyclesPrior = 0;
    m_received = m_receivedPrior = 0;
    m_firstLoss.Reset();
    m_secondLoss.Reset();
}

void CRecvStreamStats::SetNameSuffix(const std::string& suffix)
{
    const std::scoped_lock lock(m_mutex);
    SetObjectKey(std::string(kClassName) + "_" + suffix);
    m_lossRecorder.SetNameSuffix(suffix);
}

void CRecvStreamStats::SetLossRecordCallbacks(CPacketLossRecordController& controller)
{
    // Fetched before locking, so that the controller is not called with m_mutex held.
    auto enabled = controller.GetRecordEnabledCallback();
    auto output = controller.GetRecordOutputCallback();
    const std::scoped_lock lock(m_mutex);
    m_lossRecorder.SetRecordEnabledCallback(std::move(enabled));
    m_lossRecorder.SetRecordOutputCallback(std::move(output));
}

void CRecvStreamStats::UpdateFrameDelay(uint32_t delayMs, bool flag, uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    FrameDelayWindow& window = m_frameDelay;
    if (!window.started) {
        window.started = true;
        window.startMs = nowMs;
    }
    // The count test lets the first sample set both extremes whatever its value. The flag belongs
    // to the largest sample; of equal ones the first keeps it.
    if (window.count == 0 || delayMs > window.maximumMs) {
        window.maximumMs = delayMs;
        window.maximumFlag = flag;
    }
    if (window.count == 0 || delayMs < window.minimumMs)
        window.minimumMs = delayMs;
    ++window.count;
    window.sumMs += delayMs;
    // The window is closed by a sample and not by a timer: the first one at 5000 ms or later still
    // counts in it and then ends it.
    if (nowMs - window.startMs < kFrameDelayWindowMs)
        return;
    // The mean is rounded down: samples of 10, 20 and 25 ms give 55 / 3 = 18.
    m_lastFrameDelay = {static_cast<uint32_t>(window.sumMs / window.count), window.maximumMs, window.minimumMs,
                        window.maximumFlag};
    window = {};
    // The new window starts now and not at its first sample, so a gap in the samples counts
    // towards its 5000 ms.
    window.started = true;
    window.startMs = nowMs;
}

void CRecvStreamStats::SetCaptureDelay(const CaptureDelaySummary& delay)
{
    const std::scoped_lock lock(m_mutex);
    m_captureDelay = delay;
}

void CRecvStreamStats::AddDropped(uint32_t count)
{
    const std::scoped_lock lock(m_mutex);
    m_droppedCount += count;
}

void CRecvStreamStats::NotifyReleasedPacket(uint32_t nowMs, uint16_t seq)
{
    const std::scoped_lock lock(m_mutex);
    // The first detector judges the sequence numbers that the caller releases, while the second
    // judges unrepaired packets as they arrive.
    m_firstLoss.NotifyPacketRecv(nowMs, seq);
}

void CRecvStreamStats::Touch(uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    // Puts off the timeout without counting a packet.
    m_lastRecvTick = nowMs;
}

bool CRecvStreamStats::IsTimeout(uint32_t nowMs, uint32_t thresholdMs)
{
    const std::scoped_lock lock(m_mutex);
    return IsTickTimedOut(m_lastRecvTick, nowMs, thresholdMs);
}

uint32_t CRecvStreamStats::JitterMsLocked() const
{
    return JitterToMs(m_jitter, m_timeCalculator.GetClockRate());
}

bool CRecvStreamStats::GetLastSenderReport(uint32_t& localTickMs, uint32_t& ntpMs) const
{
    const std::scoped_lock lock(m_mutex);
    // Both outputs keep their old values when no sender report was accepted yet.
    if (!m_srReceived)
        return false;
    localTickMs = m_lastSrTick;
    ntpMs = m_lastSrNtp.ToMs();
    return true;
}

uint32_t CRecvStreamStats::ConvertRTPTimeToTick(uint32_t rtpTimestamp)
{
    return m_timeCalculator.ConvertRTPTimeToTick(rtpTimestamp, true);
}

// Totals among these getters are live, while the interval values and the last ratios date from the
// last closed report interval.
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetSsrc, m_ssrc)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetLastRecvTick, m_lastRecvTick)
QRTP_LOCKED_READ(CRecvStreamStats, bool, IsInitialised, m_initialised)
QRTP_LOCKED_READ(CRecvStreamStats, bool, IsFecStream, m_streamIsFec)
QRTP_LOCKED_READ(CRecvStreamStats, bool, IsRtxStream, m_streamIsRtx)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetJitterMs, JitterMsLocked())
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetCumulativeLost, GetCumulativeLostLocked())
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetExpectedPackets,
                 static_cast<uint32_t>(int64_t{m_cycles} * kSeqRange + m_maxSeq - m_baseSeq + 1))
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetReceivedPackets, m_received)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetBytes, m_bytes)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetDuplicates, m_duplicateCount)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetOutOfOrder, m_outOfOrderCount)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetRecovered, m_recoveredCount)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetRetransmitted, m_retransmittedCount)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetRecoveredRetransmissions, m_recoveredRetransmissions)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetDropped, m_droppedCount)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetSenderReports, m_srCount)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetDroppedInterval, m_droppedInterval)
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetLostInterval, m_secondLoss.LostInterval())
QRTP_LOCKED_READ(CRecvStreamStats, uint32_t, GetReceivedInterval, m_secondLoss.ReceivedInterval())
QRTP_LOCKED_READ(CRecvStreamStats, float, GetLastLossRatio, m_lastLossRatio)
QRTP_LOCKED_READ(CRecvStreamStats, float, GetLastResidualRatio, m_lastResidualRatio)
QRTP_LOCKED_READ(CRecvStreamStats, float, GetLastFirstDetectorRatio, m_lastFirstDetectorRatio)
QRTP_LOCKED_READ(CRecvStreamStats, CaptureDelaySummary, GetCaptureDelay, m_captureDelay)
QRTP_LOCKED_READ(CRecvStreamStats, std::string, GetCName, m_cname)
QRTP_LOCKED_READ(CRecvStreamStats, E2EDReport, GetE2EDReport, m_e2ed)
QRTP_LOCKED_READ(CRecvStreamStats, std::vector<uint8_t>, GetVids,
                 std::vector<uint8_t>(m_vids.begin(), m_vids.begin() + m_vidCount))
QRTP_LOCKED_READ(CRecvStreamStats, std::vector<uint32_t>, GetCsrcs,
                 std::vector<uint32_t>(m_csrcs.begin(), m_csrcs.begin() + m_csrcCount))

uint32_t CRecvStreamStats::GetBitRate(uint32_t nowMs) const
{
    const std::scoped_lock lock(m_mutex);
    return m_bytesWindow.GetSpeed(nowMs);
}

uint32_t CRecvStreamStats::GetCumulativeResidualLost(bool firstDetector) const
{
    const std::scoped_lock lock(m_mutex);
    return firstDetector ? m_firstLoss.ResidualTotal() : m_secondLoss.ResidualTotal();
}

uint32_t CRecvStreamStats::GetIntervalLost(bool firstDetector) const
{
    const std::scoped_lock lock(m_mutex);
    // The two sides differ in name only as far as repairs go: this class tells the first detector
    // of none, so its lost count already is its residual, while the second has its repairs
    // subtracted.
    return firstDetector ? m_firstLoss.LostInterval() : m_secondLoss.ResidualInterval();
}

bool CRecvStreamStats::GetFirstVid(uint8_t& vid) const
{
    const std::scoped_lock lock(m_mutex);
    // Without a VID the output is left untouched.
    if (m_vidCount == 0)
        return false;
    vid = m_vids[0];
    return true;
}

FrameDelaySummary CRecvStreamStats::GetFrameDelay() const
{
    const std::scoped_lock lock(m_mutex);
    return FrameDelayLocked();
}

ReportPassValues CRecvStreamStats::GetReportPassValues() const
{
    // One lock for the whole set, so the values belong to the same moment. The VID is copied even
    // when the flag before it says there is none, so the flag has to be checked first.
    const std::scoped_lock lock(m_mutex);
    return {m_streamIsFec,
            m_streamIsRtx,
            m_vidCount != 0,
            m_vids[0],
            m_secondLoss.ReceivedInterval(),
            m_secondLoss.LostInterval(),
            m_secondLoss.ResidualInterval(),
            m_firstLoss.LostInterval(),
            m_droppedInterval,
            m_srCount,
            JitterMsLocked(),
            m_lastLossRatio,
            m_lastResidualRatio,
            m_lastFirstDetectorRatio,
            m_captureDelay,
            FrameDelayLocked()};
}

FrameDelaySummary CRecvStreamStats::FrameDelayLocked() const
{
    // Until a window has closed, or when the closed one had a maximum of 0, the figures of the
    // open window stand in. An open window without samples gives a mean of 0 and avoids the
    // division.
    if (m_lastFrameDelay.maximumMs != 0)
        return m_lastFrameDelay;
    const FrameDelayWindow& open = m_frameDelay;
    return {open.count == 0 ? 0 : static_cast<uint32_t>(open.sumMs / open.count), open.maximumMs, open.minimumMs,
            open.maximumFlag};
}

} // namespace qrtp

namespace qrtp {

void CRecvStreamStats::FillRemoteRecord(RemoteVidStatsRecord& record, uint32_t nowMs) const
{
    const std::scoped_lock lock(m_mutex);
    // The whole array is copied, and slots past csrcCount can hold values of earlier packets;
    // readers must stop at the count.
    std::copy(m_csrcs.begin(), m_csrcs.end(), record.csrcs.begin());
    record.csrcCount = m_csrcCount;
    record.ssrc = m_ssrc;
    record.isVidRecord = false;
    record.lossRatio = m_lastLossRatio;
    // Dropped against received in the last closed interval. If that interval received nothing, the
    // ratio is 0 once the stream has counted packets; before that, the record keeps the value it
    // came with.
    if (const uint32_t received = m_secondLoss.ReceivedInterval(); received != 0)
        record.dropRatio = static_cast<float>(m_droppedInterval) / static_cast<float>(received);
    else if (m_received != 0)
        record.dropRatio = 0;
    record.jitter = JitterMsLocked();
    record.bytes = m_bytes;
    record.packets = m_received;
    // Repaired packets count as dropped, but not as received.
    record.processedPackets = m_received - std::min(m_droppedCount, m_received);
    record.bitRate = m_bytesWindow.GetSpeed(nowMs);
    record.outOfOrder = m_outOfOrderCount;
    record.duplicates = m_duplicateCount;
    record.lost = GetCumulativeLostLocked();
    record.residualLossTotal = m_secondLoss.ResidualTotal();
    record.firstDetectorLossTotal = m_firstLoss.ResidualTotal();
    record.errors = m_outOfOrderCount + m_duplicateCount;
    record.fecRecovered = m_recoveredCount;
    record.senderReports = m_srCount;
    record.recoveredRetransmissions = m_recoveredRetransmissions;
    record.retransmitted = m_retransmittedCount;
    record.residualRatio = m_lastResidualRatio;
    record.vidLossRatio = 0;
    record.vidResidualRatio = 0;
}

} // namespace qrtp
