#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qrtp {

/// The times of the last reports that this side sent, so that the LSR of a report that comes back (RFC 3550, section
/// 6.4.1) can be found again. Written by its owner as each report leaves; not thread-safe.
struct SentReportRing {
    static constexpr int32_t kSize = 21;

    struct Entry {
        /// The middle 32 bits of the report's NTP time; 0 for an unused entry.
        uint32_t ntpMiddle = 0;
        uint32_t tickMs = 0;
    };

    void Add(uint32_t ntpMiddle, uint32_t tickMs)
    {
        entries[static_cast<size_t>(next)] = {ntpMiddle, tickMs};
        next = (next + 1) % kSize;
    }

    /// Where the next entry goes, which is also the oldest one.
    int32_t next = 0;
    std::array<Entry, kSize> entries{};
};

/// Round trips above this are traced, and still given.
inline constexpr int32_t kMaxPlausibleRttMs = 3000;

/// The round trip in ms from the LSR and DLSR (in 1/65536 s) of a received report block, or 0 when the LSR is 0, the
/// result negative, or the LSR unknown and newer than the ring's second-oldest entry. An LSR older than that is taken
/// to have been sent a second before it.
int32_t CalcRTT(const SentReportRing& ring, uint32_t lsr, uint32_t dlsr, uint32_t nowMs);

} // namespace qrtp
