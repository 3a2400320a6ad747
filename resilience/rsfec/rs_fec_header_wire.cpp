// The wire form of the FEC header; see docs/fec.md.
#include "resilience/byte_io.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "resilience/rsfec/rs_fec_header_log.h"

namespace rova {
namespace {

constexpr size_t kWordSize = 4;
constexpr size_t kWordBits = 32;
constexpr size_t kByteBits = 8;
constexpr size_t kMinEntrySize = 8;
constexpr size_t kMinHeaderSize = kFecHeaderFixedSize + kMinEntrySize;
constexpr unsigned kVersionShift = 6;
constexpr size_t kMaxFragmentationMapWords = 4;

/// Byte 6 of an entry follows its SSRC and first sequence number, and holds its number of extra words.
constexpr size_t kEntryShapeOffset = 6;
constexpr unsigned kSeqCountShift = 2;
constexpr unsigned kFragmentWordsMask = 3;
constexpr unsigned kPresentWordsShift = 6;
/// The fragment bits of a run's first eight packets fit in the entry itself.
constexpr unsigned kInlineFragmentShift = 56;
/// The bytes of the present map that fit in the entry itself.
constexpr size_t kInlinePresentBytes = 2;

// The members stand in wire order, because ReadFixedPart fills them by position.
struct FixedPart {
    uint8_t versionByte = 0;
    uint8_t mapWords = 0;
    uint16_t blockNumber = 0;
    uint8_t symbolIndex = 0;
    uint8_t n = 0;
    uint8_t k = 0;
    uint8_t entries = 0;
};

FixedPart ReadFixedPart(CByteReader& reader)
{
    // Braces make the reads run from left to right; in a call's parentheses their order would be
    // unspecified.
    return {reader.ReadU8(), reader.ReadU8(), reader.ReadU16(), reader.ReadU8(),
            reader.ReadU8(), reader.ReadU8(), reader.ReadU8()};
}

bool CheckPointer(const uint8_t* bytes)
{
    if (bytes == nullptr)
        HEADER_LOG(Error, "The input pointer is nullptr");
    return bytes != nullptr;
}

// Serves input and output alike. The least size is the fixed part plus one entry, so Generate
// needs 16 bytes of room even without entries.
bool CheckHeaderBuffer(std::span<const uint8_t> bytes)
{
    if (!CheckPointer(bytes.data()))
        return false;
    if (bytes.size() < kMinHeaderSize)
        HEADER_LOG(Error, "The size of the input array must be 16 at least (current p_len = " << bytes.size() << ")");
    return bytes.size() >= kMinHeaderSize;
}

FixedPart PeekFixedPart(std::span<const uint8_t> raw)
{
    CByteReader reader(raw);
    return CheckPointer(raw.data()) ? ReadFixedPart(reader) : FixedPart{};
}

template <typename Byte>
size_t BufferSize(const CByteCursor<Byte>& cursor)
{
    return cursor.Position() + cursor.Remaining();
}

/// Bit 0 of a map is the most significant bit of its first byte.
template <size_t Bits>
void PackBits(const std::bitset<Bits>& bits, std::span<uint8_t> bytes)
{
    std::fill(bytes.begin(), bytes.end(), 0);
    // Bit 10 goes to byte 10 / 8 = 1, shifted by 7 - 2 = 5, so it becomes 0x20 there. Set bits
    // beyond the span are left out, so the caller must size it by the highest one.
    for (size_t bit = 0; bit < bytes.size() * kByteBits; ++bit)
        bytes[bit / kByteBits] |= static_cast<uint8_t>(bits[bit] << (kByteBits - 1 - bit % kByteBits));
}

// The reverse of PackBits. Bits beyond the bytes keep their value, so the map has to be clear
// beforehand, and the bytes must not hold more bits than the map because operator[] does not
// check.
template <size_t Bits>
void UnpackBits(std::span<const uint8_t> bytes, std::bitset<Bits>& bits)
{
    for (size_t bit = 0; bit < bytes.size() * kByteBits; ++bit)
        bits[bit] = (bytes[bit / kByteBits] >> (kByteBits - 1 - bit % kByteBits) & 1) != 0;
}

/// The highest set bit of a map that has one.
template <size_t Bits>
size_t LastSetBit(const std::bitset<Bits>& bits)
{
    size_t bit = Bits - 1;
    // Nothing stops the loop at bit 0, so the callers first rule out an empty map.
    while (!bits[bit])
        --bit;
    return bit;
}

// The low half of the map belongs to packets 32 to 63 of the run, counted from 0, and needs the
// second word. Otherwise the shift drops the eight inline bits, and any bit left over needs the
// first word: with only packet 7 fragmented the result is 0, with packet 8 it is 1, with packet 32
// it is 2.
size_t FragmentWords(const RsFecSsrcEntry& entry)
{
    if (static_cast<uint32_t>(entry.m_FragmentMap) != 0)
        return 2;
    return entry.m_FragmentMap << kByteBits != 0 ? 1 : 0;
}

// Bits 0 to 15 fit inline and each word adds 32. A last bit of 15 gives (15 + 16) / 32 = 0 words,
// 16 gives 1, 48 gives 2 and 111, the highest, gives 3.
size_t PresentWords(const RsFecSsrcEntry& entry)
{
    return (entry.m_TailPresentPosition + kWordBits - kInlinePresentBytes * kByteBits) / kWordBits;
}

constexpr size_t EntrySize(size_t extraWords)
{
    return kMinEntrySize + extraWords * kWordSize;
}

bool CheckRoom(const CByteWriter& writer, size_t size)
{
    const size_t offset = writer.Position();
    if (writer.Remaining() >= size)
        return true;
    if (writer.Remaining() < kMinEntrySize)
        HEADER_LOG(Error,
                   "The output array is overflowing (p_len =" << BufferSize(writer) << " k = " << offset << ")\n");
    else
        HEADER_LOG(Error, "The output array is overflowing (p_len = " << BufferSize(writer) << ", k = " << offset
                                                                      << ", i = " << offset << ")");
    return false;
}

/// What byte 6 of a version-0 entry says.
struct RunShape {
    // The byte 0x25 means nine packets after the first and one extra word.
    explicit RunShape(uint8_t byte) : seqCount(byte >> kSeqCountShift), words(byte & kFragmentWordsMask) {}
    // Runs of up to eight packets get none, up to 32 one and up to 64 two, so a word count of 3 is
    // refused for every run.
    size_t MaxWords() const { return FitsInline() ? 0 : MaxWordsAlone(); }
    /// An entry read by itself may carry one word even when its map fits inline.
    size_t MaxWordsAlone() const { return seqCount / kWordBits + 1; }
    bool FitsInline() const { return seqCount < kByteBits; }

