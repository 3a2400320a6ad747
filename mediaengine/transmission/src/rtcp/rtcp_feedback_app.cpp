// Application-layer feedback other than MSync: network metrics and FEC feedback ("ROVA"), active speakers ("ASNO"),
// end-to-end delay ("E2ED") and subsession-channel messages ("MSTR"); the sender of the latter; the client
// information that end-to-end-delay reports carry.

#include "base/trace.h"
#include "resilience/sequence.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/rtcp_units.h"
#include "rtcp/stats/stream_monitor.h"
#include "simulcast/fci_message.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qrtp {
namespace {

/// Round trips above this many ms are traced as abnormal.
constexpr uint32_t kAbnormalRttMs = 3000;
/// The ROVA timestamp counts 0.1 ms.
constexpr uint32_t kRovaUnitsPerMs = 10;

constexpr uint32_t kAsnoDisorderTracePeriod = 10;
constexpr uint32_t kAsnoEmptyTracePeriod = 10;
constexpr uint32_t kE2EDAbnormalTracePeriod = 20;

/// E2ED plausibility limits.
constexpr uint32_t kMaxE2EDHopRttMs = 10000;
constexpr uint32_t kMaxE2EDHopDelayMs = 3000;

// SetClientInfo copies up to this many bytes into m_countryId, so it must not exceed the size of
// that field.
constexpr size_t kMaxCountryIdLength = 6;

/// Clears the validity of a report that no path can have produced.
void CheckE2EDReport(RTCPFeedbackE2EDInfo& report)
{
    // The two limits differ at the edge: a round trip of exactly 10,000 ms fails, while a
    // traversal delay of exactly 3,000 ms passes.
    const bool hopsPlausible = std::none_of(report.hops.begin(), report.hops.end(), [](const RTCPFeedbackE2EDHop& hop) {
        return hop.roundTripTimeMs >= kMaxE2EDHopRttMs || hop.traversalDelayMs > kMaxE2EDHopDelayMs;
    });
    // A path of n hops has n - 1 boundaries to cross, so three hops allow two crossings. The empty
    // check must come first, because size() - 1 would wrap to a huge number; a report without hops
    // is thus invalid.
    const bool crossingsPlausible = !report.hops.empty() && report.server_cross_dc_times <= report.hops.size() - 1;
    if (!hopsPlausible || !crossingsPlausible)
        report.isValidFeedback = false;
}

} // namespace

// Turns a peer's report on our sending into a metrics record and hands it on in order: the sink,
// the QoS handler if there is one, then the sink again for the loss ratio alone.
Result CRTCPHandler::HandlePSFBPacketROVA(CPSFBPacket& packet, uint32_t arrivalMs)
{
    if (!m_networkFeedbackEnabled.load(std::memory_order_relaxed))
        return QRTP_ERR_NOT_SUPPORTED;
    float lossRatio = 0;
    uint16_t queuingDelay = 0;
    uint32_t rovaTimestamp = 0;
    uint64_t receiveRateBps = 0;
    if (!DecodeRovaFeedbackFci(packet, lossRatio, queuingDelay, rovaTimestamp, receiveRateBps)) {
        QRTP_WARN("HandlePSFBPacketROVA: failed to decode ROVA packet");
        return QRTP_ERR_INVALID_PACKET;
    }
    // The peer echoes our own tick x 10, so the round trip keeps the 32-bit wrap of that clock.
    const uint32_t nowRovaTimestamp = arrivalMs * kRovaUnitsPerMs;
    // Unsigned subtraction carries the round trip across the wrap: now 50 and an echoed
    // 4,294,967,246 give 100 units, which is 10 ms.
    const uint32_t rtt = nowRovaTimestamp - rovaTimestamp;

    qqos::NetworkMetricsRecord metrics;
    // The record mixes units: the rate is in bytes per second, while queuing delay and round trip
    // stay in 0.1 ms. Only the traces below divide them by 10.
    metrics.receiveRate = SaturateToU32(receiveRateBps / kBitsPerByte);
    metrics.qdelay = queuingDelay;
    metrics.lossRatio = lossRatio;
    metrics.rtt = rtt;
    if (auto sink = AccessSink())
        sink->OnSendNetworkMetrics(metrics, arrivalMs);
    m_lastLossRatio.store(lossRatio, std::memory_order_relaxed);
    m_lastLossRatioTickMs.store(arrivalMs, std::memory_order_relaxed);

    // Affects the trace only; an abnormal round trip still reaches the QoS handler. Whole
    // milliseconds are compared, so tracing starts at 3,001 ms.
    if (rtt / kRovaUnitsPerMs > kAbnormalRttMs)
        QRTP_INFO("HandlePSFBPacketROVA: abnormal RTT, ssrc="
                  << packet.senderSsrc << ", ssrcSrc=" << packet.mediaSsrc
                  << ", qdelay=" << queuingDelay / kRovaUnitsPerMs << ", receiveRate=" << receiveRateBps
                  << ", lossRatio=" << lossRatio << ", rovaTimestamp=" << rovaTimestamp << ", nowTickMs=" << arrivalMs
                  << ", nowRovaTimestamp=" << nowRovaTimestamp << ", RTT=" << rtt / kRovaUnitsPerMs);
    QRTP_VERBOSE("HandlePSFBPacketROVAFeedback, rtt=" << rtt << ", lossRatio=" << lossRatio << ", qdelay="
                                                      << queuingDelay << ", receiveRate=" << metrics.receiveRate);

    if (const auto qos = GetQoSHandler(false))
        qos->OnFeedbackReceived(arrivalMs, metrics, 0);
    if (auto sink = AccessSink())
        sink->OnLossRatioIndication(lossRatio);
    return QRTP_ERR_NOERR;
}

