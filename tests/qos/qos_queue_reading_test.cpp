// The queuing delay of network-metric feedback against the queue that packets really met, on paths built from a small
// first-in first-out link: each packet leaves the link when the one before it has left and its own bytes have gone
// through, so the queue that each packet met is known.

#include "qos/qos_library.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kMediaId = 0x1234;
constexpr uint32_t kSecondId = 0x5678;
constexpr uint32_t kStrangerId = 0xBADC0DE;
/// Another sender's packets, which share the link but reach another receiver.
constexpr uint32_t kCrossId = 0xC0055;
constexpr uint32_t kFeedbackIntervalMs = 100;
/// Packets sent within this long of the first of them are sent together, as the frames of a pacer are.
constexpr double kGroupMs = 5;
/// The two clocks wrap soon after the start.
constexpr uint32_t kSenderClock100us = 0xFFFF0000U;
constexpr uint32_t kReceiverStartMs = 0xFFFFF000U;
constexpr double kPropagationMs = 50;

struct Send {
    double sentMs;
    uint32_t id;
    uint16_t sequence;
    uint32_t bytes;
};

struct Arrival {
    double atMs;
    double sentMs;
    uint32_t id;
    uint16_t sequence;
    uint32_t bytes;
    /// The queue that the first packet of this packet's group met; unknown for a packet that is not the sender's.
    double groupQueueMs = 0;
    bool genuine = true;
};

/// What the senders of one path send, in the order of their send times.
class Traffic {
public:
    /// One packet every `everyMs` in [fromMs, toMs); of every `skipEvery` packets the last is left out, when not 0.
    Traffic& Steady(uint32_t id, double fromMs, double toMs, double everyMs, uint32_t bytes, uint32_t skipEvery = 0)
    {
        uint32_t index = 0;
        for (double at = fromMs; at < toMs; at += everyMs)
            if (skipEvery == 0 || ++index % skipEvery != 0)
                Add(id, at, bytes);
        return *this;
    }
    /// In each of the gaps that Steady(..., skipEvery) leaves, a packet under another id.
    Traffic& InGaps(uint32_t id, double fromMs, double toMs, double everyMs, uint32_t bytes, uint32_t gapEvery)
    {
        uint32_t index = 0;
        for (double at = fromMs; at < toMs; at += everyMs)
            if (++index % gapEvery == 0)
                Add(id, at, bytes);
        return *this;
    }
    /// `perSecond` frames a second, each of `packets` packets sent at once.
    Traffic& Frames(uint32_t id, double fromMs, double toMs, double perSecond, uint32_t packets, uint32_t bytes)
    {
        for (double at = fromMs; at < toMs; at += 1000 / perSecond)
            for (uint32_t i = 0; i < packets; ++i)
                Add(id, at, bytes);
        return *this;
    }
    /// `count` packets at once, which stand in the link as a queue while the rest keeps to its rate.
    Traffic& Burst(uint32_t id, double atMs, uint32_t count, uint32_t bytes)
    {
        for (uint32_t i = 0; i < count; ++i)
            Add(id, atMs, bytes);
        return *this;
    }

    std::vector<Send> InSendOrder() const
    {
        std::vector<Send> sends = m_sends;
        std::stable_sort(sends.begin(), sends.end(), [](const Send& a, const Send& b) { return a.sentMs < b.sentMs; });
        // Each source numbers its packets in the order it sends them.
        std::vector<std::pair<uint32_t, uint16_t>> next;
        for (Send& send : sends) {
            auto found =
                std::find_if(next.begin(), next.end(), [&](const auto& entry) { return entry.first == send.id; });
            if (found == next.end())
                found = next.insert(next.end(), {send.id, uint16_t{0}});
            send.sequence = found->second++;
        }
        return sends;
    }

private:
    void Add(uint32_t id, double atMs, uint32_t bytes) { m_sends.push_back({atMs, id, 0, bytes}); }
    std::vector<Send> m_sends;
};

