/*
 * Counts refused packets in eight independent atomics, one for each pairing of reason and kind,
 * and copies them out on request without a lock.
 */
#include "security/srtp_statistics.h"

namespace qrtp {

void CSRTPStatistics::Count(SecurityPacketKind kind, SRTPFailureReason reason)
{
    // Anything other than RTP counts as RTCP.
    const bool rtp = kind == SECURITY_PACKET_RTP;
    switch (reason) {
    case SRTPFailureReason::Authentication: ++(rtp ? rtpAuthFail : rtcpAuthFail); break;
    case SRTPFailureReason::Replay: ++(rtp ? rtpReplay : rtcpReplay); break;
    case SRTPFailureReason::Cipher: ++(rtp ? rtpCipherFail : rtcpCipherFail); break;
    case SRTPFailureReason::Unknown: ++(rtp ? rtpUnknownFail : rtcpUnknownFail); break;
    }
}

SRTPFailureCounters CSRTPStatistics::Snapshot() const
{
    // The eight loads are separate, so a concurrent count may show in part.
    return {rtpAuthFail.load(),   rtcpAuthFail.load(),   rtpReplay.load(),      rtcpReplay.load(),
            rtpCipherFail.load(), rtcpCipherFail.load(), rtpUnknownFail.load(), rtcpUnknownFail.load()};
}

} // namespace qrtp
