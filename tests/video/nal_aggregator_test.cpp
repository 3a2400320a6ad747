/*
 * Checks how CVideoNALAggregator chooses between holding a NAL unit, passing it on alone and
 * joining held ones into a STAP-A. Records built by EngineNal go in through the fixture's Send,
 * and RecordingSink notes what comes out and returns a result that a test can set. A unit that
 * stays pending shows as an absent entry, so the tests judge when something is passed on as well
 * as what. The group lives on between calls, so a test with several cases clears it before the
 * next.
 */
#include "support/bytes.h"
#include "support/trace_capture.h"
#include "util/data_block.h"
#include "video/nal_aggregator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::ToHex;

struct Passed {
    std::string hex;
    uint8_t aggregated = 0;
    bool marker = false;
};

struct RecordingSink : IVideoUnitAggregationSink {
    Result OnAggregatedUnit(const MediaDataRecord& record, uint8_t aggregated, CCmDataBlock* extension) override
    {
        EXPECT_EQ(extension, nullptr);
        passed.push_back({ToHex(record.Content()), aggregated, record.marker});
        return result;
    }
    std::vector<Passed> passed;
    Result result = QRTP_ERR_NOERR;
};

/// A NAL unit of an engine's, in a data block of its own.
struct EngineNal {
    EngineNal(uint32_t size, bool endOfFrame, uint32_t timestamp = 3000)
        : bytes(test::CountingBytes(size, static_cast<uint8_t>(size))), block(CCmDataBlock::Create(size, bytes.data()))
    {
        // The header byte is set in both copies, so bytes stays equal to what the block holds.
        // record.data points into the block's memory and not into this struct, so a copied
        // EngineNal still has a valid record.
        bytes[0] = block->GetBasePtr()[0] = 0x41;
        record.type = MEDIA_TYPE_VIDEO;
        record.codecType = CODEC_TYPE_H264;
        record.rtpTimestamp = timestamp;
        record.marker = endOfFrame;
        record.size = size;
        record.data = block->GetBasePtr();
        record.dataBlock = block.get();
    }
    // Declared ahead of block, whose initializer reads bytes.data().
    Bytes bytes;
    CCmDataBlockPtr block;
    MediaDataRecord record;
};

struct AggregatorFixture : ::testing::Test {
    Result Send(const EngineNal& nal, bool withOperator = true)
    {
        return aggregator.TrySendWithAggregation(nal.record, withOperator ? &op : nullptr, kBudget);
    }

    static constexpr uint32_t kBudget = 1140;
    RecordingSink sink;
    CH264Packetizer op;
    CVideoNALAggregator aggregator{&sink};
};

TEST_F(AggregatorFixture, HoldsUnitsUpToTwoThirdsOfTheBudget)
{
    const EngineNal held(760, false);
    const EngineNal passed(761, false);
    EXPECT_EQ(Send(held), QRTP_ERR_NOERR);
    EXPECT_TRUE(sink.passed.empty());
    EXPECT_EQ(aggregator.GetPendingCount(), 1u);
    // Without this the 760-byte unit would be flushed ahead of the 761-byte one and the sink would
    // see two.
    aggregator.ClearPending();
    Send(passed);
    ASSERT_EQ(sink.passed.size(), 1u);
    EXPECT_EQ(sink.passed[0].aggregated, 0);
}

TEST_F(AggregatorFixture, GroupsAFramesSmallUnitsIntoOneStapA)
{
    const EngineNal units[] = {{10, false}, {20, false}, {30, false}, {40, true}};
    for (const EngineNal& nal : units)
        Send(nal);
    ASSERT_EQ(sink.passed.size(), 1u);
    const Passed& stapA = sink.passed[0];
    // One header byte, then a two-byte length ahead of every unit: 1 + 12 + 22 + 32 + 42 = 109
    // bytes, at two hex digits each. The header 0x58 joins NAL type 24 with the reference bits of
    // 0x41.
    EXPECT_EQ(stapA.hex.size(), 2 * 109u);
    EXPECT_EQ(stapA.aggregated, 1);
    EXPECT_TRUE(stapA.marker) << "the last record's end of frame";
    EXPECT_EQ(stapA.hex, "58000a" + ToHex(units[0].bytes) + "0014" + ToHex(units[1].bytes) + "001e" +
                             ToHex(units[2].bytes) + "0028" + ToHex(units[3].bytes));
}

