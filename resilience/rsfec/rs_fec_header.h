#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace rova {

class CByteReader;
class CByteWriter;

/// Version 0 lists runs of consecutive packets; version 1 lists packets in a bit map, so it can skip some.
constexpr uint8_t kFecHeaderV0 = 0;
constexpr uint8_t kFecHeaderV1 = 1;

constexpr size_t ROVA_FEC_HEADER_MAX_NUM_SSRCS = 64;
constexpr size_t ROVA_FEC_HEADER_MAX_NUM_SRC_SYM = 64;
constexpr size_t ROVA_FEC_HEADER_MAX_NUM_ENC_SYM = 128;

/// Bytes ahead of the first SSRC entry.
constexpr size_t kFecHeaderFixedSize = 8;
/// Position of the one byte in which the headers of a block's repair packets differ.
constexpr size_t kFecHeaderSymbolIndexOffset = 4;

/// Bytes of a fragmented packet that make its first symbol; the rest make its second.
constexpr size_t FirstFragmentSize(size_t packetSize)
{
    return (packetSize + 1) / 2;
}

/// Packets of one SSRC in a source block. An SSRC may have several entries.
struct RsFecSsrcEntry {
    static constexpr size_t kPresentMapBits = 112;

    uint32_t m_StreamNoSSRC = 0;
    uint16_t m_StrSeqStart = 0;
    /// The number of packets less one.
    uint8_t m_SeqCount = 0;
    /// Version 0: bit 63 - i is set when packet m_StrSeqStart + i is fragmented.
    uint64_t m_FragmentMap = 0;
    /// Version 1: the highest bit set in m_PresentMap; 0 while only the first packet is listed.
    uint16_t m_TailPresentPosition = 0;
    /// Version 1: bit i + 1 is set when packet m_StrSeqStart + i is protected, for i from 1.
    std::bitset<kPresentMapBits> m_PresentMap;
};

/// The header at the start of a repair packet's payload: which RTP packets form its source block. The format is
/// described in docs/fec.md.
///
/// Source symbols are numbered entry by entry, and within an entry by sequence number. A fragmented packet is carried
/// as two consecutive symbols. A plain value, without a lock.
class CRsFecHeader {
public:
    explicit CRsFecHeader(uint8_t version = kFecHeaderV0) : m_version(version) {}

    /// Clears everything but the version.
    void Reset() { *this = CRsFecHeader(m_version); }
    /// Lists one more packet. False when it is listed already or the block is full.
    bool AddSourceSymbol(uint32_t ssrc, uint16_t seq, bool fragmented);
    /// Changes the flag of a listed packet, and with it k and n.
    void SetFragmented(uint32_t ssrc, uint16_t seq, bool fragmented);
    void SetEncSymIdx(uint8_t index) { m_EncSymIdx = index; }
    void SetSourceBlockNumber(uint16_t number) { m_sourceBlockNumber = number; }
    void SetRepairCount(uint8_t count);
    /// Returns the bytes written, or 0 when they do not fit.
    uint16_t Generate(std::span<uint8_t> out) const;
    /// The bytes that Generate will write.
    uint16_t GetHeaderLength() const;
    /// Changes the symbol index of a generated header.
    static void SetEncSymIdxOnHeader(uint8_t index, std::span<uint8_t> raw);

    /// Parses the header at the start of `raw` and returns its length. On failure returns 0 and lists no packet.
    uint16_t Read(std::span<const uint8_t> raw);
    /// Checks the fixed part alone: the version, 0 < k <= index < n, and room for the entries.
    static bool ValidatePrefix(std::span<const uint8_t> raw);
    /// Parses the one entry at the start of `rawEntry` and returns its length, or 0 on failure.
    static uint16_t ReadSSRCEntryFromHeader(RsFecSsrcEntry& entry, std::span<const uint8_t> rawEntry, uint8_t version);
    /// Single fields of an unparsed header; 0 when `raw` is too short.
    static uint16_t GetSourceBlockNumberFromHeader(std::span<const uint8_t> raw);
    static uint8_t GetEncSymIdxFromHeader(std::span<const uint8_t> raw);
    static uint8_t GetEncSymCountFromHeader(std::span<const uint8_t> raw);
    static uint8_t GetSrcSymCountFromHeader(std::span<const uint8_t> raw);

