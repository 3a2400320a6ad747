/*
 * Turns a stream of media packets into Reed-Solomon repair packets. addMediaPacket copies a packet
 * into an open block and asks the protection agent whether to close it. Closing runs a fixed
 * sequence: sort the block, list it in the header, split what is too long, gather the symbols,
 * encode, send. The step that gathers symbols reports how many packets it consumed; only those
 * leave the buffer, and the rest open the next block. The public setters take the mutex and mostly
 * pass values to the agent, while the private helpers expect it to be held already.
 */
#include "resilience/rsfec/rs_recovery_encoder.h"

#include "resilience/sequence.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace rova {
namespace {

/// The RTP header and the length field, which a repair packet carries beside its header and the coded packet.
constexpr int64_t kSymbolOverhead = 14;
constexpr int64_t kLengthFieldBytes = 2;
/// Bytes that a repair packet costs beyond its header and symbol: the RTP header and what lies below it.
constexpr uint32_t kRepairPacketOverhead = 24;
/// Room left in a repair packet beside its symbol, at the least.
constexpr size_t kMinRepairRoom = 8;
/// A split stops once this many symbols are counted, so that both halves still fit into a block.
constexpr uint32_t kMaxSymbolsBeforeSplit = kMaxSourceSymbols - 1;

} // namespace

CRovaRSRecoveryEncoder::CRovaRSRecoveryEncoder(void* owner, SendCallback sendCallback, StatsCallback statsCallback,
                                               bool multiSsrc, uint8_t fecVersion, uint16_t maxFecPacketSize,
                                               uint16_t firstSourceBlockNumber)
    : m_multiSsrc(multiSsrc),
      m_sendCallback(std::move(sendCallback)),
      m_statsCallback(std::move(statsCallback)),
      m_owner(owner),
      m_sourceBlockNumber(firstSourceBlockNumber),
      m_maxFecPacketSize(maxFecPacketSize),
      m_header(fecVersion),
      m_fecScheme(MakeWireFecScheme())
{
    // The counters never reach the wire; any start will do, so both start as the standard generator does.
    std::mt19937 start;
    m_packetCounter = start();
    m_fecTimestamp = start();
    // The descriptors point into this object's own m_repairData for its whole life, which a
    // member-wise copy would break; the class is not copyable.
    for (size_t i = 0; i < m_repairSymbols.size(); ++i)
        m_repairSymbols[i].data = m_repairData[i].data();
}

CRovaRSRecoveryEncoder::~CRovaRSRecoveryEncoder() = default;

void CRovaRSRecoveryEncoder::SetFecVersion(uint8_t fecVersion)
{
    const std::lock_guard lock(m_mutex);
    // Replacing the whole header loses nothing of an open block: GenerateHeader lists the packets
    // afresh when the block closes.
    m_header = CRsFecHeader(fecVersion);
}

void CRovaRSRecoveryEncoder::SetLogPrefix(const std::string& prefix)
{
    const std::lock_guard lock(m_mutex);
    CLogPrefix::SetLogPrefix(prefix);
    m_agent.SetLogPrefix(prefix);
}

void CRovaRSRecoveryEncoder::OnFecConfigChange(const FecConfig& config, uint32_t nowMs)
{
    const std::lock_guard lock(m_mutex);
    const uint32_t maxN = m_agent.GetMaxN();
    FecConfig limited = config;
    // maxN - 1 leaves room for at least one repair symbol in the code.
    limited.max_K = std::min({limited.max_K, maxN - 1, kMaxSourceSymbols});
    if (limited.targetR > 0) {
        const uint32_t maxR = maxN >= MAX_BLOCK_SIZE_N ? kMaxRepairSymbols : maxN / 2;
        limited.targetR = std::min(limited.targetR, static_cast<int32_t>(maxR));
        // When both do not fit, the repair count wins and the block shrinks. With maxN 20, below
        // MAX_BLOCK_SIZE_N, a targetR of 15 becomes 10, and a max_K of 19 then becomes 10.
        if (static_cast<uint32_t>(limited.targetR) + limited.max_K > maxN)
            limited.max_K = maxN - static_cast<uint32_t>(limited.targetR);
    }
    m_agent.OnFecConfigChange(limited, m_latestTick.Take(nowMs));
    // Only marks the blocks as stale; the next addMediaPacket drops them. The mark survives FEC
    // being switched on again in between, so packets from before the pause never share a block
    // with later ones.
    if (!m_agent.IsFecOn())
        m_resetPending = true;
}

