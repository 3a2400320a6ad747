// An engine that speaks RTP itself builds and parses packets with the library's packet classes. For each form of
// header extension this builds a packet with CSRCs, an extension element, padding and a payload, parses it back where
// it lies, edits its sequence number in place, and wraps it into a retransmission packet and out again. It prints
// each packet's header and fails on the first difference.

#include "qrtp/retransmission_packet.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "qrtp/rtp_packet_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace {

using namespace qrtp;

constexpr uint8_t kMediaPayloadType = 96;
constexpr uint8_t kRetransmissionPayloadType = 97;
constexpr uint32_t kMediaSsrc = 0x11223344;
constexpr uint32_t kRetransmissionSsrc = 0x55667788;
constexpr uint16_t kFirstSequenceNumber = 1000;
constexpr uint16_t kEditedSequenceNumber = 1001;
constexpr uint16_t kRetransmissionSequenceNumber = 7;
constexpr uint32_t kTimestamp = 90000;
constexpr std::array<uint32_t, 2> kCsrcs{0xC0C0C001, 0xC0C0C002};
/// Four bytes of padding, the count byte among them.
constexpr uint8_t kPaddingBytes = 4;
constexpr uint32_t kPayloadBytes = 100;
/// A retransmission's payload opens with the original sequence number (RFC 4588).
constexpr uint32_t kOriginalSequenceBytes = 2;

/// A header extension of one form, with one element: the one-byte form carries ids 1 to 14 and 1 to 16 bytes, the
/// two-byte form ids up to 255 and up to 255 bytes (RFC 8285).
struct ExtensionForm {
    const char* name;
    RTPExtensionProfileID profile;
    uint16_t id;
    std::vector<uint8_t> element;
};

using Bytes = std::vector<uint8_t>;

Bytes CountingBytes(uint32_t count)
{
    Bytes bytes(count);
    for (uint32_t index = 0; index < count; ++index)
        bytes[index] = static_cast<uint8_t>(index);
    return bytes;
}

bool Check(bool holds, const char* form, const char* what)
{
    if (!holds)
        std::fprintf(stderr, "packets: %s extension: %s\n", form, what);
    return holds;
}

bool SameBytes(std::span<const uint8_t> bytes, const Bytes& expected)
{
    return std::ranges::equal(bytes, expected);
}

/// The media packet as a sender builds it, field by field.
bool Build(const ExtensionForm& form, const Bytes& payload, CCmMessageBlock& wire)
{
    CRTPPacket packet(form.profile);
    packet.SetMarker(true);
    packet.SetPayloadType(kMediaPayloadType);
    packet.SetSequenceNumber(kFirstSequenceNumber);
    packet.SetTimestamp(kTimestamp);
    packet.SetSSRC(kMediaSsrc);
    const bool built = packet.SetCSRC(static_cast<uint8_t>(kCsrcs.size()), kCsrcs.data()) == QRTP_ERR_NOERR &&
                       packet.AddExtensionElement(form.id, form.element.data(),
                                                  static_cast<uint8_t>(form.element.size())) == QRTP_ERR_NOERR;
    packet.SetPadding(kPaddingBytes);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    return Check(built && packet.Pack(wire) == QRTP_ERR_NOERR, form.name, "the packet does not build") &&
           Check(wire.GetTopLevelLength() == packet.CalcPacketLength(), form.name, "the packed length differs");
}

