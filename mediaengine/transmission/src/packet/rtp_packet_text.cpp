#include "qrtp/rtp_packet_text.h"

#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "util/text_formator.h"

#include <array>

namespace qrtp {

namespace {

/// Enough for the longest line, with 15 CSRCs.
constexpr size_t kTextBytes = 384;

/// Reads the fields that the line shows, from a parsed packet or a view.
template <class Packet>
std::string HeaderText(const Packet& packet, bool extension, uint32_t payloadLength)
{
    std::array<char, kTextBytes> buffer{};
    CCmTextFormator text(buffer.data(), buffer.size());
    text << "SSRC:TS:SEQ=[" << packet.GetSSRC() << ":" << packet.GetTimestamp() << ":" << packet.GetSequenceNumber()
         << "], P=" << packet.HasPadding() << ", X=" << extension << ", M=" << packet.HasMarker()
         << ", PT=" << packet.GetPayloadType() << ", CC=" << packet.GetCSRCCount() << ", CSRC={";
    for (uint8_t i = 0; i < packet.GetCSRCCount(); ++i)
        text << (i == 0 ? "" : ",") << packet.GetCSRC(i);
    text << "}, payloadLen=" << payloadLength;
    return std::string(text.Text());
}

} // namespace

std::string RTPPacketToString(const CRTPPacket& packet)
{
    return HeaderText(packet, packet.HasExtension(), packet.GetPayloadLength());
}

std::string RTPBufferToString(const uint8_t* data, uint32_t length)
{
    CRTPPacketLazy view;
    // The view only reads; it writes nothing through the pointer.
    if (data == nullptr || view.Bind(const_cast<uint8_t*>(data), length) != QRTP_ERR_NOERR)
        return "Invalid RTP Packet";
    return HeaderText(view, view.HasExtension(), view.GetPayloadLength());
}

} // namespace qrtp
