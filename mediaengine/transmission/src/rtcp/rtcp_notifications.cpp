/*
 * Takes the news of each RTP packet sent or received and passes it to the stream monitor, the rate
 * meters and the QoS handler. On the receive side the QoS handler's answer may call for feedback,
 * which is encoded here and leaves through SendRTCPPacket, while the metrics behind it go to the
 * session's sink. On the send side the bandwidth estimator is fed too, an end-to-end-delay report
 * goes out periodically and the first RTCP report is triggered. Meters and byte counts sit under
 * m_meterMutex, which is released before any call to the QoS handler, the estimator or the sink.
 */
#include "base/trace.h"
#include "recovery/rtx_decoder_manager.h"
#include "resilience/saturate.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/rtcp_units.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace qrtp {
namespace {

using qmeStore::QmeFeatureToggleID;

/// The kinds of received packet that the feedback generators tell apart.
enum PacketKind : uint32_t {
    PACKET_ORDINARY = 0,
    PACKET_RECOVERED = 1,
    PACKET_RETRANSMITTED = 2,
    // Must stay equal to 1 | 2, because KindOf sets one bit per flag.
    PACKET_RECOVERED_AND_RETRANSMITTED = 3,
};

constexpr uint32_t kE2EDReportPeriodMs = 5000;
constexpr uint32_t kE2EDTracePeriod = 10;
constexpr uint32_t kQueuingDelayTracePeriod = 15;
/// An end-to-end-delay hop of this client: a cross-region flag that says "unknown".
constexpr int32_t kCrossRegionUnknown = 2;
/// The unwrapped send time goes to the feedback generator in 0.1 ms.
constexpr uint64_t kNsPerSendTimeUnit = 100000;
/// The unchecked repair bytes of an interval count in the reported receive rate up to this many times the bytes that
/// the generator measured: genuine repairs stay below it, and a stranger's flood of forged ones can at most double
/// the rate.
constexpr uint64_t kUncheckedRepairShare = 1;
/// The rate that transport-wide feedback acknowledges covers the arrivals of half a second, sent over about as long.
constexpr uint32_t kAckedSendSpanMs = 500;

// Builds the kind from two independent bits: a packet that is only retransmitted gives 2, one that
// is also recovered gives 3.
uint32_t KindOf(const RTPPacketRecvInfo& info)
{
    uint32_t kind = PACKET_ORDINARY;
    if (info.recovered)
        kind |= PACKET_RECOVERED;
    if (info.retransmitted)
        kind |= PACKET_RETRANSMITTED;
    return kind;
}

} // namespace

// Stands for a packet that did leave: the time is now and sendFailed is false.
void CRTCPHandler::NotifyRTPPacketSend(const RTPPacketSendInfo& info)
{
    NotifyRTPPacketSend(info, NowMs(), false, false);
}

void CRTCPHandler::NotifyRTPPacketRecv(const RTPPacketRecvInfo& info)
{
    NotifyRTPPacketRecv(info, NowMs(), 0);
}

// Meters and targets are updated first, then the stream monitor, then the QoS handler, and last
// the NACK scheduler is started if the session has an RTX decoder manager. Repaired packets skip
// the packet rate and the TMMBR target but still reach the monitor and the QoS handler.
void CRTCPHandler::NotifyRTPPacketRecv(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t sendingTickMs)
{
    if (!info.IsRepaired()) {
        {
            const std::scoped_lock lock(m_meterMutex);
            m_recvPacketRate.Update(nowMs);
        }
        // A limit aimed at an FEC or RTX SSRC would reach no stream.
        if (info.IsMedia())
            m_tmmbrTargetSsrc.store(info.ssrc, std::memory_order_relaxed);
    }
    // Read once, so that the monitor and the QoS handler judge this packet by the same setting
    // even if it is switched meanwhile.
    const bool twcc = m_twccEnabled.load(std::memory_order_acquire);
    if (m_streamMonitor != nullptr)
        m_streamMonitor->NotifyRTPPacketRecv(info, nowMs, m_session->IsFecForRtxEnabled(), twcc);

    // The shared pointer keeps the handler alive for the whole call, as NotifyQoS takes it by
    // reference.
    if (const std::shared_ptr<IQoSHandler> qos = GetQoSHandler(false))
        NotifyQoS(info, nowMs, sendingTickMs, twcc, *qos);

    // Once asked for, the NACK scheduler stays so: the manager is not fetched for every packet.
    if (!IsStopped() && !m_nackScheduler.IsStartRequested() && m_session->GetRtxDecoderManager() != nullptr)
        StartScheduler(m_nackScheduler, CGNACKScheduler::kIntervalUs);
}

