#pragma once

#include "qrtp/codec.h"
#include "qrtp/types.h"

#include <cstddef>
#include <cstdint>
#include <span>

class CCmDataBlock;

namespace qrtp {

/// Why a received video frame was handed on. Only a complete frame has all its units.
enum FramePopCause : uint32_t {
    FRAME_POP_COMPLETE = 0,
    FRAME_POP_TIMEOUT = 1,
    /// Too many frames were waiting.
    FRAME_POP_OVERFLOW = 2,
    /// A newer frame was handed on.
    FRAME_POP_PUSHED = 3,
};

/// Bits of MediaDataRecord::obuFlags. A temporal unit's last OBU has both; the marker alone is refused.
enum ObuFlags : uint32_t {
    /// No later OBU may share the packet that carries this one's last byte.
    OBU_FLAG_END_OF_PACKET = 1,
    /// This OBU ends the temporal unit.
    OBU_FLAG_MARKER = 2,
};

/// What an audio source tells the others in its room so that one of them leads (the "cssync" header extension).
struct ColocatedSourceSyncInfo {
    /// Nothing is sent while this is false.
    bool valid = false;
    /// 7 bits.
    uint8_t groupId = 0;
    bool leader = false;
    /// 7 bits.
    uint8_t audioQuality = 0;
    bool remoteActivity = false;
    /// The next two fields are present.
    bool wallClockSet = false;
    uint8_t tokenSequence = 0;
    /// Since the token was received, in units of 4 ms.
    uint8_t timeSinceRecv4ms = 0;
    bool hasExtraData = false;
    /// The engine's own; carried unread.
    uint32_t extraData = 0;

    bool operator==(const ColocatedSourceSyncInfo&) const = default;
};

/// The bytes that an audio record has where a video record has its resolution.
struct AudioMarks {
    static constexpr uint8_t kVoiceActiveBit = 0x80;
    static constexpr uint8_t kLevelMask = 0x7F;

    /// As in RFC 6464: voice activity in the top bit, the level in -dBov below it.
    uint8_t voiceAndLevel;
    /// Received: the opposite of MediaDataRecord::retransmitted.
    bool firstTransmission;

    constexpr bool VoiceActive() const { return (voiceAndLevel & kVoiceActiveBit) != 0; }
    constexpr uint8_t Level() const { return voiceAndLevel & kLevelMask; }
    constexpr void SetLevel(bool voiceActive, uint8_t level)
    {
        voiceAndLevel = static_cast<uint8_t>((voiceActive ? kVoiceActiveBit : 0) | (level & kLevelMask));
    }
};

/// One piece of encoded media on its way to or from a channel: an audio or game-state packet's payload, one H.264 NAL
/// unit without its start code, or one AV1 OBU.
///
/// The record is plain and owns nothing. The library keeps no pointer into a record that it is sent, except that it
/// may share the data block. A received record and all that it points at are valid only during the call that brings
/// it. Fields marked "sent" are read only from records to send; those marked "received" are only written.
struct MediaDataRecord {
    /// Must match the channel when sent. Received game state has MEDIA_TYPE_AUDIO.
    MediaType type = MEDIA_TYPE_UNKNOWN;
    /// When the media was captured, in ms. Sent: on the library's millisecond clock, qrtp::NowMs() (util/now.h,
    /// which qrtp/qrtp.h includes). Received: on the sender's.
    uint32_t captureTick = 0;
    /// Shared by the records of one frame and by no others. A game-state channel derives it from the capture tick.
    uint32_t rtpTimestamp = 0;
    /// Received: the sender's clock is known, so captureTick has a meaning.
    bool captureTickValid = false;
    CodecType codecType = CODEC_TYPE_UNKNOWN;
    /// Video: the record ends its frame. Audio: it begins a talk spurt.
    bool marker = false;

    /// Bytes at `data`.
    uint32_t size = 0;
    const uint8_t* data = nullptr;
    /// The block that holds the content, or null. Video is sent later from a block that is given, without a copy, and
    /// a content cipher encrypts inside it, so do not use that block again.
    CCmDataBlock* dataBlock = nullptr;

    /// Received.
    uint32_t ssrc = 0;
    /// Received: at most kMaxCsrcCount contributing sources.
    uint8_t csrcCount = 0;
    const uint32_t* csrcArray = nullptr;
    /// The simulcast requests that this media answers. Required once the VID header extension is registered.
    uint8_t vidCount = 0;
    const uint8_t* vidArray = nullptr;

    /// Received video.
    FramePopCause popCause = FRAME_POP_COMPLETE;
    /// Received: the local clock less the sender's, in ms.
    int64_t ntpDeltaMs = 0;
    /// Received: from the absolute-capture-time header extension, else 0.
    uint64_t absCaptureTime = 0;

