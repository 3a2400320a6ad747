/*
 * Counts what arrives of a protected media stream and of its repair packets, and turns the counts
 * into a feedback report. addRepair opens a block record in a ring, and addSource and
 * reduceNumExpected adjust it, so source packets count for a block only once a repair packet has
 * opened it. checkBlock picks the blocks that are ready, and accountForBurst adds a block's
 * numbers to the totals of the period a single time. Apart from the blocks, countMedia and
 * countFec follow sequence numbers in SeqRangeStats. report joins both sides and then starts a new
 * period for both.
 */
#include "resilience/rsfec/rova_fec_trackers.h"

#include "resilience/sequence.h"

#include <algorithm>

#define TRACKER_LOG(level, text) ROVA_LOG(level, m_logPrefix << " [rsfec] " << text << " this=" << this)
/// A line that names its place in the source; `tag` is " [rsfec] " or nothing.
#define TRACKER_LOG_AT(level, tag, text) ROVA_LOG(level, m_logPrefix << (tag) << "rsfec/RovaFecTrackers:" << text)

namespace rova {
namespace {

/// Forward steps that still count as the stream going on, and backward steps that count as reordering.
constexpr uint16_t kMaxForwardStep = 3000;
constexpr uint16_t kMaxBackwardStep = 128;
constexpr uint32_t kProtectPercent = 90;
constexpr uint32_t kPercent = 100;

// Stops at 255 instead of wrapping, since a count that fell back to 0 would make a full block look
// lost.
uint8_t SaturatingAdd(uint8_t value, uint32_t addend)
{
    return static_cast<uint8_t>(std::min<uint32_t>(value + addend, UINT8_MAX));
}

/// The share of `expected` that did not arrive, as a loss byte, rounded half up.
uint8_t LossByte(uint32_t received, uint32_t expected)
{
    // Duplicates count as received, so `received` can exceed `expected`, and the unsigned
    // subtraction below would then wrap.
    if (expected == 0 || received >= expected)
        return 0;
    const uint64_t scaled = uint64_t{expected - received} * FecFeedbackReport::kFullLoss;
    // A share above kFullLoss - 1 goes straight to full loss, even where rounding to the nearest
    // would give kFullLoss - 1.
    if (scaled > uint64_t{FecFeedbackReport::kFullLoss - 1} * expected)
        return FecFeedbackReport::kFullLoss;
    return static_cast<uint8_t>((2 * scaled + expected) / (2 * uint64_t{expected}));
}

} // namespace

// Sorts a packet by its distance from `highest`: a short step forward, a short step back, or a
// jump. A jump moves the range only when the next number after it arrives too, so one stray packet
// cannot inflate the expected count.
void SeqRangeStats::Update(uint16_t seq)
{
    if (!started) {
        started = true;
        ++totalReceived;
        ++periodReceived;
        base = highest = seq;
        hasExpectedNext = false;
        return;
    }
    const uint16_t step = SeqDiff(seq, highest);
    if (step < kMaxForwardStep) {
        // The numbers wrapped. The finished stretch goes into periodSpan and a new one begins:
        // with base 65530 and highest 65535, packet 0 adds 6 to the span, and ExpectedInPeriod
        // gives 7.
        if (seq < highest) {
            periodSpan += uint32_t{highest} - base + 1;
            base = seq;
        }
        ++totalReceived;
        ++periodReceived;
        highest = seq;
    } else if (step > UINT16_MAX - kMaxBackwardStep) {
        // A late packet leaves `highest` alone, but may lie before the first number seen in this
        // stretch.
        base = std::min(base, seq);
        ++totalReceived;
        ++periodReceived;
    } else if (!hasExpectedNext || seq != expectedNext) {
        ++totalReceived;
        ++periodReceived;
        expectedNext = static_cast<uint16_t>(seq + 1);
        hasExpectedNext = true;
    } else {
        // A second packet in a row after the jump: the stream goes on from there.
        highest = seq;
        // The 1 stands for the packet that made the jump. With the increment below, two packets
        // are received, and base to highest covers those same two numbers.
        periodReceived = 1;
        ++totalReceived;
        ++periodReceived;
        if (seq == 0) {
            ++periodSpan;
            base = 0;
        } else {
            base = static_cast<uint16_t>(seq - 1);
        }
    }
}

uint32_t SeqRangeStats::ExpectedInPeriod() const
{
    // With nothing received, base equals highest and the formula would still give 1, hence the
    // separate case.
    return periodReceived == 0 ? 0 : periodSpan + uint32_t{highest} - base + 1;
}

void SeqRangeStats::StartPeriod()
{
    periodReceived = 0;
    periodSpan = 0;
    // The new period starts at the number after the last one. After highest 500 both bounds are
    // 501, so if 503 comes first, three packets are expected and one is received, which charges
    // 501 and 502 to this period.
    highest = highest == 0 ? 0 : static_cast<uint16_t>(highest + 1);
    base = highest;
}

int32_t SourceBlockTracker::SourceBlockRecord::Burst() const
{
    // With 10 packets expected and 8 received, and 3 of 4 repair packets received, the result is
    // 10 - 8 - 3 + 4 = 3. Duplicates can make it negative, so it is signed.
    return int32_t{expected_packets} - received_packets - recv_fec + num_repair_symbols;
}

bool SourceBlockTracker::SourceBlockRecord::IsComplete(bool withExpiration) const
{
    const bool allRepairs = recv_fec == num_repair_symbols;
    return withExpiration ? allRepairs && received_packets == expected_packets : allRepairs;
}

SourceBlockTracker::SourceBlockTracker() : m_blocks(kDefaultBlockCapacity) {}

void SourceBlockTracker::Resize(uint16_t capacity)
{
    // Never smaller than the number of records held, so none is dropped. The copy goes oldest
    // first and must come before m_head is reset, because At() depends on the old head and the old
    // size.
    std::vector<SourceBlockRecord> blocks(std::max(capacity, m_count));
    for (size_t i = 0; i < m_count; ++i)
        blocks[i] = At(i);
    m_blocks = std::move(blocks);
    m_head = 0;
}

void SourceBlockTracker::SetExpiration(uint32_t ms)
{
    // The ring only grows here; a later call with a shorter time keeps its size.
    if (m_blocks.size() < kBlockCapacityWithExpiration)
        Resize(kBlockCapacityWithExpiration);
    m_expirationMs = ms;
}

SourceBlockTracker::SourceBlockRecord* SourceBlockTracker::Find(uint16_t blockNumber)
{
    for (size_t i = 0; i < m_count; ++i) {
        if (At(i).block_number == blockNumber)
            return &At(i);
    }
    return nullptr;
}

size_t SourceBlockTracker::SlotOf(const SourceBlockRecord& record) const
{
    return static_cast<size_t>(&record - m_blocks.data());
}

bool SourceBlockTracker::addRepair(uint16_t blockNumber, uint8_t sourceSymbols, uint8_t repairSymbols,
                                   uint8_t expectedPackets, uint32_t nowMs)
{
    if (SourceBlockRecord* record = Find(blockNumber)) {
        if (record->num_source_symbols != sourceSymbols || record->num_repair_symbols != repairSymbols) {
            TRACKER_LOG(Warning, "SourceBlockTracker::addRepair "
                                     << " Inconsistent FEC headers"
                                     << " fec_ssrc=" << m_fecSsrc << " index=" << SlotOf(*record) << " block_source_id="
                                     << blockNumber << " num_source_symbols(old)=" << record->num_source_symbols
                                     << " num_repair_symbols(old)=" << record->num_repair_symbols
                                     << " num_source_symbols(new)=" << sourceSymbols << " num_repair_symbols(new)="
                                     << repairSymbols << " expected_packets(new)=" << expectedPackets << " \n");
        }
        if (sourceSymbols < expectedPackets) {
            TRACKER_LOG_AT(Error, " [rsfec] ",
                           "SourceBlockTracker::addRepair:"
                               << __LINE__
                               << " ERROR: The number of packets can be larger than the number or source "
                                  "symbols  fec_ssrc="
                               << m_fecSsrc << " index=" << SlotOf(*record) << " block_source_id=" << blockNumber
                               << " num_source_symbols(old)=" << record->num_source_symbols
                               << " num_repair_symbols(old)=" << record->num_repair_symbols
                               << " num_source_symbols(new)=" << sourceSymbols << " num_repair_symbols(new)="
                               << repairSymbols << " expected_packets(new)=" << expectedPackets);
        }
        // Only the repair count changes. The symbol counts, expected packets and time stay those
        // of the packet that opened the block.
        record->recv_fec = SaturatingAdd(record->recv_fec, 1);
        return false;
    }

    SourceBlockRecord* record = nullptr;
    // In a full ring the oldest slot is reused. Moving m_head past it makes that slot the newest
    // position, so block order holds without moving records.
    if (m_count == m_blocks.size()) {
        record = &m_blocks[m_head];
        m_head = static_cast<uint16_t>((m_head + 1) % m_blocks.size());
        if (!record->reported) {
            // A block that leaves before its time is up is dropped from the statistics; an older
            // one is accounted for first. Both ways lower m_unreportedElements once, as
            // accountForBurst does so itself. Without an expiration the limit is 0 ms, so only a
            // block opened in this same millisecond is dropped. The unsigned difference stays
            // right when the tick counter wraps.
            if (nowMs - record->timeMs <= m_expirationMs)
                --m_unreportedElements;
            else
                accountForBurst(*record, nowMs);
        }
    } else {
        record = &At(m_count++);
    }
    *record = {
        .block_number = blockNumber,
        .num_source_symbols = sourceSymbols,
        .num_repair_symbols = repairSymbols,
        .recv_fec = 1,
        .expected_packets = expectedPackets != 0 ? expectedPackets : sourceSymbols,
        .timeMs = nowMs,
    };
    ++m_unreportedElements;
    return true;
}

bool SourceBlockTracker::addSource(uint16_t blockNumber, uint8_t symbols)
{
    SourceBlockRecord* record = Find(blockNumber);
    if (record == nullptr)
        return false;
    // Symbols and packets are counted apart: a packet carried in two symbols adds 2 here and 1
    // below. Recovery is judged in symbols, loss in packets.
    record->recv_src = SaturatingAdd(record->recv_src, symbols);
    record->received_packets = SaturatingAdd(record->received_packets, 1);
    if ((record->recovered || record->reported) && record->Burst() < 1) {
        TRACKER_LOG_AT(Detail, "",
                       "SourceBlockTracker::addSource:"
                           << __LINE__ << " ERROR: Block reported is now complete "
                           << " ssrc=" << m_fecSsrc << " burst_len=" << record->Burst() << " index=" << SlotOf(*record)
                           << " m_blocks[index].block_number=" << record->block_number
                           << " m_blocks[index].expected_packets=" << record->expected_packets
                           << " m_blocks[index].received_packets=" << record->received_packets << " \n");
    }
    return true;
}

void SourceBlockTracker::reduceNumExpected(uint16_t blockNumber, uint8_t count)
{
    SourceBlockRecord* record = Find(blockNumber);
    if (record == nullptr)
        return;
    // The subtraction is done in int and held at 0, so a count larger than what is left cannot
    // wrap the byte.
    record->expected_packets = static_cast<uint8_t>(std::max(0, record->expected_packets - count));
    TRACKER_LOG(Detail,
                "reduceNumExpected, num reduced=" << count << ", left num expected=" << record->expected_packets);
}

bool SourceBlockTracker::IsDue(const SourceBlockRecord& record, uint16_t checkedBlock, uint32_t nowMs) const
{
    // With an expiration set, the block number plays no part, and a block becomes due only once
    // its age exceeds the limit.
    if (m_expirationMs != 0)
        return nowMs - record.timeMs > m_expirationMs;
    return IsOlderSeq(record.block_number, checkedBlock);
}

bool SourceBlockTracker::checkBlock(uint16_t blockNumber, uint32_t nowMs)
{
    SourceBlockRecord* checked = Find(blockNumber);
    if (checked == nullptr)
        return false;
    // Any num_source_symbols distinct symbols of a Reed-Solomon block rebuild it, whether source
    // or repair. This runs before the `reported` test, so the flag can still change after the
    // block's numbers were added, but the totals do not.
    if (checked->recv_fec + checked->recv_src >= checked->num_source_symbols)
        checked->recovered = true;
    if (checked->reported)
        return false;
    const bool withExpiration = m_expirationMs != 0;
    // While fewer blocks than the threshold wait, an incomplete one is left alone to give late
    // packets time to arrive.
    if (m_unreportedElements < m_unreportedThreshold && !checked->IsComplete(withExpiration))
        return false;

    bool lostPackets = false;
    for (size_t i = 0; i < m_count; ++i) {
        SourceBlockRecord& record = At(i);
        // Without an expiration, checking block 8 while 7 and 8 wait accounts for 7, because it is
        // older, and for 8 only if it is complete. The |= does not short-circuit, so accounting
        // goes on after the first block with losses.
        if (!record.reported && (IsDue(record, blockNumber, nowMs) || record.IsComplete(withExpiration)))
            lostPackets |= accountForBurst(record, nowMs);
    }
    return lostPackets;
}

// The record must not be reported yet, or its packets would count twice and m_unreportedElements
// would drop too far. Both callers test this.
bool SourceBlockTracker::accountForBurst(SourceBlockRecord& record, uint32_t nowMs)
{
    record.reported = true;
    --m_unreportedElements;
    const int32_t burst = record.Burst();
    // A burst outside the histogram does not raise m_maxBurst either. This keeps m_maxBurst below
    // kBurstHistogramSize, and report relies on that when it uses it as an index bound.
    if (burst >= 0 && burst < static_cast<int32_t>(kBurstHistogramSize)) {
        m_maxBurst = std::max(m_maxBurst, static_cast<uint8_t>(burst));
        ++m_burstHistogram[static_cast<size_t>(burst)];
    }
    record.burst = static_cast<uint8_t>(std::clamp(burst, 0, int32_t{UINT8_MAX}));
    if (burst > 0) {
        TRACKER_LOG(Detail, "accountForBurst, ssrc="
                                << m_fecSsrc << " recovered=" << record.recovered << " burst_len=" << burst
                                << " src=" << record.expected_packets << " fec=" << record.num_repair_symbols
                                << " total=" << record.expected_packets + record.num_repair_symbols
                                << " recv_src=" << record.received_packets << " recv_fec=" << record.recv_fec
                                << " m_blocks[j].block_number=" << record.block_number << " m_unreportedElements="
                                << m_unreportedElements << " elapsedMs=" << nowMs - record.timeMs << " \n");
    }
    m_expectedTotal += record.expected_packets;
    m_receivedBeforeFec += record.received_packets;
    // A recovered block counts as fully received, whatever number of its source packets came in.
    m_receivedAfterFec += record.recovered ? record.expected_packets : record.received_packets;
    return burst > 0;
}

std::list<SeqRangeStats>::iterator SourceBlockTracker::FindSsrc(uint32_t ssrc)
{
    return std::find_if(m_ssrcs.begin(), m_ssrcs.end(), [ssrc](const SeqRangeStats& s) { return s.ssrc == ssrc; });
}

bool SourceBlockTracker::addSsrc(uint32_t ssrc)
{
    if (FindSsrc(ssrc) != m_ssrcs.end())
        return false;
    // New streams go in at the front, so the removal below takes the one unused for longest, and
    // its lifetime total leaves rtpPkt with it.
    m_ssrcs.push_front({.ssrc = ssrc});
    if (m_ssrcs.size() > kMaxSsrcs)
        m_ssrcs.pop_back();
    return true;
}

bool SourceBlockTracker::countMedia(uint32_t ssrc, uint16_t seq)
{
    const auto found = FindSsrc(ssrc);
    if (found == m_ssrcs.end())
        return false;
    found->Update(seq);
    // Relinks the node at the front without copying it, which keeps the list in order of use for
    // addSsrc.
    m_ssrcs.splice(m_ssrcs.begin(), m_ssrcs, found);
    return true;
}

uint32_t SourceBlockTracker::getReceived(uint32_t ssrc) const
{
    const auto found =
        std::find_if(m_ssrcs.begin(), m_ssrcs.end(), [ssrc](const SeqRangeStats& s) { return s.ssrc == ssrc; });
    return found == m_ssrcs.end() ? 0 : found->totalReceived;
}

void SourceBlockTracker::countFec(uint16_t seq)
{
    m_fecStats.Update(seq);
}

bool SourceBlockTracker::report(FecFeedbackReport& out)
{
    // The two limits measure different things: repair packets by their sequence range, media
    // packets by the blocks already accounted for.
    if (m_fecStats.ExpectedInPeriod() < kMinExpectedFecPackets || m_expectedTotal < kMinExpectedPackets)
        return false;

    // The packet counts run since each stream began, while the loss values below cover this period
    // only.
    out.fecPkt = m_fecStats.totalReceived;
    out.rtpPkt = 0;
    uint32_t expectedInPeriod = 0;
    uint32_t receivedInPeriod = 0;
    for (const SeqRangeStats& stats : m_ssrcs) {
        out.rtpPkt += stats.totalReceived;
        expectedInPeriod += stats.ExpectedInPeriod();
        receivedInPeriod += stats.periodReceived;
    }
    out.fecLoss = LossByte(m_fecStats.periodReceived, m_fecStats.ExpectedInPeriod());
    out.beforeLoss = LossByte(m_receivedBeforeFec, m_expectedTotal);
    out.afterLoss = LossByte(m_receivedAfterFec, m_expectedTotal);

    // The burst that blocks must withstand for 90 % of the media to come through.
    out.protect90 = 0;
    if (expectedInPeriod != 0 && m_maxBurst != 0) {
        // With 1000 expected, the target is 900. If 850 arrived, 20 blocks lost one packet and 15
        // lost two, burst 1 reaches 870 and burst 2 reaches 900, so protect90 is 2. If no burst
        // reaches the target, m_maxBurst stands.
        const uint64_t target = uint64_t{expectedInPeriod} * kProtectPercent / kPercent;
        uint64_t rebuilt = 0;
        out.protect90 = m_maxBurst;
        for (uint8_t burst = 1; burst <= m_maxBurst; ++burst) {
            rebuilt += uint64_t{burst} * m_burstHistogram[burst];
            if (receivedInPeriod + rebuilt >= target) {
                out.protect90 = burst;
                break;
            }
        }
    }
    out.maxBurst = m_maxBurst;

    // Blocks not yet accounted for stay in the ring and count in a later period. Lifetime totals
    // stay too.
    m_maxBurst = 0;
    m_receivedBeforeFec = 0;
    m_receivedAfterFec = 0;
    m_expectedTotal = 0;
    m_burstHistogram.fill(0);
    m_fecStats.StartPeriod();
    for (SeqRangeStats& stats : m_ssrcs)
        stats.StartPeriod();
    return true;
}

} // namespace rova
