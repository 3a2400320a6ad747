#pragma once

#include <cstdint>
#include <string_view>

namespace qmeStore {

/// The call id that names no call; nothing is found under it. 0 is an ordinary id.
inline constexpr uint32_t kNoCallId = 0xFFFFFFFF;

/// The feature toggles that the transport library reads. They are booleans unless a unit is given.
enum class QmeFeatureToggleID : uint32_t {
    /// Any of these three switches on the elimination of duplicate retransmissions.
    RtxDuplicateElimination = 26,
    RtxDuplicateEliminationAlt1 = 272,
    RtxDuplicateEliminationAlt2 = 273,

    /// Either offers the header extension that synchronises colocated sources.
    ColocatedSourceSync = 217,
    ColocatedSourceSyncAlt = 310,

    /// Hands the bandwidth controller the rollback settings below.
    RobustRollback = 231,
    SustainAtRollback = 232,
    SustainProbe = 233,
    RollupAtHold = 234,
    SustainAtDownTriggers = 235,
    SustainAtAdjustment = 236,
    /// Percent.
    ReportedEstimateMargin = 237,
    /// Percent.
    CongestionBackoffMargin = 238,
    /// Milliseconds.
    MinProbeDurationMs = 243,

    /// How many transport-wide feedback messages report each packet.
    TwccFeedbackRedundancy = 276,
    /// Writes the bandwidth estimator's packet trace to a file.
    TwccPacketTracer = 277,
    /// Lets video leave in bursts.
    TolerateBurst = 287,
    /// Chooses the map-based NACK generator over the ring-based one.
    MapBasedNackGenerator = 295,
    /// Lip sync from the absolute capture time. Read under call id 0, whatever the call.
    AbsCaptureTimeSync = 298,
};

/// The groups of the keyed media configuration.
enum class QmeConfigGroup : uint32_t {
    ScreenShare = 6,
    Resilience = 10,
};

/// A boolean of the group ScreenShare: raises the floor of the sending rate while the network holds.
inline constexpr std::string_view kEnableHigherSendingBitrate = "EnableHigherSendingBitrate";
/// An integer of the group Resilience, in milliseconds.
inline constexpr std::string_view kRtxDuplicateEliminationThreshold = "QmeRtxDuplicateEliminationThreshold";

} // namespace qmeStore
