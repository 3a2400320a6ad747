/*
 * Builds dependency descriptors bit by bit and checks what the parser stores in the stream reader,
 * what it returns, and how many bytes the writer's size function predicts. The fixture's helpers
 * write the leading fields and a template structure, and Parse feeds the bytes to one reader that
 * lives as long as the test. That reader carries state between calls: a structure has to be parsed
 * before a frame that merely names a template can succeed. Several tests also inspect the reader
 * after a refusal, because fields are stored as parsing goes along.
 */
#include "video/av1_dependency_descriptor.h"

#include "video/av1_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrtp {
namespace {

using test::BitWriter;

struct Av1DescriptorFixture : ::testing::Test {
    int32_t Parse(const BitWriter& bits)
    {
        return av1_dependency_descriptor_parse(reader, bits.Bytes().data(), static_cast<uint32_t>(bits.Bytes().size()));
    }

    /// The mandatory fields, then the extended form's template id and flags.
    static BitWriter Extended(uint32_t templateId, uint32_t frameNumber, bool structure, bool customDtis,
                              bool customFdiffs, bool customChains)
    {
        BitWriter bits;
        // The value 63 in the id field selects the extended form, so the frame's real template id
        // comes after the frame number. With the four flags this makes 24 + 10 = 34 bits, and what
        // follows does not start on a byte boundary.
        bits.Put({{1, 1}, {0, 1}, {63, 6}, {frameNumber, 16}, {templateId, 6}});
        bits.Put({{structure, 1}, {customDtis, 1}, {customFdiffs, 1}, {customChains, 1}});
        return bits;
    }

    /// A structure with a template for each next_layer_idc given (the last one must be 3), then zero bits for the
    /// template indications, fdiff flags, chain count (ns(targets + 1) takes at most 5 bits) and resolutions flag.
    static void Structure(BitWriter& bits, uint32_t offset, uint32_t targets, const std::vector<uint32_t>& idcs)
    {
        // The target count is coded less one, so `targets` must be 1 to 32; 0 would wrap in the
        // unsigned subtraction.
        bits.Put({{offset, 6}, {targets - 1, 5}});
        for (const uint32_t idc : idcs)
            bits.Put(idc, 2);
        // Three templates and two targets give 12 + 3 + 6 = 21 zero bits. When the chain count
        // takes fewer than 5 bits, the surplus zeros trail behind what the parser reads.
        bits.Zeros(static_cast<uint32_t>(idcs.size()) * targets * 2 + static_cast<uint32_t>(idcs.size()) + 6);
    }

    // Declared before the reader, because members are initialised in order and the reader is set
    // up in this block.
    test::Av1Block block;
    Av1RtpStreamReader* reader = av1_rtp_stream_reader_init(block.Get());
};

TEST_F(Av1DescriptorFixture, KeepsTheMandatoryFieldsWhenNoStructureWasReceived)
{
    BitWriter bits;
    bits.Put({{1, 1}, {1, 1}, {5, 6}, {0xBEEF, 16}});
    // Template 5 cannot be looked up without a structure, hence the error. The flags and the frame
    // number are stored ahead of the lookup, while the spatial id reads -1 for unknown.
    EXPECT_EQ(Parse(bits), AV1_RTP_ERR_DESCRIPTOR);
    EXPECT_EQ(reader->startOfFrame, 1);
    EXPECT_EQ(reader->endOfFrame, 1);
    EXPECT_EQ(reader->frameNumber, 0xBEEF);
    EXPECT_EQ(reader->frameSpatialId, -1);
}

TEST_F(Av1DescriptorFixture, BuildsTemporalLayersFromTheStructure)
{
    BitWriter bits = Extended(2, 100, true, false, false, false);
    // An idc of 1 steps to the next temporal layer and 3 ends the list, so the templates get
    // temporal ids 0, 1 and 2.
    Structure(bits, 0, 2, {1, 1, 3});
    ASSERT_EQ(Parse(bits), AV1_RTP_OK);
    EXPECT_EQ(reader->templateCount, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reader->templates[i].spatialId, 0);
        EXPECT_EQ(reader->templates[i].temporalId, i);
    }
    EXPECT_EQ(reader->temporalLayerCount, 3);
    EXPECT_EQ(reader->spatialLayerCount, 1);
    EXPECT_EQ(reader->decodeTargetCount, 2);
    EXPECT_EQ(reader->frameTemporalId, 2);
    EXPECT_EQ(reader->referenceCount, 0);

