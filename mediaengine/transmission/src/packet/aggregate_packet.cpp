/*
 * Bundles several packets into one block and splits such a block again. On the wire come three
 * fixed bytes, a 16-bit length per packet, the 32-bit CSIs, an optional payload type per packet,
 * and then the packets back to back. The Add methods fill the lists and the counts beside them;
 * Pack refuses a state that IsValid rejects, sizes the target with CalcPacketLength and writes the
 * fields in wire order. Unpack reads the same order and replaces the lists with its own.
 */
#include "qrtp/aggregate_packet.h"

#include "packet/pack_target.h"
#include "util/byte_io.h"

#include <algorithm>

namespace qrtp {

namespace {

constexpr uint8_t kVersion = 2;
constexpr uint32_t kHeaderBytes = 3;
constexpr uint32_t kLengthBytes = 2;
constexpr uint32_t kCsiBytes = 4;

constexpr uint32_t kVersionShift = 6;
constexpr uint32_t kCountShift = 3;
constexpr uint8_t kCountMask = 0x7;
constexpr uint8_t kAuthenticationBit = 0x04;
constexpr uint8_t kMappingBit = 0x02;
/// The CSI count's bit 2 is the last bit of byte 0, its bits 1-0 the first two of byte 1.
constexpr uint8_t kCsiHighBit = 0x01;
constexpr uint32_t kCsiLowShift = 6;
constexpr uint8_t kCsiLowMask = 0x3;

// Everything ahead of the first packet's bytes. Two packets, one CSI and a mapping take 3 + 2 * 2
// + 4 + 2 = 13 bytes. Pack and Unpack both depend on this sum, so a new header field must be
// counted here too.
uint32_t HeaderLength(uint32_t packets, uint32_t csis, bool mapping)
{
    return kHeaderBytes + kLengthBytes * packets + kCsiBytes * csis + (mapping ? packets : 0);
}

} // namespace

CRTPAggregatePacket::~CRTPAggregatePacket() = default;

Result CRTPAggregatePacket::AddAggregatePacket(const CCmMessageBlock& packet)
{
    if (m_packetCount >= kMaxPackets)
        return QRTP_ERR_TOO_MANY_AGGREGATE_PACKETS;
    // Pack writes each length into a 16-bit field, so an oversized packet is turned away on entry,
    // before the list or the count changes.
    if (packet.GetTopLevelLength() > kMaxPacketBytes)
        return QRTP_ERR_INVALID_PARAM;
    m_packets.push_back(packet.DuplicateTopLevel());
    ++m_packetCount;
    return QRTP_ERR_NOERR;
}

Result CRTPAggregatePacket::AddActiveStreamCSI(uint32_t csi)
{
    if (m_activeStreamCount >= kMaxActiveStreams)
        return QRTP_ERR_TOO_MANY_ACTIVE_STREAMS;
    m_activeStreams.push_back(csi);
    ++m_activeStreamCount;
    return QRTP_ERR_NOERR;
}

Result CRTPAggregatePacket::AddPayloadMapping(uint8_t payloadType)
{
    if (m_payloadMapping.size() >= kMaxPayloadMappings)
        return QRTP_ERR_TOO_MANY_PAYLOAD_MAPPINGS;
    // The first mapping raises the flag, and from then on IsValid wants exactly one mapping per
    // packet. While packets and mappings are still being added the object may therefore be invalid
    // for a time, and Pack refuses it until the numbers match.
    m_mappingFlag = 1;
    m_payloadMapping.push_back(payloadType);
    return QRTP_ERR_NOERR;
}

bool CRTPAggregatePacket::IsValid() const
{
    return m_version == kVersion && m_packetCount > 0 &&
           (m_mappingFlag == 0 || m_payloadMapping.size() == m_packetCount);
}

uint32_t CRTPAggregatePacket::CalcPacketLength() const
{
    if (!IsValid())
        return 0;
    uint32_t length = HeaderLength(m_packetCount, m_activeStreamCount, m_mappingFlag != 0);
    for (const auto& packet : m_packets)
        length += packet->GetTopLevelLength();
    return length;
}

// Gives a packet its own copy of its bytes only if they overlap `out`; the others keep their
// storage. It has to run after the target is prepared, when `out` is known, and before the first
// write.
void CRTPAggregatePacket::DetachPacketsFrom(std::span<const uint8_t> out)
{
    for (const auto& packet : m_packets) {
        const std::span<const uint8_t> bytes = packet->Bytes();
        if (!SharesBytes(out, bytes))
            continue;
        // The entry stays the same block, which a caller may hold; only its bytes move.
        const auto length = static_cast<uint32_t>(bytes.size());
        packet->Reset_i(CCmDataBlock::Create(length, bytes.data()), length);
    }
}

Result CRTPAggregatePacket::Pack(CCmMessageBlock& target)
{
    if (!IsValid())
        return QRTP_ERR_INVALID_PACKET;
    const uint32_t length = CalcPacketLength();
    std::span<uint8_t> out;
    if (const Result result = PreparePackTarget(target, length, length, out); result != QRTP_ERR_NOERR)
        return result;
    // Packed back into the block that they were unpacked from, the packets would be overwritten before being copied.
    DetachPacketsFrom(out);

    CCmByteWriter writer(out);
    // The CSI count is split over two bytes. Two packets, five CSIs and a mapping without
    // authentication give 0x80 | 0x10 | 0x02 | 0x01 = 0x93 here, and the count's low bits 01 make
    // the next byte 0x40.
    writer.WriteU8(static_cast<uint8_t>(m_version << kVersionShift | m_packetCount << kCountShift |
                                        (m_authentication != 0 ? kAuthenticationBit : 0) |
                                        (m_mappingFlag != 0 ? kMappingBit : 0) | m_activeStreamCount >> 2));
    writer.WriteU8(static_cast<uint8_t>((m_activeStreamCount & kCsiLowMask) << kCsiLowShift));
    writer.WriteU8(0);
    for (const auto& packet : m_packets)
        writer.WriteU16(static_cast<uint16_t>(packet->GetTopLevelLength()));
    for (const uint32_t csi : m_activeStreams)
        writer.WriteU32(csi);
    if (m_mappingFlag != 0)
        writer.WriteBytes(m_payloadMapping);
    for (const auto& packet : m_packets)
        writer.WriteBytes(packet->Bytes());
    return writer.IsGood() ? QRTP_ERR_NOERR : QRTP_ERR_BLOCK_TOO_SMALL;
}

Result CRTPAggregatePacket::Unpack(const CCmMessageBlock& source)
{
    const std::span<const uint8_t> bytes = source.Bytes();
    if (source.GetTopLevelReadPtr() == nullptr || bytes.size() < kHeaderBytes)
        return QRTP_ERR_NULL_POINTER;
    CCmByteReader reader(bytes);
    const uint8_t first = reader.ReadU8();
    const uint8_t second = reader.ReadU8();
    reader.Skip(1);
    if (first >> kVersionShift != kVersion)
        return QRTP_ERR_WRONG_RTP_VERSION;
    const auto packetCount = static_cast<uint8_t>(first >> kCountShift & kCountMask);
    const bool mapping = (first & kMappingBit) != 0;
    // Joins the split count again: 0x93 and 0x40 give 1 << 2 | 1 = 5.
    const auto csiCount = static_cast<uint8_t>((first & kCsiHighBit) << 2 | (second >> kCsiLowShift & kCsiLowMask));
    // Covers all the length, CSI and mapping reads below, whose number comes from the input
    // itself. The packets' own bytes can be checked only once their lengths are known.
    if (bytes.size() < HeaderLength(packetCount, csiCount, mapping))
        return QRTP_ERR_INVALID_PACKET;

    std::vector<uint16_t> lengths(packetCount);
    uint32_t total = 0;
    for (uint16_t& length : lengths) {
        length = reader.ReadU16();
        total += length;
    }
    // The sum cannot overflow: seven packets of 65535 bytes make 458745. Bytes left over after the
    // last packet are accepted and ignored.
    if (bytes.size() < HeaderLength(packetCount, csiCount, mapping) + total)
        return QRTP_ERR_INVALID_PACKET;
    std::vector<uint32_t> activeStreams(csiCount);
    for (uint32_t& csi : activeStreams)
        csi = reader.ReadU32();
    std::vector<uint8_t> payloadMapping;
    if (mapping) {
        const auto mapped = reader.ReadBytes(packetCount);
        payloadMapping.assign(mapped.begin(), mapped.end());
    }

    // The packets are windows on one kept duplicate, so none copies its bytes.
    auto unpacked = source.DuplicateTopLevel();
    std::vector<CCmMessageBlockPtr> packets;
    packets.reserve(packetCount);
    uint32_t offset = static_cast<uint32_t>(reader.Position());
    for (const uint16_t length : lengths) {
        auto packet = unpacked->DuplicateTopLevel();
        packet->AdvanceTopLevelReadPtr(offset);
        // Cuts the window's end. In a block of 100 bytes with offset 20 and length 30, 80 bytes
        // remain after the advance, and pulling the write pointer back by 50 leaves the 30 wanted.
        packet->RetreatTopLevelWritePtr(packet->GetTopLevelLength() - length);
        packets.push_back(std::move(packet));
        offset += length;
    }

    // Members change only from here on, after the last check, so a refused source leaves the
    // earlier contents whole. Keep new checks above this point.
    m_packetCount = packetCount;
    m_authentication = (first & kAuthenticationBit) != 0 ? 1 : 0;
    m_mappingFlag = mapping ? 1 : 0;
    m_activeStreamCount = csiCount;
    m_activeStreams = std::move(activeStreams);
    m_payloadMapping = std::move(payloadMapping);
    m_packets = std::move(packets);
    m_unpacked = std::move(unpacked);
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
