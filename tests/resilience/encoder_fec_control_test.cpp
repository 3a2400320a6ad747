/*
 * Drives CEncoderFecControl through a fake host and a recording sink, then checks what it
 * publishes, stores and logs. Most tests choose a level type first, since that creates the
 * controller, and then feed network statuses with hand-made ticks. Results are read from the
 * sink's vectors, the control's getters or captured log lines. The host's settings are shared
 * state that a test may change between two calls, so the order of those changes matters. One
 * recorder stands in for both sinks, and the table-driven tests build a new host, sink and control
 * per case so that no history carries over.
 */
#include "fec_config_recorder.h"
#include "resilience/bandwidth_state.h"
#include "resilience/encoder_fec_control.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <thread>
#include <vector>

namespace rova {
namespace {

constexpr uint32_t kFecSsrc = 0x1234;

// Host whose answers the test sets and whose received calls it can read back. Resetting settings
// gives a host that has no session settings to offer.
class CFakeHost : public IFecControlHost {
public:
    std::optional<FecSessionSettings> GetSessionSettings() override { return settings; }
    int32_t NotifyDREDRecommendation(bool recommended) override
    {
        // Recorded whatever notifyResult says, so a refused notification and its retry both appear
        // in notified.
        notified.push_back(recommended);
        return notifyResult;
    }
    void SetMaxCachedSrcInMs(uint32_t ms) override { maxCachedSrcMs = ms; }

    CFakeHost()
    {
        // The settings exist from the start, so a test can write through settings-> at once. After
        // settings.reset() that would be undefined.
        settings.emplace();
        // The tag comes back at the head of log lines, as in "call1 [rsfec] ...", which one test
        // matches.
        settings->tag = "call1";
    }

