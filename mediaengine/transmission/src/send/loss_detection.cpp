/*
 * Compares each arriving number with m_seqExpct, then moves m_seqExpct past whatever can be
 * settled: the packet itself, cached packets that now follow on, or a gap given up as lost. The
 * cache stays sorted oldest first, free of duplicates and packed from index 0; both the drain and
 * the gap scan rely on that. The estimator runs before the verdicts, so times for lost packets are
 * extrapolated from a reference that already takes the current packet into account.
 */
#include "send/loss_detection.h"

#include "base/trace.h"
#include "resilience/saturate.h"
#include "resilience/sequence.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr double kNewSampleWeight = 0.8;
constexpr double kHistoryWeight = 0.2;

} // namespace

CLossDetection::CLossDetection(uint32_t reorderWindow)
    : m_cache(std::max(reorderWindow, 1U)), m_cacheSize(std::max(reorderWindow, 1U))
{
    QRTP_ASSERT(reorderWindow >= 1);
}

// Packets still in the cache are forgotten; in order, they never get a verdict.
void CLossDetection::Reset()
{
    m_firstPacket = true;
    m_seqExpct = 0;
    m_cachedCnt = 0;
}

void CLossDetection::NotifyPacketRecv(uint32_t time, uint16_t seq)
{
    UpdateEstimatorK(time, seq);
    if (m_firstPacket) {
        m_seqExpct = seq;
        m_referenceSeq = seq;
        m_referenceTime = time;
        ReportInOrder(time, seq);
        m_seqExpct = static_cast<uint16_t>(seq + 1);
        m_firstPacket = false;
    } else if (seq == m_seqExpct) {
        UpdateCache(time, seq);
    } else if (rova::IsOlderSeq(seq, m_seqExpct)) {
        QRTP_VERBOSE_PLAIN("seq " << seq << " is either duplicate or arrive too late(treat as drop), m_seqExpct = "
                                  << m_seqExpct << QRTP_THIS);
        return;
    } else if (m_cachedCnt < m_cacheSize) {
        CacheSeq(time, seq);
    } else {
        // The gap must go before the drain: it brings m_seqExpct up to the oldest cached packet,
        // so the drain frees at least one slot for CacheSeq. Expecting 10 with 12, 13 and 15
        // cached and a window of 3, packet 17 makes 10 and 11 lost, the drain passes 12 and 13,
        // and 17 joins 15 while 14 is awaited.
        DeclareGapLost(time, seq);
        UpdateCache(time, seq);
        if (rova::IsNewerSeq(seq, m_seqExpct))
            CacheSeq(time, seq);
    }
    if (!m_inOrder)
        OnPacket(false, time, seq);
}

void CLossDetection::DeclareGapLost(uint32_t time, uint16_t seq)
{
    // Only numbers before the oldest cached packet are missing: a duplicate of that packet ends the gap there, and
    // the drain that follows reports the cached one.
    while (m_cachedCnt > 0 && rova::IsNewerSeq(m_cache[0].seq, m_seqExpct)) {
        // The arriving packet can lie inside the gap: expecting 10 with 12 as the oldest cached,
        // packet 11 makes only 10 lost.
        if (m_seqExpct == seq) {
            ReportInOrder(time, seq);
            m_seqExpct = static_cast<uint16_t>(m_seqExpct + 1);
            return;
        }
        OnPacket(true, EstimateTime(m_seqExpct), m_seqExpct);
        m_seqExpct = static_cast<uint16_t>(m_seqExpct + 1);
    }
}

void CLossDetection::ReportInOrder(uint32_t time, uint16_t seq)
{
    if (m_inOrder)
        OnPacket(false, time, seq);
}

uint32_t CLossDetection::EstimateTime(uint16_t seq) const
{
    const int32_t steps = rova::SeqDistance(seq, m_referenceSeq);
    const float estimate = static_cast<float>(steps) * m_k + static_cast<float>(m_referenceTime);
    // Through 64 bits, so that a negative or huge estimate wraps like the tick instead of being undefined.
    const auto wrapped = static_cast<uint32_t>(rova::SaturateTo<int64_t>(estimate));
    // A lost packet is never dated after the newest one. With 100 at tick 2000 and m_k 20, number
    // 97 gets 1940; with 100 at tick 30 the estimate of -30 wraps to a huge value and the minimum
    // gives 30.
    return std::min(wrapped, m_referenceTime);
}

