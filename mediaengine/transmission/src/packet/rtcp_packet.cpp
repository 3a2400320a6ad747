/*
 * Writes RTCP packets to a byte stream and rebuilds them from received data. On sending, a packet
 * stores its count in the first header byte, EncodeHeader derives the length field from GetLength,
 * and the body follows; GetLength and the body code must therefore agree to the byte. On
 * receiving, CreateRTCPPacketFactoryMethod reads the header, makes the object for the packet type,
 * and passes it the header before the body, because several decoders take their number of entries
 * from it. Decoders work on a reader limited to their own packet, and the stream then advances by
 * the announced length.
 */
#include "packet/rtcp_packet.h"

#include "base/trace.h"
#include "packet/rtcp_xr.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace qrtp {
namespace {

constexpr uint32_t kWordSize = 4;
/// The type and length bytes before an SDES item's text.
constexpr uint32_t kSDESItemHeaderSize = 2;
// One word is enough, as padding is 4 bytes at most; WriteZeros must not be asked for more.
constexpr std::array<uint8_t, kWordSize> kZeros{};

// 5 becomes 8, while 8 and 0 stay as they are.
constexpr uint32_t RoundUpToWord(uint32_t bytes)
{
    return (bytes + kWordSize - 1) / kWordSize * kWordSize;
}

constexpr uint32_t RoundDownToWord(uint32_t bytes)
{
    return bytes / kWordSize * kWordSize;
}

void WriteZeros(CCmByteStreamT& stream, uint32_t count)
{
    stream.Write(kZeros.data(), count);
}

// `length` is the capped length already written to the wire, which can be shorter than the text.
void WriteText(CCmByteStreamT& stream, const std::string& text, uint8_t length)
{
    if (length != 0)
        stream.Write(text.data(), length);
}

// The length comes from the packet, so it may exceed what is left; callers find out through the
// reader's IsGood.
std::string ReadText(CCmByteReader& body, uint8_t length)
{
    const auto bytes = body.ReadBytes(length);
    return {bytes.begin(), bytes.end()};
}

/// The bytes that take text of `length` bytes and the byte before it to a 32-bit boundary; none when it is there.
constexpr uint32_t PaddingAfterLengthAndText(uint8_t length)
{
    // The length byte counts too: a text of 6 makes 7 bytes and needs 1 more, a text of 3 makes 4
    // and needs none.
    const uint32_t used = (uint32_t{length} + 1) % kWordSize;
    return used == 0 ? 0 : kWordSize - used;
}

// A null result means that the packet type has no class here; the factory method passes it on.
CCmRefPtr<CRTCPPacket> MakePacket(uint8_t packetType)
{
    switch (packetType) {
    case RTCP_SR: return MakeRef<CSRPacket>();
    case RTCP_RR: return MakeRef<CRRPacket>();
    case RTCP_SDES: return MakeRef<CSDESPacket>();
    case RTCP_BYE: return MakeRef<CBYEPacket>();
    case RTCP_APP: return MakeRef<CAPPPacket>();
    case RTCP_RTPFB: return MakeRef<CRTPFBPacket>();
    case RTCP_PSFB: return MakeRef<CPSFBPacket>();
    case RTCP_XR: return MakeRef<CXRPacket>();
    default: return nullptr;
    }
}

/// Decodes the packet from the first `bodySize` bytes of the chain, which holds them.
bool DecodeBody(CRTCPPacket& packet, const CCmMessageBlock& block, uint32_t bodySize)
{
    const auto bytes = block.Bytes();
    // The usual case needs no copy. Cutting the span to `bodySize` keeps a decoder from reading
    // into the next packet of the compound.
    if (bytes.size() >= bodySize) {
        CCmByteReader body(bytes.first(bodySize));
        return packet.Decode(body);
    }
    // The packet spans blocks of the chain: decode a copy of it.
    std::vector<uint8_t> copy(bodySize);
    // The bytes are copied out while the stream's position is left to the caller, which skips the
    // body itself.
    if (block.Peek(copy.data(), bodySize) != CM_OK)
        return false;
    CCmByteReader body(copy);
    return packet.Decode(body);
}

} // namespace

