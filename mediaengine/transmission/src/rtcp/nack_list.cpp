/*
 * Converts lost sequence numbers to PID and mask pairs, writes the pairs into a feedback packet,
 * and expands received pairs again. Packing and expanding both count modulo 65,536, so a pair may
 * span the wrap.
 */
#include "rtcp/nack_list.h"

#include "packet/rtcp_feedback.h"
#include "util/byte_io.h"

namespace qrtp {

std::vector<NackPair> PackNackPairs(std::span<const uint16_t> sequences)
{
    std::vector<NackPair> pairs;
    for (const uint16_t sequence : sequences) {
        if (!pairs.empty()) {
            NackPair& pair = pairs.back();
            // The 16-bit cast lets one range check serve all cases: after PID 65535, sequence 0
            // gives distance 0 and sets bit 0, whereas a repeated PID gives 65535 and starts a new
            // pair.
            const auto distance = static_cast<uint16_t>(sequence - pair.pid - 1);
            if (distance < NackPair::kMaskBits) {
                pair.blp = static_cast<uint16_t>(pair.blp | 1U << distance);
                continue;
            }
        }
        pairs.push_back({sequence, 0});
    }
    return pairs;
}

bool EncodeGenericNack(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const NackPair> pairs, CFBPacket& packet)
{
    // Checked before the packet is touched, so a false return leaves it as it was.
    if (pairs.empty() || pairs.size() * NackPair::kWireSize > CFBPacket::kMaxFCILength)
        return false;
    std::vector<uint8_t> fci(pairs.size() * NackPair::kWireSize);
    CCmByteWriter writer(fci);
    for (const NackPair& pair : pairs) {
        writer.WriteU16(pair.pid);
        writer.WriteU16(pair.blp);
    }
    packet.SetMessageType(RTPFB_GENERIC_NACK);
    packet.senderSsrc = senderSsrc;
    packet.mediaSsrc = mediaSsrc;
    packet.SetFCI(std::move(fci));
    return true;
}

std::vector<uint16_t> DecodeGenericNackFci(std::span<const uint8_t> fci)
{
    std::vector<uint16_t> sequences;
    CCmByteReader reader(fci);
    while (reader.Remaining() >= NackPair::kWireSize) {
        const uint16_t pid = reader.ReadU16();
        const uint16_t blp = reader.ReadU16();
        sequences.push_back(pid);
        for (uint16_t bit = 0; bit < NackPair::kMaskBits; ++bit) {
            if ((blp >> bit & 1U) != 0)
                sequences.push_back(static_cast<uint16_t>(pid + bit + 1));
        }
    }
    return sequences;
}

} // namespace qrtp
