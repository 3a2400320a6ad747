/*
 * Works out which bitrate requests limit a media sender at which packet rate, and keeps the state
 * of both ends of the TMMBR/TMMBN exchange. Each request is a falling line, its bitrate minus the
 * overhead cost at a packet rate, and UpdateBoundingSet finds the lowest line for each range of
 * rates. TMMBR_Handler reruns it when requests arrive or its own limit changes; TMMBN_Handler
 * takes over the set that the sender announces and remembers whether its request is still
 * unanswered. Both keep the set, the last net bitrate and their own overhead in TMMBR_Base, under
 * one mutex.
 */
#include "rtcp/tmmbr_handler.h"

#include "base/trace.h"
#include "rtcp/rtcp_units.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qrtp {
namespace {

/// a x b, saturated at 64 bits.
uint64_t SaturatingProduct(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    // Saturating keeps an absurdly large cost large; wrapped around, it could pass for a small one
    // and leave too much net bitrate.
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

/// What `overhead` bytes per packet cost at `packetRate`, in bits per second.
uint64_t OverheadBitrate(uint64_t packetRate, uint64_t overhead)
{
    // For example, 50 packets per second with 40 bytes of overhead cost 50 x 40 x 8 = 16000 bits
    // per second.
    return SaturatingProduct(SaturatingProduct(packetRate, overhead), kBitsPerByte);
}

uint64_t SaturatingSum(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

/// `prefix` is the line's text up to the index.
void TraceTuples(const char* prefix, const std::vector<TMMBRTuple>& tuples)
{
    for (size_t i = 0; i < tuples.size(); ++i)
        QRTP_DETAIL_PLAIN(prefix << i << ", ssrc=" << tuples[i].ssrc << ", maxTBR=" << tuples[i].bitrate
                                 << ", oh=" << tuples[i].overhead);
}

/// Step 4: the lowest bitrate; at an equal bitrate the larger overhead; at a tie the first found, new tuples first.
struct MinimumChoice {
    // Tells which of the two lists `index` refers to, so the caller can erase the chosen tuple
    // from the right one.
    bool fromPrevious = false;
    size_t index = 0;
};

// At least one list must hold a tuple, or the returned index points at nothing; UpdateBoundingSet
// ensures this by refusing empty new tuples.
MinimumChoice ChooseMinimum(const std::vector<TMMBRTuple>& newTuples, const std::vector<TMMBRTuple>& previous)
{
    const TMMBRTuple* best = nullptr;
    MinimumChoice choice;
    const auto consider = [&](const std::vector<TMMBRTuple>& list, bool fromPrevious) {
        for (size_t i = 0; i < list.size(); ++i) {
            const TMMBRTuple& tuple = list[i];
            if (best == nullptr || tuple.bitrate < best->bitrate ||
                (tuple.bitrate == best->bitrate && tuple.overhead > best->overhead)) {
                best = &tuple;
                choice = {fromPrevious, i};
            }
        }
    };
    consider(newTuples, false);
    consider(previous, true);
    return choice;
}

/// Step 5: candidates stay ordered by increasing overhead, one per overhead, the lower bitrate kept.
void MergeCandidate(std::vector<TMMBRTuple>& candidates, const TMMBRTuple& tuple)
{
    // The search relies on the list being ordered already. With overheads 20 and 40 in it, a tuple
    // of 30 goes in before 40, while another of 40 either replaces the old one or is dropped.
    const auto place = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const TMMBRTuple& other) { return other.overhead >= tuple.overhead; });
    if (place != candidates.end() && place->overhead == tuple.overhead) {
        if (tuple.bitrate < place->bitrate)
            *place = tuple;
        return;
    }
    candidates.insert(place, tuple);
}

/// Counts the tuples of a growing set that are new and that are ours.
struct SetCounts {
    uint32_t ownSsrc = 0;
    int32_t newTuples = 0;
    int32_t ownTuples = 0;

