#include "qos/qos_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSsrc = 0x1234;

TEST(TransportWideFeedback, HasTheBytesOfTheDraftMessage)
{
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    generator->OnPacketReceived(128500, 10, 1000);
    generator->OnPacketReceived(129500, 12, 1000);
    generator->OnPacketReceived(199500, 13, 1000);
    ASSERT_EQ(generator->CheckFeedback(200000), 0);

    std::array<uint8_t, 1200> buffer{};
    const uint32_t length = generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 5, false, 200000);
    // V=2 FMT=15 PT=205, 7 words; SSRCs; base 10, 4 statuses, reference 2 x 64 ms, count 5; one two-bit vector chunk
    // (received, lost, small delta, large delta); deltas 2, 4 and 280 units of 250 us; zero padding.
    const std::vector<uint8_t> expected{0x8F, 0xCD, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                        0x12, 0x34, 0x00, 0x0A, 0x00, 0x04, 0x00, 0x00, 0x02, 0x05,
                                        0xD1, 0x80, 0x02, 0x04, 0x01, 0x18, 0x00, 0x00};
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), expected);
    EXPECT_EQ(generator->CheckFeedback(200000), 1) << "all reported";
}

TEST(TransportWideFeedback, LongRunsUseRunLengthChunksAndWhatDoesNotFitWaits)
{
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    // 1000 packets 1 ms apart, with the sequence wrapping among them.
    for (uint32_t i = 0; i < 1000; ++i)
        generator->OnPacketReceived(1'000'000 + i * 1000, static_cast<uint16_t>(65000 + i), 500);
    std::array<uint8_t, 1200> buffer{};
    const uint32_t first = generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, 2'000'000);
    ASSERT_GT(first, 0U);
    EXPECT_LE(first, 1200U);
    EXPECT_EQ(first % 4, 0U);
    const uint32_t firstCount = buffer[14] << 8 | buffer[15];
    EXPECT_LT(firstCount, 1000U);
    // A run of 4 received packets 1 ms apart is one run-length chunk of small deltas: 0x2000 | count.
    EXPECT_EQ(buffer[20] & 0xE0, 0x20);

    const uint32_t second = generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 1, false, 2'100'000);
    ASSERT_GT(second, 0U);
    const uint16_t base = static_cast<uint16_t>(buffer[12] << 8 | buffer[13]);
    EXPECT_EQ(base, static_cast<uint16_t>(65000 + firstCount));
}

TEST(TransportWideFeedback, AResetForgetsWhatWaits)
{
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    for (uint16_t sequence = 100; sequence < 110; ++sequence)
        generator->OnPacketReceived(1000 + sequence * 1000, sequence, 100);
    EXPECT_EQ(generator->PendingPackets(), 10);
    generator->Reset();
    EXPECT_EQ(generator->PendingPackets(), 0);
    std::array<uint8_t, 1200> buffer{};
    EXPECT_EQ(generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, 500000), 0U);

    // Numbering that starts again far behind is taken as new, not as old packets already reported.
    generator->OnPacketReceived(600000, 3, 100);
    generator->OnPacketReceived(601000, 4, 100);
    ASSERT_GT(generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, 700000), 0U);
    EXPECT_EQ(buffer[12] << 8 | buffer[13], 3) << "base sequence";
    EXPECT_EQ(buffer[14] << 8 | buffer[15], 2) << "status count";
}

TEST(TransportWideFeedback, SurvivesAConstantSequenceAndReordering)
{
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    for (uint32_t i = 0; i < 50; ++i)
        generator->OnPacketReceived(1000 + i * 20000, 0, 100);
    std::array<uint8_t, 1200> buffer{};
    EXPECT_EQ(generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, 2'000'000), 24U);
    EXPECT_EQ(generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, 2'100'000), 0U);

    generator->OnPacketReceived(3'000'000, 7, 100);
    generator->OnPacketReceived(3'001'000, 5, 100);
    generator->OnPacketReceived(3'002'000, 6, 100);
    ASSERT_GT(generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, 3'100'000), 0U);
    EXPECT_EQ(buffer[13], 1) << "from the first number after the last one reported";
}