/// Until `narrowsAtMs`, if given, the link carries `bytesPerMs`; from then on `narrowedBytesPerMs`.
struct LinkRate {
    // NOLINTNEXTLINE(google-explicit-constructor): a link of one rate is given by its rate.
    LinkRate(double wide) : LinkRate(wide, std::numeric_limits<double>::infinity(), wide) {}
    LinkRate(double wide, double fromMs, double narrowed)
        : bytesPerMs(wide), narrowsAtMs(fromMs), narrowedBytesPerMs(narrowed)
    {}
    double At(double ms) const { return ms < narrowsAtMs ? bytesPerMs : narrowedBytesPerMs; }

    double bytesPerMs;
    double narrowsAtMs;
    double narrowedBytesPerMs;
};

/// A link of `rate` behind the propagation delay, whose queue drops a packet that would wait longer than
/// `maxQueueMs`.
std::vector<Arrival> ThroughFifo(const Traffic& traffic, LinkRate rate, double maxQueueMs = 1e9)
{
    std::vector<Arrival> arrivals;
    double departureMs = 0;
    double groupStartMs = -1e9;
    double groupQueueMs = 0;
    for (const Send& send : traffic.InSendOrder()) {
        const double startMs = std::max(send.sentMs, departureMs);
        if (startMs - send.sentMs > maxQueueMs)
            continue;
        departureMs = startMs + send.bytes / rate.At(startMs);
        if (send.sentMs > groupStartMs + kGroupMs) {
            groupStartMs = send.sentMs;
            groupQueueMs = startMs - send.sentMs;
        }
        arrivals.push_back(
            {departureMs + kPropagationMs, send.sentMs, send.id, send.sequence, send.bytes, groupQueueMs});
    }
    return arrivals;
}

constexpr double kWideLinkBytesPerMs = 1e6;
/// 600 kbit/s and 800 kbit/s.
constexpr double kNarrowBytesPerMs = 75;
constexpr double kMediumBytesPerMs = 100;
/// At 800 kbit/s, 1000 bytes every 10 ms keep the link busy and a queue where it stands.
constexpr double kSteadyEveryMs = 10;
constexpr uint32_t kPacketBytes = 1000;
constexpr double kQueueFromMs = 2000;

/// At the link's rate from the start, with a burst at 2 s that stands as a queue of `queueMs` from then on.
Traffic StandingQueue(double queueMs, double toMs)
{
    Traffic traffic;
    traffic.Steady(kMediaId, 0, toMs, kSteadyEveryMs, kPacketBytes)
        .Burst(kMediaId, kQueueFromMs, static_cast<uint32_t>(queueMs / kSteadyEveryMs), kPacketBytes);
    return traffic;
}

/// A standing queue of 150 ms that grows to 250 ms from 6 s to 7 s, under 10 % more than the link's rate: a queue
/// that moves after what comes at 5 s.
Traffic MovingQueue(double toMs)
{
    constexpr double kGrowsFromMs = 6000;
    constexpr double kGrowsToMs = 7000;
    constexpr double kMoreEveryMs = 100;
    Traffic traffic = StandingQueue(150, toMs);
    traffic.Steady(kMediaId, kGrowsFromMs, kGrowsToMs, kMoreEveryMs, kPacketBytes);
    return traffic;
}

/// The sender sends nothing for 0.7 s.
constexpr double kSilentFromMs = 7000;
constexpr double kSilentToMs = 7700;

/// A queue that grew as MovingQueue's, and then the sender's silence, in which the queue drains.
Traffic SilentAfterAGrowingQueue(double toMs)
{
    Traffic traffic = MovingQueue(kSilentFromMs);
    traffic.Steady(kMediaId, kSilentToMs, toMs, kSteadyEveryMs, kPacketBytes);
    return traffic;
}

