#pragma once

#include <cstdint>

namespace qrtp {

/// The engine's number for a codec, which RegisterCodecInfo ties to an RTP payload type. Any number will do for a
/// payload that the library only carries; those below have a meaning for it.
using CodecType = uint32_t;

inline constexpr CodecType CODEC_TYPE_UNKNOWN = 0;
/// The engine's ordinary audio codecs take the numbers from first to last.
inline constexpr CodecType CODEC_TYPE_AUDIO_FIRST = 1;
inline constexpr CodecType CODEC_TYPE_AUDIO_LAST = 9;
/// The two audio codecs whose versions a simulcast request lists.
inline constexpr CodecType CODEC_TYPE_NORCODEC_HP = 10;
inline constexpr CodecType CODEC_TYPE_NORCODEC_ULP = 11;
/// DTMF (RFC 4733).
inline constexpr CodecType CODEC_TYPE_TELEPHONE_EVENT = 50;
/// H.264 (RFC 6184). The two numbers are packetized alike, so an engine can negotiate two payload types.
inline constexpr CodecType CODEC_TYPE_H264 = 100;
inline constexpr CodecType CODEC_TYPE_H264_ALTERNATE = 101;
inline constexpr CodecType CODEC_TYPE_AV1 = 104;
/// Retransmission and FEC packets. Register these before RegisterRTXInfo and RegisterFECInfo.
inline constexpr CodecType CODEC_TYPE_RTX = 125;
inline constexpr CodecType CODEC_TYPE_FEC = 126;
inline constexpr CodecType CODEC_TYPE_NONE = 0xFFFFFFFF;

constexpr bool IsH264Codec(CodecType codec)
{
    return codec == CODEC_TYPE_H264 || codec == CODEC_TYPE_H264_ALTERNATE;
}

/// A codec as negotiated for one direction.
struct CodecInfo {
    CodecType codecType = CODEC_TYPE_UNKNOWN;
    uint8_t payloadType = 0;
    /// Of the RTP timestamps, in Hz.
    uint32_t clockRate = 0;

    bool operator==(const CodecInfo&) const = default;
};

/// The codec in which media leaves for one VID: the identifier by which a receiver asked for a simulcast stream.
struct VIDCodecInfo {
    CodecInfo codec;
    uint8_t vid = 0;
};

/// How video is cut into packets; the numbers are those of RFC 6184.
enum PacketizationMode : uint32_t {
    /// One record per packet, however large. AV1 cannot be sent.
    PACKETIZATION_MODE_SINGLE_UNIT = 0,
    /// Large units are fragmented and small ones aggregated.
    PACKETIZATION_MODE_NON_INTERLEAVED = 1,
};

} // namespace qrtp
