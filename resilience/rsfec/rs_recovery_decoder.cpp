/*
 * Rebuilds lost media packets of a Reed-Solomon protected stream from the media and repair packets
 * that did arrive. receiveInd checks a packet and copies it into one of two rings; either kind of
 * arrival can lead to recover, which decides whether the block is decodable, gathers its symbols,
 * decodes them and hands over the results. Media is not tied to a block on arrival: membership
 * comes from the repair headers. Finished blocks are remembered by number, so that late packets do
 * not start them again. m_outputs, m_joined and m_sourceSymbolsFound are scratch state shared by
 * real decodes and dry runs.
 */
#include "resilience/rsfec/rs_recovery_decoder.h"

#include "resilience/sequence.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rova {
namespace {

constexpr size_t kDoneCapacityWithExpiration = 30;
// Two neighbouring outputs that both keep this value cannot pass for the halves of one packet:
// index + 1 is computed as int, and 65536 equals no uint16_t.
constexpr uint16_t kUnsetOutputIndex = 0xFFFF;

// A fragmented media packet takes two source symbols, so everything compared with the block's
// source symbol count is counted in symbols, not packets.
uint8_t SymbolsOf(bool fragmented)
{
    return fragmented ? 2 : 1;
}

} // namespace

// The position to be written next holds the oldest entry of a full ring, so the walk starts there:
// with next = 3 it goes 3 to 255, then 0 to 2. Empty slots are visited too, so a visitor has to
// test InUse itself; it returns false to end the walk.
template <typename Slot, typename Visit>
void CRovaRSRecoveryDecoder::ForEachOldestFirst(std::array<Slot, kRingSize>& ring, size_t next, Visit&& visit)
{
    for (size_t i = 0; i < kRingSize; ++i) {
        const size_t position = (next + i) % kRingSize;
        if (!visit(ring[position], position))
            return;
    }
}

CRovaRSRecoveryDecoder::CRovaRSRecoveryDecoder(uint64_t ownerTag, RecoveredCallback recovered, uint8_t maxVersion)
    : m_ownerTag(ownerTag),
      m_recovered(std::move(recovered)),
      m_version(maxVersion),
      m_storage(new uint8_t[kStorageSize]),
      m_fecScheme(MakeWireFecScheme())
{
    // Left uninitialised: no byte is read before it is written, and pages that are never touched cost nothing.
    uint8_t* next = m_storage.get();
    // Each slot keeps its slice of the storage for life. Emptying a slot changes only its other
    // fields, so data can be written again without a new allocation. The three loops together hand
    // out exactly kStorageSize bytes.
    for (RovaMediaSlot& slot : m_media)
        slot.data = std::exchange(next, next + MAX_ROVA_DATA_BUFFER_SIZE);
    for (RovaFecSlot& slot : m_fec)
        slot.data = std::exchange(next, next + MAX_ROVA_DATA_BUFFER_SIZE);
    for (FecSymbolDesc& output : m_outputs)
        output.data = std::exchange(next, next + MAX_ROVA_DATA_BUFFER_SIZE);
    m_doneBlocks.reserve(kDoneCapacityWithExpiration);
    m_sequenceGuards.reserve(kMaxSequenceGuards);
}

CRovaRSRecoveryDecoder::~CRovaRSRecoveryDecoder() = default;

void CRovaRSRecoveryDecoder::SetLogPrefix(const std::string& prefix)
{
    CLogPrefix::SetLogPrefix(prefix);
    m_tracker.SetLogPrefix(prefix);
}

// The initial expiration is 0, so setting 0 first changes nothing and the small default memory of
// finished blocks stays. Once a different value has been set, the larger capacity remains, even if
// the expiration goes back to 0.
void CRovaRSRecoveryDecoder::SetFecExpiration(uint32_t ms)
{
    if (ms == m_expirationMs)
        return;
    RSFEC_LOG(Info, "CRovaRSRecoveryDecoder::SetFecExpiration, expirationMs=" << ms);
    m_doneCapacity = kDoneCapacityWithExpiration;
    m_expirationMs = ms;
    m_tracker.SetExpiration(ms);
}

bool CRovaRSRecoveryDecoder::report(FecFeedbackReport& out)
{
    return m_tracker.report(out);
}

