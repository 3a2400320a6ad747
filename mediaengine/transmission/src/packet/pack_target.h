#pragma once

#include "qrtp/result.h"
#include "util/message_block.h"

#include <cstdint>
#include <span>

namespace qrtp {

/// The target rule of every packet class: fresh storage of `storage` bytes with `length` written, else a block that
/// already holds at least `length` bytes, cut back to exactly that many. Gives the bytes to fill, or the failure.
Result PreparePackTarget(CCmMessageBlock& target, uint32_t length, uint32_t storage, std::span<uint8_t>& out);

/// True when the two ranges share a byte. Bytes to be packed that lie in the target must be copied away before the
/// target is written, for a block is often packed into the block that it was unpacked from.
bool SharesBytes(std::span<const uint8_t> first, std::span<const uint8_t> second);

} // namespace qrtp