// Chooses the feedback paths for one packet. They don't exclude each other: with transport-wide
// feedback on, a packet that also has a rovaTimestamp goes through both kinds of network metrics.
void CRTCPHandler::NotifyQoS(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t sendingTickMs, bool twcc,
                             IQoSHandler& qos)
{
    // Anyone on the path could have sent a packet that SRTP did not check. Its bytes arrived and count in the receive
    // rate, within a bound, but its times and numbers steer no bandwidth.
    if (info.unchecked) {
        const std::scoped_lock lock(m_meterMutex);
        // These bytes wait here until TakeReceiveRate closes the interval.
        m_rovaIntervalBytes.unchecked += info.length;
        return;
    }
    if (twcc && !info.IsRepaired())
        NotifyTwccFeedback(info, qos);
    if (twcc)
        NotifyTwccNetworkMetrics(info, nowMs, qos);
    if (info.rovaTimestamp != 0)
        NotifyRovaNetworkMetrics(info, nowMs, sendingTickMs, qos);
}

// Closes the byte interval: both counters are read and zeroed under one lock, so no byte counts
// twice or falls between two intervals. With 1000 measured and 5000 unchecked bytes, only 1000 are
// added; with nothing measured, nothing is added.
uint32_t CRTCPHandler::TakeReceiveRate(uint32_t measuredRate)
{
    RovaIntervalBytes bytes;
    {
        const std::scoped_lock lock(m_meterMutex);
        bytes = std::exchange(m_rovaIntervalBytes, {});
    }
    const uint64_t unchecked = std::min(bytes.unchecked, bytes.measured * kUncheckedRepairShare);
    return RateWithAddedBytes(measuredRate, bytes.measured, unchecked);
}

// Records the arrival, then sends a feedback packet if CheckTWCCFeedback returns 0 to say that one
// is due.
void CRTCPHandler::NotifyTwccFeedback(const RTPPacketRecvInfo& info, IQoSHandler& qos)
{
    qos.OnTWCCPacketReceived(info.recvTickUs, info.twccSeq, info.length);
    QRTP_VERBOSE("CRTCPHandler::NotifyRTPPacketRecv, notify estimator, twccSeq = "
                 << info.twccSeq << ", info.sequence = " << info.sequence << ", info.recvTickUs =" << info.recvTickUs);
    if (qos.CheckTWCCFeedback(info.recvTickUs) != 0)
        return;

    // The feedback number is 8 bits wide and goes from 255 back to 0. It is used up even when no
    // packet leaves below.
    const uint8_t count = m_twccFeedbackCount.fetch_add(1, std::memory_order_relaxed);
    if (!m_twccRedundancyRead.load(std::memory_order_acquire)) {
        const ConfigData toggle = GetFeatureToggle(QmeFeatureToggleID::TwccFeedbackRedundancy);
        // The toggle is looked up again at each feedback until it is valid. The exchange then lets
        // just one thread store the redundancy, and later feedbacks skip the lookup.
        if (toggle.IsValid() && !m_twccRedundancyRead.exchange(true, std::memory_order_acq_rel)) {
            m_twccRedundancy.store(static_cast<uint16_t>(toggle.ToIntOrDefault(1)), std::memory_order_release);
            QRTP_INFO("CRTCPHandler::NotifyRTPPacketRecv, TWCC Feedback Redundancy is set to "
                      << m_twccRedundancy.load(std::memory_order_relaxed));
        }
    }

    // Written in place on the stack, with room behind it for the SRTCP trailer.
    std::array<uint8_t, kTwccFeedbackLimitBytes + kSrtcpTrailerRoom> buffer{};
    // The builder is told the limit without the trailer room, so that protection can still append
    // its trailer within the buffer.
    const uint32_t length = qos.BuildTWCCFeedback(buffer.data(), kTwccFeedbackLimitBytes, m_ownSsrc, info.ssrc, count,
                                                  m_twccRedundancy.load(std::memory_order_acquire), info.recvTickUs);
    if (length == 0)
        return;
    if (length > kTwccFeedbackLimitBytes) {
        QRTP_WARN("CRTCPHandler::NotifyRTPPacketRecv, don't send twcc when exceed MTU, mbLen =" << length);
        return;
    }
    // The block only borrows the stack buffer, so nothing may hold on to it after this method
    // returns.
    CCmMessageBlock block(static_cast<uint32_t>(buffer.size()), buffer.data(), CCmMessageBlock::BORROW_DATA, length);
    QRTP_VERBOSE("CRTCPHandler::NotifyRTPPacketRecv, Send TWCC Feedback Packet, twccFbSeqNo ="
                 << static_cast<uint32_t>(count) << ", twccFbLen =" << length);
    if (SendRTCPPacket(block) != QRTP_ERR_NOERR)
        QRTP_WARN("CRTCPHandler::NotifyRTPPacketRecv, Send TWCC Feedback Packet failed!");
}