// Refuses what the slots cannot represent. A media slot of length 0 counts as empty, and the upper
// limit keeps the copy inside the slot's buffer.
bool CRovaRSRecoveryDecoder::receiveInd(uint32_t ssrc, uint16_t seq, const uint8_t* buffer, uint64_t length, bool isFec,
                                        uint32_t nowMs, uint32_t recvType)
{
    if (length == 0) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::receiveInd, bufLen = 0");
        return false;
    }
    if (length > MAX_ROVA_DATA_BUFFER_SIZE) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::receiveInd, bufLen > MAX_ROVA_DATA_BUFFER_SIZE");
        return false;
    }
    if (buffer == nullptr) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::receiveInd, buf nullptr");
        return false;
    }
    if (recvType == RECOVERBYFEC) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::receiveInd, recvType = RECOVERBYFEC");
        return false;
    }
    const std::span packet(buffer, length);
    return isFec ? ReceiveRepair(ssrc, seq, packet, nowMs) : ReceiveMedia(ssrc, seq, packet, nowMs, recvType);
}

// Stores one repair symbol without its header and then tries to recover the block. The tracker is
// told about the packet before the duplicate test, so a refused second copy still reaches the
// statistics.
bool CRovaRSRecoveryDecoder::ReceiveRepair(uint32_t ssrc, uint16_t seq, std::span<const uint8_t> packet, uint32_t nowMs)
{
    const std::optional<RepairRef> repair = validateFecPacket(packet);
    if (!repair)
        return false;
    // A header length beyond the packet size would make this unsigned difference wrap to a huge
    // value, which the limit below refuses as well.
    const size_t symbolLength = packet.size() - repair->headerLength;
    if (symbolLength > kMaxRepairSymbolSize) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::receiveInd, FEC payload too big");
        return false;
    }

    const CRsFecHeader& header = *repair->header;
    const uint16_t block = header.GetSourceBlockNumber();
    m_tracker.addRepair(block, header.GetSrcSymCount(), header.GetRepairCount(), header.GetPacketCount(), nowMs);
    m_tracker.countFec(seq);
    CountNewSsrcs(header);
    // A second copy (a probe, say) of a symbol that is held already would make the block undecodable.
    if (HoldsRepairSymbol(block, repair->symbolIndex))
        return false;

    // The oldest slot is overwritten even if its repair packet is still in use; its reference to
    // the old header is released when the new one is assigned.
    RovaFecSlot& slot = m_fec[m_fecNext];
    m_fecNext = (m_fecNext + 1) % kRingSize;
    std::memcpy(slot.data, packet.data() + repair->headerLength, symbolLength);
    slot.length = static_cast<uint16_t>(symbolLength);
    slot.ssrc = ssrc;
    slot.seq = seq;
    slot.header = repair->header;
    slot.symbolIndex = repair->symbolIndex;
    slot.arrivalMs = nowMs;
    return recover(*repair, ssrc, seq, nowMs);
}

// Media can arrive before the first repair header that names its SSRC. For an SSRC just added, the
// packets already in the ring are therefore counted now; if the tracker still has none received
// for it, the block's expected number is lowered by that entry's packets.
void CRovaRSRecoveryDecoder::CountNewSsrcs(const CRsFecHeader& header)
{
    for (const RsFecSsrcEntry& entry : header.GetEntries()) {
        const uint32_t ssrc = entry.m_StreamNoSSRC;
        if (!m_tracker.addSsrc(ssrc))
            continue;
        ForEachOldestFirst(m_media, m_mediaNext, [&](const RovaMediaSlot& slot, size_t) {
            if (slot.InUse() && slot.ssrc == ssrc)
                m_tracker.countMedia(ssrc, slot.seq);
            return true;
        });
        if (m_tracker.getReceived(ssrc) == 0)
            m_tracker.reduceNumExpected(header.GetSourceBlockNumber(), static_cast<uint8_t>(entry.m_SeqCount + 1));
    }
}

bool CRovaRSRecoveryDecoder::HoldsRepairSymbol(uint16_t block, uint8_t symbolIndex) const
{
    return std::any_of(m_fec.begin(), m_fec.end(), [&](const RovaFecSlot& slot) {
        // InUse must come first, because Block reads through the header pointer, which is null in
        // an empty slot.
        return slot.InUse() && slot.Block() == block && slot.symbolIndex == symbolIndex;
    });
}

