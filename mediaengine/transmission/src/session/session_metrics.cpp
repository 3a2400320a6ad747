/*
 * Keeps the worst network figures of each second, one block for sending and one for receiving, and
 * builds the session statistics from them. An arriving record first clears a block that is too
 * old, then rolls it if a new second has begun, and is then folded into the current part; readers
 * take the last part, a second that has already been rolled. The residual loss after FEC comes
 * separately and ages by its own time stamp. One mutex guards both blocks and that stamp. A timer
 * independently reports SRTP failures when their count changes.
 */
#include "session/session_metrics.h"

#include "base/trace.h"
#include "context/bandwidth_shares.h"
#include "context/session_context.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_decoder_manager.h"
#include "resilience/saturate.h"
#include "rtcp/rtcp_handler.h"
#include "session/session_bandwidth.h"
#include "util/clock.h"

#include <algorithm>
#include <utility>

namespace qrtp {
namespace {

constexpr uint32_t kStatsFailureTracePeriod = 500;
/// What a stale send block says that FEC left of the loss: all of it.
constexpr float kNoResidualKnown = 1.0F;

uint32_t Bits(uint32_t bytesPerSecond)
{
    // The product is formed as a double because it can exceed 32 bits: 600,000,000 bytes per
    // second is 4,800,000,000 bits, which is capped at 4,294,967,295 instead of wrapping.
    return rova::SaturateTo<uint32_t>(static_cast<double>(bytesPerSecond) * 8);
}

/// Ticks compared across the wrap: how far `nowMs` lies after `thenMs`.
int32_t MsSince(uint32_t nowMs, uint32_t thenMs)
{
    // With then = 4294967290 and now = 5 the result is 11; with the two swapped it is -11. This
    // holds while the ticks lie less than 2^31 ms, about 24 days, apart.
    return static_cast<int32_t>(nowMs - thenMs);
}

uint32_t SecondStartMs(uint32_t second)
{
    // Cannot overflow for a second that came from dividing a 32-bit tick by kMsPerSecond, as
    // RollLocked does.
    return second * kMsPerSecond;
}

} // namespace

// The bandwidth object cannot be copied and is only referred to, so it must outlive this one.
CSessionMetrics::CSessionMetrics(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context,
                                 std::shared_ptr<CRTCPHandler> rtcpHandler, const CSessionBandwidth& bandwidth,
                                 Hooks hooks)
    : CPartKey(owner),
      m_context(std::move(context)),
      m_rtcpHandler(std::move(rtcpHandler)),
      m_bandwidth(bandwidth),
      m_hooks(std::move(hooks))
{}

CSessionMetrics::~CSessionMetrics()
{
    // The timer's callback uses this object, so it has to stop before the members go.
    StopTimer();
}

void CSessionMetrics::StartTimer()
{
    m_countor.Start(true);
}

Result CSessionMetrics::StopTimer()
{
    // The destructor calls this too, so it may run a second time, or without StartTimer having
    // run.
    return m_countor.Stop(false);
}

void CSessionMetrics::CRTPStatisticsCountor::OnTimer(CCmTimerWrapperID* timer)
{
    if (IsOwnTimer(timer))
        m_metrics.DumpSrtpStatistics();
}

// Compares the sum of the eight failure counters with the sum at the last warning, so a steady
// count stays quiet. Going from 3 to 4 gives one warning with all the counters; further ticks at 4
// give none.
void CSessionMetrics::DumpSrtpStatistics()
{
    const SRTPFailureCounters counters = m_context->GetCryptoSuite().GetStatistics()->Snapshot();
    const uint32_t sum = counters.rtpAuthFail + counters.rtcpAuthFail + counters.rtpReplay + counters.rtcpReplay +
                         counters.rtpCipherFail + counters.rtcpCipherFail + counters.rtpUnknownFail +
                         counters.rtcpUnknownFail;
    if (sum == m_lastSrtpFailureSum)
        return;
    QRTP_WARN("DumpSrtpStatistics: rtpAuthFail="
              << counters.rtpAuthFail << ", rtcpAuthFail=" << counters.rtcpAuthFail
              << ", rtpCipherFail=" << counters.rtpCipherFail << ", rtcpCipherFail=" << counters.rtcpCipherFail
              << ", rtpReplay=" << counters.rtpReplay << ", rtcpReplay=" << counters.rtcpReplay
              << ", rtpUnknownFail=" << counters.rtpUnknownFail << ", rtcpUnknownFail=" << counters.rtcpUnknownFail);
    m_lastSrtpFailureSum = sum;
}

bool CSessionMetrics::IsStale(const Block& block, uint32_t nowMs)
{
    // Second 0 marks a block that has not been rolled yet. Age counts from the start of the
    // block's second, not from its latest record: a record at 5900 ms is dated 5000.
    return block.currentSecond == 0 || MsSince(nowMs, SecondStartMs(block.currentSecond)) > int32_t{kMetricsLifetimeMs};
}

// The caller holds m_metricsMutex. Leaves currentSecond alone, so a cleared block still counts as
// stale until RollLocked gives it a new second.
void CSessionMetrics::ClearStaleLocked(Block& block, bool sendBlock, uint32_t nowMs) const
{
    if (IsStale(block, nowMs)) {
        block.last = {};
        block.current = {};
        if (sendBlock)
            block.last.fourth = kNoResidualKnown;
    }
    // Feedback can expire while send records keep coming, hence its own test. Only the current
    // part changes; the last part takes the value over at the next roll.
    if (sendBlock && (m_fecFeedbackMs == 0 || MsSince(nowMs, m_fecFeedbackMs) > int32_t{kMetricsLifetimeMs}))
        block.current.fourth = kNoResidualKnown;
}

// The caller holds m_metricsMutex. Rolling happens on arrival, not by a clock, so the last part is
// the latest earlier second that had records: after records in seconds 5 and 7, it holds second 5.
void CSessionMetrics::RollLocked(Block& block, bool sendBlock, uint32_t nowMs)
{
    const uint32_t second = nowMs / kMsPerSecond;
    if (block.currentSecond != 0 && block.currentSecond == second)
        return;
    block.last = block.current;
    block.currentSecond = second;
    // The residual loss is FEC feedback's, which arrives on its own clock.
    const float fourth = sendBlock ? block.current.fourth : 0;
    // The minimum starts at the largest value and the maxima at 0, so the first record of the
    // second replaces them. A rate still at kNoMinimum tells readers that none was measured.
    block.current = {kNoMinimum, 0, 0, fourth, 0};
}

void CSessionMetrics::OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs)
{
    const std::scoped_lock lock(m_metricsMutex);
    // Must come before the roll. The roll would otherwise move outdated figures into the last part
    // and stamp the block with the present second, which makes them look fresh.
    ClearStaleLocked(m_recv, false, nowMs);
    RollLocked(m_recv, false, nowMs);
    Part& current = m_recv.current;
    current.minRate = std::min(current.minRate, metrics.receiveRate);
    current.maxDelayMs = std::max(current.maxDelayMs, metrics.qdelay / qqos::NetworkMetricsRecord::kUnitsPerMs);
    current.maxLossRatio = std::max(current.maxLossRatio, metrics.lossRatio);
    // In the receive block the fourth word is the second's highest extraMetric; in the send block
    // it is the residual loss.
    current.fourth = std::max(current.fourth, metrics.extraMetric);
}

