/*
 * Builds and sends the RTCP that is driven by timers: the regular report compound, FEC feedback
 * and generic NACKs, along with the BYE for streams that end. The report timer collects figures
 * from the stream monitor, appends SR or RR, then XR, then SDES, and sends the compound before it
 * tells the sink of timed-out streams. The XR step shares state with the handling of received XR
 * packets: it stores the reference times sent and answers those received. The NACK timer depends
 * on loss figures recorded elsewhere in the handler, both for whether audio asks at all and for
 * how many copies leave.
 */
#include "base/trace.h"
#include "packet/generic_nack.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/rtx_decoder_manager.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/rtcp_units.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qrtp {
namespace {

constexpr uint32_t kVoipMetricsPeriodMs = 4500;
// A round trip older than this is no longer copied into the VoIP metrics.
constexpr uint32_t kXrRttLifetimeMs = 2500;
/// Audio sends NACKs only this long after network-metric feedback last showed loss.
constexpr uint32_t kAudioNackAfterLossMs = 180000;
/// The peer's loss ratio steers the NACK copies this long.
constexpr uint32_t kLossRatioLifetimeMs = 3000;
// The bound itself counts as low, since NackRepeatCount compares with "greater than".
constexpr float kHighLossRatio = 0.25F;
constexpr uint32_t kExtraNackCopiesUnknownOrHigh = 2;
constexpr uint32_t kExtraNackCopiesLow = 1;
/// DLSR and DLRR count 1/65536 s.
constexpr uint64_t kDelayUnitsPerSecond = 65536;

/// The middle 32 bits of the NTP time that the RRTR carries: the tick as seconds and fraction.
uint32_t TickNtpMiddle(uint32_t nowMs)
{
    // At 2500 ms the seconds are 2 and the fraction is half of 2^32, which gives 2 << 16 | 0x8000.
    // A local tick will do in place of wall-clock time, because the peer only echoes the value.
    const uint32_t seconds = nowMs / kMsPerSecond;
    const auto fraction = static_cast<uint32_t>((static_cast<uint64_t>(nowMs % kMsPerSecond) << 32) / kMsPerSecond);
    return seconds << 16 | fraction >> 16;
}

// 1500 ms become 98304 units. From 65536 seconds on, the result stays at the 32-bit maximum.
uint32_t DelayUnits(uint32_t elapsedMs)
{
    return SaturateToU32(static_cast<uint64_t>(elapsedMs) * kDelayUnitsPerSecond / kMsPerSecond);
}

RTCPReportBlock ToWireBlock(const ReportBlockInfo& info)
{
    RTCPReportBlock block;
    block.ssrc = info.ssrc;
    block.fractionLost = info.fractionLost;
    block.cumulativeLost = info.cumulativeLost;
    block.extendedHighestSeq = info.extendedHighestSeq;
    block.jitter = info.jitter;
    block.lastSr = info.lsr;
    block.delaySinceLastSr = info.dlsr;
    return block;
}

SDESChunk CNameChunk(uint32_t ssrc, const std::string& cname)
{
    return {ssrc, {SDESItem{SDES_CNAME, cname}}};
}

} // namespace

// The round trip is passed to the RTX decoder manager even while the transport type is unknown and
// no report can be made.
void CRTCPHandler::OnReportSchedulerTimer()
{
    if (IsStopped())
        return;
    if (m_session->GetTransportType() != TRANSPORT_TYPE_UNKNOWN)
        OnReportTimer();
    if (const auto rtx = m_session->GetRtxDecoderManager(); rtx != nullptr && m_streamMonitor != nullptr)
        rtx->UpdateRTT(m_streamMonitor->GetRecentRecvRTT(NowMs()));
}

void CRTCPHandler::OnReportTimer()
{
    const uint32_t nowMs = NowMs();
    const bool before = m_reportMade.exchange(true, std::memory_order_acq_rel);
    const uint32_t lastMs = m_lastReportTickMs.exchange(nowMs, std::memory_order_acq_rel);
    // The exchange above returns whether a report was made before. The first one has no
    // predecessor, so its interval is 0.
    m_sentReportIntervalMs.store(before ? nowMs - lastMs : 0, std::memory_order_relaxed);
    BuildAndSendReport(nowMs);
}

// Gets the first report out soon after the first sent packet instead of waiting for the timer. The
// exchange makes sure that it is posted just once, however many threads send.
void CRTCPHandler::PostFirstReport()
{
    if (m_reportMade.load(std::memory_order_acquire) || m_firstReportPosted.exchange(true, std::memory_order_acq_rel))
        return;
    PostTask([](CRTCPHandler& handler) {
        // The timer may have made the first report while this task was waiting, so the flag is
        // checked again.
        if (!handler.m_reportMade.load(std::memory_order_acquire))
            handler.OnReportTimer();
    });
}

