/*
 * Turns an RTP packet into its retransmission form, which puts the original sequence number in two
 * bytes between header and payload, and reads that form back. The origin records which form the
 * base class has parsed, and so whether its payload already starts with those two bytes. The
 * length, the payload view and Pack all depend on it.
 */
#include "qrtp/retransmission_packet.h"

#include "packet/pack_target.h"
#include "util/byte_io.h"

#include <algorithm>

namespace qrtp {

namespace {

constexpr uint32_t kOriginalSequenceBytes = 2;

} // namespace

CRetransmissionPacket::CRetransmissionPacket(const CCmMessageBlock& original)
{
    // On failure the origin is not set to Original, so the packet gets no payload from this
    // constructor.
    if (CRTPPacket::Unpack(original) != QRTP_ERR_NOERR)
        return;
    m_originalSequenceNumber = GetSequenceNumber();
    m_origin = Origin::Original;
}

std::span<const uint8_t> CRetransmissionPacket::OriginalPayload() const
{
    if (GetPayloadData() == nullptr)
        return {};
    const std::span<const uint8_t> payload(GetPayloadData(), GetPayloadLength());
    switch (m_origin) {
    case Origin::Original: return payload;
    case Origin::Retransmission:
        if (payload.size() >= kOriginalSequenceBytes)
            return payload.subspan(kOriginalSequenceBytes);
        break;
    case Origin::None: break;
    }
    return {};
}

const uint8_t* CRetransmissionPacket::GetOriginalPayloadData() const
{
    return OriginalPayload().data();
}

uint32_t CRetransmissionPacket::GetOriginalPayloadLength() const
{
    return static_cast<uint32_t>(OriginalPayload().size());
}

bool CRetransmissionPacket::IsValid() const
{
    return GetOriginalPayloadData() != nullptr && CRTPPacket::IsValid();
}

uint32_t CRetransmissionPacket::CalcPacketLength() const
{
    if (!IsValid())
        return 0;
    // An original of 112 bytes grows to 114. A received retransmission already counts the two
    // bytes in its payload, so adding them again would oversize the block.
    return CRTPPacket::CalcPacketLength() + (m_origin == Origin::Original ? kOriginalSequenceBytes : 0);
}

Result CRetransmissionPacket::Pack(CCmMessageBlock& target)
{
    if (!IsValid())
        return QRTP_ERR_INVALID_PACKET;
    const uint32_t length = CalcPacketLength();
    std::span<uint8_t> out;
    if (const Result result = PreparePackTarget(target, length, length, out); result != QRTP_ERR_NOERR)
        return result;
    DetachPayloadFrom(out);

    // Clears the padding bytes, of which only the last is written below, with the padding length.
    std::ranges::fill(out, 0);
    CCmByteWriter writer(out);
    writer.Skip(EncodeRTPHeader(out));
    writer.WriteU16(m_originalSequenceNumber);
    writer.WriteBytes(OriginalPayload());
    if (HasPadding())
        out.back() = GetPaddingLength();
    return QRTP_ERR_NOERR;
}

Result CRetransmissionPacket::Unpack(const CCmMessageBlock& source)
{
    // Cleared first, so that a failed parse cannot leave the previous packet's origin and sequence
    // number in force.
    m_origin = Origin::None;
    m_originalSequenceNumber = 0;
    if (CRTPPacket::Unpack(source) != QRTP_ERR_NOERR)
        return QRTP_ERR_INVALID_PACKET;
    if (GetPayloadLength() < kOriginalSequenceBytes) {
        // The base class has already accepted the packet, so its parsed state must be dropped as
        // well.
        Reset();
        return QRTP_ERR_INVALID_PACKET;
    }
    m_originalSequenceNumber = CCmByteReader({GetPayloadData(), kOriginalSequenceBytes}).ReadU16();
    m_origin = Origin::Retransmission;
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
