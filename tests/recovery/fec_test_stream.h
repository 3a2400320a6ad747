#pragma once

#include "qrtp/rtp_packet.h"
#include "recovery/fec_encoder_manager.h"
#include "resilience/fec_config.h"
#include "support/blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qrtp::test {

constexpr uint8_t kMediaPayloadType = 96;
constexpr uint8_t kFecPayloadType = 111;

/// A media RTP packet with one CSRC and seeded random payload; `length` is the payload's.
inline Bytes MakeMediaPacket(uint32_t ssrc, uint16_t seq, uint32_t csi, size_t length, std::mt19937& random)
{
    Bytes payload(length);
    for (uint8_t& byte : payload)
        byte = static_cast<uint8_t>(random());
    CRTPPacket packet;
    packet.SetSSRC(ssrc);
    packet.SetSequenceNumber(seq);
    packet.SetPayloadType(kMediaPayloadType);
    packet.SetTimestamp(seq * 3000u);
    EXPECT_EQ(packet.AddCSRC(csi), QRTP_ERR_NOERR);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    CCmMessageBlock block;
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    return ToBytes(block);
}

/// The controller's answer for a fixed protection: `repairs` repair packets per block of `packets`.
inline rova::FecConfig FixedFecConfig(int32_t repairs, uint32_t packets)
{
    rova::FecConfig config;
    config.targetR = repairs;
    config.max_K = packets;
    config.protectionMode = rova::PROTECTION_MODE_FIXED;
    config.bandwidthBps = 4'000'000;
    config.fecBudgetBps = 1'000'000;
    config.delayBudgetMs = 10'000;
    return config;
}

/// A stamped FEC packet as it goes on the wire.
inline Bytes PackFecPacket(CRTPPacket& packet)
{
    CCmMessageBlock block;
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    return ToBytes(block);
}

/// Everything queued in the encoder manager, stamped and packed, oldest first.
inline std::vector<Bytes> DrainFecPackets(CRovaEncoderManager& manager)
{
    std::vector<Bytes> packets;
    for (;;) {
        RTPPacketPtr packet;
        CRTPPacketMetaInfo meta;
        manager.GetFecPacket(packet, meta);
        if (!packet)
            return packets;
        packets.push_back(PackFecPacket(*packet));
    }
}

} // namespace qrtp::test