    // With offset 0 and three templates the known ids are 0 to 2, so id 7 fails although the
    // structure itself is well formed.
    BitWriter missing = Extended(7, 100, true, false, false, false);
    Structure(missing, 0, 2, {1, 1, 3});
    EXPECT_EQ(Parse(missing), AV1_RTP_ERR_DESCRIPTOR);
}

TEST_F(Av1DescriptorFixture, SpatialLayersRestartTheTemporalIds)
{
    BitWriter bits = Extended(0, 1, true, false, false, false);
    // An idc of 2 steps to the next spatial layer and sets the temporal id back to 0: from (0,0),
    // 1 leads to (0,1), 2 to (1,0) and 1 to (1,1).
    Structure(bits, 0, 4, {1, 2, 1, 3});
    ASSERT_EQ(Parse(bits), AV1_RTP_OK);
    ASSERT_EQ(reader->templateCount, 4);
    const Av1Template expected[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reader->templates[i].spatialId, expected[i].spatialId) << i;
        EXPECT_EQ(reader->templates[i].temporalId, expected[i].temporalId) << i;
    }
    EXPECT_EQ(reader->temporalLayerCount, 2);
    EXPECT_EQ(reader->spatialLayerCount, 2);
}

TEST_F(Av1DescriptorFixture, TemplateIdsCountFromTheOffsetModulo63)
{
    // 63 templates, all in one layer, at offset 10.
    BitWriter bits = Extended(10, 1, true, false, false, false);
    // An idc of 0 stays in the same layer, so 62 zeros and the closing 3 make 63 templates.
    std::vector<uint32_t> idcs(62, 0);
    idcs.push_back(3);
    Structure(bits, 10, 1, idcs);
    ASSERT_EQ(Parse(bits), AV1_RTP_OK);
    ASSERT_EQ(reader->templateCount, 63);
    // Mark template 62 to tell it apart.
    reader->templates[62].temporalId = 7;

    // Usable ids are 0 to 62, as 63 marks the extended form. Id 10 is index 0; id 9 lies below the
    // offset and wraps to 9 + 63 - 10 = 62, the marked template. Modulo 64 it would be 63, one
    // past the last.
    for (const auto& [templateId, temporalId] : {std::pair{10u, 0}, std::pair{9u, 7}}) {
        BitWriter frame;
        frame.Put({{0, 1}, {0, 1}, {templateId, 6}, {2, 16}});
        EXPECT_EQ(Parse(frame), AV1_RTP_OK) << templateId;
        EXPECT_EQ(reader->frameTemporalId, temporalId) << templateId;
    }
}

TEST_F(Av1DescriptorFixture, FrameFdiffsGiveReferencedFrameNumbersAcrossTheWrap)
{
    BitWriter structure = Extended(0, 5, true, false, false, false);
    Structure(structure, 0, 1, {3});
    ASSERT_EQ(Parse(structure), AV1_RTP_OK);

    for (const auto& [frameNumber, referenced] : {std::pair{100u, 99}, std::pair{0u, 65535}}) {
        BitWriter bits = Extended(0, frameNumber, false, false, true, false);
        // A size code of 1 or 2 announces a value of 4 or 8 bits that holds the fdiff less one,
        // and code 0 ends the list. The distances are thus 1 and 17: frame 100 refers to 99 and
        // 83, frame 0 to 65535 and 65519.
        bits.Put({{1, 2}, {0, 4}, {2, 2}, {0x10, 8}, {0, 2}});
        ASSERT_EQ(Parse(bits), AV1_RTP_OK);
        ASSERT_EQ(reader->referenceCount, 2);
        EXPECT_EQ(reader->referencedFrameNumbers[0], referenced);
        EXPECT_EQ(reader->referencedFrameNumbers[1], static_cast<uint16_t>(frameNumber - 0x11));
    }
}