/// What reaches this receiver: all but the other sender's packets.
std::vector<Arrival> WithoutCrossTraffic(std::vector<Arrival> arrivals)
{
    std::erase_if(arrivals, [](const Arrival& arrival) { return arrival.id == kCrossId; });
    return arrivals;
}

/// Each packet waits up to `maxMs` more, uniformly, and so they come out of order.
void Reorder(std::vector<Arrival>& arrivals, double maxMs, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> extra(0, maxMs);
    for (Arrival& arrival : arrivals)
        arrival.atMs += extra(random);
}

/// The packets sent at `everyMs` from `fromMs` on are lost; each comes again, with its first send time, `laterMs` on.
void ReplayLost(std::vector<Arrival>& arrivals, double fromMs, double everyMs, double laterMs)
{
    double next = fromMs;
    for (Arrival& arrival : arrivals) {
        if (arrival.sentMs < next || arrival.id != kMediaId)
            continue;
        arrival.atMs += laterMs;
        arrival.genuine = false; // it tells nothing of the queue now
        next += everyMs;
    }
}

/// One packet under `id`, at `atMs`, that claims a send time `offMs` later than the others of its arrival.
void Forge(std::vector<Arrival>& arrivals, uint32_t id, double atMs, double offMs)
{
    const auto near = std::find_if(arrivals.begin(), arrivals.end(), [&](const Arrival& a) { return a.atMs >= atMs; });
    const double oneWayMs = near->atMs - near->sentMs;
    const uint16_t sequence = id == near->id ? near->sequence : uint16_t{1};
    arrivals.push_back({atMs, atMs - oneWayMs + offMs, id, sequence, kPacketBytes + 1, 0, false});
}

/// A stranger's packets on a send clock of its own, far from the sender's: two that set its floor 3 s before
/// `atMs`, then two, sent 6 ms apart and `apartMs` apart in arrival from `atMs` on, that claim to have waited
/// `claimedMs` above it.
void StrangerClaims(std::vector<Arrival>& arrivals, double atMs, double apartMs, double claimedMs)
{
    constexpr double kOwnOneWayMs = 20'000;
    constexpr double kFloorBeforeMs = 3000;
    constexpr double kApartMs = 6;
    uint16_t sequence = 0;
    for (const double floorAtMs : {atMs - kFloorBeforeMs, atMs - kFloorBeforeMs + kApartMs})
        arrivals.push_back({floorAtMs, floorAtMs - kOwnOneWayMs, kStrangerId, sequence++, kPacketBytes + 1, 0, false});
    const double sentMs = atMs - kOwnOneWayMs - claimedMs;
    arrivals.push_back({atMs, sentMs, kStrangerId, sequence++, kPacketBytes + 1, 0, false});
    arrivals.push_back({atMs + apartMs, sentMs + kApartMs, kStrangerId, sequence, kPacketBytes + 1, 0, false});
}

struct Reading {
    double worstErrorMs = -1;
    double worstAtMs = 0;
    double readMs = 0;
    double trueMs = 0;
    size_t feedbacks = 0;
    std::vector<std::pair<double, double>> at; ///< The reading and the true queue at each of the times asked for.
};