void CRovaRSRecoveryEncoder::SetMaxCachedSrcInMs(uint32_t ms)
{
    const std::lock_guard lock(m_mutex);
    if (m_maxCachedSrcInMs == ms)
        return;
    m_maxCachedSrcInMs = ms;
    RSFEC_LOG(Info, "SetMaxCachedSrcInMs cachedSrcInMs=" << ms);
}

void CRovaRSRecoveryEncoder::ConsumeProbingBudget(uint32_t bytes)
{
    const std::lock_guard lock(m_mutex);
    m_agent.ConsumeProbingBudget(bytes);
}

void CRovaRSRecoveryEncoder::SetMaxProbeFecRate(uint32_t bps)
{
    const std::lock_guard lock(m_mutex);
    m_agent.SetMaxProbeFecRate(bps);
}

void CRovaRSRecoveryEncoder::SetMaxAccumulativeBudgetInMs(uint32_t ms)
{
    const std::lock_guard lock(m_mutex);
    m_agent.SetMaxAccumulativeBudgetInMs(ms);
}

void CRovaRSRecoveryEncoder::SetRtpHeaderSizeInByte(uint32_t bytes)
{
    const std::lock_guard lock(m_mutex);
    m_agent.SetRtpHeaderSizeInByte(bytes);
}

void CRovaRSRecoveryEncoder::SetExternalBudgetCallback(CFecProtectionAgent::BudgetCallback callback)
{
    const std::lock_guard lock(m_mutex);
    m_agent.SetExternalBudgetCallback(std::move(callback));
}

FecConfig CRovaRSRecoveryEncoder::GetFecConfig() const
{
    const std::lock_guard lock(m_mutex);
    return m_agent.GetConfig();
}

bool CRovaRSRecoveryEncoder::addMediaPacket(uint32_t ssrc, uint16_t seq, const uint8_t* data, uint64_t size,
                                            bool marker, uint32_t nowMs, uint32_t csi)
{
    // Needs no lock, as it reads only the arguments. The length is narrowed to 16 bits further
    // down, so the bound has to be checked first.
    if (size == 0 || size > kMaxMediaPacketSize) {
        RSFEC_LOG(Warning, "RovaRSRecoveryEncoder::addMediaPacket, Source media packet is too big or 0. data_size="
                               << size << ", max_size=" << kMaxMediaPacketSize);
        return false;
    }
    if (data == nullptr) {
        RSFEC_LOG(Warning, "RovaRSRecoveryEncoder::addMediaPacket, data nullptr");
        return false;
    }

    std::unique_lock lock(m_mutex);
    nowMs = m_latestTick.Take(nowMs);
    if (!m_agent.IsFecOn() || m_resetPending) {
        ResetBlocks();
        m_resetPending = false;
        if (!m_agent.IsFecOn())
            return false;
    }
    if (m_maxCachedSrcInMs != 0) {
        // A last time of 0 means that no packet has been timed yet. The time is shared by all
        // SSRCs, so the gap is one in the whole stream and drops every open block. A gap equal to
        // the limit already counts.
        if (m_lastPacketTime != 0 && TickDistance(nowMs, m_lastPacketTime) >= m_maxCachedSrcInMs)
            ResetBlocks();
        m_lastPacketTime = nowMs;
    }

    // The reference stays valid while the vector grows, because each buffer is its own heap
    // object.
    PacketBuffer& buffer = FindOrCreateBuffer(ssrc);
    if (buffer.count >= buffer.packets.size()) {
        RSFEC_LOG(Warning, "srcIdx not expected, srcIdx = " << buffer.count
                                                            << ", m_packetBuffers[streamIdx].m_srcPackets.size() = "
                                                            << buffer.packets.size());
        return false;
    }
    // Slots are reused: the byte array is allocated once with the buffer and overwritten here, so
    // taking a packet allocates no packet memory.
    SourcePacket& packet = buffer.packets[buffer.count++];
    packet.ssrc = ssrc;
    packet.seq = seq;
    packet.fragmented = false;
    packet.length = static_cast<uint16_t>(size);
    std::memcpy(packet.data->data(), data, size);
    buffer.longest = std::max(buffer.longest, size);
    m_blockSsrcs.insert(ssrc);
    const uint32_t k = buffer.count;

    const uint32_t maxR = std::min<uint32_t>(m_agent.GetMaxN() / 2, kMaxRepairSymbols);
    const int32_t r = std::min(
        m_agent.GetR(nowMs, k, static_cast<uint32_t>(size), marker, static_cast<uint32_t>(m_blockSsrcs.size())),
        static_cast<int32_t>(maxR));
    // The agent's answer has three cases. From 1 up, the block closes with that many repair
    // packets; below 0, it closes with none; at 0 it stays open, unless it has reached max_K, when
    // it is dropped unprotected.
    if (r >= 1) {
        // The count can be smaller than the block. If 12 packets are held and 10 are consumed,
        // RemoveLocked drops those 10 and the other 2 start the next block.
        const uint32_t protectedCount = SendRepairPackets(buffer, r);
        WarnIfUnprotected(k, static_cast<int32_t>(protectedCount), r, maxR, csi);
        RemoveLocked(ssrc, protectedCount);
    } else if (r < 0 || k >= m_agent.GetConfig().max_K) {
        // -1 can never equal k, so this always counts as not fully protected.
        WarnIfUnprotected(k, -1, r, maxR, csi);
        RemoveLocked(ssrc, kAllPackets);
    }

    const FecEncoderStats stats = m_agent.GetStats();
    const bool changed = stats.max_K != m_lastReportedStats.max_K || stats.avg_K != m_lastReportedStats.avg_K ||
                         stats.state != m_lastReportedStats.state;
    if (!m_statsCallback || !changed)
        return true;
    // Stored before the lock is released, so that a concurrent call does not report the same
    // change again.
    m_lastReportedStats = stats;
    lock.unlock();
    m_statsCallback(m_owner, stats, nowMs);
    return true;
}

