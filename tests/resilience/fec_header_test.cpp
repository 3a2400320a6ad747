/*
 * Checks the RS FEC header as bytes: what gets written, what is read back and which inputs are
 * refused. Most tests fill a header packet by packet, set the repair count and symbol index, then
 * write it with Generated and compare or parse the result. The expected bytes therefore pin the
 * wire format. The guard on sequence numbers and the cache that parses a block's header once are
 * tested here too.
 */
#include "resilience/rsfec/rs_fec_header.h"
#include "resilience/rsfec/rs_fec_header_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace rova {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Generated(const CRsFecHeader& header)
{
    Bytes bytes(1504);
    bytes.resize(header.Generate(bytes));
    EXPECT_EQ(bytes.size(), header.GetHeaderLength());
    return bytes;
}

TEST(FecHeader, WritesTheVersion0Bytes)
{
    CRsFecHeader header(kFecHeaderV0);
    for (uint16_t seq = 100; seq <= 103; ++seq)
        ASSERT_TRUE(header.AddSourceSymbol(0x11223344, seq, false));
    header.SetSourceBlockNumber(7);
    header.SetEncSymIdx(4);
    header.SetRepairCount(2);
    // After two zero bytes come block 7, symbol index 4, n = 4 + 2 = 6, k = 4 and one entry. The
    // entry holds the SSRC, sequence number 100 = 0x64 and 0x0C, which is (4 - 1) << 2: packets
    // less one, above two bits for the number of fragment words.
    EXPECT_EQ(Generated(header),
              (Bytes{0x00, 0x00, 0x00, 0x07, 0x04, 0x06, 0x04, 0x01, 0x11, 0x22, 0x33, 0x44, 0x00, 0x64, 0x0C, 0x00}));

    // A split first packet fits into the entry; one at offset 9 needs a word of its own.
    header.SetFragmented(0x11223344, 100, true);
    Bytes bytes = Generated(header);
    EXPECT_EQ(bytes[15], 0x80);
    // A split packet counts as two symbols, so k grows from 4 to 5.
    EXPECT_EQ(bytes[6], 5);
    CRsFecHeader ten(kFecHeaderV0);
    for (uint16_t seq = 0; seq < 10; ++seq)
        ASSERT_TRUE(ten.AddSourceSymbol(1, seq, seq == 9));
    ten.SetRepairCount(1);
    ten.SetEncSymIdx(11);
    bytes = Generated(ten);
    ASSERT_EQ(bytes.size(), 20U);
    EXPECT_EQ(bytes[14], 9 << 2 | 1);
    EXPECT_EQ(bytes[15], 0);
    // The word starts again at offset 0, so offset 9 is the second bit of its second byte, 0x40,
    // and the short map in byte 15 stays empty.
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end()), (Bytes{0x00, 0x40, 0x00, 0x00}));
    EXPECT_EQ(ten.GetSrcSymCount(), 11);
}

TEST(FecHeader, WritesTheVersion1PresentMap)
{
    CRsFecHeader header(kFecHeaderV1);
    for (const uint16_t seq : {500, 501, 503})
        ASSERT_TRUE(header.AddSourceSymbol(9, seq, false));
    header.SetRepairCount(1);
    header.SetEncSymIdx(3);
    Bytes bytes = Generated(header);
    EXPECT_EQ(bytes.size(), 16U);
    EXPECT_EQ(bytes[0], 0x40);
    // The first packet is implied. After two bits for the number of extra words come the bits for
    // 501, 502 and 503: 00 and then 101 give 0x28. The tail position is 503 - 500 + 1 = 4.
    EXPECT_EQ(bytes[14], 0x28);
    EXPECT_EQ(header.GetEntries()[0].m_TailPresentPosition, 4);

    ASSERT_TRUE(header.AddSourceSymbol(9, 520, false));
    bytes = Generated(header);
    EXPECT_EQ(bytes.size(), 20U);
    // 520 lies 20 past the start, beyond the 14 map bits of the entry itself, so one word of 4
    // bytes is added.
    EXPECT_EQ(bytes[14] >> 6, 1);
}