void CLossDetection::CacheSeq(uint32_t time, uint16_t seq)
{
    if (m_cachedCnt >= m_cacheSize) {
        QRTP_ASSERT_FAILED("false");
        QRTP_ERROR_PLAIN("CLossDetection::CacheSeq: Invalid m_cachedCnt = " << m_cachedCnt << QRTP_THIS);
        return;
    }
    // Searches from the newest entry, since most insertions belong near the end. With 12 and 15
    // cached, 13 stops at 12 and takes slot 1; a packet older than all entries leaves pivot at -1
    // and takes slot 0.
    int32_t pivot = static_cast<int32_t>(m_cachedCnt) - 1;
    for (; pivot >= 0; --pivot) {
        const uint16_t cached = m_cache[static_cast<size_t>(pivot)].seq;
        if (cached == seq)
            return;
        if (rova::IsNewerSeq(seq, cached))
            break;
    }
    const auto slot = static_cast<uint32_t>(pivot + 1);
    std::copy_backward(m_cache.begin() + slot, m_cache.begin() + m_cachedCnt, m_cache.begin() + m_cachedCnt + 1);
    m_cache[slot] = {seq, time};
    ++m_cachedCnt;
}

void CLossDetection::UpdateCache(uint32_t time, uint16_t seq)
{
    if (m_cachedCnt > m_cacheSize) {
        QRTP_ASSERT_FAILED("i < (uint32_t)m_cacheSize");
        QRTP_ERROR_PLAIN("CLossDetection::UpdateCache: Invalid m_cachedCnt = " << m_cachedCnt << QRTP_THIS);
        return;
    }
    // Merges the sorted cache with the arriving packet. Expecting 10 with 11, 12 and 14 cached,
    // packet 10 moves m_seqExpct to 13 and leaves 14 at the front. If the cache already holds the
    // arriving number, the cached copy is used, with its earlier time.
    uint32_t drained = 0;
    while (drained < m_cachedCnt) {
        const CachedPacket& cached = m_cache[drained];
        if (cached.seq == m_seqExpct) {
            ReportInOrder(cached.time, cached.seq);
            ++drained;
        } else if (seq == m_seqExpct) {
            ReportInOrder(time, seq);
        } else {
            break;
        }
        m_seqExpct = static_cast<uint16_t>(m_seqExpct + 1);
    }
    // Reached with the packet still unused when the cache was empty or ran out just before it.
    if (seq == m_seqExpct) {
        ReportInOrder(time, seq);
        m_seqExpct = static_cast<uint16_t>(m_seqExpct + 1);
    }
    std::copy(m_cache.begin() + drained, m_cache.begin() + m_cachedCnt, m_cache.begin());
    m_cachedCnt -= drained;
}

void CLossDetection::UpdateEstimatorK(uint32_t time, uint16_t seq)
{
    // Reordered packets and repeated ticks leave the reference alone, which also keeps offSeq
    // above zero for the division. With m_k at 10, four steps in 60 ticks give 0.8 * 15 + 0.2 * 10
    // = 14.
    if (!rova::IsNewerSeq(seq, m_referenceSeq) || !rova::IsNewerTick(time, m_referenceTime))
        return;
    const uint16_t offSeq = rova::SeqDiff(seq, m_referenceSeq);
    const uint32_t offTs = time - m_referenceTime;
    m_k = static_cast<float>(kNewSampleWeight * offTs / offSeq + kHistoryWeight * m_k);
    QRTP_VERBOSE_PLAIN("CLossDetection::UpdateEstimatorK, ts = "
                       << time << ", last_ts = " << m_referenceTime << ", offTs = " << offTs << ", seq = " << seq
                       << ", last_seq = " << m_referenceSeq << ", offSeq = " << offSeq << ", m_k = " << m_k
                       << QRTP_THIS);
    m_referenceSeq = seq;
    m_referenceTime = time;
}

} // namespace qrtp