// Turns a repair packet into a reference to its block. The symbol index is read from the packet
// rather than from the header object, because that object is shared by the repair packets of the
// block while the index belongs to one of them.
std::optional<CRovaRSRecoveryDecoder::RepairRef>
CRovaRSRecoveryDecoder::validateFecPacket(std::span<const uint8_t> packet)
{
    if (!CRsFecHeader::ValidatePrefix(packet)) {
        ROVA_LOG(Warning, "CRovaRSRecoveryDecoder::validateFecPacket CRsFecHeader::ValidatePrefix failed");
        return std::nullopt;
    }
    bool isNew = false;
    BlockHeaderPtr header = m_headerCache.ParseFecHeader(packet, isNew);
    if (!header)
        return std::nullopt;
    if (header->GetVersion() > m_version) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::validateFecPacket The received header version is not supported, "
                           "rsrp.GetVersion()="
                               << header->GetVersion() << ", m_version=" << m_version);
        m_headerCache.InvalidateBlock(header->GetSourceBlockNumber());
        return std::nullopt;
    }
    // The sequence check runs only for a header reported as new. A rejected one is therefore
    // invalidated in the cache, as is one with an unsupported version above.
    if (m_checkMediaSequence && isNew && !IsNearMedia(*header)) {
        m_headerCache.InvalidateBlock(header->GetSourceBlockNumber());
        return std::nullopt;
    }
    return RepairRef{header, CRsFecHeader::GetEncSymIdxFromHeader(packet), header->GetReadLength()};
}

// Every SSRC listed by the header needs a guard, and guards are created by media alone. While the
// check is on, a new header is thus refused until media of each of its SSRCs has been seen.
bool CRovaRSRecoveryDecoder::IsNearMedia(const CRsFecHeader& header)
{
    return std::all_of(header.GetEntries().begin(), header.GetEntries().end(), [&](const RsFecSsrcEntry& entry) {
        const auto found = std::find_if(m_sequenceGuards.begin(), m_sequenceGuards.end(),
                                        [&](const SequenceGuard& g) { return g.ssrc == entry.m_StreamNoSSRC; });
        return found != m_sequenceGuards.end() && IsInSequenceRange1024(found->guard, header.GetLastSeq(entry));
    });
}

// The returned reference is good only until the next call, which may shift the vector's elements.
// At 128 guards the 64 added first are erased; an SSRC among them starts again with a fresh guard
// at its next media packet.
CRovaRSRecoveryDecoder::SequenceGuard& CRovaRSRecoveryDecoder::GuardOf(uint32_t ssrc)
{
    const auto found = std::find_if(m_sequenceGuards.begin(), m_sequenceGuards.end(),
                                    [ssrc](const SequenceGuard& g) { return g.ssrc == ssrc; });
    if (found != m_sequenceGuards.end())
        return *found;
    if (m_sequenceGuards.size() >= kMaxSequenceGuards)
        m_sequenceGuards.erase(m_sequenceGuards.begin(), m_sequenceGuards.begin() + kMaxSequenceGuards / 2);
    return m_sequenceGuards.emplace_back(SequenceGuard{.ssrc = ssrc, .guard = {}});
}

// Has to be called with held = false while the slot still has its old seq and length, and with
// held = true once the new ones are set. Otherwise the wrong bucket changes and FindMediaSlot
// could miss a packet that is held.
void CRovaRSRecoveryDecoder::CountMediaSlot(const RovaMediaSlot& slot, bool held)
{
    if (!slot.InUse())
        return;
    uint16_t& count = m_mediaInBucket[BucketOf(slot.seq)];
    count = static_cast<uint16_t>(held ? count + 1 : count - 1);
}

std::optional<size_t> CRovaRSRecoveryDecoder::FindMediaSlot(uint32_t ssrc, uint16_t seq) const
{
    // A zero count proves absence. A count above zero proves nothing, as sequence numbers 5 and
    // 1029 share bucket 5 and SSRCs are not told apart, so the slots are then searched.
    if (m_mediaInBucket[BucketOf(seq)] == 0)
        return std::nullopt;
    for (size_t i = 0; i < kRingSize; ++i) {
        const RovaMediaSlot& slot = m_media[i];
        if (slot.InUse() && slot.ssrc == ssrc && slot.seq == seq)
            return i;
    }
    return std::nullopt;
}