TEST(TransportWideEstimator, MatchesFeedbackWithSentPacketsOnly)
{
    auto estimator = rovav2::GetBandwidthEstimatorEx();
    ASSERT_NE(estimator, nullptr);
    constexpr uint32_t kService = 0x7F000001;
    for (uint16_t sequence = 10; sequence <= 13; ++sequence)
        estimator->OnPacketSent(kService, 5'000'000 + sequence * 1000, 1000, sequence, kSsrc, sequence);
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    generator->OnPacketReceived(128500, 10, 1000);
    generator->OnPacketReceived(129500, 12, 1000);
    generator->OnPacketReceived(130500, 13, 1000);
    generator->OnPacketReceived(131500, 14, 1000); // never sent
    std::array<uint8_t, 1200> buffer{};
    const uint32_t length = generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, 200000);
    struct AuxInfo {
        uint64_t sendUs, arrivalUs;
        uint16_t bytes;
        uint32_t rateKbps;
        uint8_t service;
        uint16_t sequence;
    };
    struct Tracer : rovav2::BandwidthEstimator::PacketDebugCallback {
        std::vector<AuxInfo> packets;
        int reports = 0;
        void OnPacketAuxInfo(uint64_t t1, uint64_t t2, uint16_t s, uint32_t r, uint64_t, uint32_t, double, double,
                             uint64_t, uint8_t b, uint16_t n) override
        {
            packets.push_back({t1, t2, s, r, b, n});
        }
        void OnTwccReport(uint8_t, uint64_t, const uint8_t*, uint32_t) override { ++reports; }
    };
    auto tracer = std::make_shared<Tracer>();
    estimator->SetPacketDebugCallback(tracer);
    // Packet 13, the newest acknowledged, was sent 60 ms before the feedback arrives on the same clock.
    ASSERT_TRUE(estimator->OnRtcpReceived(kService, 5'073'000, buffer.data(), length));
    ASSERT_TRUE(estimator->OnRtcpReceived(kService, 9'000'000, buffer.data(), length)) << "a repeat counts for nothing";
    estimator->SetPacketDebugCallback(nullptr);
    EXPECT_EQ(estimator->GetNetworkMetrics(kService, 0).rttQuarterMs, 240U);
    EXPECT_EQ(tracer->reports, 2);
    ASSERT_EQ(tracer->packets.size(), 3U);
    const AuxInfo& last = tracer->packets.back();
    EXPECT_EQ(last.sendUs, 5'013'000U);
    EXPECT_EQ(last.arrivalUs, 130500U);
    EXPECT_EQ(last.bytes, 1000);
    EXPECT_EQ(last.rateKbps, 8000U) << "2000 bytes in the 2 ms after the first arrival";
    EXPECT_EQ(last.service, 0x01);
    EXPECT_EQ(last.sequence, 13);

    const auto stats = estimator->GetSendStats(kService);
    EXPECT_EQ(stats.rtpPacketsSent, 4U);
    EXPECT_EQ(stats.feedbacksReceived, 2U);
    EXPECT_EQ(stats.packetsAcked, 3U);
    EXPECT_EQ(stats.packetsLost, 1U);
    EXPECT_EQ(estimator->GetNetworkMetrics(kService, 0).loss, 64) << "one of four, times 256";

    // Shorter than the fixed part, with a padding count beyond the packet.
    const uint8_t shortPadded[] = {0xAF, 0xCD, 0x00, 0x02, 0x00, 0x7F, 0xFD, 0x8F, 0xCD, 0x00, 0x06, 0xFF};
    EXPECT_FALSE(estimator->OnRtcpReceived(kService, 0, shortPadded, sizeof(shortPadded)));

    buffer[2] = 0x7F; // a length beyond the compound
    EXPECT_FALSE(estimator->OnRtcpReceived(kService, 0, buffer.data(), length));
    EXPECT_EQ(estimator->GetNetworkMetrics(0x7F000002, 0).receiveRateKbps, 0U) << "unknown service";
}