// Warns when a closing block leaves packets without protection, in multi-SSRC mode only. It stays
// silent while a tenth of the probe rate exceeds the FEC budget: a probe rate of 1,000,000 against
// a budget of 50,000 gives 100,000 > 50,000, hence no warning.
void CRovaRSRecoveryEncoder::WarnIfUnprotected(uint32_t k, int32_t protectedCount, int32_t r, uint32_t maxR,
                                               uint32_t csi) const
{
    const FecConfig& config = m_agent.GetConfig();
    const bool probingFill = config.probeRateBps * 0.1 > config.fecBudgetBps;
    if (probingFill || !config.IsFecOn() || !m_multiSsrc || static_cast<int64_t>(k) == protectedCount)
        return;
    RSFEC_LOG(Warning, "CRovaRSRecoveryEncoder::addMediaPacket, not all packets protected:"
                           << " k=" << k << ", protected=" << protectedCount << ", numFecpackets=" << r << ", maxR="
                           << maxR << ", maxK=" << config.max_K << ", maxN=" << m_agent.GetMaxN() << ", csi=" << csi);
}

// In multi-SSRC mode the argument is ignored and the single buffer is returned, so that buffer's
// ssrc is merely the one that created it. The caller holds the mutex.
CRovaRSRecoveryEncoder::PacketBuffer* CRovaRSRecoveryEncoder::FindBuffer(uint32_t ssrc)
{
    if (m_multiSsrc)
        return m_packetBuffers.empty() ? nullptr : m_packetBuffers.front().get();
    const auto found = std::find_if(m_packetBuffers.begin(), m_packetBuffers.end(),
                                    [ssrc](const auto& buffer) { return buffer->ssrc == ssrc; });
    return found == m_packetBuffers.end() ? nullptr : found->get();
}

// Buffers are created on the first packet and stay until the encoder is destroyed; a reset only
// empties them. Every new SSRC in per-SSRC mode therefore costs a full set of slots.
CRovaRSRecoveryEncoder::PacketBuffer& CRovaRSRecoveryEncoder::FindOrCreateBuffer(uint32_t ssrc)
{
    if (PacketBuffer* buffer = FindBuffer(ssrc))
        return *buffer;
    return *m_packetBuffers.emplace_back(std::make_unique<PacketBuffer>(ssrc));
}

void CRovaRSRecoveryEncoder::ResetBlocks()
{
    for (const auto& buffer : m_packetBuffers) {
        buffer->count = 0;
        buffer->longest = 0;
    }
}

