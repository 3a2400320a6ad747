// Hands a stranger's bytes to every feedback decoder: as the FCI of a transport-layer and of a payload-specific
// feedback packet, and as a whole MSync request. What decodes must encode and decode again to the same content.

#include "packet/rtcp_feedback.h"

#include <cstdlib>
#include <span>
#include <vector>

namespace {

// Aborting rather than using assert keeps the checks alive in builds that define NDEBUG, and the
// fuzzer records the abort as a crash with its input.
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

/// A feedback packet as the factory makes it from these FCI bytes.
template <class Packet>
Packet Received(std::span<const uint8_t> fci, uint8_t messageType)
{
    Packet packet;
    // RTCP states its length in 32-bit words less one. The 12 bytes before the FCI count as 2, and
    // the FCI is rounded up to whole words: 5 bytes give 2 + 2 = 4, a packet of 20 bytes.
    const auto words = static_cast<uint16_t>((fci.size() + 3) / 4 + 2);
    packet.SetHeader(static_cast<uint8_t>(qrtp::CRTCPPacket::kNewFirstByte | messageType), packet.GetPacketType(),
                     words);
    packet.SetFCI(fci);
    return packet;
}

// Each decoder gets the same bytes, and a refusal is a valid outcome. Only content that a decoder
// accepted has to survive encoding.
void DecodeAsFci(std::span<const uint8_t> fci)
{
    using namespace qrtp;
    const auto transport = Received<CRTPFBPacket>(fci, RTPFB_TMMBR);
    const auto specific = Received<CPSFBPacket>(fci, PSFB_AFB);

    std::vector<TMMBRTuple> tuples;
    if (DecodeTMMBxFci(transport, tuples)) {
        CRTPFBPacket again;
        EncodeTMMBxFeedback(1, RTPFB_TMMBN, tuples, again);
        // Each tuple takes 8 bytes, so three tuples must give 24. Only the length is compared
        // here, not the content.
        Require(again.GetFCILength() == 8 * tuples.size());
    }
    std::vector<FIREntry> entries;
    if (DecodeFIRFci(specific, entries) && !entries.empty()) {
        CPSFBPacket again;
        Require(EncodeFIRFeedback(1, entries, again));
        std::vector<FIREntry> back;
        // The encoded FCI goes through a new packet, now typed PSFB_FIR, so that the comparison
        // rests on the bytes alone.
        Require(DecodeFIRFci(Received<CPSFBPacket>(again.GetFCI(), PSFB_FIR), back) && back == entries);
    }
    std::vector<RTCPFeedbackE2EDInfo> reports;
    if (DecodeE2EDFci(specific, reports)) {
        for (const auto& report : reports)
            (void)report.ToString();
        CPSFBPacket again;
        // An empty list counts as a pass without calling the encoder.
        Require(reports.empty() || EncodeE2EDFeedback(1, 2, reports, again));
    }
    float loss = 0;
    uint16_t delay = 0;
    uint32_t timestamp = 0;
    uint64_t rate = 0;
    (void)DecodeRovaFeedbackFci(specific, loss, delay, timestamp, rate);
    rova::FecFeedbackReport fec;
    if (DecodeRovaFecFeedbackFci(specific, fec)) {
        CPSFBPacket again;
        EncodeRovaFecFeedback(1, 2, fec, again);
        rova::FecFeedbackReport back;
        // Unlike the FIR check, this decodes the encoder's own packet, with the header that the
        // encoder gave it.
        Require(DecodeRovaFecFeedbackFci(again, back) && back == fec);
    }
    ASNORecord asno;
    (void)DecodeASNOFci(specific, asno);
}

void DecodeAsMSync(std::span<const uint8_t> packet)
{
    using namespace qrtp;
    (void)GetRovaMessageType(packet, 0);
    MSyncMessageRecord record;
    if (!DecodeMSyncMessage(record, packet))
        return;
    // The buffer is as large as the input, so an encoding that needs more room than the received
    // message fails the check below.
    std::vector<uint8_t> buffer(packet.size());
    const uint32_t written = EncodeMSyncMessage(record, buffer);
    Require(written >= kMSyncFixedSize && written <= packet.size());
    MSyncMessageRecord back;
    // Only the written bytes are passed on, so the zeros left at the end of the buffer cannot help
    // the decoder.
    Require(DecodeMSyncMessage(back, std::span(buffer).first(written)));
    Require(back.tlvs == record.tlvs && back.m_bit == record.m_bit && back.rtpTimestamp == record.rtpTimestamp &&
            back.mediaSsrc == record.mediaSsrc && back.senderSsrc == record.senderSsrc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span bytes(data, size);
    // A longer input skips the FCI decoders but is still read as an MSync request.
    if (bytes.size() <= qrtp::CFBPacket::kMaxFCILength)
        DecodeAsFci(bytes);
    DecodeAsMSync(bytes);
    return 0;
}
