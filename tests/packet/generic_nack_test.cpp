/*
 * Checks that lost sequence numbers become generic NACK pairs, a packet ID and a mask of the 16
 * numbers after it, and come back from the FCI in the same order.
 */
#include "packet/generic_nack.h"

#include "packet/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qrtp {
namespace {

TEST(GenericNackTest, PacksLossesIntoPairsInTheOrderGiven)
{
    struct Case {
        std::vector<uint16_t> sequences;
        std::vector<GenericNackEntry> pairs;
    };
    // Bit n stands for the packet ID plus n + 1: 26 is 16 past 10 and sets 0x8000, while 27 needs
    // a new pair. From 65530, 65534 sets bit 3 and 3 sets bit 8, which gives 0x0108.
    const std::vector<Case> cases = {
        {{100, 101, 117, 118}, {{100, 0x0001}, {117, 0x0001}}},
        {{65535, 0}, {{65535, 0x0001}}},
        {{10, 26}, {{10, 0x8000}}},
        {{10, 27}, {{10, 0}, {27, 0}}},
        // Oldest first across the wrap: 65530 leads, and nothing is sorted.
        {{65530, 65534, 3}, {{65530, 0x0108}}},
        {{5, 4}, {{5, 0}, {4, 0}}},
        {{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PackGenericNack(c.sequences), c.pairs);
}

TEST(GenericNackTest, DecodesEveryBitAfterThePacketId)
{
    CRTPFBPacket packet;
    packet.SetFCI(std::vector<uint8_t>{0xFF, 0xFF, 0x00, 0x01, 0x00, 0x0A, 0x80, 0x00, 0x00, 0x0A, 0x00, 0x00});
    std::vector<uint16_t> sequences;
    ASSERT_TRUE(DecodeGenericNACKFci(packet, sequences));
    // 10 appears twice because repeated packet IDs are not merged.
    EXPECT_EQ(sequences, (std::vector<uint16_t>{65535, 0, 10, 26, 10}));
}

TEST(GenericNackTest, ARoundTripGivesTheSameLosses)
{
    // Takes three pairs, led by 65500, 65534 and 40; the second mask crosses the wrap.
    const std::vector<uint16_t> lost = {65500, 65501, 65510, 65534, 2, 3, 40};
    CRTPFBPacket packet;
    ASSERT_TRUE(EncodeGenericNACK(1, 2, lost, packet));
    EXPECT_EQ(packet.GetMessageType(), RTPFB_GENERIC_NACK);
    EXPECT_EQ(packet.mediaSsrc, 2U);
    std::vector<uint16_t> sequences;
    ASSERT_TRUE(DecodeGenericNACKFci(packet, sequences));
    EXPECT_EQ(sequences, lost);
    EXPECT_FALSE(EncodeGenericNACK(1, 2, {}, packet));
}

} // namespace
} // namespace qrtp
