#pragma once

// What a long call needs beside the example host engine: the heap in use, and a watch on the clear RTP headers of
// the packets on the wire, which tells whether every stream's sequence number and timestamp have wrapped.

#include "call/endpoint.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace call::endurance {

/// Whether a sanitizer runs the process, which slows a call and keeps its own heap.
bool UnderSanitizer();
/// The bytes that the process holds on its heap, from the C library's allocator or from the sanitizer's.
size_t HeapInUse();

/// Reads an RTP packet's clear header at `offset` bytes: 8 bits, 16, 32.
uint8_t ReadU8(const std::vector<uint8_t>& bytes, size_t offset);
uint16_t ReadU16(const std::vector<uint8_t>& bytes, size_t offset);
uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset);

inline constexpr size_t kRtpHeaderBytes = 12;
inline constexpr size_t kRtpSequenceOffset = 2;
inline constexpr size_t kRtpTimestampOffset = 4;
inline constexpr size_t kRtpSsrcOffset = 8;
inline constexpr uint8_t kRtpPayloadTypeMask = 0x7F;

/// Follows each SSRC seen on the wire. Any thread.
class CWrapWatch {
public:
    struct Stream {
        Medium medium = MEDIUM_AUDIO;
        uint8_t payloadType = 0;
        uint64_t packets = 0;
        uint16_t lastSequence = 0;
        uint32_t lastTimestamp = 0;
        uint32_t sequenceWraps = 0;
        uint32_t timestampWraps = 0;
    };

    void Watch(const WirePacket& packet);
    std::map<uint32_t, Stream> Streams() const;
    /// One line per stream, for a failure's message.
    std::string Describe() const;

private:
    mutable std::mutex m_mutex;
    std::map<uint32_t, Stream> m_streams;
};

} // namespace call::endurance
