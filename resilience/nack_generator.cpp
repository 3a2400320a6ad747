/*
 * Tracks one stream of sequence numbers in a fixed ring of records, where neighbouring numbers
 * occupy neighbouring slots. AddSeq rejects unconfirmed far jumps and passes the rest to
 * AddForward or AddBackward, which mark the arrival as received and the numbers skipped as
 * missing. GetRtxNackSeqs walks from m_tail to m_head, lists the losses worth requesting and moves
 * m_tail up over settled slots. m_head must stay on the slot of m_lastSequence, because the other
 * slots are found by their distance from it. Nothing here locks, so calls must be serialised.
 */
#include "resilience/nack_generator.h"

#include "resilience/sequence.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace rtx {
namespace detail {

std::vector<RetryBucket> MakeRetryHistogram()
{
    // Neighbouring bounds form a bucket, so 13 bounds give 12 buckets, the last from 10 to
    // INT16_MAX.
    constexpr std::array<int16_t, 13> kBounds = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, INT16_MAX};
    std::vector<RetryBucket> buckets;
    for (size_t i = 0; i + 1 < kBounds.size(); ++i)
        buckets.push_back({kBounds[i], kBounds[i + 1], 0});
    return buckets;
}

bool CRunConfirmation::Confirm(uint16_t seq)
{
    // A completed run starts over, so one unbroken run gives true once and then counts again.
    // After a jump to 5000, the answer is true at 5000 + kRunLength if the numbers between come in
    // order.
    if (m_runCount == 0) {
        m_runCount = kRunLength;
    } else if (seq == static_cast<uint16_t>(m_runLastSeq + 1)) {
        --m_runCount;
    } else {
        m_runCount = kRunLength;
    }
    m_runLastSeq = seq;
    return m_runCount == 0;
}

} // namespace detail

CNackGenerator::CNackGenerator(uint16_t capacity, uint32_t idleResetMs)
    : m_capacity(capacity == 0 ? kDefaultCapacity : capacity),
      m_seqList(m_capacity),
      m_idleResetMs(idleResetMs),
      m_retryHistogram(detail::MakeRetryHistogram())
{}

uint32_t CNackGenerator::WindowLength() const
{
    // Both ends count: with capacity 8, tail 6 and head 1, the window is slots 6, 7, 0 and 1, so
    // 4. Equal ends mean one slot, so m_initialized has to tell an empty window apart.
    return m_initialized ? Retreat(m_head, m_tail) + 1 : 0;
}

bool CNackGenerator::IsInWindow(uint32_t index) const
{
    return Retreat(index, m_tail) < WindowLength();
}

bool CNackGenerator::AddSeq(uint16_t seq, uint32_t nowMs)
{
    if (nowMs - m_lastUpdateTime >= m_idleResetMs)
        Reset();
    const bool confirmed = m_run.Confirm(seq);

    const bool abnormal = m_initialized && std::abs(rova::SeqDistance(seq, m_lastSequence)) >= m_capacity;
    if (abnormal)
        RTX_LOG(Warning, "CNackGenerator::AddSeq, ignore abnormal new seq received: seq = "
                             << seq << ", m_lastSequence = " << m_lastSequence);

    bool seen = false;
    // A confirmed jump goes on to the branches below. AddForward then restarts the window, while
    // AddBackward still refuses a number that far back.
    if (abnormal && !confirmed) {
        // Only a run of numbers moves the window that far.
    } else if (!m_initialized) {
        m_initialized = true;
        seen = MarkSeqRecvd(seq, m_head, nowMs);
        m_lastSequence = seq;
    } else if (rova::IsNewerSeq(seq, m_lastSequence)) {
        seen = AddForward(seq, nowMs);
    } else {
        seen = AddBackward(seq, nowMs);
    }

    // Reset leaves the mark in place. After a restart at lower numbers, an old mark would make
    // AddBackward report new arrivals as seen, so a mark newer than the newest number is dropped.
    if (m_clearUpToValid && rova::IsNewerSeq(m_clearUpToSeq, m_lastSequence)) {
        m_clearUpToSeq = 0;
        m_clearUpToValid = false;
    }
    m_lastUpdateTime = nowMs;
    return seen;
}

