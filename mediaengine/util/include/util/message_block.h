#pragma once

#include "util/data_block.h"
#include "util/export.h"
#include "util/recycler.h"
#include "util/result.h"

#include <cstdint>
#include <memory>
#include <span>

class CCmMessageBlock;
/// Owns a block and, through it, its whole chain.
using CCmMessageBlockPtr = std::unique_ptr<CCmMessageBlock>;

/// A window with a read and a write position on bytes that it shares (a data block) or borrows, and the head of a
/// chain of such windows. A block owns those behind it, also when it lies on the stack.
///
///     begin <= read <= write <= end        length = write - read        space = end - write
///
/// "TopLevel" operations act on this block alone, "Chained" ones on the chain from here. An operation that fails
/// changes nothing. One thread at a time uses a block; its duplicates may go to other threads.
class QRTP_API CCmMessageBlock final : public CCmRecycled {
public:
    enum Flag : uint32_t {
        COPY_DATA = 0,
        /// Refers to the caller's bytes, which must outlive the block (but not its duplicates).
        BORROW_DATA = 0x1,
        /// Borrows bytes that lie in another block of the same packet.
        BORROW_PART = 0x20000 | BORROW_DATA,
        READ_LOCKED = 0x100,
        WRITE_LOCKED = 0x200,
    };

    /// A block without storage; see SetData.
    CCmMessageBlock() = default;
    /// `size` bytes of storage, of which the first `written` are readable: `data` itself with a BORROW flag, else
    /// bytes of its own that start as a copy of `data` when that is given.
    explicit CCmMessageBlock(uint32_t size, const void* data = nullptr, uint32_t flags = COPY_DATA,
                             uint32_t written = 0);
    /// Shares `dataBlock` from its base; the first `written` bytes are readable.
    explicit CCmMessageBlock(CCmDataBlockPtr dataBlock, uint32_t written = 0);
    explicit CCmMessageBlock(CCmDataBlock* dataBlock, uint32_t written = 0)
        : CCmMessageBlock(CCmDataBlockPtr(dataBlock), written)
    {}
    CCmMessageBlock(const CCmMessageBlock&) = delete;
    CCmMessageBlock& operator=(const CCmMessageBlock&) = delete;
    ~CCmMessageBlock();

    /// An empty block with `size` bytes of space.
    static CCmMessageBlockPtr Create(uint32_t size);
    /// A block that holds a copy of `bytes`, with `spareBytes` of space behind them.
    static CCmMessageBlockPtr CopyOf(std::span<const uint8_t> bytes, uint32_t spareBytes = 0);
    /// A block for the stack that borrows `bytes`, all readable. Write through it only if the bytes are writable.
    static CCmMessageBlock View(std::span<const uint8_t> bytes);

    /// Null, with an assertion, when locked for reading.
    const uint8_t* GetTopLevelReadPtr() const { return CheckReadable() ? m_pReadPtr : nullptr; }
    /// Null, with an assertion, when locked for writing.
    uint8_t* GetTopLevelWritePtr() const { return CheckWritable() ? m_pWritePtr : nullptr; }
    uint32_t GetTopLevelLength() const { return static_cast<uint32_t>(m_pWritePtr - m_pReadPtr); }
    uint32_t GetTopLevelSpace() const { return static_cast<uint32_t>(m_pEndPtr - m_pWritePtr); }
    /// The readable bytes of this block; none, with an assertion, when locked for reading.
    std::span<const uint8_t> Bytes() const { return CheckReadable() ? Readable() : std::span<uint8_t>(); }
    /// The same for editing in place, which every duplicate of an owned block sees; none when locked for writing.
    std::span<uint8_t> MutableBytes() { return CheckWritable() ? Readable() : std::span<uint8_t>(); }
    /// The space behind the readable bytes; fill it, then AdvanceTopLevelWritePtr. None when locked for writing.
    std::span<uint8_t> Space() { return CheckWritable() ? std::span(m_pWritePtr, m_pEndPtr) : std::span<uint8_t>(); }

