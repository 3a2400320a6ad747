/*
 * Feeds handmade RTP payloads to the stream reader and checks the OBU records that come out. Add
 * passes in one packet and TakeAll drains the records, so a test can see how elements are split,
 * joined across packets or marked broken. An error result does not always mean that the packet was
 * dropped: after a gap, a changed timestamp or a descriptor failure, records still appear. The
 * reader lives inside a caller's block, and the last tests deal with what happens when that block
 * is too small.
 */
#include "video/av1_rtp_stream_reader.h"

#include "support/bytes.h"
#include "video/av1_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::CountingBytes;

struct Obu {
    Bytes bytes; ///< Empty for a broken or unfinished record.
    Av1ObuInfo info{};
};

// Joins the parts as they are and adds no sizes, so a test has to write size fields itself. A part
// such as {3} is one byte with the value 3, not three bytes.
Bytes Packet(uint8_t header, std::initializer_list<Bytes> parts)
{
    Bytes packet{header};
    for (const Bytes& part : parts)
        packet.insert(packet.end(), part.begin(), part.end());
    return packet;
}

struct Av1ReaderFixture : ::testing::Test {
    int32_t Add(const Bytes& payload, uint16_t sequence, bool marker = false, uint32_t timestamp = 3000,
                const Bytes* descriptor = nullptr)
    {
        // Without a descriptor the reader gets a null pointer and length 0, and frame fields it
        // has no value for read -1.
        return av1_rtp_stream_reader_add_pkt(reader, descriptor ? descriptor->data() : nullptr,
                                             descriptor ? static_cast<uint32_t>(descriptor->size()) : 0, payload.data(),
                                             static_cast<uint32_t>(payload.size()), timestamp, sequence, marker);
    }

    std::vector<Obu> TakeAll()
    {
        std::vector<Obu> obus;
        const uint8_t* data = nullptr;
        uint64_t length = 0;
        Obu obu;
        while (av1_rtp_stream_reader_get_obu(reader, &data, &length, &obu.info) == 1) {
            // Copied out of the reader's block, because later packets can move or overwrite what
            // is stored there. A broken record has length 0 and leaves the bytes empty.
            obu.bytes.assign(data, data + length);
            obus.push_back(obu);
        }
        return obus;
    }

    test::Av1Block block;
    Av1RtpStreamReader* reader = av1_rtp_stream_reader_init(block.Get());
};

TEST_F(Av1ReaderFixture, ASingleElementEndsTheTemporalUnitUnderTheMarker)
{
    const Bytes obu = CountingBytes(5);
    // 0x10 is W = 1: a single element without a size field that fills the rest of the payload.
    ASSERT_EQ(Add(Packet(0x10, {obu}), 1, true), 0);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].bytes, obu);
    // The end of the temporal unit comes from the RTP marker, whereas the frame's start and end
    // would need a descriptor and stay unknown.
    EXPECT_EQ(obus[0].info.endOfTemporalUnit, 1);
    EXPECT_EQ(obus[0].info.endOfFrame, -1);
    EXPECT_EQ(obus[0].info.startOfFrame, -1);
    EXPECT_EQ(obus[0].info.broken, 0);
    EXPECT_EQ(obus[0].info.rtpTimestamp, 3000u);
}

TEST_F(Av1ReaderFixture, SplitsElementsBySizeAndByW)
{
    const Bytes a = CountingBytes(3, 1);
    const Bytes b = CountingBytes(4, 2);
    const Bytes c = CountingBytes(130, 3);
    // W = 3: two sized elements and the rest; W = 0: every element sized, the last one of two bytes of size.
    ASSERT_EQ(Add(Packet(0x30, {{3}, a, {4}, b, c}), 1), 0);
    // 0x82 0x01 is the LEB128 form of 130: 2 from the low seven bits of the first byte plus 1 *
    // 128 from the second. 0x08 is N with W = 0.
    ASSERT_EQ(Add(Packet(0x08, {{3}, a, {0x82, 0x01}, c}), 2, true), 0);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 5u);
    const Bytes expected[] = {a, b, c, a, c};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(obus[i].bytes, expected[i]) << i;
    // N shows on the first OBU of its packet alone, and the end of the unit on the last.
    EXPECT_EQ(obus[3].info.newSequence, 1);
    EXPECT_EQ(obus[4].info.newSequence, 0);
    EXPECT_EQ(obus[4].info.endOfTemporalUnit, 1);
    EXPECT_EQ(obus[3].info.endOfTemporalUnit, 0);
}

