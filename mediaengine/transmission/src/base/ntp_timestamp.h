#pragma once

#include <cstdint>

namespace qrtp {

/// A time in microseconds.
struct MicroTimestamp {
    static constexpr uint64_t kPerSecond = 1'000'000;

    uint64_t us = 0;

    static constexpr MicroTimestamp FromParts(uint32_t seconds, uint32_t microseconds)
    {
        return {seconds * kPerSecond + microseconds};
    }

    constexpr uint32_t Seconds() const { return static_cast<uint32_t>(us / kPerSecond); }
    /// Within the second.
    constexpr uint32_t Microseconds() const { return static_cast<uint32_t>(us % kPerSecond); }

    /// The value of the abs-send-time header extension: 24 bits, seconds in 6.18 fixed point.
    constexpr uint32_t ToAbsSendTime() const
    {
        constexpr uint64_t kPeriodUs = 64 * kPerSecond;
        constexpr int kFractionBits = 18;
        return static_cast<uint32_t>((us % kPeriodUs << kFractionBits) / kPerSecond);
    }

    bool operator==(const MicroTimestamp&) const = default;
};

/// A time in the 64-bit NTP format (RFC 3550, section 4). The library's own count from the start of its tick clock.
/// All conversions truncate.
struct NTPTimestamp {
    uint32_t seconds = 0;
    uint32_t fraction = 0; ///< In 2^-32 s.

    /// The tick clock's time.
    static NTPTimestamp Now();

    static constexpr NTPTimestamp FromMicro(MicroTimestamp time)
    {
        const uint64_t scaled = uint64_t{time.Microseconds()} << 32;
        return {time.Seconds(), static_cast<uint32_t>(scaled / MicroTimestamp::kPerSecond)};
    }
    static constexpr NTPTimestamp FromMs(uint32_t ms) { return FromMicro({uint64_t{ms} * 1000}); }
    /// The seconds are the high half.
    static constexpr NTPTimestamp FromU64(uint64_t value)
    {
        return {static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)};
    }

    constexpr MicroTimestamp ToMicro() const
    {
        return MicroTimestamp::FromParts(seconds, static_cast<uint32_t>(fraction * MicroTimestamp::kPerSecond >> 32));
    }
    /// As a millisecond tick, which wraps.
    constexpr uint32_t ToMs() const { return static_cast<uint32_t>(ToMicro().us / 1000); }
    /// The seconds are the high half.
    constexpr uint64_t ToU64() const { return uint64_t{seconds} << 32 | fraction; }

    /// The compact form in which a report names an earlier one (LSR, LRR): seconds in 16.16 fixed point.
    constexpr uint32_t Middle32() const { return static_cast<uint32_t>(ToU64() >> 16); }
    constexpr MicroTimestamp MiddleToMicro() const { return FromU64(uint64_t{Middle32()} << 16).ToMicro(); }

    bool operator==(const NTPTimestamp&) const = default;
};

} // namespace qrtp
