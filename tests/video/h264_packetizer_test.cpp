/*
 * Exercises the H.264 packetizer in both directions: cutting a NAL unit into FU-A fragments and
 * joining them again, packing units into a STAP-A and splitting it, and classifying payloads.
 * Buffers are passed as descriptors of capacity, used length and pointer over storage the test
 * owns, and the calls that write into them fill in the used length. Round trips compare the result
 * with the input, while refusals are checked by result code and in places by the text of the
 * trace. An FU-A fragment carries two header bytes in place of the unit's one, which explains much
 * of the size arithmetic.
 */
#include "support/bytes.h"
#include "support/trace_capture.h"
#include "video/h264_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

// The descriptor points into `bytes`, which must outlive it and not be resized. Capacity and used
// length are both the full size, as the data is already there.
H264NALBuffer Input(Bytes& bytes)
{
    return {static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()), bytes.data()};
}

/// A NAL unit of `size` bytes with header byte `header`.
Bytes Nal(uint32_t size, uint8_t header = 0x65)
{
    // `size` must be at least 1, because the first byte is overwritten.
    Bytes nal = test::CountingBytes(size, 1);
    nal[0] = header;
    return nal;
}

// Output buffers together with their descriptors. `storage` has its final size before the pointers
// are taken and must not grow later; a copied object would still point at the original's bytes.
struct Fragments {
    Fragments(uint32_t count, uint32_t size) : storage(count, Bytes(size))
    {
        for (Bytes& bytes : storage)
            buffers.push_back({size, 0, bytes.data()});
    }
    // Trims to the length the packetizer wrote, as the storage itself stays at full capacity.
    Bytes At(size_t index) const { return {storage[index].begin(), storage[index].begin() + buffers[index].length}; }

    std::vector<Bytes> storage;
    std::vector<H264NALBuffer> buffers;
};

TEST(H264Packetizer, CountsFragmentsForAPayloadSize)
{
    CH264Packetizer op;
    struct Case {
        uint32_t nalLength, payloadSize, count;
    };
    // A unit that fits whole counts as 1. Otherwise its header byte is left out and the rest is
    // divided by the payload size less 2, rounding up: 2995 gives 2994 / 998 = 3, while 2996 gives
    // 2995 / 998 and so 4. A payload size of 2 leaves no room for data and gives 0.
    for (const Case& c :
         {Case{1000, 1000, 1}, Case{1001, 1000, 2}, Case{2995, 1000, 3}, Case{2996, 1000, 4}, Case{5000, 2, 0},
          Case{10, 3, 9}, Case{5, 4, 2}, Case{4, 3, 3}, Case{3, 2, 0}, Case{1141, 1140, 2}, Case{1140, 1140, 1}})
        EXPECT_EQ(op.GetFragmentCount(c.nalLength, c.payloadSize), c.count) << c.nalLength << "/" << c.payloadSize;
    // This function takes the data size of a fragment without the two FU-A header bytes, 1000 - 2
    // = 998.
    EXPECT_EQ(GetFragmentCountByPayload(2996, 998), 4u);
}

TEST(H264Packetizer, SpreadsFuADataEvenlyAndRebuildsTheUnit)
{
    CH264Packetizer op;
    Bytes nal = Nal(2996, 0x65);
    const uint32_t count = op.GetFragmentCount(2996, 1000);
    Fragments fragments(count, 1000);
    ASSERT_EQ(op.FragmentFUA(nal.data(), 2996, fragments.buffers.data(), count), QRTP_ERR_NOERR);

    std::vector<uint32_t> lengths;
    for (const auto& fragment : fragments.buffers)
        lengths.push_back(fragment.length);
    // The 2995 bytes behind the header are spread as 749, 749, 749 and 748, plus 2 header bytes
    // each. Filling each fragment to 1000 would instead leave a last one with a single data byte.
    EXPECT_EQ(lengths, (std::vector<uint32_t>{751, 751, 751, 750}));
    // FU indicator: NRI 3, type 28. FU header: S, none, none, E; type 5.
    EXPECT_EQ(ToHex(fragments.At(0)).substr(0, 6), "7c8502");
    EXPECT_EQ(ToHex(fragments.At(1)).substr(0, 4), "7c05");
    EXPECT_EQ(ToHex(fragments.At(3)).substr(0, 4), "7c45");
    EXPECT_TRUE(op.IsFUStart(fragments.At(0).data(), 751));
    EXPECT_FALSE(op.IsFUEnd(fragments.At(0).data(), 751));
    EXPECT_TRUE(op.IsFUEnd(fragments.At(3).data(), 750));

    Bytes out(2996);
    // `length` goes in as the room in `out` and comes back as the size of the unit; one byte too
    // little is refused below.
    uint32_t length = static_cast<uint32_t>(out.size());
    ASSERT_EQ(op.DefragmentFUA(fragments.buffers.data(), count, out.data(), length), QRTP_ERR_NOERR);
    EXPECT_EQ(length, 2996u);
    EXPECT_EQ(out, nal);

    uint32_t tooShort = 2995;
    EXPECT_EQ(op.DefragmentFUA(fragments.buffers.data(), count, out.data(), tooShort), QRTP_ERR_INVALID_PARAM);
}