    std::optional<FecSessionSettings> settings;
    int32_t notifyResult = 0;
    std::vector<bool> notified;
    uint32_t maxCachedSrcMs = 0;
};

// Bandwidth goes in as bytes per second, while the published configurations are in bits: 100000
// here is read back as 800000. The same figure fills both the allocated and the plain bandwidth.
FecNetworkStatus Status(uint32_t allocatedBytesPerSec, uint32_t state = BANDWIDTH_HOLD, float loss = 0,
                        uint32_t rttMs = 100)
{
    FecNetworkStatus status;
    status.allocatedBandwidthBytesPerSec = allocatedBytesPerSec;
    status.bandwidthBytesPerSec = allocatedBytesPerSec;
    status.state = state;
    status.lossRatio = loss;
    status.rttMs = rttMs;
    return status;
}

class EncoderFecControlTest : public testing::Test {
protected:
    CFakeHost host;
    test::CFecConfigRecorder sink;
    // Declared last because it is given host and sink: members are built in order of declaration
    // and destroyed in reverse, so both exist for its whole life.
    CEncoderFecControl control{host, sink, sink, kFecSsrc, 30.0f};
};

TEST(FecLevelType, PrintsItsNameAndNumber)
{
    EXPECT_EQ(FecLevelTypeToString(FEC_LEVEL_NO_FEC), "No_Fec(0)");
    EXPECT_EQ(FecLevelTypeToString(FEC_LEVEL_HYBRID_AUDIO), "Hybrid_Fec_Audio(5)");
    EXPECT_EQ(FecLevelTypeToString(FEC_LEVEL_PROBING), "Probing_Fec(6)");
    // Numbers on either side of the known range keep their value and sign in the text, so a log
    // still shows which type was asked for.
    EXPECT_EQ(FecLevelTypeToString(7), "Unrecognized(7)");
    EXPECT_EQ(FecLevelTypeToString(-1), "Unrecognized(-1)");
}

TEST_F(EncoderFecControlTest, SetsUpTheControllerOfEachLevelType)
{
    // published is the exact number of FEC configurations that one UpdateFecLevelType call yields.
    // Where it is 0 there is no configuration to look at, so targetR, maxK and mode of that row
    // are fillers and are not compared; maxCachedSrcMs is compared in every row.
    const struct {
        int32_t type;
        bool dynamicFecForAudio;
        size_t published;
        int32_t targetR;
        uint32_t maxK;
        ProtectionMode mode;
        uint32_t maxCachedSrcMs;
    } cases[] = {
        {FEC_LEVEL_STATIC_AUDIO, false, 2, 3, 3, PROTECTION_MODE_FIXED, 0},
        {FEC_LEVEL_STATIC_VIDEO, false, 2, 2, 10, PROTECTION_MODE_FIXED, 0},
        {FEC_LEVEL_DYNAMIC_VIDEO, false, 0, 0, 0, PROTECTION_MODE_NONE, 0},
        {FEC_LEVEL_DYNAMIC_AUDIO, false, 1, FecConfig::kNoFec, 3, PROTECTION_MODE_FIXED, 60},
        {FEC_LEVEL_DYNAMIC_AUDIO, true, 0, 0, 0, PROTECTION_MODE_NONE, 0},
        {FEC_LEVEL_HYBRID_AUDIO, false, 1, FecConfig::kNoFec, 3, PROTECTION_MODE_FIXED, 60},
        {FEC_LEVEL_PROBING, false, 1, FecConfig::kNoFec, 64, PROTECTION_MODE_NONE, 0},
        {FEC_LEVEL_NO_FEC, false, 1, FecConfig::kNoFec, 64, PROTECTION_MODE_NONE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << (c.dynamicFecForAudio ? " dynamic" : ""));
        CFakeHost caseHost;
        // Has to be set before the level type is applied. For FEC_LEVEL_DYNAMIC_AUDIO it decides
        // between one published configuration with 60 ms of cached source and no configuration
        // with 0 ms.
        caseHost.settings->dynamicFecForAudio = c.dynamicFecForAudio;
        test::CFecConfigRecorder caseSink;
        CEncoderFecControl caseControl(caseHost, caseSink, caseSink, kFecSsrc, 30.0f);
        // A new control already stands at FEC_LEVEL_NO_FEC, and a type that is already set is not
        // applied again. It must leave that type first, or the call under test would publish
        // nothing.
        if (c.type == FEC_LEVEL_NO_FEC)
            caseControl.UpdateFecLevelType(FEC_LEVEL_STATIC_VIDEO, 0);
        // Drops what the detour above published, so that the count belongs to the one call below.
        caseSink.Clear();

        caseControl.UpdateFecLevelType(c.type, 5);
        EXPECT_EQ(caseControl.GetFecLevelType(), c.type);
        EXPECT_EQ(caseControl.HasController(), c.type != FEC_LEVEL_NO_FEC);
        // An assertion, not an expectation, because back() on an empty vector further down is
        // undefined. A failure ends the whole test, including the remaining rows.
        ASSERT_EQ(caseSink.fec.size(), c.published);
        EXPECT_EQ(caseHost.maxCachedSrcMs, c.maxCachedSrcMs);
        if (c.published == 0)
            continue;
        EXPECT_EQ(caseSink.fec.back().targetR, c.targetR);
        EXPECT_EQ(caseSink.fec.back().max_K, c.maxK);
        EXPECT_EQ(caseSink.fec.back().protectionMode, c.mode);
    }
}

TEST_F(EncoderFecControlTest, SwitchesHybridAudioByTheDelayOfRetransmission)
{
    // Returns the 1-based number of the report after which the latest configuration has a targetR
    // of 3, or 0 if 60 reports, 250 ms apart, do not bring it.
    const auto reportsUntilFec = [](float loss, uint32_t rttMs) {
        CFakeHost caseHost;
        test::CFecConfigRecorder caseSink;
        CEncoderFecControl caseControl(caseHost, caseSink, caseSink, kFecSsrc, 30.0f);
        caseControl.UpdateFecLevelType(FEC_LEVEL_HYBRID_AUDIO, 0);
        for (int i = 1; i <= 60; ++i) {
            caseControl.UpdateNetworkStatus(Status(12500, BANDWIDTH_HOLD, loss, rttMs), 0, 1000 + i * 250);
            // back() is valid from the first report on, because choosing FEC_LEVEL_HYBRID_AUDIO
            // has already published one configuration without FEC.
            if (caseSink.fec.back().targetR == 3)
                return i;
        }
        return 0;
    };
    EXPECT_EQ(reportsUntilFec(0.05f, 100), 0);
    // Report 11 carries tick 1000 + 11 * 250 = 3750, which is 2.5 s after the first report at
    // 1250.
    EXPECT_EQ(reportsUntilFec(0.3f, 200), 11);
}

TEST_F(EncoderFecControlTest, AppliesALevelTypeOnceAndKeepsTheControllerForAnUnknownOne)
{
    const qrtp::test::CResilienceLogCapture log;
    control.UpdateFecLevelType(FEC_LEVEL_STATIC_VIDEO, 0);
    control.UpdateFecLevelType(FEC_LEVEL_STATIC_VIDEO, 0);
    // Both configurations come from the first call; the repeated one adds none.
    EXPECT_EQ(sink.fec.size(), 2u);
    EXPECT_TRUE(log.Contains("UpdateFecLevelType: No_Fec(0) -> Static_Fec_Video(2)"));

    control.UpdateFecLevelType(7, 0);
    EXPECT_TRUE(log.Contains("Unsupported FEC level type"));
    // The unknown number is stored as the level type although no controller is made for it, so the
    // getter and the running controller differ from here on.
    EXPECT_EQ(control.GetFecLevelType(), 7);
    // The static video controller must still answer: 125000 bytes/s turn into 1000000 bps, and the
    // ratio 0.2 is its 2 repair packets over a max_K of 10.
    control.UpdateNetworkStatus(Status(125000), 0, 100);
    ASSERT_EQ(sink.media.size(), 1u);
    EXPECT_EQ(sink.media.back().bandwidthBps, 1000000u);
    EXPECT_DOUBLE_EQ(sink.media.back().fecToRtpRatio, 0.2);
}

TEST_F(EncoderFecControlTest, GivesTheOverheadCapToControllersMadeLater)
{
    const qrtp::test::CResilienceLogCapture log;
    // The overhead is a share of the whole rate and the getter gives FEC relative to media, so x
    // becomes x / (1 - x): 0.2 / 0.8 = 0.25.
    control.SetMaxFecOverheadRatio(0.2);
    EXPECT_DOUBLE_EQ(control.GetMaxFecToRtpRatio(), 0.25);
    // A share of 1.0 leaves nothing for media and would divide by zero, so the call changes
    // nothing and 0.25 stays.
    control.SetMaxFecOverheadRatio(1.0);
    EXPECT_DOUBLE_EQ(control.GetMaxFecToRtpRatio(), 0.25);
    EXPECT_FALSE(log.Contains("SetMaxFecOverheadRatio"));

    // The cap was set while there was no controller. This line can only appear if the stored 0.25
    // is handed to the new one.
    control.UpdateFecLevelType(FEC_LEVEL_DYNAMIC_VIDEO, 0);
    EXPECT_TRUE(log.Contains("call1 [rsfec] CFecCtrl::SetMaxFecToRtpRatio: ratio=0.25"));
    // With a controller in place the cap reaches it at once: 0.5 / 0.5 = 1. The control's own line
    // shows the share as a percentage instead.
    control.SetMaxFecOverheadRatio(0.5);
    EXPECT_TRUE(log.Contains("CFecCtrl::SetMaxFecToRtpRatio: ratio=1"));
    EXPECT_TRUE(log.Contains("CRovaEncoderManager::SetMaxFecOverheadRatio: ratio=50%"));
}

TEST_F(EncoderFecControlTest, HidesProbingFromAudioControllers)
{
    // state is what the controller should be told. Each case is sent both flags, and the audio one
    // must lose BANDWIDTH_PROBING but keep BANDWIDTH_REACH_MAX.
    const struct {
        int32_t type;
        uint32_t state;
    } cases[] = {
        {FEC_LEVEL_STATIC_AUDIO, BANDWIDTH_REACH_MAX},
        {FEC_LEVEL_STATIC_VIDEO, BANDWIDTH_REACH_MAX | BANDWIDTH_PROBING},
    };
    for (const auto& c : cases) {
        CFakeHost caseHost;
        test::CFecConfigRecorder caseSink;
        CEncoderFecControl caseControl(caseHost, caseSink, caseSink, kFecSsrc, 30.0f);
        caseControl.UpdateFecLevelType(c.type, 0);
        caseControl.UpdateNetworkStatus(Status(100000, BANDWIDTH_REACH_MAX | BANDWIDTH_PROBING), 0, 10);
        ASSERT_EQ(caseSink.media.size(), 1u);
        EXPECT_EQ(caseSink.media.back().state, c.state) << c.type;
        // Only the state differs between the two; the bandwidth of 100000 * 8 bits reaches both.
        EXPECT_EQ(caseSink.media.back().bandwidthBps, 800000u);
    }
    EXPECT_EQ(BandwidthStateToString(BANDWIDTH_REACH_MAX | BANDWIDTH_PROBING), "BANDWIDTH_REACH_MAX|BANDWIDTH_PROBING");
}

TEST_F(EncoderFecControlTest, SaturatesTheBandwidthInBits)
{
    control.UpdateFecLevelType(FEC_LEVEL_STATIC_VIDEO, 0);
    // 0x40000000 * 8 is 2^33, which would wrap to 0 in 32 bits and read as no bandwidth at all.
    // The result has to stop at the largest value.
    control.UpdateNetworkStatus(Status(0x40000000), 0, 10);
    EXPECT_EQ(control.GetLastAdaptationFeedback().bandwidthBps, UINT32_MAX);
}

TEST_F(EncoderFecControlTest, ProbingFecRaisesTheLastBandwidthByOne)
{
    control.UpdateFecLevelType(FEC_LEVEL_STATIC_VIDEO, 0);
    control.UpdateNetworkStatus(Status(100000), 0, 10);
    sink.Clear();
    // No status follows the switch, so the published bandwidth must come from the one remembered
    // by the control: 100000 * 8 + 1 = 800001, all of it for media.
    control.UpdateFecLevelType(FEC_LEVEL_PROBING, 20);
    ASSERT_EQ(sink.media.size(), 1u);
    EXPECT_EQ(sink.media.back(), (MediaConfig{800001, 800001, 0.0, 0}));
}

TEST_F(EncoderFecControlTest, ResidualLossCountsTheRetransmissionsThatFit)
{
    // With n retransmissions a packet stays lost only if the first sending and all n repeats are
    // lost, so the residual is loss^(n + 1): 0.2^2 = 0.04, 0.2^3 = 0.008, 0.2^4 = 0.0016. The
    // divisions in the row comments are integer divisions. Where n is 0 the loss comes back
    // unchanged.
    const struct {
        float loss;
        uint32_t rttMs, budgetMs;
        float residual;
    } cases[] = {
        {0.2f, 100, 1000, 0.04f},  // min(10, 70 / 100 + 1) = 1 retransmission
        {0.05f, 100, 1000, 0.0f},  // retransmission repairs low loss on a short round trip
        {0.12f, 100, 1000, 0.12f}, // 70 / 100 = 0: none fits
        {0.2f, 30, 1000, 0.0016f}, // min(33, 70 / 30 + 1) = 3
        {0.2f, 30, 60, 0.008f},    // min(2, 3) = 2
        {0.2f, 200, 1000, 0.2f},   // 70 / 200 = 0
        {0.2f, 0, 1000, 0.2f},     // no round trip known
        {0.2f, 100, 0, 0.2f},      // no delay budget
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(control.GetResidualLossBasedRtxRTT(c.loss, c.rttMs, c.budgetMs), c.residual)
            << c.loss << " " << c.rttMs << " " << c.budgetMs;
}

TEST_F(EncoderFecControlTest, GivesTheControllerTheLossLeftAfterRetransmissionInModeOne)
{
    host.settings->rtxRoundTripMs = 100;
    host.settings->rtxDelayBudgetMs = 1000;
    control.UpdateFecLevelType(FEC_LEVEL_DYNAMIC_VIDEO, 0);
    control.UpdateNetworkStatus(Status(100000, BANDWIDTH_HOLD, 0.2f), 0, 10);
    // Before the mode is set the controller gets the measured loss as it is.
    EXPECT_FLOAT_EQ(control.GetLastAdaptationFeedback().lossRatio, 0.2f);
    control.SetDynamicFecMode(DYNAMIC_FEC_MODE_AFTER_RTX);
    // One retransmission fits into a 100 ms round trip, so the same 0.2 now arrives as 0.2 * 0.2 =
    // 0.04.
    control.UpdateNetworkStatus(Status(100000, BANDWIDTH_HOLD, 0.2f), 0, 20);
    EXPECT_FLOAT_EQ(control.GetLastAdaptationFeedback().lossRatio, 0.04f);
    // The reduction does not apply at every loss: 0.3 passes through whole on the same round trip.
    control.UpdateNetworkStatus(Status(100000, BANDWIDTH_HOLD, 0.3f), 0, 30);
    EXPECT_FLOAT_EQ(control.GetLastAdaptationFeedback().lossRatio, 0.3f);
    // Without session settings there is no round trip or budget to work with, so the mode has no
    // effect and 0.2 stays 0.2.
    host.settings.reset();
    control.UpdateNetworkStatus(Status(100000, BANDWIDTH_HOLD, 0.2f), 0, 40);
    EXPECT_FLOAT_EQ(control.GetLastAdaptationFeedback().lossRatio, 0.2f);
}

TEST_F(EncoderFecControlTest, CapsDynamicVideoWhileRetransmissionIsQuick)
{
    const qrtp::test::CResilienceLogCapture log;
    host.settings->rtxRoundTripMs = 100;
    control.UpdateFecLevelType(FEC_LEVEL_DYNAMIC_VIDEO, 0);
    control.SetDynamicFecMode(DYNAMIC_FEC_MODE_RTT_CAPPED);
    control.UpdateNetworkStatus(Status(100000), 0, 10);
    // Lines are counted instead of merely looked for, because the same cap is set again further
    // down and only a second line proves it.
    EXPECT_EQ(log.Count("CFecCtrl::SetMaxFecToRtpRatio: ratio=0.5"), 1u);
    // Reaching the maximum bandwidth lifts the cap while the second argument is 0; with 1, in the
    // next call, it returns to 0.5 in the same state.
    control.UpdateNetworkStatus(Status(100000, BANDWIDTH_REACH_MAX), 0, 20);
    EXPECT_EQ(log.Count("CFecCtrl::SetMaxFecToRtpRatio: ratio=1"), 1u);
    control.UpdateNetworkStatus(Status(100000, BANDWIDTH_REACH_MAX), 1, 30);
    EXPECT_EQ(log.Count("CFecCtrl::SetMaxFecToRtpRatio: ratio=0.5"), 2u);
    // The mode changes the cap of the controller alone. The control's own limit, which a later
    // controller would be given, is still 1.0.
    EXPECT_DOUBLE_EQ(control.GetMaxFecToRtpRatio(), 1.0);
}

TEST_F(EncoderFecControlTest, PassesTheDredRecommendationOnAfterTheHoldTime)
{
    host.settings->isAudio = true;
    host.settings->dredConfig.enabled = true;
    control.UpdateFecLevelType(FEC_LEVEL_STATIC_AUDIO, 0);
    control.SetDredStartTime(1000);
    // Six lossy reports, 1000 to 2250, are enough for the controller to recommend DRED, so an
    // empty list here shows the hold time at work and not a lack of reports.
    for (uint32_t nowMs = 1000; nowMs <= 2250; nowMs += 250)
        control.UpdateNetworkStatus(Status(10000, BANDWIDTH_HOLD, 0.3f), 0, nowMs);
    EXPECT_TRUE(host.notified.empty());

    // The hold lasts 30 s from the start at 1000, and 31001 is 1 ms past it. The host refuses this
    // first notification, so the recommendation must stay 0 and be offered again with the next
    // status.
    host.notifyResult = -1;
    control.UpdateNetworkStatus(Status(10000, BANDWIDTH_HOLD, 0.3f), 0, 31001);
    EXPECT_EQ(host.notified, std::vector<bool>{true});
    EXPECT_EQ(control.GetDredRecommendation(), 0);
    host.notifyResult = 0;
    control.UpdateNetworkStatus(Status(10000, BANDWIDTH_HOLD, 0.3f), 0, 31251);
    EXPECT_EQ(host.notified, (std::vector<bool>{true, true}));
    EXPECT_EQ(control.GetDredRecommendation(), 1);
    // Once the host has accepted, an unchanged recommendation is not sent again.
    control.UpdateNetworkStatus(Status(10000, BANDWIDTH_HOLD, 0.3f), 0, 31501);
    EXPECT_EQ(host.notified.size(), 2u);
}

TEST_F(EncoderFecControlTest, HoldsTheDredRecommendationForAStatusThatReadItsTickBeforeTheStart)
{
    host.settings->isAudio = true;
    host.settings->dredConfig.enabled = true;
    control.UpdateFecLevelType(FEC_LEVEL_STATIC_AUDIO, 0);
    for (uint32_t nowMs = 1000; nowMs <= 2250; nowMs += 250)
        control.UpdateNetworkStatus(Status(10000, BANDWIDTH_HOLD, 0.3f), 0, nowMs);
    // The status read its tick 1 ms before the start was set but came after it: the hold has only begun.
    control.SetDredStartTime(5000);
    // 4999 - 5000 in unsigned 32-bit arithmetic is 4294967295, far beyond the 30000 of the hold,
    // and would release the recommendation at once.
    control.UpdateNetworkStatus(Status(10000, BANDWIDTH_HOLD, 0.3f), 0, 4999);
    EXPECT_TRUE(host.notified.empty());
    control.UpdateNetworkStatus(Status(10000, BANDWIDTH_HOLD, 0.3f), 0, 35001);
    EXPECT_EQ(host.notified, std::vector<bool>{true});
}

TEST_F(EncoderFecControlTest, TakesFeedbackOnlyForItsOwnStream)
{
    const qrtp::test::CResilienceLogCapture log;
    FecFeedbackReport report;
    // Feedback for the right stream is accepted even though no level type, and so no controller,
    // has been set.
    EXPECT_TRUE(control.UpdateFecFeedback(kFecSsrc, report, 0));
    EXPECT_EQ(control.IsFecTakingEffect(), 2);
    for (int i = 0; i < 301; ++i)
        EXPECT_FALSE(control.UpdateFecFeedback(kFecSsrc + 1, report, 0));
    // 301 refused reports leave two lines, so the warning is thinned out and not written per call.
    // 4661 and 4660 are 0x1235 and 0x1234 in decimal.
    EXPECT_EQ(log.Count("UpdateFecFeedback: wrong fec ssrc=4661, ssrc=4660"), 2u);

    control.UpdateFecLevelType(FEC_LEVEL_DYNAMIC_VIDEO, 0);
    // Three reports in which recovery brings the loss down from 40 to 10 move the answer from 2 to
    // 1.
    report.beforeLoss = 40;
    report.afterLoss = 10;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(control.UpdateFecFeedback(kFecSsrc, report, 0));
    EXPECT_EQ(control.IsFecTakingEffect(), 1);
    EXPECT_TRUE(log.Contains("feedback: rtpPkt=0, fecPkt=0, maxBurst=0, 90%Protect=0, beforeLoss="));
}

TEST_F(EncoderFecControlTest, TakesATickOlderThanTheLastAsTheLast)
{
    control.UpdateFecLevelType(FEC_LEVEL_DYNAMIC_VIDEO, 0);
    // A cut with loss starts observing, which keeps FEC off for 10 s. The next status read its tick 1 ms before the
    // cut's but came after it: it must not read as 24 days later and end the observing.
    control.UpdateNetworkStatus(Status(125000, BANDWIDTH_HOLD, 0.1f), 0, 10000);
    control.UpdateNetworkStatus(Status(125000, BANDWIDTH_DOWN, 0.1f), 0, 10250);
    control.UpdateNetworkStatus(Status(125000, BANDWIDTH_HOLD, 0.1f), 0, 10249);
    // The ticks run from 10500 to 15250, at most 5 s after the cut at 10250, so the observing has
    // to hold through all of them.
    for (uint32_t i = 1; i <= 20; ++i)
        control.UpdateNetworkStatus(Status(125000, BANDWIDTH_HOLD, 0.1f), 0, 10250 + i * 250);
    EXPECT_TRUE(
        std::none_of(sink.fec.begin(), sink.fec.end(), [](const FecConfig& config) { return config.targetR >= 1; }));
}

TEST_F(EncoderFecControlTest, SerialisesCallsFromSeveralThreads)
{
    control.UpdateFecLevelType(FEC_LEVEL_DYNAMIC_VIDEO, 0);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (uint32_t i = 0; i < 500; ++i)
            control.UpdateNetworkStatus(Status(100000, BANDWIDTH_HOLD, 0.1f), 0, i * 250);
    });
    threads.emplace_back([&] {
        FecFeedbackReport report;
        report.beforeLoss = 20;
        for (uint32_t i = 0; i < 500; ++i) {
            control.UpdateFecFeedback(kFecSsrc, report, i * 250);
            control.UpdateFecEncoderStats({}, i * 250);
        }
    });
    // Ticks here are 0 to 99, while the other threads reach 124750, so old and new ticks mix as
    // well as the calls. Level type, mode and overhead cap change on this thread alone, which
    // makes their final values predictable.
    threads.emplace_back([&] {
        for (uint32_t i = 0; i < 100; ++i) {
            control.UpdateFecLevelType(i % 2 == 0 ? FEC_LEVEL_STATIC_VIDEO : FEC_LEVEL_DYNAMIC_VIDEO, i);
            control.SetDynamicFecMode(i % 4);
            control.SetMaxFecOverheadRatio(0.1 * (i % 5));
        }
    });
    // Joining comes before every read of the sink, whose plain vectors the other threads fill
    // through the control.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(control.HasController());
    // The last of each setting stands, and every configuration published on the way holds together.
    EXPECT_EQ(control.GetFecLevelType(), FEC_LEVEL_DYNAMIC_VIDEO);
    // The last round is i = 99: odd, hence FEC_LEVEL_DYNAMIC_VIDEO, and 99 % 5 = 4 gives a share
    // of 0.4, so 0.4 / 0.6.
    EXPECT_DOUBLE_EQ(control.GetMaxFecToRtpRatio(), 0.4 / 0.6);
    ASSERT_FALSE(sink.fec.empty());
    // A configuration mixed from two calls could break these relations, for instance with a budget
    // from one bandwidth beside a smaller bandwidth from another.
    for (const FecConfig& config : sink.fec) {
        EXPECT_LE(config.fecBudgetBps, config.bandwidthBps);
        EXPECT_GE(config.max_K, 1u);
        EXPECT_LE(config.max_K, 64u);
        EXPECT_LE(config.targetR, 64);
    }
    for (const MediaConfig& config : sink.media)
        EXPECT_LE(config.mediaBudgetBps, config.bandwidthBps);
}

} // namespace
} // namespace rova
