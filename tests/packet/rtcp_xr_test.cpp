/*
 * Checks the report blocks inside RTCP XR packets, first alone and then within a packet.
 * EncodeBlock gives the bytes of one block; XRAround wraps block bytes in an XR header, and
 * BlocksOf parses that packet and returns its blocks for BlockAt to cast. The last two tests cover
 * the limits that keep decoding inside a block and a packet, and the moment at which a packet's
 * length is settled.
 */
#include "packet/rtcp_test_support.h"
#include "packet/rtcp_xr.h"

#include <gtest/gtest.h>

namespace qrtp::test {
namespace {

/// The bytes of one block.
Bytes EncodeBlock(CXRBlock& block)
{
    auto buffer = CCmMessageBlock::Create(block.GetLength());
    CCmByteStreamT stream(*buffer);
    // A failed encoding comes back as empty bytes, which match none of the expected wire forms.
    return block.Encode(stream) ? ToBytes(*buffer) : Bytes{};
}

/// An XR packet of reporter 0x0A0B0C0D around the blocks' bytes.
Bytes XRAround(const std::string& blocksHex)
{
    Bytes wire = FromHex("80cf0000 0a0b0c0d" + blocksHex);
    // Only the low length byte is filled in, so the packet may have at most 256 words, and
    // blocksHex must be whole words. With one 12-byte block the packet has 20 bytes and the field
    // becomes 4.
    wire[3] = static_cast<uint8_t>(wire.size() / 4 - 1);
    return wire;
}

std::vector<CCmRefPtr<CXRBlock>> BlocksOf(const Bytes& wire)
{
    auto parsed = ParseCompound(wire);
    // A packet that fails to parse yields the same empty list as one without blocks, so callers
    // check the size or the types before they trust an index.
    if (!parsed || parsed->size() != 1)
        return {};
    return As<CXRPacket>(parsed->at(0)).GetBlocks();
}

template <class Block>
const Block& BlockAt(const std::vector<CCmRefPtr<CXRBlock>>& blocks, size_t index)
{
    // A wrong index or block type throws here, through at() or the reference cast, instead of
    // reading a bad object.
    return dynamic_cast<const Block&>(*blocks.at(index));
}

TEST(XRBlock, RunLengthBlocksEndWithZeroChunks)
{
    CXRBlockLRLE odd;
    odd.sourceSsrc = 0x01020304;
    odd.beginSeq = 10;
    odd.endSeq = 20;
    // Three chunks take 6 bytes, so one zero chunk ends the list and fills the word.
    odd.chunks = {0x8001, 0x4002, 0x0003};
    EXPECT_EQ(EncodeBlock(odd), FromHex("01000004 01020304 000a0014 80014002 00030000"));

    CXRBlockDRLE even;
    even.SetTypeSpecific(5);
    // Two chunks already fill a word, so the zero chunk that ends the list brings a second one
    // with it. Decoding drops these zeros again, which is why the chunks compare equal below.
    even.chunks = {0x8001, 0x8002};
    EXPECT_EQ(EncodeBlock(even), FromHex("02050004 00000000 00000000 80018002 00000000"));

    CXRBlockLRLE none;
    EXPECT_EQ(EncodeBlock(none), FromHex("01000003 00000000 00000000 00000000"));

    const auto blocks = BlocksOf(XRAround(ToHex(EncodeBlock(odd)) + ToHex(EncodeBlock(even))));
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_EQ(BlockAt<CXRBlockLRLE>(blocks, 0).chunks, odd.chunks);
    EXPECT_EQ(BlockAt<CXRBlockLRLE>(blocks, 0).endSeq, 20);
    EXPECT_EQ(blocks[1]->GetBlockType(), XR_DUPLICATE_RLE);
    EXPECT_EQ(blocks[1]->GetTypeSpecific(), 5);
    // The duplicate block also casts to CXRBlockLRLE, so the cast alone cannot tell the two kinds
    // apart; GetBlockType() does.
    EXPECT_EQ(BlockAt<CXRBlockLRLE>(blocks, 1).chunks, even.chunks);
}

TEST(XRBlock, TimeAndDelayBlocksHaveTheirWireForm)
{
    CXRBlockRRTR rrtr;
    rrtr.ntpHigh = 0xA0A1A2A3;
    rrtr.ntpLow = 0xB0B1B2B3;
    EXPECT_EQ(EncodeBlock(rrtr), FromHex("04000002 a0a1a2a3 b0b1b2b3"));

    CXRBlockDLRR dlrr;
    dlrr.subBlocks = {{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(EncodeBlock(dlrr), FromHex("05000006 00000001 00000002 00000003 00000004 00000005 00000006"));

    // A DLRR whose length holds a word more than two sub-blocks; the RRTR behind it is still read.
    const auto blocks = BlocksOf(
        XRAround("05000007 00000001 00000002 00000003 00000004 00000005 00000006 ffffffff" + ToHex(EncodeBlock(rrtr))));
    // Seven words hold two sub-blocks of three words and one left over. The rest is skipped, since
    // reading it as a third sub-block would run into the RRTR.
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_EQ(BlockAt<CXRBlockDLRR>(blocks, 0).subBlocks, dlrr.subBlocks);
    EXPECT_EQ(BlockAt<CXRBlockRRTR>(blocks, 1).ntpLow, 0xB0B1B2B3);
}

TEST(XRBlock, VoipMetricsCarryEveryFieldInOrder)
{
    CXRBlockVoipMetrics fresh;
    // A fresh block is zero except for gmin, the last byte of its word, which starts at 16 (0x10).
    EXPECT_EQ(EncodeBlock(fresh), FromHex("07000008 00000000 00000000 00000000 00000000 00000010 00000000 00000000"
                                          "00000000"));

    // The bytes count up from 1, so each value names its own position: lossRate is byte 5 and
    // burstDurationMs is bytes 9 and 10, 0x090A.
    const Bytes body = CountingBytes(32, 1);
    const auto blocks = BlocksOf(XRAround("07000008" + ToHex(body)));
    ASSERT_EQ(blocks.size(), 1U);
    const auto& voip = BlockAt<CXRBlockVoipMetrics>(blocks, 0);
    EXPECT_EQ(voip.ssrc, 0x01020304U);
    EXPECT_EQ(voip.metrics.lossRate, 5);
    EXPECT_EQ(voip.metrics.gapDensity, 8);
    EXPECT_EQ(voip.metrics.burstDurationMs, 0x090A);
    EXPECT_EQ(voip.metrics.endSystemDelayMs, 0x0F10);
    EXPECT_EQ(voip.metrics.signalLevel, 0x11);
    EXPECT_EQ(voip.metrics.gmin, 0x14);
    EXPECT_EQ(voip.metrics.reserved, 0x1A);
    EXPECT_EQ(voip.metrics.jitterBufferNominalMs, 0x1B1C);
    EXPECT_EQ(voip.metrics.jitterBufferAbsMaxMs, 0x1F20);

    CXRBlockVoipMetrics copy = voip;
    EXPECT_EQ(EncodeBlock(copy), FromHex("07000008" + ToHex(body)));
}

TEST(XRBlock, ConcealmentBlocksSetIntervalAndMethodBits)
{
    CXRBlockConcealedSecondsMetrics seconds;
    seconds.concealmentMethod = 2;
    seconds.ssrc = 9;
    seconds.unimpairedSeconds = 100;
    seconds.concealedSeconds = 7;
    seconds.severelyConcealedSeconds = 3;
    seconds.severelyConcealedThreshold = 15;
    // In the second byte, 0xe0 is 11 10 0000 in binary: the interval flag 3 that the block sets by
    // itself, then concealment method 2. Method 1 gives 0xd0 in the loss block.
    const Bytes secondsWire = FromHex("1fe00004 00000009 00000064 00000007 0003000f");
    EXPECT_EQ(EncodeBlock(seconds), secondsWire);
    EXPECT_EQ(EncodeBlock(seconds), secondsWire) << "encoding again changes nothing";

    CXRBlockLossConcealmentMetrics loss;
    loss.concealmentMethod = 1;
    loss.ssrc = 1;
    loss.onTimePlayoutDuration = 2;
    loss.lossConcealmentDuration = 3;
    loss.bufferAdjustmentConcealmentDuration = 4;
    loss.playoutInterruptCount = 5;
    loss.meanPlayoutInterruptSize = 6;
    const Bytes lossWire = FromHex("1ed00006 00000001 00000002 00000003 00000004 00050000 00000006");
    EXPECT_EQ(EncodeBlock(loss), lossWire);

    // Here 0x50 is 01 01 0000, so a received interval flag of 1 must replace the 3 that a new
    // block would send.
    const auto blocks = BlocksOf(XRAround("1f500004 00000009 00000064 00000007 0003000f" + ToHex(lossWire)));
    ASSERT_EQ(blocks.size(), 2U);
    const auto& decodedSeconds = BlockAt<CXRBlockConcealedSecondsMetrics>(blocks, 0);
    EXPECT_EQ(decodedSeconds.intervalFlag, 1);
    EXPECT_EQ(decodedSeconds.concealmentMethod, 1);
    EXPECT_EQ(decodedSeconds.severelyConcealedThreshold, 15);
    const auto& decodedLoss = BlockAt<CXRBlockLossConcealmentMetrics>(blocks, 1);
    EXPECT_EQ(decodedLoss.intervalFlag, 3);
    EXPECT_EQ(decodedLoss.meanPlayoutInterruptSize, 6U);
}

TEST(XRPacket, DecodingKeepsWithinEachBlockAndThePacket)
{
    const std::string rrtr = "04000002 00000001 00000002";
    struct Case {
        const char* what;
        std::string blocks;
        std::vector<uint8_t> types;
    };
    for (const Case& c : {
             Case{"unknown types are skipped",
                  rrtr + "03000001 12345678 00000000" + rrtr,
                  {XR_RECEIVER_REFERENCE_TIME, XR_RECEIVER_REFERENCE_TIME}},
             Case{"a block too short for its fields is dropped",
                  "04000001 00000001" + rrtr,
                  {XR_RECEIVER_REFERENCE_TIME}},
             Case{"a block past the packet ends the list",
                  rrtr + "05000009 00000001 00000002 00000003",
                  {XR_RECEIVER_REFERENCE_TIME}},
         }) {
        // The second word after the unknown block is itself a header of type 0 and length 0, and
        // it too must move reading on by 4 bytes. In the last case 9 words are announced and 3 are
        // left: the list ends there, yet the packet and its first block are kept.
        std::vector<uint8_t> types;
        for (const auto& block : BlocksOf(XRAround(c.blocks)))
            types.push_back(block->GetBlockType());
        EXPECT_EQ(types, c.types) << c.what;
    }
}

TEST(XRPacket, StopsAtItsLengthAndFixesItsLengthOnce)
{
    CXRPacket xr;
    xr.ssrc = 0x0A0B0C0D;
    auto rrtr = MakeRef<CXRBlockRRTR>();
    rrtr->ntpHigh = 1;
    xr.AddBlock(rrtr);
    CSRPacket sr;
    sr.senderSsrc = 77;
    const Bytes compound = EncodeAll(xr, sr);
    EXPECT_EQ(ToHex(std::span(compound).first(20)), "80cf00040a0b0c0d040000020000000100000000");

    const auto parsed = ParseCompound(compound);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2U);
    EXPECT_EQ(As<CXRPacket>(parsed->at(0)).GetBlocks().size(), 1U);
    EXPECT_EQ(As<CSRPacket>(parsed->at(1)).senderSsrc, 77U);

    // EncodeAll has already asked for the length and encoded, and from then on it stays at 8 + 12
    // = 20 bytes. Blocks therefore have to be added before the packet is measured or sent.
    xr.AddBlock(MakeRef<CXRBlockRRTR>());
    EXPECT_EQ(xr.GetLength(), 20U);
}

} // namespace
} // namespace qrtp::test
