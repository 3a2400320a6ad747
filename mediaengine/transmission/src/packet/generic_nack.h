#pragma once

// The generic NACK of RFC 4585, section 6.2.1: a transport-layer feedback message whose FCI holds (PID, BLP) pairs.

#include "packet/rtcp_packet.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qrtp {

struct GenericNackEntry {
    static constexpr uint32_t kWireSize = 4;
    /// BLP bit i stands for PID + i + 1.
    static constexpr uint32_t kMaskBits = 16;

    uint16_t pid = 0;
    uint16_t blp = 0;

    bool operator==(const GenericNackEntry&) const = default;
};

/// Packs sequence numbers, in the order given (oldest first across the wrap), into pairs: each pair takes the
/// numbers that follow its PID by 1 to 16, until the first that lies further.
std::vector<GenericNackEntry> PackGenericNack(std::span<const uint16_t> sequences);
/// Sets the message type, the SSRCs and the FCI. False without sequence numbers, or with too many for one packet.
bool EncodeGenericNACK(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const uint16_t> sequences, CFBPacket& packet);
/// Appends the lost sequence numbers of every pair: PID, then those of the BLP bits from bit 0, duplicates kept. False
/// when the FCI is not a whole number of pairs.
bool DecodeGenericNACKFci(const CFBPacket& packet, std::vector<uint16_t>& sequences);

} // namespace qrtp
