// Reads a stranger's bytes as an RTCP compound, as the RTCP handler does, and encodes every packet that it yields
// again: each must come out at its stated length.

#include "packet/rtcp_feedback.h"
#include "packet/rtcp_packet.h"
#include "packet/rtcp_xr.h"

#include <cstdlib>
#include <span>
#include <vector>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

void Reencode(qrtp::CRTCPPacket& packet)
{
    (void)packet.ToString();
    const uint32_t length = packet.GetLength();
    auto block = CCmMessageBlock::Create(length);
    CCmByteStreamT stream(*block);
    Require(packet.Encode(stream));
    Require(block->GetTopLevelLength() == length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CCmMessageBlock block = CCmMessageBlock::View(std::span(data, size));
    CCmByteStreamT stream(block);
    std::vector<CCmRefPtr<qrtp::CRTCPPacket>> packets;
    while (block.GetChainedLength() > 0) {
        const uint32_t before = block.GetChainedLength();
        auto packet = qrtp::CreateRTCPPacketFactoryMethod(stream, block);
        if (!packet)
            break;
        Require(block.GetChainedLength() == before - qrtp::kRTCPHeaderSize - 4U * packet->GetLengthField());
        packets.push_back(std::move(packet));
    }
    for (const auto& packet : packets)
        Reencode(*packet);
    return 0;
}
