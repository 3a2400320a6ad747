/*
 * Keeps the running statistics of one sent SSRC and turns them into sender reports. Each sent
 * packet updates totals, rate windows and the timing pair of capture tick and local tick.
 * BuildSenderInfo extrapolates from that pair, remembers the report in a history and closes the
 * interval; OnReportBlock later looks the report up there to get the round trip. Methods ending in
 * Locked expect m_mutex to be held already, because the mutex is not recursive.
 */
#include "rtcp/stats/send_stream_stats.h"

#include "base/ntp_timestamp.h"
#include "base/trace.h"
#include "resilience/saturate.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr uint32_t kMsPerSecondU = 1000;
constexpr double kFractionPerSecond = 4294967296.0;
constexpr uint32_t kBitsPerByte = 8;

} // namespace

// Multiplies in 64 bits, so the product cannot wrap before it is capped: 600,000,000 bytes per
// second would be 4,800,000,000 bits and gives UINT32_MAX.
uint32_t TargetBitRateOf(uint32_t bytesPerSecond)
{
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{bytesPerSecond} * kBitsPerByte, UINT32_MAX));
}

void CSendStreamStats::NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t nowMs, bool failed)
{
    const std::scoped_lock lock(m_mutex);
    m_did = info.did;
    m_ssrc = info.ssrc;
    // A failed send leaves the timing, the windows and m_packetsSinceReport alone, so a sender
    // report rests on packets that were sent and failures by themselves do not cause one.
    if (failed) {
        ++m_failedSends.total;
        return;
    }
    // Tested before the total is incremented: the first packet that was sent decides whether the
    // stream counts as FEC or RTX.
    if (m_packetsSent.total == 0) {
        m_streamIsFec = info.isFec;
        m_streamIsRtx = info.isRtx;
    }
    m_lastSendTick = info.sendTick;
    m_octetsSent.total += info.length;
    ++m_packetsSent.total;
    ++m_packetsSinceReport;
    m_lastSeq = info.sequence;
    m_timeCalculator.UpdateClockRate(info.clockRate);
    m_sentWindow.AddData(info.length, nowMs);
    m_lastCaptureTick = info.captureTick;
    m_lastRtpTimestamp = info.rtpTimestamp;
    m_lastPacketTick = nowMs;
    // The flag changes only together with the maximum, so it describes the slowest frame of the
    // open interval; on a tie the earlier frame stays.
    if (info.frameSendTime > m_maxFrameSendTime) {
        m_maxFrameSendTime = info.frameSendTime;
        m_maxFrameIsIdr = info.frameIsIdr;
    }
    // A zero in either field counts as no timing, and the conversion base of an earlier packet
    // stays in force.
    if (info.captureTick != 0 && info.rtpTimestamp != 0) {
        m_timeCalculator.ResetConvertBase(info.captureTick, info.rtpTimestamp);
    } else {
        QRTP_VERBOSE_PLAIN("CSendStreamStats::NotifyRTPPacketSent SSRC="
                           << info.ssrc << ", captureTick=" << info.captureTick << ", rtptime=" << info.rtpTimestamp
                           << QRTP_THIS);
    }
}

// Returns 1 with the entry untouched when no packet was sent since the interval last closed.
// Otherwise it closes the interval itself, so a second call without a new packet in between
// returns 1.
int32_t CSendStreamStats::BuildSenderInfo(uint32_t nowMs, SenderInfoEntry& entry)
{
    const std::scoped_lock lock(m_mutex);
    if (m_packetsSinceReport == 0)
        return 1;
    // On the capture time line, which the RTP timestamps follow.
    const uint32_t captureMs = nowMs - m_lastPacketTick + m_lastCaptureTick;
    // With the last packet sent at 10480 and captured at 10400, a report at 10500 gets capture
    // time 10420: 10 seconds and a fraction of 0.42 * 2^32, which is 1803886264.
    entry.ntpSeconds = captureMs / kMsPerSecondU;
    entry.ntpFraction =
        static_cast<uint32_t>(static_cast<double>(captureMs % kMsPerSecondU) / kMsPerSecondU * kFractionPerSecond);
    entry.rtpTimestamp = m_timeCalculator.ConvertTickToRTPTime(captureMs, true);
    // A receiver echoes the middle 32 bits of the NTP time as LSR, so the report is stored under
    // that value. The tick beside it is the local send time and not the capture time, since
    // OnReportBlock measures the round trip against local time.
    m_srHistory.Add(NTPTimestamp{entry.ntpSeconds, entry.ntpFraction}.Middle32(), nowMs);
    entry.packetCount = m_packetsSent.total;
    entry.octetCount = m_octetsSent.total;
    UpdateIntervalLocked();
    return 0;
}

