#pragma once

#include <cstdint>

namespace qrtp {

/// The media that a session carries.
enum QRTPSessionType : uint32_t {
    QRTP_SESSION_UNKNOWN = 0,
    QRTP_SESSION_AUDIO = 1,
    /// The audio that accompanies a screen share.
    QRTP_SESSION_AUDIO_SLIDE = 2,
    QRTP_SESSION_VIDEO = 3,
    QRTP_SESSION_SCREEN_SHARE = 4,
    QRTP_SESSION_GAMESTATE = 5,
};

constexpr bool IsAudioSession(QRTPSessionType type)
{
    return type == QRTP_SESSION_AUDIO || type == QRTP_SESSION_AUDIO_SLIDE;
}

/// True for screen share too.
constexpr bool IsVideoSession(QRTPSessionType type)
{
    return type == QRTP_SESSION_VIDEO || type == QRTP_SESSION_SCREEN_SHARE;
}

/// A set of directions.
enum StreamDirection : uint32_t {
    STREAM_NONE = 0,
    /// What this side sends.
    STREAM_OUT = 1,
    /// What this side receives.
    STREAM_IN = 2,
    STREAM_BOTH = STREAM_OUT | STREAM_IN,
};

/// The kind of content in a media data record. Screen-share channels take and give MEDIA_TYPE_VIDEO.
enum MediaType : uint32_t {
    MEDIA_TYPE_UNKNOWN = 0,
    MEDIA_TYPE_AUDIO = 1,
    MEDIA_TYPE_VIDEO = 2,
    MEDIA_TYPE_SCREEN_SHARE = 3,
    MEDIA_TYPE_GAMESTATE = 4,
};

/// The link under a session, as learnt from its media transport. FEC and retransmission run only over UDP.
enum TransportType : uint32_t {
    TRANSPORT_TYPE_UDP = 0,
    TRANSPORT_TYPE_TCP = 1,
    TRANSPORT_TYPE_UNKNOWN = 2,
};

/// The kind of node that an endpoint or server names itself in end-to-end-delay reports.
enum QmeClientType : uint32_t {
    QME_CLIENT_UNKNOWN = 0,
    QME_CLIENT_WINDOWS = 1,
    QME_CLIENT_MAC = 2,
    QME_CLIENT_ANDROID = 3,
    QME_CLIENT_IOS = 4,
    QME_CLIENT_LINUX = 5,
    DEVICE_CLIENT = 64,
    VELDA_ON_PREMISES = 128,
    VELDA_CLOUD = 129,
    KORRIN_ON_PREMISES = 130,
    KORRIN_CLOUD = 131,
    EDGE = 132,
};

/// The most contributing sources that an RTP packet names (RFC 3550).
inline constexpr uint32_t kMaxCsrcCount = 15;

/// No capture source identifier (CSI). A channel writes its CSI into its packets as their contributing source.
inline constexpr uint32_t kInvalidCsi = 0xFFFFFFFF;

/// The size of a buffer that takes any CNAME with its terminating zero.
inline constexpr uint32_t kCNameBufferSize = 256;

/// A resolution word holds a picture's width in its high 16 bits and its height in the low ones. This one names none.
inline constexpr uint32_t kNoResolution = 0xFFFFFFFF;

constexpr uint32_t MakeResolution(uint16_t width, uint16_t height)
{
    return uint32_t{width} << 16 | height;
}

constexpr uint16_t ResolutionWidth(uint32_t resolution)
{
    return static_cast<uint16_t>(resolution >> 16);
}

constexpr uint16_t ResolutionHeight(uint32_t resolution)
{
    return static_cast<uint16_t>(resolution);
}

} // namespace qrtp
