#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace qrtp {

/// The sequence numbers of the resilience header extension. They count per VID, so that they run on when another
/// SSRC takes over a simulcast stream. Thread-safe.
class CVidSequenceManager {
public:
    /// Advances the VID's counter and gives it; the first number is 1.
    uint16_t Next(uint8_t vid) { return static_cast<uint16_t>(m_counters[vid].fetch_add(1, kOrder) + 1); }
    /// Takes the last number back, for a packet that did not leave.
    void Revert(uint8_t vid) { m_counters[vid].fetch_sub(1, kOrder); }

private:
    static constexpr std::memory_order kOrder = std::memory_order_relaxed;

    std::array<std::atomic<uint16_t>, UINT8_MAX + 1> m_counters{};
};

} // namespace qrtp
