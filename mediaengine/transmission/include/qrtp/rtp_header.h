#pragma once

// The RTP wire format (RFC 3550) with its header extensions (RFC 8285), as the packet classes share it.

#include <array>
#include <cstdint>
#include <span>

namespace qrtp {

inline constexpr uint8_t kRtpVersion = 2;
inline constexpr uint32_t kRtpFixedHeaderBytes = 12;
inline constexpr uint32_t kRtpCsrcBytes = 4;
inline constexpr uint32_t kRtpMaxCsrcCount = 15;
inline constexpr uint32_t kRtpMaxCsrcBytes = kRtpMaxCsrcCount * kRtpCsrcBytes;
/// The profile and the length in words that open an extension block.
inline constexpr uint32_t kRtpExtensionHeaderBytes = 4;
inline constexpr uint32_t kRtpWordBytes = 4;

// Byte 0: version, padding, extension, CSRC count. Byte 1: marker, payload type.
inline constexpr uint32_t kRtpVersionShift = 6;
inline constexpr uint8_t kRtpPaddingBit = 0x20;
inline constexpr uint8_t kRtpExtensionBit = 0x10;
inline constexpr uint8_t kRtpCsrcCountMask = 0x0F;
inline constexpr uint8_t kRtpMarkerBit = 0x80;
inline constexpr uint8_t kRtpPayloadTypeMask = 0x7F;
/// With the marker set, payload types 72 and 73 give a second byte of 200 or 201, which reads as an RTCP sender or
/// receiver report (RFC 5761, section 4).
inline constexpr uint8_t kRtcpSenderReportType = 200;
inline constexpr uint8_t kRtcpReceiverReportType = 201;

constexpr bool CollidesWithRtcp(uint8_t secondByte)
{
    return secondByte == kRtcpSenderReportType || secondByte == kRtcpReceiverReportType;
}

constexpr uint32_t RoundUpToWords(uint32_t bytes)
{
    return (bytes + kRtpWordBytes - 1) / kRtpWordBytes * kRtpWordBytes;
}

inline constexpr uint16_t kRtpOneByteProfile = 0xBEDE;
/// 0x1000 to 0x100F: the low 4 bits are for the application.
inline constexpr uint16_t kRtpTwoByteProfile = 0x1000;
inline constexpr uint16_t kRtpTwoByteProfileMask = 0xFFF0;

/// The profile of a header extension, kept as its two bytes stand on the wire.
struct RTPExtensionProfileID {
    constexpr RTPExtensionProfileID(uint16_t profile = kRtpOneByteProfile)
        : wire{static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile)}
    {}
    static constexpr RTPExtensionProfileID FromWire(std::span<const uint8_t, 2> bytes)
    {
        return RTPExtensionProfileID(static_cast<uint16_t>(bytes[0] << 8 | bytes[1]));
    }
    /// Read as a big-endian number.
    constexpr uint16_t Value() const { return static_cast<uint16_t>(wire[0] << 8 | wire[1]); }
    constexpr bool operator==(const RTPExtensionProfileID&) const = default;

    std::array<uint8_t, 2> wire;
};

enum class RTPExtensionForm : uint8_t { OneByte, TwoByte, Unknown };

constexpr RTPExtensionForm FormOf(RTPExtensionProfileID profile)
{
    if (profile.Value() == kRtpOneByteProfile)
        return RTPExtensionForm::OneByte;
    if ((profile.Value() & kRtpTwoByteProfileMask) == kRtpTwoByteProfile)
        return RTPExtensionForm::TwoByte;
    return RTPExtensionForm::Unknown;
}

// One-byte elements: (id << 4) | (length - 1), then 1 to 16 bytes; id 0 is a byte of padding, id 15 ends the list.
// Two-byte elements: id, length (0..255), data; an id of 0 is a byte of padding.
inline constexpr uint32_t kOneByteIdShift = 4;
inline constexpr uint8_t kOneByteLengthMask = 0x0F;
inline constexpr uint16_t kOneByteMaxId = 14;
inline constexpr uint16_t kOneByteTerminatorId = 15;
inline constexpr uint8_t kOneByteMaxLength = 16;
inline constexpr uint16_t kTwoByteMaxId = 255;
inline constexpr uint32_t kOneByteElementHeaderBytes = 1;
inline constexpr uint32_t kTwoByteElementHeaderBytes = 2;