TEST(FecHeader, ListsInterleavedSsrcsInGlobalOrder)
{
    // Added by sequence number across SSRCs, a split packet's flag must follow it to its place in the header.
    for (const uint8_t version : {kFecHeaderV0, kFecHeaderV1}) {
        CRsFecHeader header(version);
        ASSERT_TRUE(header.AddSourceSymbol(0xA, 10, false));
        ASSERT_TRUE(header.AddSourceSymbol(0xB, 11, true));
        ASSERT_TRUE(header.AddSourceSymbol(0xA, 12, false));
        ASSERT_TRUE(header.AddSourceSymbol(0xB, 13, false));
        header.SetRepairCount(2);
        header.SetEncSymIdx(5);
        if (version == kFecHeaderV1) {
            // The split packet is the header's third, so bit 2 of the fragmentation map: one word after the entries.
            EXPECT_EQ(Generated(header),
                      (Bytes{0x40, 0x01, 0x00, 0x00, 0x05, 0x07, 0x05, 0x02, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x0A,
                             0x10, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x0B, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00}));
        }

        CRsFecHeader read;
        ASSERT_EQ(read.Read(Generated(header)), header.GetHeaderLength());
        bool fragmented = false;
        for (const CRsFecHeader* h : {&header, &read}) {
            EXPECT_EQ(h->GetSrcSymCount(), 5);
            EXPECT_EQ(h->GetEncSymCount(), 7);
            // Version 1 gathers each SSRC into one entry, so the order is 10, 12, 11, 13. Version
            // 0 starts a new entry when a run breaks and keeps 10, 11, 12, 13. The split 11 takes
            // two indexes, which puts 13 at 4 in both.
            EXPECT_EQ(h->FindSymbolIndex(0xB, 11, fragmented), version == kFecHeaderV1 ? 2 : 1);
            EXPECT_TRUE(fragmented);
            EXPECT_EQ(h->FindSymbolIndex(0xB, 13, fragmented), 4);
            EXPECT_FALSE(fragmented);
            EXPECT_EQ(h->FindSymbolIndex(0xA, 11, fragmented), -1);
            EXPECT_TRUE(h->IsSymbolFragmented(version == kFecHeaderV1 ? 3 : 2));
        }
    }
}

TEST(FecHeader, RoundTripsWithSplitPacketsAtWordEdges)
{
    for (const uint8_t version : {kFecHeaderV0, kFecHeaderV1}) {
        // These places are the first bit of the first 32-bit word, the first of the second and the
        // last of the second. The sequence numbers wrap as well, since 65500 + 36 is 0 in 16 bits.
        for (const size_t last : {0, 32, 63}) {
            CRsFecHeader header(version);
            for (size_t i = 0; i < 64; ++i)
                ASSERT_TRUE(
                    header.AddSourceSymbol(static_cast<uint32_t>(i % 3), static_cast<uint16_t>(65500 + i), false));
            // The packet whose place in the header is `last`.
            size_t place = 0;
            for (const RsFecSsrcEntry& entry : header.GetEntries()) {
                // m_SeqCount is the packet count less one. With three SSRCs taking turns, the
                // packets of one entry lie 3 apart; in version 0 none of them are consecutive, so
                // each entry holds a single packet.
                if (last < place + entry.m_SeqCount + 1U) {
                    const uint16_t seq = static_cast<uint16_t>(entry.m_StrSeqStart + (last - place) * 3);
                    header.SetFragmented(entry.m_StreamNoSSRC, version == kFecHeaderV0 ? entry.m_StrSeqStart : seq,
                                         true);
                    break;
                }
                place += entry.m_SeqCount + 1U;
            }
            header.SetRepairCount(3);
            // 64 packets with one split make k = 65, and the first repair symbol has index k.
            header.SetEncSymIdx(65);
            const Bytes bytes = Generated(header);
            CRsFecHeader read;
            ASSERT_EQ(read.Read(bytes), bytes.size()) << int{version} << " " << last;
            EXPECT_EQ(Generated(read), bytes);
            EXPECT_EQ(read.CountFragmented(), 1U);
        }
    }
}