// Forty bytes of run-length chunks claim 65535 packets lost. Only the numbers of the packets that wait for a report,
// from 60000 across the wrap to 100, can be any of the sender's: the rest cost nothing, and match nothing.
TEST(TransportWideEstimator, AFeedbackCostsNoMoreThanTheSentPacketsItCanMatch)
{
    auto estimator = rovav2::GetBandwidthEstimatorEx();
    ASSERT_NE(estimator, nullptr);
    constexpr uint32_t kService = 0x7F000003;
    constexpr uint16_t kSent = 100;
    constexpr uint16_t kLate = 60000;
    for (const uint16_t first : {uint16_t{1}, kLate})
        for (uint16_t i = 0; i < kSent; ++i)
            estimator->OnPacketSent(kService, 1'000'000 + i * 1000U, 1000, static_cast<uint16_t>(first + i), kSsrc, i);
    // Header, sender and media SSRC, base 1, 65535 statuses, reference 0, count 0; eight runs of 8191 and one of 7
    // packets not received; padding to a word.
    std::vector<uint8_t> feedback{0x8F, 205,  0x00, 0x09, 0,    0,    0, 1, 0, 0,
                                  0x12, 0x34, 0x00, 0x01, 0xFF, 0xFF, 0, 0, 0, 0};
    for (int run = 0; run < 8; ++run)
        feedback.insert(feedback.end(), {0x1F, 0xFF});
    feedback.insert(feedback.end(), {0x00, 0x07, 0x00, 0x00});
    ASSERT_EQ(feedback.size(), 40U);
    ASSERT_TRUE(
        estimator->OnRtcpReceived(kService, 2'000'000, feedback.data(), static_cast<uint32_t>(feedback.size())));
    const auto stats = estimator->GetSendStats(kService);
    EXPECT_EQ(stats.packetsLost, 2 * kSent) << "those that wait, and no other";
}

TEST(TransportWideEstimator, NoTracerCallComesAfterTheTracerIsRemoved)
{
    auto estimator = rovav2::GetBandwidthEstimatorEx();
    constexpr uint32_t kService = 0x7F000003;
    struct Tracer : rovav2::BandwidthEstimator::PacketDebugCallback {
        std::atomic<bool> removed{false};
        std::atomic<int> calls{0};
        std::atomic<int> late{0};
        void Count()
        {
            ++calls;
            if (removed)
                ++late;
        }
        void OnPacketAuxInfo(uint64_t, uint64_t, uint16_t, uint32_t, uint64_t, uint32_t, double, double, uint64_t,
                             uint8_t, uint16_t) override
        {
            Count();
        }
        void OnTwccReport(uint8_t, uint64_t, const uint8_t*, uint32_t) override { Count(); }
    };
    for (int round = 0; round < 20; ++round) {
        auto tracer = std::make_shared<Tracer>();
        estimator->SetPacketDebugCallback(tracer);
        std::atomic<bool> stop{false};
        std::thread feedback([&] {
            auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
            std::array<uint8_t, 1200> buffer{};
            for (uint16_t sequence = 0; !stop; ++sequence) {
                const uint64_t nowUs = 1000ULL * sequence;
                estimator->OnPacketSent(kService, nowUs, 1000, sequence, kSsrc, sequence);
                generator->OnPacketReceived(nowUs, sequence, 1000);
                const uint32_t length = generator->BuildFeedback(buffer.data(), 1200, 1, kSsrc, 0, false, nowUs);
                estimator->OnRtcpReceived(kService, nowUs, buffer.data(), length);
            }
        });
        while (tracer->calls < 4)
            std::this_thread::yield();
        estimator->SetPacketDebugCallback(nullptr);
        tracer->removed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        feedback.join();
        EXPECT_EQ(tracer->late, 0);
    }
}

