/*
 * Converts between NAL units and the payloads that carry them: small units are joined into a
 * STAP-A, a large one is cut into FU-A fragments, and both are undone on the receiving side. The
 * first byte of a payload tells which form it has. Callers ask for a count or length first and
 * bring buffers to match, since nothing here allocates. Sizes are checked against those buffers
 * before unit data is copied, and a refused input gives QRTP_ERR_INVALID_PARAM, possibly after
 * part of the output has been written.
 */
#include "video/h264_packetizer.h"

#include "base/safe_memory.h"
#include "base/trace.h"
#include "util/byte_io.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr uint32_t kMalformedTracePeriod = 10;
/// The smallest FU-A that carries a byte of data.
constexpr uint32_t kMinFuALength = CH264FuA::Size() + 1;

// Keeps the F and NRI bits of the unit's header and puts type 28 in place of its own type, which
// travels in the FU header instead. A header of 0x65 gives 0x7C.
uint8_t FuIndicator(uint8_t nalHeader)
{
    return static_cast<uint8_t>((nalHeader & (h264::kForbiddenBit | h264::kNriMask)) | h264::kTypeFuA);
}

// Tests a start or end bit in the FU header, the second byte. The length is tested first so that
// this byte is read only when it exists, and a payload of another type answers false whatever its
// second byte holds.
bool HasFuBit(const uint8_t* fragment, uint32_t length, uint8_t bit)
{
    QRTP_ASSERT_RETURN(fragment && length, false);
    return length >= kMinFuALength && h264::NalType(fragment[0]) == h264::kTypeFuA && (fragment[1] & bit) != 0;
}

} // namespace

// Steps over one size field and the unit behind it. For a header byte, 00 02, two bytes, 00 01 and
// one byte, the calls give offset 3 with size 2, then offset 7 with size 1, then false without a
// fault.
bool CStapAReader::Next(StapAEntry& entry)
{
    // A fault is final: later calls return false and the position stays at the entry that failed.
    // Landing exactly on the end is the regular way to stop.
    if (m_fault != Fault::None || m_position >= m_payload.size())
        return false;
    CCmByteReader reader(m_payload, m_position);
    const uint16_t size = reader.ReadU16();
    if (!reader.IsGood()) {
        m_fault = Fault::ShortSizeField;
        return false;
    }
    reader.Skip(size);
    if (!reader.IsGood()) {
        m_fault = Fault::UnitBeyondEnd;
        return false;
    }
    entry = {m_position + h264::kStapASizeFieldSize, size};
    m_position = static_cast<uint32_t>(reader.Position());
    return true;
}

uint32_t GetAggregatedLength(const H264NALBuffer* nals, uint32_t count)
{
    QRTP_ASSERT(nals && (count > 1));
    if (nals == nullptr)
        return 0;
    // Units of 10 and 20 bytes give 1 + 12 + 22 = 35. The sum runs in 64 bits and is capped, so an
    // enormous group compares as too long instead of wrapping to a small number.
    uint64_t length = h264::kStapAHeaderSize;
    for (uint32_t i = 0; i < count; ++i)
        length += h264::kStapASizeFieldSize + nals[i].length;
    return static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
}

uint32_t GetFragmentCountByPayload(uint32_t length, uint32_t bytesPerFragment)
{
    if (bytesPerFragment == 0) {
        QRTP_ASSERT_FAILED("count");
        return 0;
    }
    // Rounds (length - 1) / bytesPerFragment up, as the unit's header byte is not sent as data.
    // 3000 bytes at 1000 each give 3998 / 1000 = 3 fragments.
    return (length - CH264FuA::Size() + bytesPerFragment) / bytesPerFragment;
}

H264PayloadStructure CH264Packetizer::GetStructureType(const uint8_t* rawData, uint32_t length)
{
    QRTP_ASSERT_RETURN(rawData && length, H264_PAYLOAD_SINGLE_NAL);
    switch (h264::NalType(rawData[0])) {
    case h264::kTypeStapA: return H264_PAYLOAD_STAP_A;
    case h264::kTypeFuA: return H264_PAYLOAD_FU_A;
    default: return H264_PAYLOAD_SINGLE_NAL;
    }
}

// Walks the whole STAP-A, so a positive answer also means that its sizes add up exactly to the end
// of the payload. A STAP-A of just its header byte gives 0 too, without a trace.
uint32_t CH264Packetizer::GetContainedNALCount(const uint8_t* rawData, uint32_t length)
{
    QRTP_ASSERT_RETURN(rawData && length, 0);
    const uint8_t type = h264::NalType(rawData[0]);
    if (type == h264::kTypeFuA) {
        QRTP_ERROR_PLAIN("CH264Depacker::GetContainedNALCount: Shouldn't be invoked for FU packet");
        return 0;
    }
    if (type != h264::kTypeStapA)
        return 1;

    CStapAReader reader({rawData, length});
    uint32_t count = 0;
    for (StapAEntry entry; reader.Next(entry);)
        ++count;
    // Units counted before a fault do not matter: two good ones and a third that is cut off give
    // 0, not 2.
    switch (reader.GetFault()) {
    case CStapAReader::Fault::None: return count;
    case CStapAReader::Fault::ShortSizeField:
        QRTP_INFO_PLAIN_EVERY(kMalformedTracePeriod, "CH264Depacker::GetContainedNALCount: Invalid STAP_A packet");
        return 0;
    case CStapAReader::Fault::UnitBeyondEnd:
        QRTP_INFO_PLAIN_EVERY(kMalformedTracePeriod, "CH264Depacker::GetContainedNALCount: Invalid STAP_A packet");
        return 0;
    }
    return 0;
}