/// Feeds the generator in arrival order and compares each feedback in [fromMs, toMs) with the queue that the first
/// packet met of the group of the latest packet that the sender sent and that came.
Reading Read(std::vector<Arrival> arrivals, double fromMs, double toMs, const std::vector<double>& atMs = {})
{
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
    auto* generator = qqos::CreateFeedbackGeneratorEx({}, true, kFeedbackIntervalMs);
    Reading reading;
    reading.at.resize(atMs.size(), {-1, -1});
    double latestSentMs = -1e9;
    double trueMs = 0;
    for (const Arrival& arrival : arrivals) {
        if (arrival.genuine && arrival.sentMs >= latestSentMs) {
            latestSentMs = arrival.sentMs;
            trueMs = arrival.groupQueueMs;
        }
        const auto elapsedMs = static_cast<uint32_t>(arrival.atMs);
        const uint32_t nowMs = kReceiverStartMs + elapsedMs;
        const uint32_t sent100us =
            kSenderClock100us + static_cast<uint32_t>(std::llround(std::floor(arrival.sentMs) * 10));
        if (generator->OnPacketReceived(nowMs, arrival.id, arrival.sequence, arrival.bytes, sent100us, nowMs * 10, 0,
                                        true) != 1)
            continue;
        qqos::NetworkMetricsRecord metrics;
        EXPECT_EQ(generator->GetNetworkMetricFeedback(nowMs, metrics), 0);
        const double readMs = metrics.qdelay / 10.0;
        for (size_t i = 0; i < atMs.size(); ++i)
            if (reading.at[i].first < 0 && elapsedMs >= atMs[i])
                reading.at[i] = {readMs, trueMs};
        if (elapsedMs < fromMs || elapsedMs >= toMs)
            continue;
        ++reading.feedbacks;
        if (std::abs(readMs - trueMs) > reading.worstErrorMs) {
            reading.worstErrorMs = std::abs(readMs - trueMs);
            reading.worstAtMs = elapsedMs;
            reading.readMs = readMs;
            reading.trueMs = trueMs;
        }
    }
    qqos::DestroyFeedbackGeneratorEx(generator);
    return reading;
}

struct ReadingCase {
    const char* name;
    std::function<std::vector<Arrival>(uint32_t seed)> path;
    double fromMs;
    double toMs;
    double toleranceMs;
    std::vector<double> atMs;       ///< Times whose readings are printed.
    std::vector<uint32_t> seeds{1}; ///< Of the random parts of the path.
};

const std::vector<uint32_t> kReorderingSeeds{1, 2, 3, 4, 5};

std::vector<uint32_t> EveryMsOfAFeedbackInterval()
{
    std::vector<uint32_t> offsets(kFeedbackIntervalMs);
    std::iota(offsets.begin(), offsets.end(), 0);
    return offsets;
}

