#pragma once

#include <array>
#include <cstdint>

namespace qrtp {

/// Counts beyond these are cut.
inline constexpr uint8_t kMaxTemporalLayers = 4;
inline constexpr uint8_t kMaxNorcodecVersions = 10;
inline constexpr uint8_t kMaxRequestPayloadTypes = 3;

/// Which members of a RequestCodecCapability count.
enum RequestCodecType : uint32_t {
    /// commonCodecCap.
    REQUEST_CODEC_TYPE_COMMON = 0,
    /// Those of commonCodecCap, norcodecHPCap and norcodecULPCap whose payload types are listed in payloadTypes.
    REQUEST_CODEC_TYPE_AUDIO = 1,
    REQUEST_CODEC_TYPE_H264 = 2,
    /// h264CodecCap and AV1CodecCap, whose payload types must differ.
    REQUEST_CODEC_TYPE_H264_AV1 = 3,
    /// commonCodecCap.
    REQUEST_CODEC_TYPE_GAMESTATE = 4,
};

/// What every codec capability begins with. In video the flags do not come back as they were sent: mAvatar leaves as
/// both other flags, and arrives set when either is.
struct CommonCodecCapability {
    uint8_t payloadType = 0;
    bool landscape = false;
    /// The receiver understands the video-orientation header extension.
    bool cvo = false;
    bool mAvatar = false;

    bool operator==(const CommonCodecCapability&) const = default;
};

/// Limits that travel from protocol version 3 on, and are sent for H.264 only. 0 means not given.
struct CodecOptionalParams {
    uint8_t maxRefFrames = 1;
    uint32_t maxWidth = 0;
    uint32_t maxHeight = 0;

    bool operator==(const CodecOptionalParams&) const = default;
};

struct H264CodecCapability : CommonCodecCapability {
    /// Macroblocks per second and per frame.
    uint32_t maxMBPS = 0;
    uint16_t maxFS = 0;
    /// This and the layers' values are in the engine's unit of frame rate.
    uint16_t maxFPS = 0;
    uint8_t temporalLayerCount = 0;
    std::array<uint16_t, kMaxTemporalLayers> temporalLayers{};
    CodecOptionalParams optionalParams;

    bool operator==(const H264CodecCapability&) const = default;
};

struct Av1CodecCapability : CommonCodecCapability {
    uint8_t level = 0;
    uint8_t tier = 0;
    uint16_t reserved = 0;
    /// In luma samples: per row, per column, per picture and per second.
    uint16_t maxHSize = 0;
    uint16_t maxVSize = 0;
    uint32_t maxPicSize = 0;
    uint64_t maxDecodeRate = 0;
    uint8_t temporalLayerCount = 0;
    std::array<uint16_t, kMaxTemporalLayers> temporalLayers{};
    CodecOptionalParams optionalParams;

    bool operator==(const Av1CodecCapability&) const = default;
};

struct NorcodecCodecCapability : CommonCodecCapability {
    /// How many of versionNums are filled.
    uint8_t numberVersion = 0;
    std::array<uint8_t, kMaxNorcodecVersions> versionNums{};

    bool operator==(const NorcodecCodecCapability&) const = default;
};

/// What a receiver can decode on one subsession channel. On the wire only payload types tell the codecs apart, so the
/// sender must have registered them for STREAM_OUT; one that it has not is read as H.264.
struct RequestCodecCapability {
    RequestCodecType type = REQUEST_CODEC_TYPE_COMMON;
    CommonCodecCapability commonCodecCap;
    H264CodecCapability h264CodecCap;
    Av1CodecCapability AV1CodecCap;
    NorcodecCodecCapability norcodecHPCap;
    NorcodecCodecCapability norcodecULPCap;
    /// In order of preference. Sent for audio only; filled in every received request but those for game state.
    std::array<uint8_t, kMaxRequestPayloadTypes> payloadTypes{};
    uint8_t payloadTypeCount = 0;
};

} // namespace qrtp