TEST_F(Av1ReaderFixture, JoinsAnObuAcrossConsecutivePackets)
{
    const Bytes first = CountingBytes(100, 0);
    // Starts counting at 100, where the first part stopped, so the joined OBU equals one run of
    // 150 bytes.
    const Bytes second = CountingBytes(50, 100);
    // Across the sequence wrap.
    ASSERT_EQ(Add(Packet(0x50, {first}), 0xFFFF), 0);
    // 0x50 has Y set and 0x90 has Z set, which together tell the reader to join the two elements.
    // Sequence 0 directly follows 0xFFFF and must not count as a gap.
    ASSERT_EQ(Add(Packet(0x90, {second}), 0, true), 0);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].bytes, CountingBytes(150));
}

TEST_F(Av1ReaderFixture, AGapBreaksTheOpenObuAndItsContinuation)
{
    ASSERT_EQ(Add(Packet(0x50, {CountingBytes(100)}), 10), 0);
    // Packet 11 is missing. The open OBU is closed as broken, and the continuation, which has lost
    // its beginning, becomes a second broken record.
    EXPECT_EQ(Add(Packet(0x90, {CountingBytes(50)}), 12, true), AV1_RTP_ERR_SEQUENCE_GAP);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 2u);
    for (const Obu& obu : obus) {
        EXPECT_TRUE(obu.bytes.empty());
        EXPECT_EQ(obu.info.broken, 1);
    }
}

TEST_F(Av1ReaderFixture, AContinuationMustComeWithZAndTheSameTimestamp)
{
    struct Case {
        const char* name;
        uint8_t header;
        uint32_t timestamp;
        bool withDescriptor;
        int32_t result;
    };
    // A descriptor that fails on its own, so that it only makes the packet refill the record.
    const Bytes descriptor{0x00, 0x00, 0x00};
    for (const Case& c : {Case{"no Z", 0x10, 3000, false, AV1_RTP_ERR_MALFORMED},
                          Case{"new timestamp", 0x90, 6000, false, AV1_RTP_ERR_TIMESTAMP_CHANGED},
                          Case{"new timestamp with a descriptor", 0x90, 6000, true, AV1_RTP_ERR_TIMESTAMP_CHANGED}}) {
        // A fresh reader for the case, so that no open OBU or sequence number is left over from
        // the one before.
        reader = av1_rtp_stream_reader_init(block.Get());
        ASSERT_EQ(Add(Packet(0x50, {CountingBytes(100)}), 10), 0) << c.name;
        EXPECT_EQ(
            Add(Packet(c.header, {CountingBytes(50)}), 11, true, c.timestamp, c.withDescriptor ? &descriptor : nullptr),
            c.result)
            << c.name;
        const auto obus = TakeAll();
        ASSERT_EQ(obus.size(), 2u) << c.name;
        EXPECT_EQ(obus[0].info.broken, 1) << c.name;
        // Without Z the 50 bytes are an OBU of their own.
        EXPECT_EQ(obus[1].bytes.size(), c.header == 0x10 ? 50u : 0u) << c.name;
    }
}

TEST_F(Av1ReaderFixture, AFirstSequenceNumberOfZeroIsNoBaseForTheGapTest)
{
    ASSERT_EQ(Add(Packet(0x50, {CountingBytes(100)}), 0), 0);
    // Unlike the step from 10 to 12 above, the jump from 0 to 7 gives no gap result, and the two
    // parts are joined into 150 bytes.
    ASSERT_EQ(Add(Packet(0x90, {CountingBytes(50)}), 7, true), 0);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].bytes.size(), 150u);
}

