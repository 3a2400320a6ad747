/*
 * Writes and reads numbers and strings at the ends of a message block. Each number passes through
 * a small stack buffer, where CCmByteWriter or CCmByteReader converts it, and then through Write
 * or Read. The two directions keep separate results, and the first failure sticks: later calls in
 * that direction leave the block alone. A caller can therefore chain many operators and test the
 * result once at the end.
 */
#include "util/byte_stream.h"

#include "assertion.h"
#include "util/byte_io.h"
#include "util/trace.h"

#include <array>

namespace {

// T is deduced from both the value and the encoder, so an encoder of another width does not
// compile.
template <class T>
CCmByteStreamT& WriteValue(CCmByteStreamT& stream, T value, void (CCmByteWriter::*encode)(T))
{
    std::array<uint8_t, sizeof(T)> bytes{};
    CCmByteWriter writer(bytes);
    (writer.*encode)(value);
    return stream.Write(bytes.data(), sizeof(T));
}

// On failure `value` keeps what it held before, so a caller that chains reads must test the read
// result before using any of them.
template <class T>
CCmByteStreamT& ReadValue(CCmByteStreamT& stream, T& value, T (CCmByteReader::*decode)())
{
    std::array<uint8_t, sizeof(T)> bytes{};
    if (stream.Read(bytes.data(), sizeof(T)).GetReadResult() == CM_OK) {
        CCmByteReader reader(bytes);
        value = (reader.*decode)();
    }
    return stream;
}

} // namespace

// Once a write has failed, the block is not touched again, so nothing can land behind a gap. Each
// later call still traces the error that stuck.
CCmByteStreamT& CCmByteStreamT::Write(const void* data, uint32_t size)
{
    if (m_ResultWrite == CM_OK)
        m_ResultWrite = m_block.Write(data, size);
    if (m_ResultWrite != CM_OK) {
        CM_TRACE(kTraceError, GetTraceModuleName(),
                 "CCmByteStreamT::Write, can't write. m_ResultWrite=" << m_ResultWrite << CCmTraceThis{this});
    }
    return *this;
}

CCmByteStreamT& CCmByteStreamT::Read(void* data, uint32_t size)
{
    if (m_ResultRead == CM_OK)
        m_ResultRead = m_block.Read(data, size);
    if (m_ResultRead != CM_OK)
        TraceReadFailure();
    return *this;
}

// Shares its result with Read: a skip that goes too far also stops the reads after it.
CCmByteStreamT& CCmByteStreamT::Skip(uint32_t size)
{
    if (m_ResultRead == CM_OK)
        m_ResultRead = m_block.AdvanceChainedReadPtr(size);
    if (m_ResultRead != CM_OK)
        TraceReadFailure();
    return *this;
}

// Writes a 16-bit length, then the bytes without a terminator: "hello" takes 2 + 5 bytes.
// STRING_LEN_MAX must not exceed 65536, or the cast to uint16_t would cut the length.
CCmByteStreamT& CCmByteStreamT::WriteString(const char* text, uint32_t length)
{
    if (length >= STRING_LEN_MAX) {
        cm_detail::ReportAssertion("CmByteStream", "ll < STRING_LEN_MAX");
        CM_TRACE(kTraceError, GetTraceModuleName(),
                 "CCmByteStreamT::WriteString, too long, len=" << length << CCmTraceThis{this});
        // Nothing has been written yet, not even the prefix, and this result blocks all later
        // writes.
        m_ResultWrite = CM_ERROR_STRING_TOO_LONG;
        return *this;
    }
    *this << static_cast<uint16_t>(length);
    // An empty string is the prefix alone, so `text` may then be null.
    return length != 0 ? Write(text, length) : *this;
}

void CCmByteStreamT::TraceReadFailure() const
{
    CM_TRACE(kTraceError, GetTraceModuleName(),
             "CCmByteStreamT::Read, can't read. m_ResultRead=" << m_ResultRead << CCmTraceThis{this});
}

CCmByteStreamT& CCmByteStreamT::operator<<(uint8_t value)
{
    return WriteValue(*this, value, &CCmByteWriter::WriteU8);
}

CCmByteStreamT& CCmByteStreamT::operator>>(uint8_t& value)
{
    return ReadValue(*this, value, &CCmByteReader::ReadU8);
}

CCmByteStreamT& CCmByteStreamT::operator<<(uint16_t value)
{
    return WriteValue(*this, value, &CCmByteWriter::WriteU16);
}

CCmByteStreamT& CCmByteStreamT::operator>>(uint16_t& value)
{
    return ReadValue(*this, value, &CCmByteReader::ReadU16);
}

CCmByteStreamT& CCmByteStreamT::operator<<(uint32_t value)
{
    return WriteValue(*this, value, &CCmByteWriter::WriteU32);
}

CCmByteStreamT& CCmByteStreamT::operator>>(uint32_t& value)
{
    return ReadValue(*this, value, &CCmByteReader::ReadU32);
}

CCmByteStreamT& CCmByteStreamT::operator<<(uint64_t value)
{
    return WriteValue(*this, value, &CCmByteWriter::WriteU64);
}

CCmByteStreamT& CCmByteStreamT::operator>>(uint64_t& value)
{
    return ReadValue(*this, value, &CCmByteReader::ReadU64);
}
