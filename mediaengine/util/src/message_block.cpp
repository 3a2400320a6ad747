/*
 * Manages a chain of byte buffers, each with a window in which begin <= read <= write <= end.
 * Writing fills one block only, while Read, Peek and AdvanceChainedReadPtr run on through the
 * blocks behind it. These first check that the chain holds enough and then move, so a failed call
 * changes nothing. Each block owns the next one; its bytes are either borrowed from the caller or
 * held in a data block that duplicates can share.
 */
#include "util/message_block.h"

#include "assertion.h"

#include <algorithm>
#include <cstring>

using cm_detail::ReportAssertion;

namespace {

constexpr const char* kUnit = "CmMessageBlock";

} // namespace

// Borrows only when the flag is set and `data` is not null; the caller must then keep the bytes
// alive, and writes go straight into them. Otherwise all `size` bytes are copied into a new data
// block, however small `written` is.
CCmMessageBlock::CCmMessageBlock(uint32_t size, const void* data, uint32_t flags, uint32_t written) : m_Flag(flags)
{
    if (data != nullptr && (flags & BORROW_DATA) != 0) {
        SetWindow(static_cast<uint8_t*>(const_cast<void*>(data)), size, written);
        return;
    }
    m_Flag &= ~BORROW_PART;
    m_dataBlock = CCmDataBlock::Create(size, data);
    SetWindow(m_dataBlock->GetBasePtr(), size, written);
}

CCmMessageBlock::CCmMessageBlock(CCmDataBlockPtr dataBlock, uint32_t written) : m_dataBlock(std::move(dataBlock))
{
    if (m_dataBlock)
        SetWindow(m_dataBlock->GetBasePtr(), m_dataBlock->GetLength(), written);
}

CCmMessageBlock::~CCmMessageBlock()
{
    // One block at a time: a long chain must not become a deep recursion.
    while (m_next)
        m_next = m_next->DetachNext();
}

CCmMessageBlockPtr CCmMessageBlock::Create(uint32_t size)
{
    return std::make_unique<CCmMessageBlock>(size);
}

// The spare bytes lie behind the data: 10 bytes with 4 spare give a length of 10 and room for 4
// more.
CCmMessageBlockPtr CCmMessageBlock::CopyOf(std::span<const uint8_t> bytes, uint32_t spareBytes)
{
    const auto size = static_cast<uint32_t>(bytes.size());
    auto block = Create(size + spareBytes);
    block->Write(bytes.data(), size);
    return block;
}

// Copies nothing, so the view must not outlive `bytes`. It starts out full and has no room to
// write.
CCmMessageBlock CCmMessageBlock::View(std::span<const uint8_t> bytes)
{
    const auto size = static_cast<uint32_t>(bytes.size());
    return CCmMessageBlock(size, bytes.data(), BORROW_DATA, size);
}

CmResult CCmMessageBlock::AdvanceTopLevelWritePtr(uint32_t aStep)
{
    if (!CheckWritable())
        return CM_ERROR_NOT_AVAILABLE;
    // Compares sizes and not pointers, since adding a large step first could give a pointer
    // outside the buffer.
    if (GetTopLevelSpace() < aStep) {
        ReportAssertion(kUnit, "(DWORD)(m_pEndPtr - m_pWritePtr) >= aStep");
        return CM_ERROR_BEYOND_BLOCK;
    }
    m_pWritePtr += aStep;
    return CM_OK;
}

// Takes back only bytes that are still unread, so the write pointer cannot fall behind the read
// pointer.
CmResult CCmMessageBlock::RetreatTopLevelWritePtr(uint32_t aStep)
{
    if (!CheckWritable())
        return CM_ERROR_NOT_AVAILABLE;
    if (GetTopLevelLength() < aStep) {
        ReportAssertion(kUnit, "(DWORD)(m_pWritePtr - m_pReadPtr) >= aStep");
        return CM_ERROR_BEYOND_BLOCK;
    }
    m_pWritePtr -= aStep;
    return CM_OK;
}