// Stores a media packet and, if a held repair header lists it, tries to recover that block.
// Without such a header the packet just waits in the ring until a repair packet names it.
bool CRovaRSRecoveryDecoder::ReceiveMedia(uint32_t ssrc, uint16_t seq, std::span<const uint8_t> packet, uint32_t nowMs,
                                          uint32_t recvType)
{
    if (packet.size() > kMaxMediaPacketSize) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::receiveInd, media packet too big");
        return false;
    }
    if (m_checkMediaSequence && !UpdateSequenceRange1024(GuardOf(ssrc).guard, seq)) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::receiveInd, discarding media packet");
        return false;
    }
    // A retransmitted packet that belongs to a finished block only adds to that block's source
    // count. It is not stored, since the block needs no more symbols.
    if (recvType == RECV_BY_RTX) {
        const auto lists = [&](const BlockHeaderPtr& done) { return done->CountSymbolsOf(ssrc, seq) != 0; };
        if (const auto done = std::find_if(m_doneBlocks.begin(), m_doneBlocks.end(), lists);
            done != m_doneBlocks.end()) {
            m_tracker.addSource((*done)->GetSourceBlockNumber(), (*done)->CountSymbolsOf(ssrc, seq));
            return true;
        }
    }
    // A second copy would count twice, and give the decoder the same symbol twice.
    if (FindMediaSlot(ssrc, seq))
        return false;

    m_tracker.countMedia(ssrc, seq);
    RovaMediaSlot& slot = m_media[m_mediaNext];
    m_mediaNext = (m_mediaNext + 1) % kRingSize;
    CountMediaSlot(slot, false);
    std::memcpy(slot.data, packet.data(), packet.size());
    slot.length = static_cast<uint16_t>(packet.size());
    slot.ssrc = ssrc;
    slot.seq = seq;
    slot.block = 0;
    slot.assigned = false;
    CountMediaSlot(slot, true);

    std::optional<RepairRef> repair;
    uint32_t repairSsrc = 0;
    uint16_t repairSeq = 0;
    const CRsFecHeader* checked = nullptr;
    // Takes the oldest repair packet whose block lists the new one. SSRC, sequence number and
    // symbol index must come from the same repair packet, because SendBlockDone derives the
    // block's repair range from them. The header length stays 0, as recovery works on payload
    // already stored without its header.
    ForEachOldestFirst(m_fec, m_fecNext, [&](const RovaFecSlot& fec, size_t) {
        // The repair packets of a block share one header.
        if (!fec.InUse() || fec.header.get() == checked)
            return true;
        checked = fec.header.get();
        if (fec.header->CountSymbolsOf(ssrc, seq) == 0)
            return true;
        repair = RepairRef{fec.header, fec.symbolIndex, 0};
        repairSsrc = fec.ssrc;
        repairSeq = fec.seq;
        return false;
    });
    return repair && recover(*repair, repairSsrc, repairSeq, nowMs);
}

// Recovery.

bool CRovaRSRecoveryDecoder::recover(const RepairRef& repair, uint32_t ssrc, uint16_t seq, uint32_t nowMs)
{
    // The slots that hold the header may be emptied below; the reference keeps it.
    const BlockHeaderPtr header = repair.header;
    if (!checkBlockRecovery(repair, ssrc, seq, nowMs))
        return false;
    unRecoveredPackets(*header, nowMs);

    bool recovered = false;
    if (doRsRecovery(*header, std::nullopt) == kFecOk) {
        // doRsRecovery refuses more than the block's source symbol count, so this cannot wrap.
        // With 10 source symbols and 8 found, the first 2 outputs are the rebuilt ones.
        const size_t missing = header->GetSrcSymCount() - m_sourceSymbolsFound;
        m_currentBlock = header;
        recovered = DeliverRecovered(*header, missing);
        if (recovered) {
            RememberDone(header);
            SendBlockDone(repair, ssrc, seq);
        }
    }
    // Clean-up follows a failed decode too. This block's repair packets are dropped either way,
    // while m_currentBlock, which selects the media to drop, changes only after a successful
    // decode.
    clearUsedSrcPackets();
    clearFecPackets(*header, nowMs);
    return recovered;
}

