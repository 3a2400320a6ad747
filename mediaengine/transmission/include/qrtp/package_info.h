#pragma once

#include <cstdint>

namespace qrtp {

/// What a media package, or media shown to a packet sink, holds.
enum PackageFormat : uint32_t {
    PACKAGE_FORMAT_ENCODED_VIDEO = 6,
    PACKAGE_FORMAT_RTP = 12,
    /// A compound packet.
    PACKAGE_FORMAT_RTCP = 13,
};

/// A hint for a transport that queues.
enum PackagePriority : uint32_t {
    PACKAGE_PRIORITY_HIGHEST = 0,
    /// Audio, unless its record asks for the highest.
    PACKAGE_PRIORITY_HIGH = 1,
    PACKAGE_PRIORITY_NORMAL = 2,
};

/// What an outgoing RTP packet belongs to.
enum FrameKind : uint32_t {
    FRAME_KIND_DELTA = 0,
    FRAME_KIND_KEY = 1,
    /// Also the kind of a package that says nothing of its frame.
    FRAME_KIND_AUDIO = 10,
    FRAME_KIND_FEC = 20,
    FRAME_KIND_RTX = 21,
    FRAME_KIND_GAMESTATE = 30,
};

/// A packet's place in its frame.
struct PackageFrameInfo {
    FrameKind frameKind = FRAME_KIND_AUDIO;
    uint32_t packetCount = 0;
    /// From 0.
    uint32_t packetIndex = 0;
    /// The spatial layer.
    uint8_t did = 0;
};

} // namespace qrtp