// Hands the decoded report to the sink under the media SSRC of the packet, stamped with the time
// of handling, since no arrival time is passed in.
Result CRTCPHandler::HandlePSFBPacketROVAFecFeedback(CPSFBPacket& packet)
{
    rova::FecFeedbackReport report;
    if (!DecodeRovaFecFeedbackFci(packet, report)) {
        QRTP_WARN("HandlePSFBPacketROVAFecFeedback: failed to decode ROVA packet");
        return QRTP_ERR_INVALID_PACKET;
    }
    if (auto sink = AccessSink())
        sink->OnRecvFecFeedback(packet.mediaSsrc, report, NowMs());
    return QRTP_ERR_NOERR;
}

Result CRTCPHandler::HandleRTCPASNOPacket(CPSFBPacket& packet)
{
    ASNORecord notice;
    if (!DecodeASNOFci(packet, notice)) {
        QRTP_WARN("HandleRTCPASNOPacket: failed to decode asn packet");
        return QRTP_ERR_INVALID_PACKET;
    }
    const uint16_t sequence = notice.SequenceNumber();
    // Order is checked against the last accepted sender only. A notice from a different sender is
    // taken whatever its sequence number, and numbering then continues from there.
    if (packet.senderSsrc == m_lastAsnoSender &&
        !rova::IsNewerSeq(sequence, m_lastAsnoSequence, rova::Tie::SmallerIsNewer)) {
        QRTP_WARN_EVERY(kAsnoDisorderTracePeriod, "HandleRTCPASNOPacket: asno seq disorder, lastSeq="
                                                      << m_lastAsnoSequence << ", seq=" << sequence);
        return QRTP_ERR_OUT_OF_ORDER;
    }
    // Recorded before delivery and even when there is no sink, so later notices are judged against
    // this one either way.
    m_lastAsnoSender = packet.senderSsrc;
    m_lastAsnoSequence = sequence;
    // An empty list is only traced and still goes to the sink, whose result becomes the result of
    // this method.
    if (notice.csis.empty())
        QRTP_WARN_EVERY(kAsnoEmptyTracePeriod, "HandleRTCPASNOPacket: asn csi is empty");
    auto sink = AccessSink();
    return sink ? sink->OnRecvASNO(notice.csis) : QRTP_ERR_NO_OBJECT;
}

// Decodes a batch of delay reports, marks implausible ones and gives the batch to the stream
// monitor if at least one is valid. Invalid reports stay in the batch, so the monitor must look at
// isValidFeedback: with one valid report out of three, it gets all three.
Result CRTCPHandler::HandleHandlePSFBPacketE2ED(CPSFBPacket& packet)
{
    std::vector<RTCPFeedbackE2EDInfo> reports;
    if (!DecodeE2EDFci(packet, reports)) {
        QRTP_WARN("HandleHandlePSFBPacketE2ED e2ed: failed to decode E2ED fci packet");
        return QRTP_ERR_INVALID_PACKET;
    }
    // Read once, so all reports of a packet share one receive time.
    const uint32_t nowMs = NowMs();
    bool anyValid = false;
    for (RTCPFeedbackE2EDInfo& report : reports) {
        CheckE2EDReport(report);
        report.recvTickMs = nowMs;
        if (report.isValidFeedback)
            anyValid = true;
        else
            QRTP_WARN_EVERY(kE2EDAbnormalTracePeriod,
                            "HandleHandlePSFBPacketE2ED e2ed: abnormal E2ED fci packet," << report.ToString());
    }
    if (anyValid && m_streamMonitor != nullptr) {
        // The client information is copied under its lock and the lock released before the call,
        // so the monitor never runs with m_clientInfoMutex held.
        E2EDClientInfo client;
        {
            const std::scoped_lock lock(m_clientInfoMutex);
            client.nodeType = static_cast<int32_t>(m_nodeType);
            std::copy(m_countryId.begin(), m_countryId.end(), client.location.begin());
        }
        m_streamMonitor->NotifyE2EDRTCPReportRecv(reports, client, m_session->GetMonitoredStreams());
    }
    return QRTP_ERR_NOERR;
}

