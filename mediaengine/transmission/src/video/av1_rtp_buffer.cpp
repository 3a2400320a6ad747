/*
 * Keeps a linear byte area with a read and a write offset, and codes numbers as LEB128. Writing
 * reserves room through av1_rtp_buffer_alloc, which moves the unread bytes to the front when the
 * end is too short, so a pointer into the area holds only until the next compaction.
 */
#include "video/av1_rtp_buffer.h"

#include <cstring>

namespace qrtp {

namespace {

constexpr uint32_t kLeb128GroupBits = 7;
constexpr uint8_t kLeb128GroupMask = 0x7F;
constexpr uint8_t kLeb128MoreBit = 0x80;
/// A longer value would not fit 64 bits, and no element comes near it.
constexpr uint32_t kMaxLeb128Bytes = 8;

} // namespace

void av1_rtp_buffer_compact(Av1RtpBuffer* buffer)
{
    if (buffer->readOffset == 0)
        return;
    const uint64_t unread = buffer->writeOffset - buffer->readOffset;
    // The old and new places can overlap, which memcpy does not allow.
    if (unread != 0)
        std::memmove(buffer->data, buffer->data + buffer->readOffset, unread);
    buffer->writeOffset = unread;
    buffer->readOffset = 0;
}

uint8_t* av1_rtp_buffer_alloc(Av1RtpBuffer* buffer, uint64_t n)
{
    if (buffer->capacity - buffer->writeOffset < n) {
        // Checked before anything moves. With capacity 100, offsets 40 and 90 and n 30, the end
        // has 10 bytes but 50 are free in all, so the 50 unread bytes move to the front and the
        // reserve starts at 50.
        if (buffer->capacity - (buffer->writeOffset - buffer->readOffset) < n)
            return nullptr;
        av1_rtp_buffer_compact(buffer);
    }
    uint8_t* reserved = buffer->data + buffer->writeOffset;
    buffer->writeOffset += n;
    return reserved;
}

int32_t av1_rtp_buffer_write(Av1RtpBuffer* buffer, const void* bytes, uint64_t n)
{
    uint8_t* reserved = av1_rtp_buffer_alloc(buffer, n);
    if (reserved == nullptr)
        return -1;
    if (n != 0)
        std::memcpy(reserved, bytes, n);
    return 0;
}

int32_t av1_rtp_buffer_read(Av1RtpBuffer* buffer, void* out, uint64_t n)
{
    if (buffer->writeOffset - buffer->readOffset < n)
        return -1;
    if (out != nullptr && n != 0)
        std::memcpy(out, buffer->data + buffer->readOffset, n);
    buffer->readOffset += n;
    return 0;
}

// 300 is coded as AC 02: the low group 2C with the more bit, then 2. The value 0 still takes one
// byte.
uint32_t av1_leb128_write(uint64_t value, uint8_t* buffer)
{
    uint32_t count = 0;
    do {
        auto group = static_cast<uint8_t>(value & kLeb128GroupMask);
        value >>= kLeb128GroupBits;
        if (value != 0)
            group |= kLeb128MoreBit;
        if (buffer != nullptr)
            buffer[count] = group;
        ++count;
    } while (value != 0);
    return count;
}

bool av1_leb128_read(const uint8_t* bytes, uint32_t length, uint32_t* position, uint64_t* value)
{
    *value = 0;
    // Eight groups shift by 49 at most. The position has moved past the bytes read even when the
    // result is false.
    for (uint32_t i = 0; i < kMaxLeb128Bytes && *position < length; ++i) {
        const uint8_t byte = bytes[(*position)++];
        *value |= static_cast<uint64_t>(byte & kLeb128GroupMask) << (i * kLeb128GroupBits);
        if ((byte & kLeb128MoreBit) == 0)
            return true;
    }
    return false;
}

uint32_t av1_floor_log2(uint64_t x)
{
    uint32_t log = 0;
    while (x >= 2) {
        x >>= 1;
        ++log;
    }
    return log;
}

} // namespace qrtp
