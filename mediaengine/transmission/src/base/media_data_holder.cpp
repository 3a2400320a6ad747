/*
 * Copies media records into holders that keep the content alive. CopyTo takes the descriptive
 * fields first, then either shares the source's block or copies the bytes into a new one.
 * Whichever way it goes, SetContent sets the owning reference and the record's raw pointers
 * together, so they stay in step.
 */
#include "base/media_data_holder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qrtp {

namespace {

/// Where the record's content lies in its data block. Null when it has no block, or one too short to hold the content.
const uint8_t* FindContentInBlock(const MediaDataRecord& record)
{
    if (!record.dataBlock)
        return nullptr;
    const std::span<const uint8_t> bytes = record.dataBlock->Bytes();
    // Unsigned subtraction turns a pointer before the block into a huge distance, so one
    // comparison rejects both sides. In a block of 100 bytes, data at offset 20 with size 80 fits,
    // but size 81 gives null.
    const uintptr_t distance = reinterpret_cast<uintptr_t>(record.data) - reinterpret_cast<uintptr_t>(bytes.data());
    // A record that does not point into its block names its content by the block alone.
    const size_t offset = distance < bytes.size() ? distance : 0;
    return record.size <= bytes.size() - offset ? bytes.data() + offset : nullptr;
}

void CopyContent(std::span<const uint8_t> content, CMediaDataHolder& target)
{
    const uint64_t capacity = uint64_t{content.size()} + CMediaDataHolder::kSpareBytes;
    // The cap keeps the cast from wrapping to a tiny block when the content size is close to the
    // 32-bit limit.
    auto block = CCmDataBlock::Create(static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX)));
    uint8_t* data = block->GetBasePtr();
    std::copy(content.begin(), content.end(), data);
    target.SetContent(std::move(block), data, static_cast<uint32_t>(content.size()));
}

} // namespace

CMediaDataHolder::CMediaDataHolder(const MediaDataRecord& source)
{
    CopyTo(source, *this);
}

CMediaDataHolder& CMediaDataHolder::operator=(const CMediaDataHolder& other) noexcept
{
    if (this != &other) {
        m_record = other.m_record;
        m_block = other.m_block;
        // The record copied above still points at the other holder's VIDs; this moves the pointer
        // to our own array.
        SetVids(other.m_record.Vids());
    }
    return *this;
}

void CMediaDataHolder::SetContent(CCmDataBlockPtr block, const uint8_t* data, uint32_t size)
{
    m_block = std::move(block);
    m_record.dataBlock = m_block.get();
    m_record.data = data;
    m_record.size = size;
}

void CMediaDataHolder::SetVids(std::span<const uint8_t> vids)
{
    m_record.vidCount = static_cast<uint8_t>(vids.size());
    m_record.vidArray = vids.empty() ? nullptr : m_vids.data();
    // Moves rather than copies, as the source may already lie in m_vids.
    if (!vids.empty())
        std::memmove(m_vids.data(), vids.data(), vids.size());
}

void CopyFieldsTo(const MediaDataRecord& source, CMediaDataHolder& target)
{
    MediaDataRecord& record = target.m_record;
    if (&source == &record)
        return;

    // Everything is copied first and the exceptions are put back below, so a field added to the
    // record is copied unless it is listed here.
    const MediaDataRecord before = std::exchange(record, source);
    target.SetVids(source.Vids());

    record.captureTickValid = false;
    record.ssrc = 0;
    record.csrcCount = 0;
    record.csrcArray = nullptr;

    // Size, data and block must return together, because m_block was not touched and still owns
    // the old content.
    record.size = before.size;
    record.data = before.data;
    record.dataBlock = before.dataBlock;
    record.popCause = before.popCause;
    record.ntpDeltaMs = before.ntpDeltaMs;
    record.absCaptureTime = before.absCaptureTime;
    record.retransmitted = before.retransmitted;
    record.highestPriority = before.highestPriority;
    record.audioLevelPresent = before.audioLevelPresent;
    record.longDelay = before.longDelay;
}

void CopyTo(const MediaDataRecord& source, CMediaDataHolder& target)
{
    if (&source == &target.Record())
        return;

    CopyFieldsTo(source, target);
    // The new reference is made before SetContent drops the old block, so a source that lies in
    // the target's own block survives.
    if (const uint8_t* content = FindContentInBlock(source))
        target.SetContent(CCmDataBlockPtr(source.dataBlock), content, source.size);
    else
        CopyContent(source.Content(), target);
}

} // namespace qrtp