TEST_F(Av1ReaderFixture, RefusesMalformedPayloads)
{
    struct Case {
        const char* name;
        Bytes payload;
        size_t records; ///< All broken.
    };
    // Nine bytes with the continuation bit and then 0x01. The size would end properly if decoding
    // went on, so the refusal has to come from a limit on its length.
    Bytes tenByteSize(9, 0x80);
    tenByteSize.push_back(0x01);
    // The header with N and Z together is refused before a record begins, hence 0 records. The
    // other cases fail at an element's size, when its record has already been started, and leave
    // it broken.
    for (const Case& c : {
             Case{"N with Z", Packet(0x88, {CountingBytes(10)}), 0},
             Case{"size beyond the payload", Packet(0x20, {{20}, CountingBytes(10)}), 1},
             Case{"size 0", Packet(0x00, {{0}, CountingBytes(10)}), 1},
             Case{"size running off the end", Packet(0x00, {{0x80, 0x80}}), 1},
             Case{"size of nine bytes", Packet(0x00, {tenByteSize, CountingBytes(3)}), 1},
         }) {
        reader = av1_rtp_stream_reader_init(block.Get());
        EXPECT_EQ(Add(c.payload, 1, true), AV1_RTP_ERR_MALFORMED) << c.name;
        const auto obus = TakeAll();
        ASSERT_EQ(obus.size(), c.records) << c.name;
        for (const Obu& obu : obus)
            EXPECT_EQ(obu.info.broken, 1) << c.name;
    }
}

TEST_F(Av1ReaderFixture, ZWithoutAnOpenObuBeginsABrokenRecord)
{
    // The beginning of this OBU was never received. The call still returns 0, and the loss shows
    // in the record instead.
    ASSERT_EQ(Add(Packet(0x90, {CountingBytes(5)}), 1, true), 0);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].info.broken, 1);
    EXPECT_TRUE(obus[0].bytes.empty());
}

TEST_F(Av1ReaderFixture, AnUnfinishedObuComesOutBroken)
{
    ASSERT_EQ(Add(Packet(0x10, {CountingBytes(5)}), 1), 0);
    ASSERT_EQ(Add(Packet(0x50, {CountingBytes(5)}), 2), 0);
    // Draining does not wait for the rest of an open OBU: the element with Y comes out as a broken
    // record at once.
    auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 2u);
    EXPECT_EQ(obus[0].bytes.size(), 5u);
    EXPECT_EQ(obus[1].info.broken, 1);
    // The next OBU starts afresh.
    ASSERT_EQ(Add(Packet(0x10, {CountingBytes(7)}), 3, true, 6000), 0);
    obus = TakeAll();
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].bytes.size(), 7u);
}

TEST_F(Av1ReaderFixture, RecordsTakeTheDescriptorsFrameFields)
{
    // A structure of one template, frame 0x1234, start and end of frame; then the same frame without the start.
    const Bytes first = test::BitWriter()
                            .Put({{1, 1}, {0, 1}, {63, 6}, {0x1234, 16}, {0, 6}, {1, 1}, {0, 3}})
                            .Put({{0, 6}, {0, 5}, {3, 2}, {0, 2}, {0, 1}, {0, 1}, {0, 1}})
                            .Bytes();
    const Bytes last = test::BitWriter().Put({{0, 1}, {1, 1}, {0, 6}, {0x1234, 16}}).Bytes();
    ASSERT_EQ(Add(Packet(0x20, {{2}, CountingBytes(2), CountingBytes(3)}), 1, false, 3000, &first), 0);
    // Has no descriptor, so its OBU takes over the frame number and layer data of the packet
    // before.
    ASSERT_EQ(Add(Packet(0x10, {CountingBytes(4)}), 2, false), 0);
    ASSERT_EQ(Add(Packet(0x10, {CountingBytes(5)}), 3, true, 3000, &last), 0);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 4u);
    // The first packet holds two OBUs and the others one each. The start goes to the first OBU of
    // its packet, the end to the last one of the frame.
    const int32_t starts[] = {1, 0, 0, 0};
    const int32_t ends[] = {0, 0, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(obus[i].info.startOfFrame, starts[i]) << i;
        EXPECT_EQ(obus[i].info.endOfFrame, ends[i]) << i;
        EXPECT_EQ(obus[i].info.frameNumber, 0x1234u) << i;
        EXPECT_EQ(obus[i].info.temporalLayerCount, 1u) << i;
        EXPECT_EQ(obus[i].info.spatialId, 0u) << i;
    }
    // The marker ended the frame's fields; the structure stays.
    EXPECT_EQ(reader->frameNumber, -1);
    EXPECT_EQ(reader->templateCount, 1);
}

