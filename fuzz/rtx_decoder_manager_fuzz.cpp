// Hands a stranger's packets to the receiving side of a session's retransmission. Each record is an operation byte,
// a length byte and that many bytes. The operation chooses how the packet arrives (as it came, rebuilt by FEC, or
// restored by retransmission), whether the bytes go as they are or as the payload of a well-formed packet of media
// or retransmission, and when the NACKs are collected.

#include "packet/rtp_extension_codecs.h"
#include "qrtp/rtp_packet.h"
#include "recovery/fake_recovery_session.h"
#include "recovery/rtx_decoder_manager.h"
#include "resilience/byte_io.h"

#include <cstdlib>
#include <map>
#include <vector>

namespace {

constexpr uint8_t kMediaPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint8_t kWrap = 0x10;
constexpr uint8_t kAsRtx = 0x20;
constexpr uint8_t kCollect = 0x40;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

/// A packet with the resilience timestamp around `payload`.
std::vector<uint8_t> Wrap(uint16_t seq, bool asRtx, std::span<const uint8_t> payload)
{
    qrtp::CRTPPacket packet;
    packet.SetSSRC(asRtx ? 2 : 1 + seq % 3);
    packet.SetPayloadType(asRtx ? kRtxPayloadType : kMediaPayloadType);
    packet.SetSequenceNumber(seq);
    const qrtp::RTPHeaderExtTimestamp100usInfo time{seq, seq * 10u};
    uint8_t element[16];
    uint8_t length = sizeof(element);
    qrtp::RTPHeaderExtTimestamp100usBuilder(qrtp::RTPEXT_Timestamp100us, &time, element, &length);
    packet.AddExtensionElement(qrtp::test::CFakeRecoverySession::kRovaExtId, element, length);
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
    const auto session = std::make_shared<qrtp::test::CFakeRecoverySession>();
    size_t restored = 0;
    const auto manager = std::make_shared<qrtp::CRTXDecoderManager>(
        session, qrtp::RTXInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 1000}, 90'000,
        [&](uint32_t, CCmMessageBlock& packet, bool) {
            Require(packet.GetChainedLength() >= 12);
            ++restored;
        });

    rova::CByteReader input({data, size});
    uint16_t seq = 0;
    while (input.Ok() && input.Remaining() > 0) {
        const uint8_t operation = input.ReadU8();
        const std::span<const uint8_t> bytes = input.Take(std::min<size_t>(input.ReadU8(), input.Remaining()));
        if (operation & kCollect) {
            std::map<uint32_t, std::vector<uint16_t>> lists;
            manager->GetRtxNackSeqs(lists);
        }
        seq = static_cast<uint16_t>(seq + (operation & 0x0F));
        const std::vector<uint8_t> packet = operation & kWrap ? Wrap(seq, (operation & kAsRtx) != 0, bytes)
                                                              : std::vector<uint8_t>(bytes.begin(), bytes.end());
        CCmMessageBlock view = CCmMessageBlock::View(packet);
        manager->ReceivedRtpPacket(view, operation >> 7 ? rtx::kRecvRecoveredByFec : rtx::kRecvOrdinary);
    }
    uint32_t collections = 0;
    uint32_t ignored = 0;
    manager->GetNackStats(collections, ignored);
    Require(restored <= size);
    return 0;
}