// One round of reporting. The regular compound leaves first, then the sink is told of silent
// streams, and FEC feedback and receive metrics follow.
void CRTCPHandler::BuildAndSendReport(uint32_t nowMs)
{
    std::vector<ReportBlockInfo> blocks;
    std::vector<uint32_t> timedOut;
    std::vector<SenderInfoEntry> senders;
    if (m_streamMonitor != nullptr) {
        const IMonitoredStreams& streams = m_session->GetMonitoredStreams();
        m_streamMonitor->GetReportBlocks(nowMs, kReportBlockWindowMs, streams, blocks, timedOut);
        m_streamMonitor->GetSenderInfos(nowMs, kReportBlockWindowMs, streams, senders);
    }
    if (!blocks.empty())
        CountSent(RTCP_RR);
    if (!senders.empty())
        CountSent(RTCP_SR);

    std::vector<CCmRefPtr<CRTCPPacket>> packets;
    // The order of these three calls is the order on the wire. A compound has to open with an SR
    // or RR, so AppendReports goes first.
    const std::vector<uint32_t> reporters = AppendReports(senders, blocks, packets);
    AppendXRBlocks(nowMs, packets);
    AppendSdes(reporters, packets);

    if (CCmMessageBlockPtr compound = EncodeCompound(packets))
        SendRTCPPacket(*compound);
    if (auto sink = AccessSink()) {
        for (const uint32_t ssrc : timedOut)
            sink->OnStreamNotice(ssrc, IRTCPHandlerSink::kStreamNoticeTimedOut);
    }
    SendFecFeedbacks();
    ReportReceiveMetrics(nowMs);
}

// Returns the SSRCs that sent an SR, so that AppendSdes can give each of them a CNAME. The list is
// empty when a receiver report was made instead.
std::vector<uint32_t> CRTCPHandler::AppendReports(const std::vector<SenderInfoEntry>& senders,
                                                  const std::vector<ReportBlockInfo>& blocks,
                                                  std::vector<CCmRefPtr<CRTCPPacket>>& packets)
{
    std::vector<RTCPReportBlock> wireBlocks;
    std::transform(blocks.begin(), blocks.end(), std::back_inserter(wireBlocks), ToWireBlock);
    std::vector<uint32_t> reporters;
    std::vector<CCmRefPtr<CSRPacket>> senderReports;
    for (const SenderInfoEntry& sender : senders) {
        auto sr = MakeRef<CSRPacket>();
        sr->senderSsrc = sender.ssrc;
        sr->ntpHigh = sender.ntpSeconds;
        sr->ntpLow = sender.ntpFraction;
        sr->rtpTimestamp = sender.rtpTimestamp;
        sr->packetCount = sender.packetCount;
        sr->octetCount = sender.octetCount;
        reporters.push_back(sender.ssrc);
        senderReports.push_back(std::move(sr));
    }
    // Every report block goes into the first SR, or into the RR when nothing is sent.
    if (!senderReports.empty()) {
        senderReports.front()->reportBlocks = std::move(wireBlocks);
        packets.insert(packets.end(), senderReports.begin(), senderReports.end());
        return reporters;
    }
    // Made even without report blocks, because the compound still needs a report at its head.
    auto rr = MakeRef<CRRPacket>();
    rr->reporterSsrc = m_ownSsrc;
    rr->reportBlocks = std::move(wireBlocks);
    packets.emplace_back(std::move(rr));
    return reporters;
}

// The handler's own SSRC and all reporters share one CNAME, which tells the peer that these
// streams belong to the same endpoint.
void CRTCPHandler::AppendSdes(const std::vector<uint32_t>& reporters, std::vector<CCmRefPtr<CRTCPPacket>>& packets)
{
    // A CNAME that GetCName refuses leaves as an empty item.
    std::array<char, kCNameBufferBytes> cname{};
    GetCName(cname);
    auto sdes = MakeRef<CSDESPacket>();
    sdes->chunks.push_back(CNameChunk(m_ownSsrc, cname.data()));
    for (const uint32_t ssrc : reporters)
        sdes->chunks.push_back(CNameChunk(ssrc, cname.data()));
    packets.emplace_back(std::move(sdes));
    CountSent(RTCP_SDES);
}

