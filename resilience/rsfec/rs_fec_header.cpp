// Building a header and looking packets up in it. Its wire form is in rs_fec_header_wire.cpp.
#include "resilience/rsfec/rs_fec_header.h"

#include "resilience/rsfec/rs_fec_header_log.h"
#include "resilience/sequence.h"

#include <algorithm>
#include <bit>

namespace rova {
namespace {

constexpr size_t kMaxRunLength = 64;
/// Sequence numbers that a version-1 entry spans, its first included.
constexpr size_t kPresentWindow = RsFecSsrcEntry::kPresentMapBits - 1;

// Offset 0 is the top bit and offset 63 the lowest; a larger offset would make the shift count
// invalid.
constexpr uint64_t FragmentBit(size_t offset)
{
    return uint64_t{1} << (kMaxRunLength - 1 - offset);
}

template <size_t Bits>
size_t CountBelow(const std::bitset<Bits>& bits, size_t position)
{
    // The shift pushes out the bits from `position` upwards, leaving those below it to count. At
    // position 0 everything is shifted out, which std::bitset defines as zero.
    return (bits << (Bits - position)).count();
}

/// Packets of the entry ahead of the one `offset` sequence numbers after its first; none when that is not listed.
std::optional<size_t> RankInEntry(const RsFecSsrcEntry& entry, size_t offset, uint8_t version)
{
    // m_SeqCount leaves out the first packet. In version 0 the entry is an unbroken run, so the
    // offset is itself the rank.
    if (offset == 0 || (version == kFecHeaderV0 && offset <= entry.m_SeqCount))
        return offset;
    // Bit offset + 1 stands for a packet, and the first packet has no bit, hence the added 1. With
    // first number 100 and also 103 and 105 listed, bits 4 and 6 are set, and 105 has one bit
    // below its own, so its rank is 2.
    if (version == kFecHeaderV1 && offset < kPresentWindow && entry.m_PresentMap[offset + 1])
        return CountBelow(entry.m_PresentMap, offset + 1) + 1;
    return std::nullopt;
}

} // namespace

bool CRsFecHeader::AddSourceSymbol(uint32_t ssrc, uint16_t seq, bool fragmented)
{
    const size_t extra = fragmented ? 1 : 0;
    // A fragmented packet takes two encoding symbols. Repair symbols are part of m_EncSymCount, so
    // they use up room here as well.
    if (m_EncSymCount + extra >= ROVA_FEC_HEADER_MAX_NUM_ENC_SYM) {
        HEADER_LOG(Error, "Cannot add new symbol because the maximum number of symbols entries was attempted "
                          "(m_EncSymCount+p_Fragmented="
                              << m_EncSymCount + extra
                              << ", ROVA_FEC_HEADER_MAX_NUM_ENC_SYM=" << ROVA_FEC_HEADER_MAX_NUM_ENC_SYM << ")");
        return false;
    }
    if (m_PacketCount + extra >= ROVA_FEC_HEADER_MAX_NUM_SRC_SYM) {
        HEADER_LOG(Error, "Cannot add new symbol because the maximum number of symbols entries was attempted "
                          "(m_PacketCount="
                              << m_PacketCount + extra
                              << ", ROVA_FEC_HEADER_MAX_NUM_SRC_SYM=" << ROVA_FEC_HEADER_MAX_NUM_SRC_SYM << ")");
        return false;
    }
    // A packet may be listed only once. AddSourceSymbolV1 depends on this, as it raises the
    // entry's count without looking whether the bit was set.
    if (Locate(ssrc, seq)) {
        HEADER_LOG(Detail, "The current ssrc and seqnum already existed in the header (p_NoSSRC="
                               << ssrc << ", p_SeqNum=" << seq << ")");
        return false;
    }

    const bool added = (m_version == kFecHeaderV0 && AddSourceSymbolV0(ssrc, seq)) ||
                       (m_version == kFecHeaderV1 && AddSourceSymbolV1(ssrc, seq));
    if (!added)
        return false;
    // The order matters: SetFragmented finds the packet through its entry and then recomputes the
    // symbol counts from m_PacketCount.
    ++m_PacketCount;
    SetFragmented(ssrc, seq, fragmented);
    return true;
}

bool CRsFecHeader::AddSourceSymbolV0(uint32_t ssrc, uint16_t seq)
{
    for (size_t i = 0; i < m_RefCount; ++i) {
        RsFecSsrcEntry& entry = m_List[i];
        if (entry.m_StreamNoSSRC != ssrc)
            continue;
        const size_t offset = SeqDiff(seq, entry.m_StrSeqStart);
        // Only the number right after the run extends it. An entry for 100 to 102 has m_SeqCount
        // 2, so 103 fits with offset 3, while 105 needs another entry. A run ends at 64 packets
        // because m_FragmentMap has one bit for each.
        if (offset < kMaxRunLength && offset == entry.m_SeqCount + 1U) {
            ++entry.m_SeqCount;
            return true;
        }
        HEADER_LOG(Detail,
                   (offset < kMaxRunLength ? "The new sequence number is not consecutive of the last one (SSRC="
                                           : "The new sequence number is not in the right sequence range (SSRC=")
                       << ssrc << ", i=" << i << ", m_StrSeqStart=" << entry.m_StrSeqStart
                       << ", m_SeqCount=" << entry.m_SeqCount << ", SeqNum=" << seq << ")");
    }
    return AddEntry(ssrc, seq);
}

bool CRsFecHeader::AddSourceSymbolV1(uint32_t ssrc, uint16_t seq)
{
    for (RsFecSsrcEntry& entry : std::span(m_List.data(), m_RefCount)) {
        const size_t offset = SeqDiff(seq, entry.m_StrSeqStart);
        // A number before the entry's first wraps to a large offset, so it falls outside the
        // window and gets an entry of its own.
        if (entry.m_StreamNoSSRC != ssrc || offset >= kPresentWindow)
            continue;
        entry.m_PresentMap.set(offset + 1);
        entry.m_TailPresentPosition = std::max(entry.m_TailPresentPosition, static_cast<uint16_t>(offset + 1));
        ++entry.m_SeqCount;

        // The packets behind the new one each move up a place, and their flags with them.
        const size_t position = Locate(ssrc, seq)->inHeader;
        const auto behind = m_fragmentationMap >> position << position;
        // Takes out the flags from `position` on and puts them back one place higher, leaving the
        // new packet's flag clear. With flags 1 and 3 set and a packet inserted at 2, flags 1 and
        // 4 are set afterwards.
        m_fragmentationMap = (m_fragmentationMap ^ behind) | behind << 1;
        return true;
    }
    return AddEntry(ssrc, seq);
}

bool CRsFecHeader::AddEntry(uint32_t ssrc, uint16_t seq)
{
    if (m_RefCount >= ROVA_FEC_HEADER_MAX_NUM_SSRCS) {
        HEADER_LOG(Error, "Cannot add new SSRC because the maximum number of SSRCs entries was attempted (m_RefCount="
                              << m_RefCount << ", ROVA_FEC_HEADER_MAX_NUM_SSRCS=" << ROVA_FEC_HEADER_MAX_NUM_SSRCS
                              << ")");
        return false;
    }
    // Added at the end, so no packet changes its place. Only the SSRC and first number are
    // written: the slot must still have a zero m_SeqCount, meaning one packet, and empty maps.
    RsFecSsrcEntry& entry = m_List[m_RefCount++];
    entry.m_StreamNoSSRC = ssrc;
    entry.m_StrSeqStart = seq;
    return true;
}

void CRsFecHeader::SetFragmented(uint32_t ssrc, uint16_t seq, bool fragmented)
{
    // The flag is toggled only when it differs, so the same code sets and clears it. A packet that
    // is not listed changes nothing.
    if (const auto place = Locate(ssrc, seq); place && IsFragmented(*place) != fragmented) {
        if (m_version == kFecHeaderV0)
            m_List[place->entry].m_FragmentMap ^= FragmentBit(place->inEntry);
        else
            m_fragmentationMap.flip(place->inHeader);
    }
    // Needed even when no flag changed, because AddSourceSymbol has just raised the packet count.
    UpdateSymbolCounts();
}

void CRsFecHeader::SetRepairCount(uint8_t count)
{
    m_repairCount = count;
    UpdateSymbolCounts();
}

void CRsFecHeader::UpdateSymbolCounts()
{
    // Five packets, two of them fragmented, with three repair symbols give 7 source and 10
    // encoding symbols. The second count builds on the first, so their order is fixed.
    m_SrcSymCount = static_cast<uint8_t>(m_PacketCount + CountFragmented());
    m_EncSymCount = static_cast<uint8_t>(m_SrcSymCount + m_repairCount);
}

const RsFecSsrcEntry* CRsFecHeader::EntryAt(size_t index, const char* logLead) const
{
    // Null for an index past the used entries. The getters turn that into 0, which can also be a
    // real value, so callers that must tell them apart have to check the index first.
    if (index < m_RefCount)
        return &m_List[index];
    HEADER_LOG(Error, logLead << "The current index is bigger than the number of registered ssrcs (index=" << index
                              << ", m_RefCount=" << m_RefCount << ")");
    return nullptr;
}

uint32_t CRsFecHeader::GetStreamNoSSRC(size_t index) const
{
    const RsFecSsrcEntry* entry = EntryAt(index, "");
    return entry != nullptr ? entry->m_StreamNoSSRC : 0;
}

uint16_t CRsFecHeader::GetStrSeqStart(size_t index) const
{
    const RsFecSsrcEntry* entry = EntryAt(index, "");
    return entry != nullptr ? entry->m_StrSeqStart : 0;
}

uint8_t CRsFecHeader::GetSeqCount(size_t index) const
{
    const RsFecSsrcEntry* entry = EntryAt(index, " ");
    return entry != nullptr ? entry->m_SeqCount : 0;
}

uint16_t CRsFecHeader::GetLastSeq(const RsFecSsrcEntry& entry) const
{
    // In version 1 the entry can have gaps, so the end comes from the highest bit set, not from
    // the count. With 100, 103 and 105 listed the tail is 6, giving 105. A lone first packet has
    // tail 0, hence the lower bound.
    const int offset = m_version == kFecHeaderV0 ? entry.m_SeqCount : std::max(entry.m_TailPresentPosition - 1, 0);
    return static_cast<uint16_t>(entry.m_StrSeqStart + offset);
}

std::optional<CRsFecHeader::Place> CRsFecHeader::Locate(uint32_t ssrc, uint16_t seq) const
{
    size_t packetsAhead = 0;
    for (size_t i = 0; i < m_RefCount; ++i) {
        const RsFecSsrcEntry& entry = m_List[i];
        if (entry.m_StreamNoSSRC == ssrc) {
            // An SSRC can have several entries, so a miss here moves on to the next one, with this
            // entry's packets counted as ahead.
            if (const auto rank = RankInEntry(entry, SeqDiff(seq, entry.m_StrSeqStart), m_version))
                return Place{i, *rank, packetsAhead + *rank};
        }
        packetsAhead += entry.m_SeqCount + 1U;
    }
    return std::nullopt;
}

bool CRsFecHeader::IsFragmented(const Place& place) const
{
    if (m_version == kFecHeaderV0)
        return (m_List[place.entry].m_FragmentMap & FragmentBit(place.inEntry)) != 0;
    return m_fragmentationMap[place.inHeader];
}

size_t CRsFecHeader::CountFragmentedBefore(const Place& place) const
{
    if (m_version != kFecHeaderV0)
        return CountBelow(m_fragmentationMap, place.inHeader);
    // Selects the top inEntry bits, which belong to the packets ahead in this entry: for inEntry
    // 3, bits 63 to 61. For 0 the mask is empty.
    const uint64_t ahead = ~(~uint64_t{0} >> place.inEntry);
    int count = std::popcount(m_List[place.entry].m_FragmentMap & ahead);
    for (const RsFecSsrcEntry& entry : GetEntries().first(place.entry))
        count += std::popcount(entry.m_FragmentMap);
    return static_cast<size_t>(count);
}

int32_t CRsFecHeader::FindSymbolIndex(uint32_t ssrc, uint16_t seq, bool& fragmented) const
{
    const auto place = Locate(ssrc, seq);
    fragmented = place && IsFragmented(*place);
    // Each fragmented packet ahead shifts the index by one. If only the second of four packets is
    // fragmented, they begin at symbols 0, 1, 3 and 4. A fragmented packet yields the first of its
    // two symbols.
    return place ? static_cast<int32_t>(place->inHeader + CountFragmentedBefore(*place)) : -1;
}

uint8_t CRsFecHeader::CountSymbolsOf(uint32_t ssrc, uint16_t seq) const
{
    const auto place = Locate(ssrc, seq);
    if (!place)
        return 0;
    return IsFragmented(*place) ? 2 : 1;
}

bool CRsFecHeader::IsPacketFragmented(uint32_t ssrc, uint16_t seq) const
{
    return CountSymbolsOf(ssrc, seq) > 1;
}

bool CRsFecHeader::IsSymbolFragmented(uint16_t symbolIndex) const
{
    size_t symbols = 0;
    Place place{};
    for (; place.entry < m_RefCount; ++place.entry) {
        // inEntry restarts with each entry while inHeader runs on, since the two versions look
        // flags up by different positions.
        for (place.inEntry = 0; place.inEntry <= m_List[place.entry].m_SeqCount; ++place.inEntry, ++place.inHeader) {
            const bool fragmented = IsFragmented(place);
            symbols += fragmented ? 2 : 1;
            // `symbols` is the end of the current packet, so the first end beyond the index marks
            // its owner. Indexes past the source symbols, such as those of repair symbols, reach
            // the final false.
            if (symbolIndex < symbols)
                return fragmented;
        }
    }
    return false;
}

size_t CRsFecHeader::CountFragmented() const
{
    // Each version leaves the other's maps empty.
    size_t count = m_fragmentationMap.count();
    for (const RsFecSsrcEntry& entry : GetEntries())
        count += static_cast<size_t>(std::popcount(entry.m_FragmentMap));
    return count;
}

} // namespace rova
