// Hands a stranger's packets to an audio channel whose session registered FEC and RTX, so that every stage of the
// receive path sees them. The first byte chooses the SRTP/FEC and SRTP/RTX orders and whether SFrame is on. Then
// each record is an operation byte, a length byte and that many bytes. The operation chooses the entry (the engine's,
// or the session's for packets that FEC or RTX restored, with their flags) and whether the bytes go as they are or as
// the payload of a well-formed packet of media, FEC or RTX. Each packet lies in a buffer of its own, freed after the
// call, so that nothing may keep a pointer into it.

#include "channel/fake_channel_session.h"
#include "packet/rtp_extension_codecs.h"
#include "qrtp/rtp_packet.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/rtx_decoder_manager.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr qrtp::CodecType kOpus = qrtp::CODEC_TYPE_AUDIO_FIRST;
constexpr uint8_t kMediaPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint8_t kFecPayloadType = 111;
constexpr uint32_t kClockRate = 48000;
constexpr uint8_t kRovaExtensionId = 5;

constexpr uint8_t kFecOrderBit = 0x01;
constexpr uint8_t kRtxOrderBit = 0x02;
constexpr uint8_t kSFrameBit = 0x04;

// Bits of a record's operation byte.
constexpr uint8_t kFromSession = 0x01;
constexpr uint8_t kRecovered = 0x02;
constexpr uint8_t kRetransmitted = 0x04;
constexpr uint8_t kAccountOnly = 0x08;
constexpr uint8_t kWrap = 0x10;
constexpr uint8_t kWrapTypeShift = 5; ///< Two bits: media, FEC, RTX, media.

/// A packet around `payload`, with the resilience timestamp that RTX packets need.
std::vector<uint8_t> Wrap(uint16_t seq, uint8_t kind, std::span<const uint8_t> payload)
{
    static constexpr uint8_t kPayloadTypes[] = {kMediaPayloadType, kFecPayloadType, kRtxPayloadType, kMediaPayloadType};
    qrtp::CRTPPacket packet;
    packet.SetSSRC(kind == 2 ? 0x2000 : 0x1000 + seq % 3);
    packet.SetPayloadType(kPayloadTypes[kind % 4]);
    packet.SetSequenceNumber(seq);
    packet.SetTimestamp(seq * 960U);
    const qrtp::RTPHeaderExtTimestamp100usInfo time{seq, seq * 10U};
    uint8_t element[16];
    uint8_t length = sizeof(element);
    qrtp::RTPHeaderExtTimestamp100usBuilder(qrtp::RTPEXT_Timestamp100us, &time, element, &length);
    packet.AddExtensionElement(kRovaExtensionId, element, length);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    CCmMessageBlock block;
    if (packet.Pack(block) != qrtp::QRTP_ERR_NOERR)
        return {};
    const std::span<const uint8_t> bytes = block.Bytes();
    return {bytes.begin(), bytes.end()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t setup = data[0];
    qrtp::test::CFakeChannelSession session(qrtp::QRTP_SESSION_AUDIO);
    session.RegisterCodec(kOpus, kMediaPayloadType, kClockRate);
    session.RegisterCodec(qrtp::CODEC_TYPE_FEC, kFecPayloadType, kClockRate);
    session.RegisterCodec(qrtp::CODEC_TYPE_RTX, kRtxPayloadType, kClockRate);
    qrtp::CRTPSessionContext& context = session.Context();
    qrtp::CInboundConfig& inbound = context.GetInboundConfig();
    inbound.SetSrtpFecOrder((setup & kFecOrderBit) != 0 ? 1 : 0, false);
    inbound.SetSrtpRTXOrder((setup & kRtxOrderBit) != 0 ? 1 : 0);
    inbound.GetHeaderExtManager().RegisterExt(qrtp::RTPEXT_Timestamp100us, kRovaExtensionId);
    if ((setup & kSFrameBit) != 0) {
        session.sframeEnabled = true;
        session.KeySFrame();
    }
    qrtp::test::CRecordingSink sink;
    qrtp::test::CChannelHandle channel(session, 1);
    channel->SetMediaDataSink(&sink);

    qrtp::FECInfo fecInfo;
    fecInfo.fecPayloadType = kFecPayloadType;
    inbound.SetRovaDecoderManager(std::make_shared<qrtp::CRovaDecoderManager>(
        session.GetSessionContext(), fecInfo, kClockRate,
        [&](uint32_t, uint32_t, uint16_t, CCmMessageBlock& packet) {
            channel->HandleReceivedPacket(packet, true, false, false);
        },
        nullptr));
    inbound.SetRTXDecoderManager(std::make_shared<qrtp::CRTXDecoderManager>(
        session.GetSessionContext(), qrtp::RTXInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 1000}, kClockRate,
        [&](uint32_t, CCmMessageBlock& packet, bool rebuilt) {
            channel->HandleReceivedPacket(packet, rebuilt, true, false);
        }));

    uint16_t seq = 0;
    for (size_t at = 1; at + 2 <= size;) {
        const uint8_t operation = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const std::span<const uint8_t> bytes(data + at + 2, length);
        at += 2 + length;
        const std::vector<uint8_t> owned = (operation & kWrap) != 0
                                               ? Wrap(seq++, static_cast<uint8_t>(operation >> kWrapTypeShift), bytes)
                                               : std::vector<uint8_t>(bytes.begin(), bytes.end());
        if (owned.empty())
            continue;
        // A buffer of its own for this call alone.
        auto buffer = std::make_unique<uint8_t[]>(owned.size());
        std::copy(owned.begin(), owned.end(), buffer.get());
        if ((operation & kFromSession) != 0) {
            CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(std::span(buffer.get(), owned.size()));
            buffer.reset();
            channel->HandleReceivedPacket(*block, (operation & kRecovered) != 0, (operation & kRetransmitted) != 0,
                                          (operation & kAccountOnly) != 0);
        } else {
            channel->ReceiveRTPData(buffer.get(), static_cast<uint32_t>(owned.size()), (operation & kAccountOnly) != 0);
        }
    }
    // The managers' callbacks reach the channel; they go first.
    inbound.SetRovaDecoderManager(nullptr);
    inbound.SetRTXDecoderManager(nullptr);
    return 0;
}
