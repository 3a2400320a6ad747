/*
 * Tracks the gaps in one stream of 16-bit sequence numbers and picks the missing numbers to
 * request again. AddSeq hands an arrival to Track, which records skipped numbers in m_missing and
 * removes those that come late. GetRtxNackSeqs passes the entries through Judge, which lets them
 * wait, drops them or has them requested. Between m_windowLow and m_lastSequence, a number absent
 * from the map counts as received. Nothing here locks, so calls must be serialised.
 */
#include "resilience/map_nack_generator.h"

#include "resilience/sequence.h"

#include <algorithm>
#include <cstdlib>

namespace rtx {

NackGenerator::NackGenerator(const NackGeneratorConfig& config)
    : m_config(config), m_retryHistogram(detail::MakeRetryHistogram())
{
    if (m_config.capacity == 0)
        m_config.capacity = CNackGenerator::kDefaultCapacity;
}

bool NackGenerator::AddSeq(uint16_t seq, uint32_t nowMs)
{
    // Unsigned subtraction gives the right silence across a wrap of the tick counter. After the
    // reset, this packet becomes the first of a new stream.
    if (nowMs - m_lastUpdateTime >= m_config.idleResetMs)
        Reset();
    m_lastUpdateTime = nowMs;
    if (!m_initialized) {
        m_lastSequence = seq;
        m_windowLow = seq;
        m_initialized = true;
        DropClearMark();
        return false;
    }

    // Confirm has to see ordinary numbers too, since it compares with the number before. Once a
    // run confirms a far jump, the recursive call takes the first-packet path and ends there.
    const bool confirmed = m_run.Confirm(seq);
    if (std::abs(rova::SeqDistance(seq, m_lastSequence)) >= m_config.capacity) {
        if (confirmed) {
            Reset();
            return AddSeq(seq, nowMs);
        }
        RTX_LOG(Warning, "NackGenerator::AddSeq, ignore abnormal new seq received: seq = "
                             << seq << ", m_lastSequence = " << m_lastSequence);
        return false;
    }
    return Track(seq, nowMs);
}

bool NackGenerator::Track(uint16_t seq, uint32_t nowMs)
{
    const int32_t step = rova::SeqDistance(seq, m_lastSequence);
    if (step == 0)
        return true;
    // Inside the window, a number that is not missing has arrived, been cleared or been given up,
    // so it is reported as seen.
    if (step < 0 && rova::IsNewerOrEqualSeq(seq, m_windowLow) && !m_missing.contains(seq))
        return true;

    TrimWindow(seq);
    if (step > 0) {
        AddMissing(static_cast<uint16_t>(m_lastSequence + 1), static_cast<uint32_t>(step - 1), nowMs);
        m_lastSequence = seq;
    } else {
        m_missing.erase(seq);
        if (m_clearUpToValid && rova::IsOlderOrEqualSeq(seq, m_clearUpToSeq))
            return true;
        if (rova::IsOlderSeq(seq, m_windowLow))
            GrowWindowDown(seq, nowMs);
    }
    // The mark can go once a newer number arrives: cleared numbers inside the window are absent
    // from m_missing and still read as seen.
    if (m_clearUpToValid && rova::IsNewerSeq(seq, m_clearUpToSeq))
        DropClearMark();
    return false;
}

void NackGenerator::TrimWindow(uint16_t seq)
{
    const uint32_t capacity = m_config.capacity;
    // Waiting for twice the capacity spares a pass over the map for each packet, unless the map is
    // full. With capacity 100 and m_windowLow 1000, number 1200 moves the low end to 1100.
    if (rova::SeqDistance(seq, m_windowLow) < static_cast<int32_t>(2 * capacity) && m_missing.size() < capacity)
        return;
    m_windowLow = static_cast<uint16_t>(seq - capacity);
    m_belowWindowCount += static_cast<uint32_t>(
        std::erase_if(m_missing, [&](const auto& entry) { return rova::IsOlderSeq(entry.first, m_windowLow); }));
}

void NackGenerator::AddMissing(uint16_t first, uint32_t count, uint32_t nowMs)
{
    count = std::min<uint32_t>(count, m_config.capacity);
    for (uint32_t i = 0; i < count; ++i)
        m_missing[static_cast<uint16_t>(first + i)].updateTime = nowMs;
}

void NackGenerator::GrowWindowDown(uint16_t seq, uint32_t nowMs)
{
    // With m_windowLow 100 and seq 96, the count is 3 and 97 to 99 become missing. The loop stops
    // at a number already tracked, whose record is kept.
    const uint32_t count = std::min<uint32_t>(rova::SeqDiff(m_windowLow, seq) - 1, m_config.capacity);
    for (uint32_t i = 1; i <= count; ++i) {
        if (!m_missing.try_emplace(static_cast<uint16_t>(seq + i), MissingRecord{nowMs, 0, 0}).second)
            break;
    }
    m_windowLow = seq;
}

NackGenerator::Verdict NackGenerator::Judge(MissingMap::const_iterator entry, uint32_t nowMs)
{
    const uint16_t seq = entry->first;
    const MissingRecord& record = entry->second;
    const uint32_t elapsed = nowMs - record.updateTime;
    if (elapsed < m_config.outOfOrderWait)
        return Verdict::Wait;
    // This comes before the limits, so the last request gets a round trip to be answered. With a
    // wait of 10, a round trip of 100 and 10 retries, requests can go out at 10, 110 and so on to
    // 910 ms; at 1010 the number is dropped for its retries, not its age.
    if (record.reqCount > 0 && nowMs - record.lastReqTime < m_rtt) {
        RTX_LOG(Debug, "NackGenerator::GetRtxNackSeqs, skip seq = "
                           << seq << ", elipse = " << nowMs - record.lastReqTime << ", m_rtt = " << m_rtt);
        return Verdict::Wait;
    }
    if (record.reqCount >= m_config.maxRetry) {
        ++m_retryExceededCount;
        RTX_LOG(Debug, "NackGenerator::GetRtxNackSeqs, retry count exceed max, reqCount = "
                           << record.reqCount << ", timeElapse = " << elapsed << ", seq = " << seq);
        return Verdict::Drop;
    }
    if (elapsed >= m_config.expiration) {
        ++m_timeoutCount;
        RTX_LOG(Debug, "NackGenerator::GetRtxNackSeqs, timeout, timeElapse = " << elapsed << ", reqCount = "
                                                                               << record.reqCount << ", seq = " << seq);
        return Verdict::Drop;
    }
    if (rova::IsOlderSeq(seq, m_windowLow)) {
        ++m_belowWindowCount;
        return Verdict::Drop;
    }
    // A resend is expected one round trip from now. With a threshold of 150 and a round trip of
    // 100, a lone loss is still requested at 40 ms but dropped at 50. The 64-bit sum cannot
    // overflow.
    if (m_config.ignoreSingleLossEnabled && IsSingleLoss(seq) &&
        uint64_t{elapsed} + m_rtt >= m_config.ignoreSingleLossThresholdMs) {
        RTX_LOG(Debug, "NackGenerator::IgnoreSingleLoss"
                           << ", seq:" << seq << ", updateTime:" << record.updateTime << ", m_rtt:" << m_rtt
                           << ", reqCount" << record.reqCount << ", cachedMs:" << elapsed);
        ++m_ignoredSingleLossCount;
        return Verdict::Drop;
    }
    return Verdict::Request;
}

bool NackGenerator::IsSingleLoss(uint16_t seq) const
{
    return !m_missing.contains(static_cast<uint16_t>(seq - 1)) && !m_missing.contains(static_cast<uint16_t>(seq + 1));
}

void NackGenerator::GetRtxNackSeqs(std::vector<uint16_t>& out, uint32_t nowMs)
{
    out.clear();
    if (!m_initialized)
        return;
    out.reserve(m_missing.size());
    for (auto entry = m_missing.begin(); entry != m_missing.end();) {
        switch (Judge(entry, nowMs)) {
        case Verdict::Wait: ++entry; break;
        case Verdict::Drop: entry = m_missing.erase(entry); break;
        case Verdict::Request:
            out.push_back(entry->first);
            entry->second.lastReqTime = nowMs;
            ++entry->second.reqCount;
            ++entry;
            break;
        }
    }
    // The numbers came out in numeric order. The widest gap between neighbours, counted around the wrap, lies
    // between the newest and the oldest, so the list starts after it.
    size_t oldest = 0;
    uint32_t widestGap = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const uint16_t previous = out[(i + out.size() - 1) % out.size()];
        const uint32_t gap = out.size() == 1 ? 0 : rova::SeqDiff(out[i], previous);
        if (gap > widestGap) {
            widestGap = gap;
            oldest = i;
        }
    }
    // For 1, 2, 65534, 65535 the widest gap lies before 65534, so the list becomes 65534, 65535,
    // 1, 2.
    std::rotate(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(oldest), out.end());
}