// Feeds the metrics generator with the transport-wide sequence number and the sender's absolute
// send time. Metrics reach the sink only when the generator returns 1 for this packet and then
// hands out a record with 0.
void CRTCPHandler::NotifyTwccNetworkMetrics(const RTPPacketRecvInfo& info, uint32_t nowMs, IQoSHandler& qos)
{
    uint64_t sendTimeNs = 0;
    {
        const std::scoped_lock lock(m_meterMutex);
        // The unwrapper keeps state from packet to packet, hence the lock. The arrival time in
        // microseconds is scaled to nanoseconds for it.
        sendTimeNs = m_absSendTimeUnwrapper.Unwrap(info.absSendTime, info.recvTickUs * kUsPerMs);
    }
    // The cast keeps the low 32 bits, so the value wraps after 2^32 units of 0.1 ms, a little
    // under five days.
    const auto sendTime = static_cast<uint32_t>(sendTimeNs / kNsPerSendTimeUnit);
    if (qos.OnRTPPacketReceived(nowMs, qos.GetServiceID(), info.twccSeq, info.length, sendTime, KindOf(info),
                                info.IsMedia()) != 1)
        return;
    qqos::NetworkMetricsRecord metrics;
    if (qos.GetNetworkMetricFeedback(nowMs, metrics) != 0)
        return;
    TakeNetworkMetrics(metrics, info.ssrc, nowMs, m_twccOutOfRangeCount);
    if (auto sink = AccessSink())
        sink->OnRecvNetworkMetrics(metrics, nowMs);
}

// Feeds the metrics generator with the packet's rova sequence and timestamp. Unlike the
// transport-wide path, it also returns the resulting metrics to the peer in a feedback packet
// before the sink gets them.
void CRTCPHandler::NotifyRovaNetworkMetrics(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t sendingTickMs,
                                            IQoSHandler& qos)
{
    // The first VID names the source when there is one: SSRC 5 with VIDs 7 and 9 counts as source
    // 7, without VIDs as source 5.
    const uint32_t sourceId = info.vids.empty() ? info.ssrc : info.vids.front();
    QRTP_VERBOSE("NotifyRTPPacketReceived: ssrc = "
                 << info.ssrc << ", sourceId=" << sourceId << ", sequence=" << info.sequence << ", rovaSequence="
                 << info.rovaSequence << ", length=" << info.length << ", clockRate=" << info.clockRate
                 << ", timestamp=" << info.timestamp << ", timeOffset=" << info.timeOffset
                 << ", rovaTimestamp=" << info.rovaTimestamp << ", curTickMS=" << nowMs
                 << ", sendingTickMS=" << sendingTickMs << ", fecFlag=" << info.fecFlag << ", rtxFlag=" << info.rtxFlag
                 << ", recovered=" << info.recovered << ", retransmitted=" << info.retransmitted);
    if (!info.IsRepaired()) {
        const std::scoped_lock lock(m_meterMutex);
        // Counted before the generator is asked, so the packet that completes an interval is part
        // of it. If no metrics come out, the bytes stay for the next interval.
        m_rovaIntervalBytes.measured += info.length;
    }
    if (qos.OnRTPPacketReceived(nowMs, sourceId, info.rovaSequence, info.length, info.rovaTimestamp, KindOf(info),
                                info.IsMedia()) != 1)
        return;
    qqos::NetworkMetricsRecord metrics;
    if (qos.GetNetworkMetricFeedback(nowMs, metrics) != 0)
        return;
    // The corrected rate replaces the measured one here, so the peer and the sink both get the
    // same figure.
    metrics.receiveRate = TakeReceiveRate(metrics.receiveRate);
    TakeNetworkMetrics(metrics, info.ssrc, nowMs, m_rovaOutOfRangeCount);

    auto packet = MakeRef<CPSFBPacket>();
    // The queuing delay fits 16 bits because TakeNetworkMetrics has capped it; that call must stay
    // ahead of this one. The rate is widened first, as 600,000,000 bytes per second are already
    // too many bits per second for 32 bits.
    if (EncodeRovaFeedback(m_ownSsrc, info.ssrc, metrics.lossRatio, static_cast<uint16_t>(metrics.qdelay),
                           info.rovaTimestamp, static_cast<uint64_t>(metrics.receiveRate) * kBitsPerByte,
                           *packet) != 0) {
        if (CCmMessageBlockPtr block = EncodeCompound({CCmRefPtr<CRTCPPacket>(std::move(packet))}))
            SendRTCPPacket(*block);
    }
    if (auto sink = AccessSink())
        sink->OnRecvNetworkMetrics(metrics, nowMs);
}