    // The engine's tags on sent video mean nothing to the library and do not reach the peer. They come back in
    // SentMediaInfo, and NAL units share a packet only when their tags are equal.
    union {
        uint32_t engineSourceTag = 0;
        /// Received audio: the packet's RTP sequence number.
        uint16_t sequence;
    };
    union {
        uint32_t engineFrameTag = 0;
        /// Received audio: when the packet arrived, in ms on qrtp::NowMs().
        uint32_t receiveTick;
    };
    /// One more tag. Received audio has 0.
    uint8_t engineFlags = 0;
    /// Received audio: the packet came by retransmission.
    bool retransmitted = false;
    /// Sent audio: the package gets PACKAGE_PRIORITY_HIGHEST in place of PACKAGE_PRIORITY_HIGH.
    bool highestPriority = false;
    /// Received audio: the packet carried an audio level.
    bool audioLevelPresent = false;
    union {
        /// Sent video: MakeResolution's word, or kNoResolution (the default). Each resolution leaves under an SSRC of
        /// its own; without one, the first VID or else the DID tells the streams apart.
        uint32_t resolution = kNoResolution;
        /// Sent audio: set it. Left at the default, the packets say no voice at the lowest level, -127 dBov.
        AudioMarks audio;
    };
    /// One more tag.
    uint32_t engineLayerTag = 0;

    // The frame-marking header extension carries frameMarking, startFlag, longDelay, tid and keyFrame, from its top
    // bit down, in 1, 1, 1, 2 and 3 bits.
    /// Received video: the packet had that extension.
    bool frameMarkingPresent = false;
    /// Video: a flag of the engine's that every packet of the frame carries.
    uint8_t frameMarking = 0;
    /// Video: a flag that only the frame's first packet carries, and only when that is a fragment.
    uint8_t startFlag = 0;
    /// Sent AV1: ObuFlags.
    uint32_t obuFlags = 0;
    /// Received video: the sender retransmits for a long time, as a screen share does.
    uint8_t longDelay = 0;
    /// Sent video: a receiver may switch up to this temporal layer here.
    uint8_t temporalSwitch = 0;
    /// Video: 1 in every record of a key frame.
    uint8_t keyFrame = 0;
    /// Sent video: the spatial layer, at most maxDid.
    uint8_t did = 0;
    /// Video: the temporal layer, at most maxTid. It is also the frame's priority: higher layers are dropped first.
    uint8_t tid = 0;
    uint8_t maxTid = 0;
    uint8_t maxDid = 0;
    /// Received video: the packet had the video-orientation header extension, with this value. It is never sent.
    bool orientationPresent = false;
    uint8_t orientation = 0;
    /// Received video: no more of this frame will come, even when the frame is incomplete and has no marker.
    bool lastUnit = false;
    /// Sent AV1: the frame's number and that of the frame it refers to.
    uint16_t frameNumber = 0;
    uint16_t referencedFrameNumber = 0;

    /// Sent audio: the named media group, 0 for none.
    uint8_t namedMediaGroup = 0;
    /// Sent audio.
    ColocatedSourceSyncInfo colocatedSync;

    std::span<const uint8_t> Content() const { return {data, data ? size : size_t{0}}; }
    std::span<const uint32_t> Csrcs() const { return {csrcArray, csrcArray ? csrcCount : size_t{0}}; }
    std::span<const uint8_t> Vids() const { return {vidArray, vidArray ? vidCount : size_t{0}}; }
};

/// The packets from which a received record was made.
struct PacketRange {
    uint32_t firstSequence = 0;
    uint32_t packetCount = 0;
};

/// The state of the network that comes with a received record. About once a second all fields are filled; in between
/// they are 0, except rtxReceiving.
struct TimeSyncInfo {
    /// The worst of the last complete second, 0 to 1.
    float sendLossRatio = 0;
    float recvLossRatio = 0;
    /// The session asks for lost packets again, so a gap may yet be filled.
    bool rtxReceiving = false;
    /// The worst of the last complete second.
    uint32_t rttMs = 0;
    /// When these values were taken, in ms on qrtp::NowMs().
    uint32_t tick = 0;
};

/// Describes a video record to IRTPRecvPacketSink::OnSentMediaData. Fields are those of MediaDataRecord.
struct SentMediaInfo {
    CodecType codecType = CODEC_TYPE_UNKNOWN;
    /// When the record was handed to the channel, in ms on qrtp::NowMs().
    uint64_t nowMs = 0;
    uint64_t rtpTimestamp = 0;
    bool marker = false;
    uint8_t reserved[11] = {};
    uint32_t engineSourceTag = 0;
    uint32_t engineFrameTag = 0;
    uint8_t engineFlags = 0;
    uint32_t engineLayerTag = 0;
    uint8_t frameMarking = 0;
    uint8_t startFlag = 0;
    uint8_t temporalSwitch = 0;
    uint8_t keyFrame = 0;
    uint8_t did = 0;
    uint8_t tid = 0;
    uint8_t maxTid = 0;
};

} // namespace qrtp
