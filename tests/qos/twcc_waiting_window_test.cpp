// What a transport-wide feedback costs the sender: only the statuses of the packets that still wait for a report are
// kept past their deltas, however many a message claims.

#include "bandwidth_estimator.h"
#include "twcc_format.h"
#include "twcc_test_feedback.h"

#include <gtest/gtest.h>

#include <vector>

namespace qqos {
namespace {

constexpr uint32_t kSsrc = 0x1234;
/// One small delta of ReceivedFeedback: 1 ms in units of 250 us.
constexpr uint8_t kDelta = 4;

using qostest::ReceivedFeedback;

TEST(TwccParse, KeepsTheStatusesOfTheWindowOnlyAndReadsTheArrivalsOfTheRest)
{
    const std::vector<uint8_t> feedback = ReceivedFeedback(65530, 20);
    struct Case {
        twcc::StatusFilter kept;
        std::vector<uint16_t> sequences;
    };
    const auto even = [](uint16_t sequence) { return sequence % 2 == 0; };
    const std::vector<Case> cases = {
        {{{65534, 4}, {}}, {65534, 65535, 0, 1}}, // across the wrap
        {{{65520, 12}, {}}, {65530, 65531}},      // the window begins before the message
        {{{20, 100}, {}}, {}},                    // and after it
        {{{65530, 0}, {}}, {}},
        {{{65534, 5}, even}, {65534, 0, 2}}, // those of the window that wait
    };
    for (const Case& c : cases) {
        const auto parsed = twcc::Parse(feedback, c.kept);
        ASSERT_TRUE(parsed);
        std::vector<uint16_t> sequences;
        for (const twcc::PacketStatus& status : parsed->packets) {
            sequences.push_back(status.sequence);
            EXPECT_TRUE(status.received);
            EXPECT_EQ(status.arrivalUs, (static_cast<uint16_t>(status.sequence - 65530) + 1) * kDelta * 250);
        }
        EXPECT_EQ(sequences, c.sequences) << c.kept.window.first << " + " << c.kept.window.size;
    }
    const std::vector<uint8_t> truncated(feedback.begin(), feedback.end() - 8);
    EXPECT_FALSE(twcc::Parse(truncated, {})) << "deltas are read even where no status is kept";
}

// 8192 received statuses claimed while ten packets wait: the ten are read and matched, not the 8192.
TEST(TransportWideEstimator, AFeedbackCostsOnlyThePacketsThatWaitForAReport)
{
    CBandwidthEstimator& estimator = *CBandwidthEstimator::Instance();
    constexpr uint32_t kService = 0x7F000010;
    auto send = [&](uint16_t first, uint16_t count) {
        for (uint16_t sequence = first; sequence != static_cast<uint16_t>(first + count); ++sequence)
            estimator.OnPacketSent(kService, 1'000'000 + sequence * 1000U, 1000, sequence, kSsrc, sequence);
    };
    send(1, 100);
    EXPECT_EQ(estimator.WaitingWindow(kService).size, 100U);
    const std::vector<uint8_t> report = ReceivedFeedback(1, 100);
    ASSERT_TRUE(estimator.OnRtcpReceived(kService, 2'000'000, report.data(), static_cast<uint32_t>(report.size())));
    EXPECT_EQ(estimator.GetSendStats(kService).packetsAcked, 100U);
    EXPECT_EQ(estimator.WaitingWindow(kService).size, 0U) << "all reported";

    send(101, 10);
    const std::vector<uint8_t> forged = ReceivedFeedback(1, 8192);
    const twcc::SequenceWindow waiting = estimator.WaitingWindow(kService);
    EXPECT_EQ(waiting.first, 101);
    const auto parsed = twcc::Parse(forged, {waiting, {}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->packets.size(), 10U) << "statuses kept for matching";
    ASSERT_TRUE(estimator.OnRtcpReceived(kService, 3'000'000, forged.data(), static_cast<uint32_t>(forged.size())));
    EXPECT_EQ(estimator.GetSendStats(kService).packetsAcked, 110U);
    estimator.DropService(kService);
}

// The window runs from the oldest packet that waits, wherever the reports left it, and never past the history.
TEST(TransportWideEstimator, TheWaitingWindowFollowsSendsAndReports)
{
    CBandwidthEstimator& estimator = *CBandwidthEstimator::Instance();
    constexpr uint32_t kService = 0x7F000011;
    for (uint32_t i = 0; i < 3 * CBandwidthEstimator::kHistorySize; ++i) {
        const auto sequence = static_cast<uint16_t>(65000 + i);
        estimator.OnPacketSent(kService, 1'000'000 + i * 100ULL, 1000, sequence, kSsrc, sequence);
    }
    twcc::SequenceWindow waiting = estimator.WaitingWindow(kService);
    EXPECT_EQ(waiting.size, CBandwidthEstimator::kHistorySize);
    EXPECT_EQ(waiting.first, static_cast<uint16_t>(65000 + 2 * CBandwidthEstimator::kHistorySize));

    // The oldest half is reported but for one packet in the middle of it, which the window then starts from.
    const uint16_t first = waiting.first;
    const std::vector<uint8_t> allButOne = ReceivedFeedback(first, 1000);
    ASSERT_TRUE(
        estimator.OnRtcpReceived(kService, 2'000'000, allButOne.data(), static_cast<uint32_t>(allButOne.size())));
    const std::vector<uint8_t> rest = ReceivedFeedback(static_cast<uint16_t>(first + 1001), 3000);
    ASSERT_TRUE(estimator.OnRtcpReceived(kService, 2'000'000, rest.data(), static_cast<uint32_t>(rest.size())));
    waiting = estimator.WaitingWindow(kService);
    EXPECT_EQ(waiting.first, static_cast<uint16_t>(first + 1000));
    EXPECT_EQ(waiting.size, CBandwidthEstimator::kHistorySize - 1000);
    const std::vector<uint8_t> half = ReceivedFeedback(first, CBandwidthEstimator::kHistorySize / 2);
    ASSERT_TRUE(estimator.OnRtcpReceived(kService, 2'000'000, half.data(), static_cast<uint32_t>(half.size())));
    EXPECT_EQ(estimator.WaitingWindow(kService).first,
              static_cast<uint16_t>(first + CBandwidthEstimator::kHistorySize / 2));

    // A packet sent late, under an older number, waits too.
    const auto late = static_cast<uint16_t>(first + 10);
    estimator.OnPacketSent(kService, 9'000'000, 1000, late, kSsrc, late);
    EXPECT_EQ(estimator.WaitingWindow(kService).first, late);
    estimator.DropService(kService);
}

} // namespace
} // namespace qqos
