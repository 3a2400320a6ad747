#pragma once

#include "resilience/feedback.h"
#include "resilience/stopwatch.h"

#include <cstdint>

namespace rova {

/// Which means should carry the protection.
enum ProtectionChoice : uint32_t {
    /// From a controller that does not decide.
    PROTECTION_CHOICE_NONE = 0,
    PROTECTION_CHOICE_RTX = 1,
    PROTECTION_CHOICE_FEC = 2,
};

/// Losses are fractions, times are in seconds and rates in packets per second.
struct FecOrRtxInput {
    float loss = 0;
    float delayBudget = 0;
    uint32_t packetsInBudget = 0; ///< Sent within the delay budget, and so the length of a FEC block.
    float targetResidualLoss = 0;
    float maxFecToRtpRatio = 0;
    float nackInterval = 0;
    uint32_t mediaPacketRate = 0;
    uint32_t otherPacketRate = 0;
    uint32_t holdMs = 0; ///< How long the other choice must be the better one before it is taken.
};

/// Chooses retransmission, unless that misses the target within the delay budget and FEC would do better. Not
/// thread-safe.
class FecOrRtxDecision {
public:
    void UpdateAverages(const AdaptationFeedback& feedback);
    ProtectionChoice Decide(const FecOrRtxInput& input, uint32_t nowMs);

private:
    bool IsFecBetter(const FecOrRtxInput& input) const;

    RovaStopwatch m_sinceConfirmed;
    ProtectionChoice m_decision = PROTECTION_CHOICE_RTX;
    float m_smoothedRtt = 0; ///< Seconds.
    float m_smoothedLoss = 0;
};

} // namespace rova
