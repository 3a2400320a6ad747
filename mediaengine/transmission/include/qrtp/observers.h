#pragma once

#include "qrtp/feedback.h"
#include "qrtp/network_status.h"
#include "qrtp/result.h"
#include "util/export.h"

#include <cstdint>
#include <span>

// What an engine implements to hear from a session. The session holds each by a plain pointer, until the engine
// replaces it or releases the session.

namespace qrtp {

/// Learns of key-frame requests and active speakers, on the "rtcp" thread.
class QRTP_API IRTPPayloadSpecificIndicationSink {
public:
    virtual ~IRTPPayloadSpecificIndicationSink() = default;

    /// The stream with this DID on this channel is to send a key frame.
    virtual Result OnPictureLossIndication(uint32_t channelId, uint32_t streamId,
                                           const PictureLossIndicationRecord& request) = 0;
    /// The CSIs of those who speak, from the peer's "ASNO" message. The list may be empty.
    virtual Result OnActiveSpeakerIndication(std::span<const uint32_t> /*csis*/) { return QRTP_ERR_NOERR; }
};

/// What became of a video frame at the entrance of the send buffer.
enum FrameSendDecision : uint8_t {
    /// Dropped because its priority is 15 or more.
    FRAME_DECISION_NOT_ADAPTABLE = 0,
    FRAME_DECISION_SEND = 1,
    /// Dropped for lack of bandwidth, or because a frame that it depends on was.
    FRAME_DECISION_DROP = 2,
};

struct FrameSendInfo {
    uint32_t rtpTimestamp = 0;
    /// The sent record's, in ms on qrtp::NowMs().
    uint32_t captureTick = 0;
    uint8_t did = 0;
    /// The frame's temporal layer.
    uint8_t priority = 0;
    /// In bytes.
    uint32_t mediaLength = 0;
};

/// The capacity that OnSendBufferStatus reports, with an empty buffer, after a screen share's transport reconnected.
inline constexpr uint32_t kSendBufferReconnected = 0x80000;

/// Follows the send buffers of video and screen share, so that an encoder can ease off. Called mostly on the session's
/// "smoothsend" thread, where it must not block.
class QRTP_API IRTPSendEventSink {
public:
    virtual ~IRTPSendEventSink() = default;

    /// Called for every frame. `infoSize` is the size of the record at `info`.
    virtual void OnFrameSendEvent(const StreamIdentityRecord& stream, FrameSendDecision decision, uint32_t frameBytes,
                                  const FrameSendInfo* info, uint32_t infoSize) = 0;
    virtual void OnSendBufferStatus(const StreamIdentityRecord& stream, uint32_t bufferedBytes, uint32_t frameCount,
                                    uint32_t capacityBytes) = 0;
};

/// Learns what an encoder must know of a session's configuration. Called under a lock that registration takes, so it
/// must not wait for another thread that configures the session.
class QRTP_API IRTPConfigObserver {
public:
    virtual ~IRTPConfigObserver() = default;

    /// The most payload that fits one packet. Called at registration, then by each call that changes it.
    virtual void OnMaxPayloadSizeChanged(uint16_t bytes) = 0;
    /// Whether the audio encoder should add redundancy of its own. After a failure the session says so again later.
    virtual Result OnDREDRecommendation(bool /*recommended*/) { return QRTP_ERR_NOERR; }
};

} // namespace qrtp
