#pragma once

#include "qrtp/rtp_packet.h"
#include "util/export.h"

#include <cstdint>

namespace qrtp {

/// An RTP retransmission packet (RFC 4588): a packet of the retransmission stream whose payload is the original
/// sequence number and then the original payload. Built from the original packet, whose header fields the caller
/// then replaces with the retransmission stream's, or unpacked from a received one. Offered to the engine; the
/// library's own retransmission sends the whole original packet.
class QRTP_API CRetransmissionPacket : public CRTPPacket {
public:
    CRetransmissionPacket() = default;
    /// Unpacks `original`; its sequence number and payload become the original ones.
    explicit CRetransmissionPacket(const CCmMessageBlock& original);

    void SetOriginalSequenceNumber(uint16_t sequenceNumber) { m_originalSequenceNumber = sequenceNumber; }
    uint16_t GetOriginalSequenceNumber() const { return m_originalSequenceNumber; }
    /// Null when there is no original payload.
    const uint8_t* GetOriginalPayloadData() const;
    uint32_t GetOriginalPayloadLength() const;

    /// An original payload and a valid packet.
    bool IsValid() const;
    uint32_t CalcPacketLength() const;
    /// Writes the header, the original sequence number and the original payload.
    Result Pack(CCmMessageBlock& target);
    /// QRTP_ERR_INVALID_PACKET for a packet without the 2 bytes of the original sequence number.
    Result Unpack(const CCmMessageBlock& source);

private:
    /// Where the original payload lies in the payload of the packet; it is found afresh at each use.
    enum class Origin : uint8_t {
        None,
        /// The payload is the original payload.
        Original,
        /// The payload holds the original sequence number first.
        Retransmission,
    };

    std::span<const uint8_t> OriginalPayload() const;

    uint16_t m_originalSequenceNumber = 0;
    Origin m_origin = Origin::None;
};

} // namespace qrtp