// Common header.

void CRTCPPacket::SetHeader(uint8_t firstByte, uint8_t packetType, uint16_t lengthField)
{
    m_firstByte = firstByte;
    m_packetType = packetType;
    m_lengthField = lengthField;
}

// The count or message type must be in the first byte before this call, since the byte is written
// here.
void CRTCPPacket::EncodeHeader(CCmByteStreamT& stream)
{
    // RTCP counts the length in 32-bit words less one: 28 bytes give 6. GetLength has to be a
    // multiple of 4, or the remainder is lost.
    m_lengthField = static_cast<uint16_t>(GetLength() / kWordSize - 1);
    stream << m_firstByte << m_packetType << m_lengthField;
}

std::string CRTCPPacket::HeaderText() const
{
    return "RTCP: PT=" + std::to_string(m_packetType) + ", length=" + std::to_string(m_lengthField);
}

std::string CRTCPPacket::ToString() const
{
    return HeaderText();
}

// Report blocks.

uint32_t CRTCPReportList::SentBlocks() const
{
    // The count field of the header has five bits, so further blocks are left out. GetLength,
    // SetCount and EncodeBlocks all use this number and so describe the same packet.
    return std::min<uint32_t>(static_cast<uint32_t>(reportBlocks.size()), kRTCPMaxCount);
}

void CRTCPReportList::EncodeBlocks(CCmByteStreamT& stream) const
{
    constexpr uint32_t kFractionShift = 24;
    for (uint32_t i = 0; i < SentBlocks() && stream.IsGood(); ++i) {
        const RTCPReportBlock& block = reportBlocks[i];
        // Fraction in the top byte, cumulative loss in the lower 24 bits: 64 and 10 give
        // 0x4000000A. The mask keeps a larger loss count out of the fraction.
        const uint32_t lossWord = uint32_t{block.fractionLost} << kFractionShift |
                                  (block.cumulativeLost & RTCPReportBlock::kCumulativeLostMask);
        stream << block.ssrc << lossWord << block.extendedHighestSeq << block.jitter << block.lastSr
               << block.delaySinceLastSr;
    }
}

bool CRTCPReportList::DecodeBlocks(CCmByteReader& body, uint8_t count)
{
    // Compares the announced count with the bytes present before the list is resized or read.
    if (uint32_t{count} * RTCPReportBlock::kWireSize > body.Remaining())
        return false;
    reportBlocks.resize(count);
    for (RTCPReportBlock& block : reportBlocks) {
        block.ssrc = body.ReadU32();
        block.fractionLost = body.ReadU8();
        block.cumulativeLost = body.ReadU24();
        block.extendedHighestSeq = body.ReadU32();
        block.jitter = body.ReadU32();
        block.lastSr = body.ReadU32();
        block.delaySinceLastSr = body.ReadU32();
    }
    // Bytes behind the last block are not an error; they are left unread.
    return body.IsGood();
}

std::string CRTCPReportList::BlocksText(uint8_t count) const
{
    constexpr double kFractionScale = 256.0;
    std::ostringstream text;
    text << "RC=" << unsigned{count};
    // Without blocks the braces are left out as well.
    if (count == 0)
        return text.str();
    text << " RR: {";
    const char* separator = "";
    for (const RTCPReportBlock& block : reportBlocks) {
        text << separator << "[ssrc=" << block.ssrc << ", lost=" << block.fractionLost / kFractionScale
             << "%, cumulost=" << block.cumulativeLost << ", xseq=" << block.extendedHighestSeq
             << ", jitter=" << block.jitter << ", lsr=" << block.lastSr << ", dlsr=" << block.delaySinceLastSr << "]";
        separator = ", ";
    }
    text << "}";
    return text.str();
}

// Sender and receiver reports.

