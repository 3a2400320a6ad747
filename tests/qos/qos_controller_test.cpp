/*
 * Drives two kinds of bandwidth controller through their calls and checks what they tell a
 * recording listener. One answers with decisions in bytes per second, the newer one with events in
 * bits per second that split a session into media, FEC and RTX. Time is an argument of the calls,
 * so seconds of a call run at once; only the last test waits on a real thread. Sessions made with
 * the same key share one estimate, so tests take keys of their own. Set-up goes from Init to
 * RegisterService, whose service id the later calls need.
 */
#include "qos/bandwidth_state.h"
#include "qos_options.h"
#include "qos_path_simulation.h"
#include "resilience/fec_config.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace qostest {
namespace {

// Copies the characters without a terminating zero and gives their count as the length, so the
// text has to fit the key's array. Equal texts name the same group.
qqos::QoSGroupKey Key(const std::string& text)
{
    qqos::QoSGroupKey key;
    std::memcpy(key.key.data(), text.data(), text.size());
    key.length = static_cast<uint32_t>(text.size());
    return key;
}

struct ControllerRelease {
    void operator()(qqos::IQoSBandwidthController* controller) const { controller->Release(); }
};
using ControllerPtr = std::unique_ptr<qqos::IQoSBandwidthController, ControllerRelease>;

/// One session of a group, with its own controller.
struct Member {
    // Registration hands over pointers to this object's own contact and listener, so the limits
    // that a test sets on the contact afterwards are the ones its decisions use, and a Member has
    // to stay where it was built.
    Member(const std::string& key, bool audio, bool receiveSide = false)
        : controller(qqos::QQoSCreateBandwidthController(Key(key)))
    {
        qqos::ControllerInitParams init;
        init.receiveSide = receiveSide;
        EXPECT_EQ(controller->Init(init), 0);
        // This call is all that sets an audio member apart from a video one here; both register in
        // the same way.
        if (audio)
            controller->SetDynamicAudioFec(false);
        qqos::ServiceRegistration registration;
        registration.contact = &contact;
        registration.listener = &listener;
        registration.receiveSide = receiveSide;
        EXPECT_EQ(controller->RegisterService(registration, serviceId), 0);
    }

    /// One media packet sent.
    void Sent(uint32_t nowMs) { controller->OnPacketSent(nowMs, serviceId, 0, 1000, false, false, false); }

    /// Rate feedback with the given receive rate and queuing delay.
    void Feedback(uint32_t nowMs, uint32_t receiveRate, uint32_t qdelayMs, float loss = 0)
    {
        qqos::NetworkMetricsRecord metrics;
        metrics.receiveRate = receiveRate;
        // The record holds the delay in tenths of a millisecond: 50 ms is stored as 500.
        metrics.qdelay = qdelayMs * 10;
        metrics.lossRatio = loss;
        EXPECT_EQ(controller->OnPeerFeedback(nowMs, serviceId, metrics, 0), 0);
    }