/// Reads the packet where it lies, then edits its sequence number in place.
bool ParseAndEdit(const ExtensionForm& form, const Bytes& payload, CCmMessageBlock& wire)
{
    CRTPPacketLazy view;
    if (!Check(view.Bind(wire) == QRTP_ERR_NOERR, form.name, "the view does not bind"))
        return false;
    const uint8_t* element = nullptr;
    uint8_t elementLength = 0;
    const uint8_t* payloadData = nullptr;
    uint32_t payloadLength = 0;
    const bool parsed = view.GetExtensionElement(form.id, element, elementLength) == QRTP_ERR_NOERR &&
                        view.GetPayload(payloadData, payloadLength) == QRTP_ERR_NOERR;
    const bool fields = parsed && view.HasMarker() && view.HasPadding() && view.GetPayloadType() == kMediaPayloadType &&
                        view.GetSequenceNumber() == kFirstSequenceNumber && view.GetTimestamp() == kTimestamp &&
                        view.GetSSRC() == kMediaSsrc && view.GetCSRCCount() == kCsrcs.size() &&
                        view.GetCSRC(0) == kCsrcs[0] && view.GetCSRC(1) == kCsrcs[1] &&
                        view.GetExtensionProfileID() == form.profile;
    if (!Check(fields && SameBytes({element, elementLength}, form.element) &&
                   SameBytes({payloadData, payloadLength}, payload),
               form.name, "the parsed packet differs from the built one"))
        return false;

    view.UpdateSequenceNumber(kEditedSequenceNumber);
    CRTPPacket edited;
    return Check(edited.Unpack(wire) == QRTP_ERR_NOERR && edited.GetSequenceNumber() == kEditedSequenceNumber &&
                     edited.GetSSRC() == kMediaSsrc,
                 form.name, "the edit did not reach the bytes");
}

/// Wraps the packet into one of the retransmission stream, unwraps that as a receiver does, and rebuilds the
/// original packet from it, which must match the one sent byte for byte.
bool Retransmit(const ExtensionForm& form, const Bytes& payload, const CCmMessageBlock& wire)
{
    CRetransmissionPacket wrapped(wire);
    wrapped.SetPayloadType(kRetransmissionPayloadType);
    wrapped.SetSSRC(kRetransmissionSsrc);
    wrapped.SetSequenceNumber(kRetransmissionSequenceNumber);
    CCmMessageBlock rtxWire;
    if (!Check(wrapped.Pack(rtxWire) == QRTP_ERR_NOERR &&
                   rtxWire.GetTopLevelLength() == wire.GetTopLevelLength() + kOriginalSequenceBytes,
               form.name, "the retransmission does not wrap"))
        return false;
    std::printf("  %s\n", RTPBufferToString(rtxWire.Bytes().data(), rtxWire.GetTopLevelLength()).c_str());

    CRetransmissionPacket received;
    if (!Check(received.Unpack(rtxWire) == QRTP_ERR_NOERR &&
                   received.GetOriginalSequenceNumber() == kEditedSequenceNumber &&
                   SameBytes({received.GetOriginalPayloadData(), received.GetOriginalPayloadLength()}, payload),
               form.name, "the retransmission does not unwrap"))
        return false;

    CRTPPacket restored(received);
    restored.SetPayloadType(kMediaPayloadType);
    restored.SetSSRC(kMediaSsrc);
    restored.SetSequenceNumber(received.GetOriginalSequenceNumber());
    restored.SetPayload(received.GetOriginalPayloadData(), received.GetOriginalPayloadLength());
    CCmMessageBlock restoredWire;
    return Check(restored.Pack(restoredWire) == QRTP_ERR_NOERR &&
                     std::ranges::equal(restoredWire.Bytes(), wire.Bytes()),
                 form.name, "the unwrapped packet differs from the original");
}

bool CarryPacket(const ExtensionForm& form)
{
    const Bytes payload = CountingBytes(kPayloadBytes);
    CCmMessageBlock wire;
    if (!Build(form, payload, wire) || !ParseAndEdit(form, payload, wire))
        return false;
    std::printf("%s extension\n  %s\n", form.name,
                RTPBufferToString(wire.Bytes().data(), wire.GetTopLevelLength()).c_str());
    return Retransmit(form, payload, wire);
}

} // namespace

int main()
{
    const std::array forms{
        ExtensionForm{"one-byte", kRtpOneByteProfile, 5, {0x01, 0x02, 0x03}},
        ExtensionForm{"two-byte", kRtpTwoByteProfile, 200, CountingBytes(20)},
    };
    int carried = 0;
    for (const ExtensionForm& form : forms)
        carried += CarryPacket(form) ? 1 : 0;
    std::printf("packets: %d of %zu packets built, parsed, edited and retransmitted\n", carried, forms.size());
    return carried == static_cast<int>(forms.size()) ? 0 : 1;
}
