// Routing of received RTCP: by packet type, then by feedback message type, then by the application name of
// application-layer feedback. All of it runs on the "rtcp" thread, one packet at a time.

#include "base/trace.h"
#include "rtcp/rtcp_handler.h"

#include <algorithm>
#include <array>

namespace qrtp {
namespace {

using AppName = std::array<uint8_t, 4>;
constexpr AppName kRovaName{'R', 'O', 'V', 'A'};
constexpr AppName kSubscribingName{'M', 'S', 'T', 'R'};
constexpr AppName kASNOName{'A', 'S', 'N', 'O'};
constexpr AppName kE2EDName{'E', '2', 'E', 'D'};

/// A "ROVA" FCI holds its name and the word of version and sub-type.
constexpr size_t kRovaMinFciLength = 8;
constexpr size_t kRovaSubTypeOffset = 4;
constexpr uint8_t kRovaSubTypeMask = 0x3F;
/// Transport-wide congestion-control feedback.
constexpr uint8_t kRtpfbTransportWide = 15;

bool IsNamed(std::span<const uint8_t> fci, const AppName& name)
{
    return fci.size() >= name.size() && std::equal(name.begin(), name.end(), fci.begin());
}

/// The packet as the class that its type says, or null.
template <class Packet>
Packet* As(CRTCPPacket& packet)
{
    return dynamic_cast<Packet*>(&packet);
}

} // namespace

void CRTCPHandler::HandleRTCPPacket(CRTCPPacket& packet, NTPTimestamp arrival, uint32_t arrivalMs)
{
    const uint8_t type = packet.GetPacketType();
    bool handled = true;
    switch (type) {
    case RTCP_SR:
        if (auto* sr = As<CSRPacket>(packet))
            HandleSRPacket(*sr, arrival, arrivalMs);
        break;
    case RTCP_RR:
        if (auto* rr = As<CRRPacket>(packet))
            HandleRRPacket(*rr, arrival, arrivalMs);
        break;
    case RTCP_SDES:
        if (auto* sdes = As<CSDESPacket>(packet))
            HandleSDESPacket(*sdes, arrivalMs);
        break;
    case RTCP_BYE:
        if (auto* bye = As<CBYEPacket>(packet))
            HandleBYEPacket(*bye);
        break;
    case RTCP_RTPFB:
        if (auto* feedback = As<CRTPFBPacket>(packet))
            HandleRTPFBPacket(*feedback);
        break;
    case RTCP_PSFB:
        if (auto* feedback = As<CPSFBPacket>(packet))
            HandlePSFBPacket(*feedback, arrivalMs);
        break;
    case RTCP_XR:
        if (auto* xr = As<CXRPacket>(packet))
            HandleXRPacket(*xr, arrivalMs);
        break;
    default: handled = false; break;
    }
    if (!handled)
        QRTP_WARN("HandleRTCPPacket: Unsupported RTCP packet with type=" << type);
}

Result CRTCPHandler::HandleRTPFBPacket(CRTPFBPacket& packet)
{
    const uint8_t messageType = packet.GetMessageType();
    switch (messageType) {
    case RTPFB_GENERIC_NACK: return HandleRTPFBPacketGNACK(packet);
    case RTPFB_TMMBR: return HandleRTPFBPacketTMMBR(packet);
    case RTPFB_TMMBN: return HandleRTPFBPacketTMMBN(packet);
    case kRtpfbTransportWide: return HandleRTPFBPacketTWCC(packet);
    default:
        QRTP_WARN("HandleRTPFBPacket: unsupported feedback message type: " << messageType);
        return QRTP_ERR_NOT_SUPPORTED;
    }
}

Result CRTCPHandler::HandlePSFBPacket(CPSFBPacket& packet, uint32_t arrivalMs)
{
    const uint8_t messageType = packet.GetMessageType();
    switch (messageType) {
    case PSFB_PLI: return HandlePSFBPacketPLI(packet);
    case PSFB_FIR: return HandlePSFBPacketFIR(packet);
    case PSFB_AFB: break;
    default:
        QRTP_VERBOSE("HandlePSFBPacket: unsupported feedback message type: " << messageType);
        return QRTP_ERR_NOT_SUPPORTED;
    }

    const auto fci = packet.GetFCI();
    if (fci.size() < kRovaName.size())
        return QRTP_ERR_INVALID_PACKET;
    if (IsNamed(fci, kRovaName)) {
        // The top two bits of the sub-type byte are the message's version, which any handler accepts here.
        if (fci.size() < kRovaMinFciLength)
            return QRTP_ERR_INVALID_PACKET;
        switch (fci[kRovaSubTypeOffset] & kRovaSubTypeMask) {
        case ROVA_NETWORK_METRICS: return HandlePSFBPacketROVA(packet, arrivalMs);
        case ROVA_FEC_FEEDBACK: return HandlePSFBPacketROVAFecFeedback(packet);
        case ROVA_MSYNC: return HandlePSFBPacketMSync(packet);
        default: return QRTP_ERR_INVALID_PACKET;
        }
    }
    if (IsNamed(fci, kSubscribingName))
        return HandleRTCPSubscribingPacket(packet);
    if (IsNamed(fci, kASNOName))
        return HandleRTCPASNOPacket(packet);
    if (IsNamed(fci, kE2EDName))
        return HandleHandlePSFBPacketE2ED(packet);
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