CmResult CCmMessageBlock::AdvanceTopLevelReadPtr(uint32_t aStep)
{
    if (!CheckReadable())
        return CM_ERROR_NOT_AVAILABLE;
    if (GetTopLevelLength() < aStep) {
        ReportAssertion(kUnit, "m_pWritePtr >= m_pReadPtr + aStep");
        return CM_ERROR_BEYOND_BLOCK;
    }
    m_pReadPtr += aStep;
    return CM_OK;
}

CmResult CCmMessageBlock::SetData(uint32_t size)
{
    // Only a block without a buffer gets one; an existing window, borrowed or not, is never
    // replaced here.
    if (m_pBeginPtr != nullptr)
        return CM_ERROR_NOT_AVAILABLE;
    Reset_i(CCmDataBlock::Create(size));
    return CM_OK;
}

// Only checks the room in this block; it neither grows the buffer nor looks at the next block.
CmResult CCmMessageBlock::ReserveSpace(uint32_t size) const
{
    if (!CheckWritable())
        return CM_ERROR_NOT_AVAILABLE;
    return size <= GetTopLevelSpace() ? CM_OK : CM_ERROR_BEYOND_BLOCK;
}

// Lets go of the old bytes and restarts the window, but keeps the chain behind this block. A null
// data block leaves no buffer, after which SetData works again.
void CCmMessageBlock::Reset_i(CCmDataBlockPtr dataBlock, uint32_t written)
{
    m_dataBlock = std::move(dataBlock);
    m_Flag &= ~BORROW_PART;
    if (m_dataBlock)
        SetWindow(m_dataBlock->GetBasePtr(), m_dataBlock->GetLength(), written);
    else
        SetWindow(nullptr, 0, 0);
}

// Writes all or nothing, so `*written` is either `size` or 0. A size of 0 may come with null data
// but still fails on a block that is not writable.
CmResult CCmMessageBlock::Write(const void* data, uint32_t size, uint32_t* written)
{
    const CmResult result = data == nullptr && size != 0 ? CM_ERROR_NULL_POINTER : ReserveSpace(size);
    if (result == CM_OK && size != 0) {
        // The source may overlap this buffer, which memcpy would not allow.
        std::memmove(m_pWritePtr, data, size);
        m_pWritePtr += size;
    }
    if (written != nullptr)
        *written = result == CM_OK ? size : 0;
    return result;
}

CmResult CCmMessageBlock::Read(void* data, uint32_t size, uint32_t* read, bool advance)
{
    const CmResult result = Peek(data, size);
    if (result == CM_OK && advance)
        Consume(size);
    if (read != nullptr)
        *read = result == CM_OK ? size : 0;
    return result;
}

// With blocks of 4 and 6 bytes, offset 5 and size 3, the first block uses up 4 of the offset and
// gives nothing; the second skips 1 byte and gives 3.
CmResult CCmMessageBlock::Peek(void* data, uint32_t size, uint32_t offset) const
{
    if (data == nullptr && size != 0)
        return CM_ERROR_NULL_POINTER;
    // Added in 64 bits so that the sum cannot wrap. The loop below relies on this check: it has no
    // test for the end of the chain.
    if (const CmResult result = CheckChainHolds(uint64_t{offset} + size); result != CM_OK)
        return result;

    auto* out = static_cast<uint8_t*>(data);
    for (const CCmMessageBlock* block = this; size != 0; block = block->GetNext()) {
        const uint32_t skipped = std::min(offset, block->GetTopLevelLength());
        const uint32_t taken = std::min(size, block->GetTopLevelLength() - skipped);
        out = std::copy_n(block->m_pReadPtr + skipped, taken, out);
        offset -= skipped;
        size -= taken;
    }
    return CM_OK;
}

CmResult CCmMessageBlock::AdvanceChainedReadPtr(uint32_t size)
{
    const CmResult result = CheckChainHolds(size);
    if (result == CM_OK)
        Consume(size);
    return result;
}

// Empties every block for reuse and keeps the buffers. Unread bytes are given up too.
void CCmMessageBlock::RewindChained()
{
    for (CCmMessageBlock* block = this; block != nullptr; block = block->GetNext()) {
        block->m_pReadPtr = block->m_pBeginPtr;
        block->m_pWritePtr = block->m_pBeginPtr;
    }
}

