/*
 * Readies the block that a packet class packs into, and tells whether two byte ranges overlap, so
 * that a packer can rescue its source bytes first.
 */
#include "packet/pack_target.h"

namespace qrtp {

Result PreparePackTarget(CCmMessageBlock& target, uint32_t length, uint32_t storage, std::span<uint8_t>& out)
{
    if (target.SetData(storage) == CM_OK) {
        target.AdvanceTopLevelWritePtr(length);
    } else {
        // Without fresh storage the block's present bytes are reused, so its current length, not
        // its capacity, must suffice.
        if (target.GetTopLevelLength() < length)
            return QRTP_ERR_BLOCK_TOO_SMALL;
        target.RetreatTopLevelWritePtr(target.GetTopLevelLength() - length);
    }
    if (target.GetTopLevelReadPtr() == nullptr)
        return QRTP_ERR_NULL_POINTER;
    out = target.MutableBytes();
    return out.size() == length ? QRTP_ERR_NOERR : QRTP_ERR_NULL_POINTER;
}

bool SharesBytes(std::span<const uint8_t> first, std::span<const uint8_t> second)
{
    if (first.empty() || second.empty())
        return false;
    const auto firstBegin = reinterpret_cast<uintptr_t>(first.data());
    const auto secondBegin = reinterpret_cast<uintptr_t>(second.data());
    // The ends are exclusive: ranges that merely touch, such as 0-10 and 10-20, share nothing.
    return firstBegin < secondBegin + second.size() && secondBegin < firstBegin + first.size();
}

} // namespace qrtp
