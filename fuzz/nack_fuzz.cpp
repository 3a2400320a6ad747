// Drives the receiving side of retransmission with a stranger's packets and timing. The first byte chooses the NACK
// generator; each following operation byte picks what happens next. Packets use a small stand-in for RTP: SSRC,
// sequence number, a retransmission flag and a time value, then the payload, which for a retransmission is the
// whole original packet.

#include "resilience/byte_io.h"
#include "resilience/rtx_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint8_t kRtxFlag = 1;
constexpr uint16_t kCapacity = 3000;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool Parse(std::span<const uint8_t> packet, rtx::RtpPacketInfo& info)
{
    rova::CByteReader reader(packet);
    info.ssrc = reader.ReadU32();
    info.seq = reader.ReadU16();
    info.isRtx = reader.ReadU8() == kRtxFlag;
    info.timeValue100us = reader.ReadU32();
    info.payload = reader.Rest();
    return reader.Ok();
}

struct Run {
    uint32_t nowMs = 0xFFFF0000; // the tick wraps within a long input
    size_t recovered = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rova::CByteReader input({data, size});
    const uint32_t kind = input.ReadU8() % 2 == 0 ? rtx::kRingNackGenerator : rtx::kMapNackGenerator;
    Run run;
    rtx::CRovaRtxReceiver receiver(
        &run,
        [](void* instance, std::span<const uint8_t>, uint32_t, bool) { ++static_cast<Run*>(instance)->recovered; },
        [](void*, std::span<const uint8_t> packet, rtx::RtpPacketInfo& info) { return Parse(packet, info); }, 50, 10,
        1000, kCapacity, 180'000, kind);

    // The map keeps up to a capacity of losses before it trims, and may then add another.
    rtx::NackLists lists;
    while (input.Ok() && input.Remaining() > 0) {
        const uint8_t operation = input.ReadU8();
        switch (operation % 6) {
        case 0:
        case 1: { // a packet of up to 64 bytes, given whole
            const std::span<const uint8_t> packet =
                input.Take(std::min<size_t>(input.ReadU8() % 64, input.Remaining()));
            receiver.ReceivedRtpPacket(packet, run.nowMs, operation / 6 % 3);
            break;
        }
        case 2: { // a media packet of one of four SSRCs, or of any
            const uint32_t ssrc = operation & 0x80 ? input.ReadU32() : operation >> 3 & 3;
            const uint16_t seq = input.ReadU16();
            std::vector<uint8_t> packet(11);
            rova::CByteWriter writer(packet);
            writer.WriteU32(ssrc);
            writer.WriteU16(seq);
            writer.WriteU8(0);
            writer.WriteU32(run.nowMs);
            receiver.ReceivedRtpPacket(packet, run.nowMs, rtx::kRecvOrdinary);
            break;
        }
        case 3: {
            const rtx::NackCollection collection = receiver.GetRtxNackSeqs(lists, run.nowMs);
            Require(collection <= rtx::kNackLimitReached && lists.empty() == (collection == rtx::kNothingToNack));
            for (const auto& [ssrc, seqs] : lists)
                Require(!seqs.empty() && seqs.size() <= 2 * kCapacity);
            break;
        }
        case 4: run.nowMs += uint32_t{input.ReadU16()}; break;
        case 5: {
            const uint32_t ssrc = operation >> 3 & 3;
            const uint16_t first = input.ReadU16();
            const uint16_t last = input.ReadU16();
            switch (operation >> 5) {
            case 0: receiver.ClearUpTo(ssrc, first); break;
            case 1: receiver.MarkRangeReceived(ssrc, first, last, run.nowMs); break;
            case 2: receiver.EnableIgnoreSingleLoss(ssrc, (first & 1) != 0); break;
            case 3: receiver.SetIgnoreSingleLossThresholdMs(first); break;
            case 4: receiver.UpdateRTT(first, run.nowMs); break;
            case 5: receiver.SetExpiration(first); break;
            default: receiver.SetMaxRetry(first % 16); break;
            }
            break;
        }
        }
        Require(receiver.GetNackGenerator().GeneratorCount() <= rtx::MultistreamNackGenerator::kMaxGenerators);
    }
    return 0;
}
