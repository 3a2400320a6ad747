/*
 * Checks two packet classes byte by byte: an aggregate that carries several packets behind one
 * header, and a retransmission that puts the original sequence number before the payload. The
 * tests compare packed bytes with hex literals and read unpacked packets back through the getters.
 * The aggregate tests share a fixture whose two packets, 10 and 20 bytes long, show up as the
 * lengths 000a and 0014. GoogleTest builds a new fixture for each test, so a change to the
 * aggregate ends with its test.
 */
#include "qrtp/aggregate_packet.h"
#include "qrtp/retransmission_packet.h"
#include "support/blocks.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

Bytes PacketBytes(const CRTPAggregatePacket& aggregate, size_t index)
{
    // An index past the list makes at() throw, which GoogleTest reports as a failure of the
    // running test.
    return test::ToBytes(aggregate.GetAggregatePacketList().at(index)->Bytes());
}

struct AggregateFixture : ::testing::Test {
    void AddTwoPackets()
    {
        // A failed ASSERT returns from this function only; the calling test goes on.
        ASSERT_EQ(aggregate.AddAggregatePacket(*CCmMessageBlock::CopyOf(first)), QRTP_ERR_NOERR);
        ASSERT_EQ(aggregate.AddAggregatePacket(*CCmMessageBlock::CopyOf(second)), QRTP_ERR_NOERR);
    }

    Bytes Packed()
    {
        CCmMessageBlock target;
        // ASSERT needs a function that returns void, so this one uses EXPECT. The target starts
        // out empty, and Pack has to make the room itself.
        EXPECT_EQ(aggregate.Pack(target), QRTP_ERR_NOERR);
        return test::ToBytes(target);
    }

    const Bytes first = test::CountingBytes(10, 0xA0);
    const Bytes second = test::CountingBytes(20, 0xB0);
    CRTPAggregatePacket aggregate;
};

TEST_F(AggregateFixture, PacksTwoPacketsBehindTheirLengths)
{
    AddTwoPackets();
    // 3 header bytes, two lengths of 2 bytes each and 10 + 20 bytes of packets.
    EXPECT_EQ(aggregate.CalcPacketLength(), 37u);
    // 0x90: version 2, two packets.
    EXPECT_EQ(ToHex(Packed()), "900000000a0014" + ToHex(first) + ToHex(second));
}

TEST_F(AggregateFixture, CarriesActiveStreamsAndPayloadMapping)
{
    AddTwoPackets();
    ASSERT_EQ(aggregate.AddActiveStreamCSI(0x01020304), QRTP_ERR_NOERR);
    ASSERT_EQ(aggregate.AddPayloadMapping(96), QRTP_ERR_NOERR);
    ASSERT_EQ(aggregate.AddPayloadMapping(97), QRTP_ERR_NOERR);
    EXPECT_EQ(aggregate.CalcPacketLength(), 43u);
    // 0x92 adds the mapping flag; 0x40 holds the CSI count's low bits.
    const Bytes packed = Packed();
    // The order is header, lengths, CSIs, mapping, packets: 3 + 4 + 4 + 2 + 30 = 43 bytes.
    EXPECT_EQ(ToHex(packed), "924000000a0014010203046061" + ToHex(first) + ToHex(second));

    CRTPAggregatePacket parsed;
    ASSERT_EQ(parsed.Unpack(*CCmMessageBlock::CopyOf(packed)), QRTP_ERR_NOERR);
    EXPECT_EQ(parsed.GetActiveSteamCSIList(), std::vector<uint32_t>{0x01020304});
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(parsed.GetPayloadMapping(), (std::vector<uint8_t>{96, 97}));
    ASSERT_EQ(parsed.GetAggregatePacketList().size(), 2u);
    EXPECT_EQ(PacketBytes(parsed, 0), first);
    EXPECT_EQ(PacketBytes(parsed, 1), second);
    EXPECT_FALSE(parsed.HasAuthenticationFlag());
}

