#pragma once

#include "qrtp/types.h"

#include <cstdint>
#include <span>

namespace qrtp {

/// One received packet, as reported to the statistics and the RTCP handler. What a missing header extension would
/// have carried is 0. The two lists are borrowed for the call.
struct RTPPacketRecvInfo {
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint16_t twccSeq = 0;     ///< Transport-wide sequence number.
    uint32_t absSendTime = 0; ///< 24 bits, seconds in 6.18 fixed point.
    uint32_t length = 0;      ///< Bytes of the whole packet.
    uint32_t timestamp = 0;   ///< RTP timestamp.
    uint32_t timeOffset = 0;  ///< Transmission time offset (RFC 5450), in RTP timestamp units, two's complement.
    uint32_t clockRate = 0;   ///< Hz.

    bool fecFlag = false;       ///< A packet of the FEC stream.
    bool rtxFlag = false;       ///< A packet of the retransmission stream.
    bool recovered = false;     ///< Media that FEC rebuilt.
    bool retransmitted = false; ///< Media that came inside a retransmission packet.
    bool outOfOrder = false;    ///< Written by the receive statistics: it came behind a higher sequence number.
    bool duplicate = false;     ///< Written by the receive statistics: it was seen before.
    /// A repair packet that came before SRTP, which is on, could check it: it counts in the statistics, and its bytes
    /// in the reported receive rate within a bound, but its times and numbers steer no bandwidth.
    bool unchecked = false;

    uint64_t recvTickUs = 0;
    uint16_t rovaSequence = 0;  ///< The resilience header extension's sequence number, counted per VID.
    uint32_t rovaTimestamp = 0; ///< Its send time, in 0.1 ms.
    std::span<const uint8_t> vids;
    std::span<const uint32_t> csrcs;

    bool IsMedia() const { return !fecFlag && !rtxFlag; }
    bool IsRepaired() const { return recovered || retransmitted; }
};

/// One packet that was handed to the transport, as reported to the statistics and the RTCP handler. Ticks are in ms.
struct RTPPacketSendInfo {
    uint32_t ssrc = 0;
    uint32_t csi = 0;
    uint16_t did = 0;
    uint16_t sequence = 0;
    uint16_t twccSeq = 0;       ///< Transport-wide sequence number.
    bool transportWide = true;  ///< False for a repair packet that carries no transport-wide sequence number.
    uint32_t length = 0;        ///< Bytes of the whole packet, after SRTP.
    uint32_t payloadLength = 0; ///< Bytes.
    uint32_t rtpTimestamp = 0;
    uint32_t captureTick = 0;
    uint32_t enqueueTick = 0;
    uint32_t sendTick = 0;
    uint32_t clockRate = 0; ///< Hz.
    uint32_t resolution = kNoResolution;
    uint64_t sendingTickUs = 0;
    bool isFec = false; ///< A packet of the FEC stream.
    bool isRtx = false; ///< A packet of the retransmission stream.

    uint16_t localDelay = 0;    ///< Ms from capture to sending, of the last frame whose marker packet has left.
    uint32_t frameSendTime = 0; ///< Ms that the frame was queued. Only in its marker packet, and 0 when unknown.
    bool frameIsIdr = false;    ///< Set along with frameSendTime.

    bool IsMedia() const { return !isFec && !isRtx; }
};

} // namespace qrtp
