// Counts the heap allocations of this program, to show that pacing a packet out allocates nothing in the buckets,
// the buffer or the scheduler's tick.

#include "send/frame_smooth_send_buffer_video.h"
#include "send/smooth_send_scheduler.h"

#include "pacing_test_support.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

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
// Stays 1 unless a check above matched. The __has_feature call is nested in its own #if because a
// compiler without that macro could not parse it in a shared condition.
#define QRTP_COUNT_ALLOCATIONS 1
#endif

namespace {

// Kept per thread, so an allocation on another thread cannot disturb a count taken here.
thread_local uint64_t allocations = 0;

} // namespace

#if QRTP_COUNT_ALLOCATIONS
// Replaces the global operator for the whole program. The library's default array and nothrow
// forms forward to it, so they are counted too.
void* operator new(size_t size)
{
    ++allocations;
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

// Has to be replaced together with operator new, because the memory now comes from malloc and must
// go back through free.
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

/// Accepts every packet and keeps only a count.
class CCountingSink : public IFrameSendBufferSink {
public:
    uint32_t OnOutputData(CCmMessageBlock& /*payload*/, FramePacketSendInfo& /*info*/,
                          const CFrameUnit& /*frame*/) override
    {
        // A bare increment, so the sink adds no allocation of its own to the measured ticks.
        ++packets;
        return 0;
    }
    uint32_t OnFrameSent(uint32_t /*channelId*/) override { return 0; }
    uint32_t OnT0FrameDropped(uint32_t /*ssrc*/) override { return 0; }
    uint32_t OnMaxDelayReached(uint32_t /*ssrc*/) override { return 0; }
    void OnSendBufferStatus(uint32_t /*channelId*/, uint32_t /*bufferedBytes*/, uint32_t /*frameCount*/,
                            uint32_t /*maxBytes*/) override
    {}

    uint32_t packets = 0;
};

TEST(PacingAllocations, NoneToPacePacketsOutOfQueuedFrames)
{
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    const test::CVirtualTime time;
    auto context = std::make_shared<test::CFakePacingContext>();
    context->hasRtx = false;
    context->hasFec = false;
    auto group = std::make_shared<CTokenBucket>(6029312);
    auto session = std::make_shared<CTokenBucket>(320000);
    session->SetParentBucket(group);
    CCountingSink sink;
    CFrameSmoothSendBufferVideo buffer(&sink, false, "", context);
    buffer.SetTokenBucket(session);
    test::CFrameFactory frames;
    // All 200 packets are queued before the count is read, which keeps the allocations made for
    // input out of the measurement.
    for (uint32_t frame = 0; frame < 20; ++frame)
        buffer.InputData(frames.Make(test::FrameShape{.packets = 10, .packetBytes = 1200}));

    test::CVirtualTime::AdvanceMs(20);
    // One tick runs before the count is read, so allocations made just once on first use are left
    // out.
    buffer.OnTimerFromSmoothSender();
    const uint32_t warm = sink.packets;
    const uint64_t before = allocations;
    for (int tick = 0; tick < 20; ++tick) {
        test::CVirtualTime::AdvanceMs(20);
        buffer.OnTimerFromSmoothSender();
    }
    EXPECT_EQ(allocations, before);
    // Guards against an empty success: more than 100 packets must leave during the 20 measured
    // ticks.
    EXPECT_GT(sink.packets, warm + 100);
}

TEST(PacingAllocations, NoneForASchedulerTick)
{
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    CSmoothSendingScheduler scheduler(std::make_shared<CFecBandwidthProbingContext>());
    auto owner = std::make_shared<const int>(0);
    uint32_t calls = 0;
    for (uint32_t ssrc = 1; ssrc <= 4; ++ssrc)
        scheduler.RegisterStream(ssrc, owner, [&calls] { ++calls; });
    // Warms the scheduler up before the count is read, and is itself the first of the eleven ticks
    // counted below.
    scheduler.Tick();
    const uint64_t before = allocations;
    for (int tick = 0; tick < 10; ++tick)
        scheduler.Tick();
    EXPECT_EQ(allocations, before);
    // Four streams times eleven ticks: each callback ran on each tick, so the ticks did real work.
    EXPECT_EQ(calls, 44u);
}

} // namespace
} // namespace qrtp
