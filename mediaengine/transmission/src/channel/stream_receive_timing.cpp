// The timing of received packets that audio and video share: the NTP delta from the absolute capture time, the
// capture-tick reverter's references, and the capture-delay report.

#include "base/trace.h"
#include "channel/rtp_channel.h"
#include "channel/rtp_stream.h"
#include "context/session_context.h"
#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_decoders.h"
#include "rtcp/stats/recv_stream_stats.h"

#include <algorithm>

namespace qrtp {

uint32_t CRTPStream::DecodeTimeOffset(const CRTPPacket& packet) const
{
    int32_t offset = 0;
    if (!DecodeExtensionTimeOffset(m_context->GetInboundConfig().GetHeaderExtManager(), packet, offset))
        return 0;
    // A negative offset survives the cast through 32-bit wraparound: -160 becomes 4294967136, and
    // adding that to timestamp 1000 gives 840.
    return static_cast<uint32_t>(offset);
}

void CRTPStream::LearnAbsoluteCaptureTime(const CRTPPacket& packet, CRTPChannel& channel, uint32_t nowMs,
                                          ReceiveTiming& timing)
{
    const CRTPHeaderExtManager& extensions = m_context->GetInboundConfig().GetHeaderExtManager();
    RTPHeaderExtAbsCaptureTimeExpInfo experimental;
    RTPHeaderExtAbsCaptureTimeInfo standard;
    // The type of the last argument picks the form to decode; the standard one is tried only if
    // the experimental one is absent. Both flags are rewritten for each packet, while the stored
    // NTP delta outlives packets without the extension.
    m_absCaptureExperimental = DecodeExtensionAbsCaptureInfo(extensions, packet, experimental);
    m_absCaptureDecoded = m_absCaptureExperimental || DecodeExtensionAbsCaptureInfo(extensions, packet, standard);
    if (!m_absCaptureDecoded)
        return;

    uint32_t rttMs = 0;
    timing.rttMs = channel.GetRemoteRtt(rttMs) == QRTP_ERR_NOERR ? rttMs : 0;
    // Starts from the current delta, so an experimental time that arrives before any sender report
    // stores the old value back unchanged.
    int64_t ntpDeltaMs = GetNtpDeltaInMS();
    if (m_absCaptureExperimental) {
        timing.captureTimeMs = static_cast<uint32_t>(experimental.absCaptime);
        m_remoteAbsCaptureTime = static_cast<uint64_t>(experimental.absCaptime);
        uint32_t srTickMs = 0;
        uint32_t srNtpMs = 0;
        timing.captureOffsetMs = experimental.offset;
        if (m_recvStats->GetLastSenderReport(srTickMs, srNtpMs)) {
            timing.recvSrDiffNtpMs = static_cast<int64_t>(srTickMs) - srNtpMs;
            QRTP_VERBOSE("RecvRTPPacket: m_lastSRTick=" << srTickMs << ", m_ntp=" << srNtpMs
                                                        << ", recvSrDiffNtpMs = " << timing.recvSrDiffNtpMs);
            // The sender report links the two clocks. Received at local tick 6040 with NTP time
            // 1000 and a round trip of 80 ms, it gives 5040 - 40 = 5000 for an offset of 0.
            ntpDeltaMs = timing.recvSrDiffNtpMs - timing.rttMs / 2 - experimental.offset;
        } else {
            // With no report to relate it to, the remote time is cleared, and
            // ReceivedAbsCaptureTime then returns 0.
            m_remoteAbsCaptureTime = 0;
        }
    } else {
        // Raw milliseconds, as the peers of this system write them.
        timing.captureTimeMs = static_cast<uint32_t>(standard.absCaptime);
        timing.captureOffsetMs = standard.offset;
        // Takes half the round trip as the way here. Captured at 1000, sent 20 ms later and
        // received at 6060 with a round trip of 80 ms: 6060 - 40 - 20 - 1000 = 5000, the lead of
        // the local clock.
        ntpDeltaMs = int64_t{nowMs} - timing.rttMs / 2 - standard.offset - static_cast<int64_t>(standard.absCaptime);
    }
    m_ntpDeltaMs.store(ntpDeltaMs);
    timing.captureDecoded = true;
    // The reverter gets this packet's pair of times before it is asked for the tick of the same
    // timestamp.
    m_captureTickReverter->UpdateTimeSyncInfoFromAbsCapTime(timing.captureTimeMs, packet.GetTimestamp());
    if (!m_captureTickReverter->GetCaptureTick(packet.GetTimestamp(), timing.captureTickMs))
        timing.captureTickMs = 0;
}

void CRTPStream::CountCaptureDelay(uint32_t nowMs, const ReceiveTiming& timing)
{
    if (timing.captureDecoded) {
        // Removes the clock difference from the travel time: 6060 - 1000 - 5000 is a delay of 60
        // ms. Negative or too large results are left out of the figures.
        const int64_t delayMs = int64_t{nowMs} - timing.captureTimeMs - GetNtpDeltaInMS();
        if (delayMs >= 0 && delayMs < kMaxCountedDelayMs) {
            const auto delay = static_cast<uint32_t>(delayMs);
            // The first delay of a period sets both extremes; otherwise the minimum would stay at
            // its reset value of 0.
            m_delayMaxMs = m_delayCount == 0 ? delay : std::max(m_delayMaxMs, delay);
            m_delayMinMs = m_delayCount == 0 ? delay : std::min(m_delayMinMs, delay);
            m_delaySumMs += delay;
            ++m_delayCount;
        }
    }
    if (nowMs - m_lastDelayReportMs < kCaptureDelayReportMs)
        return;
    // A peer whose every delay is out of range leaves nothing to report.
    if (m_delayCount != 0)
        m_recvStats->SetCaptureDelay({static_cast<uint32_t>(m_delaySumMs / m_delayCount), m_delayMaxMs, m_delayMinMs});
    // The period restarts even when there was nothing to report, so old delays never mix into the
    // next average.
    m_delayCount = 0;
    m_delaySumMs = 0;
    m_delayMaxMs = 0;
    m_delayMinMs = 0;
    m_lastDelayReportMs = nowMs;
}

void CRTPStream::ParseRapidSyncHeaderExtension(const CRTPPacket& packet)
{
    const CRTPHeaderExtManager& extensions = m_context->GetInboundConfig().GetHeaderExtManager();
    const RTPHeaderExtHandler* handler = extensions.GetExtHandler(RTPEXT_NTP64);
    const uint8_t id = extensions.GetExtId(RTPEXT_NTP64);
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    if (handler == nullptr || handler->parse == nullptr || id == 0 ||
        packet.GetExtensionElement(id, data, length) != QRTP_ERR_NOERR)
        return;
    NTPTimestamp ntp;
    if (handler->parse(RTPEXT_NTP64, &ntp, data, length) != QRTP_ERR_NOERR) {
        QRTP_WARN("ParseRapidSyncHeaderExtension: Failed to parse RTP header extension: extType="
                  << RTPEXT_NTP64 << ", extId=" << unsigned{id} << ", extName=" << extensions.GetExtUri(RTPEXT_NTP64));
        return;
    }
    // Reached only with a parsed time; every earlier exit leaves the reverter's references as they
    // were.
    m_captureTickReverter->UpdateTimeSyncInfo(ntp, packet.GetTimestamp(), /*rapidSync=*/true);
}

uint64_t CRTPStream::ReceivedAbsCaptureTime(const ReceiveTiming& timing) const
{
    if (!m_absCaptureDecoded)
        return 0;
    // The experimental form gives the sender's own time, the standard form the capture tick from
    // the reverter, or 0 if it had none.
    return m_absCaptureExperimental ? m_remoteAbsCaptureTime : timing.captureTickMs;
}

} // namespace qrtp
