#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_text.h"
#include "support/blocks.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

Bytes Packed(CRTPPacket& packet)
{
    CCmMessageBlock target;
    EXPECT_EQ(packet.Pack(target), QRTP_ERR_NOERR);
    return test::ToBytes(target);
}

Result UnpackBytes(CRTPPacket& packet, const Bytes& bytes)
{
    const auto block = CCmMessageBlock::CopyOf(bytes);
    return packet.Unpack(*block);
}

Bytes PayloadOf(const CRTPPacket& packet)
{
    return {packet.GetPayloadData(), packet.GetPayloadData() + packet.GetPayloadLength()};
}

// 0xB1: version 2, P, X, one CSRC. 0xE0: marker, payload type 96.
const Bytes kFullPacket = FromHex("b1e01234 deadbeef 11223344 55667788 bede0001 10ab0000 616263 00000004");

TEST(RTPPacket, PacksEveryFieldInItsWirePlace)
{
    CRTPPacket packet;
    packet.SetMarker(true);
    packet.SetPayloadType(0xE0); // Only the low 7 bits count.
    packet.SetSequenceNumber(0x1234);
    packet.SetTimestamp(0xDEADBEEF);
    packet.SetSSRC(0x11223344);
    ASSERT_EQ(packet.AddCSRC(0x55667788), QRTP_ERR_NOERR);
    const uint8_t element = 0xAB;
    ASSERT_EQ(packet.AddExtensionElement(1, &element, 1), QRTP_ERR_NOERR);
    packet.SetPayload(test::TextBytes("abc").data(), 3);
    packet.SetPadding(4);

    EXPECT_EQ(packet.CalcPacketLength(), kFullPacket.size());
    EXPECT_EQ(ToHex(Packed(packet)), ToHex(kFullPacket));
    EXPECT_EQ(RTPPacketToString(packet),
              "SSRC:TS:SEQ=[287454020:3735928559:4660], P=1, X=1, M=1, PT=96, CC=1, CSRC={1432778632}, payloadLen=3");
}

TEST(RTPPacket, UnpacksEveryField)
{
    CRTPPacket packet;
    ASSERT_EQ(UnpackBytes(packet, kFullPacket), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.GetVersion(), 2);
    EXPECT_TRUE(packet.HasMarker());
    EXPECT_TRUE(packet.HasPadding());
    EXPECT_TRUE(packet.HasExtension());
    EXPECT_EQ(packet.GetPayloadType(), 96);
    EXPECT_EQ(packet.GetSequenceNumber(), 0x1234);
    EXPECT_EQ(packet.GetTimestamp(), 0xDEADBEEF);
    EXPECT_EQ(packet.GetSSRC(), 0x11223344u);
    EXPECT_EQ(packet.GetCSRCCount(), 1);
    EXPECT_EQ(packet.GetCSRC(0), 0x55667788u);
    EXPECT_EQ(packet.GetCSRC(1), 0u);
    EXPECT_EQ(packet.GetExtensionProfileID().Value(), kRtpOneByteProfile);
    EXPECT_EQ(packet.GetUnpackLength(), kFullPacket.size());
    EXPECT_EQ(PayloadOf(packet), test::TextBytes("abc"));

    const uint8_t* data = nullptr;
    uint8_t length = 0;
    ASSERT_EQ(packet.GetExtensionElement(1, data, length), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex({data, length}), "ab");
    EXPECT_EQ(packet.GetExtensionElement(2, data, length), QRTP_ERR_EXT_INVALID_ID);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ToHex(Packed(packet)), ToHex(kFullPacket));
}

TEST(RTPPacket, WritesTheTwoByteForm)
{
    CRTPPacket packet(kRtpTwoByteProfile | 0x5); // The low 4 bits belong to the application.
    packet.SetPayload(FromHex("ff").data(), 1);
    ASSERT_EQ(packet.AddExtensionElement(200, FromHex("010203").data(), 3), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.AddExtensionElement(256, FromHex("01").data(), 1), QRTP_ERR_EXT_INVALID_ID);
    const Bytes expected = FromHex("90000000 00000000 00000000 10050002 c8030102 03000000 ff");
    EXPECT_EQ(ToHex(Packed(packet)), ToHex(expected));

    CRTPPacket parsed;
    ASSERT_EQ(UnpackBytes(parsed, expected), QRTP_ERR_NOERR);
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    ASSERT_EQ(parsed.GetExtensionElement(200, data, length), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex({data, length}), "010203");
}

