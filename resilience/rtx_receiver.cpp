/*
 * Sorts incoming RTP packets into media, whose numbers go straight to the NACK generator, and RTX
 * packets, which are unwrapped first. The parser callback runs once on the outer packet and again
 * on the wrapped original, whose own SSRC and number are then registered. An original that is new
 * goes to the recover callback, and its delay is remembered for a short time.
 */
#include "resilience/rtx_receiver.h"

namespace rtx {

CRovaRtxReceiver::CRovaRtxReceiver(void* instance, RecoverCallback recover, ParserCallback parser,
                                   uint32_t fbIntervalMs, uint16_t maxRetry, uint16_t maxNackSeqs,
                                   uint16_t perSsrcCapacity, uint32_t idleSsrcTimeoutMs, uint32_t generatorKind)
    : m_instance(instance),
      m_recover(std::move(recover)),
      m_parser(std::move(parser)),
      m_nackGenerator(fbIntervalMs, maxRetry, maxNackSeqs, perSsrcCapacity, idleSsrcTimeoutMs, generatorKind)
{
    RTX_LOG(Info, "CRovaRtxReceiver::CRovaRtxReceiver, fbIntervalMs = " << fbIntervalMs << ", maxRetry = " << maxRetry
                                                                        << ", maxSize = " << perSsrcCapacity);
}

void CRovaRtxReceiver::SetLogPrefix(const std::string& prefix)
{
    m_nackGenerator.SetLogPrefix(prefix);
    rova::CLogPrefix::SetLogPrefix(prefix);
}

bool CRovaRtxReceiver::ReceivedRtpPacket(std::span<const uint8_t> data, uint32_t nowMs, uint32_t recvType)
{
    if (!m_parser) {
        RTX_LOG(Error, "CRovaRtxReceiver::ReceivedRtpPacket, rtpParser callback not set");
        return false;
    }
    // A restored original had its number registered before the recover callback got it, so one
    // that is passed back in is refused here.
    if (recvType == kRecvRecoveredByRtx) {
        RTX_LOG(Error, "CRovaRtxReceiver::ReceivedRtpPacket, recvType == RECOVERBYRTX");
        return false;
    }
    RtpPacketInfo info;
    if (!m_parser(m_instance, data, info)) {
        RTX_LOG(Warning, "Error when parsing rtp packet");
        return false;
    }
    if (info.isRtx)
        HandleRtxRtpPacket(info.payload, info.timeValue100us, nowMs, recvType == kRecvRecoveredByFec);
    else
        m_nackGenerator.OnMediaPacket(info.ssrc, info.seq, nowMs);
    // Asked after the packet is registered, so the answer takes its number into account. An RTX
    // packet that restored nothing still gets this answer.
    return m_nackGenerator.IsFeedbackDue(nowMs);
}

void CRovaRtxReceiver::HandleRtxRtpPacket(std::span<const uint8_t> data, uint32_t rtxTimeValue100us, uint32_t nowMs,
                                          bool recoveredFlag)
{
    // Checked before the number is registered: otherwise a packet that cannot be delivered would
    // count as received.
    if (!m_parser || !m_recover) {
        if (!m_parser)
            RTX_LOG(Error, "CRovaRtxReceiver::HandleRtxRtpPacket, rtpParser callback not set");
        if (!m_recover)
            RTX_LOG(Error, "CRovaRtxReceiver::HandleRtxRtpPacket, recover callback not set");
        return;
    }
    RtpPacketInfo inner;
    if (!m_parser(m_instance, data, inner)) {
        RTX_LOG(Warning, "Error when parsing rtp packet");
        return;
    }
    // True marks a copy of a packet that already arrived; it is not delivered and leaves the last
    // delay unchanged.
    if (m_nackGenerator.OnMediaPacket(inner.ssrc, inner.seq, nowMs))
        return;
    m_recover(m_instance, data, nowMs, recoveredFlag);
    // Subtracted before it is scaled, so that the sender's clock may wrap in between.
    m_lastRtxDelay = (rtxTimeValue100us - inner.timeValue100us) / kTimeValueUnitsPerMs;
    // The delay is in sender time: stamps of 4294967290 on the original and 194 on the RTX packet
    // differ by 200 units, so 20 ms. This local time serves to expire it.
    m_lastRtxTime = nowMs;
}

uint32_t CRovaRtxReceiver::GetLastRtxDelay(uint32_t nowMs)
{
    // Zero is stored, not just returned, so an expired delay cannot reappear when the tick counter
    // wraps round to the old time.
    if (nowMs - m_lastRtxTime > kRtxDelayLifetimeMs)
        m_lastRtxDelay = 0;
    return m_lastRtxDelay;
}

std::unique_ptr<IRovaRtxReceiver> CreateRovaRtxReceiver(void* instance, CRovaRtxReceiver::RecoverCallback recover,
                                                        CRovaRtxReceiver::ParserCallback parser, uint32_t fbIntervalMs,
                                                        uint16_t maxRetry, uint16_t maxNackSeqs,
                                                        uint16_t perSsrcCapacity, uint32_t idleSsrcTimeoutMs,
                                                        uint32_t generatorKind)
{
    return std::make_unique<CRovaRtxReceiver>(instance, std::move(recover), std::move(parser), fbIntervalMs, maxRetry,
                                              maxNackSeqs, perSsrcCapacity, idleSsrcTimeoutMs, generatorKind);
}

} // namespace rtx