void CRovaRSRecoveryEncoder::DiscardOpenBlocks()
{
    const std::lock_guard lock(m_mutex);
    ResetBlocks();
}

// Locking wrapper. addMediaPacket already holds the mutex, which is not recursive, and so calls
// RemoveLocked directly.
void CRovaRSRecoveryEncoder::RemoveSourcePackets(uint32_t ssrc, uint32_t count)
{
    const std::lock_guard lock(m_mutex);
    RemoveLocked(ssrc, count);
}

void CRovaRSRecoveryEncoder::RemoveLocked(uint32_t ssrc, uint32_t count)
{
    // The set is emptied first and refilled below from the packets that stay in this buffer.
    m_blockSsrcs.clear();
    PacketBuffer* buffer = FindBuffer(ssrc);
    if (buffer == nullptr)
        return;
    if (count >= buffer->count) {
        buffer->count = 0;
        buffer->longest = 0;
        return;
    }
    // The packets left over open the next block.
    const std::span<SourcePacket> block = buffer->Block();
    // Rotating rather than erasing keeps all slot memory in the array: dropping 2 of a b c d e
    // gives c d e a b with a count of 3, and the slots of a and b are overwritten by later
    // packets.
    std::rotate(block.begin(), block.begin() + count, block.end());
    buffer->count = static_cast<uint8_t>(buffer->count - count);
    for (const SourcePacket& packet : buffer->Block())
        m_blockSsrcs.insert(packet.ssrc);
    buffer->longest = 0;
}

// Building and sending the repair packets of a closed block.

uint32_t CRovaRSRecoveryEncoder::SendRepairPackets(PacketBuffer& buffer, int32_t r)
{
    // The order of the header's entries is not transitive across SSRCs, so a sort that needs a strict weak order
    // cannot be used: this one only ever swaps neighbours.
    const std::span<SourcePacket> block = buffer.Block();
    // Sorting in place also decides which packets can be left over: those at the end by sequence
    // number, not by arrival.
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t i = 1; i < block.size(); ++i) {
            if (IsNewerSeq(block[i - 1].seq, block[i].seq)) {
                std::swap(block[i - 1], block[i]);
                moved = true;
            }
        }
    }

    // The order matters: fitting reads the header's length and updates its split marks, and
    // collecting looks up symbol indices that are final only after the last split.
    GenerateHeader(block, r);
    FitIntoPacketSize(buffer, r);
    const SymbolWalk walk = CollectSymbols(buffer, r);
    // Encoding goes ahead only if the header describes exactly the symbols gathered. This also
    // catches a walk that the code length ended early. The consumed packets are still reported, so
    // the caller removes them.
    if (walk.symbols == 0 || walk.symbols != m_header.GetSrcSymCount()) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryEncoder::sendRepairpackets, header lists "
                               << unsigned{m_header.GetSrcSymCount()} << " symbols, encoded=" << walk.symbols);
        return walk.walked;
    }

    // The code takes symbols by array position, while the block is ordered by sequence number
    // across SSRCs. Sorting by index brings the array into the header's order.
    std::sort(m_sourceSymbols.begin(), m_sourceSymbols.begin() + walk.symbols,
              [](const FecSymbolDesc& a, const FecSymbolDesc& b) { return a.index < b.index; });
    // Cannot wrap below zero: CollectSymbols keeps the symbols plus r within maxN.
    const uint32_t maxRepair = std::min<uint32_t>(m_agent.GetMaxN() - walk.symbols, kMaxRepairSymbols);
    if (maxRepair == 0)
        RSFEC_LOG(Warning, "CRovaRSRecoveryEncoder::sendRepairpackets, unexpected maxR=0"
                               << ", actual_num_sources=" << walk.symbols
                               << ", extra fragments=" << walk.extraFragments);
    const auto wanted = static_cast<uint32_t>(r);
    // Each split packet earns one more repair symbol, up to double the request. With r = 3 and 5
    // splits this gives 3 + 3 = 6; if maxRepair is 4, it gives 4, and the agent is told of 1
    // additional.
    const uint32_t repairs = std::min(wanted + std::min(walk.extraFragments, wanted), maxRepair);
    m_agent.SetAdditionalRepairNum(repairs > wanted ? repairs - wanted : 0);

    const FecCodeParams params{walk.symbols, walk.symbols + repairs};
    if (const int32_t result = m_fecScheme->Encode(params, m_sourceSymbols.data(), m_repairSymbols.data());
        result != kFecOk) {
        RSFEC_LOG(Warning, "CRovaRSRecoveryEncoder::sendRepairPackets, m_fecScheme->Encode failure: " << result);
        return walk.walked;
    }
    SendSymbols(walk.symbols, repairs);
    // Repair indices restart with each block, while the block number and timestamp move on only
    // after a block was encoded. The block number is shared by all buffers and wraps from 65535 to
    // 0.
    m_repairCounter = 0;
    ++m_sourceBlockNumber;
    m_fecTimestamp += kTimestampStep;
    return walk.walked;
}

