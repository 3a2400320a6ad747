// Calls under SRTP through a narrow link, in each placement of the repairs against SRTP: the receive rate that each
// end reports must hold the repair packets that arrived, or the sender shrinks below the link and loses frames.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace call::scenario {
namespace {

constexpr uint32_t kNarrowBps = 600'000;

/// Each call's QoS groups under names of their own, so that no call's figures rest on another's.
std::string UniqueCallName()
{
    static std::atomic<uint32_t> calls{0};
    return " of call " + std::to_string(++calls);
}

constexpr uint32_t kSeeds[] = {1, 2, 3, 4, 5};

/// The seeds each case runs: kSeeds, or for a run by hand the range "first-last" in QRTP_CALL_SEEDS; one seed under a
/// sanitizer.
std::vector<uint32_t> Seeds()
{
    if (kSanitized)
        return {kSeeds[0]};
    unsigned first = 0;
    unsigned last = 0;
    const char* range = std::getenv("QRTP_CALL_SEEDS");
    if (range != nullptr && std::sscanf(range, "%u-%u", &first, &last) == 2 && first <= last) {
        std::vector<uint32_t> seeds(last - first + 1);
        std::iota(seeds.begin(), seeds.end(), first);
        return seeds;
    }
    return {std::begin(kSeeds), std::end(kSeeds)};
}
/// At 10 % loss: 97 % on the mean and 90 % in each call; the calls repeat to the frame. Every case holds them; the
/// lowest mean, 97.9 %, is the older interface's with transport-wide feedback at 25 ms and both repairs inside SRTP.
/// A receive rate without the repairs outside SRTP gave about half of the frames on the older interface, an audio
/// maximum that counted its codec's whole FEC and RTX additions held the older interface's video at its minimum (94 %
/// on the mean), and a cut below the members' minimums on one short, low receive rate overflowed the send buffers
/// for seconds (84.6 % in one call).
constexpr double kLeastMeanIntactAtLoss = 0.97;
constexpr double kLeastIntactAtLoss = 0.90;

/// Where FEC and retransmissions stand against SRTP.
struct RepairOrders {
    const char* name;
    qrtp::SrtpFecOrder fec;
    qrtp::SrtpRtxOrder rtx;
};
/// What the library sets when the host gives no order: FEC outside SRTP, retransmissions inside.
constexpr RepairOrders kLibraryDefaults{"Defaults", qrtp::SRTP_FEC_ORDER_SRTP_FIRST, qrtp::SRTP_RTX_ORDER_RTX_FIRST};
constexpr RepairOrders kBothOutside{"BothOutside", qrtp::SRTP_FEC_ORDER_SRTP_FIRST, qrtp::SRTP_RTX_ORDER_SRTP_FIRST};
constexpr RepairOrders kBothInside{"BothInside", qrtp::SRTP_FEC_ORDER_FEC_FIRST, qrtp::SRTP_RTX_ORDER_RTX_FIRST};

struct LinkCase {
    const char* name;
    uint32_t oneWayMs;
    double lossRatio;
};
constexpr LinkCase kLoss25{"Loss25ms", 25, 0.10};
constexpr LinkCase kLoss150{"Loss150ms", 150, 0.10};
constexpr LinkCase kClean150{"Clean150ms", 150, 0};

struct NarrowCase {
    LinkCase link;
    RepairOrders orders;
    bool freshApi;
    bool transportWide;
};

std::string CaseName(const NarrowCase& narrow)
{
    return std::string(narrow.link.name) + narrow.orders.name + (narrow.freshApi ? "Fresh" : "Older") +
           (narrow.transportWide ? "Twcc" : "");
}

class NarrowLink : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<NarrowCase> {};

// Five seeds of each case: the video must arrive whole, as it did while the repairs counted in the receive rate.
TEST_P(NarrowLink, KeepsTheVideoWholeInEveryRepairOrder)
{
    const NarrowCase& narrow = GetParam();
    const uint32_t callMs = CallMs(30'000, 10'000);
    std::vector<double> intact;
    for (const uint32_t seed : Seeds()) {
        CallConfig config;
        config.seed = seed;
        config.name = UniqueCallName();
        config.freshApi = narrow.freshApi;
        config.transportWide = narrow.transportWide;
        config.srtpFecOrder = narrow.orders.fec;
        config.srtpRtxOrder = narrow.orders.rtx;
        config.link.rateBps = kNarrowBps;
        config.link.delayMs = narrow.link.oneWayMs;
        config.link.lossRatio = narrow.link.lossRatio;
        CCall call(config);
        std::string error;
        ASSERT_TRUE(call.Start(error)) << error;
        const double wall = RunCall(call, callMs);
        const MediumResult video = call.Result(MEDIUM_VIDEO);
        Report(CaseName(narrow) + "/seed" + std::to_string(config.seed), MEDIUM_VIDEO, video, wall,
               callMs - kUncountedMs);
        ExpectNothingWrong(video.counts);
        intact.push_back(IntactShare(video.counts));
        call.Stop();
    }
    const double mean = std::accumulate(intact.begin(), intact.end(), 0.0) / static_cast<double>(intact.size());
    const double worst = *std::min_element(intact.begin(), intact.end());
    std::printf("[figures] %s video: intact %.2f%% on the mean, %.2f%% at worst\n", CaseName(narrow).c_str(),
                100 * mean, 100 * worst);
    if (kSanitized)
        return; // A short call is still finding its rate.
    if (narrow.link.lossRatio == 0) {
        EXPECT_EQ(worst, 1.0);
        return;
    }
    EXPECT_GE(mean, kLeastMeanIntactAtLoss);
    EXPECT_GE(worst, kLeastIntactAtLoss);
}

// Each link and each order of repairs, both interfaces and both kinds of feedback, in nine cases of five seeds.
constexpr NarrowCase kCoveringCases[] = {
    {kLoss25, kLibraryDefaults, false, false},  {kLoss25, kBothOutside, true, false},
    {kLoss25, kBothInside, false, false},       {kLoss150, kLibraryDefaults, true, true},
    {kLoss150, kBothOutside, false, false},     {kLoss150, kBothInside, true, false},
    {kClean150, kLibraryDefaults, false, true}, {kClean150, kBothOutside, true, true},
    {kClean150, kBothInside, false, false},     {kLoss25, kLibraryDefaults, false, true},
};

INSTANTIATE_TEST_SUITE_P(Covering, NarrowLink, ::testing::ValuesIn(kCoveringCases),
                         [](const auto& param) { return CaseName(param.param); });

/// Every combination, for a run by hand (--gtest_also_run_disabled_tests).
std::vector<NarrowCase> EveryCase()
{
    std::vector<NarrowCase> cases;
    for (const LinkCase& link : {kLoss25, kLoss150, kClean150})
        for (const RepairOrders& orders : {kLibraryDefaults, kBothOutside, kBothInside})
            for (const bool freshApi : {false, true})
                for (const bool transportWide : {false, true})
                    cases.push_back({link, orders, freshApi, transportWide});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DISABLED_Sweep, NarrowLink, ::testing::ValuesIn(EveryCase()),
                         [](const auto& param) { return CaseName(param.param); });

/// Counts the bytes that one end puts on the wire, with the IP and UDP headers.
class CWireMeter {
public:
    void Count(const WirePacket& packet) { m_bytes += packet.bytes.size() + kPacketOverheadBytes; }
    uint64_t Bytes() const { return m_bytes.load(); }

private:
    std::atomic<uint64_t> m_bytes{0};
};

class NarrowingLink : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {};

// A wide link that narrows to a fifth under loss, then widens: each sender follows it down within 3 s on the mean,
// and the video keeps most of its frames.
TEST_P(NarrowingLink, TheSenderFollowsItDownAndTheVideoKeepsItsFrames)
{
    constexpr uint32_t kWideBps = 4'000'000;
    constexpr uint32_t kNarrowedBps = 800'000;
    constexpr uint32_t kNarrowFromMs = 20'000;
    constexpr uint32_t kWideAgainMs = 40'000;
    constexpr uint32_t kCallMs = 60'000;
    /// The sending rate is read over windows this long.
    constexpr uint32_t kWindowMs = 500;
    /// Both directions' video frames over the five seeds, on the older and the fresh interface: 17 and 78 today, 105
    /// and 140 while the queuing delay was read over single packets, 226 on the fresh one while a session at a maximum
    /// that crept with its own repair shares was still probed with retransmitted copies, and 480 and 350 while the
    /// groups from before the queue began to grow held the reading down. A receive rate without the repairs outside
    /// SRTP lost 1400 to 2700.
    constexpr std::array<uint64_t, 2> kMostFramesLost{105, 140};
    /// How soon each sender comes under the narrow rate, on the mean: 1.4 s on the older interface and 2.1 s on the
    /// fresh one today, 2.7 and 2.85 s while the reading was held down; read at kWindowMs.
    constexpr double kMostMeanFollowMs = 2500;
    std::vector<double> followMs;
    uint64_t framesLost = 0;
    for (const uint32_t seed : Seeds()) {
        CallConfig config;
        config.seed = seed;
        config.name = UniqueCallName();
        config.freshApi = GetParam();
        config.srtpFecOrder = kLibraryDefaults.fec;
        config.srtpRtxOrder = kLibraryDefaults.rtx;
        config.link.rateBps = kWideBps;
        config.link.lossRatio = 0.05;
        config.link.delayMs = kOneWayDelayMs;
        LinkProfile narrowed = config.link;
        narrowed.rateBps = kNarrowedBps;
        config.linkChanges = {{kNarrowFromMs, narrowed}, {kWideAgainMs, config.link}};
        CCall call(config);
        std::array<CWireMeter, 2> meters;
        call.A().SetSendTap([&meters](const WirePacket& packet) { meters[0].Count(packet); });
        call.B().SetSendTap([&meters](const WirePacket& packet) { meters[1].Count(packet); });
        std::string error;
        ASSERT_TRUE(call.Start(error)) << error;
        std::array<uint64_t, 2> windowStart{};
        std::array<std::optional<uint32_t>, 2> under;
        const uint32_t callMs = CallMs(kCallMs, kWideAgainMs);
        const double wall = RunCall(call, callMs, kUncountedMs, [&](uint32_t elapsed) {
            if (elapsed < kNarrowFromMs || elapsed % kWindowMs != 0)
                return;
            for (size_t way = 0; way < 2; ++way) {
                const uint64_t bytes = meters[way].Bytes();
                const uint64_t bits = (bytes - std::exchange(windowStart[way], bytes)) * 8;
                if (elapsed > kNarrowFromMs && !under[way] && bits * 1000 / kWindowMs < kNarrowedBps)
                    under[way] = elapsed - kNarrowFromMs;
            }
        });
        const MediumResult video = call.Result(MEDIUM_VIDEO);
        Report("narrowing/" + std::string(GetParam() ? "fresh" : "older") + "/seed" + std::to_string(config.seed),
               MEDIUM_VIDEO, video, wall, callMs - kUncountedMs);
        ExpectNothingWrong(video.counts);
        framesLost += video.counts.sent - video.counts.intact;
        for (const auto& way : under)
            followMs.push_back(way.value_or(kWideAgainMs - kNarrowFromMs));
        call.Stop();
    }
    const double meanFollowMs =
        std::accumulate(followMs.begin(), followMs.end(), 0.0) / static_cast<double>(followMs.size());
    std::printf("[figures] narrowing/%s: under %u kbit/s %.0f ms after the link narrowed on the mean, at worst "
                "%.0f ms; %llu video frames lost\n",
                GetParam() ? "fresh" : "older", kNarrowedBps / 1000, meanFollowMs,
                *std::max_element(followMs.begin(), followMs.end()), static_cast<unsigned long long>(framesLost));
    if (kSanitized)
        return;
    EXPECT_LT(framesLost, kMostFramesLost[GetParam() ? 1 : 0]);
    EXPECT_LT(meanFollowMs, kMostMeanFollowMs);
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, NarrowingLink, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Fresh" : "Older"; });

} // namespace
} // namespace call::scenario