    size_t seqCount;
    size_t words;
};

/// The entry's words are known to be there.
RsFecSsrcEntry ReadEntryV0(CByteReader& reader)
{
    RsFecSsrcEntry entry;
    entry.m_StreamNoSSRC = reader.ReadU32();
    entry.m_StrSeqStart = reader.ReadU16();
    const RunShape shape(reader.ReadU8());
    entry.m_SeqCount = static_cast<uint8_t>(shape.seqCount);
    entry.m_FragmentMap = uint64_t{reader.ReadU8()} << kInlineFragmentShift;
    // The first word also covers the first eight packets, so it replaces the inline byte instead
    // of adding to it.
    if (shape.words >= 1)
        entry.m_FragmentMap = uint64_t{reader.ReadU32()} << kWordBits;
    if (shape.words == 2)
        entry.m_FragmentMap |= reader.ReadU32();
    return entry;
}

// For packets 100, 101 and 104 the sequence start is 100 and bits 2 and 5 are set, which makes the
// first map byte 0x24. The first packet has no bit, so the count of set bits, 2, is already the
// number of packets less one, and the last position is 5.
RsFecSsrcEntry ReadEntryV1(CByteReader& reader, size_t words)
{
    RsFecSsrcEntry entry;
    entry.m_StreamNoSSRC = reader.ReadU32();
    entry.m_StrSeqStart = reader.ReadU16();
    UnpackBits(reader.Take(kInlinePresentBytes + words * kWordSize), entry.m_PresentMap);
    // The first two bits held the number of words.
    entry.m_PresentMap.reset(0).reset(1);
    entry.m_SeqCount = static_cast<uint8_t>(entry.m_PresentMap.count());
    entry.m_TailPresentPosition = entry.m_SeqCount == 0 ? 0 : static_cast<uint16_t>(LastSetBit(entry.m_PresentMap));
    return entry;
}

bool CheckEntryPresent(const CByteReader& reader, size_t size, size_t index)
{
    if (reader.Remaining() < size)
        HEADER_LOG(Error, "The input array is overflowing (p_len = " << BufferSize(reader) << ", k = "
                                                                     << reader.Position() << ", i = " << index << ")");
    return reader.Remaining() >= size;
}

} // namespace

size_t CRsFecHeader::FragmentationMapWords() const
{
    // A highest bit of 40 gives 40 / 32 + 1 = 2 words; without any fragmented packet the map is
    // left out altogether.
    return m_fragmentationMap.none() ? 0 : LastSetBit(m_fragmentationMap) / kWordBits + 1;
}

uint16_t CRsFecHeader::GetHeaderLength() const
{
    size_t length = kFecHeaderFixedSize + FragmentationMapWords() * kWordSize;
    // The word counts come from the same functions that GenerateV0 and GenerateV1 use, so the
    // length and the output must be changed together.
    for (const RsFecSsrcEntry& entry : GetEntries())
        length += EntrySize(m_version == kFecHeaderV0 ? FragmentWords(entry) : PresentWords(entry));
    return static_cast<uint16_t>(length);
}

// Writes the fixed part in the order that ReadFixedPart expects, then the entries. On failure it
// returns 0, but the bytes written up to then remain in the buffer.
uint16_t CRsFecHeader::Generate(std::span<uint8_t> out) const
{
    if (!CheckHeaderBuffer(out))
        return 0;
    CByteWriter writer(out);
    writer.WriteU8(static_cast<uint8_t>(m_version << kVersionShift));
    writer.WriteU8(static_cast<uint8_t>(FragmentationMapWords()));
    writer.WriteU16(m_sourceBlockNumber);
    writer.WriteU8(m_EncSymIdx);
    writer.WriteU8(m_EncSymCount);
    writer.WriteU8(m_SrcSymCount);
    writer.WriteU8(m_RefCount);

    const bool written =
        (m_version == kFecHeaderV0 && GenerateV0(writer)) || (m_version == kFecHeaderV1 && GenerateV1(writer));
    return written ? static_cast<uint16_t>(writer.Position()) : 0;
}

bool CRsFecHeader::GenerateV0(CByteWriter& writer) const
{
    for (const RsFecSsrcEntry& entry : GetEntries()) {
        const size_t words = FragmentWords(entry);
        if (!CheckRoom(writer, EntrySize(words)))
            return false;
        writer.WriteU32(entry.m_StreamNoSSRC);
        writer.WriteU16(entry.m_StrSeqStart);
        writer.WriteU8(static_cast<uint8_t>(size_t{entry.m_SeqCount} << kSeqCountShift | words));
        // With words to follow, the inline byte is zero and the first word carries those bits.
        writer.WriteU8(words == 0 ? static_cast<uint8_t>(entry.m_FragmentMap >> kInlineFragmentShift) : 0);
        if (words >= 1)
            writer.WriteU32(static_cast<uint32_t>(entry.m_FragmentMap >> kWordBits));
        if (words == 2)
            writer.WriteU32(static_cast<uint32_t>(entry.m_FragmentMap));
    }
    return true;
}

bool CRsFecHeader::GenerateV1(CByteWriter& writer) const
{
    for (const RsFecSsrcEntry& entry : GetEntries()) {
        const size_t words = PresentWords(entry);
        if (!CheckRoom(writer, EntrySize(words)))
            return false;
        writer.WriteU32(entry.m_StreamNoSSRC);
        writer.WriteU16(entry.m_StrSeqStart);
        const auto map = writer.Take(kInlinePresentBytes + words * kWordSize);
        PackBits(entry.m_PresentMap, map);
        // Bits 0 and 1 of the map stand for no packet, so they are clear here and have room for
        // the word count.
        map[0] |= static_cast<uint8_t>(words << kPresentWordsShift);
    }

    // One map for all entries, indexed by the packet's number in the header, comes after the last
    // entry. With nothing fragmented its size is 0 and nothing is written.
    const size_t mapSize = FragmentationMapWords() * kWordSize;
    if (!CheckRoom(writer, mapSize))
        return false;
    PackBits(m_fragmentationMap, writer.Take(mapSize));
    return true;
}

// One generated header can thus serve all repair packets of a block by changing this byte, the one
// that RsFecHeaderCache leaves out when it compares headers.
void CRsFecHeader::SetEncSymIdxOnHeader(uint8_t index, std::span<uint8_t> raw)
{
    CByteWriter writer(raw);
    writer.Skip(kFecHeaderSymbolIndexOffset);
    writer.WriteU8(index);
}

uint16_t CRsFecHeader::Read(std::span<const uint8_t> raw)
{
    Reset();
    if (!CheckHeaderBuffer(raw))
        return 0;
    CByteReader reader(raw);
    const FixedPart fixed = ReadFixedPart(reader);
    const uint8_t version = fixed.versionByte >> kVersionShift;
    if (version > kFecHeaderV1) {
        HEADER_LOG(Error,
                   "The current RS FEC header version is not supported (" << version << "," << kFecHeaderV1 << ")");
        return 0;
    }
    // Must come before m_RefCount is set, since the loops and GetEntries go through m_List up to
    // it.
    if (fixed.entries > ROVA_FEC_HEADER_MAX_NUM_SSRCS) {
        HEADER_LOG(Error, "The current RS FEC header RefCount (" << fixed.entries
                                                                 << ") exceeds ROVA_FEC_HEADER_MAX_NUM_SSRCS ("
                                                                 << ROVA_FEC_HEADER_MAX_NUM_SSRCS << ")");
        return 0;
    }

    // Taken over before the entries are read: ReadV0 and ReadV1 loop up to m_RefCount, and
    // TakeSymbolCounts compares against m_SrcSymCount.
    m_version = version;
    m_sourceBlockNumber = fixed.blockNumber;
    m_EncSymIdx = fixed.symbolIndex;
    m_EncSymCount = fixed.n;
    m_SrcSymCount = fixed.k;
    m_RefCount = fixed.entries;
    if ((version == kFecHeaderV0 ? ReadV0(reader) : ReadV1(reader, fixed.mapWords)) && TakeSymbolCounts()) {
        m_readLength = static_cast<uint16_t>(reader.Position());
        return m_readLength;
    }
    // Drops the entries read so far. The version read from the input stays, as Reset keeps it.
    Reset();
    return 0;
}

bool CRsFecHeader::ReadV0(CByteReader& reader)
{
    for (size_t i = 0; i < m_RefCount; ++i) {
        // Two steps: the first eight bytes must be there before byte 6 can be looked at, and that
        // byte then tells the entry's full size.
        if (!CheckEntryPresent(reader, kMinEntrySize, i))
            return false;
        const RunShape shape(reader.Rest()[kEntryShapeOffset]);
        if (shape.words > shape.MaxWords()) {
            if (shape.FitsInline())
                HEADER_LOG(Error, "When m_List[" << i << "].SeqCount(=" << shape.seqCount
                                                 << ") <= 8, FWL should be zero (=" << shape.words << ")");
            else
                HEADER_LOG(Error, "For m_List[" << i << "] read FWL (=" << shape.words
                                                << ") is bigger than the maximum expected FWL (=" << shape.MaxWords()
                                                << ")");
            return false;
        }
        if (!CheckEntryPresent(reader, EntrySize(shape.words), i))
            return false;
        m_List[i] = ReadEntryV0(reader);
    }
    return true;
}

bool CRsFecHeader::ReadV1(CByteReader& reader, size_t mapWords)
{
    for (size_t i = 0; i < m_RefCount; ++i) {
        if (!CheckEntryPresent(reader, kMinEntrySize, i))
            return false;
        const size_t words = reader.Rest()[kEntryShapeOffset] >> kPresentWordsShift;
        if (reader.Remaining() < EntrySize(words)) {
            HEADER_LOG(Error, "The input array is overflowing (p_len = " << BufferSize(reader) << ", k = "
                                                                         << reader.Position() + kEntryShapeOffset
                                                                         << ", i = " << i << ", pwl=" << words << ")");
            return false;
        }
        m_List[i] = ReadEntryV1(reader, words);
    }

    const size_t mapSize = mapWords * kWordSize;
    if (reader.Remaining() < mapSize) {
        HEADER_LOG(Error, "The input array is overflowing (p_len = " << BufferSize(reader)
                                                                     << ", fragMapSize=" << mapSize / kByteBits);
        return false;
    }
    // UnpackBits does not check the map's size, so this limit has to hold before it runs.
    if (mapWords > kMaxFragmentationMapWords) {
        HEADER_LOG(Error, "Can't support fragmentation map size=" << mapWords << ", only support map size="
                                                                  << kMaxFragmentationMapWords);
        return false;
    }
    UnpackBits(reader.Take(mapSize), m_fragmentationMap);
    return true;
}

/// Holds the entries just read against the k of the fixed part, and derives the other counts.
bool CRsFecHeader::TakeSymbolCounts()
{
    size_t packets = 0;
    for (const RsFecSsrcEntry& entry : GetEntries())
        packets += entry.m_SeqCount + 1U;
    // Each fragmented packet adds a second symbol: ten packets with two of them fragmented make 12
    // symbols, and k must be 12.
    if (const size_t symbols = packets + CountFragmented(); symbols != m_SrcSymCount) {
        HEADER_LOG(Error, "The number of processed symbols (="
                              << symbols << ") is different from the source symbol counter (=" << m_SrcSymCount << ")");
        return false;
    }
    // A packet numbered 128 or more would have no bit in the map.
    if (m_version == kFecHeaderV1 && packets > kFragmentationMapBits) {
        HEADER_LOG(Error, "The header lists more packets (=" << packets << ") than the fragmentation map holds");
        return false;
    }
    m_PacketCount = static_cast<uint8_t>(packets);
    m_repairCount = static_cast<uint8_t>(m_EncSymCount - m_SrcSymCount);
    return true;
}

bool CRsFecHeader::ValidatePrefix(std::span<const uint8_t> raw)
{
    if (raw.size() < kMinHeaderSize)
        return false;
    const FixedPart fixed = PeekFixedPart(raw);
    // The whole byte is compared, so its lower six bits must be zero, and version 0 allows no map.
    const bool isV0 = fixed.versionByte == kFecHeaderV0 << kVersionShift && fixed.mapWords == 0;
    const bool isV1 = fixed.versionByte == kFecHeaderV1 << kVersionShift && fixed.mapWords <= kMaxFragmentationMapWords;
    // Source symbols take the indexes 0 to k - 1 and repair symbols k to n - 1: with k = 10 and n
    // = 14 a repair packet has 10 to 13.
    const bool isRepairSymbol = fixed.k != 0 && fixed.k <= fixed.symbolIndex && fixed.symbolIndex < fixed.n;
    // Counts each entry at its smallest: two entries and one map word need 8 + 16 + 4 = 28 bytes.
    // Extra words are not counted, so Read can still fail on a header that passes.
    const size_t leastSize = kFecHeaderFixedSize + fixed.entries * kMinEntrySize + fixed.mapWords * kWordSize;
    return (isV0 || isV1) && isRepairSymbol && fixed.entries != 0 && raw.size() >= leastSize;
}

uint16_t CRsFecHeader::ReadSSRCEntryFromHeader(RsFecSsrcEntry& entry, std::span<const uint8_t> rawEntry,
                                               uint8_t version)
{
    if (!CheckPointer(rawEntry.data()))
        return 0;
    if (rawEntry.size() < kMinEntrySize) {
        HEADER_LOG(Error, "The input array is too small (p_len = " << rawEntry.size() << ")");
        return 0;
    }

    CByteReader reader(rawEntry);
    if (version == kFecHeaderV0) {
        const RunShape shape(rawEntry[kEntryShapeOffset]);
        // Looser than ReadV0: four packets with one word are accepted here, as an entry of 12
        // bytes.
        if (shape.words > shape.MaxWordsAlone()) {
            HEADER_LOG(Error, "For read FWL (=" << shape.words << ") is bigger than the maximum expected FWL (="
                                                << shape.MaxWordsAlone() << ")");
            return 0;
        }
        // When the words are missing nothing is read, so entry stays as it was and the position
        // returned below is 0. An unknown version ends the same way.
        if (rawEntry.size() >= EntrySize(shape.words))
            entry = ReadEntryV0(reader);
    } else if (version == kFecHeaderV1) {
        const size_t words = rawEntry[kEntryShapeOffset] >> kPresentWordsShift;
        if (rawEntry.size() < EntrySize(words)) {
            HEADER_LOG(Error, "The input array is overflowing (p_len = " << rawEntry.size()
                                                                         << ", expect_len=" << EntrySize(words)
                                                                         << ", pwl=" << words << ")");
            return 0;
        }
        entry = ReadEntryV1(reader, words);
    }
    return static_cast<uint16_t>(reader.Position());
}

uint16_t CRsFecHeader::GetSourceBlockNumberFromHeader(std::span<const uint8_t> raw)
{
    // Takes the field as it stands in the bytes, with no check of the version or the entries.
    return PeekFixedPart(raw).blockNumber;
}

uint8_t CRsFecHeader::GetEncSymIdxFromHeader(std::span<const uint8_t> raw)
{
    return PeekFixedPart(raw).symbolIndex;
}

uint8_t CRsFecHeader::GetEncSymCountFromHeader(std::span<const uint8_t> raw)
{
    return PeekFixedPart(raw).n;
}

uint8_t CRsFecHeader::GetSrcSymCountFromHeader(std::span<const uint8_t> raw)
{
    return PeekFixedPart(raw).k;
}

} // namespace rova