    // `step` is 1 when a tuple enters the set and -1 when it leaves, so the counts match the set's
    // content without a second walk over it.
    void Count(const TMMBRTuple& tuple, int32_t step)
    {
        if (tuple.candidateMark == TMMBRTuple::kNewCandidate)
            newTuples += step;
        if (tuple.ssrc == ownSsrc)
            ownTuples += step;
    }
};

/// Where the bitrate lines of `last` and `next` cross, in packets per second; 0 or below when they cross at no
/// positive packet rate. `next` has the larger overhead.
int64_t Intersection(const TMMBRTuple& last, const TMMBRTuple& next)
{
    // Equal overheads would give a divisor of 0 below; the caller skips candidates whose overhead
    // is not larger.
    const uint64_t overheadBits = kBitsPerByte * static_cast<uint64_t>(next.overhead - last.overhead);
    // A line that starts no higher and falls faster is the lower one from packet rate 0 on, which
    // makes `last` redundant.
    if (next.bitrate <= last.bitrate)
        return 0;
    // From 100000 bit/s at 20 bytes to 116000 at 40 bytes: 16000 / (8 x 20) = 100 packets per
    // second, where both leave 84000. The division rounds down.
    const uint64_t crossing = (next.bitrate - last.bitrate) / overheadBits;
    return static_cast<int64_t>(std::min<uint64_t>(crossing, std::numeric_limits<int64_t>::max()));
}

} // namespace

// The packet rate at which overhead uses up the whole bitrate: 64000 bit/s at 40 bytes gives 64000
// / 320 = 200. Without overhead that never happens, so the cap applies.
uint64_t MaxPacketRateOf(const TMMBRTuple& tuple, uint64_t maxPacketRate)
{
    if (tuple.overhead == 0)
        return maxPacketRate;
    return std::min(tuple.bitrate / (kBitsPerByte * tuple.overhead), maxPacketRate);
}

// Takes both lists by value because it marks, erases and moves their tuples. Returns whether a
// tuple marked new made it into the set; when there are no new tuples, `result` stays untouched.
bool UpdateBoundingSet(uint32_t ownSsrc, std::vector<TMMBRTuple> newTuples, std::vector<TMMBRTuple> previous,
                       uint64_t maxPacketRate, TMMBRBoundingSet& result)
{
    if (newTuples.empty())
        return false;
    TraceTuples("[TMMBR] UpdateBoundingSet 1: tuples, ", newTuples);

    for (TMMBRTuple& tuple : newTuples) {
        // A tuple marked as our own candidate keeps its mark, so its entry into the set does not
        // count as new.
        if (tuple.candidateMark != TMMBRTuple::kOwnCandidate)
            tuple.candidateMark = TMMBRTuple::kNewCandidate;
    }
    // Marks left from an earlier run would make surviving tuples count as new again.
    for (TMMBRTuple& tuple : previous)
        tuple.candidateMark = 0;

    const MinimumChoice choice = ChooseMinimum(newTuples, previous);
    std::vector<TMMBRTuple>& minimumList = choice.fromPrevious ? previous : newTuples;
    // Copied, because the erase below invalidates a reference into the list.
    const TMMBRTuple minimum = minimumList[choice.index];
    minimumList.erase(minimumList.begin() + static_cast<std::ptrdiff_t>(choice.index));

    std::vector<TMMBRTuple> candidates;
    if (choice.fromPrevious) {
        // The previous tuples come from an earlier run and are already ordered by overhead, as
        // MergeCandidate needs, so they can be taken whole.
        candidates = std::move(previous);
    } else {
        for (const TMMBRTuple& tuple : previous) {
            // A tuple whose bitrate is no lower and whose overhead is no larger than the minimum's
            // cannot limit more strictly at any packet rate.
            if (tuple.overhead > minimum.overhead)
                candidates.push_back(tuple);
        }
    }
    for (const TMMBRTuple& tuple : newTuples) {
        if (tuple.overhead > minimum.overhead)
            MergeCandidate(candidates, tuple);
    }
    QRTP_DETAIL_PLAIN("[TMMBR] UpdateBoundingSet 2: min TBR tuple, ssrc="
                      << minimum.ssrc << ", maxTBR=" << minimum.bitrate << ", oh=" << minimum.overhead);
    TraceTuples("[TMMBR] UpdateBoundingSet 2: candidates, ", candidates);

    TMMBRBoundingSet set;
    SetCounts counts{ownSsrc};
    // Tuples and intervals are pushed and popped together, so an index means the same request in
    // both lists.
    const auto append = [&](const TMMBRTuple& tuple, uint64_t startPacketRate) {
        set.tuples.push_back(tuple);
        set.intervals.push_back({startPacketRate, MaxPacketRateOf(tuple, maxPacketRate)});
        counts.Count(tuple, 1);
    };
    append(minimum, 0);

    auto next = candidates.begin();
    // Take A = 100000 bit/s at 20 bytes, B = 116000 at 40 and C = 118000 at 60. B crosses A at 100
    // and is appended. C crosses B at 2000 / 160 = 12, before B even starts, so B is popped. C
    // then crosses A at 18000 / 320 = 56 and is appended there, leaving A from 0 and C from 56.
    while (next != candidates.end() && !set.tuples.empty()) {
        const TMMBRTuple& last = set.tuples.back();
        if (next->overhead <= last.overhead) {
            // Only a tuple of larger overhead can limit at a higher packet rate.
            ++next;
            continue;
        }
        const int64_t crossing = Intersection(last, *next);
        const TMMBRInterval& interval = set.intervals.back();
        if (crossing > 0 && static_cast<uint64_t>(crossing) > interval.startPacketRate) {
            // A crossing at or beyond the rate where `last` has no net bitrate left comes too late
            // to limit anything, so the candidate is dropped.
            if (static_cast<uint64_t>(crossing) < interval.maxPacketRate)
                append(*next, static_cast<uint64_t>(crossing));
            ++next;
            continue;
        }
        // Must come before the pop, since `last` refers to the element being removed. `next` stays
        // put and is tried against the tuple underneath.
        counts.Count(last, -1);
        set.tuples.pop_back();
        set.intervals.pop_back();
        // Even the minimum can be popped, when the crossing rounds down to 0: 100000 and 100100
        // bit/s with 20 bytes between them give 100 / 160 = 0.
        if (set.tuples.empty()) {
            // The candidate limits from packet rate 0 now; a set of valid requests is never left empty.
            append(*next, 0);
            ++next;
        }
    }

    set.owner = counts.ownTuples > 0;
    for (size_t i = 0; i < set.tuples.size(); ++i)
        QRTP_DETAIL_PLAIN("[TMMBR] UpdateBoundingSet 3: " << i << ", ssrc=" << set.tuples[i].ssrc << ", maxTBR="
                                                          << set.tuples[i].bitrate << ", oh=" << set.tuples[i].overhead
                                                          << ", owner=" << (set.tuples[i].ssrc == ownSsrc ? 1 : 0));
    result = std::move(set);
    return counts.newTuples > 0;
}