bool CNackGenerator::AddForward(uint16_t seq, uint32_t nowMs)
{
    uint32_t gap = rova::SeqDiff(seq, m_lastSequence);
    // AddSeq lets so wide a gap through only when confirmed. The reset puts m_head at slot 0, and
    // a gap of 0 keeps it there for the new number.
    if (gap >= m_capacity) {
        RTX_LOG(Info, "CNackGenerator::AddSeq, forward seq jump detected, resetting: seq = "
                          << seq << ", m_lastSequence = " << m_lastSequence << ", gap = " << gap);
        Reset();
        m_initialized = true;
        gap = 0;
    } else if (gap >= 2) {
        // With capacity 8, m_lastSequence 10 in slot 2 and seq 13, the gap is 3: slots 3 and 4
        // become missing as 11 and 12, and 13 goes to slot 5.
        MarkMissing(static_cast<uint16_t>(m_lastSequence + 1), Advance(m_head, 1), Advance(m_head, gap), nowMs);
    }

    // The length must be taken before m_head moves. With capacity 8, length 7 and gap 3, the
    // window would need 10 slots, so the tail is set just after the new head and the oldest
    // numbers fall out.
    const uint32_t length = WindowLength();
    m_head = static_cast<uint16_t>(Advance(m_head, gap));
    if (length + gap > m_capacity)
        m_tail = static_cast<uint16_t>(Advance(m_head, 1));
    const bool seen = MarkSeqRecvd(seq, m_head, nowMs);
    m_lastSequence = seq;
    return seen;
}

bool CNackGenerator::AddBackward(uint16_t seq, uint32_t nowMs)
{
    if (m_clearUpToValid && rova::IsOlderSeq(seq, m_clearUpToSeq))
        return true;
    const uint16_t back = rova::SeqDiff(m_lastSequence, seq);
    if (back == 0)
        ROVA_LOG(Error, "Assert failed: "
                        "gap > 0");
    if (back >= m_capacity) {
        RTX_LOG(Warning, "CNackGenerator::AddSeq, ignore abnormal old seq received: seq = "
                             << seq << ", m_lastSequence = " << m_lastSequence << ", gap = " << back);
        return false;
    }

    // With capacity 8 and m_lastSequence 20 in slot 1, number 17 is 3 back and belongs in slot 6.
    const uint32_t index = Retreat(m_head, back);
    const bool seen = MarkSeqRecvd(seq, index, nowMs);
    if (back >= 2)
        MarkMissing(static_cast<uint16_t>(seq + 1), Advance(index, 1), m_head, nowMs);
    if (!IsInWindow(index))
        m_tail = static_cast<uint16_t>(index);
    return seen;
}

bool CNackGenerator::MarkSeqRecvd(uint16_t seq, uint32_t index, uint32_t nowMs)
{
    SeqRecord& record = m_seqList[index];
    // Slots are reused, so the state counts only if the stored number matches too.
    if (record.seq == seq && record.state == kReceived)
        return true;
    if (record.seq == seq && record.state == kMissing)
        RTX_LOG(Debug, "CNackGenerator::MarkSeqRecvd, rtxReqDelay = " << nowMs - record.updateTime << ", reqCount = "
                                                                      << record.reqCount << ", seq = " << seq);
    record = {kReceived, kNeverRequested, nowMs, 0, 0, seq};
    return false;
}

void CNackGenerator::MarkMissing(uint16_t seq, uint32_t from, uint32_t to, uint32_t nowMs)
{
    for (uint32_t index = from; index != to; index = Advance(index, 1), ++seq) {
        SeqRecord& record = m_seqList[index];
        // Losses already known keep their time and request count; otherwise a late packet would
        // restart their expiry and retries.
        if (record.seq != seq || (record.state != kReceived && record.state != kMissing))
            record = {kMissing, kNeverRequested, nowMs, 0, 0, seq};
    }
}