    /// These three give CM_ERROR_NOT_AVAILABLE when locked and CM_ERROR_BEYOND_BLOCK for too long a step.
    CmResult AdvanceTopLevelWritePtr(uint32_t aStep);
    CmResult RetreatTopLevelWritePtr(uint32_t aStep);
    CmResult AdvanceTopLevelReadPtr(uint32_t aStep);

    void LockReading() { m_Flag |= READ_LOCKED; }
    void LockWriting() { m_Flag |= WRITE_LOCKED; }

    /// Gives `size` bytes of space to a block without storage; CM_ERROR_NOT_AVAILABLE on any other.
    CmResult SetData(uint32_t size);
    /// CM_OK when `size` more bytes fit into this block. It never grows.
    CmResult ReserveSpace(uint32_t size) const;
    /// Makes this a window on the whole of `dataBlock`, or on nothing, whose first `written` bytes are readable. The
    /// chain and the locks stay.
    void Reset_i(CCmDataBlockPtr dataBlock, uint32_t written = 0);
    /// Null for borrowed bytes and without storage.
    CCmDataBlock* GetDataBlock() const { return m_dataBlock.get(); }

    /// Appends all `size` bytes to this block, or none.
    CmResult Write(const void* data, uint32_t size, uint32_t* written = nullptr);
    /// Copies all `size` bytes from the chain, or none.
    CmResult Read(void* data, uint32_t size, uint32_t* read = nullptr, bool advance = true);
    /// Copies `size` bytes that lie `offset` bytes into the chain's readable bytes, without consuming them.
    CmResult Peek(void* data, uint32_t size, uint32_t offset = 0) const;
    /// Skips `size` readable bytes of the chain.
    CmResult AdvanceChainedReadPtr(uint32_t size);
    /// Puts the read and write positions of every block back to its start.
    void RewindChained();
    uint32_t GetChainedLength() const;

    CCmMessageBlock* GetNext() const { return m_next.get(); }
    /// Hangs `chain` behind the last block.
    void Append(CCmMessageBlockPtr chain);
    /// Cuts the chain behind this block and gives that part.
    CCmMessageBlockPtr DetachNext() { return std::move(m_next); }
    /// Frees a heap block that no handle owns, with its chain.
    void DestroyChained() { delete this; }

    /// A duplicate has positions of its own. It shares owned bytes and copies borrowed ones, so it is safe to keep.
    CCmMessageBlockPtr DuplicateTopLevel() const;
    CCmMessageBlockPtr DuplicateChained() const;
    /// A real copy: the chain's readable bytes in one new block, with `spareBytes` of space behind them.
    /// Null when a block is locked for reading.
    CCmMessageBlockPtr CombineSingleBuffer(uint32_t spareBytes = 0) const;

private:
    bool CheckReadable() const { return (m_Flag & READ_LOCKED) == 0 || ReportReadLocked(); }
    bool CheckWritable() const { return (m_Flag & WRITE_LOCKED) == 0 || ReportWriteLocked(); }
    /// Both trace the assertion and give false.
    static bool ReportReadLocked();
    static bool ReportWriteLocked();

    std::span<uint8_t> Readable() const { return {m_pReadPtr, m_pWritePtr}; }
    void SetWindow(uint8_t* begin, uint32_t size, uint32_t written);
    CmResult CheckChainHolds(uint64_t size) const;
    void Consume(uint32_t size);

    CCmMessageBlockPtr m_next;
    CCmDataBlockPtr m_dataBlock;
    uint8_t* m_pReadPtr = nullptr;
    uint8_t* m_pWritePtr = nullptr;
    uint8_t* m_pBeginPtr = nullptr;
    uint8_t* m_pEndPtr = nullptr;
    uint32_t m_Flag = 0;
};