// The common part.

uint64_t TMMBR_Base::GetNBRFromTmmbr(uint64_t packetRate, uint16_t overhead, uint64_t tbr)
{
    const uint64_t overheadBitrate = OverheadBitrate(packetRate, overhead);
    // Tested before subtracting, as the unsigned difference would otherwise wrap to a huge
    // bitrate. For example, 64000 at 50 packets per second and 40 bytes leaves 48000.
    if (tbr < overheadBitrate) {
        QRTP_WARN_PLAIN("TMMBR_Base::GetNBRFromTmmbr, maxTBR < pktRate * ohBytesPerPacket * 8! maxTBR:"
                        << tbr << ", pktRate:" << packetRate << ", ohBytesPerPacket:" << overhead);
        return 0;
    }
    return tbr - overheadBitrate;
}

uint64_t TMMBR_Base::GetMaxNetBitrate(uint64_t packetRate) const
{
    std::lock_guard lock(m_mutex);
    // With no requests in the set, the last net bitrate of our own is the limit.
    if (m_set.tuples.empty())
        return m_lastNbr;
    const auto& intervals = m_set.intervals;
    // Finds the first interval starting at or after the packet rate; the one before it limits.
    // With A from 0 and C from 56 as in UpdateBoundingSet, a rate of 40 stops at C and uses A:
    // 100000 - 40 x 160 = 93600.
    const auto limiting = std::find_if(intervals.begin(), intervals.end(), [&](const TMMBRInterval& interval) {
        return interval.startPacketRate >= packetRate;
    });
    uint64_t rate = packetRate;
    size_t index = 0;
    if (limiting == intervals.end()) {
        index = m_set.tuples.size() - 1;
        // Past the last start, the rate is held at the point where the last tuple is used up. For
        // C, with a maximum of 118000 / 480 = 245, a rate of 300 is computed as 245 and leaves
        // 400.
        rate = std::min(packetRate, intervals.back().maxPacketRate);
    } else if (limiting != intervals.begin()) {
        index = static_cast<size_t>(limiting - intervals.begin()) - 1;
    }
    const TMMBRTuple& tuple = m_set.tuples[index];
    const uint64_t overheadBitrate = OverheadBitrate(rate, tuple.overhead);
    return tuple.bitrate > overheadBitrate ? tuple.bitrate - overheadBitrate : 0;
}

void TMMBR_Base::Reset()
{
    std::lock_guard lock(m_mutex);
    // m_lastNbr is kept, and GetMaxNetBitrate falls back to it once the tuples are gone.
    m_set.tuples.clear();
    m_set.intervals.clear();
}

