#pragma once

#include "base/vid_list.h"
#include "qrtp/media_data.h"

#include <cstdint>

namespace qrtp {

/// What all the packets of one outgoing frame have in common. The stream fills it from the frame's first media data
/// record, whose fields of the same names it copies, and gets it back with each packet in its output stage.
struct OutputFrameInfo {
    static constexpr uint32_t kUnset = 0xFFFFFFFF;
    static constexpr uint8_t kUnsetByte = 0xFF;

    MediaType type = MEDIA_TYPE_VIDEO; ///< Game state has MEDIA_TYPE_AUDIO.
    uint32_t captureTick = kUnset;     ///< Ms.
    uint32_t rtpTimestamp = 0;
    CodecType codecType = CODEC_TYPE_NONE;
    uint32_t clockRate = 0; ///< Hz.
    uint8_t payloadType = kUnsetByte;
    bool marker = false;
    uint32_t channelId = kUnset;
    uint32_t csi = kInvalidCsi;
    CVidList vids;

    // Video.
    uint8_t frameMarking = 0;
    uint8_t temporalSwitch = kUnsetByte;
    uint8_t keyFrame = kUnsetByte;
    uint8_t did = kUnsetByte;
    uint8_t tid = kUnsetByte; ///< Also the frame's priority; 0 is the base layer.
    uint8_t maxTid = kUnsetByte;
    uint8_t maxDid = kUnsetByte;
    uint32_t resolution = kNoResolution;
    bool orientationPresent = false;
    uint8_t orientation = 0;

    // Audio.
    bool voiceActive = false;
    uint8_t audioLevel = 0; ///< -dBov, 7 bits.
    uint8_t namedMediaGroup = 0;
    ColocatedSourceSyncInfo colocatedSync;

    bool IsKeyFrame() const { return keyFrame == 1; }
    /// The temporal layer of video, and 0 for other media.
    uint8_t Priority() const { return type == MEDIA_TYPE_VIDEO || type == MEDIA_TYPE_SCREEN_SHARE ? tid : 0; }
};

} // namespace qrtp