uint32_t CSRPacket::GetLength() const
{
    return kFixedSize + RTCPReportBlock::kWireSize * SentBlocks();
}

bool CSRPacket::Encode(CCmByteStreamT& stream)
{
    // Has to precede EncodeHeader, which writes the byte that holds the count.
    SetCount(static_cast<uint8_t>(SentBlocks()));
    EncodeHeader(stream);
    stream << senderSsrc << ntpHigh << ntpLow << rtpTimestamp << packetCount << octetCount;
    EncodeBlocks(stream);
    return stream.IsGood();
}

bool CSRPacket::Decode(CCmByteReader& body)
{
    senderSsrc = body.ReadU32();
    ntpHigh = body.ReadU32();
    ntpLow = body.ReadU32();
    rtpTimestamp = body.ReadU32();
    packetCount = body.ReadU32();
    octetCount = body.ReadU32();
    // The count comes from the header, so SetHeader must have been called first. The fixed fields
    // are checked before the blocks are tried.
    return body.IsGood() && DecodeBlocks(body, GetCount());
}

std::string CSRPacket::ToString() const
{
    std::ostringstream text;
    text << HeaderText() << ", SSRC=" << senderSsrc << ", SR: {ntph=" << ntpHigh << ", ntpl=" << ntpLow
         << ", ts=" << rtpTimestamp << ", packcount=" << packetCount << ", octcount=" << octetCount << "}, "
         << BlocksText(GetCount());
    return text.str();
}

uint32_t CRRPacket::GetLength() const
{
    return kFixedSize + RTCPReportBlock::kWireSize * SentBlocks();
}

bool CRRPacket::Encode(CCmByteStreamT& stream)
{
    SetCount(static_cast<uint8_t>(SentBlocks()));
    EncodeHeader(stream);
    stream << reporterSsrc;
    EncodeBlocks(stream);
    return stream.IsGood();
}

bool CRRPacket::Decode(CCmByteReader& body)
{
    reporterSsrc = body.ReadU32();
    // As with the sender report, the blocks are read only when the SSRC in front of them was
    // complete.
    return body.IsGood() && DecodeBlocks(body, GetCount());
}

std::string CRRPacket::ToString() const
{
    return HeaderText() + ", SSRC=" + std::to_string(reporterSsrc) + ", " + BlocksText(GetCount());
}

// Source description.

uint8_t SDESItem::Length() const
{
    // The wire has one byte for the length, so longer text is cut. Both the size calculation and
    // the encoder go through here, which keeps them in step.
    return static_cast<uint8_t>(std::min<size_t>(text.size(), kMaxTextLength));
}

namespace {

/// Type, length and text of every item.
uint32_t ItemBytes(const SDESChunk& chunk)
{
    uint32_t bytes = 0;
    for (const SDESItem& item : chunk.items)
        bytes += kSDESItemHeaderSize + item.Length();
    return bytes;
}

} // namespace

uint32_t CSDESPacket::SentChunks() const
{
    return std::min<uint32_t>(static_cast<uint32_t>(chunks.size()), kRTCPMaxCount);
}

uint32_t CSDESPacket::GetLength() const
{
    // Each chunk: the SSRC, its items, and 1 to 4 zero bytes that end it on a 32-bit boundary.
    constexpr uint32_t kChunkOverhead = 8;
    // The overhead of 8 is the SSRC plus one word that takes up the rounding and the end bytes.
    // Items of 7 bytes give 8 + 4 = 12, that is 4 + 7 + 1 zero; items of 8 bytes give 8 + 8 = 16,
    // that is 4 + 8 + 4 zeros.
    uint32_t length = kRTCPHeaderSize;
    for (uint32_t i = 0; i < SentChunks(); ++i)
        length += kChunkOverhead + RoundDownToWord(ItemBytes(chunks[i]));
    return length;
}