// Works like the receive side but keeps the round trip and leaves the fourth word alone, since
// OnRecvFecFeedback owns it there.
void CSessionMetrics::OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs)
{
    const std::scoped_lock lock(m_metricsMutex);
    ClearStaleLocked(m_send, true, nowMs);
    RollLocked(m_send, true, nowMs);
    Part& current = m_send.current;
    current.minRate = std::min(current.minRate, metrics.receiveRate);
    current.maxDelayMs = std::max(current.maxDelayMs, metrics.qdelay / qqos::NetworkMetricsRecord::kUnitsPerMs);
    current.maxLossRatio = std::max(current.maxLossRatio, metrics.lossRatio);
    current.maxRttMs = std::max(current.maxRttMs, metrics.rtt / qqos::NetworkMetricsRecord::kUnitsPerMs);
}

void CSessionMetrics::OnRecvFecFeedback(uint32_t ssrc, const rova::FecFeedbackReport& report, uint32_t nowMs)
{
    // Without an encoder manager, or when it does not accept the report, neither the residual loss
    // nor its time stamp changes.
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    if (fec == nullptr || !fec->UpdateFecFeedback(ssrc, report))
        return;
    const auto residual = static_cast<float>(rova::FecFeedbackReport::LossFraction(report.afterLoss));
    QRTP_VERBOSE_PLAIN("CRTPSessionBase::OnRecvFecFeedback: residualLoss=" << residual << QRTP_THIS);
    const std::scoped_lock lock(m_metricsMutex);
    // The newest report replaces the former one; no maximum is kept. Readers see it once a later
    // send record rolls the block: feedback at 5300 ms shows from the first record of second 6.
    m_send.current.fourth = residual;
    m_fecFeedbackMs = nowMs;
}

