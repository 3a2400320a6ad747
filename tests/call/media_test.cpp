// The instruments of the example call: the ledger that judges what arrived, and the Annex B reader.

#include "call/media.h"

#include <gtest/gtest.h>

namespace call {
namespace {

Frame TwoUnitFrame(uint32_t timestamp)
{
    return Frame{timestamp, false, {{0x41, 1, 2, 3}, {0x41, 4, 5}}};
}

TEST(MediaLedger, JudgesEachFrameByTheUnitsThatArrived)
{
    CMediaLedger ledger;
    for (uint32_t timestamp : {100U, 200U, 300U, 400U, 500U, 800U})
        ledger.Sent(TwoUnitFrame(timestamp), true);
    ledger.Sent(TwoUnitFrame(600), false);
    ledger.Sent(TwoUnitFrame(900), false);

    const Frame sent = TwoUnitFrame(0);
    const auto arrive = [&](uint32_t timestamp, const std::vector<uint8_t>& unit) {
        return ledger.Arrived(timestamp, unit.data(), unit.size());
    };
    // 100: whole. 200: one unit only. 300: one unit changed. 400: a unit twice. 500: nothing. 800: whole, but the
    // units swapped. 600 and 900 are not counted; 900 has a changed unit, which still counts as corrupt.
    EXPECT_TRUE(arrive(100, sent.units[0]));
    EXPECT_TRUE(arrive(100, sent.units[1]));
    EXPECT_TRUE(arrive(200, sent.units[1]));
    EXPECT_TRUE(arrive(300, sent.units[0]));
    EXPECT_FALSE(arrive(300, {0x41, 4, 6}));
    EXPECT_TRUE(arrive(400, sent.units[0]));
    EXPECT_TRUE(arrive(400, sent.units[0]));
    EXPECT_TRUE(arrive(400, sent.units[1]));
    EXPECT_TRUE(arrive(800, sent.units[1]));
    EXPECT_FALSE(arrive(800, sent.units[0]));
    EXPECT_TRUE(arrive(600, sent.units[0]));
    EXPECT_TRUE(arrive(600, sent.units[1]));
    EXPECT_FALSE(arrive(900, {0x41, 1, 2, 4}));
    EXPECT_FALSE(arrive(700, sent.units[0]));

    const MediaCounts counts = ledger.Counts();
    EXPECT_EQ(counts.sent, 6U);
    EXPECT_EQ(counts.intact, 2U);
    EXPECT_EQ(counts.corrupt, 3U);
    EXPECT_EQ(counts.duplicates, 1U);
    EXPECT_EQ(counts.strays, 1U);
}

TEST(MediaLedger, HoldsVideoToItsFrameEnds)
{
    CMediaLedger ledger;
    for (uint32_t timestamp : {100U, 200U, 300U, 400U})
        ledger.Sent(TwoUnitFrame(timestamp), true);
    const Frame sent = TwoUnitFrame(0);
    const auto arrive = [&](uint32_t timestamp, size_t unit, bool endsFrame) {
        return ledger.Arrived(timestamp, sent.units[unit].data(), sent.units[unit].size(), endsFrame);
    };
    // 100: whole, ended by its last unit. 200: cut, ended by its first. 300: whole, never ended. 400: a unit after
    // the end.
    EXPECT_TRUE(arrive(100, 0, false));
    EXPECT_TRUE(arrive(100, 1, true));
    EXPECT_TRUE(arrive(200, 0, true));
    EXPECT_TRUE(arrive(300, 0, false));
    EXPECT_FALSE(arrive(300, 1, false));
    EXPECT_TRUE(arrive(400, 0, true));
    EXPECT_FALSE(arrive(400, 1, true));

    const MediaCounts counts = ledger.Counts();
    EXPECT_EQ(counts.intact, 1U);
    EXPECT_EQ(counts.corrupt, 2U);
}

TEST(MediaLedger, SettlesItsOldestFramesWithTheirCountsAcrossTheTimestampWrap)
{
    CMediaLedger ledger;
    const Frame sent = TwoUnitFrame(0);
    // Timestamps that wrap; the first frame arrives whole, the second in part, the third changed.
    constexpr uint32_t kFirst = 0xFFFFFFFFU - 10U * 3000U;
    const auto timestampOf = [](size_t i) { return static_cast<uint32_t>(kFirst + i * 3000U); };
    for (size_t i = 0; i < 3; ++i)
        ledger.Sent(TwoUnitFrame(timestampOf(i)), true);
    EXPECT_TRUE(ledger.Arrived(timestampOf(0), sent.units[0].data(), sent.units[0].size()));
    EXPECT_TRUE(ledger.Arrived(timestampOf(0), sent.units[1].data(), sent.units[1].size()));
    EXPECT_TRUE(ledger.Arrived(timestampOf(1), sent.units[0].data(), sent.units[0].size()));
    EXPECT_FALSE(ledger.Arrived(timestampOf(2), sent.units[1].data(), 2));
    for (size_t i = 3; i < CMediaLedger::kHeldFrames + 3; ++i)
        ledger.Sent(TwoUnitFrame(timestampOf(i)), true);
    // The first three have been settled: a unit for one of them now is a stray.
    EXPECT_FALSE(ledger.Arrived(timestampOf(1), sent.units[1].data(), sent.units[1].size()));
    // The rest, past the wrap, are still held.
    const uint32_t last = timestampOf(CMediaLedger::kHeldFrames + 2);
    EXPECT_TRUE(ledger.Arrived(last, sent.units[0].data(), sent.units[0].size()));
    EXPECT_TRUE(ledger.Arrived(last, sent.units[1].data(), sent.units[1].size()));

    const MediaCounts counts = ledger.Counts();
    EXPECT_EQ(counts.sent, CMediaLedger::kHeldFrames + 3);
    EXPECT_EQ(counts.intact, 2U);
    EXPECT_EQ(counts.corrupt, 1U);
    EXPECT_EQ(counts.strays, 1U);
}

TEST(AnnexB, SplitsUnitsAtStartCodesAndFramesAtTheirFirstSlice)
{
    const std::vector<uint8_t> sps{0x67, 0x42, 0, 0x1F};
    const std::vector<uint8_t> pps{0x68, 0xCE};
    const std::vector<uint8_t> idr{0x65, 0x88, 1};
    const std::vector<uint8_t> firstSlice{0x41, 0x9A, 2};
    const std::vector<uint8_t> secondSlice{0x41, 0x12, 3};
    const std::vector<uint8_t> nextFrame{0x41, 0x9B, 4};
    std::vector<uint8_t> stream{0, 0, 1};
    stream.insert(stream.end(), sps.begin(), sps.end());
    for (const auto* unit : {&pps, &idr, &firstSlice, &secondSlice, &nextFrame})
        AppendAnnexB(stream, unit->data(), unit->size());

    const std::vector<Frame> frames = SplitAnnexB(stream);
    ASSERT_EQ(frames.size(), 3U);
    EXPECT_TRUE(frames[0].keyFrame);
    EXPECT_EQ(frames[0].units, (std::vector<std::vector<uint8_t>>{sps, pps, idr}));
    EXPECT_FALSE(frames[1].keyFrame);
    EXPECT_EQ(frames[1].units, (std::vector<std::vector<uint8_t>>{firstSlice, secondSlice}));
    EXPECT_EQ(frames[2].units, (std::vector<std::vector<uint8_t>>{nextFrame}));
}

} // namespace
} // namespace call