// Brings a fresh record into range and notes when loss was last seen. Each feedback path passes
// its own counter, so that one path's warnings don't thin out the other's.
void CRTCPHandler::TakeNetworkMetrics(qqos::NetworkMetricsRecord& metrics, uint32_t ssrc, uint32_t nowMs,
                                      std::atomic<uint32_t>& outOfRangeCount)
{
    QRTP_VERBOSE("GetNetworkMetricFeedback: ssrc = "
                 << ssrc << ", receiveRate = " << SaturatingProductU32(metrics.receiveRate, kBitsPerByte)
                 << ", qdelay = " << metrics.qdelay / qqos::NetworkMetricsRecord::kUnitsPerMs
                 << ", lossRatio = " << metrics.lossRatio);
    if (metrics.qdelay > std::numeric_limits<uint16_t>::max()) {
        // fetch_add returns the count before the increment, so the first value out of range is
        // traced and then each fifteenth.
        if (outOfRangeCount.fetch_add(1, std::memory_order_relaxed) % kQueuingDelayTracePeriod == 0)
            QRTP_WARN("GetNetworkMetricFeedback: networkmetric.qdelay OUT OF RANGE, qdelay = "
                      << metrics.qdelay / qqos::NetworkMetricsRecord::kUnitsPerMs);
        // Without the cap, a delay of 70000 units would be cut to 4464 in the 16-bit feedback
        // field and look short.
        metrics.qdelay = std::numeric_limits<uint16_t>::max();
    }
    // OnGNACKTimer reads this tick to decide whether an audio session sends NACKs.
    if (metrics.lossRatio > 0)
        m_lastLossTickMs.store(nowMs, std::memory_order_relaxed);
}