Result CH264Packetizer::SplitSTAPA(const uint8_t* rawData, uint32_t length, H264NALBuffer* nals, uint32_t count)
{
    QRTP_ASSERT_RETURN(rawData && length && nals && count, QRTP_ERR_INVALID_PARAM);
    if (h264::NalType(rawData[0]) != h264::kTypeStapA)
        return QRTP_ERR_INVALID_PARAM;
    // Counting first keeps a malformed payload from filling some of the buffers before its fault
    // shows. More units than buffers is refused as well, not cut short.
    const uint32_t contained = GetContainedNALCount(rawData, length);
    if (contained == 0 || contained > count)
        return QRTP_ERR_INVALID_PARAM;

    CStapAReader reader({rawData, length});
    for (uint32_t i = 0; i < contained; ++i) {
        StapAEntry entry;
        // A size field must be followed by at least one byte.
        if (reader.Remaining() <= h264::kStapASizeFieldSize || !reader.Next(entry))
            return QRTP_ERR_INVALID_PARAM;
        H264NALBuffer& target = nals[i];
        if (target.buffer == nullptr || target.bufferLength < entry.size ||
            safe::memcpy_s(target.buffer, target.bufferLength, rawData + entry.offset, entry.size) != 0)
            return QRTP_ERR_INVALID_PARAM;
        target.length = entry.size;
    }
    return QRTP_ERR_NOERR;
}

Result CH264Packetizer::AggregateSTAPA(const H264NALBuffer* nals, uint32_t count, uint8_t* outputBuffer,
                                       uint32_t& length)
{
    QRTP_ASSERT(nals && (count > 1) && outputBuffer);
    if (nals == nullptr || count == 0 || outputBuffer == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    // The full length is checked before the first write, so the size fields written in the loop
    // stay within the capacity.
    const uint32_t aggregatedLength = GetAggregatedLength(nals, count);
    if (aggregatedLength > length)
        return QRTP_ERR_INVALID_PARAM;

    // The STAP-A's header takes the F bit if one of the units has it, and the highest NRI among
    // them, so it can be written only after the loop. Units with NRI 1 and 3 give 3.
    uint8_t forbidden = 0;
    uint8_t nri = 0;
    uint8_t* const stapAHeaderPtr = outputBuffer;
    outputBuffer += h264::kStapAHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const H264NALBuffer& nal = nals[i];
        if (nal.length > h264::kMaxStapAUnitSize || (nal.length != 0 && nal.buffer == nullptr))
            return QRTP_ERR_INVALID_PARAM;
        // An empty unit has no header byte to read; it adds just a size field of 0.
        if (nal.length != 0) {
            forbidden |= nal.buffer[0] & h264::kForbiddenBit;
            nri = std::max<uint8_t>(nri, nal.buffer[0] & h264::kNriMask);
            uint8_t* unit = outputBuffer + h264::kStapASizeFieldSize;
            if (safe::memcpy_s(unit, length - (unit - stapAHeaderPtr), nal.buffer, nal.length) != 0)
                return QRTP_ERR_INVALID_PARAM;
        }
        outputBuffer[0] = static_cast<uint8_t>(nal.length >> 8);
        outputBuffer[1] = static_cast<uint8_t>(nal.length);
        outputBuffer += h264::kStapASizeFieldSize + nal.length;
    }
    stapAHeaderPtr[0] = static_cast<uint8_t>(forbidden | nri | h264::kTypeStapA);
    QRTP_ASSERT(aggregatedLength == (outputBuffer - stapAHeaderPtr));
    length = aggregatedLength;
    return QRTP_ERR_NOERR;
}

uint32_t CH264Packetizer::GetFragmentCount(uint32_t nalLength, uint32_t payloadSize)
{
    if (payloadSize < kMinFuALength)
        return 0;
    if (nalLength <= payloadSize)
        return 1;
    const uint32_t dataPerFragment = payloadSize - CH264FuA::Size();
    // Rounds up over the data without the unit's header byte. A unit of 3000 bytes in payloads of
    // 1200 leaves 1198 data bytes per fragment: (2998 + 1198) / 1198 = 3.
    return (nalLength - CH264FuA::Size() + dataPerFragment) / dataPerFragment;
}

