// Transport-layer feedback that drives retransmission and bandwidth estimation: received generic NACKs, the
// handler's part of transport-wide feedback (the estimator has already read the compound), and the QoS layer's
// bandwidth decisions.

#include "base/trace.h"
#include "packet/generic_nack.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/rtcp_units.h"

namespace qrtp {
namespace {

constexpr uint64_t kBitsPerKilobit = 1000;
/// Round trips of the estimator count quarter milliseconds; the network-metrics record counts 0.1 ms.
constexpr uint64_t kRecordUnitsPerMs = qqos::NetworkMetricsRecord::kUnitsPerMs;
constexpr uint64_t kQuartersPerMs = 4;
// The estimator gives loss in 256ths: 64 becomes 0.25.
constexpr float kLossScale = 256.0F;
/// The estimator's extra value goes to the QoS handler in thousandths.
constexpr uint64_t kExtraValueScale = 1000;

// Converts the estimator's units to those of the record. The queuing delay and the fallback round
// trip are copied unscaled.
qqos::NetworkMetricsRecord MetricsOf(const rovav2::TwccNetworkMetrics& estimate)
{
    qqos::NetworkMetricsRecord metrics;
    // Kilobits to bytes per second: 800 kbit/s becomes 800 * 1000 / 8 = 100000. The 64-bit product
    // cannot overflow before it is narrowed.
    metrics.receiveRate = SaturateToU32(uint64_t{estimate.receiveRateKbps} * kBitsPerKilobit / kBitsPerByte);
    metrics.qdelay = estimate.queuingDelay;
    metrics.lossRatio = static_cast<float>(estimate.loss) / kLossScale;
    // Zero means no measured round trip, and the fallback is used. Otherwise 200 quarters, which
    // is 50 ms, become 200 * 10 / 4 = 500 units of 0.1 ms.
    metrics.rtt = estimate.rttQuarterMs != 0
                      ? SaturateToU32(uint64_t{estimate.rttQuarterMs} * kRecordUnitsPerMs / kQuartersPerMs)
                      : estimate.fallbackRtt;
    return metrics;
}

} // namespace

Result CRTCPHandler::HandleRTPFBPacketGNACK(CRTPFBPacket& packet)
{
    auto sink = AccessSink();
    if (!sink)
        return QRTP_ERR_NO_OBJECT;
    std::vector<uint16_t> sequences;
    DecodeGenericNACKFci(packet, sequences);
    // A NACK that yields no sequence numbers is not passed on, yet still counts as handled.
    if (!sequences.empty())
        sink->OnRecvGenericNACK(packet.mediaSsrc, sequences);
    return QRTP_ERR_NOERR;
}

// The packet itself is unused, because OfferToEstimator has already given the estimator the whole
// compound. What remains is to fetch the new results, store them for GetSessionStats and pass them
// to the sink and the QoS handler.
Result CRTCPHandler::HandleRTPFBPacketTWCC(CRTPFBPacket& /*packet*/)
{
    const auto estimator = rovav2::GetBandwidthEstimatorEx();
    if (estimator == nullptr || !m_twccEnabled.load(std::memory_order_relaxed))
        return QRTP_ERR_NOT_SUPPORTED;
    const uint64_t nowUs = tick_policy::now_us();
    estimator->SetNow(nowUs);
    const uint32_t serviceId = GetQoSServiceID();
    {
        // Send and delivery figures are replaced together under the mutex, so GetSessionStats
        // cannot copy a mix of two feedbacks.
        const std::scoped_lock lock(m_statisticsMutex);
        m_twccStatistics.sent = estimator->GetSendStats(serviceId);
        m_twccStatistics.delivery = estimator->GetDeliveryStats(serviceId);
        m_twccStatistics.valid = true;
        const qqos::TwccSendStats& sent = m_twccStatistics.sent;
        QRTP_VERBOSE("HandleRTPFBPacketTWCC, rtpPacketsSent=" << sent.rtpPacketsSent
                                                              << ", nonRtpPacketsSent=" << sent.nonRtpPacketsSent
                                                              << " ,feedbacksReceived=" << sent.feedbacksReceived);
    }
    const rovav2::TwccNetworkMetrics estimate = estimator->GetNetworkMetrics(serviceId, nowUs);
    const uint32_t nowMs = NowMs();
    qqos::NetworkMetricsRecord metrics = MetricsOf(estimate);
    // The estimate's rate is replaced by the handler's own calculation, which takes the round trip
    // in whole milliseconds: 505 units become 50.
    metrics.receiveRate =
        TransportWideReceiveRate(metrics.receiveRate, static_cast<uint32_t>(metrics.rtt / kRecordUnitsPerMs), nowMs);
    QRTP_VERBOSE("HandleRTPFBPacketTWCC, rtt=" << metrics.rtt / kRecordUnitsPerMs << ", lossRatio=" << metrics.lossRatio
                                               << ", qdelay=" << metrics.qdelay / kRecordUnitsPerMs
                                               << ", receiveRate=" << metrics.receiveRate);

    // The sink gets the metrics even when there is no QoS handler and the method then returns
    // QRTP_ERR_NOT_SUPPORTED.
    if (auto sink = AccessSink())
        sink->OnSendNetworkMetrics(metrics, nowMs);
    const auto qos = GetQoSHandler(false);
    if (qos == nullptr)
        return QRTP_ERR_NOT_SUPPORTED;
    qos->OnFeedbackReceived(nowMs, metrics, SaturatingProductU32(estimate.extraValue, kExtraValueScale));
    return QRTP_ERR_NOERR;
}

void CRTCPHandler::OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info,
                                                  uint32_t bandwidth, uint32_t targetRate, bool receiveSide,
                                                  uint8_t lowBandwidth, bool hold)
{
    // Receive-side decisions stay in the handler, and only the bandwidth is used from them. The
    // others go to the sink with all their values.
    if (receiveSide) {
        UpdateReceiveBandwidth(bandwidth, info);
        return;
    }
    if (auto sink = AccessSink())
        sink->OnNetworkControlledInformation(state, info, bandwidth, targetRate, false, lowBandwidth, hold);
}

void CRTCPHandler::UpdateReceiveBandwidth(uint32_t bytesPerSecond, const qqos::QoSInformationRecord& /*info*/)
{
    // With TMMBR on, the limit is requested in bytes per second; the sink is not told here and the
    // last reported value stays as it was.
    if (m_tmmbrEnabled.load(std::memory_order_relaxed)) {
        RequestReceiveBandwidth(bytesPerSecond);
        return;
    }
    // 125000 bytes/s become 1000000 bit/s. The product saturates, since a large byte rate times 8
    // would not fit 32 bits.
    const uint32_t bitsPerSecond = SaturatingProductU32(bytesPerSecond, kBitsPerByte);
    // An unchanged value is not reported again.
    if (bitsPerSecond == m_lastReportedRecvBandwidthBps.load(std::memory_order_relaxed))
        return;
    if (auto sink = AccessSink()) {
        // Stored only when there is a sink to tell, so a value that found none is tried again at
        // the next decision. Storing before the call lets GetSessionStats show the new value
        // during the callback.
        m_lastReportedRecvBandwidthBps.store(bitsPerSecond, std::memory_order_relaxed);
        sink->OnRecvBandwidthChanged(bitsPerSecond);
    }
}

} // namespace qrtp
