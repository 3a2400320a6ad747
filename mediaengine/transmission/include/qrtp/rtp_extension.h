#pragma once

#include "util/export.h"

#include <cstdint>
#include <string>

namespace qrtp {

/// The RTP header extensions that a session can negotiate (RFC 8285), each by the URI of its media's table. Types 1,
/// 4 and 6 mean one thing in audio and game-state sessions and another in video and screen-share sessions.
enum RTPExtensionType : uint32_t {
    RTPEXT_VID = 0,
    RTPEXT_AudioLevel = 1,
    RTPEXT_FrameMarking = 1,
    RTPEXT_TOffset = 2,
    RTPEXT_Timestamp100us = 3,
    RTPEXT_NamedMediaGroup = 4,
    RTPEXT_Priority = 4,
    RTPEXT_NTP64 = 5,
    RTPEXT_CSSync = 6,
    RTPEXT_CVO = 6,
    RTPEXT_AV1 = 7,
    RTPEXT_AbsCaptureTime = 8,
    RTPEXT_AbsCaptureTimeExperimental = 9,
    RTPEXT_NamedMediaGroupList = 10,
    RTPEXT_TWCC = 11,
    RTPEXT_AbsSendTime = 12,
    /// The number of types.
    RTPEXT_MaxCount = 13,
};

/// The hosts of the extension URIs that are not URNs. Both sides of a call must use the same strings; the defaults
/// of the last three are those of the documents that define the extensions, so that those negotiate with any peer.
struct RTPExtensionUriHosts {
    /// The library's own extensions.
    std::string library = "rtp-hdrext.qrtp.example";
    /// Absolute capture time.
    std::string captureTime = "webrtc.googlesource.com";
    /// The experimental absolute capture time and the absolute send time.
    std::string experiments = "www.webrtc.org";
    /// Transport-wide sequence numbers.
    std::string transportWide = "www.ietf.org";
};

/// Changes the URIs of every media's table at once, for the sessions made afterwards: set it before creating any.
/// Any thread may call it.
QRTP_API void SetRTPExtensionUriHosts(const RTPExtensionUriHosts& hosts);
QRTP_API RTPExtensionUriHosts GetRTPExtensionUriHosts();

} // namespace qrtp
