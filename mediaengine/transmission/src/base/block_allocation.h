#pragma once

#include "util/data_block.h"

#include <cstdint>
#include <new>

namespace qrtp {

/// A data block of `size` bytes, or null when the size does not fit a block or the memory cannot be had.
inline CCmDataBlockPtr TryCreateBlock(uint64_t size)
{
    if (size > UINT32_MAX)
        return nullptr;
    try {
        CCmDataBlockPtr block;
        CCmDataBlock::CreateInstance(block, static_cast<uint32_t>(size));
        return block;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace qrtp