// Freezes the open interval for the getters and starts the next one. A total of 150 that stood at
// 100 at the last close gives an interval of 50; the unsigned difference holds even when the total
// wrapped.
void CSendStreamStats::UpdateIntervalLocked()
{
    for (IntervalCount* count :
         {&m_packetsSent, &m_failedSends, &m_octetsSent, &m_sendingControlDrops, &m_droppedFrames, &m_framesSent})
        count->Close();
    m_lastMaxBufferedTime = m_maxBufferedTime;
    m_lastMaxFrameSendTime = m_maxFrameSendTime;
    m_lastMaxFrameIsIdr = m_maxFrameIsIdr;
    // Maxima have no running total to subtract from, so they start again at 0 once they are
    // copied.
    m_maxBufferedTime = m_maxFrameSendTime = 0;
    m_maxFrameIsIdr = false;
    m_packetsSinceReport = 0;
}

// This also clears m_packetsSinceReport, so BuildSenderInfo has nothing to report until another
// packet is sent.
void CSendStreamStats::UpdateInterval()
{
    const std::scoped_lock lock(m_mutex);
    UpdateIntervalLocked();
}

void CSendStreamStats::OnReportBlock(uint32_t lsr, uint32_t dlsr, uint32_t jitter, float lossFraction, uint32_t nowMs,
                                     uint32_t& rttMs)
{
    const std::scoped_lock lock(m_mutex);
    m_hasReport = true;
    m_remoteJitter = jitter;
    m_remoteLossFraction = lossFraction;
    // CalcRTT can give a negative value, which is raised to 0 before the cast; otherwise it would
    // turn into a huge unsigned round trip.
    m_rttMs = static_cast<uint32_t>(std::max(CalcRTT(m_srHistory, lsr, dlsr, nowMs), 0));
    rttMs = m_rttMs;
}

// The peer reports jitter in RTP timestamp units: 900 at a clock rate of 90000 is 10 ms. Gives 0
// while the clock rate is unknown, which also avoids dividing by zero.
uint32_t CSendStreamStats::RemoteJitterMsLocked() const
{
    const uint32_t clockRate = m_timeCalculator.GetClockRate();
    if (clockRate == 0)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{m_remoteJitter} * kMsPerSecondU / clockRate, UINT32_MAX));
}

bool CSendStreamStats::GetRemoteReport(RemoteReportView& report) const
{
    const std::scoped_lock lock(m_mutex);
    if (!m_hasReport)
        return false;
    report = {m_rttMs, RemoteJitterMsLocked(), m_remoteLossFraction};
    return true;
}

// Counts are totals since the start, rates are taken at nowMs, and the maxima come from the last
// closed interval, so they stay the same between reports.
void CSendStreamStats::GetStats(uint32_t nowMs, LocalVidStatsRecord& record) const
{
    const std::scoped_lock lock(m_mutex);
    record.lossFraction = m_remoteLossFraction;
    record.jitter = RemoteJitterMsLocked();
    record.octetsSent = m_octetsSent.total;
    record.packetsSent = m_packetsSent.total;
    record.failedSends = m_failedSends.total;
    record.sentBitRate = m_sentWindow.GetSpeed(nowMs);
    record.targetBitRate = TargetBitRateOf(m_targetBandwidth);
    record.inputBitRate = m_inputWindow.GetSpeed(nowMs);
    record.sendingControlDrops = m_sendingControlDrops.total;
    record.droppedFrames = m_droppedFrames.total;
    record.framesSent = m_framesSent.total;
    record.maxBufferedTime = m_lastMaxBufferedTime;
    record.maxFrameSendTime = m_lastMaxFrameSendTime;
    record.maxFrameIsIdr = m_lastMaxFrameIsIdr;
    record.frameRate = static_cast<float>(m_frameWindow.GetCount(nowMs));
    record.captureToSendDelay = m_captureToSendDelay;
}

SendIntervalStats CSendStreamStats::GetIntervalStats(uint32_t nowMs) const
{
    const std::scoped_lock lock(m_mutex);
    // Filled by position, so the order must follow the fields of SendIntervalStats; several
    // neighbours share a type, and a swap would compile.
    return {m_did,
            m_packetsSent.interval,
            m_failedSends.interval,
            m_octetsSent.interval,
            m_sendingControlDrops.interval,
            m_droppedFrames.interval,
            m_framesSent.interval,
            m_sentWindow.GetSpeed(nowMs),
            m_inputWindow.GetSpeed(nowMs),
            m_targetBandwidth,
            m_lastMaxBufferedTime,
            m_lastMaxFrameSendTime,
            m_lastMaxFrameIsIdr,
            m_captureToSendDelay,
            static_cast<float>(m_frameWindow.GetCount(nowMs))};
}

