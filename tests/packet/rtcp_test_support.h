#pragma once

#include "packet/rtcp_packet.h"
#include "support/blocks.h"
#include "support/bytes.h"

#include <optional>
#include <vector>

namespace qrtp::test {

/// The wire bytes of packets encoded one after the other, as a compound.
template <class... Packets>
Bytes EncodeAll(Packets&... packets)
{
    const uint32_t size = (packets.GetLength() + ... + 0);
    auto block = CCmMessageBlock::Create(size);
    CCmByteStreamT stream(*block);
    const bool encoded = (packets.Encode(stream) && ...);
    return encoded ? ToBytes(*block) : Bytes{};
}

using PacketList = std::vector<CCmRefPtr<CRTCPPacket>>;

/// Every packet of a compound, or nothing when one of them fails, as the RTCP handler reads it.
inline std::optional<PacketList> ParseCompound(const Bytes& compound)
{
    CCmMessageBlock block = CCmMessageBlock::View(compound);
    CCmByteStreamT stream(block);
    PacketList packets;
    while (block.GetChainedLength() > 0) {
        auto packet = CreateRTCPPacketFactoryMethod(stream, block);
        if (!packet)
            return std::nullopt;
        packets.push_back(std::move(packet));
    }
    return packets;
}

template <class Packet>
Packet& As(const CCmRefPtr<CRTCPPacket>& packet)
{
    return dynamic_cast<Packet&>(*packet);
}

} // namespace qrtp::test
