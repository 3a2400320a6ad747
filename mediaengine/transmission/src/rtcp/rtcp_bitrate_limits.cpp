// Bitrate limits (TMMBR and TMMBN, RFC 5104) in both roles: as media receiver this side asks for what the QoS layer
// decided it can receive; as media sender it keeps its receivers' requests and its own target as a bounding set,
// announces the set, and tells the session what each request allows.

#include "base/trace.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/rtcp_units.h"
#include "rtcp/stats/stream_monitor.h"

#include <algorithm>
#include <string>

namespace qrtp {
namespace {

/// The share of the bandwidth that a request keeps for media, in single precision, and what is left of 1 then.
constexpr float kRequestShare = 0.9F;
constexpr double kOverheadShare = 0.10000002384185791;
constexpr double kBitsToBytes = 0.125;
constexpr uint64_t kMaxOverheadBytes = 255;

// Drops the fraction, then caps at 255 so that the per-packet overhead fits its 8-bit type.
// Callers rule out a packet rate of 0 before they divide.
uint8_t OverheadOf(double overheadBytes)
{
    return static_cast<uint8_t>(std::min<uint64_t>(static_cast<uint64_t>(overheadBytes), kMaxOverheadBytes));
}

/// a - b, or 0 below.
uint64_t FloorDifference(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}

/// Markers 0, 2, ... 20 in bits per second, as "a, b, ...".
std::string HistogramText(const std::vector<double>& markers)
{
    constexpr size_t kEveryOther = 2;
    std::string text;
    for (size_t i = 0; i < markers.size(); i += kEveryOther) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(static_cast<uint64_t>(markers[i] * kBitsPerByte));
    }
    return text;
}

} // namespace

void CRTCPHandler::EnableTMMBR(bool enable)
{
    // The exchange lets only a real change of state through, so enabling twice neither resets the
    // handlers again nor sends another request.
    if (m_tmmbrEnabled.exchange(enable) == enable)
        return;
    if (!enable) {
        QRTP_INFO("[feature: TMMBR] disabled");
        return;
    }
    QRTP_INFO("[feature: TMMBR] enabled");
    m_tmmbrHandler.Reset();
    m_tmmbnHandler.Reset();
    TrySendTMMBR();
}

void CRTCPHandler::SetQoSTargetBandwidth(uint32_t bytesPerSecond)
{
    // Widened before the multiplication, because a 32-bit product would wrap from 536,870,912
    // bytes per second upwards.
    if (m_tmmbrEnabled.load(std::memory_order_relaxed))
        UpdateQoSTBR(uint64_t{bytesPerSecond} * kBitsPerByte);
}

// Turns this side's own total bitrate into a tuple for the bounding set. About a tenth of the
// bitrate, spread over the packets sent per second, becomes the overhead per packet, and the rest
// is the net bitrate. At 1,000,000 bps and 100 packets per second that is 125 bytes of overhead
// and 900,000 bps net.
Result CRTCPHandler::UpdateQoSTBR(uint64_t bitsPerSecond)
{
    if (!m_tmmbrEnabled.load(std::memory_order_relaxed))
        return QRTP_ERR_NOERR;
    const uint64_t packetRate = SentPacketRate();
    // Without a packet rate there is no overhead per packet to compute, so the own tuple stays as
    // it was until a later call.
    if (packetRate == 0) {
        QRTP_VERBOSE("CRTCPHandler::UpdateQoSTBR, return as sender sending packet rate is 0, wait for a while");
        return QRTP_ERR_NOERR;
    }
    const uint8_t overhead = OverheadOf(static_cast<double>(bitsPerSecond) * kOverheadShare * kBitsToBytes /
                                        static_cast<double>(packetRate));
    // Uses the truncated and capped overhead, so the net share can exceed nine tenths: 10,000,000
    // bps at 100 packets per second caps at 255 bytes and leaves 9,796,000 bps.
    const uint64_t nbr = FloorDifference(bitsPerSecond, packetRate * overhead * kBitsPerByte);
    if (m_tmmbrHandler.UpdateOwnTBR(nbr, packetRate, overhead))
        TrySendTMMBN();
    QRTP_VERBOSE("CRTCPHandler::UpdateQoSTBR, qosTBR:" << bitsPerSecond << ", packetRate:" << packetRate
                                                       << ", overhead:" << overhead << ", qosNBR:" << nbr);
    return QRTP_ERR_NOERR;
}

