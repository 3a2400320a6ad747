#pragma once

#include "qos/audio_config.h"
#include "qrtp/result.h"
#include "util/export.h"

#include <cstdint>

namespace qrtp {

enum BandwidthQueryKind : uint32_t {
    /// The most that the session's sources would send.
    QUERY_MAX_BW = 0,
    /// The least on which they can run.
    QUERY_MIN_BW = 1,
    /// Audio sessions: fill the configuration. The answer is not read.
    QUERY_ADAPTIVE_AUDIO_BW_CONFIG = 2,
    /// The most that has been subscribed to.
    QUERY_MAX_SUBSCRIBED_BW = 3,
};

/// Tells the bandwidth controller what a session needs. Asked before every decision, mostly on the "rtcp" thread.
class QRTP_API IMediaSessionFilter {
public:
    virtual ~IMediaSessionFilter() = default;

    /// Answers in payload bytes per second; neither pointer is null. Under loss FEC takes up to half of a session's
    /// bandwidth, so a source that is to keep its rate answers twice that rate as its maximum.
    virtual Result BandwidthFilterQuery(BandwidthQueryKind kind, uint32_t* answer,
                                        qqos::AdaptiveAudioBWConfig* audioConfig) = 0;
};

/// A set of the halves of QoS.
enum QoSSide : uint32_t {
    QOS_SIDE_NONE = 0,
    /// Control what this side sends, from the peer's feedback.
    QOS_SIDE_SENDING = 1,
    /// Give the peer feedback on what arrives.
    QOS_SIDE_RECEIVING = 2,
    QOS_SIDE_BOTH = QOS_SIDE_SENDING | QOS_SIDE_RECEIVING,
};

/// The argument of EnableQoS. The texts are copied during the call.
struct QoSEnableParams {
    /// Required for the sending side and with receiveSide. It must live until DisableQoS or the session's end.
    IMediaSessionFilter* mediaSessionFilter = nullptr;
    /// Passed unread to the bandwidth controller, as are controllerValue and registrationFlag.
    bool contactFlag = false;
    uint32_t controllerValue = 0;
    /// The key of the QoS group; required, and read up to 256 bytes. Sessions with one key share one bandwidth, so give
    /// each network path its own.
    const uint8_t* peerId = nullptr;
    uint32_t peerIdLength = 0;
    /// An optional label.
    const char* secondaryName = nullptr;
    uint32_t secondaryNameLength = 0;
    QoSSide sideFlags = QOS_SIDE_BOTH;
    /// Exchange "ROVA" network feedback, which needs the "timestamp#100us" header extension. The peer's report blocks
    /// then no longer steer the bandwidth, so leave this off with a standard peer.
    bool createFeedbackGenerator = false;
    /// Set up a second controller, which estimates what this side can receive. Its decisions become TMMBR messages or
    /// calls of OnReceiveBandwidthChanged. Use it with QOS_SIDE_RECEIVING, after the ordinary EnableQoS.
    bool receiveSide = false;
    bool registrationFlag = false;
    /// Selects feature toggles in the configuration store.
    uint32_t callId = 0;
    /// Exchange transport-wide congestion-control feedback, which needs its two header extensions.
    bool twcc = false;
};

/// Switches a session's bandwidth estimation and control.
class QRTP_API IQoSControl {
public:
    /// Call it after SetMediaTransport. QRTP_ERR_REFUSED in a session without RTCP.
    virtual Result EnableQoS(const QoSEnableParams* params) = 0;
    /// Returns to the initial bandwidth. It waits for running callbacks, so hold no lock that one of them takes.
    virtual Result DisableQoS() = 0;
    /// The ordinary or the receive-side controller forgets what it has measured of this session.
    virtual Result ResetQoS(bool receiveSide) = 0;
    /// That controller starts its estimate anew.
    virtual Result RestartQoS(bool receiveSide) = 0;

protected:
    virtual ~IQoSControl() = default;
};

} // namespace qrtp