TEST_F(Av1DescriptorFixture, CustomChainsAreRefusedAfterTheFrameIsStored)
{
    BitWriter structure = Extended(0, 5, true, false, false, false);
    Structure(structure, 0, 2, {1, 3});
    ASSERT_EQ(Parse(structure), AV1_RTP_OK);

    BitWriter bits = Extended(1, 6, false, true, true, true);
    // Two indications, then one fdiff of 3 + 1 = 4, then the end of the list. The reference from
    // frame 6 to frame 2 is therefore stored before the chains cause the refusal.
    bits.Put({{1, 2}, {2, 2}, {1, 2}, {3, 4}, {0, 2}});
    EXPECT_EQ(Parse(bits), AV1_RTP_ERR_UNSUPPORTED);
    // With two temporal layers, both decode targets belong to spatial row 0, in columns 0 and 1.
    EXPECT_EQ(reader->decodeTargetIndications[0][0], 1u);
    EXPECT_EQ(reader->decodeTargetIndications[0][1], 2u);
    EXPECT_EQ(reader->referenceCount, 1);
    EXPECT_EQ(reader->referencedFrameNumbers[0], 2);
    EXPECT_EQ(reader->frameTemporalId, 1);
}

TEST_F(Av1DescriptorFixture, RefusesStructureFeaturesItDoesNotSupport)
{
    struct Case {
        const char* name;
        uint32_t fdiffFollows;
        uint32_t chainCount; ///< In ns(3), one bit when it is not 0.
        uint32_t resolutions;
    };
    // A case sets just one of the three bits, so the refusal can be traced to that feature.
    for (const Case& c : {Case{"fdiff", 1, 0, 0}, Case{"chains", 0, 1, 0}, Case{"resolutions", 0, 0, 1}}) {
        // Four targets and one template, so that the chain count ns(5) takes one bit.
        BitWriter bits = Extended(0, 1, true, false, false, false);
        bits.Put({{0, 6}, {3, 5}, {3, 2}});
        bits.Zeros(4 * 2);
        bits.Put(c.fdiffFollows, 1);
        bits.Put(c.chainCount, 1);
        bits.Put(c.resolutions, 1);
        EXPECT_EQ(Parse(bits), AV1_RTP_ERR_UNSUPPORTED) << c.name;
    }
}

TEST_F(Av1DescriptorFixture, RefusesWhatWouldRunPastItsTables)
{
    // A 64th template.
    BitWriter templates = Extended(0, 1, true, false, false, false);
    std::vector<uint32_t> idcs(63, 0);
    idcs.push_back(3);
    Structure(templates, 0, 1, idcs);
    EXPECT_EQ(Parse(templates), AV1_RTP_ERR_UNSUPPORTED);
    // The count shows that the templates before the refused one were stored.
    EXPECT_EQ(reader->templateCount, 63);

    BitWriter structure = Extended(0, 5, true, false, false, false);
    // One template means one temporal layer. Both frames below rely on these five targets.
    Structure(structure, 0, 5, {3});
    ASSERT_EQ(Parse(structure), AV1_RTP_OK);

    // A 9th fdiff.
    BitWriter fdiffs = Extended(0, 100, false, false, true, false);
    for (int i = 0; i < 9; ++i)
        fdiffs.Put({{1, 2}, {static_cast<uint32_t>(i), 4}});
    fdiffs.Put(0, 2);
    EXPECT_EQ(Parse(fdiffs), AV1_RTP_ERR_UNSUPPORTED);
    // The coded values 0 to 8 mean fdiffs 1 to 9. Entry 7 holds fdiff 8, which is frame 100 - 8 =
    // 92.
    EXPECT_EQ(reader->referenceCount, 8);
    EXPECT_EQ(reader->referencedFrameNumbers[7], 92);

    // Five decode targets in one temporal layer each: the fifth would be spatial row 4.
    BitWriter dtis = Extended(0, 100, false, true, false, false);
    dtis.Put({{3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}});
    EXPECT_EQ(Parse(dtis), AV1_RTP_ERR_UNSUPPORTED);
    for (uint32_t row = 0; row < 4; ++row)
        EXPECT_EQ(reader->decodeTargetIndications[row][0], 3u) << row;
}