constexpr uint32_t ElementHeaderBytes(RTPExtensionForm form)
{
    return form == RTPExtensionForm::OneByte ? kOneByteElementHeaderBytes : kTwoByteElementHeaderBytes;
}

/// The id byte of a one-byte element; the caller has checked the id and that the length is 1 to 16.
constexpr uint8_t OneByteElementHeader(uint16_t id, uint8_t length)
{
    return static_cast<uint8_t>(id << kOneByteIdShift | (length - 1));
}

/// One element of an extension block; the offsets count from the first element byte.
struct RTPExtensionElementRef {
    uint16_t id = 0;
    uint32_t headerOffset = 0;
    uint32_t dataOffset = 0;
    uint8_t length = 0;

    constexpr uint32_t EndOffset() const { return dataOffset + length; }
};

/// Walks the elements of an extension block, never past its end. The walk ends at the end of the block, at a
/// one-byte id 15, and at an element that the end cuts off in its header or its data; Stop tells which.
class CRTPExtensionWalker {
public:
    enum class Stop : uint8_t { Walking, End, Terminator, CutOff };

    constexpr CRTPExtensionWalker(std::span<const uint8_t> elements, RTPExtensionForm form)
        : m_elements(elements), m_form(form)
    {
        if (form == RTPExtensionForm::Unknown)
            m_stop = Stop::End;
    }

    /// False when the walk has ended.
    constexpr bool Next(RTPExtensionElementRef& element)
    {
        while (m_stop == Stop::Walking) {
            if (m_position >= m_elements.size())
                return Finish(Stop::End);
            const uint8_t first = m_elements[m_position];
            const bool oneByte = m_form == RTPExtensionForm::OneByte;
            const auto id = static_cast<uint16_t>(oneByte ? first >> kOneByteIdShift : first);
            if (id == 0) {
                ++m_position;
                continue;
            }
            m_stopId = id;
            if (oneByte && id == kOneByteTerminatorId)
                return Finish(Stop::Terminator);
            const uint32_t headerBytes = ElementHeaderBytes(m_form);
            if (m_elements.size() - m_position < headerBytes) {
                // A two-byte element whose length byte is cut off names no element that a look-up could find.
                m_stopId = 0;
                return Finish(Stop::CutOff);
            }
            const auto length =
                static_cast<uint8_t>(oneByte ? (first & kOneByteLengthMask) + 1 : m_elements[m_position + 1]);
            if (m_elements.size() - m_position - headerBytes < length)
                return Finish(Stop::CutOff);
            element = {id, m_position, m_position + headerBytes, length};
            m_position += headerBytes + length;
            return true;
        }
        return false;
    }

    /// Walks on to the first element with `id`.
    constexpr bool Find(uint16_t id, RTPExtensionElementRef& element)
    {
        while (Next(element)) {
            if (element.id == id)
                return true;
        }
        return false;
    }

    constexpr Stop StopReason() const { return m_stop; }
    /// Where a terminator or a cut-off element begins, or the end of the block.
    constexpr uint32_t StopOffset() const { return m_position; }
    /// The id of the element that stopped the walk: 15 at a terminator, that of an element whose data is cut off.
    constexpr uint16_t StopId() const { return m_stopId; }
    constexpr bool CutOffAt(uint16_t id) const { return m_stop == Stop::CutOff && m_stopId == id; }

private:
    constexpr bool Finish(Stop stop)
    {
        m_stop = stop;
        return false;
    }

    std::span<const uint8_t> m_elements;
    RTPExtensionForm m_form;
    Stop m_stop = Stop::Walking;
    uint32_t m_position = 0;
    uint16_t m_stopId = 0;
};

} // namespace qrtp