void CNackGenerator::GetRtxNackSeqs(std::vector<uint16_t>& out, uint32_t nowMs)
{
    out.clear();
    if (!m_initialized)
        return;
    // Length and tail are copied because the loop moves m_tail. With m_lastSequence 20 and length
    // 5, `expected` starts at 16.
    const uint32_t length = WindowLength();
    const uint32_t tail = m_tail;
    auto expected = static_cast<uint16_t>(m_lastSequence - length + 1);
    bool settled = true;
    for (uint32_t offset = 0; offset < length; ++offset, ++expected) {
        const uint32_t index = Advance(tail, offset);
        SeqRecord& record = m_seqList[index];
        if (record.state != kMissing) {
            // The tail rests on the last settled slot, not after it, so the window keeps at least
            // one slot.
            if (settled)
                m_tail = static_cast<uint16_t>(index);
            continue;
        }
        settled = false;
        const uint32_t elapsed = nowMs - record.updateTime;
        if (elapsed < m_outOfOrderWait) {
            RTX_LOG(Debug, "CNackGenerator::GetRtxNackSeqs, out of order wait, timeElapse = "
                               << elapsed << ", m_outOfOrderWait = " << m_outOfOrderWait << ", seq = " << record.seq);
            continue;
        }
        const bool requested = record.reqState == kRequested;
        // GiveUp sorts out which of the three reasons holds. Unlike in NackGenerator, a recent
        // request does not protect a number from the limits: at 1000 ms with an expiration of
        // 1000, it is given up even if requested 30 ms ago.
        if ((requested && nowMs - record.lastReqTime < m_rtt) || elapsed >= m_expiration ||
            (requested && record.reqCount >= m_maxRetry)) {
            settled = GiveUp(record, nowMs);
            if (settled)
                m_tail = static_cast<uint16_t>(index);
            continue;
        }
        // The newest slot has no successor to judge by.
        if (m_ignoreSingleLossEnabled && offset + 1 < length && IgnoreSingleLoss(record, index, nowMs))
            continue;

        if (expected != record.seq)
            ROVA_LOG(Error, "Assert failed: "
                            "curSeq == curPacket.seq");
        if (out.empty())
            out.reserve(length - offset);
        out.push_back(expected);
        record.lastReqTime = nowMs;
        ++record.reqCount;
        record.reqState = kRequested;
    }
}

// False means that the number is just waiting for an answer. A number both expired and out of
// retries raises both counters.
bool CNackGenerator::GiveUp(const SeqRecord& record, uint32_t nowMs)
{
    const bool requested = record.reqState == kRequested;
    const uint32_t elapsed = nowMs - record.updateTime;
    bool settled = false;
    if (requested && nowMs - record.lastReqTime < m_rtt)
        RTX_LOG(Debug, "CNackGenerator::GetRtxNackSeqs, skip seq = "
                           << record.seq << ", elipse = " << nowMs - record.lastReqTime << ", m_rtt = " << m_rtt);
    if (elapsed >= m_expiration) {
        ++m_timeoutCount;
        settled = true;
        RTX_LOG(Debug, "CNackGenerator::GetRtxNackSeqs, timeout, timeElapse = "
                           << elapsed << ", reqCount = " << record.reqCount << ", seq = " << record.seq);
    }
    if (requested && record.reqCount >= m_maxRetry) {
        ++m_retryExceededCount;
        settled = true;
        RTX_LOG(Debug, "CNackGenerator::GetRtxNackSeqs, retry count exceed max, reqCount = "
                           << record.reqCount << ", timeElapse = " << elapsed << ", seq = " << record.seq);
    }
    return settled;
}