TEST(H264Packetizer, FuAFragmentsOfOneAreBothStartAndEnd)
{
    CH264Packetizer op;
    Bytes nal = Nal(10, 0x41);
    Fragments fragments(1, 20);
    ASSERT_EQ(op.FragmentFUA(nal.data(), 10, fragments.buffers.data(), 1), QRTP_ERR_NOERR);
    // 0x41 has NRI 2 (0x40), so the indicator is 0x40 | 28 = 0x5c. The FU header 0xc1 is start,
    // end and type 1.
    EXPECT_EQ(ToHex(fragments.At(0)), "5cc1" + ToHex(Bytes(nal.begin() + 1, nal.end())));
    Bytes out(10);
    uint32_t length = 10;
    ASSERT_EQ(op.DefragmentFUA(fragments.buffers.data(), 1, out.data(), length), QRTP_ERR_NOERR);
    EXPECT_EQ(out, nal);
}

TEST(H264Packetizer, FragmentFuARefusesBuffersTooSmall)
{
    const test::CTraceCapture trace(kTraceError);
    CH264Packetizer op;
    Bytes nal = Nal(100);
    // The 99 data bytes split into 50 and 49, so the first fragment needs 52 bytes and 40 are too
    // few. Buffers of 2 bytes fail a different check, since the headers leave no room for data.
    // The expected traces quote the conditions as written in the packetizer, so rewording either
    // one there breaks this test.
    Fragments small(2, 40);
    EXPECT_EQ(op.FragmentFUA(nal.data(), 100, small.buffers.data(), 2), QRTP_ERR_INVALID_PARAM);
    EXPECT_TRUE(trace.Contains("fragments[ii].bufferLength >= CH264FuA::Size() + copyLength"));
    Fragments tiny(2, 2);
    EXPECT_EQ(op.FragmentFUA(nal.data(), 100, tiny.buffers.data(), 2), QRTP_ERR_INVALID_PARAM);
    EXPECT_TRUE(trace.Contains("fuBuffer && fragments[ii].bufferLength > CH264FuA::Size()"));
}

TEST(H264Packetizer, DefragmentRefusesBrokenRuns)
{
    CH264Packetizer op;
    struct Case {
        const char* name;
        std::vector<std::string> fragments;
        Result result;
    };
    // The first fragment must have the start bit and the last the end bit, and an end bit in the
    // middle is refused. An extra end bit on the first and start bit on the last are tolerated, as
    // the final case shows.
    const std::vector<Case> cases = {
        {"start, end", {"7c8501", "7c4502"}, QRTP_ERR_NOERR},
        {"start, middle with E, end", {"7c8501", "7c4502", "7c4503"}, QRTP_ERR_INVALID_PARAM},
        {"no start", {"7c0501", "7c4502"}, QRTP_ERR_INVALID_PARAM},
        {"no end", {"7c8501", "7c0502"}, QRTP_ERR_INVALID_PARAM},
        {"not FU-A", {"7c8501", "654502"}, QRTP_ERR_INVALID_PARAM},
        {"no data", {"7c85", "7c4502"}, QRTP_ERR_INVALID_PARAM},
        {"first with E, last with S", {"7cc501", "7cc502"}, QRTP_ERR_NOERR},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> storage;
        std::vector<H264NALBuffer> buffers;
        // With the room reserved up front, emplace_back does not relocate earlier elements while
        // `buffers` points at their data.
        storage.reserve(c.fragments.size());
        for (const auto& hex : c.fragments)
            buffers.push_back(Input(storage.emplace_back(FromHex(hex))));
        Bytes out(16);
        uint32_t length = 16;
        EXPECT_EQ(op.DefragmentFUA(buffers.data(), static_cast<uint32_t>(buffers.size()), out.data(), length), c.result)
            << c.name;
        if (c.result == QRTP_ERR_NOERR) {
            EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + length)), "650102") << c.name;
        }
    }
}