std::vector<TMMBRTuple> TMMBR_Base::GetBoundingSet() const
{
    std::lock_guard lock(m_mutex);
    return m_set.tuples;
}

bool TMMBR_Base::IsOwner() const
{
    std::lock_guard lock(m_mutex);
    return m_set.owner;
}

uint8_t TMMBR_Base::GetOwnOverhead() const
{
    std::lock_guard lock(m_mutex);
    return m_ownOverhead;
}

// The reverse of GetNBRFromTmmbr: 48000 net at 50 packets per second and 40 bytes needs 64000. It
// reads m_ownOverhead without locking, so callers must hold m_mutex and set the overhead first.
uint64_t TMMBR_Base::OwnTbrOf(uint64_t nbr, uint64_t packetRate) const
{
    return SaturatingSum(nbr, OverheadBitrate(packetRate, m_ownOverhead));
}

// The media sender.

void TMMBR_Handler::HandleTMMBRTuples(uint32_t requesterSsrc, std::vector<TMMBRTuple> tuples)
{
    // An empty request changes nothing; the current set stays in force.
    if (tuples.empty()) {
        QRTP_INFO_PLAIN("TMMBR_Handler::HandleTMMBRTuples, received empty tmmbr, ssrcOfTmmbrSender=" << requesterSsrc);
        return;
    }
    std::lock_guard lock(m_mutex);
    std::vector<TMMBRTuple> previous = std::move(m_set.tuples);
    const bool wasOwner = m_set.owner;
    m_set = {};
    // A requester's new tuples replace its earlier ones. If the old ones stayed, a requester could
    // never raise its limit, as the lower bitrate would win.
    std::erase_if(previous, [&](const TMMBRTuple& tuple) { return tuple.ssrc == requesterSsrc; });
    // Our own limit competes too, once it is set. If we were an owner, our tuple is already among
    // the previous ones and must not be added twice.
    if (m_ownTbr != 0 && !wasOwner)
        tuples.push_back({m_ownTbr, m_ownSsrc, m_ownOverhead, TMMBRTuple::kOwnCandidate});

    UpdateBoundingSet(m_ownSsrc, std::move(tuples), std::move(previous), kTMMBRMaxPacketRate, m_set);
    QRTP_VERBOSE_PLAIN("TMMBR_Handler::HandleTMMBRTuples, isMediaSenderOneOfTheOwnerOfBoundingSet="
                       << (m_set.owner ? 1 : 0) << ", boundingSetSize=" << m_set.tuples.size());
}

// Returns true when the bounding set was replaced. The overhead is stored even on an early return,
// but a changed packet rate alone does not move our limit, because the same net bitrate ends the
// call.
bool TMMBR_Handler::UpdateOwnTBR(uint64_t nbr, uint64_t packetRate, uint8_t overhead)
{
    std::lock_guard lock(m_mutex);
    m_ownOverhead = overhead;
    if (nbr == m_lastNbr)
        return false;
    const uint64_t previousTbr = m_ownTbr;
    m_lastNbr = nbr;
    m_ownTbr = OwnTbrOf(nbr, packetRate);
    if (m_ownTbr == previousTbr)
        return false;
    // Without requests there is nothing to compete with, and a raised limit that was not in the
    // set is left out without a rebuild. m_ownTbr is stored all the same, for the next
    // HandleTMMBRTuples.
    if (m_set.tuples.empty() || (!m_set.owner && m_ownTbr > previousTbr))
        return false;

    // Copied and not moved, because m_set must survive if the result is discarded below.
    std::vector<TMMBRTuple> previous = m_set.tuples;
    const bool wasOwner = m_set.owner;
    // Our old tuple has to go first, or a raised limit would lose to its own lower predecessor.
    if (wasOwner) {
        const auto own = std::find_if(previous.begin(), previous.end(),
                                      [&](const TMMBRTuple& tuple) { return tuple.ssrc == m_ownSsrc; });
        if (own != previous.end())
            previous.erase(own);
    }
    TMMBRBoundingSet updated;
    // Our tuple is the only new one and carries no own-candidate mark, so the return value tells
    // whether it entered the set.
    const bool ownTupleIn = UpdateBoundingSet(m_ownSsrc, {{m_ownTbr, m_ownSsrc, m_ownOverhead, 0}}, std::move(previous),
                                              kTMMBRMaxPacketRate, updated);
    // If our tuple was not in the set and did not get in, the old set still holds. If it was in,
    // the result is stored even when our tuple fell out.
    if (!ownTupleIn && !wasOwner)
        return false;
    m_set = std::move(updated);
    return true;
}