TEST(NetworkMetricFeedback, CountsLossBeforeRepairAndEachPacketOnce)
{
    auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, 100);
    // With both kinds of feedback each packet comes first under the service id, with its transport-wide sequence
    // and send time, and then under its SSRC, with the RTP sequence and a timestamp of another clock.
    constexpr uint16_t kTransportWideOffset = 40000;
    constexpr uint32_t kOtherClockOffset = 123456;
    auto receive = [&](uint32_t now, uint16_t sequence, uint32_t sent, uint32_t arrival) {
        const int due = generator->OnPacketReceived(now, 0, static_cast<uint16_t>(sequence + kTransportWideOffset),
                                                    1000, sent, arrival, 0, true);
        EXPECT_EQ(generator->OnPacketReceived(now, kSsrc, sequence, 1000, sent + kOtherClockOffset, arrival, 0, true),
                  0)
            << "the second report of a packet makes nothing due";
        return due;
    };
    int due = 0;
    for (uint16_t sequence = 1; sequence <= 10; ++sequence) {
        if (sequence == 5)
            continue;
        const uint32_t sent = sequence * 100;
        due += receive(1000 + sequence * 10, sequence, sent, sent + 5000);
    }
    // The lost one comes back as a retransmission, long after the others.
    EXPECT_EQ(generator->OnPacketReceived(1200, kSsrc, 5, 1000, 500, 50000, 1, true), 0);
    EXPECT_EQ(due, 0) << "feedback is due 100 ms after the interval began";
    EXPECT_EQ(receive(1200, 11, 1100, 8100), 1);

    qqos::NetworkMetricsRecord metrics;
    ASSERT_EQ(generator->GetNetworkMetricFeedback(1200, metrics), 0);
    EXPECT_NEAR(metrics.lossRatio, 1.0 / 11, 1e-6);
    EXPECT_EQ(metrics.receiveRate, 10 * 1000 * 1000 / 190U);
    EXPECT_EQ(metrics.qdelay, 0U) << "one packet of ten that waits 200 ms longer than the others is no queue";
    EXPECT_EQ(metrics.rtt, 0U);
    qqos::DestroyFeedbackGeneratorEx(generator);
}

/// A link of 50 ms that carries packets every `spacingMs` to the generator, with a standing queue of 150 ms from
/// 20 s on, which after the window of the least delay becomes the least delay itself.
struct Link {
    uint32_t spacingMs = 0;
    uint32_t jitter100us = 0; ///< Each packet waits up to this long more, uniformly, and so they come out of order.
    uint32_t lossEvery = 0;   ///< One packet of this many is lost, when not 0...
    bool replayed = false;    ///< ...and a stranger sends it again, with its first send time, 0.5 to 2 s later.
};

struct LinkFeedback {
    uint32_t highestBeforeQueue = 0;    ///< The highest queuing delay from 2 s to 20 s.
    uint32_t lowestQueued = UINT32_MAX; ///< The lowest while the standing queue is not yet the least delay.
    double lossBeforeQueue = 0;         ///< The loss ratios from 2 s to 20 s, added up.
};

constexpr uint32_t kStandingQueue100us = 1500;