bool CNackGenerator::IgnoreSingleLoss(SeqRecord& record, uint32_t index, uint32_t nowMs)
{
    const SeqRecord& next = m_seqList[Advance(index, 1)];
    const uint32_t elapsed = nowMs - record.updateTime;
    // Only the following number is examined: it must have arrived, and less than m_expiration ago.
    // The number before the loss is not looked at.
    if (next.state != kReceived || nowMs - next.updateTime >= m_expiration ||
        next.seq != static_cast<uint16_t>(record.seq + 1) || uint64_t{elapsed} + m_rtt < m_ignoreSingleLossThresholdMs)
        return false;
    // An empty slot is passed over by later collections, yet a late arrival of the number still
    // counts as new.
    record.state = kEmpty;
    ++m_ignoredSingleLossCount;
    RTX_LOG(Debug, "CNackGenerator::IgnoreSingleLoss"
                       << ", seq:" << record.seq << ", updateTime:" << record.updateTime << ", m_rtt:" << m_rtt
                       << ", reqCount" << record.reqCount << ", cachedMs:" << elapsed);
    return true;
}

int32_t CNackGenerator::GetSeqRecordTime(uint16_t seq) const
{
    // The whole ring is searched, not just the window, so received numbers and those behind the
    // tail are found until their slot is reused.
    const auto found = std::find_if(m_seqList.begin(), m_seqList.end(), [&](const SeqRecord& record) {
        return record.reqState != kNoRecord && record.seq == seq;
    });
    return found == m_seqList.end() ? -1 : static_cast<int32_t>(found->updateTime);
}

// The drop counters, the clear mark and the run in m_run are kept.
void CNackGenerator::Reset()
{
    m_initialized = false;
    m_lastSequence = 0;
    m_head = 0;
    m_tail = 0;
    std::fill(m_seqList.begin(), m_seqList.end(), SeqRecord{});
}

void CNackGenerator::ClearUpTo(uint16_t seq)
{
    if (!m_initialized)
        return;
    const uint32_t length = WindowLength();
    const uint32_t tail = m_tail;
    auto expected = TailSeq();
    for (uint32_t offset = 0; offset < length; ++offset, ++expected) {
        const uint32_t index = Advance(tail, offset);
        SeqRecord& record = m_seqList[index];
        if (expected != record.seq)
            ROVA_LOG(Error, "Assert failed: "
                            "curSeq == m_seqList[index].seq");
        // With 16 to 20 in the window and seq 18, slots 16 and 17 are emptied and the tail rests
        // on 17. Late copies of them are then reported as seen through the mark.
        if (!rova::IsOlderSeq(expected, seq))
            break;
        record.state = kEmpty;
        m_tail = static_cast<uint16_t>(index);
    }
    m_clearUpToSeq = seq;
    m_clearUpToValid = true;
}

void CNackGenerator::MarkRangeReceived(uint16_t first, uint16_t last, uint32_t nowMs)
{
    if (!m_initialized)
        return;
    // The ends go in first, so the window reaches over the range before it is filled. With
    // m_lastSequence 20 and the range 22 to 25, these calls open 21, 23 and 24; the loop then
    // marks 23 and 24 received, and 21 stays missing.
    AddSeq(first, nowMs);
    AddSeq(last, nowMs);
    const uint32_t length = WindowLength();
    auto expected = TailSeq();
    for (uint32_t offset = 0; offset < length && expected != last; ++offset, ++expected) {
        SeqRecord& record = m_seqList[Advance(m_tail, offset)];
        if (expected != record.seq)
            ROVA_LOG(Error, "Assert failed: "
                            "curSeq == m_seqList[index].seq");
        if (rova::IsNewerSeq(expected, first) && rova::IsOlderSeq(expected, last))
            record = {kReceived, kNeverRequested, nowMs, 0, 0, expected};
    }
}

// Totals since construction; Reset does not clear them.
void CNackGenerator::GetDropStats(uint32_t& timeouts, uint32_t& retryExceeded) const
{
    timeouts = m_timeoutCount;
    retryExceeded = m_retryExceededCount;
}

} // namespace rtx
