// Counts the heap allocations of this program, to show that accounting a received packet makes none.

#include "monitor_test_support.h"
#include "rtcp/stats/stream_monitor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>

// The thread sanitizer's own operator new cannot be replaced.
#if defined(__SANITIZE_THREAD__)
#define QRTP_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRTP_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef QRTP_COUNT_ALLOCATIONS
#define QRTP_COUNT_ALLOCATIONS 1
#endif

namespace {

thread_local uint64_t allocations = 0;

} // namespace

#if QRTP_COUNT_ALLOCATIONS
void* operator new(size_t size)
{
    ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, size_t /*size*/) noexcept
{
    std::free(memory);
}
#endif

namespace qrtp {
namespace {

TEST(StatsAllocations, NoneToAccountAPacketInOrder)
{
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    test::CFakeStreams streams;
    const auto stats = streams.AddRemote(9);
    CStreamMonitor monitor("alloc");
    const std::array<uint8_t, 2> vids{1, 2};
    const std::array<uint32_t, 1> csrcs{77};
    auto receive = [&](uint16_t seq, uint32_t nowMs) {
        RTPPacketRecvInfo info;
        info.ssrc = 9;
        info.sequence = seq;
        info.rovaSequence = seq;
        info.rovaTimestamp = nowMs * 10;
        info.timestamp = nowMs * 90;
        info.clockRate = 90000;
        info.length = 1200;
        info.vids = vids;
        info.csrcs = csrcs;
        stats->NotifyRTPPacketRecv(info, nowMs, &monitor, false);
        monitor.NotifyRTPPacketRecv(info, nowMs, false, false);
    };
    receive(65530, 1000);
    monitor.NotifySRPacketRecv(9, {3, 0}, 90000, 1005, streams);

    const uint64_t before = allocations;
    for (uint32_t i = 1; i < 3000; ++i)
        receive(static_cast<uint16_t>(65530 + i), 1000 + i * 20);
    EXPECT_EQ(allocations - before, 0U);
}

} // namespace
} // namespace qrtp