// Every reading of each path lies within 20 ms of the queue that the first packet of the latest group met (under
// 25 ms where nothing queues); until the least delay of the last seconds is the queue itself.
TEST(QueueReading, FollowsTheQueueThatEachGroupMet)
{
    constexpr double kEndMs = 11'500;
    constexpr double kCheckFromMs = 3000;
    constexpr double kSecondFromMs = 4000;
    constexpr double kWideBytesPerMs = 500;
    constexpr double kNarrowsAtMs = 6000;
    constexpr double kNarrowedUntilMs = 8000;
    constexpr double kStrangerFromMs = 5000;
    constexpr double kStrangerApartMs = 10;
    const ReadingCase cases[] = {
        {"a standing queue of 150 ms",
         [](uint32_t) { return ThroughFifo(StandingQueue(150, kEndMs), kMediumBytesPerMs); },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
        {"frames of 800 kbit/s into a link of 600",
         [](uint32_t) {
             Traffic traffic;
             traffic.Frames(kMediaId, 0, 3200, 30, 3, 1111);
             return ThroughFifo(traffic, kNarrowBytesPerMs);
         },
         500,
         3200,
         20,
         {1500, 2100, 3000}},
        // Each frame takes 133 ms to pass, and so the queue grows by 75 ms between two feedbacks, and the audio
        // packets between two frames meet a queue that moves by half a frame.
        {"audio and frames of 2400 kbit/s into a link of 600 that holds 1 s",
         [](uint32_t) {
             Traffic traffic;
             traffic.Steady(kSecondId, 0, 3200, 20, 200).Frames(kMediaId, 0, 3200, 30, 9, 1111);
             return ThroughFifo(traffic, kNarrowBytesPerMs, 1000);
         },
         500,
         3200,
         40,
         {1000, 2000}},
        // The frames have passed without a queue for seconds, and the queue begins to grow by 1 s a second.
        {"frames of 1600 kbit/s through a link of 4000 that narrows to 800 and holds 1 s",
         [](uint32_t) {
             Traffic traffic;
             traffic.Frames(kMediaId, 0, kNarrowedUntilMs, 30, 6, 1111);
             return ThroughFifo(traffic, {kWideBytesPerMs, kNarrowsAtMs, kMediumBytesPerMs}, 1000);
         },
         kNarrowsAtMs,
         kNarrowedUntilMs,
         30,
         {kNarrowsAtMs + 200, kNarrowsAtMs + 500, kNarrowsAtMs + 1000}},
        {"a second source, 1 packet for every 4, starts during a standing queue of 600 ms",
         [](uint32_t) {
             Traffic traffic;
             traffic.Steady(kMediaId, 0, kSecondFromMs, kSteadyEveryMs, kPacketBytes)
                 .Steady(kMediaId, kSecondFromMs, kEndMs, kSteadyEveryMs, kPacketBytes, 5)
                 .InGaps(kSecondId, kSecondFromMs, kEndMs, kSteadyEveryMs, kPacketBytes, 5)
                 .Burst(kMediaId, kQueueFromMs, 60, kPacketBytes);
             return ThroughFifo(traffic, kMediumBytesPerMs);
         },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
        {"audio and frames reordered by 0 to 120 ms, without a queue",
         [](uint32_t seed) {
             Traffic traffic;
             traffic.Steady(kSecondId, 0, 20'000, 20, 200).Frames(kMediaId, 0, 20'000, 30, 3, 1000);
             auto arrivals = ThroughFifo(traffic, kWideLinkBytesPerMs);
             Reorder(arrivals, 120, seed);
             return arrivals;
         },
         2000,
         20'000,
         25,
         {},
         kReorderingSeeds},
        {"packets every 20 ms reordered by 0 to 120 ms, without a queue",
         [](uint32_t seed) {
             auto arrivals = ThroughFifo(Traffic().Steady(kMediaId, 0, 20'000, 20, 1000), kWideLinkBytesPerMs);
             Reorder(arrivals, 120, seed);
             return arrivals;
         },
         2000,
         20'000,
         25,
         {},
         kReorderingSeeds},
        {"one packet claims a send time 10 s late, during a queue that grows",
         [](uint32_t) {
             auto arrivals = ThroughFifo(MovingQueue(kEndMs), kMediumBytesPerMs);
             Forge(arrivals, kMediaId, 5000, 10'000);
             return arrivals;
         },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
        {"one packet claims a send time 10 s early, during a queue that grows",
         [](uint32_t) {
             auto arrivals = ThroughFifo(MovingQueue(kEndMs), kMediumBytesPerMs);
             Forge(arrivals, kMediaId, 5000, -10'000);
             return arrivals;
         },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
        {"a stranger's packet claims a send time 10 s late, during a queue that grows",
         [](uint32_t) {
             auto arrivals = ThroughFifo(MovingQueue(kEndMs), kMediumBytesPerMs);
             Forge(arrivals, kStrangerId, 5000, 10'000);
             return arrivals;
         },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
        // The packets after the silence meet no queue, while the groups before it show a queue that rose.
        {"the sender falls silent for 0.7 s after a queue that grew, and the queue drains",
         [](uint32_t) { return ThroughFifo(SilentAfterAGrowingQueue(kEndMs), kMediumBytesPerMs); },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
        // A stranger keeps a clock of its own, whose floor its first packet sets; while the sender is silent, it
        // claims that its next packet waited 3 s longer, which its send times allow as 3.6 s passed in between.
        {"a stranger's packet claims to have waited 3 s while the sender is silent",
         [](uint32_t) {
             constexpr double kStrangerOneWayMs = 8000;
             constexpr double kClaimedWaitMs = 3000;
             constexpr double kFirstMs = 4000;
             constexpr double kClaimAtMs = 7600;
             auto arrivals = ThroughFifo(SilentAfterAGrowingQueue(kEndMs), kMediumBytesPerMs);
             constexpr uint32_t kStrangerBytes = kPacketBytes + 1;
             arrivals.push_back({kFirstMs, kFirstMs - kStrangerOneWayMs, kStrangerId, 1, kStrangerBytes, 0, false});
             arrivals.push_back({kClaimAtMs, kClaimAtMs - kStrangerOneWayMs - kClaimedWaitMs, kStrangerId, 2,
                                 kStrangerBytes, 0, false});
             return arrivals;
         },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
        // Another sender's packets, which this receiver does not see, hold a queue of 300 ms in the link.
        {"the sender falls silent for 0.7 s while another's traffic holds a standing queue",
         [](uint32_t) {
             Traffic traffic;
             traffic.Steady(kMediaId, 0, kSilentFromMs, 2 * kSteadyEveryMs, kPacketBytes)
                 .Steady(kMediaId, kSilentToMs, kEndMs, 2 * kSteadyEveryMs, kPacketBytes)
                 .Steady(kCrossId, kSteadyEveryMs, kEndMs, 2 * kSteadyEveryMs, kPacketBytes)
                 .Steady(kCrossId, kSilentFromMs, kSilentToMs, 2 * kSteadyEveryMs, kPacketBytes)
                 .Burst(kCrossId, kQueueFromMs + 1, 30, kPacketBytes);
             return WithoutCrossTraffic(ThroughFifo(traffic, kMediumBytesPerMs));
         },
         kCheckFromMs,
         10'500, // before the floor of the first seconds, which met no queue, ages out
         20,
         {}},
        // The stranger cannot know when the next feedback falls due, so its two packets come at every ms of a
        // feedback interval, one path for each.
        {"a stranger's two packets on a clock of its own claim a queue of 1 s, while frames pass without one",
         [](uint32_t offsetMs) {
             auto arrivals = ThroughFifo(Traffic().Frames(kMediaId, 0, kEndMs, 30, 3, kPacketBytes), kMediumBytesPerMs);
             StrangerClaims(arrivals, kStrangerFromMs + offsetMs, kStrangerApartMs, 1000);
             return arrivals;
         },
         kCheckFromMs,
         kEndMs,
         20,
         {},
         EveryMsOfAFeedbackInterval()},
        {"lost packets come again 0.5 and 2 s later with their first send times, during a queue that grows",
         [](uint32_t) {
             auto arrivals = ThroughFifo(MovingQueue(kEndMs), kMediumBytesPerMs);
             ReplayLost(arrivals, 4000, 200, 2000);
             ReplayLost(arrivals, 4100, 200, 500);
             return arrivals;
         },
         kCheckFromMs,
         kEndMs,
         20,
         {}},
    };
    for (const ReadingCase& test : cases) {
        for (const uint32_t seed : test.seeds) {
            SCOPED_TRACE(test.name);
            SCOPED_TRACE(seed);
            const Reading reading = Read(test.path(seed), test.fromMs, test.toMs, test.atMs);
            std::printf("[figures] %s (seed %u): worst %.0f ms off at %.0f ms (read %.0f, queue %.0f) in %zu feedbacks",
                        test.name, seed, reading.worstErrorMs, reading.worstAtMs, reading.readMs, reading.trueMs,
                        reading.feedbacks);
            for (size_t i = 0; i < test.atMs.size(); ++i)
                std::printf("; at %.1f s read %.0f, queue %.0f", test.atMs[i] / 1000, reading.at[i].first,
                            reading.at[i].second);
            std::printf("\n");
            EXPECT_GT(reading.feedbacks, (test.toMs - test.fromMs) / kFeedbackIntervalMs / 2);
            EXPECT_LE(reading.worstErrorMs, test.toleranceMs);
        }
    }
}

} // namespace
