#pragma once

// The AV1 payload module: plain functions over plain state records that live at the head of the owner's data block,
// with the byte area right behind them. The writer (av1_rtp_stream_writer.h) turns queued OBUs into RTP payloads, the
// reader (av1_rtp_stream_reader.h) turns payloads back into OBU records, after the AV1 RTP payload format with its
// aggregation header and LEB128 element sizes. No locks: each state belongs to one owner on one thread.

#include <cstdint>
#include <cstring>
#include <new>

namespace qrtp {

/// Results of the module. Every failure that changes nothing is AV1_RTP_ERR_NO_ROOM.
inline constexpr int32_t AV1_RTP_OK = 0;
/// The dependency descriptor ended before a field, or names a template that does not exist.
inline constexpr int32_t AV1_RTP_ERR_DESCRIPTOR = -100;
/// A malformed aggregation header or element size, or a continuation that the state does not expect.
inline constexpr int32_t AV1_RTP_ERR_MALFORMED = -103;
/// The block has no room; nothing was changed.
inline constexpr int32_t AV1_RTP_ERR_NO_ROOM = -104;
/// A sequence-number gap while an OBU fragment was open.
inline constexpr int32_t AV1_RTP_ERR_SEQUENCE_GAP = -105;
/// The RTP timestamp changed while an OBU fragment was open.
inline constexpr int32_t AV1_RTP_ERR_TIMESTAMP_CHANGED = -106;
/// The dependency descriptor uses a feature, or a table size, that the parser does not support.
inline constexpr int32_t AV1_RTP_ERR_UNSUPPORTED = -107;
/// OBU flags with the marker but without the end of packet.
inline constexpr int32_t AV1_RTP_ERR_OBU_FLAGS = -108;

/// The size of the block that an owner first gives a state: 2 MiB.
inline constexpr uint64_t kAv1RtpBlockSize = uint64_t{2} << 20;

/// The dependency descriptor's tables: decode-target indications by spatial and temporal layer, and the frame
/// numbers that a frame refers to.
inline constexpr uint32_t kAv1MaxSpatialLayers = 4;
inline constexpr uint32_t kAv1MaxTemporalLayers = 8;
inline constexpr uint32_t kAv1MaxReferences = 8;
using Av1DecodeTargetTable = uint32_t[kAv1MaxSpatialLayers][kAv1MaxTemporalLayers];

/// A linear byte area. Invariant: readOffset <= writeOffset <= capacity; the unread bytes lie between the offsets.
struct Av1RtpBuffer {
    uint64_t capacity;
    uint8_t* data;
    uint64_t writeOffset;
    uint64_t readOffset;
};

/// Moves the unread bytes to the front of the data area.
void av1_rtp_buffer_compact(Av1RtpBuffer* buffer);
/// `n` writable bytes at the write end, compacting when the end has too little room; null when even that is not
/// enough, and then nothing moved.
uint8_t* av1_rtp_buffer_alloc(Av1RtpBuffer* buffer, uint64_t n);
/// Reserves `n` bytes and copies `bytes` into them: 0, or -1 when there is no room.
int32_t av1_rtp_buffer_write(Av1RtpBuffer* buffer, const void* bytes, uint64_t n);
/// Consumes `n` unread bytes, copying them into `out` unless that is null: 0, or -1 when fewer are unread.
int32_t av1_rtp_buffer_read(Av1RtpBuffer* buffer, void* out, uint64_t n);

/// The bytes of `value`'s unsigned LEB128 coding, written into `buffer` when one is given.
uint32_t av1_leb128_write(uint64_t value, uint8_t* buffer);
/// Reads an unsigned LEB128 value of at most 8 bytes at `position` in the `length` bytes, and moves past it. False
/// when it runs past the end or is longer.
bool av1_leb128_read(const uint8_t* bytes, uint32_t length, uint32_t* position, uint64_t* value);
/// floor(log2 x), 0 for x below 2.
uint32_t av1_floor_log2(uint64_t x);

/// A state of type `State` (which starts with its Av1RtpBuffer `buffer`) made at the head of `block`, with the data
/// area behind it. Null when the block cannot hold the state.
template <class State>
State* Av1PlaceState(void* block, uint64_t blockSize, const State& initial)
{
    if (block == nullptr || blockSize < sizeof(State))
        return nullptr;
    auto* state = new (block) State(initial);
    state->buffer.capacity = blockSize - sizeof(State);
    state->buffer.data = reinterpret_cast<uint8_t*>(state) + sizeof(State);
    return state;
}

/// The state moved into `block`, its unread bytes copied to the front of the new data area; null when they do not
/// fit. The old block is left as it was.
template <class State>
State* Av1ForkState(const State* state, void* block, uint64_t blockSize)
{
    const uint64_t unread = state->buffer.writeOffset - state->buffer.readOffset;
    if (blockSize < sizeof(State) || unread > blockSize - sizeof(State))
        return nullptr;
    State* moved = Av1PlaceState(block, blockSize, *state);
    moved->buffer.readOffset = 0;
    moved->buffer.writeOffset = unread;
    if (unread != 0)
        std::memcpy(moved->buffer.data, state->buffer.data + state->buffer.readOffset, unread);
    return moved;
}

/// Copies a record of the queue in or out: entries follow OBUs of any length, so they are unaligned.
template <class Record>
Record Av1LoadRecord(const uint8_t* bytes)
{
    Record record;
    std::memcpy(&record, bytes, sizeof(Record));
    return record;
}

template <class Record>
void Av1StoreRecord(uint8_t* bytes, const Record& record)
{
    std::memcpy(bytes, &record, sizeof(Record));
}

} // namespace qrtp
