#pragma once

#include "qrtp/codec.h"

#include <cstdint>

namespace qrtp {

/// What a received request needs of the session's outbound codecs: a payload type does not say which codec it names,
/// so the receiver looks up the types that it registered for sending. Thread-safe; held weakly.
class ISimulcastCodecRegistry {
public:
    virtual ~ISimulcastCodecRegistry() = default;
    /// The payload type registered for the codec; 0 when none is.
    virtual uint8_t GetPayloadTypeByCodecType(CodecType codecType) const = 0;
    /// The codec of the first registration with this payload type; CODEC_TYPE_NONE when there is none.
    virtual CodecType GetCodecTypeByPayloadType(uint8_t payloadType) const = 0;
};

/// The engine's ordinary audio codecs, and DTMF.
constexpr bool IsAudioCodec(CodecType codec)
{
    return (codec >= CODEC_TYPE_AUDIO_FIRST && codec <= CODEC_TYPE_AUDIO_LAST) || codec == CODEC_TYPE_TELEPHONE_EVENT;
}

} // namespace qrtp