LinkFeedback RunLink(const Link& link)
{
    constexpr uint32_t kBaseDelay100us = 500;
    constexpr uint32_t kQueueFromMs = 20'000;
    constexpr uint32_t kEndMs = 30'000;
    constexpr uint32_t kMinDelayWindowMs = 9000;
    constexpr uint32_t kReplayFrom100us = 5000;
    constexpr uint32_t kReplaySpread100us = 15000;
    struct Arrival {
        uint32_t arrival100us;
        uint32_t sent100us;
        uint16_t sequence;
    };
    std::mt19937 random(7);
    std::vector<Arrival> arrivals;
    uint16_t sequence = 0;
    for (uint32_t sentMs = 0; sentMs < kEndMs; sentMs += link.spacingMs) {
        const uint32_t sent100us = sentMs * 10;
        const uint32_t queue = sentMs >= kQueueFromMs ? kStandingQueue100us : 0;
        const auto jitter = static_cast<uint32_t>(link.jitter100us == 0 ? 0 : random() % (link.jitter100us + 1));
        ++sequence;
        if (link.lossEvery == 0 || random() % link.lossEvery != 0)
            arrivals.push_back({sent100us + kBaseDelay100us + queue + jitter, sent100us, sequence});
        else if (link.replayed)
            arrivals.push_back({sent100us + kReplayFrom100us + static_cast<uint32_t>(random() % kReplaySpread100us),
                                sent100us, sequence});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.arrival100us < b.arrival100us; });

    auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, 100);
    LinkFeedback feedback;
    for (const Arrival& arrival : arrivals) {
        const uint32_t nowMs = arrival.arrival100us / 10;
        if (generator->OnPacketReceived(nowMs, kSsrc, arrival.sequence, 1000, arrival.sent100us, arrival.arrival100us,
                                        0, true) != 1)
            continue;
        qqos::NetworkMetricsRecord metrics;
        EXPECT_EQ(generator->GetNetworkMetricFeedback(nowMs, metrics), 0);
        if (nowMs >= 2000 && nowMs < kQueueFromMs) {
            feedback.highestBeforeQueue = std::max(feedback.highestBeforeQueue, metrics.qdelay);
            feedback.lossBeforeQueue += metrics.lossRatio;
        }
        if (nowMs >= kQueueFromMs + 2000 && nowMs < kQueueFromMs + kMinDelayWindowMs)
            feedback.lowestQueued = std::min(feedback.lowestQueued, metrics.qdelay);
    }
    qqos::DestroyFeedbackGeneratorEx(generator);
    return feedback;
}

// Packets whose one-way delay varies by up to 50 ms arrive out of order. The queue is what nearly all of them wait, so
// jitter alone reads as a small part of its spread, even when few packets come in an interval, while a standing queue
// shows in full; and a packet that comes after the feedback that missed it makes up for that miss.
TEST(NetworkMetricFeedback, JitterAndReorderingAreNeitherQueueNorLoss)
{
    for (const uint32_t spacingMs : {2U, 20U}) {
        SCOPED_TRACE(spacingMs);
        const LinkFeedback feedback = RunLink({.spacingMs = spacingMs, .jitter100us = 500});
        EXPECT_LT(feedback.highestBeforeQueue, 350U) << "jitter of 0 to 50 ms is no queue of 35 ms or more";
        EXPECT_GE(feedback.lowestQueued, kStandingQueue100us) << "a standing queue of 150 ms shows in every feedback";
        // The feedbacks' ratios add up to the packets that were missing at the end: about one feedback's worth.
        EXPECT_LT(feedback.lossBeforeQueue, 0.5) << "nothing was lost";
    }
}

// Under SRTP a packet that was lost on the way can still be replayed by whoever heard it: it is genuine, and it
// carries the send time of its first journey, so it seems to have waited 0.5 to 2 s. A few of them in every second
// are no queue, however few packets come between two feedbacks; a standing queue still shows.
TEST(NetworkMetricFeedback, LostPacketsReplayedLateAreNoQueue)
{
    for (const uint32_t spacingMs : {2U, 20U}) {
        SCOPED_TRACE(spacingMs);
        const LinkFeedback feedback = RunLink({.spacingMs = spacingMs, .lossEvery = 20, .replayed = true});
        EXPECT_LT(feedback.highestBeforeQueue, 50U) << "no packet but the replays waited";
        EXPECT_GE(feedback.lowestQueued, kStandingQueue100us);
    }
}

