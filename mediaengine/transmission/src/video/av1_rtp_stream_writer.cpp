/*
 * Turns a queue of fixed 32-byte commands, with OBU bytes behind some of them, into RTP payloads.
 * The setters only append entries; what they say reaches the state when
 * av1_rtp_stream_writer_next_obu reads the entry while a payload is being built. A frame's start
 * must be queued before its references and indications, because applying the start clears both.
 * av1_rtp_stream_writer_get_pkt_payload works on a copy of the state and stores it back only when
 * it writes a payload.
 */
#include "video/av1_rtp_stream_writer.h"

#include <algorithm>
#include <cstring>

namespace qrtp {

namespace {

/// Template ids count modulo this.
constexpr uint32_t kTemplateIdModulus = 63;
/// An element may go without its size field only among the first three of a payload, as W counts to 3.
constexpr uint32_t kMaxElementsCountedByW = 3;
constexpr uint32_t kAggregationHeaderBytes = 1;

template <class Command>
int32_t Queue(Av1RtpStreamWriter* state, const Command& command)
{
    return av1_rtp_buffer_write(&state->buffer, &command, sizeof(command)) == 0 ? AV1_RTP_OK : AV1_RTP_ERR_NO_ROOM;
}

void ApplyStartOfFrame(Av1RtpStreamWriter& state, const uint8_t* entry)
{
    const auto command = Av1LoadRecord<Av1StartOfFrameCommand>(entry);
    state.rtpTimestamp = command.rtpTimestamp;
    state.frameNumber = command.frameNumber;
    state.keyPending = command.keyFrame;
    state.temporalId = command.temporalId;
    state.obuContinues = 0;
    state.firstPayload = 1;
    // References and indications belong to one frame and are cleared here, while the layer counts
    // stay until another layer command replaces them.
    state.referenceCount = 0;
    std::memset(state.decodeTargetIndications, 0, sizeof(state.decodeTargetIndications));
}

void ApplyFrameReferences(Av1RtpStreamWriter& state, const uint8_t* entry)
{
    const auto command = Av1LoadRecord<Av1FrameReferencesCommand>(entry);
    state.referenceCount = std::min<uint32_t>(command.count, kAv1MaxReferences);
    std::copy_n(command.frameNumbers, state.referenceCount, state.referencedFrameNumbers);
}

void ApplyLayerStructure(Av1RtpStreamWriter& state, const uint8_t* entry)
{
    const auto command = Av1LoadRecord<Av1LayerStructureCommand>(entry);
    state.temporalLayerCount = command.temporalLayerCount;
    state.spatialLayerCount = command.spatialLayerCount;
}

void ApplyDecodeTargetIndication(Av1RtpStreamWriter& state, const uint8_t* entry)
{
    const auto command = Av1LoadRecord<Av1DecodeTargetCommand>(entry);
    if (command.spatialId < kAv1MaxSpatialLayers && command.temporalId < kAv1MaxTemporalLayers)
        state.decodeTargetIndications[command.spatialId][command.temporalId] = command.indication;
}

void ApplyObu(Av1RtpStreamWriter& state, const uint8_t* entry)
{
    const auto command = Av1LoadRecord<Av1ObuCommand>(entry);
    state.obuBytesLeft = command.obuSize;
    state.obuFlags = command.obuFlags;
}

/// Applies queued commands until an OBU with bytes is current or fewer than an entry's bytes are unread.
void av1_rtp_stream_writer_next_obu(Av1RtpStreamWriter& state)
{
    Av1RtpBuffer& queue = state.buffer;
    // Commands are read only between OBUs: while bytes of the current OBU are left, the read
    // offset points at those bytes and not at an entry. After an OBU command it stands on the
    // OBU's first byte, where the payload builder goes on reading. An empty OBU leaves the count
    // at 0, so the loop moves on to the next entry.
    while (state.obuBytesLeft == 0 && queue.writeOffset - queue.readOffset >= kAv1CommandSize) {
        const uint8_t* entry = queue.data + queue.readOffset;
        queue.readOffset += kAv1CommandSize;
        switch (Av1LoadRecord<Av1WriterCommand>(entry).kind) {
        case AV1_COMMAND_START_OF_FRAME: ApplyStartOfFrame(state, entry); break;
        case AV1_COMMAND_FRAME_REFERENCES: ApplyFrameReferences(state, entry); break;
        case AV1_COMMAND_LAYER_STRUCTURE: ApplyLayerStructure(state, entry); break;
        case AV1_COMMAND_DECODE_TARGET_INDICATION: ApplyDecodeTargetIndication(state, entry); break;
        case AV1_COMMAND_OBU: ApplyObu(state, entry); break;
        default: break;
        }
    }
}

/// Whether the next element can leave its size out: W then counts it, so it must be the last of the payload.
bool ElementGoesWithoutSize(uint32_t elementCount, int64_t chunk, int64_t room, const Av1RtpStreamWriter& state)
{
    if (elementCount >= kMaxElementsCountedByW)
        return false;
    const bool fillsRoom = chunk == room;
    const bool endsPacket = static_cast<int64_t>(state.obuBytesLeft) < room && (state.obuFlags & kAv1ObuEndOfPacket);
    return fillsRoom || endsPacket;
}

uint8_t AggregationHeader(bool z, bool y, bool n, uint32_t elementCount, bool lastHadSize)
{
    uint8_t header = 0;
    if (z)
        header |= kAv1HeaderZ;
    if (y)
        header |= kAv1HeaderY;
    if (n)
        header |= kAv1HeaderN;
    // Two elements, the second without a size, give 0x20. When the last one has its size, W stays
    // 0, which tells the receiver that every element has a size field.
    if (elementCount <= kMaxElementsCountedByW && !lastHadSize)
        header |= static_cast<uint8_t>(elementCount << kAv1HeaderWShift);
    return header;
}

} // namespace

Av1RtpStreamWriter* av1_rtp_stream_writer_init(void* block, uint64_t blockSize)
{
    Av1RtpStreamWriter initial{};
    // With one layer of each kind until a layer command is applied, a key frame moves the template
    // id offset on by 1 + 1 * 1 = 2.
    initial.temporalLayerCount = 1;
    initial.spatialLayerCount = 1;
    return Av1PlaceState(block, blockSize, initial);
}

int32_t av1_rtp_stream_writer_start_frame(Av1RtpStreamWriter* state, uint16_t frameNumber, int keyFrame,
                                          uint32_t rtpTimestamp, uint8_t temporalId)
{
    Av1StartOfFrameCommand command;
    command.rtpTimestamp = rtpTimestamp;
    command.frameNumber = frameNumber;
    command.keyFrame = keyFrame != 0 ? 1 : 0;
    command.temporalId = temporalId;
    return Queue(state, command);
}

int32_t av1_rtp_stream_writer_set_references(Av1RtpStreamWriter* state, const uint16_t* frameNumber)
{
    Av1FrameReferencesCommand command;
    command.count = 1;
    command.frameNumbers[0] = *frameNumber;
    return Queue(state, command);
}

int32_t av1_rtp_stream_writer_set_layers(Av1RtpStreamWriter* state, uint8_t temporalLayerCount)
{
    Av1LayerStructureCommand command;
    command.temporalLayerCount = temporalLayerCount;
    command.spatialLayerCount = 1;
    return Queue(state, command);
}

int32_t av1_rtp_stream_writer_set_dti(Av1RtpStreamWriter* state, uint8_t temporalId, uint32_t indication)
{
    Av1DecodeTargetCommand command;
    command.temporalId = temporalId;
    command.spatialId = 0;
    command.indication = indication;
    return Queue(state, command);
}

int32_t av1_rtp_stream_writer_add_obu(Av1RtpStreamWriter* state, const uint8_t* data, uint64_t size, uint8_t flags)
{
    // The builder looks at the marker only after it has seen the end of packet, so a marker alone
    // would have no effect.
    if ((flags & kAv1ObuFlagsMask) == kAv1ObuMarker)
        return AV1_RTP_ERR_OBU_FLAGS;
    // Past this limit the sum below would wrap to a small number and the allocation would be too
    // short for the copy.
    if (size > UINT64_MAX - kAv1CommandSize)
        return AV1_RTP_ERR_NO_ROOM;
    uint8_t* entry = av1_rtp_buffer_alloc(&state->buffer, kAv1CommandSize + size);
    if (entry == nullptr)
        return AV1_RTP_ERR_NO_ROOM;
    Av1ObuCommand command;
    command.obuSize = size;
    command.obuFlags = flags;
    Av1StoreRecord(entry, command);
    if (size != 0)
        std::memcpy(entry + kAv1CommandSize, data, size);
    return AV1_RTP_OK;
}

int32_t av1_rtp_stream_writer_get_pkt_payload(Av1RtpStreamWriter* state, uint8_t* out, uint64_t* size, uint8_t* marker)
{
    Av1RtpStreamWriter work = *state;
    // Signed arithmetic lets a budget of 0 give a room of -1, which ends the loop at once instead
    // of wrapping.
    const auto budget = static_cast<int64_t>(static_cast<uint32_t>(*size));
    // Read before the loop, which overwrites obuContinues with each element.
    const bool continuesOnEntry = work.obuContinues != 0;
    av1_rtp_stream_writer_next_obu(work);
    *marker = 0;
    int64_t written = kAggregationHeaderBytes;
    uint32_t elementCount = 0;
    bool lastHadSize = false;

    while (work.obuBytesLeft > 0) {
        const int64_t room = budget - written;
        int64_t chunk = std::min(static_cast<int64_t>(std::min<uint64_t>(work.obuBytesLeft, INT64_MAX)), room);
        const bool withSize = !ElementGoesWithoutSize(elementCount, chunk, room, work);
        // The size field has to fit in the same room. For a fourth element with 130 bytes of room
        // and 500 left in the OBU, 130 needs two LEB128 bytes, so the chunk becomes 128 and the
        // two together fill the room. With 128 bytes of room the chunk becomes 126, whose size
        // takes one byte, and one byte stays unused.
        if (withSize && chunk > 0)
            chunk = std::min<int64_t>(chunk, room - av1_leb128_write(static_cast<uint64_t>(chunk), nullptr));
        if (chunk <= 0)
            break;

        ++elementCount;
        lastHadSize = withSize;
        if (withSize) {
            uint8_t* sizeField = out != nullptr ? out + written : nullptr;
            written += av1_leb128_write(static_cast<uint64_t>(chunk), sizeField);
        }
        av1_rtp_buffer_read(&work.buffer, out != nullptr ? out + written : nullptr, static_cast<uint64_t>(chunk));
        written += chunk;
        work.obuBytesLeft -= static_cast<uint64_t>(chunk);
        work.obuContinues = work.obuBytesLeft != 0 ? 1 : 0;

        // Bytes left over mean that this payload can take no more; the rest goes into the next
        // one, with Y set here and Z there.
        if (work.obuBytesLeft != 0)
            break;
        if (work.obuFlags & kAv1ObuEndOfPacket) {
            *marker = (work.obuFlags & kAv1ObuMarker) ? 1 : 0;
            break;
        }
        av1_rtp_stream_writer_next_obu(work);
    }

    // Commands applied to the copy are dropped with it here, so the next call reads them from the
    // queue again.
    if (elementCount == 0) {
        *size = 0;
        return AV1_RTP_OK;
    }
    // The first payload of a key frame moves the offset past the old template ids: with three
    // temporal layers and one spatial layer, 60 becomes (60 + 1 + 3) % 63 = 1.
    if (work.keyPending && work.firstPayload)
        work.templateIdOffset = static_cast<uint8_t>(
            (work.templateIdOffset + 1 + work.temporalLayerCount * work.spatialLayerCount) % kTemplateIdModulus);
    const uint8_t header =
        AggregationHeader(continuesOnEntry, work.obuContinues != 0, work.keyPending != 0, elementCount, lastHadSize);
    work.keyPending = 0;
    work.firstPayload = 0;
    if (out != nullptr) {
        out[0] = header;
        *state = work;
    }
    *size = static_cast<uint64_t>(written);
    return AV1_RTP_OK;
}

Av1RtpStreamWriter* av1_rtp_stream_writer_fork(const Av1RtpStreamWriter* state, void* block, uint64_t blockSize)
{
    return Av1ForkState(state, block, blockSize);
}

} // namespace qrtp
