// Hands a stranger's bytes to the parsed RTP packet and to the retransmission packet, and packs what parses again.

#include "qrtp/retransmission_packet.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_text.h"

#include <cstdlib>
#include <cstring>
#include <span>

namespace {

using qrtp::CRetransmissionPacket;
using qrtp::CRTPPacket;
using qrtp::QRTP_ERR_NOERR;

// An abort ends the run, so libFuzzer keeps the input as a crash. Unlike assert, the check stays
// in builds that define NDEBUG.
void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool SamePayload(const CRTPPacket& first, const CRTPPacket& second)
{
    // Equal lengths come first, since memcmp reads the first packet's length from both. Empty
    // payloads skip memcmp, which must not get null pointers even for zero bytes.
    return first.GetPayloadLength() == second.GetPayloadLength() &&
           (first.GetPayloadLength() == 0 ||
            std::memcmp(first.GetPayloadData(), second.GetPayloadData(), first.GetPayloadLength()) == 0);
}

void RequireSameHeader(const CRTPPacket& first, const CRTPPacket& second)
{
    Require(first.GetSequenceNumber() == second.GetSequenceNumber());
    Require(first.GetTimestamp() == second.GetTimestamp());
    Require(first.GetSSRC() == second.GetSSRC());
    Require(first.GetCSRCCount() == second.GetCSRCCount());
    // The counts were found equal above, so each index is in range for both packets.
    for (uint8_t i = 0; i < first.GetCSRCCount(); ++i)
        Require(first.GetCSRC(i) == second.GetCSRC(i));
    Require(SamePayload(first, second));
}

void Exercise(std::span<const uint8_t> bytes)
{
    auto block = CCmMessageBlock::CopyOf(bytes);
    CRTPPacket packet;
    if (packet.Unpack(*block) != QRTP_ERR_NOERR) {
        // A refused packet must not leave a payload pointer behind, even if parsing got part of
        // the way.
        Require(packet.GetPayloadData() == nullptr);
        return;
    }
    const uint8_t* begin = block->Bytes().data();
    // The payload may end exactly at the block's end: in a 20-byte block, 8 bytes at offset 12
    // pass and 9 abort.
    Require(packet.GetPayloadData() >= begin &&
            packet.GetPayloadData() + packet.GetPayloadLength() <= begin + block->GetTopLevelLength());
    static_cast<void>(qrtp::RTPPacketToString(packet));

    CRTPPacket copy(packet);
    CCmMessageBlock packed;
    // Pack may refuse a packet that parsed; only what it does write must have the computed length
    // and parse again.
    if (copy.Pack(packed) != QRTP_ERR_NOERR)
        return;
    Require(packed.GetTopLevelLength() == copy.CalcPacketLength());
    CRTPPacket again;
    Require(again.Unpack(packed) == QRTP_ERR_NOERR);
    RequireSameHeader(copy, again);

    // Packing into the bytes that the packet came from keeps what it says. The copy shares those bytes, so the
    // packet from the separate block is the one to compare with.
    if (packet.CalcPacketLength() <= block->GetTopLevelLength() && packet.Pack(*block) == QRTP_ERR_NOERR) {
        CRTPPacket inPlace;
        Require(inPlace.Unpack(*block) == QRTP_ERR_NOERR);
        RequireSameHeader(again, inPlace);
    }
}

void ExerciseRetransmission(std::span<const uint8_t> bytes)
{
    const auto block = CCmMessageBlock::CopyOf(bytes);
    CRetransmissionPacket packet;
    if (packet.Unpack(*block) != QRTP_ERR_NOERR)
        return;
    Require(packet.GetOriginalPayloadData() != nullptr);
    // The original sequence number takes the first two payload bytes, so a payload of 10 leaves 8.
    // A payload of 2 leaves 0, and the pointer must still not be null.
    Require(packet.GetOriginalPayloadLength() + 2 == packet.GetPayloadLength());
    CCmMessageBlock packed;
    if (packet.Pack(packed) == QRTP_ERR_NOERR)
        Require(packed.GetTopLevelLength() == packet.CalcPacketLength());

    CRetransmissionPacket fromOriginal(*block);
    CCmMessageBlock repacked;
    if (fromOriginal.Pack(repacked) == QRTP_ERR_NOERR)
        Require(repacked.GetTopLevelLength() == fromOriginal.CalcPacketLength());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    Exercise(bytes);
    ExerciseRetransmission(bytes);
    // The text form gets the raw input, including bytes that both parsers refused.
    static_cast<void>(qrtp::RTPBufferToString(data, static_cast<uint32_t>(size)));
    return 0;
}
