/*
 * Checks how round trip and loss become a loss pattern, and how those readings become a network
 * score per direction. The detector is fed directly with a time, a round trip and a loss ratio,
 * and its state carries over from one update to the next. The indicator reads registered sessions
 * on each tick, scores the worst of them and smooths the result into an average. Most tests pass
 * the time in by hand; one relies on the indicator's own ticking under virtual time, and another
 * registers sessions from several threads during ticks.
 */
#include "send/network_indicator.h"

#include "support/virtual_clock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

using Pattern = CLossPatternDectector::LossPattern;

/// A session whose statistics the test sets.
class CFakeSessionStats : public IRTCPStatistic {
public:
    // Copies the fields as they stand at the call, so a test changes the next tick's reading
    // simply by assigning to them.
    Result GetSessionStats(RTPSessionStats& stats) override
    {
        stats.send.networkRttMs = rttMs;
        stats.send.networkLossRatio = uplinkLoss;
        stats.recv.networkLossRatio = downlinkLoss;
        return result;
    }
    Result GetLocalStats(LocalVidStatsRecord* /*records*/, uint32_t* /*count*/, bool /*byDid*/) override
    {
        return QRTP_ERR_NOT_SUPPORTED;
    }
    Result GetRemoteStats(RemoteVidStatsRecord* /*records*/, uint32_t* /*count*/) override
    {
        return QRTP_ERR_NOT_SUPPORTED;
    }

    uint32_t rttMs = 0;
    float uplinkLoss = 0;
    float downlinkLoss = 0;
    Result result = QRTP_ERR_NOERR;
};