// A link that only reorders, by up to 120 ms: the luckiest packets of every interval came through at once, so there
// is no queue to speak of, and a standing queue still reads in full.
TEST(NetworkMetricFeedback, ReorderingByMoreThanASpacingIsNoQueue)
{
    constexpr uint32_t kHighDelay100us = 400; // where a rising queue cuts the rate
    for (const uint32_t spacingMs : {2U, 20U}) {
        SCOPED_TRACE(spacingMs);
        const LinkFeedback feedback = RunLink({.spacingMs = spacingMs, .jitter100us = 1200});
        EXPECT_LT(feedback.highestBeforeQueue, kHighDelay100us);
        EXPECT_GE(feedback.lowestQueued, kStandingQueue100us);
    }
}

// A stranger's packet that claims to have been sent 10 s later than it was seems to have come 10 s early. It must not
// become the floor that the genuine packets, steady at 50 ms, are measured against: not one a second under the
// genuine source, and not any number under a source of its own.
TEST(NetworkMetricFeedback, NoStrayPacketMakesTheOthersSeemQueued)
{
    constexpr uint32_t kStrangerSsrc = 0xBADC0DE;
    constexpr uint32_t kEarly100us = 100000;
    constexpr uint32_t kGrowDelay100us = 250; // below it the rate may grow
    struct StrayCase {
        uint32_t id;
        uint32_t perSecond;
    };
    for (const StrayCase stray : {StrayCase{kSsrc, 1}, StrayCase{kStrangerSsrc, 5}}) {
        SCOPED_TRACE(stray.id);
        auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, 100);
        uint16_t sequence = 0;
        uint16_t straySequence = 1000;
        uint32_t highest = 0;
        size_t feedbacks = 0;
        for (uint32_t nowMs = 1000; nowMs < 20'000; nowMs += 10) {
            const uint32_t arrival100us = nowMs * 10;
            if (nowMs % 1000 < stray.perSecond * 10) {
                const uint16_t number = stray.id == kSsrc ? ++sequence : ++straySequence;
                generator->OnPacketReceived(nowMs, stray.id, number, 999, arrival100us - 500 + kEarly100us,
                                            arrival100us, 0, true);
            }
            if (generator->OnPacketReceived(nowMs, kSsrc, ++sequence, 1000, arrival100us - 500, arrival100us, 0,
                                            true) != 1)
                continue;
            qqos::NetworkMetricsRecord metrics;
            ASSERT_EQ(generator->GetNetworkMetricFeedback(nowMs, metrics), 0);
            highest = std::max(highest, metrics.qdelay);
            ++feedbacks;
        }
        EXPECT_GT(feedbacks, 150U);
        EXPECT_LT(highest, kGrowDelay100us);
        qqos::DestroyFeedbackGeneratorEx(generator);
    }
}

// Each interval's packets in the order they come; a sequence that comes again comes with other bytes, as a stranger's
// copy would, and so it is no repeat of the same packet.
struct LateCase {
    const char* name;
    std::vector<std::vector<uint16_t>> intervals;
    std::vector<float> lossRatios;
};

std::vector<uint16_t> Sequences(uint16_t first, uint16_t last, std::initializer_list<uint16_t> without = {},
                                std::initializer_list<uint16_t> then = {})
{
    std::vector<uint16_t> sequences;
    for (uint32_t sequence = first; sequence <= last; ++sequence)
        if (std::find(without.begin(), without.end(), sequence) == without.end())
            sequences.push_back(static_cast<uint16_t>(sequence));
    sequences.insert(sequences.end(), then.begin(), then.end());
    return sequences;
}

