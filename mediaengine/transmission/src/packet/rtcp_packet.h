#pragma once

// The packets of an RTCP compound (RFC 3550, RFC 4585). The RTCP handler builds them field by field and writes them
// one after the other through one byte stream; a received compound is read packet by packet with
// CreateRTCPPacketFactoryMethod. Packets are reference-counted; one thread at a time uses a packet.

#include "util/byte_io.h"
#include "util/byte_stream.h"
#include "util/message_block.h"
#include "util/reference_control.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qrtp {

enum RTCPPacketType : uint8_t {
    RTCP_SR = 200,
    RTCP_RR = 201,
    RTCP_SDES = 202,
    RTCP_BYE = 203,
    RTCP_APP = 204,
    RTCP_RTPFB = 205, ///< Transport-layer feedback.
    RTCP_PSFB = 206,  ///< Payload-specific feedback.
    RTCP_XR = 207,
};

inline constexpr uint8_t kRTCPVersion = 2;
inline constexpr uint32_t kRTCPHeaderSize = 4;
inline constexpr uint32_t kRTCPSsrcSize = 4;
/// The count field of the first byte has five bits, so a packet carries at most this many blocks or chunks.
inline constexpr uint32_t kRTCPMaxCount = 31;

/// The common header and the interface of every RTCP packet. Lengths are in bytes unless they are the header's
/// length field, which counts 32-bit words minus one.
class CRTCPPacket : public CCmReferenceControlT<CCmMutexThread> {
public:
    static constexpr uint8_t kVersionShift = 6;
    static constexpr uint8_t kPaddingBit = 0x20;
    static constexpr uint8_t kCountMask = 0x1F;
    /// Version 2, no padding, count 0.
    static constexpr uint8_t kNewFirstByte = kRTCPVersion << kVersionShift;

    /// Sets the header's fields and writes the whole packet. True while the stream stays good.
    virtual bool Encode(CCmByteStreamT& stream) = 0;
    /// Reads the fields that follow the common header. `body` holds the bytes that the length field announces, and
    /// no more; reading past them is a failure. Bytes left unread (padding, application data) are skipped by the
    /// caller.
    virtual bool Decode(CCmByteReader& body) = 0;
    /// Bytes on the wire, header included.
    virtual uint32_t GetLength() const { return kRTCPHeaderSize; }
    virtual std::string ToString() const;

    uint8_t GetFirstByte() const { return m_firstByte; }
    uint8_t GetVersion() const { return m_firstByte >> kVersionShift; }
    bool HasPadding() const { return (m_firstByte & kPaddingBit) != 0; }
    /// The count, or the feedback message type.
    uint8_t GetCount() const { return m_firstByte & kCountMask; }
    uint8_t GetPacketType() const { return m_packetType; }
    uint16_t GetLengthField() const { return m_lengthField; }

    /// As a received packet's header gives them.
    void SetHeader(uint8_t firstByte, uint8_t packetType, uint16_t lengthField);

protected:
    explicit CRTCPPacket(uint8_t packetType) : m_packetType(packetType) {}

    /// Keeps the version and padding bits.
    void SetCount(uint8_t count)
    {
        m_firstByte = static_cast<uint8_t>((m_firstByte & ~kCountMask) | (count & kCountMask));
    }
    /// Sets the length field from GetLength and writes the header.
    void EncodeHeader(CCmByteStreamT& stream);
    /// "RTCP: PT=<type>, length=<length field>"
    std::string HeaderText() const;

private:
    uint8_t m_firstByte = kNewFirstByte;
    uint8_t m_packetType = 0;
    uint16_t m_lengthField = 0;
};

/// One reception report of an SR or RR.
struct RTCPReportBlock {
    static constexpr uint32_t kWireSize = 24;
    static constexpr uint32_t kCumulativeLostMask = 0xFFFFFF;

    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;    ///< In 256ths.
    uint32_t cumulativeLost = 0; ///< 24 bits on the wire, unsigned.
    uint32_t extendedHighestSeq = 0;
    uint32_t jitter = 0;           ///< In RTP timestamp units.
    uint32_t lastSr = 0;           ///< LSR: the middle 32 bits of the last SR's NTP time.
    uint32_t delaySinceLastSr = 0; ///< DLSR, in 1/65536 s.

    bool operator==(const RTCPReportBlock&) const = default;
};

/// The report blocks of an SR or RR. Only the first kRTCPMaxCount are sent.
class CRTCPReportList {
public:
    std::vector<RTCPReportBlock> reportBlocks;

protected:
    uint32_t SentBlocks() const;
    void EncodeBlocks(CCmByteStreamT& stream) const;
    bool DecodeBlocks(CCmByteReader& body, uint8_t count);
    /// "RC=<count>" and, for a count above 0, " RR: {[...], [...]}".
    std::string BlocksText(uint8_t count) const;
};

