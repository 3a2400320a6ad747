// Hands a stranger's repair and media packets to a Reed-Solomon recovery decoder. The input is a run of records:
// one byte of flags (bit 0 a repair packet, bit 1 restored by retransmission, bits 2 and 3 which of four SSRCs,
// bits 4 to 7 the milliseconds since the last record, in 100s), two bytes of length and the packet.

#include "resilience/rsfec/rs_recovery_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kRecordHeaderSize = 3;
constexpr uint32_t kSsrcs[] = {0x11111111, 0x22222222, 0x33333333, 0x5A5A5A5A};

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rova::CRovaRSRecoveryDecoder decoder(
        7,
        [](uint64_t owner, const uint8_t* packet, uint64_t length) {
            Require(owner == 7 && packet != nullptr);
            Require(length >= 1 && length <= rova::kMaxProtectedPacketSize);
        },
        rova::kFecHeaderV1);
    decoder.SetBlockDoneCallback([](uint64_t, uint32_t, uint16_t, uint16_t) {});
    decoder.SetFecExpiration(size % 2 == 0 ? 0 : 500);
    decoder.SetCheckMediaSequence(size % 3 == 0);

    uint32_t now = 1000;
    uint16_t seq = 0;
    while (size >= kRecordHeaderSize) {
        const uint8_t flags = data[0];
        const size_t length = std::min<size_t>(size - kRecordHeaderSize, size_t{data[1]} << 8 | data[2]);
        data += kRecordHeaderSize;
        size -= kRecordHeaderSize;

        const bool isFec = (flags & 1) != 0;
        const uint32_t recvType = (flags & 2) != 0 ? rova::RECV_BY_RTX : rova::RECV_ORDINARY;
        const uint32_t ssrc = kSsrcs[(flags >> 2) & 3];
        now += (flags >> 4) * 100U;
        // A media packet names itself in its RTP header, as received ones do.
        const uint16_t packetSeq = !isFec && length >= 4 ? static_cast<uint16_t>(data[2] << 8 | data[3]) : seq++;
        decoder.receiveInd(isFec ? 0xFEC : ssrc, packetSeq, data, length, isFec, now, recvType);
        data += length;
        size -= length;
    }

    rova::FecFeedbackReport report;
    decoder.report(report);
    return 0;
}
