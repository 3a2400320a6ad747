#pragma once

#include "util/export.h"
#include "util/message_block.h"
#include "util/result.h"

#include <cstdint>

/// Reads and writes a message block, which it does not own, in network byte order. The first failure of a direction
/// is kept: later calls in that direction are skipped, and each is traced. So a codec handles a whole structure and
/// asks IsGood once, but leaves its loops at the first failure. A failed read leaves its output as it was.
class QRTP_API CCmByteStreamT {
public:
    /// The first length that WriteString refuses.
    static constexpr uint32_t STRING_LEN_MAX = 0xFFFF;

    explicit CCmByteStreamT(CCmMessageBlock& block) : m_block(block) {}

    CCmByteStreamT& Write(const void* data, uint32_t size);
    CCmByteStreamT& Read(void* data, uint32_t size);
    /// A read whose bytes nobody wants.
    CCmByteStreamT& Skip(uint32_t size);
    /// A 16-bit length, then the text without a terminator.
    CCmByteStreamT& WriteString(const char* text, uint32_t length);

    CCmByteStreamT& operator<<(uint8_t value);
    CCmByteStreamT& operator<<(uint16_t value);
    CCmByteStreamT& operator<<(uint32_t value);
    CCmByteStreamT& operator<<(uint64_t value);
    CCmByteStreamT& operator>>(uint8_t& value);
    CCmByteStreamT& operator>>(uint16_t& value);
    CCmByteStreamT& operator>>(uint32_t& value);
    CCmByteStreamT& operator>>(uint64_t& value);

    bool IsGood() const { return m_ResultRead == CM_OK && m_ResultWrite == CM_OK; }
    CmResult GetReadResult() const { return m_ResultRead; }
    CmResult GetWriteResult() const { return m_ResultWrite; }
    /// The bytes left to read.
    uint32_t Remaining() const { return m_block.GetChainedLength(); }

private:
    void TraceReadFailure() const;

    CCmMessageBlock& m_block;
    CmResult m_ResultRead = CM_OK;
    CmResult m_ResultWrite = CM_OK;
};
