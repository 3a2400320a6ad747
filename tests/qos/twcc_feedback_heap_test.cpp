// What a transport-wide feedback costs the sender, counted in the heap bytes that the estimator takes for it: the
// statuses that it keeps for matching are the bulk of them.

#include "qos/qos_library.h"
#include "twcc_test_feedback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace {

/// Heap bytes asked for on this thread while counting; only the test thread counts.
thread_local bool g_counting = false;
thread_local size_t g_countedBytes = 0;

void* Allocate(size_t size) noexcept
{
    if (g_counting)
        g_countedBytes += size;
    return std::malloc(size == 0 ? 1 : size); // NOLINT(cppcoreguidelines-no-malloc)
}

} // namespace

// The whole program's heap goes through these while this file is linked in; they count, and otherwise pass through.
void* operator new(size_t size)
{
    if (void* block = Allocate(size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t& /*unused*/) noexcept
{
    return Allocate(size);
}
// NOLINTBEGIN(cppcoreguidelines-no-malloc)
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t /*unused*/) noexcept
{
    std::free(block);
}
void operator delete[](void* block, size_t /*unused*/) noexcept
{
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t& /*unused*/) noexcept
{
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t& /*unused*/) noexcept
{
    std::free(block);
}
// NOLINTEND(cppcoreguidelines-no-malloc)

namespace {

constexpr uint32_t kSsrc = 0x1234;

/// The heap bytes that the estimator takes to read `feedback`.
size_t HeapBytesOf(rovav2::BandwidthEstimator& estimator, uint32_t service, uint64_t nowUs,
                   const std::vector<uint8_t>& feedback)
{
    g_countedBytes = 0;
    g_counting = true;
    const bool wellFormed =
        estimator.OnRtcpReceived(service, nowUs, feedback.data(), static_cast<uint32_t>(feedback.size()));
    g_counting = false;
    EXPECT_TRUE(wellFormed);
    return g_countedBytes;
}

// Two services have sent 110 packets, of which the first 100 are reported. A feedback that claims 8192 packets
// received, the ten that wait among them, costs the second what the feedback of the ten alone costs the first.
TEST(TransportWideEstimator, AFeedbackClaimingThousandsOfPacketsTakesTheHeapOfThoseThatWaitOnly)
{
    auto estimator = rovav2::GetBandwidthEstimatorEx();
    ASSERT_NE(estimator, nullptr);
    constexpr uint32_t kGenuine = 0x7F000020;
    constexpr uint32_t kForged = 0x7F000021;
    constexpr uint16_t kReported = 100;
    constexpr uint16_t kWaiting = 10;
    constexpr uint16_t kClaimed = 8192;
    constexpr uint64_t kReportedUs = 2'000'000;
    constexpr uint64_t kLaterUs = 3'000'000;
    for (const uint32_t service : {kGenuine, kForged}) {
        for (uint16_t sequence = 1; sequence <= kReported + kWaiting; ++sequence)
            estimator->OnPacketSent(service, 1'000'000 + sequence * 1000U, 1000, sequence, kSsrc, sequence);
        const std::vector<uint8_t> report = qostest::ReceivedFeedback(1, kReported);
        ASSERT_TRUE(
            estimator->OnRtcpReceived(service, kReportedUs, report.data(), static_cast<uint32_t>(report.size())));
    }
    const size_t genuine =
        HeapBytesOf(*estimator, kGenuine, kLaterUs, qostest::ReceivedFeedback(kReported + 1, kWaiting));
    const size_t forged = HeapBytesOf(*estimator, kForged, kLaterUs, qostest::ReceivedFeedback(1, kClaimed));
    EXPECT_EQ(estimator->GetSendStats(kForged).packetsAcked, estimator->GetSendStats(kGenuine).packetsAcked);
    EXPECT_EQ(estimator->GetSendStats(kForged).packetsAcked, uint32_t{kReported + kWaiting});
    EXPECT_GT(genuine, 0U);
    EXPECT_LE(forged, genuine) << "heap bytes for 8192 claimed against the 10 that wait";
}

} // namespace