// Fails unless both directions are recent, and then leaves both summaries untouched. It clears
// nothing itself, so it can be const.
Result CSessionMetrics::GetNetworkMetrics(SendMetricsSummary& send, RecvMetricsSummary& recv, uint32_t nowMs) const
{
    const std::scoped_lock lock(m_metricsMutex);
    const auto tooOld = [nowMs](const Block& block) {
        // The difference is unsigned here, unlike in IsStale: a nowMs that lies before the block's
        // second wraps to a huge age and also counts as too old.
        return nowMs - SecondStartMs(block.currentSecond) > kMetricsLifetimeMs;
    };
    if (tooOld(m_send) || tooOld(m_recv))
        return QRTP_ERR_FAILED;
    const Part& sent = m_send.last;
    // Without a measured rate the caller's rateBps keeps its former value.
    if (sent.minRate != kNoMinimum)
        send.rateBps = Bits(sent.minRate);
    // Queuing delay is bounded by the round trip: 120 ms of delay with a round trip of 80 ms gives
    // 80.
    send.delayMs = std::min(sent.maxRttMs, sent.maxDelayMs);
    send.lossRatio = sent.maxLossRatio;
    // Never more than the raw loss. Raw 0.10 with residual 0.02 gives 0.02; with the 1.0 that
    // stands for no known residual it stays 0.10.
    send.effectiveLossRatio = std::min(sent.maxLossRatio, sent.fourth);
    send.rttMs = sent.maxRttMs;
    const Part& received = m_recv.last;
    if (received.minRate != kNoMinimum)
        recv.rateBps = Bits(received.minRate);
    recv.delayMs = received.maxDelayMs;
    recv.lossRatio = received.maxLossRatio;
    recv.extraMetric = received.fourth;
    return QRTP_ERR_NOERR;
}

bool CSessionMetrics::GetTimeSyncInfo(TimeSyncInfo& info, uint32_t nowMs) const
{
    SendMetricsSummary send;
    RecvMetricsSummary recv;
    // A stale block in either direction fails the whole call and leaves info as it was.
    if (GetNetworkMetrics(send, recv, nowMs) != QRTP_ERR_NOERR)
        return false;
    info.sendLossRatio = send.lossRatio;
    info.recvLossRatio = recv.lossRatio;
    info.rttMs = send.rttMs;
    info.tick = nowMs;
    return true;
}

bool CSessionMetrics::GetRecvLossRatio(float& ratio) const
{
    const std::scoped_lock lock(m_metricsMutex);
    // Looks only at the receive block, so it can succeed where GetNetworkMetrics fails because of
    // old send figures. On false, ratio is unchanged.
    if (IsStale(m_recv, NowMs()))
        return false;
    ratio = m_recv.last.maxLossRatio;
    return true;
}

