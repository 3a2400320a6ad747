#pragma once

#include <cstdint>
#include <string>

namespace rova {

/// The bits of the state word that comes with a bandwidth decision. No bit set means "hold".
enum BandwidthState : uint32_t {
    BANDWIDTH_HOLD = 0,
    BANDWIDTH_UP = 1 << 0,
    BANDWIDTH_DOWN = 1 << 1,
    BANDWIDTH_BLOCK = 1 << 2,
    BANDWIDTH_REALLOC = 1 << 3,
    BANDWIDTH_REACH_MAX = 1 << 4,
    BANDWIDTH_LOSS_RATE_INC = 1 << 5,
    BANDWIDTH_RTT_INC = 1 << 6,
    BANDWIDTH_ROLLBACK = 1 << 7,
    BANDWIDTH_PROBING = 1 << 8,
    ROLLBACK_TRIGGER = 1 << 9,
    LOSS_TRIGGER = 1 << 10,
    DELAY_TRIGGER = 1 << 11,
    BANDWIDTH_LOW_SENDRATE = 1 << 12,
    BANDWIDTH_HIGHESTLEVEL = 1 << 13,
    BANDWIDTH_CONGESTED_LOSSPROBING = 1 << 15,
    BANDWIDTH_DRAIN = 1 << 16,
    BANDWIDTH_BACKOFF_DELAY_CONTROLLER = 1 << 17,
};

/// Any of these means that the bandwidth is being cut.
inline constexpr uint32_t kBandwidthDownBits = BANDWIDTH_DOWN | BANDWIDTH_BLOCK | BANDWIDTH_DRAIN;

/// The names of the set bits joined by "|", for traces.
std::string BandwidthStateToString(uint32_t state);

} // namespace rova