TEST_F(Av1DescriptorFixture, ATruncatedDescriptorFailsAtTheFieldThatRunsOut)
{
    BitWriter bits = Extended(0, 1, true, false, false, false);
    Structure(bits, 0, 2, {1, 1, 3});
    // The parser needs 34 + 6 + 5 + 6 + 12 + 3 + 1 = 67 bits, as ns(3) takes none. That is nine
    // bytes, so even the longest prefix tried, 8 bytes or 64 bits, runs out.
    for (size_t length = 0; length < bits.Bytes().size(); ++length)
        EXPECT_EQ(av1_dependency_descriptor_parse(reader, bits.Bytes().data(), static_cast<uint32_t>(length)),
                  AV1_RTP_ERR_DESCRIPTOR)
            << length;
}

TEST(Av1BitReading, NonSymmetricValuesFollowTheModulesCoding)
{
    // 4 is a power of two: two bits. 5 reads one bit, 3 none.
    const uint8_t bytes[] = {0xB0};
    uint64_t position = 0;
    // 0xB0 is 1011 0000: the first two bits give 2 and the third gives 1.
    EXPECT_EQ(av1_bit_read_ns(bytes, 1, &position, 4), 2u);
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(av1_bit_read_ns(bytes, 1, &position, 5), 1u);
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(av1_bit_read_ns(bytes, 1, &position, 3), 0u);
    EXPECT_EQ(position, 3u);
    // Past the end, bits are zero and the position still moves.
    position = 6;
    EXPECT_EQ(av1_bit_read(bytes, 1, &position, 8), 0u);
    EXPECT_EQ(position, 14u);

    // The size functions must count the widths that reading consumes, or a predicted length would
    // not match the coded one.
    uint64_t counter = 0;
    av1_bit_size_ns(&counter, 4);
    av1_bit_size_ns(&counter, 5);
    av1_bit_size(&counter, 3);
    EXPECT_EQ(counter, 2u + 1u + 3u);
}

TEST(Av1DescriptorSize, CountsTheFrameAndTheKeyFramesStructure)
{
    test::Av1Block block;
    // The size comes in whole bytes, rounded up: 36 bits make 5, 81 make 11 and 101 make 13.
    Av1RtpStreamWriter* writer = av1_rtp_stream_writer_init(block.Get());
    // One layer: 34 + 2 bits.
    EXPECT_EQ(av1_dependency_descriptor_size(writer), 5u);
    // A key frame in three temporal layers: 45 + 6 + 18 + 3 + ns(4) 2 + 1 + 6 = 81 bits.
    writer->keyPending = 1;
    writer->temporalLayerCount = 3;
    EXPECT_EQ(av1_dependency_descriptor_size(writer), 11u);
    // References 1 and 300 frames back: 2 + 4 and 2 + 12 more bits, 101 in all.
    writer->frameNumber = 5;
    writer->referenceCount = 2;
    writer->referencedFrameNumbers[0] = 4;
    // The cast wraps to 65241, from which 16-bit subtraction gets the distance 300 back. Coded
    // less one, 299 does not fit in 8 bits and takes the 12-bit form.
    writer->referencedFrameNumbers[1] = static_cast<uint16_t>(5 - 300);
    EXPECT_EQ(av1_dependency_descriptor_size(writer), 13u);
}

} // namespace
} // namespace qrtp