/// Sender report.
class CSRPacket final : public CRTCPPacket, public CRTCPReportList {
public:
    static constexpr uint32_t kFixedSize = 28;

    CSRPacket() : CRTCPPacket(RTCP_SR) {}
    CSRPacket(const CSRPacket&) = default;

    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    uint32_t GetLength() const override;
    std::string ToString() const override;

    uint32_t senderSsrc = 0;
    uint32_t ntpHigh = 0; ///< NTP seconds.
    uint32_t ntpLow = 0;  ///< NTP fraction.
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

/// Receiver report.
class CRRPacket final : public CRTCPPacket, public CRTCPReportList {
public:
    static constexpr uint32_t kFixedSize = 8;

    CRRPacket() : CRTCPPacket(RTCP_RR) {}

    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    uint32_t GetLength() const override;
    std::string ToString() const override;

    uint32_t reporterSsrc = 0;
};

enum SDESItemType : uint8_t {
    SDES_END = 0,
    SDES_CNAME = 1,
    SDES_NAME = 2,
};

struct SDESItem {
    static constexpr uint32_t kMaxTextLength = 255;

    uint8_t type = SDES_CNAME;
    /// Sent up to kMaxTextLength bytes.
    std::string text;

    uint8_t Length() const;
    bool operator==(const SDESItem&) const = default;
};

struct SDESChunk {
    uint32_t ssrc = 0;
    std::vector<SDESItem> items;

    bool operator==(const SDESChunk&) const = default;
};

/// Source description. Only the first kRTCPMaxCount chunks are sent.
class CSDESPacket final : public CRTCPPacket {
public:
    CSDESPacket() : CRTCPPacket(RTCP_SDES) {}

    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    uint32_t GetLength() const override;

    std::vector<SDESChunk> chunks;

private:
    uint32_t SentChunks() const;
};

/// Goodbye. The count field holds the number of SSRCs modulo 32.
class CBYEPacket final : public CRTCPPacket {
public:
    static constexpr uint32_t kMaxReasonLength = 255;

    CBYEPacket() : CRTCPPacket(RTCP_BYE) {}

    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    uint32_t GetLength() const override;

    std::vector<uint32_t> ssrcs;
    /// None when empty; sent up to kMaxReasonLength bytes.
    std::string reason;

private:
    uint8_t ReasonLength() const;
};

/// Application-defined packet. It is sent without data; received data is skipped.
class CAPPPacket final : public CRTCPPacket {
public:
    static constexpr uint32_t kNameSize = 4;

    CAPPPacket() : CRTCPPacket(RTCP_APP) {}

    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    uint32_t GetLength() const override { return kRTCPHeaderSize + kRTCPSsrcSize + kNameSize; }

    uint32_t ssrc = 0;
    std::array<uint8_t, kNameSize> name{};
};

/// A feedback packet (RFC 4585): its message type is the header's count field, and what it says is in its FCI,
/// which the feedback codecs fill and read. A received packet's FCI holds all bytes after the media SSRC,
/// RTCP padding included, and its padding bit survives Encode.
class CFBPacket : public CRTCPPacket {
public:
    static constexpr uint32_t kFixedSize = 12;
    static constexpr uint32_t kMaxFCILength = 0xFFFF;

    bool Encode(CCmByteStreamT& stream) override;
    bool Decode(CCmByteReader& body) override;
    /// kFixedSize and the FCI, rounded up to 32 bits.
    uint32_t GetLength() const override;

    uint8_t GetMessageType() const { return GetCount(); }
    void SetMessageType(uint8_t type) { SetCount(type); }

    std::span<const uint8_t> GetFCI() const { return m_fci; }
    uint16_t GetFCILength() const { return static_cast<uint16_t>(m_fci.size()); }
    /// Copies `fci`; nothing is kept when it is empty or longer than kMaxFCILength.
    void SetFCI(std::span<const uint8_t> fci);
    void SetFCI(std::vector<uint8_t>&& fci);

    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;

protected:
    using CRTCPPacket::CRTCPPacket;

private:
    std::vector<uint8_t> m_fci;
};

class CRTPFBPacket final : public CFBPacket {
public:
    CRTPFBPacket() : CFBPacket(RTCP_RTPFB) {}
};

class CPSFBPacket final : public CFBPacket {
public:
    CPSFBPacket() : CFBPacket(RTCP_PSFB) {}
};

/// Reads the next packet of a compound from `stream`, which reads `block`. Null unless the header is version 2 with a
/// packet type of 200 to 207 and a length that the block holds, and the packet decodes within that length. The
/// stream then stands behind the packet, whatever the decoder read.
CCmRefPtr<CRTCPPacket> CreateRTCPPacketFactoryMethod(CCmByteStreamT& stream, CCmMessageBlock& block);

} // namespace qrtp
