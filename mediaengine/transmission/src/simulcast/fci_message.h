#pragma once

#include "qrtp/result.h"
#include "util/byte_io.h"

#include <cstdint>
#include <string>

// The messages of the subsession-channel protocol travel as the FCI of RTCP payload-specific application-layer
// feedback (RFC 4585, section 6.4, format 15). Each begins with the same header, big-endian:
//
//     0      4                        6               8
//     "MSTR" | type << 4 | version    | sequence      | body...

namespace qrtp {

enum class FciMessageType : uint16_t {
    None = 0,
    /// A receiver asks for subsession channels.
    Request = 1,
    /// The sender answers.
    Announce = 2,
    /// The receiver confirms an announcement.
    AnnounceAck = 3,
};

/// The header's length, and so that of a message without a body.
inline constexpr uint16_t kFciHeaderLength = 8;

/// The three versions that a received message may have. Version 3 can be sent, but is refused here.
constexpr bool IsAcceptedFciVersion(uint8_t version)
{
    return version == 1 || version == 4 || version == 5;
}

/// Versions 3 to 5 carry the preferred bitrate, the screen id and the codecs' optional parameters.
constexpr bool HasVersion3Fields(uint8_t version)
{
    return version >= 3 && version <= 5;
}

/// The next number to send: 0 is skipped, as it means that nothing has been numbered yet.
constexpr uint16_t NextFciSequence(uint16_t sequence)
{
    const auto next = static_cast<uint16_t>(sequence + 1);
    return next == 0 ? 1 : next;
}

/// True when `a` is older than `b`. At exactly half the range apart the larger number is the older one.
bool FciSequencePrecedes(uint16_t a, uint16_t b);

/// The header of every message, and the entry points that work on whole buffers. No lock: a message is used under
/// its owner's lock or on one thread.
class CRTCPFciBaseMsg {
public:
    CRTCPFciBaseMsg() = default;
    CRTCPFciBaseMsg(FciMessageType type, uint8_t version) : m_messageType(type), m_version(version) {}
    CRTCPFciBaseMsg(const CRTCPFciBaseMsg&) = default;
    CRTCPFciBaseMsg& operator=(const CRTCPFciBaseMsg&) = default;
    virtual ~CRTCPFciBaseMsg() = default;

    /// `length` holds the room at `buffer`, then the bytes written (0 on failure).
    Result EncodeTo(uint8_t* buffer, uint16_t& length);
    /// `length` holds the FCI's bytes, then those read (0 on failure; unchanged for a missing buffer).
    Result DecodeFrom(const uint8_t* buffer, uint16_t& length);

    virtual uint16_t GetLength() const { return kFciHeaderLength; }
    virtual std::string ToString() const;
    /// Writes the header; true while the writer is good. Derived messages then write their bodies.
    virtual bool Encode(CCmByteWriter& writer);
    /// Reads the header from a reader over exactly the FCI. Derived messages then read their bodies.
    virtual bool Decode(CCmByteReader& reader);

    FciMessageType GetMessageType() const { return m_messageType; }
    uint8_t GetVersion() const { return m_version; }
    void SetVersion(uint8_t version) { m_version = version; }
    uint16_t GetSequence() const { return m_sequence; }
    void SetSequence(uint16_t sequence) { m_sequence = sequence; }
    /// Numbers the message for a new transmission.
    void AdvanceSequence() { m_sequence = NextFciSequence(m_sequence); }

protected:
    /// The request's merge switch; 0 in the other messages. It does not travel.
    uint8_t m_flag = 0;

private:
    FciMessageType m_messageType = FciMessageType::None;
    uint8_t m_version = 0;
    uint16_t m_sequence = 0;
};

} // namespace qrtp
