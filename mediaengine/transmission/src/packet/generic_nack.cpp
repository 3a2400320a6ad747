/*
 * Converts between a list of lost sequence numbers and the FCI of a generic NACK. Encoding first
 * groups the numbers into pairs and then writes each as two 16-bit words; decoding expands the
 * pairs again.
 */
#include "packet/generic_nack.h"

#include "packet/rtcp_feedback.h"
#include "util/byte_io.h"

namespace qrtp {

std::vector<GenericNackEntry> PackGenericNack(std::span<const uint16_t> sequences)
{
    std::vector<GenericNackEntry> entries;
    for (const uint16_t sequence : sequences) {
        if (!entries.empty()) {
            GenericNackEntry& last = entries.back();
            // Unsigned 16-bit arithmetic carries the distance over the wrap: PID 65534 and
            // sequence 1 give 2, so bit 2 is set. A repeated PID or an older number gives a huge
            // distance and opens a new pair.
            const auto distance = static_cast<uint16_t>(sequence - last.pid - 1);
            if (distance < GenericNackEntry::kMaskBits) {
                last.blp = static_cast<uint16_t>(last.blp | (1U << distance));
                continue;
            }
        }
        entries.push_back({sequence, 0});
    }
    return entries;
}

bool EncodeGenericNACK(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const uint16_t> sequences, CFBPacket& packet)
{
    const std::vector<GenericNackEntry> entries = PackGenericNack(sequences);
    // Checked before the packet is touched, so on false it keeps its old type, SSRCs and FCI.
    if (entries.empty() || entries.size() * GenericNackEntry::kWireSize > CFBPacket::kMaxFCILength)
        return false;
    std::vector<uint8_t> fci(entries.size() * GenericNackEntry::kWireSize);
    CCmByteWriter writer(fci);
    for (const GenericNackEntry& entry : entries) {
        writer.WriteU16(entry.pid);
        writer.WriteU16(entry.blp);
    }
    packet.SetMessageType(RTPFB_GENERIC_NACK);
    packet.senderSsrc = senderSsrc;
    packet.mediaSsrc = mediaSsrc;
    packet.SetFCI(std::move(fci));
    return true;
}

bool DecodeGenericNACKFci(const CFBPacket& packet, std::vector<uint16_t>& sequences)
{
    const std::span<const uint8_t> fci = packet.GetFCI();
    // Tested before anything is appended, so a failure leaves the list as it was. An empty FCI
    // passes and adds nothing.
    if (fci.size() % GenericNackEntry::kWireSize != 0)
        return false;
    CCmByteReader reader(fci);
    while (reader.Remaining() >= GenericNackEntry::kWireSize) {
        const uint16_t pid = reader.ReadU16();
        const uint16_t blp = reader.ReadU16();
        sequences.push_back(pid);
        for (uint32_t bit = 0; bit < GenericNackEntry::kMaskBits; ++bit) {
            if ((blp & (1U << bit)) != 0)
                sequences.push_back(static_cast<uint16_t>(pid + bit + 1));
        }
    }
    return true;
}

} // namespace qrtp