    // Fields are destroyed in reverse order, so the controller is released before the contact and
    // the listener that were registered with it.
    FixedContact contact;
    RecordingListener listener;
    ControllerPtr controller;
    uint32_t serviceId = 0;
};

TEST(BandwidthController, StartsAtTheStartRateAndDecidesEvery250Ms)
{
    Member member("start", false);
    EXPECT_NE(member.serviceId, 0U);
    // Ten reports 100 ms apart give four decisions: after the one at 1000, those at 1100 and 1200
    // come before 250 ms have passed, and 1300 is the next to decide.
    for (uint32_t now = 1000; now < 2000; now += 100)
        member.Feedback(now, 300000, 0);
    ASSERT_EQ(member.listener.decisions.size(), 4U) << "at 1000, 1300, 1600 and 1900";
    EXPECT_EQ(member.listener.decisions.front().bandwidth, 355555U);
    EXPECT_EQ(member.listener.decisions.front().targetRate, 355555U);
    EXPECT_GT(member.listener.decisions.back().bandwidth, 355555U) << "grows without delay";
    EXPECT_TRUE(member.listener.decisions.back().state & qqos::BANDWIDTH_UP);
}

TEST(BandwidthController, FeedbackThatComesSlightlyLateAddsNoTime)
{
    // Members report on their own threads, so one report's time can be a little behind the last one taken.
    Member inOrder("in-order", false);
    Member late("late", false);
    for (uint32_t now : {1000U, 1250U, 1500U})
        inOrder.Feedback(now, 300000, 0);
    // 1249 comes after 1250, so an elapsed time taken by unsigned subtraction would be 4294967295
    // ms, and growth over it would be far off. Only 1000, 1250 and 1500 decide, and the last
    // target may differ from the in-order group's by 200 at most.
    for (uint32_t now : {1000U, 1250U, 1249U, 1500U})
        late.Feedback(now, 300000, 0);
    ASSERT_EQ(late.listener.decisions.size(), 3U) << "the late report is no decision of its own";
    EXPECT_NEAR(late.listener.decisions.back().targetRate, inOrder.listener.decisions.back().targetRate, 200);
}

TEST(BandwidthController, ClampsAPeersValues)
{
    Member member("clamp", false);
    qqos::NetworkMetricsRecord metrics;
    metrics.receiveRate = 0xFFFFFFFF;
    metrics.qdelay = 0xFFFFFFFF;
    // NaN compares false with every number, so a plain range comparison can let it through; the
    // decision has to report a loss of 0.
    metrics.lossRatio = std::numeric_limits<float>::quiet_NaN();
    metrics.rtt = 0xFFFFFFFF;
    EXPECT_EQ(member.controller->OnPeerFeedback(1000, member.serviceId, metrics, 0), 0);
    ASSERT_EQ(member.listener.decisions.size(), 1U);
    EXPECT_EQ(member.listener.decisions[0].info.lossRatio, 0.0F);
    EXPECT_EQ(member.listener.decisions[0].info.rttMs, 60000U);
    EXPECT_GE(member.listener.decisions[0].targetRate, 4000U);
}

TEST(BandwidthController, AGroupSharesItsEstimateAndAudioKeepsItsMaximumThroughACut)
{
    Member video("shared", false);
    Member audio("shared", true);
    Member other("elsewhere", false);
    audio.contact.minBandwidth = 5000;
    audio.contact.maxBandwidth = 20000;
    video.contact.minBandwidth = 20000;

    uint32_t now = 1000;
    for (; now < 3000; now += 100) {
        video.Feedback(now, 200000, 0);
        audio.Feedback(now + 1, 20000, 0);
        other.Feedback(now + 2, 200000, 0);
    }
    // Congestion on the shared path only.
    for (uint32_t delay = 50; delay < 150; delay += 20, now += 100) {
        video.Feedback(now, 100000, delay);
        audio.Feedback(now + 1, 20000, delay);
        other.Feedback(now + 2, 200000, 0);
    }
    const auto& lastAudio = audio.listener.decisions.back();
    const auto& lastVideo = video.listener.decisions.back();
    EXPECT_EQ(lastAudio.bandwidth, 20000U);
    EXPECT_EQ(lastAudio.targetRate, lastVideo.targetRate) << "one estimate for the group";
    // The group receives 100000 + 20000 = 120000 during the congestion, and a cut takes it to 0.85
    // of that, 102000; the 1 allows for rounding.
    EXPECT_LE(lastVideo.targetRate, 0.85 * 120000 + 1);
    // At a target of 102000 the audio takes its maximum of 20000 and the video is told 82000.
    EXPECT_EQ(lastVideo.bandwidth, lastVideo.targetRate - 20000) << "audio is served first";
    bool videoCut = false;
    for (const auto& decision : video.listener.decisions)
        videoCut = videoCut || (decision.state & qqos::BANDWIDTH_DOWN) != 0;
    EXPECT_TRUE(videoCut);
    for (const auto& decision : other.listener.decisions)
        EXPECT_FALSE(decision.state & qqos::BANDWIDTH_DOWN);
    EXPECT_GT(other.listener.decisions.back().targetRate, 355555U);

    qqos::AggregateNetworkMetricStats stats;
    ASSERT_TRUE(qqos::QoSGetNetworkMetrics(stats, Key("shared")));
    EXPECT_EQ(stats.series[stats.SERIES_QUEUING_DELAY_MS].values.size(), 21U);
    // The last delay reported was 130 ms, converted back from the 1300 tenths in the record.
    EXPECT_DOUBLE_EQ(stats.series[stats.SERIES_QUEUING_DELAY_MS].values.back(), 130);
    EXPECT_GT(stats.congestedRatio, 0);
    ASSERT_FALSE(stats.events.empty());
    qqos::NetworkMetricStatsEx ex;
    EXPECT_TRUE(qqos::QoSGetNetworkMetricsEx(now, ex, Key("shared")));
    // The same stats object is used again while it still holds events, so the check after this one
    // shows that an unknown key empties it.
    EXPECT_FALSE(qqos::QoSGetNetworkMetrics(stats, Key("unknown")));
    EXPECT_TRUE(stats.events.empty());
}

// The audio contact's maximum holds its codec's maximum with the full FEC and RTX additions, though the audio sends a
// fraction of it. Audio is served first, so a maximum the audio does not use must not hold the video at its minimum.
TEST(BandwidthController, AudioIsServedFirstOnlyUpToItsMediaMaximumWithTheRepairsItSends)
{
    Member video("audio-repairs", false);
    Member audio("audio-repairs", true);
    constexpr uint32_t kMediaMaximum = 14400;
    constexpr uint32_t kFecBytes = 100; // Every 20 ms: 5000 B/s of repairs.
    audio.contact.minBandwidth = 5400;
    audio.contact.maxBandwidth = 37400;
    audio.contact.mediaMaxBandwidth = kMediaMaximum;
    video.contact.minBandwidth = 20000;
    uint32_t now = 1000;
    // Advances the shared clock in steps of 20 ms and stops at the first step not below the limit.
    // From 2000, a limit of 2250 leaves the clock at 2260, so the video's reports fall at 2260,
    // 2520 and 2780, each more than 250 ms after the last.
    const auto send = [&](uint32_t until) {
        for (; now < until; now += 20) {
            video.controller->OnPacketSent(now, video.serviceId, 1, 1000, false, false, false);
            // Per second this makes 50 * 60 = 3000 bytes of audio and 50 * 100 = 5000 of repairs,
            // together the 8000 that the audio's feedback reports.
            audio.controller->OnPacketSent(now, audio.serviceId, 2, 60, false, false, false);
            audio.controller->OnPacketSent(now, audio.serviceId, 2, kFecBytes, true, false, false);
        }
    };
    send(2000);
    // A queue that rises cuts the group to 0.85 of what it receives.
    for (uint32_t delay = 60; delay < 120; delay += 20) {
        send(now + 250);
        video.Feedback(now, 66000, delay);
        audio.Feedback(now + 1, 8000, delay);
    }
    const auto& lastAudio = audio.listener.decisions.back();
    const auto& lastVideo = video.listener.decisions.back();
    ASSERT_LT(lastVideo.targetRate, 0.85 * 74000 + 1);
    // Video has what is left after the audio's media maximum and its repairs, not after the contact's 37400.
    EXPECT_GE(lastVideo.bandwidth, lastVideo.targetRate - (kMediaMaximum + 5000 + 500));
    EXPECT_GT(lastVideo.bandwidth, 30000U);
    // The audio session takes the full FEC and RTX additions out of what it is told before its codec's share, so at
    // its maximum it is still told the contact's answer, or its codec would be held at a fraction of its maximum.
    EXPECT_EQ(lastAudio.bandwidth, 37400U);
}

// A receive rate read over a short interval that few packets reached can be a fraction of the path's. A cut taken on
// it must not leave less than the members send at their minimums: the pacer would let out less than the encoders
// produce, and the send buffers would overflow and drop frames until the estimate grew back.
TEST(BandwidthController, ACutOnALowReceiveRateLeavesTheMembersMinimums)
{
    Member video("floor", false);
    Member audio("floor", true);
    audio.contact.minBandwidth = 5400;
    audio.contact.maxBandwidth = 14400;
    video.contact.minBandwidth = 20000;

    // A paused screen share that decided once keeps its minimum but sends nothing: it must not lift the floor.
    Member screen("floor", false);
    screen.contact.minBandwidth = 30000;
    screen.Feedback(1000, 1, 0);

    uint32_t now = 1000;
    // Packets are sent along with the reports because only members that send count towards the
    // floor: 20000 + 5400 = 25400.
    for (; now < 3000; now += 100) {
        video.Sent(now);
        audio.Sent(now);
        video.Feedback(now, 40000, 0);
        audio.Feedback(now + 1, 8000, 0);
    }
    // The queue grows while the video's intervals hold few packets.
    for (uint32_t delay = 50; delay < 150; delay += 20, now += 100) {
        video.Sent(now);
        audio.Sent(now);
        // Now only 4000 + 8000 = 12000 is received, and 0.85 of that is 10200, well below the
        // floor of 25400.
        video.Feedback(now, 4000, delay);
        audio.Feedback(now + 1, 8000, delay);
    }
    bool cut = false;
    for (const auto& decision : video.listener.decisions)
        cut = cut || (decision.state & qqos::BANDWIDTH_DOWN) != 0;
    EXPECT_TRUE(cut);
    const uint32_t target = video.listener.decisions.back().targetRate;
    EXPECT_GE(target, 25400U) << "the minimums of the members that send";
    EXPECT_LT(target, 25400U + 30000U) << "the paused member's minimum counted";
    EXPECT_LT(target, 0.85 * 48000 + 1);
}

// At the start of a call the audio's feedback can come first, over a queue that the start filled: the group's receive
// rate then holds only the audio's. A cut to it must come up to the whole group's rate once the video reports, or the
// video stays at the floor for the rest of the call.
TEST(BandwidthController, ACutOnPartOfTheGroupsRateComesUpToTheWholeOnceKnown)
{
    Member video("first-report", false);
    Member audio("first-report", true);
    constexpr uint32_t kAudioRate = 1125;
    constexpr uint32_t kVideoRate = 60000;
    uint32_t now = 1000;
    for (; now < 1400; now += 20) {
        video.controller->OnPacketSent(now, video.serviceId, 1, 1000, false, false, false);
        audio.controller->OnPacketSent(now, audio.serviceId, 2, 100, false, false, false);
    }
    // Only the audio has reported, so the group's known rate is 1125, and 0.85 of it is about 956.
    audio.Feedback(now, kAudioRate, 125);

    // Once the video has reported too, the estimate stands at 0.85 of the whole group's rate.
    now += 600;
    video.controller->OnPacketSent(now, video.serviceId, 1, 1000, false, false, false);
    // The whole group now receives 61125. The target has to lie between 51000, which is 0.85 of
    // the video's rate alone, and about 51957, which is 0.85 of both rates plus 1 for rounding.
    video.Feedback(now, kVideoRate, 180);
    audio.Feedback(now + 1, kAudioRate, 200);
    ASSERT_FALSE(video.listener.decisions.empty());
    EXPECT_LE(video.listener.decisions.back().targetRate, 0.85 * (kVideoRate + kAudioRate) + 1);
    EXPECT_GE(video.listener.decisions.back().targetRate, 0.85 * kVideoRate);
}

// A cut that feedback stopping took is not undone when the whole group's rate comes in after a cut on part of it.
TEST(BandwidthController, ACutForStoppedFeedbackStandsThoughAnEarlierCutWasOnPartOfTheGroup)
{
    Member video("partial-then-stall", false);
    Member audio("partial-then-stall", true);
    constexpr uint32_t kAudioRate = 30000;
    constexpr uint32_t kVideoRate = 60000;
    uint32_t now = 1000;
    for (; now < 1400; now += 20) {
        video.controller->OnPacketSent(now, video.serviceId, 1, 1000, false, false, false);
        audio.controller->OnPacketSent(now, audio.serviceId, 2, 100, false, false, false);
    }
    audio.Feedback(now, kAudioRate, 125);
    for (; now < 3000; now += 20) {
        video.controller->OnPacketSent(now, video.serviceId, 1, 1000, false, false, false);
        audio.controller->OnPacketSent(now, audio.serviceId, 2, 100, false, false, false);
    }
    // No feedback has come since 1400, so the tick passes on the time by which the controller can
    // tell that it stopped. The target after this cut is the base for the last check.
    video.controller->OnTick(now);
    ASSERT_TRUE(video.listener.decisions.back().state & qqos::BANDWIDTH_DOWN);
    const uint32_t stalled = video.listener.decisions.back().targetRate;

    now += 300;
    video.controller->OnPacketSent(now, video.serviceId, 1, 1000, false, false, false);
    audio.controller->OnPacketSent(now, audio.serviceId, 2, 100, false, false, false);
    // The whole group's rate is 30000 + 60000 = 90000. Raising the target to 0.85 of it, 76500,
    // would undo the cut for the stall, so the growth limit below is counted from the stalled
    // target.
    audio.Feedback(now, kAudioRate, 0);
    video.Feedback(now + 1, kVideoRate, 0);
    // At most one second's growth of 8 %.
    EXPECT_LE(video.listener.decisions.back().targetRate, 1.08 * stalled + 1);
}

TEST(BandwidthController, RandomLossIsPassedOnWithoutACut)
{
    Member member("lossy", false);
    // Fifty reports carry 15 % loss but only 2 ms of queuing delay: loss without a growing queue
    // must not be taken for congestion.
    for (uint32_t now = 1000; now < 6000; now += 100)
        member.Feedback(now, 300000, 2, 0.15F);
    for (const auto& decision : member.listener.decisions)
        EXPECT_FALSE(decision.state & qqos::BANDWIDTH_DOWN);
    EXPECT_NEAR(member.listener.decisions.back().info.lossRatio, 0.15, 0.01);

    // Report blocks alone, once a second, as an audio call without rate feedback has them: random loss up to 20 %
    // is passed on, and only heavier loss cuts.
    for (const auto& [loss, cuts] : {std::pair{0.15F, false}, std::pair{0.2F, false}, std::pair{0.3F, true}}) {
        SCOPED_TRACE(loss);
        // The loss is part of the key, so each case starts with a group of its own and a cut in
        // one cannot carry over to the next.
        Member audio("lossy-reports-" + std::to_string(loss), true);
        qqos::NetworkMetricsRecord report;
        report.rtt = 800;
        report.lossRatio = loss;
        for (uint32_t now = 1000; now < 6000; now += 1000)
            EXPECT_EQ(audio.controller->OnPeerFeedback(now, audio.serviceId, report, 0), 0);
        bool cut = false;
        for (const auto& decision : audio.listener.decisions)
            cut = cut || (decision.state & qqos::BANDWIDTH_DOWN) != 0;
        EXPECT_EQ(cut, cuts);
        ASSERT_FALSE(audio.listener.decisions.empty());
        EXPECT_NEAR(audio.listener.decisions.back().info.lossRatio, loss, 0.01);
    }
}

TEST(BandwidthController, CutsWhenFeedbackStopsWhileSending)
{
    Member member("stall", false);
    for (uint32_t now = 1000; now < 2000; now += 100)
        member.Feedback(now, 300000, 0);
    const uint32_t before = member.listener.decisions.back().targetRate;
    // The last report came at 1900, so by the tick at 4000 packets have been sent for two seconds
    // without an answer. The target is then halved exactly once.
    for (uint32_t now = 2000; now < 4000; now += 20)
        member.controller->OnPacketSent(now, member.serviceId, 1, 1000, false, false, false);
    member.controller->OnTick(4000);
    ASSERT_TRUE(member.listener.decisions.back().state & qqos::BANDWIDTH_DOWN);
    EXPECT_EQ(member.listener.decisions.back().targetRate, before / 2);
}

TEST(BandwidthController, ReceiveSideIsBoundedByTheSubscribedMaximum)
{
    Member member("receiving", false, true);
    member.contact.maxBandwidth = 50000;
    // A receive rate of 40000 lies below the maximum, yet 50000 is expected: the contact's maximum
    // is the bound here, not the rate received.
    member.Feedback(1000, 40000, 0);
    ASSERT_EQ(member.listener.decisions.size(), 1U);
    EXPECT_TRUE(member.listener.decisions[0].receiveSide);
    EXPECT_EQ(member.listener.decisions[0].bandwidth, 50000U);
}

TEST(BandwidthController, OptionsAreKeptAndGivenBack)
{
    EXPECT_EQ(qqos::QQOSInit(), 0);
    EXPECT_EQ(qqos::QQOSInit(), 0);
    const uint32_t value = 77;
    EXPECT_EQ(qqos::QoSSetOption(2, &value, 4), 0);
    EXPECT_NE(qqos::QoSSetOption(9, &value, 4), 0);
    uint32_t read = 0;
    // Goes in as the room in the buffer and comes back as the bytes written, so the test sets it
    // again when the room changes.
    uint32_t size = 4;
    EXPECT_EQ(qqos::QoSGetOption(2, &read, &size), 0);
    EXPECT_EQ(read, 77U);
    size = 2;
    EXPECT_NE(qqos::QoSGetOption(2, &read, &size), 0) << "short buffer";
    size = 4;
    EXPECT_NE(qqos::QoSGetOption(4, &read, &size), 0) << "not readable";
    EXPECT_NE(qqos::QoSGetOption(2, &read, nullptr), 0);
    const char text[] = "twelve bytes";
    EXPECT_EQ(qqos::QoSSetOption(3, text, sizeof(text)), 0);
    char back[32] = {};
    // The text takes 13 bytes with its terminating zero; room for 4 has to make the call fail, not
    // cut the text short.
    size = 4;
    EXPECT_NE(qqos::QoSGetOption(3, back, &size), 0);
    size = sizeof(back);
    EXPECT_EQ(qqos::QoSGetOption(3, back, &size), 0);
    EXPECT_STREQ(back, text);
    EXPECT_EQ(size, sizeof(text)) << "the bytes written";
    EXPECT_EQ(qqos::QoSGetKeptOption(3), std::vector<uint8_t>(text, text + sizeof(text)));
    EXPECT_TRUE(qqos::QoSGetKeptOption(9).empty());
}

// Keeps the last event with its FEC and RTX records and counts events and probes, so a test reads
// the state after the latest decision. Decisions that come through the older callback still land
// in the base.
struct EventListener : RecordingListener {
    qqos::RovaBandwidthEvent event;
    uint32_t total = 0;
    rova::FecConfig fec;
    qqos::RovaRtxConfigRecord rtx;
    int events = 0;
    int probes = 0;
    void OnRovaBandwidthEvent(const qqos::RovaBandwidthEvent& e, const uint32_t* totalBps,
                              const qqos::RovaFecConfigRecord& f, const qqos::RovaRtxConfigRecord& r, uint32_t,
                              uint32_t) override
    {
        event = e;
        total = totalBps != nullptr ? *totalBps : 0;
        // The record carries the FEC configuration as raw bytes; they are copied into a typed
        // object instead of being read through a cast pointer.
        std::memcpy(&fec, f.config.data(), sizeof(fec));
        rtx = r;
        ++events;
        probes += e.probing ? 1 : 0;
    }
};

constexpr uint64_t kRtxOn = 1; ///< RTX mode 1 in the low word of the RTX pair.
/// Static FEC as a video session selects it: block size 10 and 2 repair packets in the first two bytes of word 1.
constexpr uint32_t kStaticVideoWord = 10 | 2 << 8;

/// A sending session of the newer controller in the given resilience mode.
struct FreshMember {
    // The four words fill the registration's resilience mode, the first one naming the mode. A
    // session maximum of 0 sets no bound, which the test of the maximum relies on. Limits are
    // given in bytes per second, while the events come back in bits.
    FreshMember(const std::string& key, const std::array<uint32_t, 4>& words, uint64_t rtxPair, bool screenShare,
                uint32_t maxSessionBandwidth = 0, uint32_t maxBandwidth = 10'000'000)
        : controller(qqos::QQoSCreateBandwidthControllerFreshAPI(Key(key)))
    {
        contact.maxBandwidth = maxBandwidth;
        EXPECT_EQ(controller->Init({}), 0);
        contact.screenShare = screenShare;
        qqos::ServiceRegistration registration;
        registration.contact = &contact;
        registration.listener = &listener;
        std::memcpy(registration.resilienceMode.data(), words.data(), sizeof(words));
        registration.resilienceValue = rtxPair;
        registration.maxSessionBandwidth = maxSessionBandwidth;
        EXPECT_EQ(controller->RegisterService(registration, serviceId), 0);
    }
    // The destructor's body runs before the contact and the listener are destroyed, so the
    // controller is given back while both still exist. Copying is deleted because a copy would
    // release the same controller twice.
    ~FreshMember() { controller->Release(); }
    FreshMember(const FreshMember&) = delete;
    FreshMember& operator=(const FreshMember&) = delete;

