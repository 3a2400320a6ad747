// The RTCP that reports on the media: sender and receiver reports, SDES, extended reports and BYE, received on the
// "rtcp" thread; and the stream-state notices of the session's streams.

#include "base/trace.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/rtcp_units.h"
#include "rtcp/stats/stream_monitor.h"

#include <algorithm>

namespace qrtp {
namespace {

// The wire gives the lost fraction as an 8-bit count of 256ths, so 64 means 0.25.
constexpr float kFractionLostScale = 256.0F;
constexpr uint64_t kRecordUnitsPerMs = qqos::NetworkMetricsRecord::kUnitsPerMs;

} // namespace

// The monitor learns the sender's NTP and RTP times first, then the report blocks are handled as
// in a receiver report, and the sink hears of the report last.
Result CRTCPHandler::HandleSRPacket(CSRPacket& packet, NTPTimestamp arrival, uint32_t arrivalMs)
{
    const NTPTimestamp senderTime{packet.ntpHigh, packet.ntpLow};
    if (m_streamMonitor != nullptr)
        m_streamMonitor->NotifySRPacketRecv(packet.senderSsrc, senderTime, packet.rtpTimestamp, arrivalMs,
                                            m_session->GetMonitoredStreams());
    HandleRRBlocks(packet.reportBlocks, arrival);
    if (auto sink = AccessSink())
        sink->OnRecvSenderReport(packet.senderSsrc, senderTime, packet.rtpTimestamp);
    return QRTP_ERR_NOERR;
}

Result CRTCPHandler::HandleRRPacket(CRRPacket& packet, NTPTimestamp arrival, uint32_t /*arrivalMs*/)
{
    const uint32_t nowMs = NowMs();
    const uint32_t previousMs = m_lastRecvReportTickMs.load(std::memory_order_relaxed);
    // The first receiver report has no predecessor and gives an interval of 0. Reports at 1000 and
    // 6000 ms give 5000.
    m_recvReportIntervalMs.store(previousMs != 0 ? nowMs - previousMs : 0, std::memory_order_relaxed);
    m_lastRecvReportTickMs.store(nowMs, std::memory_order_relaxed);
    HandleRRBlocks(packet.reportBlocks, arrival);
    return QRTP_ERR_NOERR;
}

// Condenses the blocks of one report into the largest round trip and the mean loss. The round trip
// goes to the monitor, and then either the estimator gets it or the QoS handler gets both figures.
void CRTCPHandler::HandleRRBlocks(const std::vector<RTCPReportBlock>& blocks, NTPTimestamp arrival)
{
    if (blocks.empty() || m_streamMonitor == nullptr)
        return;
    const uint32_t arrivalMs = arrival.ToMs();
    const IMonitoredStreams& streams = m_session->GetMonitoredStreams();
    uint32_t maxRttMs = 0;
    float lossSum = 0;
    uint32_t accepted = 0;
    for (const RTCPReportBlock& block : blocks) {
        uint32_t rttMs = 0;
        const float lossFraction = static_cast<float>(block.fractionLost) / kFractionLostScale;
        // The monitor decides whether the block concerns a stream of this session and fills rttMs.
        // A refused block counts neither in the round trip nor in the loss, and the sink doesn't
        // hear of it.
        if (!m_streamMonitor->OnReportBlock(block.ssrc, block.lastSr, block.delaySinceLastSr, block.jitter,
                                            lossFraction, arrivalMs, streams, rttMs)) {
            QRTP_WARN("HandleRRBlocks, invalid rr block, ssrc=" << block.ssrc);
            continue;
        }
        maxRttMs = std::max(maxRttMs, rttMs);
        lossSum += lossFraction;
        ++accepted;
        if (auto sink = AccessSink())
            sink->OnRecvReportBlock(block.ssrc, block.extendedHighestSeq);
    }

    // Blocks about foreign SSRCs alone leave a round trip of 0.
    const uint32_t nowMs = NowMs();
    m_streamMonitor->SetRecentRtt(maxRttMs, nowMs);
    m_streamMonitor->SetRecentRecvRtt(maxRttMs, nowMs);
    // The product saturates, so a huge round trip stays at the 32-bit maximum and doesn't wrap to
    // a small one.
    const uint32_t rttUnits = SaturatingProductU32(maxRttMs, kRecordUnitsPerMs);
    if (m_twccEnabled.load(std::memory_order_relaxed)) {
        if (const auto estimator = rovav2::GetBandwidthEstimatorEx()) {
            estimator->OnRtt(GetQoSServiceID(), rttUnits);
            // The estimator gets the round trip alone. Without an estimator, control falls through
            // to the QoS handler below.
            return;
        }
    }
    // With network-metric feedback the peer's own figures stand in for these.
    if (m_networkFeedbackEnabled.load(std::memory_order_relaxed) || accepted == 0)
        return;
    if (const auto qos = GetQoSHandler(false)) {
        qqos::NetworkMetricsRecord metrics;
        metrics.rtt = rttUnits;
        // A plain mean over the accepted blocks, not weighted by traffic: 0.25 and 0.05 give 0.15.
        // The return above keeps the divisor from being 0.
        metrics.lossRatio = lossSum / static_cast<float>(accepted);
        qos->OnFeedbackReceived(nowMs, metrics, 0);
    }
}

// Only CNAME items are used; a chunk's other items are passed over.
Result CRTCPHandler::HandleSDESPacket(CSDESPacket& packet, uint32_t arrivalMs)
{
    if (m_streamMonitor == nullptr)
        return QRTP_ERR_NOERR;
    const IMonitoredStreams& streams = m_session->GetMonitoredStreams();
    for (const SDESChunk& chunk : packet.chunks) {
        for (const SDESItem& item : chunk.items) {
            if (item.type == SDES_CNAME)
                m_streamMonitor->UpdateCName(chunk.ssrc, item.text, arrivalMs, streams);
        }
    }
    return QRTP_ERR_NOERR;
}

// Handles both halves of the receiver-side round trip: a peer's reference time is stored to be
// answered, and a peer's answer to our own reference time is turned into a round trip.
Result CRTCPHandler::HandleXRPacket(CXRPacket& packet, uint32_t arrivalMs)
{
    for (const CCmRefPtr<CXRBlock>& block : packet.GetBlocks()) {
        if (block == nullptr)
            break;
        switch (block->GetBlockType()) {
        case XR_RECEIVER_REFERENCE_TIME: {
            const auto& rrtr = static_cast<const CXRBlockRRTR&>(*block);
            // AppendXRBlocks answers this in the next report and then clears the SSRC. A second
            // reference time that arrives before that overwrites the first, so only the newest is
            // answered.
            m_recvRrtrSsrc = packet.ssrc;
            m_recvRrtrNtp = NTPTimestamp{rrtr.ntpHigh, rrtr.ntpLow}.ToU64();
            m_recvRrtrTickMs = arrivalMs;
            break;
        }
        case XR_DLRR:
            for (const DLRRSubBlock& sub : static_cast<const CXRBlockDLRR&>(*block).subBlocks) {
                // A lastRr of 0 says that the peer has received no reference time yet, and
                // sub-blocks for other SSRCs answer someone else.
                if (sub.lastRr == 0 || sub.ssrc != m_ownSsrc)
                    continue;
                // The ring holds the middle NTP bits of the reference times that AppendXRBlocks
                // sent, with their ticks. lastRr echoes one of them, and the peer's holding time
                // is taken into account too.
                const int32_t rttMs = CalcRTT(m_rrtrRing, sub.lastRr, sub.delaySinceLastRr, arrivalMs);
                // A negative result becomes 0 here; cast as it is, it would turn into a huge
                // unsigned round trip.
                m_xrRttMs = static_cast<uint32_t>(std::max(rttMs, 0));
                // The tick lets AppendXRBlocks leave out a round trip that has grown too old.
                m_xrRttTickMs = arrivalMs;
                if (m_streamMonitor != nullptr)
                    m_streamMonitor->SetRecentRecvRtt(m_xrRttMs, arrivalMs);
            }
            break;
        case XR_VOIP_METRICS: break;
        default: QRTP_WARN("HandleXRPacket: unsupported feedback block type: " << block->GetBlockType()); break;
        }
    }
    return QRTP_ERR_NOERR;
}

Result CRTCPHandler::HandleBYEPacket(CBYEPacket& packet)
{
    // Any SSRC that the packet lists is honoured, whoever sent it.
    for (const uint32_t ssrc : packet.ssrcs) {
        QRTP_INFO("HandleBYEPacket, ssrc=" << ssrc);
        // The receive statistics go first, so the monitor has been told to drop them by the time
        // the sink acts on the BYE.
        if (m_streamMonitor != nullptr)
            m_streamMonitor->RemoveRecvStats(ssrc);
        if (auto sink = AccessSink())
            sink->OnRecvBYE(ssrc);
    }
    return QRTP_ERR_NOERR;
}

Result CRTCPHandler::GetRemoteCName(uint32_t ssrc, std::span<char, kCNameBufferBytes> buffer)
{
    if (m_streamMonitor == nullptr)
        return QRTP_ERR_NO_OBJECT;
    return m_streamMonitor->GetRemoteCName(ssrc, buffer, m_session->GetMonitoredStreams());
}

// Only an outgoing stream says goodbye to the peers; a notice about another direction sends
// nothing.
void CRTCPHandler::OnStreamStateChanged(uint32_t ssrc, uint32_t direction)
{
    if (direction == STREAM_OUT)
        SendBYE({ssrc});
}

void CRTCPHandler::OnStreamClockRateChanged(uint32_t ssrc, uint32_t clockRateHz, uint32_t direction)
{
    if (m_streamMonitor != nullptr)
        m_streamMonitor->UpdateClockRate(ssrc, clockRateHz, direction);
}

} // namespace qrtp
