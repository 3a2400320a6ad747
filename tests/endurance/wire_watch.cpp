/*
 * Gives a long test call two measurements: the heap bytes in use, and a record for each SSRC built
 * from the RTP headers on the wire. CWrapWatch::Watch updates the map under the mutex, and Streams
 * copies it out under the same lock. Describe formats such a copy, so the mutex is free while the
 * text is built.
 */
#include "endurance/wire_watch.h"

#include <malloc.h>
#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QRTP_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QRTP_TEST_SANITIZED 1
#endif
#ifdef QRTP_TEST_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace call::endurance {
namespace {

/// A number passes from the top quarter of its range to the bottom one: it wrapped, even among reordered packets.
template <class Number>
bool Wrapped(Number last, Number next)
{
    // For 16 bits a quarter is 16384: 65534 followed by 3 counts as a wrap, but 40000 followed by
    // 5 does not, since 40000 is below 49152.
    constexpr auto kQuarter = static_cast<Number>(Number(~Number{0}) / 4 + 1);
    return last >= Number(3 * kQuarter) && next < kQuarter;
}

} // namespace

bool UnderSanitizer()
{
#ifdef QRTP_TEST_SANITIZED
    return true;
#else
    return false;
#endif
}

size_t HeapInUse()
{
#ifdef QRTP_TEST_SANITIZED
    // The sanitizer's allocator stands in for the C library's and counts what the program holds.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // glibc counts the blocks that malloc maps directly in hblkhd alone, so without it large
    // allocations would be left out.
    return info.uordblks + info.hblkhd;
#endif
}

uint8_t ReadU8(const std::vector<uint8_t>& bytes, size_t offset)
{
    return bytes[offset];
}

uint16_t ReadU16(const std::vector<uint8_t>& bytes, size_t offset)
{
    // Neither index is checked here. Watch first requires 12 bytes, which covers the SSRC in bytes
    // 8 to 11.
    return static_cast<uint16_t>(bytes[offset] << 8U | bytes[offset + 1]);
}

uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset)
{
    return uint32_t{ReadU16(bytes, offset)} << 16U | ReadU16(bytes, offset + 2);
}

void CWrapWatch::Watch(const WirePacket& packet)
{
    if (packet.rtcp || packet.bytes.size() < kRtpHeaderBytes)
        return;
    const uint16_t sequence = ReadU16(packet.bytes, kRtpSequenceOffset);
    const uint32_t timestamp = ReadU32(packet.bytes, kRtpTimestampOffset);
    const std::scoped_lock lock(m_mutex);
    Stream& stream = m_streams[ReadU32(packet.bytes, kRtpSsrcOffset)];
    // A new entry holds 0 packets, so the first one has no predecessor to compare with and sets
    // the medium and payload type instead.
    if (stream.packets++ == 0) {
        stream.medium = packet.medium;
        stream.payloadType = ReadU8(packet.bytes, 1) & kRtpPayloadTypeMask;
    } else {
        stream.sequenceWraps += Wrapped(stream.lastSequence, sequence) ? 1 : 0;
        stream.timestampWraps += Wrapped(stream.lastTimestamp, timestamp) ? 1 : 0;
    }
    stream.lastSequence = sequence;
    stream.lastTimestamp = timestamp;
}

std::map<uint32_t, CWrapWatch::Stream> CWrapWatch::Streams() const
{
    const std::scoped_lock lock(m_mutex);
    return m_streams;
}

std::string CWrapWatch::Describe() const
{
    std::ostringstream text;
    // No lock is taken here: Streams takes it, and std::mutex must not be locked twice by one
    // thread.
    for (const auto& [ssrc, stream] : Streams())
        text << MediumName(stream.medium) << " ssrc " << ssrc << " pt " << int{stream.payloadType} << ": "
             << stream.packets << " packets, sequence wraps " << stream.sequenceWraps << ", timestamp wraps "
             << stream.timestampWraps << "\n";
    return text.str();
}

} // namespace call::endurance