    /// Sends 100 kB/s of media for the 250 ms before each decision, and reports `loss` at `receiveRate`.
    void Run(uint32_t fromMs, uint32_t toMs, float loss, uint32_t receiveRate = 300000)
    {
        qqos::NetworkMetricsRecord metrics;
        metrics.receiveRate = receiveRate;
        metrics.lossRatio = loss;
        // 1000 bytes every 10 ms make the 100 kB/s. Reports fall on multiples of 250, so a run
        // from 1000 to 4000 makes 12 and one from 1300 to 1600 only one, at 1500. The start has to
        // be a multiple of 10 to meet them.
        for (uint32_t now = fromMs; now < toMs; now += 10) {
            controller->OnPacketSent(now, serviceId, 1, 1000, false, false, false);
            if (now % 250 == 0)
                controller->OnPeerFeedback(now, serviceId, metrics, 0);
        }
    }

    void ExpectSharesWithinTheSession() const
    {
        const auto& e = listener.event;
        // Widened to 64 bits so that three 32-bit shares cannot wrap in the sum. The shares must
        // fill the session exactly, not merely stay within it.
        EXPECT_EQ(uint64_t{e.mediaBandwidth} + e.fecBandwidth + e.rtxBandwidth, e.sessionBandwidth);
    }

    EventListener listener;
    FixedContact contact;
    qqos::CQoSBandwidthControllerFreshAPI* controller;
    uint32_t serviceId = 0;
};

TEST(FreshBandwidthController, TakesTheRetransmissionShareInTheModesWithoutAllocation)
{
    // Mode words: no FEC, static FEC K 10 R 2, dynamic FEC, probing FEC on a stream link.
    const std::array<std::array<uint32_t, 4>, 4> modes = {
        {{0, 0, 0, 0}, {1, kStaticVideoWord, 0, 0}, {2, 0, 0, 0}, {4, 0, 0, 0}}};
    // The first word is the mode and becomes part of the key, so each mode runs in a group of its
    // own. Mode 3, which splits by allocation, has its own test below.
    for (const auto& words : modes) {
        SCOPED_TRACE(words[0]);
        FreshMember member("fresh-rtx-" + std::to_string(words[0]), words, kRtxOn, false);
        member.Run(1000, 4000, 0.1F);
        ASSERT_GT(member.listener.events, 0);
        EXPECT_TRUE(member.listener.event.rtxOn);
        EXPECT_GT(member.listener.event.rtxBandwidth, 0U) << "10% loss calls for retransmission";
        EXPECT_LE(member.listener.event.rtxBandwidth, 800000U) << "at most the media sent";
        member.ExpectSharesWithinTheSession();

        EXPECT_EQ(member.controller->SetRtxSwitch(member.serviceId, false), 0);
        // Reports at 4000 and 4250 bring decisions with the switch off; the retransmission share
        // has to go back to the others, so that the sum still fills the session.
        member.Run(4000, 4300, 0.1F);
        EXPECT_FALSE(member.listener.event.rtxOn);
        EXPECT_EQ(member.listener.event.rtxBandwidth, 0U);
        member.ExpectSharesWithinTheSession();
    }
}

TEST(FreshBandwidthController, TheMaximumMakesRoomForItsOwnSharesWithinTheSessionMaximum)
{
    const std::array<uint32_t, 4> noFec = {0, 0, 0, 0};
    FreshMember open("fresh-max-open", noFec, kRtxOn, false, 0, 100000);
    open.Run(1000, 6000, 0.1F, 1'000'000);
    const auto& event = open.listener.event;
    ASSERT_GT(event.rtxBandwidth, 0U);
    EXPECT_EQ(event.sessionBandwidth, 100000U * 8 + event.rtxBandwidth) << "the contact's media maximum and RTX";
    EXPECT_EQ(event.mediaBandwidth, 100000U * 8);

    // The session maximum equals the media maximum here, so the RTX share no longer comes on top
    // of the 800000 bits but has to come out of them.
    FreshMember capped("fresh-max-capped", noFec, kRtxOn, false, 100000, 100000);
    capped.Run(1000, 6000, 0.1F, 1'000'000);
    EXPECT_EQ(capped.listener.event.sessionBandwidth, 100000U * 8) << "within the session's maximum";
    capped.ExpectSharesWithinTheSession();
}

TEST(FreshBandwidthController, ASessionAtItsMaximumIsProbedOnlyWhenItsMediaMaximumRises)
{
    // The maximum holds the last RTX share, so it creeps up as the loss moves, and each creep is a rise of the grant;
    // a probe on such a rise fills the path with retransmitted copies for bandwidth that the sender cannot use. A
    // rise of the media maximum itself is bandwidth the sender can use, and is probed as before.
    const std::array<uint32_t, 4> noFec = {0, 0, 0, 0};
    constexpr uint32_t kMediaMaximum = 300000;
    constexpr uint32_t kMediaMaximumStep = 2000;
    struct Case {
        const char* name;
        bool mediaMaximumRises;
        bool probed;
    };
    for (const Case& c : {Case{"creeps by its own shares", false, false}, Case{"media maximum rises", true, true}}) {
        SCOPED_TRACE(c.name);
        FreshMember member(std::string("fresh-max-probe-") + (c.mediaMaximumRises ? "media" : "shares"), noFec, kRtxOn,
                           false, 0, kMediaMaximum);
        member.Run(1000, 8000, 0.1F, 10'000'000);
        ASSERT_GE(member.listener.event.mediaBandwidth, kMediaMaximum * 8) << "at its maximum";
        // Probes from the climb to the maximum do not count, so only those made once the session
        // is there decide the case.
        member.listener.probes = 0;
        const int eventsBefore = member.listener.events;
        for (uint32_t from = 8000; from < 16000; from += 500) {
            // The contact is changed in place, by 2000 a round, and the controller sees the new
            // maximum through the pointer it was registered with.
            if (c.mediaMaximumRises)
                member.contact.maxBandwidth += kMediaMaximumStep;
            // The loss switches between 0.1 in rounds that start on a full second and 0.12 in the
            // others, which moves the RTX share in both cases.
            member.Run(from, from + 500, from % 1000 == 0 ? 0.1F : 0.12F, 10'000'000);
        }
        ASSERT_GT(member.listener.events - eventsBefore, 20);
        EXPECT_GE(member.listener.event.mediaBandwidth, kMediaMaximum * 8) << "still at its maximum";
        EXPECT_EQ(member.listener.probes > 0, c.probed) << member.listener.probes << " probes";
    }
}

TEST(FreshBandwidthController, FecWithRetransmissionSplitsTheSessionByAllocation)
{
    float one = 1.0F;
    uint32_t oneWord = 0;
    // The last word takes the bit pattern of 1.0F; a conversion would store the integer 1, whose
    // bits are a different float.
    std::memcpy(&oneWord, &one, sizeof(one));
    FreshMember member("fresh-hybrid", {3, 1, 1, oneWord}, kRtxOn, false);
    member.Run(1000, 2000, 0);
    EXPECT_FALSE(member.listener.event.fecOn) << "no loss";
    member.ExpectSharesWithinTheSession();

    member.Run(2000, 8000, 0.1F);
    EXPECT_TRUE(member.listener.event.fecOn) << "10% loss";
    EXPECT_GT(member.listener.event.fecBandwidth, 0U);
    EXPECT_TRUE(member.listener.event.rtxOn);
    member.ExpectSharesWithinTheSession();

    // A factor of 0 turns off FEC alone: RTX stays on, and the freed share goes to the others.
    EXPECT_EQ(member.controller->SetFreshControllerFactor(member.serviceId, 0.0F), 0);
    member.Run(8000, 8300, 0.1F);
    EXPECT_FALSE(member.listener.event.fecOn);
    EXPECT_EQ(member.listener.event.fecBandwidth, 0U);
    EXPECT_TRUE(member.listener.event.rtxOn);
    member.ExpectSharesWithinTheSession();
}

TEST(FreshBandwidthController, AScreenShareWithRetransmissionStartsWithoutFecProtection)
{
    const std::array<uint32_t, 4> staticFec = {1, kStaticVideoWord, 0, 0};
    // Together the three sessions show that both conditions are needed: a screen share without RTX
    // and a video with RTX start protected, and only the screen share with RTX does not.
    FreshMember plain("fresh-share-plain", staticFec, 0, true);
    plain.Run(1000, 1300, 0);
    EXPECT_TRUE(plain.listener.event.fecOn) << "no RTX: full protection";
    EXPECT_FALSE(plain.listener.event.rtxOn) << "RTX mode 0";

    FreshMember shared("fresh-share-rtx", staticFec, kRtxOn, true);
    shared.Run(1000, 1300, 0);
    EXPECT_FALSE(shared.listener.event.fecOn);
    EXPECT_TRUE(shared.listener.event.rtxOn);
    EXPECT_EQ(shared.controller->SetFreshControllerFactor(shared.serviceId, 1.0F), 0);
    shared.Run(1300, 1600, 0);
    EXPECT_TRUE(shared.listener.event.fecOn) << "the engine's scale holds once given";

    FreshMember video("fresh-video-rtx", staticFec, kRtxOn, false);
    video.Run(1000, 1300, 0);
    EXPECT_TRUE(video.listener.event.fecOn);
}

TEST(FreshBandwidthController, StaticModeProtectsWithTheRecordsBlockAndScaleZeroTurnsFecOff)
{
    EventListener listener;
    FixedContact contact;
    auto* controller = qqos::QQoSCreateBandwidthControllerFreshAPI(Key("fresh-static"));
    ASSERT_EQ(controller->Init({}), 0);
    qqos::ServiceRegistration registration;
    registration.contact = &contact;
    registration.listener = &listener;
    // Mode 1 with a block of 10 and 2 repairs, packed as 10 + 2 * 256 = 522.
    const uint32_t words[] = {1, kStaticVideoWord, 0, 0};
    std::memcpy(registration.resilienceMode.data(), words, sizeof(words));
    registration.resilienceValue = kRtxOn;
    uint32_t serviceId = 0;
    ASSERT_EQ(controller->RegisterService(registration, serviceId), 0);

    qqos::NetworkMetricsRecord metrics;
    metrics.receiveRate = 300000;
    controller->OnPeerFeedback(1000, serviceId, metrics, 0);
    EXPECT_EQ(listener.fec.max_K, 10U);
    EXPECT_EQ(listener.fec.targetR, 2);
    EXPECT_TRUE(listener.event.fecOn);
    EXPECT_LE(listener.event.mediaBandwidth + listener.event.fecBandwidth, listener.event.sessionBandwidth);

    // 3 + 3 * 256 = 771 asks for a block of 3 with 3 repairs. The new mode shows at the next
    // decision, 300 ms after the first.
    const uint32_t audioWords[] = {1, 3 | 3 << 8, 0, 0}; // as an audio session selects it
    qqos::ResilienceModeRecord audioRecord{};
    std::memcpy(audioRecord.data(), audioWords, sizeof(audioWords));
    EXPECT_EQ(controller->UpdateResilienceMode(serviceId, audioRecord, kRtxOn), 0);
    controller->OnPeerFeedback(1300, serviceId, metrics, 0);
    EXPECT_EQ(listener.fec.max_K, 3U);
    EXPECT_EQ(listener.fec.targetR, 3);

    EXPECT_EQ(controller->SetFreshControllerFactor(serviceId, 0.0F), 0);
    controller->OnPeerFeedback(1600, serviceId, metrics, 0);
    EXPECT_FALSE(listener.event.fecOn);
    EXPECT_TRUE(listener.event.rtxOn);
    // With FEC off and no loss reported, the media gets the whole session although RTX is still
    // on.
    EXPECT_EQ(listener.event.mediaBandwidth, listener.event.sessionBandwidth);
    controller->Release();
}

TEST(FreshBandwidthController, RecommendsDredForAudioUnderLossAsConfigured)
{
    EventListener listener;
    FixedContact contact;
    auto* controller = qqos::QQoSCreateBandwidthControllerFreshAPI(Key("fresh-dred"));
    ASSERT_EQ(controller->Init({}), 0);
    // Makes this an audio session, as in Member: its retry limit is 20 below, while the session in
    // the next test, without this call, gets 3.
    controller->SetDynamicAudioFec(false);
    qqos::ServiceRegistration registration;
    registration.contact = &contact;
    registration.listener = &listener;
    uint32_t serviceId = 0;
    ASSERT_EQ(controller->RegisterService(registration, serviceId), 0);
    qqos::DredRecommendationConfig dred;
    dred.enabled = true;
    controller->SetDredRecommendationConfig(serviceId, dred);

    qqos::NetworkMetricsRecord metrics;
    metrics.receiveRate = 30000;
    metrics.lossRatio = 0.5F;
    for (uint32_t now = 1000; now < 4000; now += 300)
        controller->OnPeerFeedback(now, serviceId, metrics, 0);
    EXPECT_TRUE(listener.event.dredRecommended);
    EXPECT_EQ(listener.rtx.retryLimit, 20) << "audio";
    controller->Release();
}

TEST(FreshBandwidthController, DecidesInBitsWithTheRetransmissionSettings)
{
    EventListener listener;
    FixedContact contact;
    auto* controller = qqos::QQoSCreateBandwidthControllerFreshAPI(Key("fresh"));
    ASSERT_NE(controller, nullptr);
    EXPECT_NE(controller->SetRtxSwitch(99, false), 0) << "lost before the service exists";
    ASSERT_EQ(controller->Init({}), 0);
    qqos::ServiceRegistration registration;
    registration.contact = &contact;
    registration.listener = &listener;
    uint32_t serviceId = 0;
    ASSERT_EQ(controller->RegisterService(registration, serviceId), 0);
    EXPECT_EQ(controller->SetRtxSwitch(serviceId, false), 0);

    qqos::NetworkMetricsRecord metrics;
    metrics.receiveRate = 300000;
    EXPECT_EQ(controller->OnPeerFeedback(1000, serviceId, metrics, 0), 0);
    ASSERT_EQ(listener.events, 1);
    EXPECT_TRUE(listener.decisions.empty());
    EXPECT_EQ(listener.total, 355555U * 8);
    EXPECT_EQ(listener.event.sessionBandwidth, 355555U * 8);
    EXPECT_FALSE(listener.event.rtxOn);
    EXPECT_TRUE(listener.rtx.present);
    EXPECT_EQ(listener.rtx.retryLimit, 3);
    EXPECT_EQ(listener.event.decision, qqos::RovaBandwidthEvent::DECISION_UP) << "up from nothing";
    controller->UnregisterService(serviceId);
    controller->Release();
}

TEST(BandwidthController, NoCallReachesAServiceAfterItUnregistered)
{
    // The feedback thread calls in while the test thread reads and sets the fields, so they are
    // atomic. A call that finds gone set counts as late.
    struct Guarded : RecordingListener {
        std::atomic<bool> gone{false};
        std::atomic<int> late{0};
        std::atomic<int> count{0};
        void OnNetworkControlledInformation(uint32_t, const qqos::QoSInformationRecord&, uint32_t, uint32_t, bool,
                                            uint8_t, bool) override
        {
            ++count;
            if (gone)
                ++late;
        }
    };
    for (int round = 0; round < 20; ++round) {
        Guarded listener;
        FixedContact contact;
        ControllerPtr controller(qqos::QQoSCreateBandwidthController(Key("race")));
        ASSERT_EQ(controller->Init({}), 0);
        qqos::ServiceRegistration registration;
        registration.contact = &contact;
        registration.listener = &listener;
        uint32_t serviceId = 0;
        ASSERT_EQ(controller->RegisterService(registration, serviceId), 0);
        std::atomic<bool> stop{false};
        // Its clock moves 300 ms a turn without waiting, so each turn can bring a decision. It
        // goes on calling with the same service id after the service has left, which is the case
        // under test.
        std::thread feedback([&] {
            qqos::NetworkMetricsRecord metrics;
            metrics.receiveRate = 100000;
            for (uint32_t now = 1000; !stop; now += 300) {
                controller->OnPeerFeedback(now, serviceId, metrics, 0);
                controller->OnPacketSent(now, serviceId, 1, 100, false, false, false);
                controller->OnTick(now);
            }
        });
        // Two decisions prove that calls are flowing before the service is taken out.
        while (listener.count < 2)
            std::this_thread::yield();
        controller->UnregisterService(serviceId);
        // Set only after UnregisterService has returned: a callback that is still running during
        // that call is allowed, one that comes afterwards is not.
        listener.gone = true;
        // Leaves the thread time for more calls on the old id, or a late callback could go unseen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        // Joined before the count is read and before the objects that the thread uses go out of
        // scope.
        feedback.join();
        EXPECT_EQ(listener.late, 0);
    }
}

} // namespace
} // namespace qostest
