// Counts the heap allocations of this program, to show which packet operations make none.

#include "qrtp/rtp_packet.h"
#include "qrtp/rtp_packet_lazy.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <atomic>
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

// One counter for each thread: allocations that other threads make during the test do not disturb
// it, and it needs no atomic.
thread_local uint64_t allocations = 0;

} // namespace

#if QRTP_COUNT_ALLOCATIONS
void* operator new(size_t size)
{
    // The default array form of new calls this one, so arrays are counted too.
    ++allocations;
    // new must not return null, even for size 0, while malloc(0) may; hence the 1.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    // Must match the replaced new, whose memory comes from malloc.
    std::free(memory);
}

void operator delete(void* memory, size_t /*size*/) noexcept
{
    std::free(memory);
}
#endif

namespace qrtp {
namespace {

TEST(PacketAllocations, NoneToBindAViewOrFindAnElement)
{
    // Without the counting operator the counter would stay at 0 and the test would prove nothing.
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    // 0x91 announces an extension and one CSRC. The extension's two words hold element 1 (10 aa),
    // element 2 (21 bb cc) and three bytes of padding; five payload bytes follow.
    test::Bytes packet = test::FromHex("91e00001 00000002 00000003 00000004 bede0002 10aa21bbcc000000 0102030405");
    const auto block = CCmMessageBlock::CopyOf(packet);
    CRTPPacket parsed;
    ASSERT_EQ(parsed.Unpack(*block), QRTP_ERR_NOERR);

    // Read after the block and the parsed packet are set up, as those may allocate.
    const uint64_t before = allocations;
    CRTPPacketLazy view;
    ASSERT_EQ(view.Bind(packet.data(), static_cast<uint32_t>(packet.size())), QRTP_ERR_NOERR);
    ASSERT_EQ(view.Bind(*block), QRTP_ERR_NOERR);
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    EXPECT_EQ(view.GetExtensionElement(2, data, length), QRTP_ERR_NOERR);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(view.GetPayloadLength(), 5u);
    EXPECT_EQ(view.GetCSRC(0), 4u);
    EXPECT_EQ(parsed.GetExtensionElement(1, data, length), QRTP_ERR_NOERR);
    const CRTPPacket empty;
    EXPECT_FALSE(empty.IsValid());
    EXPECT_EQ(allocations, before);
}

} // namespace
} // namespace qrtp
