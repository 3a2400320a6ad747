/*
 * These tests check that the recycler hands freed memory out again and stays correct when one
 * thread allocates and another frees. The size passed when freeing matches the one requested.
 */
#include "util/recycler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qrtp::test {
namespace {

TEST(Recycler, GivesFreedMemoryBackToItsThreadAndLargeRequestsToTheHeap)
{
    void* small = CCmRecycler::Allocate(100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % alignof(std::max_align_t), 0U);
    CCmRecycler::Free(small, 100);
    // 120 bytes are served by the memory freed as 100, so both requests must fall into the same
    // size group. That holds only while recycling is active.
    void* again = CCmRecycler::Allocate(120);
    if (CCmRecycler::IsActive()) {
        EXPECT_EQ(again, small);
    }
    CCmRecycler::Free(again, 120);

    // One byte above the largest recycled size; filling it shows that the whole length is usable.
    void* large = CCmRecycler::Allocate(CCmRecycler::kMaxRecycledBytes + 1);
    std::memset(large, 0xA5, CCmRecycler::kMaxRecycledBytes + 1);
    CCmRecycler::Free(large, CCmRecycler::kMaxRecycledBytes + 1);
    CCmRecycler::Free(nullptr, 8);
}

TEST(Recycler, MemoryFreedOnOneThreadServesAnother)
{
    constexpr int kRounds = 200;
    constexpr size_t kBlocksPerRound = 100;
    std::mutex mutex;
    std::vector<std::pair<uint8_t*, size_t>> handedOver;
    // Declared after the mutex and the vector, so it is joined before they are destroyed, even
    // when a failed assertion returns early.
    std::jthread producer([&] {
        for (int round = 0; round < kRounds; ++round) {
            for (size_t i = 0; i < kBlocksPerRound; ++i) {
                // Sizes run from 16 at i = 0 to 16 + 3663 = 3679 at i = 99.
                const size_t bytes = 16 + (i * 37) % 4000;
                auto* memory = static_cast<uint8_t*>(CCmRecycler::Allocate(bytes));
                // The fill depends on the size, so a block that overlapped another still in use
                // would probably fail the check of its last byte.
                std::memset(memory, static_cast<int>(bytes & 0xFF), bytes);
                const std::scoped_lock lock(mutex);
                handedOver.emplace_back(memory, bytes);
            }
        }
    });
    size_t freed = 0;
    while (freed < kRounds * kBlocksPerRound) {
        std::vector<std::pair<uint8_t*, size_t>> batch;
        {
            const std::scoped_lock lock(mutex);
            // Swapping keeps the lock short; checking and freeing happen without it.
            batch.swap(handedOver);
        }
        for (const auto& [memory, bytes] : batch) {
            ASSERT_EQ(memory[bytes - 1], static_cast<uint8_t>(bytes & 0xFF));
            CCmRecycler::Free(memory, bytes);
        }
        freed += batch.size();
    }
}

} // namespace
} // namespace qrtp::test