TEST(RTPPacket, ChecksElementsAsTheyAreAdded)
{
    CRTPPacket packet;
    const Bytes data = test::CountingBytes(17);
    EXPECT_EQ(packet.AddExtensionElement(1, nullptr, 1), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(packet.AddExtensionElement(1, data.data(), 0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(packet.AddExtensionElement(16, data.data(), 1), QRTP_ERR_EXT_INVALID_ID);
    EXPECT_EQ(packet.AddExtensionElement(1, data.data(), 17), QRTP_ERR_EXT_DATA_TOO_LONG);
    EXPECT_FALSE(packet.HasExtension());
    ASSERT_EQ(packet.AddExtensionElement(1, data.data(), 16), QRTP_ERR_NOERR);
    for (uint16_t id = 2; id <= CRTPPacket::kMaxExtensionElements; ++id)
        ASSERT_EQ(packet.AddExtensionElement(id, data.data(), 1), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.AddExtensionElement(14, data.data(), 1), QRTP_ERR_EXT_TOO_MANY);

    packet.SetPayload(data.data(), 0);
    const Bytes packed = Packed(packet);
    // 16 bytes with the length nibble 15, then twelve elements of 2 bytes: 41 bytes in 11 words.
    EXPECT_EQ(ToHex({packed.data() + 12, 6}), "bede000b1f00");

    CRTPPacket other(0x1234);
    EXPECT_EQ(other.AddExtensionElement(1, data.data(), 1), QRTP_ERR_EXT_UNSUPPORTED_PROFILE);
    EXPECT_EQ(other.UpdateExtensionElement(1, data.data(), 1), QRTP_ERR_EXT_UNSUPPORTED_PROFILE);
}

TEST(RTPPacket, UpdatesTheFirstElementWithTheId)
{
    CRTPPacket packet;
    const Bytes data = FromHex("0102030405");
    EXPECT_EQ(packet.UpdateExtensionElement(1, data.data(), 1), QRTP_ERR_EXT_INVALID_ID);
    ASSERT_EQ(packet.AddExtensionElement(3, data.data(), 1), QRTP_ERR_NOERR);
    ASSERT_EQ(packet.AddExtensionElement(3, data.data() + 1, 1), QRTP_ERR_NOERR);
    ASSERT_EQ(packet.UpdateExtensionElement(3, data.data() + 2, 3), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.UpdateExtensionElement(4, data.data(), 1), QRTP_ERR_EXT_INVALID_ID);
    packet.SetPayload(data.data(), 0);
    EXPECT_EQ(ToHex(Packed(packet)), "900000000000000000000000bede00023203040530020000");
}

TEST(RTPPacket, KeepsTheFirstThirteenElementsAndStopsAtId15)
{
    // Fifteen one-byte elements with ids 1 to 14 and 1 again, each with one byte of data: 30 bytes, 8 words.
    Bytes packet = FromHex("90000000 00000000 00000000 bede0008");
    for (uint8_t i = 0; i < 15; ++i) {
        packet.push_back(static_cast<uint8_t>((i % 14 + 1) << 4));
        packet.push_back(i);
    }
    packet.insert(packet.end(), {0, 0});
    CRTPPacket parsed;
    ASSERT_EQ(UnpackBytes(parsed, packet), QRTP_ERR_NOERR);
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    EXPECT_EQ(parsed.GetExtensionElement(13, data, length), QRTP_ERR_NOERR);
    EXPECT_EQ(parsed.GetExtensionElement(14, data, length), QRTP_ERR_EXT_INVALID_ID);

    // An id of 15 ends the list: the element behind it is not kept.
    ASSERT_EQ(UnpackBytes(parsed, FromHex("90000000 00000000 00000000 bede0002 10aa f0 00 20bb 0000")), 0);
    EXPECT_EQ(parsed.GetExtensionElement(1, data, length), QRTP_ERR_NOERR);
    EXPECT_EQ(parsed.GetExtensionElement(2, data, length), QRTP_ERR_EXT_INVALID_ID);
}

TEST(RTPPacket, RefusesMalformedBytes)
{
    struct Case {
        const char* name;
        Bytes bytes;
        Result result;
    };
    const Case cases[] = {
        {"empty", {}, QRTP_ERR_NULL_POINTER},
        {"short", FromHex("8000000000000000000000"), QRTP_ERR_INVALID_PACKET},
        {"marker with type 72", FromHex("80c80000 00000000 00000000"), QRTP_ERR_INVALID_PACKET},
        {"CSRCs beyond the end", FromHex("82000000 00000000 00000000 00000001"), QRTP_ERR_INVALID_PACKET},
        {"extension header beyond the end", FromHex("90000000 00000000 00000000 bede"), QRTP_ERR_INVALID_PACKET},
        {"extension words beyond the end", FromHex("90000000 00000000 00000000 bede0002 10aa0000"),
         QRTP_ERR_INVALID_PACKET},
        {"padding without a byte", FromHex("a0000000 00000000 00000000"), QRTP_ERR_INVALID_PACKET},
        {"padding beyond the end", FromHex("a0000000 00000000 00000000 0102 05"), QRTP_ERR_INVALID_PACKET},
    };
    for (const Case& c : cases) {
        CRTPPacket packet;
        packet.SetSSRC(7);
        EXPECT_EQ(UnpackBytes(packet, c.bytes), c.result) << c.name;
        EXPECT_EQ(packet.GetSSRC(), 0u) << c.name;
        EXPECT_EQ(packet.GetPayloadData(), nullptr) << c.name;
    }

    CRTPPacket packet;
    auto chain = CCmMessageBlock::CopyOf(FromHex("80000000 00000000 00000000"));
    chain->Append(CCmMessageBlock::CopyOf(FromHex("00")));
    EXPECT_EQ(packet.Unpack(*chain), QRTP_ERR_CHAINED_BLOCK);
}

TEST(RTPPacket, ParsesWhatItWillNotPackAgain)
{
    CRTPPacket packet;
    // An unknown profile keeps X and no elements.
    ASSERT_EQ(UnpackBytes(packet, FromHex("90000000 00000000 00000000 12340001 10aa0000 ff")), QRTP_ERR_NOERR);
    EXPECT_TRUE(packet.HasExtension());
    EXPECT_EQ(packet.GetPayloadLength(), 1u);
    EXPECT_FALSE(packet.IsValid());
    CCmMessageBlock target;
    EXPECT_EQ(packet.Pack(target), QRTP_ERR_INVALID_PACKET);
    EXPECT_EQ(packet.CalcPacketLength(), 0u);

    // P with a count of 0.
    ASSERT_EQ(UnpackBytes(packet, FromHex("a0000000 00000000 00000000 0102 00")), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.GetPayloadLength(), 3u);
    EXPECT_EQ(packet.Pack(target), QRTP_ERR_INVALID_PACKET);

    // A version that is not 2 parses too.
    ASSERT_EQ(UnpackBytes(packet, FromHex("40000000 00000000 00000000")), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.GetVersion(), 1);
    EXPECT_EQ(packet.Pack(target), QRTP_ERR_INVALID_PACKET);

    // Padding that fills the packet leaves an empty payload.
    ASSERT_EQ(UnpackBytes(packet, FromHex("a0000000 00000000 00000000 000003")), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.GetPayloadLength(), 0u);
}

TEST(RTPPacket, RefusesToPackWhatReadsAsRtcpOrLacksAPayload)
{
    CRTPPacket packet;
    EXPECT_FALSE(packet.IsValid());
    CCmMessageBlock target;
    EXPECT_EQ(packet.Pack(target), QRTP_ERR_INVALID_PACKET);

    packet.SetPayload(nullptr, 0);
    EXPECT_EQ(ToHex(Packed(packet)), "800000000000000000000000");

    packet.SetMarker(true);
    packet.SetPayloadType(73);
    CCmMessageBlock other;
    EXPECT_EQ(packet.Pack(other), QRTP_ERR_INVALID_PACKET);
    packet.SetPayloadType(74);
    EXPECT_EQ(ToHex(Packed(packet)), "80ca00000000000000000000");
}

TEST(RTPPacket, SetsCsrcsWithinTheirLimit)
{
    CRTPPacket packet;
    const uint32_t csrcs[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(packet.SetCSRC(16, csrcs), QRTP_ERR_TOO_MANY_CSRCS);
    EXPECT_EQ(packet.SetCSRC(2, nullptr), QRTP_ERR_NULL_POINTER);
    ASSERT_EQ(packet.SetCSRC(14, csrcs), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.AddCSRC(99), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.AddCSRC(100), QRTP_ERR_TOO_MANY_CSRCS);
    EXPECT_EQ(packet.UpdateCSRC(15, 1), QRTP_ERR_CSRC_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(packet.UpdateCSRC(14, 77), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.GetCSRC(14), 77u);
    EXPECT_EQ(packet.GetCSRC(15), 0u);
}

TEST(RTPPacket, PaddingOfZeroChangesNothing)
{
    CRTPPacket packet;
    packet.SetPadding(4);
    packet.SetPadding(0);
    EXPECT_TRUE(packet.HasPadding());
    packet.SetPayload(FromHex("aa").data(), 1);
    EXPECT_EQ(ToHex(Packed(packet)), "a00000000000000000000000aa00000004");
}

TEST(RTPPacket, PacksIntoABlockThatHoldsData)
{
    CRTPPacket packet;
    packet.SetPayload(test::CountingBytes(48).data(), 48); // 60 bytes in all.
    auto full = CCmMessageBlock::CopyOf(Bytes(100, 0xEE));
    ASSERT_EQ(packet.Pack(*full), QRTP_ERR_NOERR);
    EXPECT_EQ(full->GetTopLevelLength(), 60u);
    EXPECT_EQ(test::ToBytes(*full)[12], 0);

    packet.SetPayload(test::CountingBytes(108).data(), 108);
    auto small = CCmMessageBlock::CopyOf(Bytes(100, 0xEE));
    EXPECT_EQ(packet.Pack(*small), QRTP_ERR_BLOCK_TOO_SMALL);

    auto chain = CCmMessageBlock::Create(10);
    chain->Append(CCmMessageBlock::Create(10));
    EXPECT_EQ(packet.Pack(*chain), QRTP_ERR_CHAINED_BLOCK);
}

TEST(RTPPacket, PacksIntoTheBlockItWasUnpackedFrom)
{
    const Bytes bytes = FromHex("80600001 00000002 00000003 0a0b0c0d0e");
    auto block = CCmMessageBlock::CopyOf(bytes, 8);
    CRTPPacket packet;
    ASSERT_EQ(packet.Unpack(*block), QRTP_ERR_NOERR);
    packet.SetSequenceNumber(9);
    ASSERT_EQ(packet.AddCSRC(0x44), QRTP_ERR_NOERR); // The header grows over the payload's old place.
    block->RetreatTopLevelWritePtr(block->GetTopLevelLength());
    block->AdvanceTopLevelWritePtr(static_cast<uint32_t>(bytes.size()) + 4);
    ASSERT_EQ(packet.Pack(*block), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(test::ToBytes(*block)), "816000090000000200000003000000440a0b0c0d0e");
    EXPECT_EQ(ToHex(PayloadOf(packet)), "0a0b0c0d0e");
}

TEST(RTPPacket, FrozenBytesOutliveLaterChanges)
{
    CRTPPacket packet;
    packet.SetSequenceNumber(1);
    packet.SetPayload(FromHex("aa").data(), 1);
    ASSERT_EQ(packet.FreezeRtpPacket(), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.FreezeRtpPacket(), QRTP_ERR_ALREADY_FROZEN);
    EXPECT_TRUE(packet.IsFreezed());
    packet.SetSequenceNumber(2);
    EXPECT_EQ(ToHex(Packed(packet)), "800000010000000000000000aa");

    const CRTPPacket copy(packet);
    EXPECT_TRUE(copy.IsFreezed());
    ASSERT_NE(copy.GetFreezedRtpPacket(), nullptr);
    EXPECT_EQ(ToHex(copy.GetFreezedRtpPacket()->Bytes()), "800000010000000000000000aa");

    const auto replacement = CCmMessageBlock::CopyOf(FromHex("0102"));
    ASSERT_EQ(packet.ResetFreezedRtpPacket(*replacement), QRTP_ERR_NOERR);
    EXPECT_EQ(ToHex(Packed(packet)), "0102");

    ASSERT_EQ(packet.UnfreezeRtpPacket(), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.UnfreezeRtpPacket(), QRTP_ERR_NOT_FROZEN);
    EXPECT_EQ(packet.ResetFreezedRtpPacket(*replacement), QRTP_ERR_NOT_FROZEN);
    EXPECT_EQ(ToHex(Packed(packet)), "800000020000000000000000aa");
}

TEST(RTPPacket, UnpacksItsOwnFrozenBytes)
{
    CRTPPacket packet;
    ASSERT_EQ(UnpackBytes(packet, kFullPacket), QRTP_ERR_NOERR);
    ASSERT_EQ(packet.FreezeRtpPacket(), QRTP_ERR_NOERR);
    ASSERT_EQ(packet.Unpack(*packet.GetFreezedRtpPacket()), QRTP_ERR_NOERR);
    EXPECT_FALSE(packet.IsFreezed());
    EXPECT_EQ(packet.GetSSRC(), 0x11223344u);
    EXPECT_EQ(PayloadOf(packet), test::TextBytes("abc"));
    EXPECT_EQ(ToHex(Packed(packet)), ToHex(kFullPacket));
}

TEST(RTPPacket, RefusesAPayloadThatCannotBeRead)
{
    CRTPPacket packet;
    packet.SetPayload(FromHex("aa").data(), 1);
    auto locked = CCmMessageBlock::CopyOf(FromHex("0102030405"));
    locked->LockReading();
    packet.SetPayload(*locked);
    EXPECT_EQ(packet.GetPayloadData(), nullptr);
    EXPECT_EQ(packet.GetPayloadLength(), 0u);
    EXPECT_FALSE(packet.IsValid());
    CCmMessageBlock target;
    EXPECT_EQ(packet.Pack(target), QRTP_ERR_INVALID_PACKET);
    packet.BorrowPayload(*locked);
    EXPECT_FALSE(packet.IsValid());
}

TEST(RTPPacket, CopiesShareNothingThatTheSourceFrees)
{
    auto copy = std::make_unique<CRTPPacket>();
    {
        CRTPPacket source;
        ASSERT_EQ(UnpackBytes(source, kFullPacket), QRTP_ERR_NOERR);
        *copy = source;
        const CRTPPacket& self = *copy;
        *copy = self;
    }
    EXPECT_EQ(PayloadOf(*copy), test::TextBytes("abc"));
    EXPECT_EQ(ToHex(Packed(*copy)), ToHex(kFullPacket));

    copy->Reset();
    EXPECT_EQ(copy->GetUnpackLength(), kFullPacket.size());
    EXPECT_EQ(copy->GetCSRCCount(), 0);
    EXPECT_FALSE(copy->HasExtension());
    EXPECT_EQ(copy->GetExtensionProfileID().Value(), kRtpOneByteProfile);
    EXPECT_EQ(copy->GetPayloadData(), nullptr);
}

TEST(RTPPacket, ABorrowedPayloadPacksInPlaceAndCopiesGetTheirOwn)
{
    auto block = CCmMessageBlock::CopyOf(test::TextBytes("xabc"));
    ASSERT_EQ(block->AdvanceTopLevelReadPtr(1), CM_OK);
    CRTPPacket packet;
    packet.SetSequenceNumber(0x1234);
    packet.BorrowPayload(*block);
    EXPECT_TRUE(packet.IsValid());
    EXPECT_EQ(packet.GetPayloadData(), block->Bytes().data()) << "no duplicate";
    EXPECT_EQ(ToHex(Packed(packet)), "800012340000000000000000616263");

    // The copy keeps the bytes as they were when it was made, and they outlive the borrowed block.
    auto copy = std::make_unique<CRTPPacket>(packet);
    std::ranges::fill(block->MutableBytes(), uint8_t{'z'});
    block.reset();
    EXPECT_EQ(PayloadOf(*copy), test::TextBytes("abc"));
    EXPECT_TRUE(copy->IsValid());

    // Giving a payload of its own again, or a reset, ends the borrowing.
    packet.SetPayload(nullptr, 0);
    EXPECT_TRUE(packet.IsValid());
    packet.Reset();
    EXPECT_FALSE(packet.IsValid());
}

} // namespace
} // namespace qrtp