// The receiving counterpart of UpdateQoSTBR, working in bytes until the net bitrate is formed. It
// first keeps nine tenths of the bandwidth, then takes the overhead from that: 125,000 bytes per
// second at 100 packets per second gives 112,500 usable, 112 bytes of overhead and 810,400 bps
// net.
void CRTCPHandler::RequestReceiveBandwidth(uint32_t bytesPerSecond)
{
    const auto usable = static_cast<uint64_t>(static_cast<float>(bytesPerSecond) * kRequestShare);
    const uint64_t packetRate = RecvPacketRate();
    if (packetRate == 0) {
        QRTP_INFO("CRTCPHandler::UpdateReceiveBandwidth, return as packetRate is 0");
        return;
    }
    const uint8_t overhead = OverheadOf(static_cast<double>(usable) * kOverheadShare / static_cast<double>(packetRate));
    const uint64_t nbr = FloorDifference(usable, packetRate * overhead) * kBitsPerByte;
    const uint32_t usableBps = SaturatingProductU32(usable, kBitsPerByte);
    // The stored value only decides whether to trace; the handler below is updated on each call
    // that gets this far.
    if (m_lastReportedRecvBandwidthBps.exchange(usableBps, std::memory_order_relaxed) != usableBps)
        QRTP_INFO("CRTCPHandler::UpdateReceiveBandwidth, uBandwidth:"
                  << usable << ", packetRate:" << packetRate << ", overhead:" << overhead << ", qosNBR:" << nbr);
    if (m_tmmbnHandler.UpdateMyTBR(nbr, packetRate, overhead))
        TrySendTMMBR();
}

// Keeps the tuples that name one of our send streams, reports to the sink what each allows, merges
// them into the bounding set and answers with a TMMBN. Tuples for unknown streams are skipped
// without failing the packet.
Result CRTCPHandler::HandleRTPFBPacketTMMBR(CRTPFBPacket& packet)
{
    if (!m_tmmbrEnabled.load(std::memory_order_relaxed))
        return QRTP_ERR_WRONG_STATE;
    std::vector<TMMBRTuple> tuples;
    if (!DecodeTMMBxFci(packet, tuples)) {
        QRTP_WARN("HandleRTPFBPacketTMMBR, failed to decode TMMBR FCI, ssrc=" << packet.senderSsrc
                                                                              << ", ssrcSrc=" << packet.mediaSsrc);
        return QRTP_ERR_INVALID_PACKET;
    }

    // Read once, so that the figures for each tuple and the overall maximum below rest on the same
    // packet rate.
    const uint64_t packetRate = SentPacketRate();
    const IMonitoredStreams& streams = m_session->GetMonitoredStreams();
    std::vector<TMMBRTuple> forUs;
    uint32_t requestedSsrc = 0;
    for (const TMMBRTuple& tuple : tuples) {
        // A zero bitrate ends the request, whatever follows it.
        if (tuple.bitrate == 0)
            break;
        if (m_streamMonitor == nullptr || !m_streamMonitor->IsSendStreamKnown(tuple.ssrc, streams))
            continue;
        // The first matching stream is remembered for the warning only; tuples for further streams
        // are still accepted.
        if (forUs.empty())
            requestedSsrc = tuple.ssrc;
        else if (tuple.ssrc != requestedSsrc)
            QRTP_WARN("HandleRTPFBPacketTMMBR, request on multiple streams, ssrcToRequest:"
                      << requestedSsrc << ", 2nd ssrcToRequest=" << tuple.ssrc);
        TMMBRTuple owned = tuple;
        // In a TMMBR the SSRC names the stream to limit, but in a TMMBN it names the owner of the
        // limit. The copy therefore carries the requester's SSRC, while the sink below still gets
        // the stream's.
        owned.ssrc = packet.senderSsrc;
        forUs.push_back(owned);
        QRTP_VERBOSE("HandleRTPFBPacketTMMBR: received TMMBR, tuple ssrc=" << tuple.ssrc << ", maxTBR=" << tuple.bitrate
                                                                           << "bps, oh=" << tuple.overhead << "Bytes");
        if (auto sink = AccessSink()) {
            const uint64_t nbr = TMMBR_Base::GetNBRFromTmmbr(packetRate, tuple.overhead, tuple.bitrate);
            sink->OnStreamBandwidthUpdated(tuple.ssrc, SaturateToU32(nbr / kBitsPerByte));
        }
    }
    // Also reached when the first tuple has a zero bitrate. The bounding set stays unchanged and
    // no TMMBN goes out.
    if (forUs.empty()) {
        QRTP_INFO("HandleRTPFBPacketTMMBR, not for us");
        return QRTP_ERR_NOERR;
    }

    // The set must take in the request before TrySendTMMBN reads it, or the announcement would
    // leave the new request out.
    m_tmmbrHandler.HandleTMMBRTuples(packet.senderSsrc, std::move(forUs));
    TrySendTMMBN();
    if (m_sink.load(std::memory_order_acquire) != nullptr && !IsStopped()) {
        const uint64_t maxNetBitrate = m_tmmbrHandler.GetMaxNetBitrate(packetRate);
        QRTP_VERBOSE("HandleRTPFBPacketTMMBR: TMMBR, maxNetBR=" << maxNetBitrate
                                                                << "bps, qosTBR=" << m_tmmbrHandler.GetOwnTBR()
                                                                << "bps, sending packet rate=" << packetRate);
        UpdateMaxNetBitrateStatistics(maxNetBitrate);
    }
    return QRTP_ERR_NOERR;
}

