#pragma once

// Generic NACK (RFC 4585 section 6.2.1): lost sequence numbers as (PID, BLP) pairs, sent in a transport-layer
// feedback packet of message type 1.

#include "packet/rtcp_packet.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qrtp {

/// One FCI entry: the packet id and a mask of the 16 packets after it that are lost too (bit 0 for PID + 1).
struct NackPair {
    static constexpr uint32_t kWireSize = 4;
    static constexpr uint16_t kMaskBits = 16;

    uint16_t pid = 0;
    uint16_t blp = 0;

    bool operator==(const NackPair&) const = default;
};

/// Packs `sequences` in the order given: each number within 16 after the current PID sets its bit, counting across
/// the wrap; any other number starts a new pair. Lists come oldest first and are not sorted here.
std::vector<NackPair> PackNackPairs(std::span<const uint16_t> sequences);

/// Fills `packet` as a generic NACK from `senderSsrc` about `mediaSsrc`. False when there is no pair or more than one
/// FCI holds.
bool EncodeGenericNack(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const NackPair> pairs, CFBPacket& packet);

/// The lost sequence numbers that an FCI lists, entry by entry: the PID, then one for each set bit, lowest first.
/// Duplicates stay. Bytes after the last whole entry are ignored.
std::vector<uint16_t> DecodeGenericNackFci(std::span<const uint8_t> fci);

} // namespace qrtp
