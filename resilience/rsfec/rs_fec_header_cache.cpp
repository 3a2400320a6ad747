/*
 * Admits repair packets by block number and keeps the parsed headers of recent blocks.
 * ParseFecHeader first puts the number through the sequence guard and then looks in the slot it
 * selects: a block already there is matched byte for byte, while another is parsed and takes the
 * slot over only on success. The two range updates share one algorithm and differ just in their
 * rule; the guard passed in holds all their state.
 */
#include "resilience/rsfec/rs_fec_header_cache.h"

#include "resilience/rsfec/fec_scheme.h"
#include "resilience/sequence.h"

#include <algorithm>

namespace rova {
namespace {

struct GuardRule {
    int32_t maxAhead;
    int32_t maxBehind;
    bool repeatContinuesRun;
};

constexpr GuardRule kBlockRule{500, 2, true};
constexpr GuardRule kMediaRule{1024, 1024, false};
/// After the first value of a jump.
constexpr uint16_t kValuesToConfirmJump = 2;

/// The value unwrapped next to the highest; none when it lies outside the rule's window or below 0.
std::optional<uint32_t> Unwrap(const SeqRangeGuard& guard, uint16_t value, const GuardRule& rule)
{
    if (guard.lowest == SeqRangeGuard::kEmpty)
        return value;
    // Only the low 16 bits are compared, and the distance is added to the full value: with 65535
    // as the highest, 2 unwraps to 65538.
    const int32_t distance = SeqDistance(value, static_cast<uint16_t>(guard.highest));
    const int64_t unwrapped = int64_t{guard.highest} + distance;
    if (distance > rule.maxAhead || distance < -rule.maxBehind || unwrapped < 0)
        return std::nullopt;
    return static_cast<uint32_t>(unwrapped);
}

bool Update(SeqRangeGuard& guard, uint16_t value, const GuardRule& rule)
{
    if (const auto unwrapped = Unwrap(guard, value, rule)) {
        // Also clears the pending fields, so a value within the window breaks off a jump's run.
        guard = {std::max(guard.highest, *unwrapped), std::min(guard.lowest, *unwrapped)};
        return true;
    }

    const uint16_t step = SeqDiff(value, guard.pendingValue);
    const bool continuesRun = guard.pendingCount != 0 && (step == 1 || (step == 0 && rule.repeatContinuesRun));
    guard.pendingValue = value;
    // With 100 as the highest block number, 5000 sets the count to 2, 5001 lowers it to 1, and
    // 5002 reaches 0 and restarts the guard there.
    guard.pendingCount = continuesRun ? static_cast<uint16_t>(guard.pendingCount - 1) : kValuesToConfirmJump;
    if (guard.pendingCount != 0)
        return false;
    guard = {value, value};
    return true;
}

bool HasSameHeader(std::span<const uint8_t> raw, std::span<const uint8_t> stored)
{
    constexpr size_t kRest = kFecHeaderSymbolIndexOffset + 1;
    return raw.size() >= stored.size() &&
           std::equal(stored.begin(), stored.begin() + kFecHeaderSymbolIndexOffset, raw.begin()) &&
           std::equal(stored.begin() + kRest, stored.end(), raw.begin() + kRest);
}

} // namespace

bool UpdateSequenceRange(SeqRangeGuard& guard, uint16_t value)
{
    return Update(guard, value, kBlockRule);
}

bool UpdateSequenceRange1024(SeqRangeGuard& guard, uint16_t value)
{
    return Update(guard, value, kMediaRule);
}

bool IsInSequenceRange1024(const SeqRangeGuard& guard, uint16_t value)
{
    return Unwrap(guard, value, kMediaRule).has_value();
}

BlockHeaderPtr RsFecHeaderCache::ParseFecHeader(std::span<const uint8_t> raw, bool& isNew)
{
    isNew = false;
    const uint16_t blockNumber = CRsFecHeader::GetSourceBlockNumberFromHeader(raw);
    if (!UpdateSequenceRange(m_blockNumbers, blockNumber))
        return nullptr;

    Slot& slot = SlotOf(blockNumber);
    if (slot.header && slot.header->GetSourceBlockNumber() == blockNumber)
        return !slot.invalid && HasSameHeader(raw, slot.bytes) ? slot.header : nullptr;

    // A new object each time, so holders of the slot's earlier header keep theirs unchanged.
    auto header = std::make_shared<CRsFecHeader>();
    const size_t length = header->Read(raw);
    if (length == 0 || length == raw.size() || raw.size() - length > kMaxProtectedPacketSize)
        return nullptr;
    slot.bytes.assign(raw.data(), raw.data() + length);
    slot.header = std::move(header);
    slot.invalid = false;
    isNew = true;
    return slot.header;
}

void RsFecHeaderCache::InvalidateBlock(uint16_t blockNumber)
{
    // The header stays in the slot, so the block's next packet is matched to it and refused
    // instead of being parsed afresh.
    SlotOf(blockNumber).invalid = true;
}

} // namespace rova