    /// The bytes that the last successful Read took.
    uint16_t GetReadLength() const { return m_readLength; }
    uint8_t GetVersion() const { return m_version; }
    uint16_t GetSourceBlockNumber() const { return m_sourceBlockNumber; }
    uint8_t GetEncSymIdx() const { return m_EncSymIdx; }
    /// n
    uint8_t GetEncSymCount() const { return m_EncSymCount; }
    /// k
    uint8_t GetSrcSymCount() const { return m_SrcSymCount; }
    uint8_t GetPacketCount() const { return m_PacketCount; }
    uint8_t GetRepairCount() const { return m_repairCount; }
    std::span<const RsFecSsrcEntry> GetEntries() const { return {m_List.data(), m_RefCount}; }
    /// Fields of the entry with that index; 0 when there is none.
    uint32_t GetStreamNoSSRC(size_t index) const;
    uint16_t GetStrSeqStart(size_t index) const;
    uint8_t GetSeqCount(size_t index) const;
    /// The sequence number of an entry's last packet.
    uint16_t GetLastSeq(const RsFecSsrcEntry& entry) const;

    /// The index of the packet's (first) symbol, or -1 when it is not listed.
    int32_t FindSymbolIndex(uint32_t ssrc, uint16_t seq, bool& fragmented) const;
    /// The symbols that carry the packet: 1, 2 when it is fragmented, 0 when it is not listed.
    uint8_t CountSymbolsOf(uint32_t ssrc, uint16_t seq) const;
    bool IsPacketFragmented(uint32_t ssrc, uint16_t seq) const;
    /// Whether the symbol is either half of a fragmented packet.
    bool IsSymbolFragmented(uint16_t symbolIndex) const;
    size_t CountFragmented() const;

private:
    static constexpr size_t kFragmentationMapBits = 128;

    /// Where a packet is listed.
    struct Place {
        size_t entry;
        /// Packets ahead of it in its entry, and in the whole header.
        size_t inEntry;
        size_t inHeader;
    };

    std::optional<Place> Locate(uint32_t ssrc, uint16_t seq) const;
    bool IsFragmented(const Place& place) const;
    size_t CountFragmentedBefore(const Place& place) const;
    const RsFecSsrcEntry* EntryAt(size_t index, const char* logLead) const;

    bool AddSourceSymbolV0(uint32_t ssrc, uint16_t seq);
    bool AddSourceSymbolV1(uint32_t ssrc, uint16_t seq);
    bool AddEntry(uint32_t ssrc, uint16_t seq);
    void UpdateSymbolCounts();

    size_t FragmentationMapWords() const;
    bool GenerateV0(CByteWriter& writer) const;
    bool GenerateV1(CByteWriter& writer) const;
    bool ReadV0(CByteReader& reader);
    bool ReadV1(CByteReader& reader, size_t mapWords);
    bool TakeSymbolCounts();

    uint8_t m_version;
    uint16_t m_sourceBlockNumber = 0;
    uint8_t m_EncSymIdx = 0;
    uint8_t m_EncSymCount = 0;
    uint8_t m_SrcSymCount = 0;
    uint8_t m_PacketCount = 0;
    uint8_t m_repairCount = 0;
    uint8_t m_RefCount = 0;
    uint16_t m_readLength = 0;
    /// Version 1: bit p is set when the header's packet number p is fragmented.
    std::bitset<kFragmentationMapBits> m_fragmentationMap;
    std::array<RsFecSsrcEntry, ROVA_FEC_HEADER_MAX_NUM_SSRCS> m_List;
};

} // namespace rova