void CRovaRSRecoveryEncoder::GenerateHeader(std::span<SourcePacket> packets, int32_t r)
{
    // A packet's place among the split ones is its place in the whole header, which adding by sequence number does
    // not give when SSRCs interleave; so all are listed first and split afterwards.
    m_header.Reset();
    for (const SourcePacket& packet : packets) {
        // A refusal is not fatal here; the mismatch surfaces later, when CollectSymbols looks the
        // packet up.
        if (!m_header.AddSourceSymbol(packet.ssrc, packet.seq, false))
            RSFEC_LOG(Detail, "CRovaRSRecoveryEncoder::generateHeader AddSourceSymbol failed, ssrc="
                                  << packet.ssrc << ", seqNum=" << packet.seq << ", frag=" << packet.fragmented);
    }
    // The flag may already be set on a packet left over from the previous block, which then stays
    // split.
    for (const SourcePacket& packet : packets) {
        if (packet.fragmented)
            m_header.SetFragmented(packet.ssrc, packet.seq, true);
    }
    // The symbol index and repair count are provisional: SendSymbols writes the index for each
    // packet and the final count, which may be higher than r.
    m_header.SetEncSymIdx(m_header.GetPacketCount());
    m_header.SetSourceBlockNumber(m_sourceBlockNumber);
    m_header.SetRepairCount(static_cast<uint8_t>(r));
}

// Repeats the scan until a pass splits nothing, because a split can change the header length and
// thereby the estimate of packets already passed. It ends because each repeat needs a new split
// and the flags are never cleared here. Packets cut from the list stay in the buffer but not in
// the header, so CollectSymbols stops at them.
void CRovaRSRecoveryEncoder::FitIntoPacketSize(PacketBuffer& buffer, int32_t r)
{
    const int64_t limit = m_maxFecPacketSize;
    int64_t largestHalf = 0;
    size_t listed = buffer.count;
    for (bool split = true; split;) {
        split = false;
        int64_t headerLength = m_header.GetHeaderLength();
        uint32_t symbols = 0;
        size_t stop = listed;
        for (size_t i = 0; i < listed; ++i) {
            SourcePacket& packet = buffer.packets[i];
            // With a limit of 1200 and a header of 20, a packet of 1180 bytes gives 20 + 14 + 1178
            // = 1212 and is split. If the header length stays the same, its half counts 20 + 14 +
            // 589 = 623. A packet of 700 bytes, at 732, is then split as well, though it is under
            // the limit; one of 500, at 532, stays whole.
            const int64_t estimate = headerLength + kSymbolOverhead + (packet.length - kLengthFieldBytes);
            const bool tooLong =
                estimate > limit || (m_fragmentToLargestHalf && largestHalf != 0 && estimate > largestHalf);
            if (!packet.fragmented && tooLong) {
                // A split needs two symbols and at most one is free, so the list ends before this
                // packet, which stays whole for now.
                if (symbols >= kMaxSymbolsBeforeSplit) {
                    stop = i;
                    break;
                }
                packet.fragmented = true;
                m_header.SetFragmented(packet.ssrc, packet.seq, true);
                headerLength = m_header.GetHeaderLength();
                largestHalf =
                    std::max(largestHalf, headerLength + kSymbolOverhead + (packet.length - kLengthFieldBytes) / 2);
                split = true;
            }
            const uint32_t width = packet.fragmented ? 2 : 1;
            if (symbols + width > kMaxSourceSymbols) {
                stop = i;
                break;
            }
            symbols += width;
        }
        // The list only ever shrinks; the header is rebuilt from the shorter one, keeping the
        // splits made so far.
        if (stop < listed) {
            listed = stop;
            GenerateHeader(buffer.Block().first(listed), r);
        }
    }
}