// A packet reordered past the feedback that counted it as lost makes up for a later gap, and only a packet that was
// counted as lost can: copies of packets that came, or a late packet that comes again, hide no loss.
TEST(NetworkMetricFeedback, LatePacketsMakeUpOnlyForWhatWasCountedAsLost)
{
    const LateCase cases[] = {
        {"a reordered packet makes up for a later gap",
         {Sequences(1, 10, {5}), Sequences(11, 20, {}, {5}), Sequences(21, 30, {25})},
         {0.1F, 0, 0}},
        {"copies of packets that came make up for nothing",
         {Sequences(1, 10), Sequences(11, 20, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5}),
          Sequences(21, 30, {25, 26})},
         {0, 0, 0.2F}},
        {"a late packet that comes again makes up for one loss",
         {Sequences(1, 10, {5}), Sequences(11, 20, {}, {5, 5, 5, 5}), Sequences(21, 30, {25, 26, 27})},
         {0.1F, 0, 0.2F}},
        {"across the wrap of the sequence",
         {Sequences(65531, 65535, {65533}), Sequences(0, 4, {}, {65533, 65533}), Sequences(5, 9, {6, 7})},
         {0.2F, 0, 0.2F}},
    };
    for (const LateCase& test : cases) {
        SCOPED_TRACE(test.name);
        auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, 100);
        std::map<uint16_t, uint32_t> copies;
        uint32_t nowMs = 1000;
        for (size_t interval = 0; interval < test.intervals.size(); ++interval) {
            for (const uint16_t sequence : test.intervals[interval]) {
                const uint32_t length = 1000 + copies[sequence]++;
                ++nowMs;
                generator->OnPacketReceived(nowMs, kSsrc, sequence, length, nowMs * 10, nowMs * 10, 0, true);
            }
            qqos::NetworkMetricsRecord metrics;
            ASSERT_EQ(generator->GetNetworkMetricFeedback(++nowMs, metrics), 0);
            EXPECT_NEAR(metrics.lossRatio, test.lossRatios[interval], 1e-6) << "interval " << interval;
        }
        qqos::DestroyFeedbackGeneratorEx(generator);
    }
}

// Two receiving threads read the tick before they take turns, so a packet can come with a tick 1 ms older than the
// one before it, here across the turn of a second: it is no jump of a whole wrap of the tick, which would make the
// feedback due at once with a receive rate of 0, and would forget the least delay of the last seconds.
TEST(NetworkMetricFeedback, APacketWithAnOlderTickCountsAsOfTheLatest)
{
    auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, 100);
    constexpr uint32_t kQueue100us = 1000;
    uint16_t sequence = 0;
    std::vector<qqos::NetworkMetricsRecord> feedback;
    auto receive = [&](uint32_t nowMs, uint32_t queue100us) {
        const uint32_t arrival100us = nowMs * 10;
        if (generator->OnPacketReceived(nowMs, kSsrc, ++sequence, 1000, arrival100us - 500 - queue100us, arrival100us,
                                        0, true) != 1)
            return;
        ASSERT_EQ(generator->GetNetworkMetricFeedback(nowMs, feedback.emplace_back()), 0);
    };
    for (uint32_t nowMs = 800; nowMs <= 1000; nowMs += 2)
        receive(nowMs, 0);
    receive(999, kQueue100us);
    // Packets sent before the ones that came already read no queue, so the queue reads once the packets sent after
    // them fill the window of the latest groups.
    for (uint32_t nowMs = 1002; nowMs <= 1400; nowMs += 2)
        receive(nowMs, kQueue100us);

    EXPECT_EQ(feedback.size(), 6U) << "due every 100 ms";
    ASSERT_FALSE(feedback.empty());
    for (const auto& metrics : feedback)
        EXPECT_GE(metrics.receiveRate, 500'000U) << "50 packets of 1000 bytes in every 100 ms";
    EXPECT_EQ(feedback.back().qdelay, kQueue100us) << "a queue of 100 ms above the least delay of the last seconds";
    qqos::DestroyFeedbackGeneratorEx(generator);
}

