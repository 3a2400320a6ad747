#pragma once

#include "util/export.h"

#include <cstdint>
#include <string>

namespace qrtp {

class CRTPPacket;

/// The header of a packet in one line, for traces: "SSRC:TS:SEQ=[1:2:3], P=0, X=0, M=1, PT=96, CC=1, CSRC={7},
/// payloadLen=100".
QRTP_API std::string RTPPacketToString(const CRTPPacket& packet);
/// The same line for packet bytes, read in place; "Invalid RTP Packet" for bytes that do not hold an RTP header.
QRTP_API std::string RTPBufferToString(const uint8_t* data, uint32_t length);

} // namespace qrtp