Result CH264Packetizer::FragmentFUA(const uint8_t* rawData, uint32_t totalLength, H264NALBuffer* fragments,
                                    uint32_t count)
{
    QRTP_ASSERT(rawData && totalLength && fragments && (count > 1));
    if (rawData == nullptr || totalLength == 0 || fragments == nullptr || count == 0)
        return QRTP_ERR_INVALID_PARAM;

    const uint8_t nalHeader = rawData[0];
    // The NAL header byte is not carried as data: the FU indicator and header rebuild it.
    const uint32_t perFragment = (totalLength - CH264FuA::Size() + count) / count;
    const uint8_t* data = rawData + 1;
    uint32_t remainPayloadLength = totalLength - 1;
    for (uint32_t ii = 0; ii < count; ++ii) {
        H264NALBuffer& fragment = fragments[ii];
        uint8_t* fuBuffer = fragment.buffer;
        if (!(fuBuffer && fragments[ii].bufferLength > CH264FuA::Size())) {
            QRTP_ASSERT_FAILED("fuBuffer && fragments[ii].bufferLength > CH264FuA::Size()");
            return QRTP_ERR_INVALID_PARAM;
        }
        // The share was rounded up, so the end of the run takes what is left: 3000 bytes in 3
        // fragments carry 1000, 1000 and 999.
        const uint32_t copyLength = std::min(perFragment, remainPayloadLength);
        if (!(fragments[ii].bufferLength >= CH264FuA::Size() + copyLength)) {
            QRTP_ASSERT_FAILED("fragments[ii].bufferLength >= CH264FuA::Size() + copyLength");
            return QRTP_ERR_INVALID_PARAM;
        }
        // Each FU header repeats the unit's type, from which DefragmentFUA rebuilds the header
        // byte. The start and end bits go by position in the array, so the fragments must be sent
        // in that order.
        uint8_t fuHeader = h264::NalType(nalHeader);
        if (ii == 0)
            fuHeader |= h264::kFuStartBit;
        if (ii + 1 == count)
            fuHeader |= h264::kFuEndBit;
        fuBuffer[0] = FuIndicator(nalHeader);
        fuBuffer[1] = fuHeader;
        if (safe::memcpy_s(fuBuffer + CH264FuA::Size(), fragment.bufferLength - CH264FuA::Size(), data, copyLength) !=
            0)
            return QRTP_ERR_INVALID_PARAM;
        fragment.length = copyLength + CH264FuA::Size();
        data += copyLength;
        remainPayloadLength -= copyLength;
    }
    QRTP_ASSERT(remainPayloadLength == 0);
    return QRTP_ERR_NOERR;
}

bool CH264Packetizer::IsFUStart(const uint8_t* fragment, uint32_t length)
{
    return HasFuBit(fragment, length, h264::kFuStartBit);
}

bool CH264Packetizer::IsFUEnd(const uint8_t* fragment, uint32_t length)
{
    return HasFuBit(fragment, length, h264::kFuEndBit);
}

Result CH264Packetizer::DefragmentFUA(const H264NALBuffer* fragments, uint32_t count, uint8_t* outputBuffer,
                                      uint32_t& length)
{
    QRTP_ASSERT_RETURN(fragments && count && outputBuffer && length, QRTP_ERR_INVALID_PARAM);
    // Starts at 1 for the rebuilt header byte and adds what each fragment holds beyond its two
    // header bytes. Fragments of 1002, 1002 and 1001 bytes give 3000.
    uint64_t total = 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (fragments[i].buffer == nullptr || fragments[i].length < kMinFuALength)
            return QRTP_ERR_INVALID_PARAM;
        total += fragments[i].length - CH264FuA::Size();
    }
    if (total > length)
        return QRTP_ERR_INVALID_PARAM;

    // F and NRI come back from the first FU indicator and the type from the FU header beside it:
    // 0x7C and 0x85 give 0x65.
    const uint8_t* first = fragments[0].buffer;
    uint8_t* outPtr = outputBuffer;
    *outPtr++ = static_cast<uint8_t>((first[0] & (h264::kForbiddenBit | h264::kNriMask)) | h264::NalType(first[1]));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* fragment = fragments[i].buffer;
        // The run must open with a start bit and close with an end bit, and fragments in between
        // may have neither. Sequence numbers are not visible here, so a fragment missing from the
        // middle goes unnoticed: the caller has to pass a contiguous run.
        const bool start = (fragment[1] & h264::kFuStartBit) != 0;
        const bool end = (fragment[1] & h264::kFuEndBit) != 0;
        const bool isFirst = i == 0;
        const bool isLast = i + 1 == count;
        if (h264::NalType(fragment[0]) != h264::kTypeFuA || (isFirst && !start) || (isLast && !end) ||
            (!isFirst && !isLast && (start || end)))
            return QRTP_ERR_INVALID_PARAM;
        const uint32_t dataLength = fragments[i].length - CH264FuA::Size();
        if (safe::memcpy_s(outPtr, length - (outPtr - outputBuffer), fragment + CH264FuA::Size(), dataLength) != 0)
            return QRTP_ERR_INVALID_PARAM;
        outPtr += dataLength;
    }
    const auto defragmentedLength = static_cast<uint32_t>(total);
    QRTP_ASSERT(defragmentedLength == outPtr - outputBuffer);
    length = defragmentedLength;
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
