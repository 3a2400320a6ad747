#pragma once

#include <cstdint>

namespace qqos {

/// The bits of a state word, which says what a bandwidth decision does and why.
enum BandwidthState : uint32_t {
    /// No bit set: the bandwidth stays.
    BANDWIDTH_HOLD = 0,
    BANDWIDTH_UP = 0x1,
    BANDWIDTH_DOWN = 0x2,
    /// Nothing gets through.
    BANDWIDTH_BLOCK = 0x4,
    /// The group's bandwidth was shared out anew.
    BANDWIDTH_REALLOC = 0x8,
    /// The session has all that it asked for.
    BANDWIDTH_REACH_MAX = 0x10,
    BANDWIDTH_LOSS_RATE_INC = 0x20,
    BANDWIDTH_RTT_INC = 0x40,
    /// An earlier step is taken back.
    BANDWIDTH_ROLLBACK = 0x80,
    /// The new rate is on trial; the session fills it with repair packets.
    BANDWIDTH_PROBING = 0x100,
    ROLLBACK_TRIGGER = 0x200,
    LOSS_TRIGGER = 0x400,
    DELAY_TRIGGER = 0x800,
    /// The session sends less than it may.
    BANDWIDTH_LOW_SENDRATE = 0x1000,
    /// The congestion is at its worst.
    BANDWIDTH_HIGHESTLEVEL = 0x2000,
    BANDWIDTH_CONGESTED_LOSSPROBING = 0x8000,
    /// Lowered until the queues on the path have emptied.
    BANDWIDTH_DRAIN = 0x10000,
    BANDWIDTH_BACKOFF_DELAY_CONTROLLER = 0x20000,
};

/// Any of these bits means that the decision lowers the bandwidth.
inline constexpr uint32_t kBandwidthCutStates = BANDWIDTH_DOWN | BANDWIDTH_BLOCK | BANDWIDTH_DRAIN;

} // namespace qqos
