#pragma once

#include <cstdint>
#include <mutex>

namespace qrtp {

/// Converts between RTP timestamps at one clock rate and millisecond ticks, from one reference pair, and follows
/// either counter across its wrap at 2^32. Not running, and converting everything to 0, until the first
/// ResetConvertBase. Thread-safe: conversions on the receiving thread may meet base updates on the "rtcp" thread.
class CRTPTimeCalculator {
public:
    explicit CRTPTimeCalculator(uint32_t clockRateHz) : m_clockRateHz(clockRateHz) {}

    /// False, changing nothing, for 0.
    bool UpdateClockRate(uint32_t clockRateHz);
    /// The pair from which both conversions count, which also becomes the last pair converted.
    void ResetConvertBase(uint32_t tickMs, uint32_t rtpTimestamp);
    bool IsRunning() const;
    /// Hz; 0 until a rate is known.
    uint32_t GetClockRate() const;

    /// With `refresh` the pair becomes the last one converted, or the new base when either counter wrapped since that.
    /// A value behind both the base and the last one converts backwards from the base and changes nothing.
    uint32_t ConvertRTPTimeToTick(uint32_t rtpTimestamp, bool refresh);
    /// As ConvertRTPTimeToTick, under one lock with the running check: false, with `tickMs` 0, while not running.
    bool TryConvertRTPTimeToTick(uint32_t rtpTimestamp, bool refresh, uint32_t& tickMs);
    uint32_t ConvertTickToRTPTime(uint32_t tickMs, bool refresh);

private:
    struct Pair {
        uint32_t tickMs = 0;
        uint32_t rtpTimestamp = 0;
    };

    bool IsRunningLocked() const { return m_initialized && m_clockRateHz != 0; }
    /// Only while running.
    uint32_t ConvertRTPTimeToTickLocked(uint32_t rtpTimestamp, bool refresh);
    void ResetBaseLocked(Pair base);
    /// Makes `converted` the last pair, or the base after a wrap of either counter.
    void RefreshLocked(const char* conversion, Pair converted);
    void TraceLocked(int32_t level, const char* conversion, const char* event, Pair converted) const;

    mutable std::mutex m_mutex;
    bool m_initialized = false;
    uint32_t m_clockRateHz;
    Pair m_base;
    Pair m_last;
};

} // namespace qrtp
