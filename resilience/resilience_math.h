#pragma once

#include <cstdint>

/// Models of what FEC and retransmission achieve against independent losses. Losses are fractions, 0 to 1; times are
/// in seconds unless their name says otherwise. All functions are pure and defined for every input.
namespace rova {

/// What the two fractional repair counts give when no number of repair packets reaches the target.
inline constexpr float kUnreachable = -1;

/// Whether the FEC models hold for a loss: at least 0, and below 1.
constexpr bool IsPartialLoss(float loss)
{
    return loss >= 0 && loss < 1;
}

/// The fewest repair packets with which a block of `sources` packets (at most 64 count) fails to decode less often
/// than 1, 3, 10 or 20 % of the time, for protect level 0, 1, 2 or 3. The loss is rounded up to one of 16 steps, the
/// last being 0.5. Gives 0 for other levels and for a loss below 0.001.
uint8_t GetRepairCount(float loss, uint32_t sources, uint32_t protectLevel);

/// The share of packets still missing after decoding blocks of `n` packets of which any `repairs` may be lost.
float ResidualLossAfterFec(float loss, uint32_t n, uint32_t repairs);

/// How many of a block's `n` packets must be repair packets to bring the loss down to `target`; interpolated.
float RepairCountForBlock(uint32_t n, float loss, float target);

/// How many repair packets `k` source packets need to bring the loss down to `target`; interpolated. Blocks hold at
/// most 255 packets.
float RepairCountForSources(uint32_t k, float loss, float target);

/// The time from a loss to its first repair by retransmission. The rates are in packets per second.
float EffectiveRtxDelay(float nackInterval, float rtt, uint32_t mediaPacketRate, uint32_t otherPacketRate);

/// The time between two requests for one packet: the round trip in whole NACK intervals (of at least 20 ms).
float RoundUpToNackInterval(float nackInterval, float rtt);

/// The chance that a packet is lost along with every retransmission that fits into `budget`, when the first takes
/// `effectiveDelay` and each further one `step`.
float ResidualLossAfterRtx(float budget, float step, float effectiveDelay, float loss);

/// The share of the sent rate that retransmissions take when they aim at `target`, one every `step` within `budget`.
float RtxRedundancy(float loss, float target, float budget, float step);

/// x^(1 / (n + 1)): the loss that comes down to x with n retransmissions.
float NthRootOf(float x, uint32_t n);

/// The delay, in ms, that recovery by retransmission needs. 0 for a loss below 0.001.
uint16_t LookupRtxDelay(float loss, uint32_t rttMs);

/// The traffic that retransmission adds, in percent of the media. 0 for a loss below 0.001.
uint16_t LookupRtxRedundancy(float loss);

} // namespace rova
