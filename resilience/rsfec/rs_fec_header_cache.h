#pragma once

#include "resilience/rsfec/rs_fec_header.h"

#include <limits>
#include <memory>
#include <vector>

namespace rova {

/// Follows a 16-bit counter and refuses values far from it, until three in a row show that it really jumped.
struct SeqRangeGuard {
    static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

    /// The values seen, unwrapped.
    uint32_t highest = 0;
    uint32_t lowest = kEmpty;
    /// Values still needed to confirm a jump, and the last one of its run.
    uint16_t pendingCount = 0;
    uint16_t pendingValue = 0;
};

/// For block numbers: accepts 500 ahead and 2 behind. A repeated value continues a run.
bool UpdateSequenceRange(SeqRangeGuard& guard, uint16_t value);
/// For media sequence numbers: accepts 1024 ahead and 1024 behind.
bool UpdateSequenceRange1024(SeqRangeGuard& guard, uint16_t value);
/// Whether UpdateSequenceRange1024 would take the value without a jump.
bool IsInSequenceRange1024(const SeqRangeGuard& guard, uint16_t value);

/// The parsed header of a block, shared by all its repair packets. Its symbol index is that of the first to arrive.
using BlockHeaderPtr = std::shared_ptr<const CRsFecHeader>;

/// The headers of the last four blocks. Each is parsed once; later repair packets are compared with its bytes.
class RsFecHeaderCache {
public:
    /// The header of a repair packet's payload. Null when it is malformed, out of the block numbers' range, unlike
    /// the block's earlier headers or of a block marked invalid. `isNew` says that it was parsed just now.
    BlockHeaderPtr ParseFecHeader(std::span<const uint8_t> raw, bool& isNew);
    /// Refuses the further repair packets of a block that was just parsed.
    void InvalidateBlock(uint16_t blockNumber);

private:
    struct Slot {
        std::vector<uint8_t> bytes;
        BlockHeaderPtr header;
        bool invalid = false;
    };

    Slot& SlotOf(uint16_t blockNumber) { return m_slots[blockNumber % m_slots.size()]; }

    SeqRangeGuard m_blockNumbers;
    std::array<Slot, 4> m_slots;
};

} // namespace rova