// Failed sends reach the monitor and the QoS handler, marked as such, but stay out of the packet
// rate, the byte counts and the estimator, and don't trigger the first report.
Result CRTCPHandler::NotifyRTPPacketSend(const RTPPacketSendInfo& info, uint32_t nowMs, bool sendFailed,
                                         [[maybe_unused]] bool flag)
{
    if (m_streamMonitor != nullptr)
        m_streamMonitor->NotifyRTPPacketSent(info, nowMs, sendFailed);

    if (m_session->IsE2EDReportEnabled()) {
        uint32_t lastMs = m_lastE2EDTickMs.load(std::memory_order_relaxed);
        // A tick of 0 means that no report was sent yet. When several threads find the report due
        // at once, only the one whose exchange succeeds sends it.
        if ((lastMs == 0 || nowMs - lastMs > kE2EDReportPeriodMs) &&
            m_lastE2EDTickMs.compare_exchange_strong(lastMs, nowMs, std::memory_order_relaxed))
            SendE2EDReport(info.ssrc, info.csi, info.localDelay);
    }

    if (!sendFailed) {
        {
            const std::scoped_lock lock(m_meterMutex);
            m_sentPacketRate.Update(nowMs);
        }
        const bool twcc = m_twccEnabled.load(std::memory_order_acquire);
        if (twcc)
            CountTransportWideSent(info, nowMs);
        const std::shared_ptr<rovav2::BandwidthEstimator> estimator = rovav2::GetBandwidthEstimatorEx();
        // The estimator matches sends to feedback by transport-wide number, so packets without one
        // are left out.
        if (info.transportWide && twcc && estimator != nullptr) {
            const uint32_t serviceId = GetQoSServiceID();
            estimator->OnPacketSent(serviceId, info.sendingTickUs, static_cast<uint16_t>(info.length), info.twccSeq,
                                    info.ssrc, info.sequence);
            QRTP_VERBOSE("CRTCPHandler::NotifyRTPPacketSend, notify estimator, twccSequence = "
                         << info.twccSeq << ", info.sendingTickUs =" << info.sendingTickUs << ", info.ssrc ="
                         << info.ssrc << ", info.sequence=" << info.sequence << ", GetServiceID() =" << serviceId);
        }
        PostFirstReport();
    }

    if (const std::shared_ptr<IQoSHandler> qos = GetQoSHandler(false))
        qos->OnRTPPacketSent(nowMs, info, sendFailed);
    return QRTP_ERR_NOERR;
}

// Keeps the sent bytes that TransportWideReceiveRate compares. Packets with a transport-wide
// number count as numbered, FEC and RTX without one as unnumbered; other packets are skipped.
void CRTCPHandler::CountTransportWideSent(const RTPPacketSendInfo& info, uint32_t nowMs)
{
    if (!info.transportWide && !info.isFec && !info.isRtx)
        return;
    const std::scoped_lock lock(m_meterMutex);
    m_transportWideSent.Add(nowMs, info.length, info.transportWide);
}

// Feedback acknowledges only numbered packets, so the acknowledged rate is raised for the
// unnumbered repair bytes sent over the same span.
uint32_t CRTCPHandler::TransportWideReceiveRate(uint32_t ackedRate, uint32_t rttMs, uint32_t nowMs)
{
    // The newest packet acknowledged left about a round trip ago, the others over the span before it.
    const uint32_t newestAckedMs = nowMs - rttMs;
    CTransportWideSent::Bytes sent;
    {
        const std::scoped_lock lock(m_meterMutex);
        // With nowMs 10000 and a round trip of 200 ms, the span runs from 9300 to 9800.
        sent = m_transportWideSent.Between(newestAckedMs - kAckedSendSpanMs, newestAckedMs, nowMs);
    }
    return RateWithAddedBytes(ackedRate, sent.numbered, sent.unnumbered);
}

// Sends a report with a single hop, this client, whose delay is the local one that the caller
// measured.
void CRTCPHandler::SendE2EDReport(uint32_t ssrc, uint32_t csi, uint16_t localDelayMs)
{
    RTCPFeedbackE2EDInfo report;
    report.ssrc = ssrc;
    report.csi = csi;
    report.isValidFeedback = true;
    RTCPFeedbackE2EDHop hop;
    hop.traversalDelayMs = localDelayMs;
    hop.crossRegionFlag = kCrossRegionUnknown;
    {
        // Node type and location are copied under one lock so that they belong together; encoding
        // and sending happen outside it.
        const std::scoped_lock lock(m_clientInfoMutex);
        hop.nodeType = static_cast<int32_t>(m_nodeType);
        hop.location = m_countryId;
    }
    report.hops.push_back(hop);

    auto packet = MakeRef<CPSFBPacket>();
    if (EncodeE2EDFeedback(m_ownSsrc, ssrc, std::span(&report, 1), *packet)) {
        if (CCmMessageBlockPtr block = EncodeCompound({CCmRefPtr<CRTCPPacket>(std::move(packet))}))
            SendRTCPPacket(*block);
    }
    QRTP_INFO_EVERY(kE2EDTracePeriod, "CRTCPHandler::SendE2EDReport, e2ed:" << report.ToString());
}

} // namespace qrtp