int32_t NackGenerator::GetSeqRecordTime(uint16_t seq) const
{
    const auto found = m_missing.find(seq);
    return found == m_missing.end() ? -1 : static_cast<int32_t>(found->second.updateTime);
}

// The counters and the run in m_run survive. m_windowLow stays stale until the next first packet
// sets it.
void NackGenerator::Reset()
{
    m_initialized = false;
    m_lastSequence = 0;
    m_missing.clear();
    DropClearMark();
}

void NackGenerator::DropClearMark()
{
    m_clearUpToSeq = 0;
    m_clearUpToValid = false;
}

void NackGenerator::ClearUpTo(uint16_t seq)
{
    std::erase_if(m_missing, [&](const auto& entry) { return rova::IsOlderSeq(entry.first, seq); });
    m_clearUpToSeq = seq;
    m_clearUpToValid = true;
}

// Both ends are included. m_lastSequence does not move, so numbers ahead of it can still become
// missing later.
void NackGenerator::MarkRangeReceived(uint16_t first, uint16_t last, uint32_t /*nowMs*/)
{
    std::erase_if(m_missing, [&](const auto& entry) {
        return rova::IsNewerOrEqualSeq(entry.first, first) && rova::IsOlderOrEqualSeq(entry.first, last);
    });
}

void NackGenerator::GetDropStats(uint32_t& timeouts, uint32_t& retryExceeded) const
{
    timeouts = m_timeoutCount;
    retryExceeded = m_retryExceededCount;
}

} // namespace rtx