// Passes the sender's announced set to m_tmmbnHandler, the object that TrySendTMMBR takes its
// request from. Nothing is sent from here.
Result CRTCPHandler::HandleRTPFBPacketTMMBN(CRTPFBPacket& packet)
{
    if (!m_tmmbrEnabled.load(std::memory_order_relaxed))
        return QRTP_ERR_WRONG_STATE;
    std::vector<TMMBRTuple> tuples;
    if (!DecodeTMMBxFci(packet, tuples)) {
        QRTP_WARN("HandleRTPFBPacketTMMBN, failed to decode TMMBN FCI, ssrc=" << packet.senderSsrc
                                                                              << ", ssrcSrc=" << packet.mediaSsrc);
        return QRTP_ERR_INVALID_PACKET;
    }
    m_tmmbnHandler.HandleTMMBNTuples(packet.senderSsrc, tuples);
    return QRTP_ERR_NOERR;
}

// Sends the request that m_tmmbnHandler currently holds. A zero bitrate means there is nothing to
// ask for and counts as success.
Result CRTCPHandler::TrySendTMMBR()
{
    const TMMBRRequest request = m_tmmbnHandler.GetRequest();
    if (request.bitrate == 0) {
        QRTP_INFO("TrySendTMMBR return as tmmbrTBR is 0");
        return QRTP_ERR_NOERR;
    }
    const TMMBRTuple tuple{request.bitrate, m_tmmbrTargetSsrc.load(std::memory_order_relaxed), request.overhead, 0};
    QRTP_INFO("TrySendTMMBR, tuple ssrc=" << tuple.ssrc << ", maxTBR=" << tuple.bitrate << ", oh=" << tuple.overhead);
    return SendTMMBR({tuple});
}

// Announces the whole bounding set, own tuple and receivers' requests alike, rather than just what
// changed.
Result CRTCPHandler::TrySendTMMBN()
{
    const std::vector<TMMBRTuple> set = m_tmmbrHandler.GetBoundingSet();
    if (set.empty()) {
        QRTP_WARN("TrySendTMMBN, the tuples is empty");
        return QRTP_ERR_NOERR;
    }
    return SendTMMBN(set);
}

// The result of SendFeedbackPacket is not passed on, so the return value does not tell whether the
// packet left. SendTMMBN works the same way.
Result CRTCPHandler::SendTMMBR(const std::vector<TMMBRTuple>& tuples)
{
    CRTPFBPacket packet;
    EncodeTMMBxFeedback(m_ownSsrc, RTPFB_TMMBR, tuples, packet);
    SendFeedbackPacket(packet);
    return QRTP_ERR_NOERR;
}

Result CRTCPHandler::SendTMMBN(const std::vector<TMMBRTuple>& tuples)
{
    CRTPFBPacket packet;
    EncodeTMMBxFeedback(m_ownSsrc, RTPFB_TMMBN, tuples, packet);
    SendFeedbackPacket(packet);
    return QRTP_ERR_NOERR;
}

// Samples go in as bytes per second and the trace shows bits per second, hence the factor on mean
// and deviation; the coefficient of variation is a ratio and needs none. Add decides whether a
// trace is due.
void CRTCPHandler::UpdateMaxNetBitrateStatistics(uint64_t maxNetBitrateBps)
{
    TMMBRBitrateStatistics& statistics = m_maxNetBitrateStatistics;
    if (!statistics.Add(SaturateToU32(maxNetBitrateBps / kBitsPerByte), NowMs()))
        return;
    QRTP_INFO("CRTCPHandler::HandleRTPFBPacketTMMBR, network metrics: [TMMBR] - mean = "
              << static_cast<uint64_t>(statistics.Mean() * kBitsPerByte) << ", std dev = "
              << static_cast<uint64_t>(statistics.StandardDeviation() * kBitsPerByte) << ", histogram = ["
              << HistogramText(statistics.Markers()) << "], cov = " << statistics.CoefficientOfVariation());
}

// m_meterMutex guards both packet meters, so a caller must not already hold it here or in
// RecvPacketRate.
uint64_t CRTCPHandler::SentPacketRate()
{
    const std::scoped_lock lock(m_meterMutex);
    return m_sentPacketRate.GetRate();
}

uint64_t CRTCPHandler::RecvPacketRate()
{
    const std::scoped_lock lock(m_meterMutex);
    return m_recvPacketRate.GetRate();
}

} // namespace qrtp
