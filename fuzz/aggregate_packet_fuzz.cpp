// Hands a stranger's bytes to the aggregate packet, and packs what parses again.

#include "qrtp/aggregate_packet.h"

#include <algorithm>
#include <cstdlib>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using qrtp::CRTPAggregatePacket;
    using qrtp::QRTP_ERR_NOERR;

    const auto block = CCmMessageBlock::CopyOf({data, size});
    CRTPAggregatePacket aggregate;
    if (aggregate.Unpack(*block) != QRTP_ERR_NOERR) {
        // A failed Unpack must leave no packets in the list, even if some parsed before the error.
        Require(aggregate.GetAggregatePacketList().empty());
        return 0;
    }
    CCmMessageBlock packed;
    // Pack may refuse what Unpack accepted; only a successful pack is held to the checks below.
    if (aggregate.Pack(packed) != QRTP_ERR_NOERR)
        return 0;
    Require(packed.GetTopLevelLength() == aggregate.CalcPacketLength());
    // Packing again may shorten the input but never lengthen it.
    Require(packed.GetTopLevelLength() <= size);

    CRTPAggregatePacket again;
    Require(again.Unpack(packed) == QRTP_ERR_NOERR);
    Require(again.GetActiveSteamCSIList() == aggregate.GetActiveSteamCSIList());
    Require(again.GetPayloadMapping() == aggregate.GetPayloadMapping());
    const auto& first = aggregate.GetAggregatePacketList();
    const auto& second = again.GetAggregatePacketList();
    // Compares the contents behind the list's pointers, since the two lists hold separate blocks;
    // a differing count fails too.
    Require(std::ranges::equal(
        first, second, [](const auto& a, const auto& b) { return std::ranges::equal(a->Bytes(), b->Bytes()); }));
    return 0;
}