CRovaRSRecoveryEncoder::SymbolWalk CRovaRSRecoveryEncoder::CollectSymbols(PacketBuffer& buffer, int32_t r)
{
    SymbolWalk walk;
    const uint32_t maxN = m_agent.GetMaxN();
    const auto repairs = static_cast<uint32_t>(r);
    int32_t previous = -1;
    for (const SourcePacket& packet : buffer.Block()) {
        bool fragmented = false;
        const int32_t index = m_header.FindSymbolIndex(packet.ssrc, packet.seq, fragmented);
        // Stops instead of skipping, since the caller removes the first `walked` packets and the
        // count must therefore describe an unbroken run from the front.
        if (index < 0) {
            RSFEC_LOG(Warning, "CRovaRSRecoveryEncoder::sendRepairpackets, skipping remaining media packets"
                                   << ", actual_num_sources=" << walk.symbols << ", extra fragments="
                                   << walk.extraFragments << ", leftSrcPacketIndex=" << walk.walked);
            break;
        }
        // A duplicate next to its twin finds the same index. It counts as walked, so it leaves the
        // buffer, but adds no symbol.
        if (index == previous) {
            RSFEC_LOG(Warning, "CRovaRSRecoveryEncoder::sendRepairpackets, unexpected repeated packet");
            ++walk.walked;
            continue;
        }
        const uint32_t width = fragmented ? 2 : 1;
        // Reserves space for the requested repairs. With maxN 20, r = 5 and 14 symbols, a whole
        // packet still fits (20), but a split one does not (21).
        if (walk.symbols + width > kMaxSourceSymbols || repairs + walk.symbols + width > maxN)
            break;

        uint8_t* data = packet.data->data();
        const auto index16 = static_cast<uint16_t>(index);
        if (fragmented) {
            // Both halves point into the packet's own slot without copying, so the slot must stay
            // untouched until encoding is done. They take neighbouring indices.
            const auto first = static_cast<uint16_t>(FirstFragmentSize(packet.length));
            m_sourceSymbols[walk.symbols++] = {data, first, index16};
            m_sourceSymbols[walk.symbols++] = {data + first, static_cast<uint16_t>(packet.length - first),
                                               static_cast<uint16_t>(index16 + 1)};
            ++walk.extraFragments;
        } else {
            m_sourceSymbols[walk.symbols++] = {data, packet.length, index16};
        }
        previous = index;
        ++walk.walked;
    }
    return walk;
}

void CRovaRSRecoveryEncoder::SendSymbols(uint32_t symbols, uint32_t repairs)
{
    m_packet.fill(0);
    m_header.SetRepairCount(static_cast<uint8_t>(repairs));
    // The header is written once per block; between repair packets only the symbol index and the
    // bytes after the header change.
    const uint16_t headerLength = m_header.Generate(m_packet);
    m_agent.SetFecHeaderSizeInByte(headerLength);

    for (const FecSymbolDesc& repair : std::span(m_repairSymbols).first(repairs)) {
        const size_t symbolLength = repair.length;
        // An empty symbol is passed over without using up an index.
        if (symbolLength == 0)
            continue;
        uint64_t length = 0;
        // A symbol that does not fit is neither copied nor charged to the budget, and the callback
        // then receives a length of 0.
        if (symbolLength + kMinRepairRoom <= m_packet.size() && symbolLength + headerLength <= m_packet.size()) {
            // Repair indices follow the source symbols: with 10 of those, numbered 0 to 9, the
            // repairs are 10, 11 and so on.
            CRsFecHeader::SetEncSymIdxOnHeader(static_cast<uint8_t>(symbols + m_repairCounter++), m_packet);
            std::memcpy(m_packet.data() + headerLength, repair.data, symbolLength);
            m_agent.ConsumeFecBudget(static_cast<uint32_t>(symbolLength + kRepairPacketOverhead + headerLength));
            length = headerLength == 0 ? 0 : headerLength + symbolLength;
        }
        if (m_sendCallback) {
            ++m_packetCounter;
            // Runs with the mutex held, and the next round overwrites the same buffer. The counter
            // is kept in 32 bits and cut to its low 16 here.
            m_sendCallback(m_owner, m_packet.data(), length, static_cast<uint16_t>(m_packetCounter), m_fecTimestamp);
        }
    }
}

} // namespace rova