void CSendStreamStats::SetCaptureToSendDelay(uint32_t delayMs)
{
    const std::scoped_lock lock(m_mutex);
    m_captureToSendDelay = delayMs;
}

void CSendStreamStats::SetTargetBandwidth(uint32_t bytesPerSecond)
{
    const std::scoped_lock lock(m_mutex);
    m_targetBandwidth = bytesPerSecond;
}

void CSendStreamStats::AddSendingControlDrop()
{
    const std::scoped_lock lock(m_mutex);
    ++m_sendingControlDrops.total;
}

void CSendStreamStats::AddDroppedFrames(uint32_t count)
{
    const std::scoped_lock lock(m_mutex);
    m_droppedFrames.total += count;
}

void CSendStreamStats::UpdateMaxBufferedTime(uint32_t bufferedMs)
{
    const std::scoped_lock lock(m_mutex);
    m_maxBufferedTime = std::max(m_maxBufferedTime, bufferedMs);
}

void CSendStreamStats::OnFrameSent(uint32_t nowMs)
{
    const std::scoped_lock lock(m_mutex);
    ++m_framesSent.total;
    m_frameWindow.AddData(1, nowMs);
}

void CSendStreamStats::AddInputData(uint32_t mediaBytes, uint32_t nowMs)
{
    if (mediaBytes == 0)
        return;
    const std::scoped_lock lock(m_mutex);
    m_inputWindow.AddData(mediaBytes, nowMs);
}

// A stream that has sent nothing never times out. The signed difference survives the wrap of the
// tick: from 4294967290 to 5 is 11 ms. If nowMs lies before the last send, the wait restarts from
// nowMs.
bool CSendStreamStats::IsTimeout(uint32_t nowMs, uint32_t thresholdMs)
{
    const std::scoped_lock lock(m_mutex);
    if (m_lastSendTick == 0)
        return false;
    const auto elapsed = static_cast<int32_t>(nowMs - m_lastSendTick);
    if (elapsed < 0) {
        m_lastSendTick = nowMs;
        return false;
    }
    return static_cast<uint32_t>(elapsed) > thresholdMs;
}

// The expression is evaluated under the lock and returned by value. It must not call a public
// getter, which would lock the same mutex again.
#define QRTP_LOCKED_READ(type, name, expression)                                                                       \
    type CSendStreamStats::name() const                                                                                \
    {                                                                                                                  \
        const std::scoped_lock lock(m_mutex);                                                                          \
        return expression;                                                                                             \
    }

QRTP_LOCKED_READ(uint32_t, GetSsrc, m_ssrc)
QRTP_LOCKED_READ(uint8_t, GetDid, static_cast<uint8_t>(m_did))
QRTP_LOCKED_READ(bool, IsFecStream, m_streamIsFec)
QRTP_LOCKED_READ(bool, IsRtxStream, m_streamIsRtx)
QRTP_LOCKED_READ(uint32_t, GetCaptureToSendDelay, m_captureToSendDelay)
QRTP_LOCKED_READ(uint32_t, GetTargetBandwidth, m_targetBandwidth)
QRTP_LOCKED_READ(float, GetRemoteLossFraction, m_remoteLossFraction)
QRTP_LOCKED_READ(uint32_t, GetRemoteJitterMs, RemoteJitterMsLocked())
QRTP_LOCKED_READ(uint32_t, GetLastMaxBufferedTime, m_lastMaxBufferedTime)
QRTP_LOCKED_READ(uint32_t, GetLastMaxFrameSendTime, m_lastMaxFrameSendTime)
QRTP_LOCKED_READ(bool, GetLastMaxFrameIsIdr, m_lastMaxFrameIsIdr)
QRTP_LOCKED_READ(uint32_t, GetPacketsSent, m_packetsSent.total)
QRTP_LOCKED_READ(uint32_t, GetOctetsSent, m_octetsSent.total)
QRTP_LOCKED_READ(uint32_t, GetFailedSends, m_failedSends.total)
QRTP_LOCKED_READ(uint32_t, GetFramesSent, m_framesSent.total)

#undef QRTP_LOCKED_READ

uint32_t CSendStreamStats::GetInputBitRate(uint32_t nowMs) const
{
    const std::scoped_lock lock(m_mutex);
    return m_inputWindow.GetSpeed(nowMs);
}

uint32_t CSendStreamStats::GetSentBitRate(uint32_t nowMs) const
{
    const std::scoped_lock lock(m_mutex);
    return m_sentWindow.GetSpeed(nowMs);
}

uint32_t CSendStreamStats::GetFrameRate(uint32_t nowMs) const
{
    const std::scoped_lock lock(m_mutex);
    return m_frameWindow.GetCount(nowMs);
}

} // namespace qrtp