uint64_t TMMBR_Handler::GetOwnTBR() const
{
    std::lock_guard lock(m_mutex);
    return m_ownTbr;
}

// The media receiver.

bool TMMBN_Handler::UpdateMyTBR(uint64_t nbr, uint64_t packetRate, uint8_t overhead)
{
    std::lock_guard lock(m_mutex);
    m_ownOverhead = overhead;
    // The former values are saved before they are overwritten, for the comparison that decides on
    // a new request.
    const uint64_t previousNbr = m_lastNbr;
    const uint64_t previousTbr = m_myTbr;
    m_lastNbr = nbr;
    m_myTbr = OwnTbrOf(nbr, packetRate);
    if (m_myTbr == 0) {
        QRTP_INFO_PLAIN("TMMBN_Handler::UpdateMyTBR, this=" << static_cast<const void*>(this)
                                                            << ", return because m_myTBR is 0");
        return false;
    }
    // While a request is unanswered, each call with a nonzero limit returns true, so the request
    // can be repeated. Once it is answered, both the net bitrate and the resulting limit must
    // change before another is due.
    if (!m_requestOutstanding && (nbr == previousNbr || m_myTbr == previousTbr))
        return false;
    m_requestOutstanding = true;
    return true;
}

void TMMBN_Handler::HandleTMMBNTuples(uint32_t senderSsrc, const std::vector<TMMBRTuple>& tuples)
{
    std::lock_guard lock(m_mutex);
    // Any notification counts as the answer, whether or not it names our SSRC or holds any tuples.
    m_requestOutstanding = false;
    m_set.tuples = tuples;
    m_set.intervals.clear();
    m_set.owner = true;
    if (m_myTbr == 0) {
        QRTP_INFO_PLAIN("HandleTMMBNTuples return as myTBR is 0");
        return;
    }
    QRTP_INFO_PLAIN("HandleTMMBNTuples, myssrc=" << m_ownSsrc << ", owner=" << 1 << ", mytbr=" << m_myTbr
                                                 << ", myoverhead=" << m_ownOverhead << ", tmmbnsenderssrc="
                                                 << senderSsrc << ", tmmbn size=" << tuples.size());
    for (const TMMBRTuple& tuple : tuples)
        QRTP_INFO_PLAIN("HandleTMMBNTuples, tuple tbr=" << tuple.bitrate << ", oh=" << tuple.overhead
                                                        << ", ssrc=" << tuple.ssrc);
}

TMMBRRequest TMMBN_Handler::GetRequest() const
{
    std::lock_guard lock(m_mutex);
    // Both values are read under one lock, so the limit goes with the overhead it was computed
    // from.
    return {m_myTbr, m_ownOverhead};
}

bool TMMBN_Handler::IsRequestOutstanding() const
{
    std::lock_guard lock(m_mutex);
    return m_requestOutstanding;
}

// Statistics.

bool TMMBRBitrateStatistics::Add(uint32_t bytesPerSecond, uint32_t nowMs)
{
    const double value = bytesPerSecond;
    m_quantiles.AddSample(value);
    ++m_count;
    // Mean and mean of squares are updated in place, without keeping samples. After 100 and 200
    // they are 150 and 25000; the variance sum is 2 x 25000 - 2 x 22500 = 5000, and dividing by
    // m_count - 1 = 1 gives a deviation of about 70.7.
    m_mean += (value - m_mean) / m_count;
    m_meanOfSquares += (value * value - m_meanOfSquares) / m_count;
    if (m_count > 1) {
        const double variance = m_count * m_meanOfSquares - m_count * m_mean * m_mean;
        // Rounding can push the sum for near-equal samples slightly below zero, where the square
        // root would be NaN.
        m_standardDeviation = variance > 0 ? std::sqrt(variance / (m_count - 1)) : 0;
    }
    // The first sample only starts the trace clock.
    if (m_lastTraceMs == 0) {
        m_lastTraceMs = nowMs;
        return false;
    }
    // Returns true at most once per interval, and only when the estimator has its full number of
    // markers. If they are still too few, m_lastTraceMs stays, so the next sample tries again at
    // once.
    if (nowMs - m_lastTraceMs < kTraceIntervalMs || Markers().size() != rova::CQuantileEstimator::kDefaultMarkerCount)
        return false;
    m_lastTraceMs = nowMs;
    return true;
}

} // namespace qrtp
