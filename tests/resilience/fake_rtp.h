#pragma once

#include "resilience/byte_io.h"
#include "resilience/rtx_receiver.h"

#include <cstdint>
#include <span>
#include <vector>

namespace rtx::test {

/// A stand-in for RTP that carries what the receiver asks of a packet: SSRC, sequence number, whether it is a
/// retransmission, and the time value. A retransmission's payload is the whole original packet.
struct FakeRtp {
    static constexpr size_t kHeaderBytes = 11;
    static constexpr uint8_t kRtxFlag = 1;

    static std::vector<uint8_t> Make(uint32_t ssrc, uint16_t seq, uint32_t timeMs, std::span<const uint8_t> payload,
                                     bool isRtx = false)
    {
        std::vector<uint8_t> packet(kHeaderBytes + payload.size());
        rova::CByteWriter writer(packet);
        writer.WriteU32(ssrc);
        writer.WriteU16(seq);
        writer.WriteU8(isRtx ? kRtxFlag : 0);
        writer.WriteU32(timeMs);
        writer.WriteBytes(payload);
        return packet;
    }

    static std::vector<uint8_t> Media(uint32_t ssrc, uint16_t seq, uint32_t timeMs = 0)
    {
        const uint8_t body[] = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0xAB};
        return Make(ssrc, seq, timeMs, body);
    }

    static std::vector<uint8_t> Rtx(uint32_t ssrc, uint16_t seq, uint32_t timeMs, std::span<const uint8_t> original)
    {
        return Make(ssrc, seq, timeMs, original, true);
    }

    static bool Parse(std::span<const uint8_t> packet, RtpPacketInfo& info)
    {
        rova::CByteReader reader(packet);
        info.ssrc = reader.ReadU32();
        info.seq = reader.ReadU16();
        info.isRtx = reader.ReadU8() == kRtxFlag;
        info.timeValue100us = reader.ReadU32() * CRovaRtxReceiver::kTimeValueUnitsPerMs;
        info.payload = reader.Rest();
        return reader.Ok();
    }
};

} // namespace rtx::test
