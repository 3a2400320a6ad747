/*
 * Builds received RTP packets for tests, with a fixed SSRC and a one-byte payload unless another
 * is given.
 */
#pragma once

#include "packet/rtp_packet_ptr.h"
#include "support/bytes.h"

#include <cstdint>

namespace qrtp::test {

// Traces print this in decimal, as the 287454020 in expected texts.
inline constexpr uint32_t kTestSsrc = 0x11223344;

/// A received packet of no pool.
inline RTPPacketPtr MakePacket(uint16_t sequence, uint32_t timestamp, bool marker, const Bytes& payload = {0x65})
{
    RTPPacketPtr packet(new CRTPPacket);
    packet->SetSSRC(kTestSsrc);
    packet->SetSequenceNumber(sequence);
    packet->SetTimestamp(timestamp);
    packet->SetMarker(marker);
    packet->SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    return packet;
}

} // namespace qrtp::test