// Walks the rebuilt symbols and joins the two halves of a fragmented packet before the callback.
// If outputs 4, 5 and 9 are missing and 4 begins a fragmented packet, the owner gets 4 and 5 as
// one packet, then 9. False means an output had an unusable length; packets before it have already
// been handed over.
bool CRovaRSRecoveryDecoder::DeliverRecovered(const CRsFecHeader& header, size_t missing)
{
    for (size_t i = 0; i < missing; ++i) {
        const FecSymbolDesc& output = m_outputs[i];
        if (output.length == 0 || output.length > kMaxMediaPacketSize)
            return false;
        const uint8_t* packet = output.data;
        size_t length = output.length;
        const bool hasSecondHalf =
            i + 1 < missing && m_outputs[i + 1].index == output.index + 1 && header.IsSymbolFragmented(output.index);
        if (hasSecondHalf) {
            const FecSymbolDesc& second = m_outputs[++i];
            // The first length was checked against the maximum, so the subtraction cannot wrap and
            // the joined packet fits in m_joined.
            const size_t secondLength = std::min<size_t>(second.length, kMaxMediaPacketSize - length);
            std::memcpy(m_joined.data(), output.data, length);
            std::memcpy(m_joined.data() + length, second.data, secondLength);
            packet = m_joined.data();
            length += secondLength;
        }
        if (m_recovered)
            m_recovered(m_ownerTag, packet, length);
    }
    return true;
}

// Returns true only when source symbols are missing and repair symbols can fill the gap. With 10
// source symbols, 8 held and 1 repair symbol give 9 and the block waits; a second repair symbol
// makes 10 and decoding may start. A block with all its source symbols needs no decoding and is
// closed here instead.
bool CRovaRSRecoveryDecoder::checkBlockRecovery(const RepairRef& repair, uint32_t ssrc, uint16_t seq, uint32_t nowMs)
{
    const CRsFecHeader& header = *repair.header;
    const uint32_t k = header.GetSrcSymCount();
    if (k == 0)
        return false;
    const uint16_t block = header.GetSourceBlockNumber();
    const uint32_t sourceCount = CountSourceSymbols(header);
    m_tracker.checkBlock(block, nowMs);

    if (IsDone(block)) {
        unRecoveredPackets(header, nowMs);
        clearUsedSrcPackets();
        clearFecPackets(header, nowMs);
        return false;
    }
    // A repair packet left over from long ago would meet the same sequence numbers again one wrap later.
    ClearStaleRepairs(nowMs);
    unRecoveredPackets(header, nowMs);
    const uint32_t fecCount = CountRepairSymbols(block);

    if (sourceCount < k) {
        if (sourceCount + fecCount < k)
            return false;
        unRecoveredPackets(header, nowMs);
        return true;
    }

    // With nothing missing, the block can serve to test the decoder. If the test has to wait for
    // more repair symbols, m_notDryRunBlock holds this block's number and the block is not marked
    // done, so a later repair packet can still trigger the test. An empty m_notDryRunBlock differs
    // from every number.
    CheckDryRun(header, sourceCount, fecCount);
    if (m_notDryRunBlock != block) {
        RememberDone(repair.header);
        SendBlockDone(repair, ssrc, seq);
        unRecoveredPackets(header, nowMs);
    }
    return false;
}

// Also ties each media packet to the first block that lists it, so that the tracker counts it once
// however often the block is examined. Counting stops once enough is found; a fragmented last
// packet can take the result one above the block's source symbol count.
uint32_t CRovaRSRecoveryDecoder::CountSourceSymbols(const CRsFecHeader& header)
{
    const uint32_t k = header.GetSrcSymCount();
    const uint16_t block = header.GetSourceBlockNumber();
    uint32_t count = 0;
    ForEachOldestFirst(m_media, m_mediaNext, [&](RovaMediaSlot& slot, size_t) {
        if (!slot.InUse())
            return true;
        const uint8_t symbols = header.CountSymbolsOf(slot.ssrc, slot.seq);
        if (symbols == 0)
            return true;
        if (!slot.assigned) {
            slot.assigned = true;
            slot.block = block;
            m_tracker.addSource(block, symbols);
        }
        count += symbols;
        return count < k;
    });
    return count;
}

uint32_t CRovaRSRecoveryDecoder::CountRepairSymbols(uint16_t block) const
{
    return static_cast<uint32_t>(std::count_if(
        m_fec.begin(), m_fec.end(), [block](const RovaFecSlot& s) { return s.InUse() && s.Block() == block; }));
}