TEST_F(Av1ReaderFixture, ADescriptorFailureStillTakesThePacket)
{
    // 0xC5 is 1100 0101: start and end of frame set and template id 5, which is unknown without a
    // structure. The start flag is read before the lookup and so still reaches the record.
    const Bytes noStructure{0xC5, 0x00, 0x01};
    EXPECT_EQ(Add(Packet(0x10, {CountingBytes(5)}), 1, true, 3000, &noStructure), AV1_RTP_ERR_DESCRIPTOR);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].bytes.size(), 5u);
    EXPECT_EQ(obus[0].info.startOfFrame, 1);
}

TEST_F(Av1ReaderFixture, NoRoomChangesNothing)
{
    // Room for one record head and a byte more, then a packet of three bytes.
    test::Av1Block small(sizeof(Av1RtpStreamReader) + sizeof(Av1ObuRecord) + 1);
    reader = av1_rtp_stream_reader_init(small.Get(), small.Size());
    std::vector<uint8_t> before(small.Size());
    std::memcpy(before.data(), small.Get(), small.Size());
    EXPECT_EQ(Add(Packet(0x10, {CountingBytes(2)}), 1, true), AV1_RTP_ERR_NO_ROOM);
    // The whole block is compared, reader state included. Callers rely on this when they fork and
    // offer the same packet again.
    EXPECT_EQ(std::memcmp(before.data(), small.Get(), small.Size()), 0);

    // After a fork into a larger block the same packet goes in.
    test::Av1Block larger(small.Size() * 4);
    reader = av1_rtp_stream_reader_fork(reader, larger.Get(), larger.Size());
    ASSERT_NE(reader, nullptr);
    // Sequence number 1 is used again, which works because the refused attempt did not record it.
    ASSERT_EQ(Add(Packet(0x10, {CountingBytes(2)}), 1, true), 0);
    EXPECT_EQ(TakeAll().size(), 1u);
}

TEST_F(Av1ReaderFixture, AnOpenObuSurvivesCompactionAndFork)
{
    // A packet of n bytes asks for room for n / 2 record heads and its bytes. With this much room the second
    // packet of every other round finds too little behind the open OBU, which then moves to the front.
    test::Av1Block small(sizeof(Av1RtpStreamReader) + 52 * sizeof(Av1ObuRecord) + 400);
    reader = av1_rtp_stream_reader_init(small.Get(), small.Size());
    for (uint16_t round = 0; round < 20; ++round) {
        // Rounds use the numbers 1 and 2, 3 and 4, up to 39 and 40, so the two halves of an OBU
        // are consecutive.
        const auto sequence = static_cast<uint16_t>(2 * round + 1);
        ASSERT_EQ(Add(Packet(0x50, {CountingBytes(99, static_cast<uint8_t>(round))}), sequence), 0) << round;
        // The second part counts on from round + 99, so the halves form one run of 200 bytes. A
        // wrong move of the open OBU would break that run.
        ASSERT_EQ(Add(Packet(0x90, {CountingBytes(101, static_cast<uint8_t>(round + 99))}), sequence + 1, true), 0);
        const auto obus = TakeAll();
        ASSERT_EQ(obus.size(), 1u) << round;
        EXPECT_EQ(obus[0].bytes, CountingBytes(200, static_cast<uint8_t>(round))) << round;
    }
    // The jump from 40 to 100 returns 0, since no OBU is open that the gap could break. This OBU
    // is then left open across the fork.
    ASSERT_EQ(Add(Packet(0x50, {CountingBytes(100)}), 100), 0);
    test::Av1Block larger(small.Size() * 2);
    reader = av1_rtp_stream_reader_fork(reader, larger.Get(), larger.Size());
    ASSERT_NE(reader, nullptr);
    // Joining works only if the fork carried over the open OBU, its bytes and the last sequence
    // number, 100.
    ASSERT_EQ(Add(Packet(0x90, {CountingBytes(50, 100)}), 101, true), 0);
    const auto obus = TakeAll();
    ASSERT_EQ(obus.size(), 1u);
    EXPECT_EQ(obus[0].bytes, CountingBytes(150));
}

} // namespace
} // namespace qrtp