TEST_F(AggregatorFixture, FlushesAGroupThatTheNextUnitEnds)
{
    struct Case {
        const char* name;
        EngineNal first;
        EngineNal second;
        std::vector<uint8_t> aggregated;
    };
    std::vector<Case> cases;
    // In the first two cases the second unit flushes the group and is then held itself, so the
    // sink sees one pass. 700 and 500 would need 1 + 702 + 502 = 1205 bytes against 1140. A marker
    // leaves nothing pending, so the last two cases show both units sent.
    cases.push_back({"another timestamp", {10, false, 3000}, {20, false, 6000}, {0}});
    cases.push_back({"over the budget", {700, false}, {500, false}, {0}});
    cases.push_back({"the frame's last unit", {10, false}, {20, true}, {1}});
    cases.push_back({"a lone last unit", {10, true}, {20, true}, {0, 0}});
    for (const Case& c : cases) {
        sink.passed.clear();
        aggregator.ClearPending();
        Send(c.first);
        Send(c.second);
        std::vector<uint8_t> aggregated;
        for (const Passed& passed : sink.passed)
            aggregated.push_back(passed.aggregated);
        EXPECT_EQ(aggregated, c.aggregated) << c.name;
    }
}

TEST_F(AggregatorFixture, GivesTheSinksResultForWhatThisCallPassedOn)
{
    const EngineNal first(10, false);
    const EngineNal other(900, false, 6000);
    Send(first);
    // Set after the first Send, which passes nothing on. The next call flushes the held unit and
    // then passes its own, and both reach the failing sink.
    sink.result = QRTP_ERR_FAILED;
    EXPECT_EQ(Send(other), QRTP_ERR_FAILED);
    ASSERT_EQ(sink.passed.size(), 2u);
    EXPECT_EQ(sink.passed[0].hex, ToHex(first.bytes)) << "a group of one goes on unchanged";

    sink.passed.clear();
    const EngineNal small(10, false);
    EXPECT_EQ(Send(small, false), QRTP_ERR_FAILED);
    EXPECT_EQ(sink.passed.size(), 1u) << "without an operator nothing is held";
}

TEST_F(AggregatorFixture, APendingGroupDiesUnsent)
{
    const EngineNal nal(10, false);
    {
        CVideoNALAggregator scoped(&sink);
        scoped.TrySendWithAggregation(nal.record, &op, kBudget);
    }
    EXPECT_TRUE(sink.passed.empty());
    // The one reference left is nal.block's own.
    EXPECT_EQ(nal.block->GetReference(), 1u) << "the pending copy let go of the block";
}

TEST_F(AggregatorFixture, ComparesTheFieldsOfFrameAndLayer)
{
    const EngineNal base(10, false);
    using Change = void (*)(MediaDataRecord&);
    // Every entry alters one field of a copy, so the index in a failure tells which field was
    // ignored.
    const std::vector<Change> changes = {
        [](MediaDataRecord& r) { r.captureTick++; },
        [](MediaDataRecord& r) { r.codecType = 101; },
        [](MediaDataRecord& r) { r.engineSourceTag = 1; },
        [](MediaDataRecord& r) { r.engineFrameTag = 1; },
        [](MediaDataRecord& r) { r.engineFlags = 1; },
        [](MediaDataRecord& r) { r.engineLayerTag = 1; },
        [](MediaDataRecord& r) { r.frameMarking = 1; },
        [](MediaDataRecord& r) { r.startFlag = 1; },
        [](MediaDataRecord& r) { r.temporalSwitch = 1; },
        [](MediaDataRecord& r) { r.keyFrame = 1; },
        [](MediaDataRecord& r) { r.did = 1; },
        [](MediaDataRecord& r) { r.tid = 1; },
        [](MediaDataRecord& r) { r.maxTid = 1; },
        [](MediaDataRecord& r) { r.type = MEDIA_TYPE_SCREEN_SHARE; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        MediaDataRecord changed = base.record;
        changes[i](changed);
        EXPECT_FALSE(CVideoNALAggregator::IsSameFrameAndLayer(base.record, changed)) << i;
    }
    MediaDataRecord sameFrame = base.record;
    // Units of one frame differ in size and only the last has the marker; comparing these would
    // keep them from being grouped.
    sameFrame.marker = true;
    sameFrame.size = 99;
    sameFrame.resolution = 7;
    EXPECT_TRUE(CVideoNALAggregator::IsSameFrameAndLayer(base.record, sameFrame));
}

} // namespace
} // namespace qrtp
