/*
 * Drives the AV1 RTP stream writer through its C-style calls and compares the payloads it produces
 * with hand-built ones. A test starts a frame, queues OBUs with flags, then pulls payloads of a
 * given byte budget until an empty one comes back. The writer's state lies at the start of a
 * caller-owned block with its data area behind it, so several tests copy that state and compare it
 * byte for byte to check that a call changed nothing. The first byte of a payload is the AV1
 * aggregation header: Z is 0x80, Y 0x40, W 0x30 and N 0x08.
 */
#include "video/av1_rtp_stream_writer.h"

#include "support/bytes.h"
#include "video/av1_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::CountingBytes;

struct Payload {
    Bytes bytes;
    uint8_t marker = 0;
};

struct Av1WriterFixture : ::testing::Test {
    // In `flags`, 1 ends the packet after this OBU and 2 asks for the RTP marker, so 3 does both
    // and 2 alone is refused. A failed ASSERT returns from this helper and not from the test,
    // which then carries on.
    void AddObu(const Bytes& obu, uint8_t flags)
    {
        ASSERT_EQ(av1_rtp_stream_writer_add_obu(writer, obu.data(), obu.size(), flags), 0);
    }

    Payload Next(uint32_t budget)
    {
        Payload payload;
        // The spare byte keeps data() non-null when the budget is 0; a null pointer would turn the
        // call into a mere measurement.
        payload.bytes.resize(budget + 1);
        // `size` goes in as the budget and comes back as the number of bytes written, 0 when there
        // is nothing to give.
        uint64_t size = budget;
        EXPECT_EQ(av1_rtp_stream_writer_get_pkt_payload(writer, payload.bytes.data(), &size, &payload.marker), 0);
        payload.bytes.resize(size);
        return payload;
    }

    std::vector<Payload> Drain(uint32_t budget)
    {
        std::vector<Payload> payloads;
        for (Payload payload = Next(budget); !payload.bytes.empty(); payload = Next(budget))
            payloads.push_back(payload);
        return payloads;
    }

    // `block` must stay declared ahead of `writer`: members are initialised in declaration order,
    // and the writer is built inside that storage.
    test::Av1Block block;
    Av1RtpStreamWriter* writer = av1_rtp_stream_writer_init(block.Get());
};

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(Av1WriterFixture, ALastElementGoesWithoutItsSizeWhenItEndsThePacket)
{
    const Bytes a = CountingBytes(10, 0x10);
    const Bytes b = CountingBytes(20, 0x80);
    struct Case {
        uint8_t secondFlags;
        Bytes expected;
        uint8_t marker;
    };
    // With the end of the packet flagged, W is 2 (0x20) and b runs to the end of the payload
    // without a size: 1 + 1 + 10 + 20 = 32 bytes. Without it W is 0 and b carries its size too,
    // 0x14 = 20.
    for (const Case& c : {Case{3, Concat({{0x20, 0x0A}, a, b}), 1}, Case{0, Concat({{0x00, 0x0A}, a, {0x14}, b}), 0}}) {
        ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 1, 0, 3000, 0), 0);
        AddObu(a, 0);
        AddObu(b, c.secondFlags);
        const auto payloads = Drain(100);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(test::ToHex(payloads[0].bytes), test::ToHex(c.expected));
        EXPECT_EQ(payloads[0].marker, c.marker);
    }
}

TEST_F(Av1WriterFixture, FragmentsALargeObuWithContinuationBits)
{
    const Bytes obu = CountingBytes(250);
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 1, 0, 3000, 0), 0);
    AddObu(obu, 3);
    const auto payloads = Drain(100);
    ASSERT_EQ(payloads.size(), 3u);
    // One byte of each payload goes to the header, so 250 bytes split into 99 + 99 + 52. W is 1
    // throughout (0x10); Y says the OBU goes on in the next payload and Z that it began in an
    // earlier one, which gives 0x50, 0xD0 and 0x90.
    const struct {
        size_t length;
        uint8_t header;
        uint8_t marker;
    } expected[] = {{100, 0x50, 0}, {100, 0xD0, 0}, {53, 0x90, 1}};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(payloads[i].bytes.size(), expected[i].length) << i;
        EXPECT_EQ(payloads[i].bytes[0], expected[i].header) << i;
        EXPECT_EQ(payloads[i].marker, expected[i].marker) << i;
        joined.insert(joined.end(), payloads[i].bytes.begin() + 1, payloads[i].bytes.end());
    }
    EXPECT_EQ(joined, obu);
}

