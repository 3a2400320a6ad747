/*
 * Writes and reads the 8-byte header that every simulcast FCI message starts with, and wraps it in
 * calls that work on whole buffers. EncodeTo and DecodeFrom check the buffer, then run the virtual
 * Encode or Decode, so a derived message adds its body without repeating these checks. A message
 * starts with sequence 0, which Decode refuses, so it has to be numbered before it is sent.
 */
#include "simulcast/fci_message.h"

#include "base/trace.h"
#include "resilience/sequence.h"

#include <array>
#include <span>

namespace qrtp {

namespace {

// Decode compares these four bytes in order, so they tell this protocol from other
// application-layer feedback.
constexpr std::array<uint8_t, 4> kIdentifier = {'M', 'S', 'T', 'R'};
// Type and version share 16 bits: a Request (1) of version 5 is 1 << 4 | 5 = 0x15.
constexpr unsigned kTypeShift = 4;
constexpr uint16_t kVersionMask = 0x0F;

} // namespace

bool FciSequencePrecedes(uint16_t a, uint16_t b)
{
    // With a = 32769 and b = 1, exactly half the range apart, this is true; swapped, it is false.
    return rova::IsOlderSeq(a, b, rova::Tie::SmallerIsNewer);
}

bool CRTCPFciBaseMsg::Encode(CCmByteWriter& writer)
{
    writer.WriteBytes(kIdentifier);
    writer.WriteU16(
        static_cast<uint16_t>(static_cast<uint16_t>(m_messageType) << kTypeShift | (m_version & kVersionMask)));
    writer.WriteU16(m_sequence);
    if (!writer.IsGood()) {
        QRTP_WARN_PLAIN("CRTCPSubscribingFCI::Encode(): os.IsGood() == FALSE");
        return false;
    }
    return true;
}

bool CRTCPFciBaseMsg::Decode(CCmByteReader& reader)
{
    std::array<uint8_t, kIdentifier.size()> identifier{};
    for (auto& byte : identifier)
        byte = reader.ReadU8();
    const uint16_t typeAndVersion = reader.ReadU16();
    m_sequence = reader.ReadU16();
    if (m_sequence == 0) {
        QRTP_WARN_PLAIN("CRTCPFciBaseMsg::Decode(): recvSequenceNumber is 0");
        return false;
    }
    // Type and version are stored before the final check, so a message that failed to decode must
    // not be used.
    m_messageType = static_cast<FciMessageType>(typeAndVersion >> kTypeShift);
    m_version = static_cast<uint8_t>(typeAndVersion & kVersionMask);
    if (!reader.IsGood() || identifier != kIdentifier || !IsAcceptedFciVersion(m_version)) {
        QRTP_WARN_PLAIN("CRTCPFciBaseMsg::Decode(): failed");
        return false;
    }
    return true;
}

std::string CRTCPFciBaseMsg::ToString() const
{
    return "Simulcast FCI: seq=" + std::to_string(m_sequence) +
           ", messageType=" + std::to_string(static_cast<unsigned>(m_messageType)) +
           ", version=" + std::to_string(m_version);
}

Result CRTCPFciBaseMsg::EncodeTo(uint8_t* buffer, uint16_t& length)
{
    const uint16_t capacity = length;
    length = 0;
    if (buffer == nullptr) {
        QRTP_WARN_PLAIN("CRTCPSubscribingFCI::EncodeTo: Output buffer is NULL!!!");
        return QRTP_ERR_NULL_POINTER;
    }
    const uint16_t required = GetLength();
    if (required > capacity) {
        QRTP_WARN_PLAIN("CRTCPFciBaseMsg::EncodeTo: Output buffer is too short, buffer len = "
                        << capacity << ", required = " << required);
        return QRTP_ERR_INVALID_PARAM;
    }
    // The writer gets only the bytes that GetLength announced, not the whole capacity, so
    // GetLength and Encode must agree in each derived message.
    CCmByteWriter writer(std::span(buffer, required));
    if (!Encode(writer)) {
        QRTP_WARN_PLAIN("CRTCPFciBaseMsg::EncodeTo: Failed to call Encode()!!!");
        return QRTP_ERR_FAILED;
    }
    length = static_cast<uint16_t>(writer.Position());
    return QRTP_ERR_NOERR;
}

Result CRTCPFciBaseMsg::DecodeFrom(const uint8_t* buffer, uint16_t& length)
{
    if (buffer == nullptr || length == 0) {
        QRTP_WARN_PLAIN("CRTCPFciBaseMsg::DecodeFrom: FCI buffer is not valid: "
                        << ", buffer = " << static_cast<const void*>(buffer) << ", length = " << length);
        return QRTP_ERR_NULL_POINTER;
    }
    CCmByteReader reader(std::span(buffer, length));
    if (!Decode(reader)) {
        QRTP_WARN_PLAIN("CRTCPFciBaseMsg::DecodeFrom: Failed to call Decode()!!!");
        length = 0;
        return QRTP_ERR_FAILED;
    }
    // Of 40 bytes with 4 left unread, 36 are reported.
    length = static_cast<uint16_t>(length - reader.Remaining());
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