Result CSessionMetrics::GetSessionStatsImp(RTPSessionStats& stats)
{
    // A missing hook counts as running.
    if (m_hooks.isRunning && !m_hooks.isRunning())
        return QRTP_ERR_WRONG_STATE;
    if (m_rtcpHandler == nullptr) {
        QRTP_WARN("GetSessionStatsImp: rtcpHandler is NULL. ");
        return QRTP_ERR_NO_OBJECT;
    }
    // Has to precede the Fill calls: FillRecvFields reads recvRtt from this same structure. On
    // failure none of the fields below are filled.
    if (const Result result = m_rtcpHandler->GetSessionStats(stats); result != QRTP_ERR_NOERR) {
        QRTP_ERROR_EVERY(kStatsFailureTracePeriod, "GetSessionStatsImp: get session stats error, ret = " << result);
        return result;
    }
    Part sent;
    Part received;
    {
        const uint32_t nowMs = NowMs();
        const std::scoped_lock lock(m_metricsMutex);
        // Old figures are dropped here rather than reported, and the call still succeeds, unlike
        // GetNetworkMetrics. The parts are copied so that the Fill calls, which reach into the
        // context and the bandwidth object, run without the metrics mutex.
        ClearStaleLocked(m_send, true, nowMs);
        ClearStaleLocked(m_recv, false, nowMs);
        sent = m_send.last;
        received = m_recv.last;
    }
    FillSendFields(stats.send, sent);
    FillRecvFields(stats.recv, received);
    FillBandwidthFields(stats.send);
    FillResilienceFields(stats);
    m_context->GetSecurityConfiguration(stats.security);
    TraceStatistics(stats);
    return QRTP_ERR_NOERR;
}

void CSessionMetrics::FillSendFields(RTPSessionSendStats& send, const Part& last) const
{
    if (last.minRate != kNoMinimum)
        send.networkBitRate = Bits(last.minRate);
    send.networkDelayMs = std::min(last.maxDelayMs, last.maxRttMs);
    send.networkLossRatio = last.maxLossRatio;
    send.effectiveLossRatio = std::min(last.maxLossRatio, last.fourth);
    send.networkRttMs = last.maxRttMs;
}

// A recvRtt of 40 with a measured delay of 90 gives 40; a recvRtt of 0 means unknown and gives 90.
void CSessionMetrics::FillRecvFields(RTPSessionRecvStats& recv, const Part& last) const
{
    if (last.minRate != kNoMinimum)
        recv.networkBitRate = Bits(last.minRate);
    // The RTCP round trip, when it is known and shorter, bounds what queuing alone measured.
    recv.networkDelayMs = recv.recvRtt != 0 && recv.recvRtt < last.maxDelayMs ? recv.recvRtt : last.maxDelayMs;
    recv.networkLossRatio = last.maxLossRatio;
    recv.networkExtraMetric = last.fourth;
}

void CSessionMetrics::FillBandwidthFields(RTPSessionSendStats& send) const
{
    const CSessionBandwidth::Summary bandwidth = m_bandwidth.GetSummary();
    send.minSessionBitRate = Bits(m_context->GetOutboundConfig().GetMinSessionBandwidth());
    // Passed through Bits, the marker for no finished second would show as the largest 32-bit
    // rate, so 0 is reported instead.
    send.minEvaluatedBitRate =
        bandwidth.lastSecondMinEvaluated == CSessionBandwidth::kNoMinimum ? 0 : Bits(bandwidth.lastSecondMinEvaluated);
    send.minAllocationRatio = bandwidth.lastSecondMinRatio;
    send.fecBitRateLimit = Bits(CalcFecBandwidth(*m_context, 0));
    send.rtxBitRateLimit = Bits(CalcRtxBandwidth(*m_context, 0));
}