TEST_F(Av1WriterFixture, OnlyTheFirstPayloadOfAKeyFrameCarriesN)
{
    ASSERT_EQ(av1_rtp_stream_writer_set_layers(writer, 3), 0);
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 7, 1, 3000, 0), 0);
    AddObu(CountingBytes(150), 3);
    // Both frames are queued before anything is drained. The first gives payloads of 100 and 52
    // bytes, and its end-of-packet flag keeps the second frame's OBU out of the 52-byte one, hence
    // three payloads.
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 8, 0, 6000, 1), 0);
    AddObu(CountingBytes(20), 3);
    const auto payloads = Drain(100);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[0].bytes[0] & kAv1HeaderN, kAv1HeaderN);
    EXPECT_EQ(payloads[1].bytes[0] & kAv1HeaderN, 0);
    EXPECT_EQ(payloads[2].bytes[0] & kAv1HeaderN, 0);
    // The key frame moved the template ids past its 3 templates and the structure's own id.
    EXPECT_EQ(writer->templateIdOffset, 4);
    EXPECT_EQ(writer->frameNumber, 8);
    EXPECT_EQ(writer->rtpTimestamp, 6000u);
}

// W has two bits and can count at most 3 elements, so four need W = 0 and a size before each: 1 +
// 4 * (1 + 5) = 25 bytes. The last flag is 1, which ends the packet but leaves the marker at 0.
TEST_F(Av1WriterFixture, AFourthElementMakesEveryElementCarryItsSize)
{
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 1, 0, 3000, 0), 0);
    const uint8_t flags[] = {0, 0, 0, 1};
    for (const uint8_t flag : flags)
        AddObu(CountingBytes(5, flag), flag);
    const auto payloads = Drain(100);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].bytes.size(), 1u + 4 * 6);
    EXPECT_EQ(payloads[0].bytes[0], 0x00);
    EXPECT_EQ(payloads[0].marker, 0);
}

TEST_F(Av1WriterFixture, MeasuringLeavesTheQueueAlone)
{
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 1, 1, 3000, 0), 0);
    AddObu(CountingBytes(250), 3);
    const Av1RtpStreamWriter before = *writer;
    // A null output buffer asks for the size alone. The second pass shows that the first consumed
    // nothing.
    for (int i = 0; i < 2; ++i) {
        uint64_t size = 100;
        uint8_t marker = 9;
        EXPECT_EQ(av1_rtp_stream_writer_get_pkt_payload(writer, nullptr, &size, &marker), 0);
        EXPECT_EQ(size, 100u);
        EXPECT_EQ(std::memcmp(&before, writer, sizeof(before)), 0);
    }
    // The real read still gets the start of the key frame: Y 0x40, one element 0x10 and N 0x08
    // make 0x58, so measuring did not use up the N bit either.
    EXPECT_EQ(Next(100).bytes[0], 0x58);
}

TEST_F(Av1WriterFixture, RefusesTheMarkerWithoutTheEndOfPacket)
{
    const Bytes obu = CountingBytes(10);
    const Av1RtpStreamWriter before = *writer;
    EXPECT_EQ(av1_rtp_stream_writer_add_obu(writer, obu.data(), obu.size(), 2), AV1_RTP_ERR_OBU_FLAGS);
    EXPECT_EQ(std::memcmp(&before, writer, sizeof(before)), 0);
}