void CRovaRSRecoveryDecoder::CheckDryRun(const CRsFecHeader& header, uint32_t sourceCount, uint32_t fecCount)
{
    // After an attempt, the next 1000 complete blocks only count down. The thousandth clears the
    // verified flag, and the one after it may start a new dry run.
    if (m_dryRunPending) {
        if (--m_dryRunCountdown < 1) {
            m_dryRunVerified = false;
            m_dryRunPending = false;
        }
        return;
    }
    const RsFecSsrcEntry& first = header.GetEntries().front();
    const std::optional<size_t> slot = FindMediaSlot(first.m_StreamNoSSRC, first.m_StrSeqStart);
    const uint32_t firstSymbols = SymbolsOf(header.IsPacketFragmented(first.m_StreamNoSSRC, first.m_StrSeqStart));
    // The test hides the first media packet, so the other symbols have to suffice alone. With 10
    // source symbols all held, the first packet unfragmented and no repair symbol, 9 remain and
    // the test is put off; one repair symbol makes it possible.
    if (sourceCount - firstSymbols + fecCount < header.GetSrcSymCount()) {
        m_notDryRunBlock = header.GetSourceBlockNumber();
        return;
    }
    if (slot)
        doDryRun(header, *slot);
    m_dryRunPending = true;
    m_dryRunCountdown = kDryRunPeriod;
}

// Fills m_inputs with the source symbols held, then the block's repair symbols, and decodes into
// m_outputs. excludedSlot makes one media packet count as lost, for a dry run. The limits checked
// first are also the sizes of m_outputs and m_inputs.
int32_t CRovaRSRecoveryDecoder::doRsRecovery(const CRsFecHeader& header, std::optional<size_t> excludedSlot)
{
    const uint32_t k = header.GetSrcSymCount();
    const uint32_t n = header.GetEncSymCount();
    if (!m_fecScheme)
        return kFecCodeFailed;
    if (k > kMaxSourceSymbols)
        return kFecTooManySources;
    if (n > MAX_BLOCK_SIZE_N)
        return kFecTooManyRepairs;
    m_inputs.fill({nullptr, static_cast<uint16_t>(kMaxMediaPacketSize), 0});

    size_t inputs = 0;
    int32_t result = kFecOk;
    ForEachOldestFirst(m_media, m_mediaNext, [&](const RovaMediaSlot& slot, size_t position) {
        bool fragmented = false;
        const int32_t index = slot.InUse() ? header.FindSymbolIndex(slot.ssrc, slot.seq, fragmented) : -1;
        if (index < 0 || position == excludedSlot)
            return true;
        if (inputs + SymbolsOf(fragmented) > k) {
            result = kFecTooManySources;
            return false;
        }
        const auto symbol = static_cast<uint16_t>(index);
        if (!fragmented) {
            m_inputs[inputs++] = {slot.data, slot.length, symbol};
        } else if (slot.length >= 2) {
            const auto first = static_cast<uint16_t>(FirstFragmentSize(slot.length));
            m_inputs[inputs++] = {slot.data, first, symbol};
            m_inputs[inputs++] = {slot.data + first, static_cast<uint16_t>(slot.length - first),
                                  static_cast<uint16_t>(symbol + 1)};
        }
        return true;
    });
    if (result != kFecOk)
        return result;
    // Taken before repair symbols are added, because recover derives the number of missing source
    // symbols from it.
    m_sourceSymbolsFound = static_cast<uint32_t>(inputs);

    const uint16_t block = header.GetSourceBlockNumber();
    ForEachOldestFirst(m_fec, m_fecNext, [&](const RovaFecSlot& slot, size_t) {
        if (!slot.InUse() || slot.Block() != block)
            return true;
        if (slot.header->GetVersion() != header.GetVersion()) {
            RSFEC_LOG(Warning, "CRovaRSRecoveryDecoder::doRsRecovery Fec header versions are inconsistent "
                               "within the same source block, rsrp.GetVersion()="
                                   << header.GetVersion()
                                   << ", fecPkt.header.GetVersion()=" << slot.header->GetVersion());
            // Marking the block as done keeps its further packets from starting another decode
            // with mixed versions.
            RememberDone(slot.header);
            result = kFecCodeFailed;
            return false;
        }
        // Checked before the write, so at most n entries are filled, and n was limited above to
        // the size of m_inputs.
        if (inputs > n - 1) {
            result = kFecTooManyRepairs;
            return false;
        }
        m_inputs[inputs++] = {slot.data, slot.length, slot.symbolIndex};
        return true;
    });
    if (result != kFecOk)
        return result;
    // Fewer than k symbols would have the scheme read the cleared ones as source symbols.
    if (inputs < k)
        return kFecInvalidArgument;
    std::fill(m_inputs.begin() + static_cast<ptrdiff_t>(inputs), m_inputs.end(), FecSymbolDesc{});
    return m_fecScheme->Decode({k, n}, m_inputs.data(), m_outputs.data());
}