uint32_t CCmMessageBlock::GetChainedLength() const
{
    uint32_t length = 0;
    for (const CCmMessageBlock* block = this; block != nullptr; block = block->GetNext())
        length += block->GetTopLevelLength();
    return length;
}

// Walks to the last block, so the cost grows with the chain. A null `chain` changes nothing.
void CCmMessageBlock::Append(CCmMessageBlockPtr chain)
{
    CCmMessageBlock* last = this;
    while (last->m_next)
        last = last->GetNext();
    last->m_next = std::move(chain);
}

// Borrowed bytes are copied, so the duplicate does not depend on the caller's memory. Otherwise
// both blocks share one data block: their pointers move separately, but a byte written through one
// is seen by the other.
CCmMessageBlockPtr CCmMessageBlock::DuplicateTopLevel() const
{
    const bool borrowed = (m_Flag & BORROW_DATA) != 0;
    // Takes the whole buffer and not just the unread part, so that the read and write offsets
    // carry over unchanged.
    const auto size = static_cast<uint32_t>(m_pEndPtr - m_pBeginPtr);
    auto duplicate = std::make_unique<CCmMessageBlock>(borrowed ? CCmDataBlock::Create(size, m_pBeginPtr) : m_dataBlock,
                                                       static_cast<uint32_t>(m_pWritePtr - m_pBeginPtr));
    duplicate->m_pReadPtr += m_pReadPtr - m_pBeginPtr;
    duplicate->m_Flag = m_Flag & ~BORROW_PART;
    return duplicate;
}

CCmMessageBlockPtr CCmMessageBlock::DuplicateChained() const
{
    auto head = DuplicateTopLevel();
    // Remembering the last block avoids a walk from the head for every block added.
    CCmMessageBlock* last = head.get();
    for (const CCmMessageBlock* block = GetNext(); block != nullptr; block = block->GetNext()) {
        last->m_next = block->DuplicateTopLevel();
        last = last->GetNext();
    }
    return head;
}

CCmMessageBlockPtr CCmMessageBlock::CombineSingleBuffer(uint32_t spareBytes) const
{
    const uint32_t length = GetChainedLength();
    auto copy = Create(length + spareBytes);
    // If length + spareBytes wraps past 32 bits, the new block is too small; the space test then
    // stops Peek from writing beyond it. Peek itself fails if a block it needs is not readable.
    if (copy->GetTopLevelSpace() < length || Peek(copy->m_pWritePtr, length) != CM_OK)
        return nullptr;
    copy->m_pWritePtr += length;
    return copy;
}

bool CCmMessageBlock::ReportReadLocked()
{
    ReportAssertion(kUnit, "CM_BIT_DISABLED(m_Flag, READ_LOCKED)");
    return false;
}

bool CCmMessageBlock::ReportWriteLocked()
{
    ReportAssertion(kUnit, "CM_BIT_DISABLED(m_Flag, WRITE_LOCKED)");
    return false;
}

void CCmMessageBlock::SetWindow(uint8_t* begin, uint32_t size, uint32_t written)
{
    m_pBeginPtr = begin;
    m_pReadPtr = begin;
    // A `written` above `size` is cut, so the write pointer cannot pass the end.
    m_pWritePtr = begin + std::min(written, size);
    m_pEndPtr = begin + size;
}

// Stops as soon as enough bytes are found, so an unreadable block further on does no harm. Even
// for a size of 0 the first block must be readable.
CmResult CCmMessageBlock::CheckChainHolds(uint64_t size) const
{
    uint64_t found = 0;
    for (const CCmMessageBlock* block = this; block != nullptr; block = block->GetNext()) {
        if (!block->CheckReadable())
            return CM_ERROR_NOT_AVAILABLE;
        found += block->GetTopLevelLength();
        if (found >= size)
            return CM_OK;
    }
    return CM_ERROR_BEYOND_BLOCK;
}

// Call only after CheckChainHolds has accepted `size`, or the loop runs off the chain. Blocks that
// are read empty stay linked and count as length 0.
void CCmMessageBlock::Consume(uint32_t size)
{
    for (CCmMessageBlock* block = this; size != 0; block = block->GetNext()) {
        const uint32_t taken = std::min(size, block->GetTopLevelLength());
        block->m_pReadPtr += taken;
        size -= taken;
    }
}
