/*
 * Replaces the global operator new and delete with versions that count, and uses the count to
 * check that the RTX receiver and sender handle further packets without allocating. Each test
 * builds its packets first, makes the calls that may allocate, reads the counter, runs the
 * measured calls and compares. The counter covers the whole program, so nothing else may allocate
 * between the two reads.
 */
#include "fake_rtp.h"
#include "resilience/rtx_receiver.h"
#include "resilience/rtx_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QRTP_TEST_UNDER_TSAN 1
#endif
#elif defined(__SANITIZE_THREAD__)
#define QRTP_TEST_UNDER_TSAN 1
#endif

namespace {

std::atomic<size_t> g_allocations{0};

} // namespace

// Counts every allocation of this test program, so that a test can tell whether a call allocated. ThreadSanitizer
// brings its own operator new, which may not be replaced.
#ifndef QRTP_TEST_UNDER_TSAN
void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for 0 bytes, but operator new has to return a usable pointer or
    // throw, so a size of 0 asks for 1 byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

// The compiler may call this sized form instead, so it has to release malloc memory in the same
// way.
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
#endif

namespace rtx {
namespace {

constexpr uint32_t kSsrc = 0x7000;

TEST(RtxReceiverAllocations, FilesAReceivedPacketWithoutAllocating)
{
#ifdef QRTP_TEST_UNDER_TSAN
    GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
#endif
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t seq = 0; seq < 5000; ++seq) {
        // Of every ten numbers, 3 is dropped and 4 and 5 swap places: 0 1 2 5 4 6 7 8 9.
        if (seq % 10 != 3) // some loss, and some reordering
            packets.push_back(test::FakeRtp::Media(kSsrc, seq % 10 == 5 ? seq - 1 : seq % 10 == 4 ? seq + 1 : seq));
    }
    CRovaRtxReceiver receiver(
        nullptr, [](void*, std::span<const uint8_t>, uint32_t, bool) {},
        [](void*, std::span<const uint8_t> packet, RtpPacketInfo& info) { return test::FakeRtp::Parse(packet, info); },
        50, 10, 1000, 3000, 180'000, kRingNackGenerator);
    // The first packet of an SSRC creates its generator, so it goes in before the count is read.
    receiver.ReceivedRtpPacket(packets.front(), 0, kRecvOrdinary);

    const size_t before = g_allocations.load();
    for (size_t i = 1; i < packets.size(); ++i)
        receiver.ReceivedRtpPacket(packets[i], static_cast<uint32_t>(i), kRecvOrdinary);
    EXPECT_EQ(g_allocations.load() - before, 0u);
    // A new SSRC does allocate its generator.
    receiver.ReceivedRtpPacket(test::FakeRtp::Media(kSsrc + 1, 0), 6000, kRecvOrdinary);
    EXPECT_GT(g_allocations.load() - before, 0u);
}

TEST(RtxSenderAllocations, KeepsASentPacketWithoutAllocating)
{
#ifdef QRTP_TEST_UNDER_TSAN
    GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
#endif
    using Packet = std::vector<uint8_t>;
    // Made up front, because make_shared and a growing vector allocate.
    std::vector<std::shared_ptr<Packet>> packets;
    for (int i = 0; i < 10'000; ++i)
        packets.push_back(std::make_shared<Packet>(1000));
    RovaRtxSender<Packet> sender(
        nullptr, [](void*, Packet&) {}, 1000, 0);
    // Index 6 gives 6 and index 7 gives 8, so 7 is missing. The last index, 9999, gives 11427,
    // which does not wrap in 16 bits.
    const auto cache = [&](size_t index) {
        // A loss now and then leaves holes in the history.
        const auto seq = static_cast<uint16_t>(index + index / 7);
        sender.CacheOrigPacket(kSsrc, seq, packets[index], 1000, static_cast<uint32_t>(index * 5), 0, kMediaPacket);
    };
    for (size_t i = 0; i < 5000; ++i)
        cache(i);

    const size_t before = g_allocations.load();
    for (size_t i = 5000; i < packets.size(); ++i)
        cache(i);
    EXPECT_EQ(g_allocations.load() - before, 0u);
    EXPECT_EQ(sender.HistoryCount(), 1u);
}

} // namespace
} // namespace rtx
