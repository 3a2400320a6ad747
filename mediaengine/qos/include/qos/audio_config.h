#pragma once

#include <array>
#include <cstdint>

namespace qqos {

/// How an audio source adapts to its bandwidth. The engine fills it for the bandwidth controller.
struct AdaptiveAudioBWConfig {
    /// The only field that a session reads: when set, it allows for more overhead on each audio packet.
    bool enabled = true;
    /// The engine's own; passed on unread.
    uint8_t mode = 0;
    /// The steps between which the source moves, lowest first, and the engine's setting for each.
    std::array<uint32_t, 3> bandwidthLevels{26000, 60000, 85000};
    std::array<uint32_t, 3> levelSettings{1, 4, 4};

    bool operator==(const AdaptiveAudioBWConfig&) const = default;
};

/// When to recommend that the audio encoder add redundancy of its own (DRED).
struct DredRecommendationConfig {
    bool enabled = false;
    /// A report is lossy from this loss ratio on, 0 to 1.
    float lossThreshold = 0.3F;
    /// In seconds.
    float windowLength = 30.0F;
    /// Lossy reports within the window that lead to the recommendation.
    uint32_t minLossyReports = 5;

    bool operator==(const DredRecommendationConfig&) const = default;
};

} // namespace qqos
