/*
 * Checks RTCP packets against hand-written wire bytes in both directions. Most tests fill a
 * packet, encode it with EncodeAll, compare the result with hex, then let ParseCompound read bytes
 * back and look at the fields through As, which casts to the concrete packet type. Other tests
 * start from raw bytes with bad headers, trailing data or padding. EncodeAll takes non-const
 * references, so a packet must be a named variable before it can be encoded.
 */
#include "packet/rtcp_packet.h"
#include "packet/rtcp_test_support.h"
#include "packet/rtcp_xr.h"

#include <gtest/gtest.h>

namespace qrtp::test {
namespace {

// Each field is its own base plus n, so blocks with different n never compare equal. Keep n small:
// cumulativeLost goes out as 24 bits and fractionLost as one byte, so a large n would not survive
// a round trip.
RTCPReportBlock NumberedBlock(uint32_t n)
{
    return {.ssrc = 0x1000 + n,
            .fractionLost = static_cast<uint8_t>(n),
            .cumulativeLost = 0x010203 + n,
            .extendedHighestSeq = 0x20000 + n,
            .jitter = 30 + n,
            .lastSr = 0x40000000 + n,
            .delaySinceLastSr = 0x50000 + n};
}

TEST(RTCPPacket, SenderReportHasItsWireForm)
{
    CSRPacket sr;
    sr.senderSsrc = 0x11223344;
    sr.ntpHigh = 0xA1A2A3A4;
    sr.ntpLow = 0xB1B2B3B4;
    sr.rtpTimestamp = 0xC1C2C3C4;
    sr.packetCount = 7;
    sr.octetCount = 1000;
    sr.reportBlocks = {{.ssrc = 0x55667788,
                        .fractionLost = 64,
                        .cumulativeLost = 0xFF123456, // only 24 bits go out
                        .extendedHighestSeq = 0x00010005,
                        .jitter = 9,
                        .lastSr = 0xA2A3B1B2,
                        .delaySinceLastSr = 0x00018000}};

    // The length field counts 32-bit words less one: 4 header bytes, 4 of SSRC, 20 of sender info
    // and one 24-byte report block make 52 bytes, which is 13 words and so 0x000c.
    const Bytes wire = FromHex("81c8000c 11223344 a1a2a3a4 b1b2b3b4 c1c2c3c4 00000007 000003e8"
                               "55667788 40123456 00010005 00000009 a2a3b1b2 00018000");
    EXPECT_EQ(EncodeAll(sr), wire);

    const auto parsed = ParseCompound(wire);
    ASSERT_TRUE(parsed);
    const auto& decoded = As<CSRPacket>(parsed->at(0));
    EXPECT_EQ(decoded.senderSsrc, sr.senderSsrc);
    EXPECT_EQ(decoded.ntpHigh, sr.ntpHigh);
    EXPECT_EQ(decoded.ntpLow, sr.ntpLow);
    EXPECT_EQ(decoded.rtpTimestamp, sr.rtpTimestamp);
    EXPECT_EQ(decoded.packetCount, 7U);
    EXPECT_EQ(decoded.octetCount, 1000U);
    ASSERT_EQ(decoded.reportBlocks.size(), 1U);
    // The count shares its word with fractionLost: 64 (0x40) and the low 24 bits travel as
    // 40123456, so the top byte 0xFF cannot come back.
    EXPECT_EQ(decoded.reportBlocks[0].cumulativeLost, 0x123456U);
    EXPECT_EQ(decoded.reportBlocks[0].delaySinceLastSr, 0x18000U);
    EXPECT_EQ(decoded.ToString(),
              "RTCP: PT=200, length=12, SSRC=287454020, SR: {ntph=2711790500, ntpl=2981278644, ts=3250766788, "
              "packcount=7, octcount=1000}, RC=1 RR: {[ssrc=1432778632, lost=0.25%, cumulost=1193046, xseq=65541, "
              "jitter=9, lsr=2728636850, dlsr=98304]}");
}

TEST(RTCPPacket, ReceiverReportSendsAtMost31Blocks)
{
    CRRPacket empty;
    empty.reporterSsrc = 0x01020304;
    EXPECT_EQ(EncodeAll(empty), FromHex("80c90001 01020304"));
    EXPECT_EQ(empty.ToString(), "RTCP: PT=201, length=1, SSRC=16909060, RC=0");

    CRRPacket full;
    // The block count has five bits in the first byte, so a packet can announce 31 blocks at most.
    // The last nine of these 40 count neither in the bytes nor in the length: 752 bytes are 188
    // words, and the field holds 187.
    for (uint32_t n = 0; n < 40; ++n)
        full.reportBlocks.push_back(NumberedBlock(n));
    const Bytes wire = EncodeAll(full);
    ASSERT_EQ(wire.size(), 8U + 24 * 31);
    EXPECT_EQ(wire[0], 0x80 | 31);
    EXPECT_EQ(full.GetLengthField(), 187);

    const auto parsed = ParseCompound(wire);
    ASSERT_TRUE(parsed);
    const auto& decoded = As<CRRPacket>(parsed->at(0));
    ASSERT_EQ(decoded.reportBlocks.size(), 31U);
    EXPECT_EQ(decoded.reportBlocks[30], NumberedBlock(30));
}

TEST(RTCPPacket, SourceDescriptionChunksEndOnAWordBoundary)
{
    CSDESPacket sdes;
    // Each chunk comes to 12 bytes, 4 of SSRC and 8 of items with their zeros, so with the header
    // the packet has 28 bytes and a length field of 6.
    sdes.chunks = {{0x0A0B0C0D, {{SDES_CNAME, "abcde"}}}, {0x01020304, {{SDES_CNAME, "ab"}}}};
    // 7 item bytes take one zero byte; 4 item bytes take a whole zero word.
    const Bytes wire = FromHex("82ca0006 0a0b0c0d 0105 6162636465 00"
                               "01020304 0102 6162 00000000");
    EXPECT_EQ(EncodeAll(sdes), wire);

    const auto parsed = ParseCompound(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(As<CSDESPacket>(parsed->at(0)).chunks, sdes.chunks);
}

TEST(RTCPPacket, ByeCarriesAnOptionalReason)
{
    CBYEPacket bye;
    bye.ssrcs = {0x01020304};
    bye.reason = "x";
    const Bytes wire = FromHex("81cb0002 01020304 01780000");
    EXPECT_EQ(EncodeAll(bye), wire);
    const auto parsed = ParseCompound(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(As<CBYEPacket>(parsed->at(0)).reason, "x");
    EXPECT_EQ(As<CBYEPacket>(parsed->at(0)).ssrcs, bye.ssrcs);

    // An empty reason drops its length byte as well, so the packet ends after the SSRC and the
    // length field falls from 2 to 1.
    bye.reason.clear();
    EXPECT_EQ(EncodeAll(bye), FromHex("81cb0001 01020304"));
}

TEST(RTCPPacket, ApplicationPacketIsSentWithoutData)
{
    CAPPPacket app;
    app.ssrc = 0x01020304;
    app.name = {'Q', 'R', 'T', 'P'};
    EXPECT_EQ(EncodeAll(app), FromHex("80cc0002 01020304 51525450"));
}

TEST(RTCPPacket, FeedbackPadsItsFciAndKeepsThePaddingWhenReceived)
{
    CPSFBPacket fb;
    fb.SetMessageType(15);
    fb.senderSsrc = 1;
    fb.mediaSsrc = 2;
    fb.SetFCI(FromHex("aabbccddeeff"));
    const Bytes wire = FromHex("8fce0004 00000001 00000002 aabbccdd eeff0000");
    EXPECT_EQ(EncodeAll(fb), wire);

    const auto parsed = ParseCompound(wire);
    ASSERT_TRUE(parsed);
    const auto& decoded = As<CFBPacket>(parsed->at(0));
    EXPECT_EQ(decoded.GetMessageType(), 15);
    EXPECT_EQ(decoded.mediaSsrc, 2U);
    // Six FCI bytes are filled up to two words, but the padding bit stays clear, so the receiver
    // cannot tell the zeros from content and returns all eight bytes.
    EXPECT_EQ(ToBytes(decoded.GetFCI()), FromHex("aabbccddeeff0000"));

    // A received packet's padding bit survives encoding it again.
    const Bytes padded = FromHex("afcd0003 00000001 00000002 00000004");
    // The first byte 0xaf is version 2, the padding bit 0x20 and message type 15. The last word is
    // the padding, and its final byte gives the count of 4.
    const auto reparsed = ParseCompound(padded);
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(EncodeAll(As<CFBPacket>(reparsed->at(0))), padded);
}

TEST(RTCPPacket, FactoryRefusesBadHeaders)
{
    struct Case {
        const char* what;
        const char* hex;
    };
    // Types 199 and 208 lie just outside the range from 200 (SR) to 207 (XR). In the last rows the
    // body is too small: the BYE reason claims 5 bytes where 3 remain, and the SDES item leaves no
    // room for the zero byte that must end its chunk.
    for (const Case& c :
         {Case{"version 1", "40c90001 01020304"}, Case{"packet type 199", "80c70001 01020304"},
          Case{"packet type 208", "80d00001 01020304"}, Case{"length beyond the block", "80c90002 01020304"},
          Case{"header cut off", "80c9"}, Case{"too many report blocks for the length", "81c90001 01020304"},
          Case{"feedback without the media SSRC", "81cd0001 01020304"},
          Case{"reason past the end", "81cb0002 01020304 05780000"},
          Case{"SDES chunk without its end", "81ca0002 01020304 01026162"}}) {
        EXPECT_FALSE(ParseCompound(FromHex(c.hex))) << c.what;
    }
}

TEST(RTCPPacket, EachPacketEndsWhereItsLengthSays)
{
    // An SR with 8 bytes beyond its block, an APP with data, a padded SDES, and a BYE behind them all.
    const Bytes compound = FromHex("80c80008 00000001 00000000 00000000 00000000 00000000 00000000 deadbeef cafef00d"
                                   "80cc0004 00000002 41424344 01020304 05060708"
                                   "a1ca0003 00000003 00000000 00000004"
                                   "81cb0001 00000004");
    // The SR's length of 8 means 36 bytes, while its fields use 28. A decoder that stopped after
    // its last field would leave deadbeef to be read as the next header, so the BYE is reached
    // only if each packet before it skips to its own end.
    const auto parsed = ParseCompound(compound);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 4U);
    EXPECT_EQ(As<CSRPacket>(parsed->at(0)).senderSsrc, 1U);
    const auto& app = As<CAPPPacket>(parsed->at(1));
    EXPECT_EQ(app.ssrc, 2U);
    EXPECT_EQ(ToBytes(app.name), TextBytes("ABCD"));
    EXPECT_EQ(As<CSDESPacket>(parsed->at(2)).chunks.at(0).ssrc, 3U);
    EXPECT_EQ(As<CBYEPacket>(parsed->at(3)).ssrcs, std::vector<uint32_t>{4});
}

TEST(RTCPPacket, CompoundOfEveryKindComesBackInOrder)
{
    CSRPacket sr;
    sr.senderSsrc = 10;
    for (uint32_t n = 0; n < 40; ++n)
        sr.reportBlocks.push_back(NumberedBlock(n));
    CAPPPacket app;
    app.ssrc = 30;
    CSDESPacket sdes;
    sdes.chunks = {{40, {{SDES_CNAME, "cname"}}}};
    CPSFBPacket pli;
    pli.SetMessageType(1);
    pli.mediaSsrc = 50;
    CBYEPacket bye;
    bye.ssrcs = {60};

    Bytes compound = EncodeAll(sr);
    // XR: RRTR, a type-3 block, DLRR, VoIP metrics, and a run-length block that ends without a zero chunk.
    const Bytes xr = FromHex("80cf0017 00000014"
                             "04000002 00000001 00000002"
                             "03000001 12345678"
                             "05000003 00000003 00000004 00000005"
                             "07000008 00000006" +
                             std::string(56, '0') + "01000003 00000007 00010002 80018002");
    // The XR length 0x17 stands for 24 words: 2 of header and SSRC, 3 of RRTR, 2 of type 3, 4 of
    // DLRR, 9 of VoIP metrics and 4 of run lengths.
    compound.insert(compound.end(), xr.begin(), xr.end());
    Bytes appBytes = EncodeAll(app);
    appBytes[3] = 3; // with four bytes of data
    appBytes.insert(appBytes.end(), {9, 9, 9, 9});
    compound.insert(compound.end(), appBytes.begin(), appBytes.end());
    Bytes sdesBytes = EncodeAll(sdes);
    // Padding shows in three places that must agree: the bit in the first byte, one more word in
    // the length, and a last byte that counts the padding bytes, itself included.
    sdesBytes[0] |= CRTCPPacket::kPaddingBit;
    sdesBytes[3] += 1;
    sdesBytes.insert(sdesBytes.end(), {0, 0, 0, 4});
    compound.insert(compound.end(), sdesBytes.begin(), sdesBytes.end());
    for (const Bytes& bytes : {EncodeAll(pli), EncodeAll(bye)})
        compound.insert(compound.end(), bytes.begin(), bytes.end());

    const auto parsed = ParseCompound(compound);
    ASSERT_TRUE(parsed);
    std::vector<uint8_t> types;
    for (const auto& packet : *parsed)
        types.push_back(packet->GetPacketType());
    EXPECT_EQ(types, (std::vector<uint8_t>{RTCP_SR, RTCP_XR, RTCP_APP, RTCP_SDES, RTCP_PSFB, RTCP_BYE}));
    EXPECT_EQ(As<CSRPacket>(parsed->at(0)).reportBlocks.size(), 31U);

    std::vector<uint8_t> blockTypes;
    for (const auto& block : As<CXRPacket>(parsed->at(1)).GetBlocks())
        blockTypes.push_back(block->GetBlockType());
    // The type-3 block is stepped over without an entry, so the run-length block is at index 3
    // although it is fifth on the wire.
    EXPECT_EQ(blockTypes, (std::vector<uint8_t>{XR_RECEIVER_REFERENCE_TIME, XR_DLRR, XR_VOIP_METRICS, XR_LOSS_RLE}));
    const auto& rle = dynamic_cast<const CXRBlockLRLE&>(*As<CXRPacket>(parsed->at(1)).GetBlocks()[3]);
    EXPECT_EQ(rle.chunks, (std::vector<uint16_t>{0x8001, 0x8002}));
    EXPECT_EQ(As<CSDESPacket>(parsed->at(3)).chunks, sdes.chunks);
    EXPECT_EQ(As<CBYEPacket>(parsed->at(5)).ssrcs, std::vector<uint32_t>{60});
}

TEST(RTCPPacket, PacketsSpanningChainedBlocksAreRead)
{
    CRRPacket rr;
    rr.reporterSsrc = 5;
    rr.reportBlocks = {NumberedBlock(1)};
    const Bytes wire = EncodeAll(rr);
    // The cut after 10 of 32 bytes falls inside the report block's SSRC, which fills bytes 8 to
    // 11, so one 32-bit read has to cross from one memory block to the next.
    auto head = CCmMessageBlock::CopyOf(std::span(wire).first(10));
    head->Append(CCmMessageBlock::CopyOf(std::span(wire).subspan(10)));
    CCmByteStreamT stream(*head);
    const auto packet = CreateRTCPPacketFactoryMethod(stream, *head);
    ASSERT_TRUE(packet);
    EXPECT_EQ(As<CRRPacket>(packet).reportBlocks, rr.reportBlocks);
    EXPECT_EQ(head->GetChainedLength(), 0U);
}

TEST(RTCPPacket, FeedbackWithAnFciBeyond16BitsIsRefused)
{
    constexpr uint16_t kLengthField = 16386; // 65536 bytes of FCI
    Bytes wire = FromHex("81cd0000 00000001 00000002");
    wire[2] = kLengthField >> 8;
    wire[3] = kLengthField & 0xFF;
    // The announced bytes are really present, so the refusal cannot come from a length beyond the
    // block. An FCI of 65536 bytes would wrap to 0 in a 16-bit size.
    wire.resize(4 + size_t{kLengthField} * 4);
    EXPECT_FALSE(ParseCompound(wire));
}

TEST(RTCPPacket, SenderReportCopiesKeepTheirFields)
{
    CSRPacket sr;
    sr.senderSsrc = 3;
    sr.reportBlocks = {NumberedBlock(2)};
    // The reference is taken before the copy, so the count expected of the copy is checked against
    // a source whose own count has already moved.
    sr.AddReference();
    const CSRPacket copy(sr);
    EXPECT_EQ(copy.senderSsrc, 3U);
    EXPECT_EQ(copy.reportBlocks, sr.reportBlocks);
    EXPECT_EQ(copy.GetReference(), 1U);
}

} // namespace
} // namespace qrtp::test