// Collects up to three extended blocks and appends the XR packet only if at least one was added.
void CRTCPHandler::AppendXRBlocks(uint32_t nowMs, std::vector<CCmRefPtr<CRTCPPacket>>& packets)
{
    auto xr = MakeRef<CXRPacket>();
    xr->ssrc = m_ownSsrc;
    bool hasBlock = false;

    if (m_xrRcvrRtt.load(std::memory_order_relaxed)) {
        auto rrtr = MakeRef<CXRBlockRRTR>();
        rrtr->ntpHigh = nowMs / kMsPerSecond;
        rrtr->ntpLow = static_cast<uint32_t>((static_cast<uint64_t>(nowMs % kMsPerSecond) << 32) / kMsPerSecond);
        // The same nowMs must go into the block and the ring, or the lastRr that the peer echoes
        // would find no match in HandleXRPacket.
        m_rrtrRing.Add(TickNtpMiddle(nowMs), nowMs);
        xr->AddBlock(std::move(rrtr));
        hasBlock = true;
    }
    if (m_recvRrtrSsrc != 0) {
        auto dlrr = MakeRef<CXRBlockDLRR>();
        // Tells the peer how long its reference time has waited here, so that it can subtract the
        // wait from its round trip.
        const uint32_t delay = m_recvRrtrTickMs == 0 ? 0 : DelayUnits(nowMs - m_recvRrtrTickMs);
        // Shifting the 64-bit NTP time by 16 and cutting it to 32 bits leaves its middle part,
        // which is the form a DLRR carries.
        dlrr->subBlocks.push_back({m_recvRrtrSsrc, static_cast<uint32_t>(m_recvRrtrNtp >> 16), delay});
        // A zero SSRC marks that nothing is waiting, so each stored reference time is answered
        // once.
        m_recvRrtrSsrc = 0;
        xr->AddBlock(std::move(dlrr));
        hasBlock = true;
    }
    if (m_xrVoipMetrics.load(std::memory_order_relaxed) && nowMs - m_lastVoipMetricsTickMs > kVoipMetricsPeriodMs) {
        // Set before the sink is asked, so when it has no metrics the next try comes a full period
        // later, not with the next report.
        m_lastVoipMetricsTickMs = nowMs;
        bool filled = true;
        if (auto sink = AccessSink())
            filled = sink->GetVoIPMetrics(m_voipMetrics);
        // A tick of 0 means that no round trip was ever measured. The value is capped at 65535, as
        // the field has 16 bits.
        if (m_xrRttTickMs != 0 && nowMs - m_xrRttTickMs <= kXrRttLifetimeMs)
            m_voipMetrics.roundTripDelayMs =
                static_cast<uint16_t>(std::min<uint32_t>(m_xrRttMs, std::numeric_limits<uint16_t>::max()));
        if (filled) {
            auto voip = MakeRef<CXRBlockVoipMetrics>();
            voip->ssrc = m_ownSsrc;
            voip->metrics = m_voipMetrics;
            xr->AddBlock(std::move(voip));
            hasBlock = true;
        }
    }
    if (hasBlock)
        packets.emplace_back(std::move(xr));
}

// Both switches are read while a report is being built, so a change shows in a later report and
// sends nothing by itself.
void CRTCPHandler::EnableRTCPXR(bool rcvr_rtt, bool voip_metrics)
{
    m_xrRcvrRtt.store(rcvr_rtt, std::memory_order_relaxed);
    m_xrVoipMetrics.store(voip_metrics, std::memory_order_relaxed);
}

// Sends a compound of its own right away: SR, SDES, then BYE. The SR carries only the handler's
// SSRC and no figures; it is there because a compound must open with a report.
void CRTCPHandler::SendBYE(const std::vector<uint32_t>& ssrcs)
{
    std::vector<CCmRefPtr<CRTCPPacket>> packets;
    auto sr = MakeRef<CSRPacket>();
    sr->senderSsrc = m_ownSsrc;
    packets.emplace_back(std::move(sr));
    CountSent(RTCP_SR);
    AppendSdes({}, packets);
    auto bye = MakeRef<CBYEPacket>();
    bye->ssrcs = ssrcs;
    packets.emplace_back(std::move(bye));
    CountSent(RTCP_BYE);
    if (CCmMessageBlockPtr compound = EncodeCompound(packets))
        SendRTCPPacket(*compound);
}

// Each entry leaves in a compound of its own, so one that can't be encoded is skipped without
// holding back the others.
void CRTCPHandler::SendFecFeedbacks()
{
    const std::shared_ptr<CRovaDecoderManager> fec = m_session->GetFecDecoderManager();
    if (fec == nullptr || !m_session->IsFecEnabled())
        return;
    std::vector<CRovaDecoderManager::FeedbackEntry> entries;
    fec->TakeFeedbackReports(entries);
    for (const CRovaDecoderManager::FeedbackEntry& entry : entries) {
        auto packet = MakeRef<CPSFBPacket>();
        if (EncodeRovaFecFeedback(m_ownSsrc, entry.groupId, entry.report, *packet) == 0)
            continue;
        if (CCmMessageBlockPtr block = EncodeCompound({CCmRefPtr<CRTCPPacket>(std::move(packet))}))
            SendRTCPPacket(*block);
    }
}