// A session may hear nothing for 25 days (more than half the range of the millisecond tick), or its clock may be set
// back: the packets after that are counted at their own ticks, so feedback is due again every 100 ms, with 50 packets
// of 1000 bytes in each.
TEST(NetworkMetricFeedback, ComesAgainAfterALongSilenceOrAClockSetBack)
{
    constexpr uint32_t kHourMs = 3'600'000;
    constexpr uint32_t kTwentyFiveDaysMs = 25 * 24 * kHourMs;
    constexpr uint32_t kIntervalMs = 100;
    constexpr uint32_t kSpacingMs = 2;
    constexpr uint32_t kLength = 1000;
    constexpr uint32_t kRate = kLength * (kIntervalMs / kSpacingMs) * 1000 / kIntervalMs;
    const struct {
        const char* name;
        uint32_t stepMs;
    } cases[] = {
        {"25 days of silence", kTwentyFiveDaysMs},
        {"a clock set back an hour", 0U - kHourMs},
    };
    for (const auto& c : cases) {
        auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, kIntervalMs);
        uint16_t sequence = 0;
        std::vector<qqos::NetworkMetricsRecord> feedback;
        auto receiveFor = [&](uint32_t startMs, uint32_t spanMs) {
            for (uint32_t nowMs = startMs; nowMs - startMs < spanMs; nowMs += kSpacingMs) {
                const uint32_t arrival100us = nowMs * 10;
                if (generator->OnPacketReceived(nowMs, kSsrc, ++sequence, kLength, arrival100us - 500, arrival100us, 0,
                                                true) == 1) {
                    ASSERT_EQ(generator->GetNetworkMetricFeedback(nowMs, feedback.emplace_back()), 0);
                }
            }
        };
        constexpr uint32_t kStartMs = 2 * kHourMs;
        receiveFor(kStartMs, 3 * kIntervalMs);
        feedback.clear();
        receiveFor(kStartMs + c.stepMs, 3 * kIntervalMs + kSpacingMs);

        EXPECT_GE(feedback.size(), 3U) << c.name << ": due every 100 ms";
        if (!feedback.empty()) {
            EXPECT_EQ(feedback.back().receiveRate, kRate) << c.name;
        }
        qqos::DestroyFeedbackGeneratorEx(generator);
    }
}

TEST(NetworkMetricFeedback, TakesSendTimesFromTheEndsOfTheirRange)
{
    auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, 100);
    // Against the first packet, two seem to have taken almost -2^31 units of 100 us, which makes the floor, and the
    // next ones almost 2^31.
    // The later ones are sent 10 ms after the floor's, and come 10 ms later.
    constexpr uint32_t kFloorArrival = 0;
    constexpr uint32_t kFloorSent = 0x7FFFFFFFU;
    constexpr uint32_t kQueuedArrival = 100;
    constexpr uint32_t kQueuedSent = 0x80000001U + kQueuedArrival;
    uint16_t sequence = 0;
    auto receive = [&](uint32_t sent, uint32_t arrival) {
        ++sequence;
        generator->OnPacketReceived(1000 + sequence, kSsrc, sequence, 1000, sent, arrival, 0, true);
    };
    for (const uint32_t sent : {0U, kFloorSent, kFloorSent})
        receive(sent, kFloorArrival);
    qqos::NetworkMetricsRecord metrics;
    ASSERT_EQ(generator->GetNetworkMetricFeedback(1100, metrics), 0);
    for (int i = 0; i < 32; ++i)
        receive(kQueuedSent, kQueuedArrival);

    ASSERT_EQ(generator->GetNetworkMetricFeedback(1200, metrics), 0);
    EXPECT_EQ(metrics.qdelay, 0xFFFFFFFEU);
    qqos::DestroyFeedbackGeneratorEx(generator);
}

} // namespace
