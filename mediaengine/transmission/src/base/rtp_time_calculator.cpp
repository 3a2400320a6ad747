/*
 * Maps one counter to the other by the distance from a base pair, scaled by the clock rate.
 * Counting from the base instead of the previous result keeps rounding from adding up. The last
 * pair converted serves to notice a wrap, upon which the base moves. One mutex guards the rate and
 * both pairs, and the methods ending in Locked expect it to be held.
 */
#include "base/rtp_time_calculator.h"

#include "base/trace.h"
#include "resilience/sequence.h"

namespace qrtp {
namespace {

constexpr uint64_t kMsPerSecondU = 1000;

/// `a` counted past 2^32 since `b`: it is ahead of `b` in serial order, but smaller.
bool WrappedAhead(uint32_t a, uint32_t b)
{
    // With b = 0xFFFFFFF0 and a = 5, a is 21 steps ahead yet smaller, so the counter has wrapped.
    return rova::IsNewerTick(a, b) && a < b;
}

/// `a` lies behind both.
bool IsRetreat(uint32_t a, uint32_t last, uint32_t base)
{
    // A value behind the last one but not behind the base is merely reordered and still counts
    // forwards from the base.
    return rova::IsOlderTick(a, last) && rova::IsOlderTick(a, base);
}

} // namespace

void CRTPTimeCalculator::TraceLocked(int32_t level, const char* conversion, const char* event, Pair converted) const
{
    QRTP_TRACE_PLAIN(level, "CRTPTimeCalculator::" << conversion << " " << event << ": tickMS=" << converted.tickMs
                                                   << ", rtpTimestamp=" << converted.rtpTimestamp
                                                   << ", start tick/rtptime:" << m_base.tickMs << "/"
                                                   << m_base.rtpTimestamp << ", last tick/rtptime:" << m_last.tickMs
                                                   << "/" << m_last.rtpTimestamp);
}

bool CRTPTimeCalculator::UpdateClockRate(uint32_t clockRateHz)
{
    if (clockRateHz == 0) {
        QRTP_ERROR_PLAIN("CRTPTimeCalculator::UpdateClockRate: clockRate == 0 ");
        return false;
    }
    const std::scoped_lock lock(m_mutex);
    // The base stays, so the whole distance from it is now scaled by the new rate. From base tick
    // 1000 and timestamp 0, timestamp 90000 gives 2000 at 90000 Hz but 2875 at 48000 Hz.
    m_clockRateHz = clockRateHz;
    return true;
}

void CRTPTimeCalculator::ResetConvertBase(uint32_t tickMs, uint32_t rtpTimestamp)
{
    const std::scoped_lock lock(m_mutex);
    ResetBaseLocked({tickMs, rtpTimestamp});
}

void CRTPTimeCalculator::ResetBaseLocked(Pair base)
{
    QRTP_VERBOSE_PLAIN("CRTPTimeCalculator::ResetConvertBase new-t="
                       << base.tickMs << ", new-rtp=" << base.rtpTimestamp << ", old-t=" << m_base.tickMs
                       << ", old-rtp=" << m_base.rtpTimestamp << ", last-t=" << m_last.tickMs
                       << ", last-rtp=" << m_last.rtpTimestamp);
    m_base = base;
    // The last pair must move along, or the next refresh would look for a wrap against a value
    // from before the new base.
    m_last = base;
    m_initialized = true;
}

uint32_t CRTPTimeCalculator::GetClockRate() const
{
    const std::scoped_lock lock(m_mutex);
    return m_clockRateHz;
}

bool CRTPTimeCalculator::IsRunning() const
{
    const std::scoped_lock lock(m_mutex);
    return IsRunningLocked();
}

uint32_t CRTPTimeCalculator::ConvertRTPTimeToTick(uint32_t rtpTimestamp, bool refresh)
{
    uint32_t tickMs = 0;
    (void)TryConvertRTPTimeToTick(rtpTimestamp, refresh, tickMs);
    return tickMs;
}

bool CRTPTimeCalculator::TryConvertRTPTimeToTick(uint32_t rtpTimestamp, bool refresh, uint32_t& tickMs)
{
    const std::scoped_lock lock(m_mutex);
    if (!IsRunningLocked()) {
        tickMs = 0;
        return false;
    }
    tickMs = ConvertRTPTimeToTickLocked(rtpTimestamp, refresh);
    return true;
}

uint32_t CRTPTimeCalculator::ConvertRTPTimeToTickLocked(uint32_t rtpTimestamp, bool refresh)
{
    constexpr const char* kConversion = "ConvertRTPTimeToTick";
    Pair converted{0, rtpTimestamp};
    if (IsRetreat(rtpTimestamp, m_last.rtpTimestamp, m_base.rtpTimestamp)) {
        // From base tick 1000 and timestamp 9000 at 90000 Hz, timestamp 4500 lies 4500 units back,
        // which is 50 ms, and gives 950.
        const uint64_t backMs = uint64_t{m_base.rtpTimestamp - rtpTimestamp} * kMsPerSecondU / m_clockRateHz;
        converted.tickMs = m_base.tickMs - static_cast<uint32_t>(backMs);
        TraceLocked(kTraceVerbose, kConversion, "time retreat", converted);
        return converted.tickMs;
    }
    // The difference is taken in 32 bits, so it is right across a wrap: from 0xFFFFFF00 to 0x100
    // it is 512. The product needs 64 bits, because a large distance times 1000 exceeds 32. The
    // division drops fractions of a millisecond.
    const uint64_t aheadMs = uint64_t{rtpTimestamp - m_base.rtpTimestamp} * kMsPerSecondU / m_clockRateHz;
    converted.tickMs = m_base.tickMs + static_cast<uint32_t>(aheadMs);
    if (refresh)
        RefreshLocked(kConversion, converted);
    return converted.tickMs;
}

uint32_t CRTPTimeCalculator::ConvertTickToRTPTime(uint32_t tickMs, bool refresh)
{
    constexpr const char* kConversion = "ConvertTickToRTPTime";
    const std::scoped_lock lock(m_mutex);
    if (!IsRunningLocked())
        return 0;

    Pair converted{tickMs, 0};
    if (IsRetreat(tickMs, m_last.tickMs, m_base.tickMs)) {
        const uint64_t back = uint64_t{m_base.tickMs - tickMs} * m_clockRateHz / kMsPerSecondU;
        converted.rtpTimestamp = m_base.rtpTimestamp - static_cast<uint32_t>(back);
        TraceLocked(kTraceVerbose, kConversion, "time retreat", converted);
        return converted.rtpTimestamp;
    }
    // The same in the other direction: 20 ms at 48000 Hz are 960 units.
    const uint64_t ahead = uint64_t{tickMs - m_base.tickMs} * m_clockRateHz / kMsPerSecondU;
    converted.rtpTimestamp = m_base.rtpTimestamp + static_cast<uint32_t>(ahead);
    if (refresh)
        RefreshLocked(kConversion, converted);
    return converted.rtpTimestamp;
}

void CRTPTimeCalculator::RefreshLocked(const char* conversion, Pair converted)
{
    // A 32-bit distance from the base can cover one lap at most, so the base has to follow before
    // a counter laps it. At 90000 Hz the timestamp wraps after about 13 hours, the tick after
    // about 49 days.
    const bool wrapped =
        WrappedAhead(converted.rtpTimestamp, m_last.rtpTimestamp) || WrappedAhead(converted.tickMs, m_last.tickMs);
    if (!wrapped) {
        m_last = converted;
        TraceLocked(kTraceVerbose, conversion, "refresh last", converted);
        return;
    }
    // Traced before the reset, so that the old base and last pair still show.
    TraceLocked(kTraceInfo, conversion, "wrap around", converted);
    ResetBaseLocked(converted);
    TraceLocked(kTraceInfo, conversion, "wrap around reset base", converted);
}

} // namespace qrtp