TEST_F(Av1WriterFixture, GivesNothingForATinyBudgetOrAnEmptyQueue)
{
    EXPECT_TRUE(Next(100).bytes.empty());
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 1, 0, 3000, 0), 0);
    AddObu(CountingBytes(3), 3);
    // A budget of 1 would be filled by the aggregation header with no data behind it, so nothing
    // is given and the OBU stays queued.
    EXPECT_TRUE(Next(1).bytes.empty());
    EXPECT_TRUE(Next(0).bytes.empty());
    // Only the low 32 bits are the budget.
    Payload payload;
    payload.bytes.resize(8);
    uint64_t size = (uint64_t{1} << 32) | 2;
    ASSERT_EQ(av1_rtp_stream_writer_get_pkt_payload(writer, payload.bytes.data(), &size, &payload.marker), 0);
    EXPECT_EQ(size, 2u);
    // The 2-byte payload took a header and one data byte; the other two follow here behind a
    // header of their own. Had the high bits counted, the whole OBU would have gone out at once as
    // 4 bytes.
    EXPECT_EQ(Next(100).bytes.size(), 3u);
}

TEST_F(Av1WriterFixture, IgnoresAnIndicationOutsideItsTable)
{
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 1, 0, 3000, 0), 0);
    ASSERT_EQ(av1_rtp_stream_writer_set_dti(writer, 0, AV1_DTI_REQUIRED), 0);
    // Indexes 8 and 255 report success yet must not write. The whole table is compared below, so a
    // stray store in any cell would show.
    ASSERT_EQ(av1_rtp_stream_writer_set_dti(writer, 8, AV1_DTI_SWITCH), 0);
    ASSERT_EQ(av1_rtp_stream_writer_set_dti(writer, 255, AV1_DTI_SWITCH), 0);
    AddObu(CountingBytes(10), 3);
    const auto payloads = Drain(100);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].bytes.size(), 11u);
    Av1DecodeTargetTable expected{};
    expected[0][0] = AV1_DTI_REQUIRED;
    EXPECT_EQ(std::memcmp(writer->decodeTargetIndications, expected, sizeof(expected)), 0);
}

TEST_F(Av1WriterFixture, AFullQueueRefusesUntilItIsForkedIntoALargerBlock)
{
    test::Av1Block small(sizeof(Av1RtpStreamWriter) + 200);
    writer = av1_rtp_stream_writer_init(small.Get(), small.Size());
    ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, 1, 0, 3000, 0), 0);
    AddObu(CountingBytes(100, 1), 0);
    const Bytes second = CountingBytes(100, 2);
    const Av1RtpStreamWriter before = *writer;
    // The 200-byte data area takes the first 100-byte OBU but not the second, so queued data costs
    // more than its raw bytes. The refusal must leave the state as it was, since the same OBU is
    // added again after the fork.
    EXPECT_EQ(av1_rtp_stream_writer_add_obu(writer, second.data(), second.size(), 3), AV1_RTP_ERR_NO_ROOM);
    EXPECT_EQ(std::memcmp(&before, writer, sizeof(before)), 0);

    test::Av1Block tooSmall(sizeof(Av1RtpStreamWriter) + 100);
    // The null result is not stored in `writer`, which the next fork still needs as its source.
    EXPECT_EQ(av1_rtp_stream_writer_fork(writer, tooSmall.Get(), tooSmall.Size()), nullptr);
    test::Av1Block larger(small.Size() * 2);
    writer = av1_rtp_stream_writer_fork(writer, larger.Get(), larger.Size());
    ASSERT_NE(writer, nullptr);
    AddObu(second, 3);
    const auto payloads = Drain(1000);
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].bytes, Concat({{0x20, 100}, CountingBytes(100, 1), second}));
}

TEST_F(Av1WriterFixture, ReservingCompactsTheConsumedQueue)
{
    test::Av1Block small(sizeof(Av1RtpStreamWriter) + 300);
    writer = av1_rtp_stream_writer_init(small.Get(), small.Size());
    // Not even two OBUs of 201 bytes fit side by side in 300, so a round passes only if the space
    // of the one drained before it is taken back.
    for (uint8_t round = 0; round < 10; ++round) {
        ASSERT_EQ(av1_rtp_stream_writer_start_frame(writer, round, 0, round * 3000U, 0), 0);
        AddObu(CountingBytes(201, round), 3);
        const auto payloads = Drain(1000);
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0].bytes, Concat({{0x10}, CountingBytes(201, round)})) << int{round};
    }
}

} // namespace
} // namespace qrtp