TEST(FecHeader, ReadsOneEntryAloneAndGivesItsLength)
{
    CRsFecHeader run(kFecHeaderV0);
    for (uint16_t seq = 0; seq < 10; ++seq)
        ASSERT_TRUE(run.AddSourceSymbol(0xCAFE, seq, seq == 9));
    run.SetRepairCount(2);
    run.SetEncSymIdx(11);
    const Bytes v0 = Generated(run);
    EXPECT_EQ(CRsFecHeader::GetEncSymCountFromHeader(v0), 13);
    EXPECT_EQ(CRsFecHeader::GetSrcSymCountFromHeader(v0), 11);
    EXPECT_EQ(CRsFecHeader::GetSourceBlockNumberFromHeader(v0), 0);

    RsFecSsrcEntry entry;
    const std::span<const uint8_t> v0Entry = std::span(v0).subspan(kFecHeaderFixedSize);
    EXPECT_EQ(CRsFecHeader::ReadSSRCEntryFromHeader(entry, v0Entry, kFecHeaderV0), 12);
    EXPECT_EQ(entry.m_StreamNoSSRC, 0xCAFEU);
    EXPECT_EQ(entry.m_SeqCount, 9);
    // The top bit of the map stands for offset 0, so offset 9 is bit 63 - 9 = 54.
    EXPECT_EQ(entry.m_FragmentMap, uint64_t{1} << 54);
    // Its fragment word cut off, too short for any entry, or more words than its packets need.
    EXPECT_EQ(CRsFecHeader::ReadSSRCEntryFromHeader(entry, v0Entry.first(11), kFecHeaderV0), 0);
    EXPECT_EQ(CRsFecHeader::ReadSSRCEntryFromHeader(entry, v0Entry.first(7), kFecHeaderV0), 0);
    const Bytes tooManyWords{0, 0, 0, 1, 0, 5, 0 << 2 | 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(CRsFecHeader::ReadSSRCEntryFromHeader(entry, tooManyWords, kFecHeaderV0), 0);
    // Read by itself, an entry of one packet may still carry one word.
    const Bytes oneWord{0, 0, 0, 1, 0, 5, 0 << 2 | 1, 0, 0x80, 0, 0, 0};
    EXPECT_EQ(CRsFecHeader::ReadSSRCEntryFromHeader(entry, oneWord, kFecHeaderV0), 12);
    EXPECT_EQ(entry.m_FragmentMap, uint64_t{1} << 63);

    CRsFecHeader map(kFecHeaderV1);
    for (const uint16_t seq : {500, 501, 520})
        ASSERT_TRUE(map.AddSourceSymbol(9, seq, false));
    map.SetRepairCount(1);
    map.SetEncSymIdx(3);
    const Bytes v1 = Generated(map);
    const std::span<const uint8_t> v1Entry = std::span(v1).subspan(kFecHeaderFixedSize);
    EXPECT_EQ(CRsFecHeader::ReadSSRCEntryFromHeader(entry, v1Entry, kFecHeaderV1), 12);
    EXPECT_EQ(entry.m_SeqCount, 2);
    EXPECT_EQ(entry.m_TailPresentPosition, 21);
    EXPECT_EQ(CRsFecHeader::ReadSSRCEntryFromHeader(entry, v1Entry.first(11), kFecHeaderV1), 0);
}

TEST(FecHeader, RefusesFullBlocksAndMalformedHeaders)
{
    CRsFecHeader header(kFecHeaderV0);
    for (uint16_t seq = 0; seq < 63; ++seq)
        ASSERT_TRUE(header.AddSourceSymbol(1, seq, false));
    // 63 symbols are in, and a split packet would need two more. An unsplit one fits as the 64th,
    // after which nothing more is taken.
    EXPECT_FALSE(header.AddSourceSymbol(1, 63, true));
    EXPECT_TRUE(header.AddSourceSymbol(1, 63, false));
    EXPECT_FALSE(header.AddSourceSymbol(1, 64, false));
    EXPECT_FALSE(header.AddSourceSymbol(1, 5, false));

    CRsFecHeader gap(kFecHeaderV0);
    ASSERT_TRUE(gap.AddSourceSymbol(1, 0, false));
    ASSERT_TRUE(gap.AddSourceSymbol(1, 2, false));
    // Version 0 entries cover unbroken runs, so the missing 1 starts a second entry.
    EXPECT_EQ(gap.GetEntries().size(), 2U);

    gap.SetRepairCount(1);
    gap.SetEncSymIdx(2);
    const Bytes good = Generated(gap);
    CRsFecHeader read;
    ASSERT_NE(read.Read(good), 0);
    Bytes bad = good;
    bad[6] = 3;
    EXPECT_EQ(read.Read(bad), 0);
    bad = good;
    bad[0] = 0x80;
    EXPECT_EQ(read.Read(bad), 0);
    EXPECT_FALSE(CRsFecHeader::ValidatePrefix(bad));
    bad = good;
    bad[0] = 0x40;
    // Five words would map 160 packets, more than the 128 a version 1 header may carry.
    bad[1] = 5;
    EXPECT_FALSE(CRsFecHeader::ValidatePrefix(bad));
    EXPECT_EQ(read.Read(Bytes(good.begin(), good.end() - 1)), 0);
}

TEST(FecHeader, RefusesAVersion1HeaderOfMoreThan128Packets)
{
    // Two entries of 111 packets each: k = 222 would index past the fragmentation map.
    Bytes raw{0x40, 0, 0, 1, 222, 223, 222, 2};
    // Each entry sets the 14 map bits of its own and the 96 of three extra words, so with the
    // implied first packet it lists 14 + 96 + 1 = 111.
    for (uint32_t ssrc : {1U, 2U}) {
        raw.insert(raw.end(), {0, 0, 0, static_cast<uint8_t>(ssrc), 0, 0, 0xFF, 0xFF});
        raw.back() = 0xFF;
        raw[raw.size() - 2] = 0xFF;
        raw.insert(raw.end(), 12, 0xFF);
    }
    // The fixed part agrees with itself, so it takes reading the entries to refuse this header,
    // and the refusal must leave none of them behind.
    ASSERT_TRUE(CRsFecHeader::ValidatePrefix(raw));
    CRsFecHeader header;
    EXPECT_EQ(header.Read(raw), 0);
    EXPECT_TRUE(header.GetEntries().empty());
}

TEST(SequenceGuard, AcceptsNearValuesAndConfirmsJumps)
{
    // A far jump is refused until a third value in a row lies near it, as with 1000, 1001, 1002;
    // 1005 is too far from 1000 and starts over. A repeat helps to confirm a block number, which
    // several packets share, but not a media sequence number. After 11, block 9 is still accepted,
    // two back, but 8 is not.
    const struct {
        bool media;
        std::vector<uint16_t> values;
        std::vector<bool> accepted;
    } cases[] = {
        {false, {10, 11, 9, 8}, {true, true, true, false}},
        {false, {100, 1000, 1001, 1002, 1003}, {true, false, false, true, true}},
        {false, {100, 1000, 1000, 1001}, {true, false, false, true}},
        {false, {100, 1000, 1005, 1006}, {true, false, false, false}},
        {false, {65535, 0, 1}, {true, true, true}},
        {true, {5000, 6024}, {true, true}},
        {true, {5000, 3976}, {true, true}},
        {true, {5000, 6025}, {true, false}},
        {true, {5000, 3975}, {true, false}},
        {true, {5000, 9000, 9000, 9001}, {true, false, false, false}},
    };
    for (const auto& c : cases) {
        SeqRangeGuard guard;
        for (size_t i = 0; i < c.values.size(); ++i) {
            const bool accepted =
                c.media ? UpdateSequenceRange1024(guard, c.values[i]) : UpdateSequenceRange(guard, c.values[i]);
            EXPECT_EQ(accepted, c.accepted[i]) << (c.media ? "media " : "block ") << i << ": " << c.values[i];
        }
    }
}

Bytes BlockHeader(uint16_t block, uint8_t index, uint8_t k = 4)
{
    CRsFecHeader header(kFecHeaderV0);
    for (uint16_t seq = 0; seq < k; ++seq)
        header.AddSourceSymbol(77, static_cast<uint16_t>(block * 10 + seq), false);
    header.SetSourceBlockNumber(block);
    header.SetRepairCount(2);
    header.SetEncSymIdx(index);
    Bytes bytes = Generated(header);
    // These bytes stand for the symbol; the cache refuses a header that nothing follows.
    bytes.resize(bytes.size() + 20, 0xEE);
    return bytes;
}

TEST(FecHeaderCache, ParsesEachBlockOnceAndHoldsLaterPacketsToIt)
{
    RsFecHeaderCache cache;
    bool isNew = false;
    const BlockHeaderPtr first = cache.ParseFecHeader(BlockHeader(4, 4), isNew);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(isNew);
    // The same pointer comes back: later packets of a block are checked against the header already
    // parsed, which is why a differing k is refused below.
    EXPECT_EQ(cache.ParseFecHeader(BlockHeader(4, 5), isNew), first);
    EXPECT_FALSE(isNew);

    Bytes changedK = BlockHeader(4, 5);
    changedK[6] = 3;
    EXPECT_EQ(cache.ParseFecHeader(changedK, isNew), nullptr);

    // Blocks 4 and 8 share a slot.
    const BlockHeaderPtr eighth = cache.ParseFecHeader(BlockHeader(8, 4), isNew);
    ASSERT_NE(eighth, nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(eighth->GetSourceBlockNumber(), 8);
    // Four blocks back lies beyond the block numbers' window.
    EXPECT_EQ(cache.ParseFecHeader(BlockHeader(4, 5), isNew), nullptr);

    cache.InvalidateBlock(8);
    // An invalidated block stays refused instead of being parsed anew.
    EXPECT_EQ(cache.ParseFecHeader(BlockHeader(8, 5), isNew), nullptr);
    // A header without room for a symbol.
    Bytes bare = BlockHeader(9, 4);
    bare.resize(bare.size() - 20);
    EXPECT_EQ(cache.ParseFecHeader(bare, isNew), nullptr);
}

} // namespace
} // namespace rova
