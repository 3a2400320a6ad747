#pragma once

// The sending half of the AV1 payload module. An owner queues the OBUs of a temporal unit with commands that describe
// the frame, then pulls RTP payloads of at most a budget out of the writer until none is left. Every OBU is opaque:
// its header is not read, its size field is neither removed nor added, and temporal delimiters go out as they came.

#include "video/av1_rtp_buffer.h"

#include <cstdint>

namespace qrtp {

/// Bits of an OBU's flags.
inline constexpr uint8_t kAv1ObuEndOfPacket = 0x01; ///< No later OBU may share the payload with this one's last byte.
inline constexpr uint8_t kAv1ObuMarker = 0x02;      ///< This OBU ends the temporal unit.
inline constexpr uint8_t kAv1ObuFlagsMask = kAv1ObuEndOfPacket | kAv1ObuMarker;

/// The bits of the aggregation header.
inline constexpr uint8_t kAv1HeaderZ = 0x80; ///< The first element continues an OBU.
inline constexpr uint8_t kAv1HeaderY = 0x40; ///< The last element is continued in the next payload.
inline constexpr uint8_t kAv1HeaderN = 0x08; ///< The first payload of a coded video sequence.
inline constexpr uint32_t kAv1HeaderWShift = 4;
inline constexpr uint8_t kAv1HeaderWMask = 0x03; ///< W, after the shift: elements, the last without a size; 0 none.

/// Decode-target indications.
enum Av1DecodeTargetIndication : uint32_t {
    AV1_DTI_NOT_PRESENT = 0,
    AV1_DTI_DISCARDABLE = 1,
    AV1_DTI_SWITCH = 2,
    AV1_DTI_REQUIRED = 3,
};

enum Av1WriterCommandKind : uint32_t {
    AV1_COMMAND_START_OF_FRAME = 0,
    AV1_COMMAND_FRAME_REFERENCES = 1,
    AV1_COMMAND_LAYER_STRUCTURE = 2,
    AV1_COMMAND_DECODE_TARGET_INDICATION = 3,
    AV1_COMMAND_OBU = 4,
};

/// A queue entry: the kind and its fields, as one of the records below. An OBU entry is followed by the OBU's bytes.
/// Entries of an unknown kind are consumed and ignored.
struct Av1WriterCommand {
    uint32_t kind;
    uint8_t fields[28];
};
inline constexpr uint64_t kAv1CommandSize = 32;
static_assert(sizeof(Av1WriterCommand) == kAv1CommandSize);

struct Av1StartOfFrameCommand {
    uint32_t kind = AV1_COMMAND_START_OF_FRAME;
    uint32_t rtpTimestamp = 0;
    uint16_t frameNumber = 0;
    uint8_t keyFrame = 0; ///< 0 or 1.
    uint8_t temporalId = 0;
    uint8_t reserved = 0;
    uint8_t padding[19] = {};
};

struct Av1FrameReferencesCommand {
    /// The most frame numbers that an entry holds.
    static constexpr uint16_t kCapacity = 13;

    uint32_t kind = AV1_COMMAND_FRAME_REFERENCES;
    uint16_t count = 0;
    uint16_t frameNumbers[kCapacity] = {};
};

struct Av1LayerStructureCommand {
    uint32_t kind = AV1_COMMAND_LAYER_STRUCTURE;
    uint8_t temporalLayerCount = 1;
    uint8_t spatialLayerCount = 1;
    uint8_t padding[26] = {};
};

struct Av1DecodeTargetCommand {
    uint32_t kind = AV1_COMMAND_DECODE_TARGET_INDICATION;
    uint8_t temporalId = 0;
    uint8_t spatialId = 0;
    uint32_t indication = AV1_DTI_NOT_PRESENT;
    uint8_t padding[20] = {};
};

struct Av1ObuCommand {
    uint32_t kind = AV1_COMMAND_OBU;
    uint64_t obuSize = 0;
    uint8_t obuFlags = 0;
    uint8_t padding[15] = {};
};

static_assert(sizeof(Av1StartOfFrameCommand) == kAv1CommandSize &&
              sizeof(Av1FrameReferencesCommand) == kAv1CommandSize &&
              sizeof(Av1LayerStructureCommand) == kAv1CommandSize &&
              sizeof(Av1DecodeTargetCommand) == kAv1CommandSize && sizeof(Av1ObuCommand) == kAv1CommandSize);

/// The writer state, at the head of its block; the queue of commands and OBUs follows it.
struct Av1RtpStreamWriter {
    Av1RtpBuffer buffer;
    uint8_t obuContinues;  ///< The last payload ended inside an OBU; the next one carries Z.
    uint8_t keyPending;    ///< A key frame began and no payload has gone out since; the next one carries N.
    uint16_t frameNumber;  ///< From the last start of frame.
    uint8_t firstPayload;  ///< Set by a start of frame, cleared by every payload.
    uint32_t rtpTimestamp; ///< From the last start of frame.
    uint32_t referenceCount;
    uint16_t referencedFrameNumbers[kAv1MaxReferences];
    Av1DecodeTargetTable decodeTargetIndications; ///< [spatial id][temporal id]; zeroed by a start of frame.
    uint32_t temporalLayerCount;
    uint32_t spatialLayerCount;
    uint8_t temporalId;
    /// 0 to 62: the template id offset that a dependency descriptor of the current frame would carry.
    uint8_t templateIdOffset;
    uint64_t obuBytesLeft; ///< Of the current OBU, not yet in a payload.
    uint8_t obuFlags;      ///< Of the current OBU.
};

/// The writer at the head of `block`, which holds `blockSize` bytes (8-aligned); null when it cannot hold the state.
Av1RtpStreamWriter* av1_rtp_stream_writer_init(void* block, uint64_t blockSize = kAv1RtpBlockSize);

/// The queue operations give 0, or AV1_RTP_ERR_NO_ROOM having queued nothing.
int32_t av1_rtp_stream_writer_start_frame(Av1RtpStreamWriter* state, uint16_t frameNumber, int keyFrame,
                                          uint32_t rtpTimestamp, uint8_t temporalId);
/// One referenced frame number.
int32_t av1_rtp_stream_writer_set_references(Av1RtpStreamWriter* state, const uint16_t* frameNumber);
/// One spatial layer.
int32_t av1_rtp_stream_writer_set_layers(Av1RtpStreamWriter* state, uint8_t temporalLayerCount);
/// For spatial layer 0. An indication outside the table is ignored when it is applied.
int32_t av1_rtp_stream_writer_set_dti(Av1RtpStreamWriter* state, uint8_t temporalId, uint32_t indication);
/// Queues an OBU of `size` bytes. AV1_RTP_ERR_OBU_FLAGS for the marker without the end of packet.
int32_t av1_rtp_stream_writer_add_obu(Av1RtpStreamWriter* state, const uint8_t* data, uint64_t size, uint8_t flags);

/// Builds the next payload into `out`. On entry `size` is the budget (its low 32 bits); on return the payload's
/// length, 0 when nothing is queued or the budget is too small. `marker` is 1 for the payload that ends the temporal
/// unit. With `out` null it only measures and leaves the state as it was. Always 0.
int32_t av1_rtp_stream_writer_get_pkt_payload(Av1RtpStreamWriter* state, uint8_t* out, uint64_t* size, uint8_t* marker);

/// The state moved into `block`, or null when its queue does not fit; the old block is left as it was.
Av1RtpStreamWriter* av1_rtp_stream_writer_fork(const Av1RtpStreamWriter* state, void* block, uint64_t blockSize);

} // namespace qrtp
