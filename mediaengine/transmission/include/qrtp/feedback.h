#pragma once

#include "qrtp/types.h"

#include <array>
#include <cstdint>

namespace qrtp {

/// A request for a key frame: the peer's PLI, FIR or MSync message, or the local pacer's after it dropped a frame that
/// others depend on.
struct PictureLossIndicationRecord {
    /// The request is the local pacer's. Nothing of the stream leaves until a key frame does, so serve it at once.
    bool instant = false;
    /// The request is a full intra request (RFC 5104).
    bool bFir = false;
    /// MSync: the request's M bit.
    bool bMandatory = false;
    /// MSync: the timestamp that the request names.
    uint32_t rtpTimestamp = 0;
    /// Of the stream concerned.
    uint32_t resolution = kNoResolution;
};

/// Where a viewer of stereo video looks. The words are the engine's own and are sent unread, in an "EyeP" message.
struct TrivueEyePosition {
    std::array<uint32_t, 7> words{};
};

/// The blocks that a session adds to its reports in an RTCP XR packet (RFC 3611).
struct RTCPXRConfig {
    /// Receiver reference time, by which a session that only receives learns the round trip.
    bool rcvrRtt = false;
    /// VoIP metrics, in audio sessions. Set it before the channels are created.
    bool voipMetrics = false;
};

/// The VoIP metrics of RFC 3611, section 4.7, in host byte order. Rates and densities are in 256ths. The library fills
/// the loss rate, the densities, the durations and the round trip; the rest is the engine's.
struct VoIPMetricsRecord {
    uint8_t lossRate = 0;
    uint8_t discardRate = 0;
    uint8_t burstDensity = 0;
    uint8_t gapDensity = 0;
    uint16_t burstDurationMs = 0;
    uint16_t gapDurationMs = 0;
    uint16_t roundTripDelayMs = 0;
    uint16_t endSystemDelayMs = 0;
    uint8_t signalLevel = 0;
    uint8_t noiseLevel = 0;
    uint8_t residualEchoReturnLoss = 0;
    uint8_t gmin = 16;
    uint8_t rFactor = 0;
    uint8_t externalRFactor = 0;
    uint8_t mosLq = 0;
    uint8_t mosCq = 0;
    uint8_t receiverConfig = 0;
    uint8_t reserved = 0;
    uint16_t jitterBufferNominalMs = 0;
    uint16_t jitterBufferMaxMs = 0;
    uint16_t jitterBufferAbsMaxMs = 0;

    bool operator==(const VoIPMetricsRecord&) const = default;
};

/// One node on the way from a media source, as an end-to-end-delay report lists it.
struct RTCPFeedbackE2EDHop {
    /// Time spent inside the node.
    uint16_t traversalDelayMs = 0;
    uint16_t roundTripTimeMs = 0;
    /// A QmeClientType.
    int32_t nodeType = 0;
    int32_t crossRegionFlag = 0;
    /// Padded with zeros; not terminated when all six characters are used.
    std::array<char, 6> location{};

    bool operator==(const RTCPFeedbackE2EDHop&) const = default;
};

} // namespace qrtp