bool CSDESPacket::Encode(CCmByteStreamT& stream)
{
    SetCount(static_cast<uint8_t>(SentChunks()));
    EncodeHeader(stream);
    for (uint32_t i = 0; i < SentChunks() && stream.IsGood(); ++i) {
        const SDESChunk& chunk = chunks[i];
        stream << chunk.ssrc;
        for (const SDESItem& item : chunk.items) {
            stream << item.type << item.Length();
            WriteText(stream, item.text, item.Length());
        }
        // Gives 1 to 4, not 0 to 3: items that end on a boundary still need a zero byte to close
        // the list, and so take a full word.
        WriteZeros(stream, kWordSize - ItemBytes(chunk) % kWordSize);
    }
    return stream.IsGood();
}

bool CSDESPacket::Decode(CCmByteReader& body)
{
    const uint8_t count = GetCount();
    // A chunk takes at least its SSRC, so this rejects an impossible count before the vector is
    // resized.
    if (uint32_t{count} * kWordSize > body.Remaining())
        return false;
    // Chunks that already exist are kept and their items appended to, so decoding expects a new
    // packet, as the factory method supplies.
    chunks.resize(count);
    for (SDESChunk& chunk : chunks) {
        chunk.ssrc = body.ReadU32();
        uint32_t itemBytes = 0;
        // Stops at the zero type byte that ends the list. The second condition ends the loop when
        // the body runs out before such a byte appears.
        for (uint8_t type = body.ReadU8(); type != SDES_END && body.IsGood(); type = body.ReadU8()) {
            const uint8_t length = body.ReadU8();
            chunk.items.push_back({type, ReadText(body, length)});
            // Counted without the end byte, from which the skip below follows: 7 bytes of items
            // and the end byte fill 8, so nothing is skipped; 8 bytes leave 3 to skip.
            itemBytes += kSDESItemHeaderSize + length;
        }
        // The end byte has been read; the rest of the 32-bit word is padding.
        body.Skip(kWordSize - 1 - itemBytes % kWordSize);
        if (!body.IsGood())
            return false;
    }
    return true;
}

// Goodbye.

uint8_t CBYEPacket::ReasonLength() const
{
    return static_cast<uint8_t>(std::min<size_t>(reason.size(), kMaxReasonLength));
}

uint32_t CBYEPacket::GetLength() const
{
    const uint32_t length = kRTCPHeaderSize + kWordSize * static_cast<uint32_t>(ssrcs.size());
    // An empty reason takes no bytes at all, not even its length byte. A reason of 6 bytes adds 7,
    // rounded up to 8.
    return ReasonLength() == 0 ? length : length + RoundUpToWord(ReasonLength() + 1U);
}

bool CBYEPacket::Encode(CCmByteStreamT& stream)
{
    constexpr size_t kCountModulus = kRTCPMaxCount + 1;
    SetCount(static_cast<uint8_t>(ssrcs.size() % kCountModulus));
    EncodeHeader(stream);
    for (const uint32_t ssrc : ssrcs)
        stream << ssrc;
    if (ReasonLength() != 0) {
        stream << ReasonLength();
        WriteText(stream, reason, ReasonLength());
        // Together with the length byte and the text this fills the size that GetLength rounded up
        // to.
        WriteZeros(stream, PaddingAfterLengthAndText(ReasonLength()));
    }
    return stream.IsGood();
}

bool CBYEPacket::Decode(CCmByteReader& body)
{
    const uint8_t count = GetCount();
    if (uint32_t{count} * kWordSize > body.Remaining())
        return false;
    ssrcs.resize(count);
    for (uint32_t& ssrc : ssrcs)
        ssrc = body.ReadU32();
    // The reason is optional; bytes left after the SSRCs are the only sign of it.
    if (body.Remaining() > 0) {
        const uint8_t length = body.ReadU8();
        reason = ReadText(body, length);
        body.Skip(PaddingAfterLengthAndText(length));
    }
    return body.IsGood();
}

// Application-defined.