void CSessionMetrics::FillResilienceFields(RTPSessionStats& stats) const
{
    const COutboundConfig& outbound = m_context->GetOutboundConfig();
    const CInboundConfig& inbound = m_context->GetInboundConfig();
    const bool fecOn = m_context->IsFecEnabled();
    const bool rtxOn = m_context->IsRtxEnabled();
    // Each flag needs both the feature switched on and the manager of that direction, so FEC can
    // show as enabled for sending and not for receiving.
    stats.send.fecSendEnabled = outbound.GetRovaEncoderManager() != nullptr && fecOn;
    stats.recv.fecRecvEnabled = inbound.GetRovaDecoderManager() != nullptr && fecOn;
    stats.send.rtxSendEnabled = outbound.GetRTXEncoderManager() != nullptr && rtxOn;
    stats.recv.rtxRecvEnabled = inbound.GetRTXDecoderManager() != nullptr && rtxOn;
    stats.recv.lastRtxDelayMs = GetLastRtxDelay();
    GetRtxReceiveCounters(stats.recv.nackCollections, stats.recv.ignoredSingleLosses);
}

uint32_t CSessionMetrics::GetLastRtxDelay() const
{
    const auto rtx = m_context->GetInboundConfig().GetRTXDecoderManager();
    // A result of 0 may therefore also mean that there is no RTX decoder manager.
    return rtx != nullptr ? rtx->GetLastRtxDelay() : 0;
}

void CSessionMetrics::GetRtxReceiveCounters(uint32_t& nackCollections, uint32_t& ignoredSingleLosses) const
{
    // Zeroed first so that both outputs are defined when there is no manager to fill them.
    nackCollections = 0;
    ignoredSingleLosses = 0;
    if (const auto rtx = m_context->GetInboundConfig().GetRTXDecoderManager())
        rtx->GetNackStats(nackCollections, ignoredSingleLosses);
}

// None of the values traced here are written by the Fill methods, so a change to the per-second
// figures does not show in these lines.
void CSessionMetrics::TraceStatistics(const RTPSessionStats& stats) const
{
    const RTPSessionSendStats& send = stats.send;
    const RTPSessionRecvStats& recv = stats.recv;
    QRTP_VERBOSE_PLAIN("Send Media Statistics : lossRatio="
                       << send.lossRatio << ", jitter=" << send.jitter << ", sentBytes=" << send.sentBytes
                       << ", sentPackets=" << send.sentPackets << ", sentFailures=" << send.sentFailures
                       << ", fecSentBytes=" << send.fecSentBytes << ", fecSentPackets=" << send.fecSentPackets
                       << ", sentBitRate=" << send.sentBitRate << ", fecSentBitRate=" << send.fecSentBitRate
                       << ", rrTimeWindowMs=" << send.rrTimeWindowMs << QRTP_THIS);
    QRTP_VERBOSE("Received Media Statistics 1: lossRatio="
                 << recv.lossRatio << ", jitter=" << recv.jitter << ", recvBytes=" << recv.recvBytes
                 << ", recvPackets=" << recv.recvPackets << ", fecRecvBytes=" << recv.fecRecvBytes
                 << ", fecRecvPackets=" << recv.fecRecvPackets << ", recvBitRate=" << recv.recvBitRate
                 << ", fecrecvBitRate=" << recv.fecrecvBitRate);
    QRTP_VERBOSE("Received Media Statistics 2: outOfOrderCount="
                 << recv.outOfOrderCount << ", duplicateCount=" << recv.duplicateCount << ", lostCount="
                 << recv.lostCount << ", errorCount=" << recv.errorCount << ", rrTimeWindowMs=" << recv.rrTimeWindowMs);
    QRTP_VERBOSE("Received Media Statistics 3: FECRecoveredPackets="
                 << recv.FECRecoveredPackets << ", ResidualLoss=" << recv.ResidualLoss
                 << ", processedPackageCount=" << recv.processedPackageCount << ", RTPDropRatio=" << recv.RTPDropRatio);
}

} // namespace qrtp