// Rebuilds a media packet that is in fact held and compares the result with the original, byte for
// byte. No callback is involved. A failed decode leaves the verified flag false.
void CRovaRSRecoveryDecoder::doDryRun(const CRsFecHeader& header, size_t slot)
{
    if (m_dryRunVerified)
        return;
    // Indices left by an earlier decode could make the second output look like the other half of
    // the first, so they are reset before this one.
    for (FecSymbolDesc& output : m_outputs)
        output.index = kUnsetOutputIndex;
    const uint32_t savedFound = m_sourceSymbolsFound;
    const int32_t result = doRsRecovery(header, slot);
    m_sourceSymbolsFound = savedFound;
    if (result != kFecOk)
        return;

    const RovaMediaSlot& media = m_media[slot];
    const FecSymbolDesc& first = m_outputs[0];
    size_t length = std::min<size_t>(first.length, kMaxMediaPacketSize);
    std::memcpy(m_joined.data(), first.data, length);
    if (header.IsSymbolFragmented(first.index) && m_outputs[1].index == first.index + 1) {
        const size_t secondLength = std::min<size_t>(m_outputs[1].length, kMaxMediaPacketSize - length);
        std::memcpy(m_joined.data() + length, m_outputs[1].data, secondLength);
        length += secondLength;
    }
    // The length is compared first, so the byte comparison stays within both buffers.
    m_dryRunVerified = length == media.length && std::equal(media.data, media.data + length, m_joined.data());
}

// Logs a block that can no longer be completed and, if its repair packets are too old, drops them.
// Without an expiration it looks at the block before the given one, with 0 wrapping to 65535,
// unless a repair packet older than kStaleRepairMs turns up, whose block is then taken instead.
void CRovaRSRecoveryDecoder::unRecoveredPackets(const CRsFecHeader& header, uint32_t nowMs)
{
    std::optional<uint16_t> target;
    if (m_expirationMs == 0)
        target = static_cast<uint16_t>(header.GetSourceBlockNumber() - 1);
    bool expired = false;
    uint32_t counted = 0;
    // Holds its own reference to the header, since the clearing at the end resets the slots that
    // share it.
    BlockHeaderPtr kept;
    ForEachOldestFirst(m_fec, m_fecNext, [&](const RovaFecSlot& slot, size_t) {
        if (!slot.InUse())
            return true;
        // Unsigned subtraction stays right when the millisecond clock wraps: arrival at 4294967200
        // and now at 100 give 196.
        const uint32_t age = nowMs - slot.arrivalMs;
        const bool old = m_expirationMs != 0 ? age > m_expirationMs : !expired && age > kStaleRepairMs;
        if (old) {
            expired = true;
            target = slot.Block();
        }
        if (old || slot.Block() == target) {
            ++counted;
            kept = slot.header;
        }
        return true;
    });
    // A count above zero means that both kept and target were set in the walk, so they can be
    // dereferenced from here on.
    if (counted == 0 || IsDone(kept->GetSourceBlockNumber()))
        return;

    const uint32_t needed = kept->GetSrcSymCount();
    uint32_t found = 0;
    for (const RovaMediaSlot& slot : m_media)
        found += slot.InUse() ? kept->CountSymbolsOf(slot.ssrc, slot.seq) : 0;
    if (needed <= found + counted && !expired)
        return;

    // Several steps of one recovery call this method, so the last block logged is remembered to
    // avoid repeating the same line.
    if (target != m_lastReportedUnrecovered) {
        RSFEC_LOG(Debug, "unRecoveredPackets, block = "
                             << *target << ", needed = " << needed << ", missing = " << int64_t{needed} - found
                             << ", srcFound = " << found << ", fecFound = " << counted
                             << ", fecPacketsSent = " << kept->GetRepairCount() << ", totalMissing = "
                             << int64_t{kept->GetEncSymCount()} - found - counted << ", expire = " << expired);
        m_lastReportedUnrecovered = *target;
    }
    if (expired)
        clearFecPackets(*kept, nowMs);
}