bool CAPPPacket::Encode(CCmByteStreamT& stream)
{
    EncodeHeader(stream);
    stream << ssrc;
    // The name is a fixed four bytes without a length or terminator, so no padding is needed.
    stream.Write(name.data(), kNameSize);
    return stream.IsGood();
}

bool CAPPPacket::Decode(CCmByteReader& body)
{
    ssrc = body.ReadU32();
    const auto bytes = body.ReadBytes(kNameSize);
    // Checked before the copy, so `name` keeps its value when the body is too short.
    if (!body.IsGood())
        return false;
    std::copy(bytes.begin(), bytes.end(), name.begin());
    return true;
}

// Feedback.

uint32_t CFBPacket::GetLength() const
{
    // The length field can only express whole words, so the size includes the zeros that Encode
    // adds after the FCI.
    return kFixedSize + RoundUpToWord(static_cast<uint32_t>(m_fci.size()));
}

void CFBPacket::SetFCI(std::span<const uint8_t> fci)
{
    // Copies, then uses the overload below so that the size limit is enforced in one place.
    SetFCI(std::vector<uint8_t>(fci.begin(), fci.end()));
}

void CFBPacket::SetFCI(std::vector<uint8_t>&& fci)
{
    if (fci.size() > kMaxFCILength) {
        QRTP_ASSERT_FAILED("fci.size() <= kMaxFCILength");
        // An FCI that is too long is dropped whole rather than cut, since a cut one could be read
        // as a different message. The packet then has an empty FCI.
        fci.clear();
    }
    m_fci = std::move(fci);
}

bool CFBPacket::Encode(CCmByteStreamT& stream)
{
    EncodeHeader(stream);
    stream << senderSsrc << mediaSsrc;
    if (!m_fci.empty()) {
        stream.Write(m_fci.data(), static_cast<uint32_t>(m_fci.size()));
        // These zeros are not marked in the header, so a receiver sees them as part of the FCI: 10
        // bytes sent arrive as 12.
        WriteZeros(stream, RoundUpToWord(static_cast<uint32_t>(m_fci.size())) - static_cast<uint32_t>(m_fci.size()));
    }
    return stream.IsGood();
}

bool CFBPacket::Decode(CCmByteReader& body)
{
    senderSsrc = body.ReadU32();
    mediaSsrc = body.ReadU32();
    // What remains after the two SSRCs is the FCI; the same limit holds here as for SetFCI.
    if (!body.IsGood() || body.Remaining() > kMaxFCILength)
        return false;
    const auto fci = body.Rest();
    m_fci.assign(fci.begin(), fci.end());
    return true;
}

// The compound.

CCmRefPtr<CRTCPPacket> CreateRTCPPacketFactoryMethod(CCmByteStreamT& stream, CCmMessageBlock& block)
{
    uint8_t firstByte = 0;
    uint8_t packetType = 0;
    uint16_t lengthField = 0;
    stream >> firstByte >> packetType >> lengthField;
    // The length field excludes the header word that was just read, so it is the size of the body:
    // 6 means 24 bytes, and 0 an empty body.
    const uint32_t bodySize = uint32_t{lengthField} * kWordSize;
    // The stream's state comes first, since the three values mean nothing after a failed read. The
    // body is later taken from the start of `block`, so `stream` must read from that same block
    // and have moved it past the header.
    if (!stream.IsGood() || firstByte >> CRTCPPacket::kVersionShift != kRTCPVersion ||
        bodySize > block.GetChainedLength())
        return nullptr;

    auto packet = MakePacket(packetType);
    if (!packet)
        return nullptr;
    // Must precede the decoding, which asks the packet for its count.
    packet->SetHeader(firstByte, packetType, lengthField);
    // The result is kept rather than returned at once, so that the stream also moves past a packet
    // whose body could not be decoded.
    const bool decoded = DecodeBody(*packet, block, bodySize);
    // The next packet starts where this one's length ends, whatever its decoder read.
    stream.Skip(bodySize);
    return decoded && stream.IsGood() ? packet : nullptr;
}

} // namespace qrtp
