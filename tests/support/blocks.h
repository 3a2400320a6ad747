#pragma once

#include "support/bytes.h"
#include "util/message_block.h"

namespace qrtp::test {

/// The readable bytes of a whole chain.
inline Bytes ToBytes(const CCmMessageBlock& chain)
{
    Bytes bytes;
    for (const CCmMessageBlock* block = &chain; block != nullptr; block = block->GetNext())
        bytes.insert(bytes.end(), block->Bytes().begin(), block->Bytes().end());
    return bytes;
}

} // namespace qrtp::test
