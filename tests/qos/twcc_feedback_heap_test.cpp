// What a transport-wide feedback costs the sender, counted in the heap bytes that the estimator takes for it: the
// statuses that it keeps for matching are the bulk of them.

#include "qos/qos_library.h"
#include "twcc_test_feedback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

// The thread sanitizer's own operator new cannot be replaced.
#if defined(__SANITIZE_THREAD__)
#define QRTP_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRTP_COUNT_HEAP 0
#endif
#endif
#ifndef QRTP_COUNT_HEAP
#define QRTP_COUNT_HEAP 1
#endif

namespace {

/// Heap bytes asked for on this thread while counting; only the test thread counts.
thread_local bool g_counting = false;
thread_local size_t g_countedBytes = 0;

} // namespace

#if QRTP_COUNT_HEAP
namespace {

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
#endif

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

// Two services have sent 8310 packets, of which the first 8300 are reported, but for one long before in some cases. A
// feedback from just after that one, claiming 8192 packets received, the ten that wait among them, costs the second
// what the feedback of the ten alone costs the first.
TEST(TransportWideEstimator, AFeedbackClaimingThousandsOfPacketsTakesTheHeapOfThoseThatWaitOnly)
{
    if (!QRTP_COUNT_HEAP)
        GTEST_SKIP() << "the heap is not counted under the thread sanitizer";
    auto estimator = rovav2::GetBandwidthEstimatorEx();
    ASSERT_NE(estimator, nullptr);
    constexpr uint16_t kReported = 8300;
    constexpr uint16_t kWaiting = 10;
    constexpr uint16_t kNeverReported = 150;
    constexpr uint16_t kClaimed = 8192;
    constexpr uint64_t kReportedUs = 2'000'000;
    constexpr uint64_t kLaterUs = 3'000'000;
    /// The estimator's windows of delays and arrivals take memory in blocks, which arrivals at other times fill
    /// otherwise: a few of them, where a status kept for each claimed packet takes 8192 times its size.
    constexpr size_t kWindowBlocksBytes = 2048;
    uint32_t genuine = 0x7F000020;
    for (const bool oneNeverReported : {false, true}) {
        const uint32_t forged = genuine + 1;
        for (const uint32_t service : {genuine, forged}) {
            for (uint16_t sequence = 1; sequence <= kReported + kWaiting; ++sequence)
                estimator->OnPacketSent(service, 1'000'000 + sequence * 100U, 1000, sequence, kSsrc, sequence);
            std::vector<std::vector<uint8_t>> reports;
            if (oneNeverReported)
                reports = {qostest::ReceivedFeedback(1, kNeverReported - 1),
                           qostest::ReceivedFeedback(kNeverReported + 1, kReported - kNeverReported)};
            else
                reports = {qostest::ReceivedFeedback(1, kReported)};
            for (const auto& report : reports)
                ASSERT_TRUE(estimator->OnRtcpReceived(service, kReportedUs, report.data(),
                                                      static_cast<uint32_t>(report.size())));
        }
        const size_t genuineBytes =
            HeapBytesOf(*estimator, genuine, kLaterUs, qostest::ReceivedFeedback(kReported + 1, kWaiting));
        const size_t forgedBytes =
            HeapBytesOf(*estimator, forged, kLaterUs, qostest::ReceivedFeedback(kNeverReported + 1, kClaimed));
        EXPECT_EQ(estimator->GetSendStats(forged).packetsAcked, estimator->GetSendStats(genuine).packetsAcked);
        EXPECT_GT(genuineBytes, 0U);
        EXPECT_LE(forgedBytes, genuineBytes + kWindowBlocksBytes)
            << "heap bytes for 8192 claimed against the 10 that wait; one never reported: " << oneNeverReported;
        genuine += 2;
    }
}

} // namespace
