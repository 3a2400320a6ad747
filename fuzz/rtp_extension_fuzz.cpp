// Hands a stranger's element data to the parser of every header-extension type, through the registry and the
// receive path's decoders, and builds what parses again.
//
// Input: one byte that chooses the type (low 4 bits, mod 13) and the media (bit 7), then the element's data.

#include "packet/rtp_extension_decoders.h"
#include "packet/rtp_extension_manager.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"

#include <array>
#include <cstdlib>

namespace {

using namespace qrtp;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

constexpr uint8_t kId = 1;

/// Room for any value record, aligned for the largest field.
struct alignas(8) Record {
    // Zeroed, so that a builder reads defined values even from fields that the parser left alone.
    std::array<uint8_t, 64> bytes{};
};

// Parses the element into a record and builds from that same record. The parser and the builder
// come from two managers that differ only in the second constructor argument, so both must
// register the type under the same ID.
void ParseAndBuild(bool video, uint32_t type, std::span<const uint8_t> element)
{
    CRTPHeaderExtManager parsers(video, false);
    CRTPHeaderExtManager builders(video, true);
    parsers.RegisterExt(type, kId);
    builders.RegisterExt(type, kId);
    const RTPHeaderExtHandler* parser = parsers.GetExtHandler(type);
    const RTPHeaderExtHandler* builder = builders.GetExtHandler(type);
    Require(parser != nullptr && builder != nullptr);

    Record record;
    std::array<uint8_t, 255> vids{};
    // This record points to storage that the caller provides, so it must be filled in before
    // parsing; a zeroed one would hold a null pointer. The count goes in as the capacity. The
    // array must live until the build, which reads through the same record.
    if (type == RTPEXT_VID) {
        auto* info = reinterpret_cast<RTPHeaderExtVidInfo*>(record.bytes.data());
        *info = {vids.data(), static_cast<uint8_t>(vids.size())};
    }
    // The parser takes its length as one byte. Without the limit, 256 bytes would be cast to a
    // length of 0; with it, 300 bytes are passed as 255.
    const auto length = static_cast<uint8_t>(std::min<size_t>(element.size(), 255));
    if (parser->parse(type, record.bytes.data(), element.data(), length) != QRTP_ERR_NOERR)
        return;
    std::array<uint8_t, kRTPExtensionBuilderRoom> built{};
    // Goes in as the space on offer and is checked again after a successful build, which must not
    // report more than it was given. A builder may also refuse the record.
    uint8_t room = kRTPExtensionBuilderRoom;
    if (builder->build(type, record.bytes.data(), built.data(), &room) == QRTP_ERR_NOERR)
        Require(room <= kRTPExtensionBuilderRoom);
}

void Decode(std::span<const uint8_t> element)
{
    CRTPHeaderExtManager parsers(false, false);
    // IDs start at 1 because 0 marks padding in RTP header extensions, so type 0 gets ID 1. The
    // loop below must use the same offset.
    for (uint32_t type = 0; type < RTPEXT_MaxCount; ++type)
        parsers.RegisterExt(type, static_cast<uint8_t>(type + 1));
    CRTPPacket packet;
    // A one-byte extension header can describe 1 to 16 bytes of data. With an empty element
    // nothing is added, and the decoders meet a packet without extensions.
    const auto length = static_cast<uint8_t>(std::min<size_t>(element.size(), 16));
    for (uint32_t type = 0; type < RTPEXT_MaxCount && length != 0; ++type)
        packet.AddExtensionElement(static_cast<uint16_t>(type + 1), element.data(), length);
    packet.SetPayload(element.data(), 0);

    RTPHeaderExtAbsCaptureTimeInfo capture;
    DecodeExtensionAbsCaptureInfo(parsers, packet, capture);
    RTPHeaderExtAbsCaptureTimeExpInfo captureMs;
    DecodeExtensionAbsCaptureInfo(parsers, packet, captureMs);
    int32_t offset = 0;
    DecodeExtensionTimeOffset(parsers, packet, offset);
    // The decoder is offered 16 entries, fewer than the ParseAndBuild record has, and must not
    // report more than that.
    uint8_t vids[16] = {};
    RTPHeaderExtVidInfo vidInfo{vids, 16};
    if (DecodeExtensionVidArray(parsers, packet, vidInfo))
        Require(vidInfo.vidCount <= 16);

    // The remaining decoders read a lazy view instead of the packet, so the packet is first
    // serialized. What Pack wrote must then bind without error.
    CCmMessageBlock packed;
    if (packet.Pack(packed) != QRTP_ERR_NOERR)
        return;
    CRTPPacketLazy view;
    Require(view.Bind(packed) == QRTP_ERR_NOERR);
    uint32_t sendTime = 0;
    DecodeExtensionABSSendTime(parsers, view, sendTime);
    uint16_t sequence = 0;
    DecodeExtensionTWCCSequence(parsers, view, sequence);
    uint32_t timestamp = 0;
    DecodeExtensionRovaSeqTimestamp(parsers, view, sequence, timestamp);
    RTPHeaderExtFrameMarkingInfo marking;
    DecodeExtensionFrameMarking(parsers, view, marking);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool video = (data[0] & 0x80) != 0;
    // The low four bits reach 15, so 13, 14 and 15 wrap to types 0, 1 and 2. A first byte of 0x8E
    // means video and type 1.
    const uint32_t type = (data[0] & 0x0F) % RTPEXT_MaxCount;
    // With an input of one byte the element is empty, and the parser is called with length 0.
    const std::span<const uint8_t> element(data + 1, size - 1);
    // The types that a media lacks have placeholders, which are never called.
    const bool placeholder = !video && (type == RTPEXT_AV1 || type == RTPEXT_NamedMediaGroupList);
    if (!placeholder)
        ParseAndBuild(video, type, element);
    // Runs whatever the first byte chose, even when the type was skipped above.
    Decode(element);
    return 0;
}