TEST(LossPatternDetectorTest, SteadyLowLossBecomesPatternThreeAfterTheFecDuration)
{
    CLossPatternDectector detector{CLossPatternDectector::Config{}};
    // One entry per second. The sixth update comes 5000 ms after the first loss, and only then
    // does the steady pattern appear.
    const Pattern expected[] = {Pattern::LOSS_FIRST,    Pattern::LOSS_REPEATED, Pattern::LOSS_REPEATED,
                                Pattern::LOSS_REPEATED, Pattern::LOSS_REPEATED, Pattern::LOSS_STEADY_LOW};
    for (uint32_t second = 0; second < std::size(expected); ++second) {
        detector.Update(10'000 + second * 1000, 100, 0.05F);
        EXPECT_EQ(detector.GetLossPattern(), expected[second]) << "at second " << second;
    }
}

TEST(LossPatternDetectorTest, HighLossStaysRepeatedAndALossFreeIntervalRestarts)
{
    CLossPatternDectector detector{CLossPatternDectector::Config{}};
    // Eight seconds of 30 percent loss outlast the five that were enough at 5 percent, yet the
    // pattern does not become steady.
    for (uint32_t second = 0; second < 8; ++second)
        detector.Update(10'000 + second * 1000, 100, 0.3F);
    EXPECT_EQ(detector.GetLossPattern(), Pattern::LOSS_REPEATED);

    // The last loss was at 17000. At 21000 just 4000 ms have passed without loss, so the pattern
    // holds; at 22000 the full 5000 ms have.
    detector.Update(21'000, 100, 0);
    EXPECT_EQ(detector.GetLossPattern(), Pattern::LOSS_REPEATED);
    detector.Update(22'000, 100, 0);
    EXPECT_EQ(detector.GetLossPattern(), Pattern::LOSS_NONE);
}

TEST(LossPatternDetectorTest, RisingQueuingDelayMakesLossCongestionUntilItFalls)
{
    CLossPatternDectector detector{CLossPatternDectector::Config{}};
    detector.Update(1000, 80, 0);
    EXPECT_EQ(detector.GetMinRttMs(), 80);
    EXPECT_EQ(detector.GetQueuingDelayMs(), 0);
    detector.Update(2000, 100, 0);
    EXPECT_EQ(detector.GetMinRttMs(), 80);

    CLossPatternDectector rising{CLossPatternDectector::Config{}};
    rising.Update(1000, 100, 0);
    uint32_t nowMs = 2000;
    // The minimum is 100, so a round trip of 400 means 300 of queuing. Each update moves the value
    // 0.4 of the way there: 120, then 120 + 0.4 x 180 = 192, then 235 and 261.
    for (const int32_t delayMs : {120, 192, 235, 261}) {
        rising.Update(nowMs, 400, 0);
        EXPECT_EQ(rising.GetQueuingDelayMs(), delayMs);
        nowMs += 1000;
    }
    rising.Update(nowMs, 400, 0.02F);
    EXPECT_EQ(rising.GetLossPattern(), Pattern::LOSS_CONGESTION);

    // Each update at the minimum round trip leaves 0.6 of the delay, so it fades over several
    // ticks. The pattern still reads congestion on the update that takes it below 100, and clears
    // on the one after.
    while (rising.GetQueuingDelayMs() >= 100) {
        nowMs += 1000;
        rising.Update(nowMs, 100, 0);
        EXPECT_EQ(rising.GetLossPattern(), Pattern::LOSS_CONGESTION);
    }
    rising.Update(nowMs + 1000, 100, 0);
    EXPECT_EQ(rising.GetLossPattern(), Pattern::LOSS_NONE);
}

TEST(LossPatternDetectorTest, RoundTripOfZeroIsNoMinimumNorQueuingDelay)
{
    CLossPatternDectector detector{CLossPatternDectector::Config{}};
    detector.Update(1000, 0, 0);
    // -1 means that no minimum is known yet. Had the zero been taken as one, the 300 below would
    // count entirely as queuing delay.
    EXPECT_EQ(detector.GetMinRttMs(), -1);
    uint32_t nowMs = 2000;
    for (; nowMs < 10'000; nowMs += 1000)
        detector.Update(nowMs, 300, 0);
    EXPECT_EQ(detector.GetQueuingDelayMs(), 0);

    detector.Update(nowMs, 300, 0.1F);
    EXPECT_EQ(detector.GetLossPattern(), Pattern::LOSS_FIRST);
    const uint32_t lossMs = nowMs;
    // The loss is at 10000, so the updates from 11000 to 14000 keep the pattern, and the one at
    // 15000 completes the 5000 ms without loss.
    for (nowMs += 1000; nowMs < lossMs + 5000; nowMs += 1000) {
        detector.Update(nowMs, 300, 0);
        EXPECT_EQ(detector.GetLossPattern(), Pattern::LOSS_FIRST);
    }
    detector.Update(lossMs + 5000, 300, 0);
    EXPECT_EQ(detector.GetLossPattern(), Pattern::LOSS_NONE);
}

class NetworkIndicatorTest : public ::testing::Test {
protected:
    CNetworkIndicatorImp indicator;
    CFakeSessionStats session;
};

TEST_F(NetworkIndicatorTest, ScoresDirectionsFromLossAndRoundTrip)
{
    struct Case {
        const char* name;
        uint32_t rttMs;
        float uplinkLoss;
        int32_t uplinkIndex;
        CNetworkIndicator::NetworkIndex reported;
    };
    // A round trip of zero scores like a clean link. A long round trip costs 12 of the 50 points,
    // and a first heavy loss costs 17.
    const Case cases[] = {
        {"clean", 100, 0, 50, CNetworkIndicator::INDEX_EXCELLENT},
        {"no metrics", 0, 0, 50, CNetworkIndicator::INDEX_EXCELLENT},
        {"long round trip", 1000, 0, 38, CNetworkIndicator::INDEX_FAIR},
        {"first heavy loss", 100, 0.3F, 33, CNetworkIndicator::INDEX_POOR},
    };
    for (const Case& c : cases) {
        // A new indicator for each row, because patterns and averages build up from tick to tick.
        CNetworkIndicatorImp fresh;
        CFakeSessionStats stats;
        stats.rttMs = c.rttMs;
        stats.uplinkLoss = c.uplinkLoss;
        ASSERT_TRUE(fresh.RegisterSessionClient(&stats));
        // Registration alone gives no score; the first tick does.
        EXPECT_EQ(fresh.GetNetworkIndex(CNetworkIndicator::DIRECTION_UPLINK), CNetworkIndicator::INDEX_NONE);
        fresh.OnTick(10'000);
        EXPECT_EQ(fresh.GetUplinkIndex(), c.uplinkIndex) << c.name;
        EXPECT_EQ(fresh.GetNetworkIndex(CNetworkIndicator::DIRECTION_UPLINK), c.reported) << c.name;
        EXPECT_TRUE(fresh.UnRegisterSessionClient(&stats));
        // Without a session the reported index falls back to none, even though a tick has already
        // produced a score.
        EXPECT_EQ(fresh.GetNetworkIndex(CNetworkIndicator::DIRECTION_UPLINK), CNetworkIndicator::INDEX_NONE);
    }
}

TEST_F(NetworkIndicatorTest, AverageFallsFastAndRisesSlowlyAndTakesTheWorstSession)
{
    CFakeSessionStats worse;
    ASSERT_TRUE(indicator.RegisterSessionClient(&session));
    ASSERT_TRUE(indicator.RegisterSessionClient(&worse));
    indicator.OnTick(1000);
    EXPECT_FLOAT_EQ(indicator.GetUplinkAverage(), 50);

    worse.uplinkLoss = 0.3F;
    worse.downlinkLoss = 0.3F;
    indicator.OnTick(2000);
    // The other session is still clean, so the score of 33 comes from the worse one alone.
    EXPECT_EQ(indicator.GetUplinkIndex(), 33);
    // A fall gives the new score a weight of 0.8: 0.2 x 50 + 0.8 x 33 = 36.4.
    EXPECT_NEAR(indicator.GetUplinkAverage(), 36.4, 1e-4);

    worse.uplinkLoss = 0;
    worse.downlinkLoss = 0;
    float previous = indicator.GetUplinkAverage();
    for (uint32_t nowMs = 3000; nowMs < 9000; nowMs += 1000) {
        indicator.OnTick(nowMs);
        // A rise has a smaller weight: the average grows on each of the six ticks but has still
        // not reached 50 after the last.
        EXPECT_GT(indicator.GetUplinkAverage(), previous);
        EXPECT_LT(indicator.GetUplinkAverage(), 50);
        previous = indicator.GetUplinkAverage();
    }
    EXPECT_FLOAT_EQ(CNetworkIndicatorImp::GetNetworkIdxParam("loss_threshold"), 0.15F);
    EXPECT_FLOAT_EQ(CNetworkIndicatorImp::GetNetworkIdxParam("unknown"), 0);
    EXPECT_EQ(CNetworkIndicatorImp::ToNetworkIndex(43), CNetworkIndicator::INDEX_GOOD);
    // 9 and 51 lie just outside the scale and map to none instead of being clamped to the nearest
    // level.
    EXPECT_EQ(CNetworkIndicatorImp::ToNetworkIndex(9), CNetworkIndicator::INDEX_NONE);
    EXPECT_EQ(CNetworkIndicatorImp::ToNetworkIndex(51), CNetworkIndicator::INDEX_NONE);
}

TEST_F(NetworkIndicatorTest, RefusesNullDuplicateAndUnknownSessions)
{
    EXPECT_FALSE(indicator.RegisterSessionClient(nullptr));
    EXPECT_FALSE(indicator.UnRegisterSessionClient(&session));
    EXPECT_TRUE(indicator.RegisterSessionClient(&session));
    // The first registration starts the indicator, and removing the last session stops it again.
    EXPECT_TRUE(indicator.IsStarted());
    EXPECT_FALSE(indicator.RegisterSessionClient(&session));
    EXPECT_TRUE(indicator.UnRegisterSessionClient(&session));
    EXPECT_FALSE(indicator.IsStarted());
}

TEST_F(NetworkIndicatorTest, TicksOnItsThreadWhileASessionIsRegistered)
{
    // Set up before the registration, which starts the ticking, so that the ticks follow the
    // virtual clock.
    const test::CVirtualTime time;
    session.rttMs = 100;
    ASSERT_TRUE(indicator.RegisterSessionClient(&session));
    test::CVirtualTime::AdvanceMs(1000);
    EXPECT_EQ(CNetworkIndicatorImp::ToNetworkIndex(indicator.GetUplinkIndex()), CNetworkIndicator::INDEX_EXCELLENT);
    EXPECT_FLOAT_EQ(indicator.GetDownlinkAverage(), 50);
    EXPECT_EQ(indicator.GetNetworkIndex(CNetworkIndicator::DIRECTION_BOTH), CNetworkIndicator::INDEX_EXCELLENT);
    indicator.Stop();
    // The session is still registered, so this result comes from the stop itself.
    EXPECT_EQ(indicator.GetNetworkIndex(CNetworkIndicator::DIRECTION_BOTH), CNetworkIndicator::INDEX_NONE);
    test::CVirtualTime::AdvanceMs(3000);
    // Stopping cleared the average, and three more seconds bring no tick that would raise it
    // again.
    EXPECT_FLOAT_EQ(indicator.GetDownlinkAverage(), 0);
    // A stopped indicator still knows its sessions, so removing one succeeds.
    EXPECT_TRUE(indicator.UnRegisterSessionClient(&session));
}

TEST_F(NetworkIndicatorTest, RegistersFromSeveralThreadsWhileTicking)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    // Sized once and never grown, so the addresses registered by the threads stay valid.
    std::vector<CFakeSessionStats> sessions(kThreads);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        uint32_t nowMs = 0;
        while (!done.load())
            indicator.OnTick(nowMs += 1000);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes it while the threads
        // are running.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                EXPECT_TRUE(indicator.RegisterSessionClient(&sessions[t]));
                // The last session of another thread leaving just now must not stop the indicator under this one.
                EXPECT_TRUE(indicator.IsStarted());
                EXPECT_TRUE(indicator.UnRegisterSessionClient(&sessions[t]));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Set only after the workers have joined, so ticks keep running alongside all the
    // registrations.
    done = true;
    ticker.join();
    // Each thread ends by removing its session, so whichever leaves last must have stopped the
    // indicator.
    EXPECT_FALSE(indicator.IsStarted());
}

} // namespace
} // namespace qrtp
