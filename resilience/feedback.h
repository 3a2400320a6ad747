#pragma once

#include <cstdint>

namespace rova {

/// The state of the network, as the FEC controllers and the retransmission control are told it.
struct AdaptationFeedback {
    uint32_t rttMs = 0;
    uint32_t qdelayMs = 0;     ///< Queuing delay.
    float lossRatio = 0;       ///< 0 to 1.
    uint32_t bandwidthBps = 0; ///< Granted, in bits per second.
    uint32_t state = 0;        ///< BandwidthState bits.

    bool operator==(const AdaptationFeedback&) const = default;
};

/// How well one FEC stream protected its media, as its receiver saw it. The two counts run from the start of the
/// stream; everything else covers the time since the last report.
struct FecFeedbackReport {
    /// The loss byte that stands for losing everything.
    static constexpr uint8_t kFullLoss = 255;

    uint32_t rtpPkt = 0;    ///< Media packets received. 24 bits on the wire.
    uint8_t beforeLoss = 0; ///< Media loss before recovery.
    uint8_t afterLoss = 0;  ///< Media loss after recovery.
    uint8_t maxBurst = 0;   ///< The most packets that one block lost.
    uint8_t protect90 = 0;  ///< Repair packets per block with which 90 % of the media would have come through.
    uint32_t fecPkt = 0;    ///< FEC packets received. 23 bits on the wire.
    uint8_t fecLoss = 0;    ///< Loss of the FEC packets themselves.
    bool fecCorrupt = false;

    /// A loss byte as a fraction, 0 to 1.
    static constexpr double LossFraction(uint8_t loss) { return loss / double{kFullLoss}; }

    bool operator==(const FecFeedbackReport&) const = default;
};

/// Whether the FEC budget paid for the repair packets that were asked for.
enum FecBudgetState : uint32_t {
    FEC_BUDGET_ENOUGH = 0,
    FEC_BUDGET_FAR_SHORT = 1,
    FEC_BUDGET_SHORT = 2,
    FEC_BUDGET_SURPLUS = 3,
};

/// What the FEC encoder reports back to its controller.
struct FecEncoderStats {
    uint32_t fecRate = 0; ///< Repair bits per second.
    uint32_t max_K = 64;  ///< Source packets in the largest recent block.
    uint32_t avg_K = 8;   ///< Source packets in an average block.
    FecBudgetState state = FEC_BUDGET_ENOUGH;

    bool operator==(const FecEncoderStats&) const = default;
};

} // namespace rova