TEST(H264Packetizer, AggregatesUnitsIntoOneStapA)
{
    CH264Packetizer op;
    // NRI 1, 3 (with F) and 2.
    Bytes first = Nal(10, 0x21);
    Bytes second = Nal(20, 0xE1);
    Bytes third = Nal(3, 0x41);
    std::vector<H264NALBuffer> nals = {Input(first), Input(second), Input(third)};
    // One byte for the STAP-A header, then a 2-byte size and the unit for each: 1 + 12 + 22 = 35.
    EXPECT_EQ(GetAggregatedLength(nals.data(), 2), 35u);
    Bytes out(64);
    uint32_t length = static_cast<uint32_t>(out.size());
    ASSERT_EQ(op.AggregateSTAPA(nals.data(), 3, out.data(), length), QRTP_ERR_NOERR);
    ASSERT_EQ(length, 1 + 12 + 22 + 5u);
    out.resize(length);
    // The header 0xf8 combines the F bit found in one unit (0x80), the highest NRI among them
    // (0x60) and type 24 (0x18). The sizes are 16 bits, high byte first.
    EXPECT_EQ(ToHex(out), "f8000a" + ToHex(first) + "0014" + ToHex(second) + "0003" + ToHex(third));

    // One byte less than the 40 needed.
    uint32_t small = 39;
    EXPECT_EQ(op.AggregateSTAPA(nals.data(), 3, out.data(), small), QRTP_ERR_INVALID_PARAM);

    EXPECT_EQ(op.GetStructureType(out.data(), length), H264_PAYLOAD_STAP_A);
    ASSERT_EQ(op.GetContainedNALCount(out.data(), length), 3u);
    // 20 bytes are exactly enough for the largest unit.
    std::vector<Bytes> storage(3, Bytes(20));
    std::vector<H264NALBuffer> split;
    for (Bytes& bytes : storage)
        split.push_back({20, 0, bytes.data()});
    ASSERT_EQ(op.SplitSTAPA(out.data(), length, split.data(), 3), QRTP_ERR_NOERR);
    EXPECT_EQ(Bytes(storage[0].begin(), storage[0].begin() + split[0].length), first);
    EXPECT_EQ(Bytes(storage[1].begin(), storage[1].begin() + split[1].length), second);
    EXPECT_EQ(Bytes(storage[2].begin(), storage[2].begin() + split[2].length), third);
    EXPECT_EQ(op.SplitSTAPA(out.data(), length, split.data(), 2), QRTP_ERR_INVALID_PARAM) << "too few buffers";
}

TEST(H264Packetizer, ClassifiesAndCountsPayloads)
{
    const test::CTraceCapture trace(kTraceInfo);
    CH264Packetizer op;
    struct Case {
        const char* hex;
        H264PayloadStructure structure;
        uint32_t contained;
    };
    // A count of 0 is the answer both for a malformed STAP-A and for an FU-A, so the count alone
    // does not tell them apart. In 1800016500 the one byte left cannot hold a 2-byte size; in
    // 180005650102 the size says 5 with 3 bytes left.
    const std::vector<Case> cases = {
        {"650102", H264_PAYLOAD_SINGLE_NAL, 1},
        {"79000101", H264_PAYLOAD_SINGLE_NAL, 1}, // 25, interleaved mode: one unit
        {"7d0101", H264_PAYLOAD_SINGLE_NAL, 1},   // 29
        {"18", H264_PAYLOAD_STAP_A, 0},
        {"18000165", H264_PAYLOAD_STAP_A, 1},
        {"1800016500", H264_PAYLOAD_STAP_A, 0},    // a byte behind the last unit
        {"180005650102", H264_PAYLOAD_STAP_A, 0},  // the size runs past the end
        {"18000165 0000", H264_PAYLOAD_STAP_A, 2}, // an empty unit ends it
        {"7c8501", H264_PAYLOAD_FU_A, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = FromHex(c.hex);
        const auto length = static_cast<uint32_t>(bytes.size());
        EXPECT_EQ(op.GetStructureType(bytes.data(), length), c.structure) << c.hex;
        EXPECT_EQ(op.GetContainedNALCount(bytes.data(), length), c.contained) << c.hex;
    }
    EXPECT_TRUE(trace.Contains(kTraceInfo, "CH264Depacker::GetContainedNALCount: Invalid STAP_A packet"));
    EXPECT_EQ(trace.Count("Shouldn't be invoked for FU packet"), 1u);

    // The count takes the empty last unit; the split needs a byte behind its size field.
    const Bytes emptyLast = FromHex("180001650000");
    Bytes a(4);
    Bytes b(4);
    std::vector<H264NALBuffer> split = {{4, 0, a.data()}, {4, 0, b.data()}};
    EXPECT_EQ(op.SplitSTAPA(emptyLast.data(), 6, split.data(), 2), QRTP_ERR_INVALID_PARAM);
}

TEST(H264Packetizer, MalformedStapATraceIsThrottledPerKind)
{
    const test::CTraceCapture trace(kTraceInfo);
    CH264Packetizer op;
    // A size field cut short, and a unit that runs past the end.
    const Bytes shortField = FromHex("1800016500");
    const Bytes beyondEnd = FromHex("1800056500");
    // The count is 0 on each call, whether or not that call is traced.
    auto count = [&op](const Bytes& payload, int times) {
        for (int i = 0; i < times; ++i)
            EXPECT_EQ(op.GetContainedNALCount(payload.data(), static_cast<uint32_t>(payload.size())), 0u);
    };
    count(shortField, 5);
    count(beyondEnd, 5);
    EXPECT_EQ(trace.Count("CH264Depacker::GetContainedNALCount: Invalid STAP_A packet"), 2u) << "the first of each";
    // Each kind is counted apart and traced on its 1st and 11th occurrence, so calls 6 to 10 of
    // this kind add nothing and the next one does.
    count(shortField, 5);
    EXPECT_EQ(trace.Count("Invalid STAP_A packet"), 2u) << "ten of one kind so far";
    count(shortField, 1);
    EXPECT_EQ(trace.Count("Invalid STAP_A packet"), 3u) << "the eleventh of one kind";
}

} // namespace
} // namespace qrtp
