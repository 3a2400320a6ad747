/*
 * Writes a sparse text trace of one SSRC's packets. Each matching packet is counted; the first one
 * starts the clock and gets a line of its own, and later ones give a line when their sequence
 * number divides by the interval. Each such line closes a span, so its count and time cover what
 * came since the line before.
 */
#include "rtcp/stats/rtp_packet_tracer.h"

#include "base/trace.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_text.h"
#include "util/clock.h"

namespace qrtp {
namespace {

/// Shorter spans give no rate.
constexpr int32_t kLeastRateSpanMs = 100;
constexpr double kMsPerSecondD = 1000.0;

} // namespace

CRTPPacketTracer::CRTPPacketTracer(uint32_t ssrc, uint32_t interval, const std::string& nameSuffix)
    : CObjectKey("CRTPPacketTracer", nameSuffix), m_ssrc(ssrc), m_interval(interval == 0 ? 1 : interval)
{
    QRTP_ASSERT(interval != 0);
}

void CRTPPacketTracer::TraceRTPPacket(const CRTPPacket& packet)
{
    if (packet.GetSSRC() != m_ssrc)
        return;
    ++m_packets;
    if (m_first) {
        m_first = false;
        m_startMs = NowMs64();
        QRTP_INFO("[RTPTrace]: -First- " << RTPPacketToString(packet));
        return;
    }
    if (packet.GetSequenceNumber() % m_interval != 0)
        return;
    const uint64_t nowMs = NowMs64();
    const auto elapsedMs = static_cast<int32_t>(nowMs - m_startMs);
    if (is_module_trace_enabled(kTraceInfo, kTraceModule)) {
        std::string statistics =
            " [RTPStat]: packets=" + std::to_string(m_packets) + ", interval=" + std::to_string(elapsedMs) + "ms";
        if (elapsedMs > kLeastRateSpanMs)
            statistics += ", pps=" + std::to_string(static_cast<int64_t>(m_packets * kMsPerSecondD / elapsedMs));
        QRTP_INFO("[RTPTrace]: " << RTPPacketToString(packet) << statistics);
    }
    // Reset even when tracing is off, so that a line written after it is switched on covers one
    // span.
    m_packets = 0;
    m_startMs = nowMs;
}

} // namespace qrtp
