/*
 * Checks the detector that turns arriving 16-bit sequence numbers into received and lost verdicts,
 * and the metrics that group those verdicts into runs and count them by length. Packets go in
 * through NotifyPacketRecv with a time and a number; verdicts come back through the OnPacket
 * override, and finished runs through a listener. A gap is declared lost only when later packets
 * overfill a small cache, so the scripts end with enough received packets to settle earlier gaps.
 * The seeded scripts record what was dropped, and that record gives the expected result.
 */
#include "send/loss_burst_metrics.h"
#include "send/loss_detection.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <tuple>
#include <vector>

namespace qrtp {
namespace {

struct Verdict {
    bool lost = false;
    uint32_t time = 0;
    uint16_t seq = 0;

    // Lets whole vectors of verdicts be compared in a single EXPECT_EQ.
    bool operator==(const Verdict&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Verdict;
// otherwise failures would print raw bytes.
void PrintTo(const Verdict& verdict, std::ostream* out)
{
    *out << (verdict.lost ? "lost " : "received ") << verdict.seq << " at " << verdict.time;
}

Verdict Received(uint16_t seq, uint32_t time)
{
    // The helpers take the number first, but the struct holds the time first, so the two are
    // swapped here.
    return {false, time, seq};
}
Verdict Lost(uint16_t seq, uint32_t time)
{
    return {true, time, seq};
}

// Records verdicts in the order the detector hands them out, which is what differs between its two
// modes.
class CVerdictLog : public CLossDetection {
public:
    CVerdictLog(uint32_t window, bool inOrder) : CLossDetection(window) { SetInOrder(inOrder); }
    std::vector<Verdict> verdicts;

protected:
    void OnPacket(bool lost, uint32_t time, uint16_t seq) override { verdicts.push_back({lost, time, seq}); }
};

/// Arrivals 20 ms apart in sequence numbers, so that the estimator learns close to 20 ms per step.
void Feed(CLossDetection& detector, const std::vector<uint16_t>& seqs)
{
    // The time follows from the number alone: 15 arrives at 300. Across the wrap it jumps back
    // from 1310700 to 0, so the scripts that wrap are checked for order and loss, not for times.
    for (const uint16_t seq : seqs)
        detector.NotifyPacketRecv(uint32_t{seq} * 20, seq);
}

TEST(LossDetection, AFullCacheDeclaresTheGapLostAndReportsInTheModesOrder)
{
    // 11's time comes from packet 15 (300 ms) less four steps of the smoothed 19.9936 ms.
    CVerdictLog inOrder(3, true);
    // 12, 13 and 14 fill the cache of three while 11 is missing. 15 no longer fits, so 11 is given
    // up and the held packets follow it in sequence order.
    Feed(inOrder, {10, 12, 13, 14, 15});
    EXPECT_EQ(inOrder.verdicts, (std::vector<Verdict>{Received(10, 200), Lost(11, 220), Received(12, 240),
                                                      Received(13, 260), Received(14, 280), Received(15, 300)}));

    CVerdictLog onArrival(3, false);
    Feed(onArrival, {10, 12, 13, 14, 15});
    // Here 12, 13 and 14 are reported as they come. The loss of 11 is still known only when 15
    // arrives, so it is placed just before 15.
    EXPECT_EQ(onArrival.verdicts, (std::vector<Verdict>{Received(10, 200), Received(12, 240), Received(13, 260),
                                                        Received(14, 280), Lost(11, 220), Received(15, 300)}));
}

TEST(LossDetection, ReorderingWithinTheWindowAndTheWrapLoseNothing)
{
    // Each pair holds the arrivals and the order of verdicts expected. In the last one, 1 and 2
    // wait in the cache until 0 arrives, one packet before the window would be full.
    const std::vector<std::tuple<std::vector<uint16_t>, std::vector<uint16_t>>> cases{
        {{10, 12, 11}, {10, 11, 12}},
        {{65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
        {{65535, 1, 2, 0, 3}, {65535, 0, 1, 2, 3}},
    };
    for (const auto& [arrivals, order] : cases) {
        CVerdictLog detector(3, true);
        Feed(detector, arrivals);
        std::vector<uint16_t> seen;
        for (const Verdict& verdict : detector.verdicts) {
            EXPECT_FALSE(verdict.lost) << verdict.seq;
            seen.push_back(verdict.seq);
        }
        EXPECT_EQ(seen, order);
    }
}

TEST(LossDetection, LatePacketsAndDuplicatesGetNoVerdictInOrderAndOneMoreOnArrival)
{
    const test::CTraceCapture trace;
    CVerdictLog inOrder(3, true);
    // 13 waits for 12, its repeat is ignored, and 9 and the second 11 are behind the expected 12.
    // Once 12 arrives, the verdicts are 10, 11, 12 and 13.
    Feed(inOrder, {10, 11, 13, 13, 9, 11, 12});
    EXPECT_EQ(inOrder.verdicts.size(), 4U);
    EXPECT_TRUE(trace.Contains(kTraceVerbose, "seq 9 is either duplicate or arrive too late(treat as drop), "
                                              "m_seqExpct = 12"));

    // A duplicate of a cached packet is reported once more; a late one is not.
    CVerdictLog onArrival(3, false);
    Feed(onArrival, {10, 11, 13, 13, 9, 12});
    // The five are 10, 11, 13, 13 and 12; the late 9 gets none.
    EXPECT_EQ(onArrival.verdicts.size(), 5U);
}

TEST(LossDetection, ADuplicateOfTheOldestCachedPacketInAFullCacheKeepsTheDetectorRunning)
{
    // 12 comes again while 12, 13 and 14 fill the cache: 11 is lost, the cache drains, and the later loss of 16 is
    // still found, in both modes; on arrival the cached duplicate counts twice.
    const test::CTraceCapture trace;
    // The repeated 12 is what overfills the cache the first time. Later 17, 18 and 19 fill it
    // again, and 20 settles the loss of 16.
    const std::vector<uint16_t> arrivals{10, 12, 13, 14, 12, 15, 17, 18, 19, 20};
    const std::vector<std::tuple<bool, std::vector<Verdict>>> cases{
        {true,
         {Received(10, 200), Lost(11, 220), Received(12, 240), Received(13, 260), Received(14, 280), Received(15, 300),
          Lost(16, 320), Received(17, 340), Received(18, 360), Received(19, 380), Received(20, 400)}},
        {false,
         {Received(10, 200), Received(12, 240), Received(13, 260), Received(14, 280), Lost(11, 220), Received(12, 240),
          Received(15, 300), Received(17, 340), Received(18, 360), Received(19, 380), Lost(16, 320),
          Received(20, 400)}},
    };
    for (const auto& [inOrder, expected] : cases) {
        CVerdictLog detector(3, inOrder);
        Feed(detector, arrivals);
        EXPECT_EQ(detector.verdicts, expected) << inOrder;
        // All numbers up to 20 are settled and nothing is left waiting in the cache.
        EXPECT_EQ(detector.ExpectedSeq(), 21) << inOrder;
    }
    EXPECT_FALSE(trace.Contains("CLossDetection::CacheSeq"));
    EXPECT_FALSE(trace.Contains("QRTP_ASSERT failed"));
}

TEST(LossDetection, ResetTakesTheNextPacketAsTheFirst)
{
    CVerdictLog detector(3, true);
    Feed(detector, {100, 101});
    detector.Reset();
    // Without the reset, 7 would be far behind the expected 102 and be dropped as late.
    Feed(detector, {7, 8});
    EXPECT_EQ(detector.verdicts.back(), Received(8, 160));
    EXPECT_EQ(detector.verdicts.size(), 4U);
    EXPECT_EQ(detector.ExpectedSeq(), 9);
}

TEST(LossDetection, AnEstimateNeverPassesTheNewestPacketsTime)
{
    // A jump of almost half the tick range in one step makes the product overflow any 32-bit value.
    CVerdictLog detector(1, true);
    detector.NotifyPacketRecv(1000, 1);
    detector.NotifyPacketRecv(0x7FFFFFFFU, 2);
    detector.NotifyPacketRecv(0x7FFFFFFFU + 40, 30000);
    detector.NotifyPacketRecv(0x7FFFFFFFU + 60, 30001);
    ASSERT_FALSE(detector.verdicts.empty());
    for (const Verdict& verdict : detector.verdicts) {
        // Only a lost packet carries an estimated time; the others keep the time they were given,
        // so the bound is checked for losses alone.
        if (verdict.lost) {
            EXPECT_LE(verdict.time, 0x7FFFFFFFU + 60) << verdict.seq;
        }
    }
    // A time that is not newer changes neither the estimator nor the reference: 12 is estimated from 14 (584 ms)
    // and the 24 ms per step that 10 and 13 gave, as if 11 had not come.
    CVerdictLog still(1, true);
    for (const auto& [time, seq] :
         std::vector<std::tuple<uint32_t, uint16_t>>{{500, 10}, {400, 11}, {560, 13}, {584, 14}})
        still.NotifyPacketRecv(time, seq);
    // Stops the test here if the count is wrong, since the next line reads index 2.
    ASSERT_EQ(still.verdicts.size(), 5U);
    // 12 lies two steps before 14: 584 - 2 x 24 = 536.
    EXPECT_EQ(still.verdicts[2], Lost(12, 536));
}

/// A seeded script across the wrap: bursts of loss, adjacent swaps away from them, and repeats of the last packet.
struct Script {
    // Numbers in the order they are fed, with swaps and repeats applied and the dropped ones left
    // out.
    std::vector<uint16_t> arrivals;
    std::vector<bool> dropped; // by offset from the first number
    uint16_t first = 0;
};

Script MakeScript(uint32_t seed, uint16_t first, uint32_t count)
{
    // The standard fixes the output of this engine, and plain remainders are used instead of
    // library distributions, so a seed gives the same script on every platform.
    std::mt19937 random(seed);
    Script script{{}, std::vector<bool>(count, false), first};
    // No packet is dropped among the first 20 or the last 20, so the detector starts on a received
    // packet and has enough of them at the end to settle the last gap.
    for (uint32_t i = 20; i + 20 < count;) {
        if (random() % 100 < 6) {
            const uint32_t burst = 1 + random() % 12;
            for (uint32_t j = 0; j < burst && i + j + 20 < count; ++j)
                script.dropped[i + j] = true;
            // Skips one packet beyond the burst so that two bursts never merge: a burst of 3 at 50
            // drops 50 to 52, and the next can start at 54 at the earliest.
            i += burst + 1;
        } else {
            ++i;
        }
    }
    // Looks from 5 before to 6 after the offset. A swap near a loss could otherwise deliver a
    // packet after the detector had given it up, and the expected verdicts would no longer match
    // the drops.
    auto nearLoss = [&](uint32_t i) {
        for (uint32_t j = i >= 5 ? i - 5 : 0; j < std::min(count, i + 7); ++j)
            if (script.dropped[j])
                return true;
        return false;
    };
    for (uint32_t i = 0; i < count; ++i) {
        if (script.dropped[i])
            continue;
        // The cast wraps at 65536: with a first number of 64000, offset 1536 becomes 0.
        const auto seq = static_cast<uint16_t>(first + i);
        if (i + 1 < count && i < count - 20 && !nearLoss(i) && random() % 100 < 8) {
            script.arrivals.push_back(static_cast<uint16_t>(seq + 1));
            script.arrivals.push_back(seq);
            // The swap has used up two offsets, and the loop itself advances by only one.
            ++i;
        } else {
            script.arrivals.push_back(seq);
        }
        // Repeats whatever arrived last; after a swap that is the lower of the two numbers.
        if (random() % 100 < 3)
            script.arrivals.push_back(script.arrivals.back());
    }
    return script;
}

TEST(LossDetection, ASeededScriptAcrossTheWrapGivesOneVerdictPerNumberInOrder)
{
    for (const uint32_t seed : {1U, 2U, 3U}) {
        const Script script = MakeScript(seed, 64000, 4000);
        CVerdictLog detector(3, true);
        Feed(detector, script.arrivals);
        // Equal counts mean that the repeats added no verdict and the end of the script left
        // nothing pending. It also guards the indexing below.
        ASSERT_EQ(detector.verdicts.size(), script.dropped.size()) << seed;
        for (size_t i = 0; i < script.dropped.size(); ++i) {
            EXPECT_EQ(detector.verdicts[i].seq, static_cast<uint16_t>(script.first + i)) << seed << " " << i;
            EXPECT_EQ(detector.verdicts[i].lost, script.dropped[i]) << seed << " " << i;
        }
    }
}

class CRunLog : public ILossBurstListener {
public:
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> runs;
    void OnLossBurst(uint32_t lossStat, uint32_t len, uint32_t index) override
    {
        runs.emplace_back(lossStat, len, index);
    }
};

TEST(LossBurstMetrics, TheSeededScriptFillsTheBucketsOfItsFinishedRuns)
{
    const Script script = MakeScript(7, 65000, 5000);
    CLossBurstLenMetrics metrics;
    CRunLog listener;
    metrics.SetListener(&listener);
    for (const uint16_t seq : script.arrivals)
        metrics.NotifyPacketRecv(uint32_t{seq} * 20, seq);

    // The runs of the script in sequence order, all but the open last one.
    std::vector<uint64_t> bursts(11);
    // One counter for each upper bound in the list below. The bursts have eleven: one each for
    // lengths 1 to 10, and one for all longer.
    std::vector<uint64_t> gaps(9);
    const std::vector<uint32_t> gapUppers{3, 5, 8, 10, 15, 20, 30, 100, 65535};
    size_t runCount = 0;
    for (size_t start = 0, end = 0; start < script.dropped.size(); start = end) {
        end = start;
        while (end < script.dropped.size() && script.dropped[end] == script.dropped[start])
            ++end;
        // A run that reaches the end is still open. The metrics report a run only when the next
        // one begins, so it must not be expected.
        if (end == script.dropped.size())
            break;
        const auto len = static_cast<uint32_t>(end - start);
        if (script.dropped[start]) {
            // Length 1 goes to index 0 and length 12 is clamped to 11, giving index 10.
            ++bursts[std::min<uint32_t>(len, 11) - 1];
        } else {
            size_t index = 0;
            // Upper bounds are inclusive: length 5 stops at index 1 and length 6 at index 2. The
            // last bound is far above the script's 5000 packets, so the search always ends.
            while (len > gapUppers[index])
                ++index;
            ++gaps[index];
        }
        ++runCount;
    }
    // Makes sure the seed produced enough runs for the comparison to mean something.
    ASSERT_GT(runCount, 20U);
    EXPECT_EQ(listener.runs.size(), runCount);
    for (size_t i = 0; i < bursts.size(); ++i)
        EXPECT_EQ(metrics.BurstBuckets()[i].GetCount(), bursts[i]) << i;
    for (size_t i = 0; i < gaps.size(); ++i)
        EXPECT_EQ(metrics.GapBuckets()[i].GetCount(), gaps[i]) << i;
}

TEST(LossBurstMetrics, RunsAreReportedWhenTheNextOneBeginsToTheBucketOfTheirLength)
{
    CLossBurstLenMetrics metrics;
    CRunLog listener;
    metrics.SetListener(&listener);
    // Received 0..4, lost 5 and 6, received 7, lost 8..19, then received again.
    for (const uint16_t seq : {0, 1, 2, 3, 4, 7, 20, 21, 22, 23, 24})
        metrics.NotifyPacketRecv(seq * 20U, seq);
    using Run = std::tuple<uint32_t, uint32_t, uint32_t>;
    // The received run that starts at 20 is still open and so is missing. The five received
    // packets have index 1 because 5 is above 3 and not above 5.
    EXPECT_EQ(listener.runs,
              (std::vector<Run>{{kReceivedRun, 5, 1}, {kLostRun, 2, 1}, {kReceivedRun, 1, 0}, {kLostRun, 12, 10}}));
    EXPECT_EQ(metrics.BurstBuckets()[10].GetCount(), 1U);
}

TEST(LossBurstMetrics, EveryLengthFindsTheBucketThatHoldsIt)
{
    const std::vector<std::tuple<uint32_t, uint32_t>> bursts{{1, 0}, {2, 1}, {10, 9}, {11, 10}, {65535, 10}};
    for (const auto& [len, index] : bursts)
        EXPECT_EQ(CLossBurstLenMetrics::BurstBucketIndex(len), index) << len;
    // The pairs sit on both sides of the bounds: 3 is still in the first bucket, 4 is already in
    // the second.
    const std::vector<std::tuple<uint32_t, uint32_t>> gaps{{1, 0},  {3, 0},  {4, 1},   {8, 2},   {9, 3},
                                                           {16, 5}, {30, 6}, {100, 7}, {101, 8}, {65535, 8}};
    for (const auto& [len, index] : gaps)
        EXPECT_EQ(CLossBurstLenMetrics::GapBucketIndex(len), index) << len;

    CBaseBucket bucket(-30, -10);
    for (const int32_t value : {-30, -29, -10, -9})
        bucket.Add(value);
    // Two hits mean that exactly one of the two bounds belongs to the bucket: with both it would
    // be 3, with neither 1.
    EXPECT_EQ(bucket.GetCount(), 2U);
}

TEST(LossBurstMetrics, WithoutAListenerTheBucketsStillCountAndTheRunIsTraced)
{
    const test::CTraceCapture trace;
    CLossBurstLenMetrics metrics;
    for (const uint16_t seq : {0, 1, 5, 6, 7, 8})
        metrics.NotifyPacketRecv(seq * 20U, seq);
    EXPECT_EQ(metrics.GapBuckets()[0].GetCount(), 1U);
    // This is the run of 0 and 1. The gap after it, 2 to 4, has length 3, so it could not match
    // this text.
    EXPECT_TRUE(trace.Contains(kTraceVerbose, "CLossBurstLenMetrics::Kick: lossInfo.len=2, lossInfo.lossStat=1"));
}

TEST(LossBurstMetrics, HistogramsAreBuiltFromTheirBounds)
{
    const std::vector<uint32_t> bounds{0, 1, 2, 3, 4, 5, 7, 10, 15, 30, 32768, 40000};
    const auto histogram = MakeHistogram(bounds);
    // Each entry pairs a bound with the next one and starts with a count of zero, so entry 9 runs
    // from 30 to 32768.
    EXPECT_EQ(histogram[0], (HistogramEntry{0, 1, 0}));
    EXPECT_EQ(histogram[9], (HistogramEntry{30, 32768, 0}));
    const auto buckets = MakeLossRunBuckets();
    EXPECT_EQ(buckets.bursts[10], (HistogramEntry{10, 65535, 0}));
    EXPECT_EQ(buckets.gaps[0], (HistogramEntry{0, 3, 0}));
    EXPECT_EQ(buckets.gaps[8], (HistogramEntry{100, 65535, 0}));
}

} // namespace
} // namespace qrtp