// Gives the QoS handler the loss and rate that the monitor measured locally, with bits turned into
// bytes. A rate of 0 means there is nothing to judge, and then the loss isn't reported either.
void CRTCPHandler::ReportReceiveMetrics(uint32_t nowMs)
{
    const std::shared_ptr<IQoSHandler> handler = GetQoSHandler(true);
    if (handler == nullptr || m_streamMonitor == nullptr)
        return;
    qqos::NetworkMetricsRecord metrics;
    metrics.lossRatio = m_streamMonitor->GetRecvLossRatio();
    metrics.receiveRate = m_streamMonitor->GetRecvBitRate(nowMs) / kBitsPerByte;
    if (metrics.receiveRate != 0)
        handler->OnFeedbackReceived(nowMs, metrics, 0);
}

// Audio sessions ask for retransmission only within 180 seconds of the last loss that
// TakeNetworkMetrics noted, and not at all if none was noted. Other session types skip this test.
void CRTCPHandler::OnGNACKTimer()
{
    if (IsStopped())
        return;
    const uint32_t nowMs = NowMs();
    if (IsAudioSession(m_session->GetSessionType())) {
        const uint32_t lastLossMs = m_lastLossTickMs.load(std::memory_order_relaxed);
        if (lastLossMs == 0 || nowMs - lastLossMs > kAudioNackAfterLossMs)
            return;
    }
    const std::shared_ptr<CRTXDecoderManager> rtx = m_session->GetRtxDecoderManager();
    if (rtx == nullptr || !m_session->IsRtxEnabled())
        return;
    std::map<uint32_t, std::vector<uint16_t>> lost;
    if (rtx->GetRtxNackSeqs(lost))
        SendGenericNACKs(lost);
}

// Returns the copies to send beyond the first. A loss ratio of 0.3 gives 2, 0.1 gives 1 and 0
// gives none. A ratio older than 3 seconds is reset and treated as unknown, which also gives 2.
uint32_t CRTCPHandler::NackRepeatCount(uint32_t nowMs)
{
    if (nowMs - m_lastLossRatioTickMs.load(std::memory_order_relaxed) > kLossRatioLifetimeMs) {
        m_lastLossRatio.store(0.0F, std::memory_order_relaxed);
        return kExtraNackCopiesUnknownOrHigh;
    }
    const float ratio = m_lastLossRatio.load(std::memory_order_relaxed);
    if (ratio > kHighLossRatio)
        return kExtraNackCopiesUnknownOrHigh;
    return ratio > 0.0F ? kExtraNackCopiesLow : 0;
}

// Packs the NACKs for all streams into one compound, leaving out a stream whose NACK can't be
// encoded, and sends it once or several times depending on the loss.
void CRTCPHandler::SendGenericNACKs(const std::map<uint32_t, std::vector<uint16_t>>& lost)
{
    std::vector<CCmRefPtr<CRTCPPacket>> packets;
    for (const auto& [ssrc, sequences] : lost) {
        auto nack = MakeRef<CRTPFBPacket>();
        if (EncodeGenericNACK(m_ownSsrc, ssrc, sequences, *nack))
            packets.emplace_back(std::move(nack));
    }
    if (packets.empty())
        return;
    const CCmMessageBlockPtr compound = EncodeCompound(packets);
    if (compound == nullptr)
        return;
    // Every copy leaves from a block of its own, as protection works in place.
    const uint32_t extraCopies = NackRepeatCount(NowMs());
    for (uint32_t copy = 0; copy < extraCopies; ++copy) {
        if (CCmMessageBlockPtr duplicate = CCmMessageBlock::CopyOf(compound->Bytes(), kSrtcpTrailerRoom))
            SendRTCPPacket(*duplicate);
    }
    // The original goes last: sending protects its bytes in place, so copies taken afterwards
    // would no longer hold the plain compound.
    SendRTCPPacket(*compound);
}

// The QoS handler is ticked only while network-metric feedback is on; otherwise the timer passes
// without effect.
void CRTCPHandler::OnRovaTickTimer()
{
    if (IsStopped() || !m_networkFeedbackEnabled.load(std::memory_order_acquire))
        return;
    if (const std::shared_ptr<IQoSHandler> handler = GetQoSHandler(false))
        handler->OnTick(NowMs());
}

} // namespace qrtp