TEST_F(AggregateFixture, ReadsTheCsiCountAcrossTwoBytes)
{
    // Seven CSIs: bit 2 in byte 0, bits 1-0 at the top of byte 1. 0x8D also sets the authentication flag.
    Bytes bytes = FromHex("8dc000 0001");
    // The literal ends with the only packet's length, 1. The CSIs follow as 32-bit big-endian
    // numbers, then the packet's single byte: 3 + 2 + 28 + 1 = 34 bytes.
    for (uint8_t i = 1; i <= 7; ++i)
        bytes.insert(bytes.end(), {0, 0, 0, i});
    bytes.push_back(0xEE);
    ASSERT_EQ(aggregate.Unpack(*CCmMessageBlock::CopyOf(bytes)), QRTP_ERR_NOERR);
    EXPECT_EQ(aggregate.GetActiveSteamCSIList(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(aggregate.HasAuthenticationFlag());
    EXPECT_EQ(PacketBytes(aggregate, 0), Bytes{0xEE});
    // Byte 0 must come back as 8d, so packing keeps the authentication flag that the unpack read.
    EXPECT_EQ(ToHex(Packed()), ToHex(bytes));
}

TEST_F(AggregateFixture, RefusesWhatItCannotHold)
{
    AddTwoPackets();
    ASSERT_EQ(aggregate.AddPayloadMapping(96), QRTP_ERR_NOERR);
    // One mapping for two packets is not valid: the tests that pack have either none or one for
    // each packet. The length is then 0 and Pack refuses.
    EXPECT_FALSE(aggregate.IsValid());
    EXPECT_EQ(aggregate.CalcPacketLength(), 0u);
    CCmMessageBlock target;
    EXPECT_EQ(aggregate.Pack(target), QRTP_ERR_INVALID_PACKET);

    // The packet count has three bits in byte 0, so 7 is the most. Two are there already, and five
    // more fill it.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(aggregate.AddAggregatePacket(*CCmMessageBlock::CopyOf(first)), QRTP_ERR_NOERR);
    EXPECT_EQ(aggregate.AddAggregatePacket(*CCmMessageBlock::CopyOf(first)), QRTP_ERR_TOO_MANY_AGGREGATE_PACKETS);
    // One mapping was added above, so six more reach the limit of 7, and also match the seven
    // packets again.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(aggregate.AddPayloadMapping(96), QRTP_ERR_NOERR);
    EXPECT_EQ(aggregate.AddPayloadMapping(96), QRTP_ERR_TOO_MANY_PAYLOAD_MAPPINGS);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(aggregate.AddActiveStreamCSI(1), QRTP_ERR_NOERR);
    EXPECT_EQ(aggregate.AddActiveStreamCSI(1), QRTP_ERR_TOO_MANY_ACTIVE_STREAMS);

    CRTPAggregatePacket other;
    // A packet's length takes 16 bits on the wire, so 65535 is the largest that fits.
    EXPECT_EQ(other.AddAggregatePacket(*CCmMessageBlock::CopyOf(Bytes(65536))), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(other.AddAggregatePacket(*CCmMessageBlock::CopyOf(Bytes(65535))), QRTP_ERR_NOERR);

    // The aggregate is now full and needs 3 + 14 + 28 + 7 + 80 = 132 bytes. Unlike the empty
    // target, a block that has 36 bytes is refused.
    auto small = CCmMessageBlock::CopyOf(Bytes(36));
    EXPECT_EQ(aggregate.Pack(*small), QRTP_ERR_BLOCK_TOO_SMALL);
}

TEST_F(AggregateFixture, KeepsItsContentWhenAnUnpackFails)
{
    AddTwoPackets();
    const Bytes packed = Packed();
    struct Case {
        const char* name;
        Bytes bytes;
        Result result;
    };
    // Each case breaks off at another part. With 0x92 two packets need two mapping bytes, but only
    // 60 is there. 0xb8 claims seven packets of 65535 bytes and brings none of them.
    const Case cases[] = {
        {"two bytes", FromHex("9000"), QRTP_ERR_NULL_POINTER},
        {"version 1", FromHex("400000"), QRTP_ERR_WRONG_RTP_VERSION},
        {"lengths cut off", FromHex("900000000a00"), QRTP_ERR_INVALID_PACKET},
        {"mapping cut off", FromHex("920000000a0014 60"), QRTP_ERR_INVALID_PACKET},
        {"packets cut off", Bytes(packed.begin(), packed.end() - 1), QRTP_ERR_INVALID_PACKET},
        {"packets claim the most", FromHex("b80000 ffff ffff ffff ffff ffff ffff ffff"), QRTP_ERR_INVALID_PACKET},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aggregate.Unpack(*CCmMessageBlock::CopyOf(c.bytes)), c.result) << c.name;
        // The failed unpack must leave both packets in place, and packing them must still give the
        // first bytes. The ASSERT stops at the first case that breaks this.
        ASSERT_EQ(aggregate.GetAggregatePacketList().size(), 2u) << c.name;
        EXPECT_EQ(ToHex(Packed()), ToHex(packed)) << c.name;
    }

    // A second unpack replaces what the first gave.
    ASSERT_EQ(aggregate.Unpack(*CCmMessageBlock::CopyOf(FromHex("884000 0001 00000009 ee"))), QRTP_ERR_NOERR);
    EXPECT_EQ(aggregate.GetAggregatePacketList().size(), 1u);
    EXPECT_EQ(aggregate.GetActiveSteamCSIList(), std::vector<uint32_t>{9});
    EXPECT_TRUE(aggregate.GetPayloadMapping().empty());
}

TEST_F(AggregateFixture, PacksBackIntoTheBlockItCameFromAfterTheHeaderGrew)
{
    AddTwoPackets();
    Bytes bytes = Packed();
    // The block grows from 37 to 47 bytes, which leaves room for the 41 bytes packed below. Unpack
    // must accept the 10 bytes that follow the last packet.
    bytes.resize(bytes.size() + 10, 0xEE);
    auto block = CCmMessageBlock::CopyOf(bytes);
    CRTPAggregatePacket parsed;
    ASSERT_EQ(parsed.Unpack(*block), QRTP_ERR_NOERR);
    // One more CSI moves both packets four bytes on, over where the first one lay.
    ASSERT_EQ(parsed.AddActiveStreamCSI(0xAABBCCDD), QRTP_ERR_NOERR);
    // The entries of the list stay what they were, over bytes of their own.
    const CCmMessageBlock& kept = *parsed.GetAggregatePacketList().at(0);
    // The first packet moves from offset 7 to 11 and the second from 17 to 21. Writing the first
    // to bytes 11 to 20 would destroy the start of the second if that were still read from the
    // block.
    ASSERT_EQ(parsed.Pack(*block), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "904000000a0014aabbccdd" + ToHex(first) + ToHex(second));
    EXPECT_EQ(PacketBytes(parsed, 0), first);
    EXPECT_EQ(PacketBytes(parsed, 1), second);
    EXPECT_EQ(&kept, parsed.GetAggregatePacketList().at(0).get());
    EXPECT_EQ(test::ToBytes(kept), first);

    CRTPAggregatePacket again;
    ASSERT_EQ(again.Unpack(*block), QRTP_ERR_NOERR);
    EXPECT_EQ(PacketBytes(again, 0), first);
    EXPECT_EQ(PacketBytes(again, 1), second);
}

/// An original packet with sequence number 1000 and a 100-byte payload.
CCmMessageBlockPtr OriginalPacket()
{
    CRTPPacket original;
    original.SetSequenceNumber(1000);
    original.SetSSRC(0x1111);
    original.SetPayloadType(96);
    const Bytes payload = test::CountingBytes(100);
    original.SetPayload(payload.data(), 100);
    CCmMessageBlockPtr block = std::make_unique<CCmMessageBlock>();
    EXPECT_EQ(original.Pack(*block), QRTP_ERR_NOERR);
    return block;
}

TEST(RetransmissionPacket, PutsTheOriginalSequenceNumberBeforeThePayload)
{
    // The temporary block lives until the end of this statement, yet the payload is packed further
    // down, so the packet must not depend on the block.
    CRetransmissionPacket packet(*OriginalPacket());
    EXPECT_EQ(packet.GetOriginalSequenceNumber(), 1000);
    EXPECT_EQ(packet.GetOriginalPayloadLength(), 100u);
    packet.SetSSRC(0x2222);
    packet.SetPayloadType(97);
    packet.SetSequenceNumber(7);
    // 12 header bytes, 2 for the original sequence number and 100 of payload.
    EXPECT_EQ(packet.CalcPacketLength(), 114u);
    CCmMessageBlock target;
    ASSERT_EQ(packet.Pack(target), QRTP_ERR_NOERR);
    const Bytes packed = test::ToBytes(target);
    // 0x61 is payload type 97 without the marker, 0007 the new sequence number, and 03e8 the
    // original one, 1000.
    EXPECT_EQ(ToHex(packed), "80610007000000000000222203e8" + ToHex(test::CountingBytes(100)));

    CRetransmissionPacket received;
    ASSERT_EQ(received.Unpack(target), QRTP_ERR_NOERR);
    EXPECT_EQ(received.GetOriginalSequenceNumber(), 1000);
    EXPECT_EQ(received.GetSequenceNumber(), 7);
    ASSERT_EQ(received.GetOriginalPayloadLength(), 100u);
    EXPECT_EQ(Bytes(received.GetOriginalPayloadData(), received.GetOriginalPayloadData() + 100),
              test::CountingBytes(100));
    EXPECT_EQ(received.CalcPacketLength(), 114u);

    // Packed again into the block that it came from, it keeps its payload.
    ASSERT_EQ(received.Pack(target), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(test::ToBytes(target)), ToHex(packed));
}

TEST(RetransmissionPacket, FindsTheOriginalPayloadAfterEveryChange)
{
    CRetransmissionPacket built(*OriginalPacket());
    // On a packet built from an original, SetPayload gives the original payload alone: 12 + 2 + 2
    // = 16 bytes.
    built.SetPayload(FromHex("0102").data(), 2);
    EXPECT_EQ(built.GetOriginalPayloadLength(), 2u);
    EXPECT_EQ(built.CalcPacketLength(), 16u);
    built.Reset();
    EXPECT_EQ(built.GetOriginalPayloadData(), nullptr);
    EXPECT_FALSE(built.IsValid());
    CCmMessageBlock target;
    EXPECT_EQ(built.Pack(target), QRTP_ERR_INVALID_PACKET);

    CRetransmissionPacket received;
    ASSERT_EQ(received.Unpack(*CCmMessageBlock::CopyOf(FromHex("80610007 00000000 00002222 03e8 aabb"))), 0);
    EXPECT_EQ(ToHex({received.GetOriginalPayloadData(), received.GetOriginalPayloadLength()}), "aabb");
    // After an unpack, a payload of one byte leaves no original payload and a length of 0, unlike
    // the built packet above.
    received.SetPayload(FromHex("01").data(), 1);
    EXPECT_EQ(received.GetOriginalPayloadData(), nullptr);
    EXPECT_EQ(received.CalcPacketLength(), 0u);

    // One byte after the 12-byte header cannot hold the 16-bit original sequence number.
    EXPECT_EQ(received.Unpack(*CCmMessageBlock::CopyOf(FromHex("80610007 00000000 00002222 03"))),
              QRTP_ERR_INVALID_PACKET);
    EXPECT_EQ(received.GetOriginalPayloadData(), nullptr);
    EXPECT_EQ(received.Unpack(*CCmMessageBlock::CopyOf(FromHex("8061"))), QRTP_ERR_INVALID_PACKET);

    const CRetransmissionPacket empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(empty.GetOriginalSequenceNumber(), 0);
}

} // namespace
} // namespace qrtp