// With an expiration, age alone decides and an older block may still wait for late packets.
// Without one, a repair packet is due as soon as its block is older than the given one.
bool CRovaRSRecoveryDecoder::IsRepairDue(const RovaFecSlot& slot, uint16_t block, uint32_t nowMs) const
{
    if (m_expirationMs != 0)
        return nowMs - slot.arrivalMs > m_expirationMs;
    return IsOlderSeq(slot.Block(), block);
}

void CRovaRSRecoveryDecoder::clearFecPackets(const CRsFecHeader& header, uint32_t nowMs)
{
    const uint16_t block = header.GetSourceBlockNumber();
    for (RovaFecSlot& slot : m_fec) {
        if (!slot.InUse())
            continue;
        if (slot.Block() != block) {
            if (!IsRepairDue(slot, block, nowMs))
                continue;
            RSFEC_LOG(Debug, "clear fec packet, block_number = " << slot.Block()
                                                                 << ", rsrp.GetSourceBlockNumber() = " << block
                                                                 << ", elapsedMs = " << nowMs - slot.arrivalMs);
        }
        // Resetting the header is what empties a repair slot; the length plays no part in InUse.
        slot.header.reset();
        slot.length = 0;
    }
}

void CRovaRSRecoveryDecoder::ClearStaleRepairs(uint32_t nowMs)
{
    for (RovaFecSlot& slot : m_fec) {
        if (slot.InUse() && nowMs - slot.arrivalMs > kStaleRepairMs) {
            slot.header.reset();
            slot.length = 0;
        }
    }
}

// Drops the media listed by the last block decoded, which need not be the block now being handled.
// Before the first decode there is nothing to drop.
void CRovaRSRecoveryDecoder::clearUsedSrcPackets()
{
    if (!m_currentBlock)
        return;
    for (RovaMediaSlot& slot : m_media) {
        if (!slot.InUse() || m_currentBlock->CountSymbolsOf(slot.ssrc, slot.seq) == 0)
            continue;
        RSFEC_LOG(Debug, "clearUsedSrcPackets"
                             << " block:" << m_currentBlock->GetSourceBlockNumber() << " ssrc:" << slot.ssrc
                             << " seq:" << slot.seq);
        // Must precede Clear, which sets the length to 0: an emptied slot would be skipped and its
        // bucket would stay too high.
        CountMediaSlot(slot, false);
        slot.Clear();
    }
}

// Works out the sequence range of the block's repair packets from one of them, as repair symbols k
// to n - 1 are taken to have consecutive numbers. With k = 10, n = 14, symbol 12 and seq 502, the
// range is 500 to 503. The casts keep it right across a wrap: seq 1 gives 65535 to 2.
void CRovaRSRecoveryDecoder::SendBlockDone(const RepairRef& repair, uint32_t ssrc, uint16_t seq) const
{
    const CRsFecHeader& header = *repair.header;
    const uint32_t k = header.GetSrcSymCount();
    const uint32_t n = header.GetEncSymCount();
    if (!m_blockDone || n <= k || repair.symbolIndex < k)
        return;
    const auto first = static_cast<uint16_t>(seq - (repair.symbolIndex - k));
    const auto last = static_cast<uint16_t>(first + (n - k - 1));
    m_blockDone(m_ownerTag, ssrc, first, last);
}

// Appends until the capacity is reached, then overwrites in a circle: with the default of 5, the
// sixth block replaces the first. The capacity is at least 5, so the modulo does not meet an empty
// vector.
void CRovaRSRecoveryDecoder::RememberDone(const BlockHeaderPtr& header)
{
    if (m_doneBlocks.size() < m_doneCapacity) {
        m_doneBlocks.push_back(header);
        return;
    }
    m_doneNext %= m_doneBlocks.size();
    m_doneBlocks[m_doneNext++] = header;
}

// Compares the number alone, so a block number that has come round again counts as done until its
// old entry is overwritten.
bool CRovaRSRecoveryDecoder::IsDone(uint16_t block) const
{
    return std::any_of(m_doneBlocks.begin(), m_doneBlocks.end(),
                       [block](const BlockHeaderPtr& done) { return done->GetSourceBlockNumber() == block; });
}

} // namespace rova