// Reads the message header to choose the simulcast party, then passes that party the FCI from its
// first byte, header included. Requests and announcement acknowledgements go to the responser,
// announcements to the requester.
Result CRTCPHandler::HandleRTCPSubscribingPacket(CPSFBPacket& packet)
{
    const auto fci = packet.GetFCI();
    CRTCPFciBaseMsg header;
    uint16_t length = packet.GetFCILength();
    if (const Result result = header.DecodeFrom(fci.data(), length); result != QRTP_ERR_NOERR) {
        QRTP_WARN("HandleRTCPSubscribingPacket: Failed to decode Subscribing packet from PSFB packet!!! "
                  << "err: " << result);
        return result;
    }
    // The parties are held weakly, so either may be gone, which gives QRTP_ERR_NO_OBJECT below.
    // The local shared pointers keep them alive through the call, and m_simulcastMutex is released
    // first so that a party may call back into code that takes it.
    std::shared_ptr<ISimulcastResponse> responser;
    std::shared_ptr<ISimulcastResult> requester;
    {
        const std::scoped_lock lock(m_simulcastMutex);
        responser = m_simulcastResponser.lock();
        requester = m_simulcastResult.lock();
    }
    // Read from the packet again, so the handlers do not depend on what DecodeFrom leaves in
    // `length`.
    const uint16_t fciLength = packet.GetFCILength();
    switch (header.GetMessageType()) {
    case FciMessageType::Request:
        return responser != nullptr ? responser->HandleSCR(fci.data(), fciLength) : QRTP_ERR_NO_OBJECT;
    case FciMessageType::Announce:
        return requester != nullptr ? requester->HandleSCA(fci.data(), fciLength) : QRTP_ERR_NO_OBJECT;
    case FciMessageType::AnnounceAck:
        return responser != nullptr ? responser->HandleSCAAck(fci.data(), fciLength) : QRTP_ERR_NO_OBJECT;
    default:
        QRTP_WARN("HandleRTCPSubscribingPacket: Invalid Application Feedback Type: " << header.GetMessageType());
        return QRTP_ERR_INVALID_PACKET;
    }
}

// Sends the buffer unchanged as the FCI. No application name is added here, so the caller's bytes
// must start with the one by which the receiver routes the message. A null or empty buffer sends
// nothing and counts as success.
Result CRTCPHandler::SendRTCP_PSFB_AFB(const uint8_t* buffer, uint16_t length)
{
    if (buffer == nullptr || length == 0)
        return QRTP_ERR_NOERR;
    CPSFBPacket packet;
    packet.SetMessageType(PSFB_AFB);
    packet.senderSsrc = m_ownSsrc;
    packet.mediaSsrc = 0;
    packet.SetFCI(std::span(buffer, length));
    // The simulcast parties resend by their own timers, so a failure is only traced.
    if (const Result result = SendFeedbackPacket(packet); result != QRTP_ERR_NOERR)
        QRTP_WARN("SendRTCP_PSFB_AFB: Failed to send PSFB_AFB packet!!! "
                  << "err: " << result);
    return QRTP_ERR_NOERR;
}

void CRTCPHandler::SetClientInfo(uint32_t nodeType, const uint8_t* countryId, uint32_t length)
{
    const std::scoped_lock lock(m_clientInfoMutex);
    // Stored before the country id is checked, so a call with an unusable id still updates the
    // node type and keeps the previous country.
    m_nodeType = nodeType;
    if (countryId == nullptr || length == 0 || length > kMaxCountryIdLength) {
        QRTP_ERROR("CRTCPHandler::SetClientInfo, invalid countryIDLen:" << length << "nodetype=" << nodeType);
        return;
    }
    // Cleared first so that a shorter id leaves nothing of a longer one behind: "DE" after "USA"
    // would otherwise read "DEA".
    m_countryId.fill('\0');
    std::memcpy(m_countryId.data(), countryId, length);
    // Six bytes fill the field and leave no terminator.
    const std::string_view text(m_countryId.data(),
                                std::find(m_countryId.begin(), m_countryId.end(), '\0') - m_countryId.begin());
    QRTP_INFO("CRTCPHandler::SetClientInfo, nodeType:" << nodeType << ",countryID:" << text);
}

} // namespace qrtp
