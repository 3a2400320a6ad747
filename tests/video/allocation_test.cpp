// Counts the heap allocations of this program, to show that steady sending and in-order receiving allocate nothing
// per packet.

#include "support/trace_capture.h"
#include "util/recycler.h"
#include "video/frame_unit_context.h"
#include "video/h264_depacketizer.h"
#include "video/recv_frame_manager.h"
#include "video/video_units.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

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
thread_local uint64_t allocatedBytes = 0;

} // namespace

#if QRTP_COUNT_ALLOCATIONS
void* operator new(size_t size)
{
    ++allocations;
    allocatedBytes += size;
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

struct NoOverhead : IFrameUnitContext {
    uint32_t GetPacketOverhead() const override { return 0; }
};

/// Fills a frame of FU-A sized fragments and drains it as pacing does.
void SendFrame(CVideoUnitPools& pools, uint32_t dataUnits, uint32_t fragments)
{
    auto frame = pools.GetFrameUnit();
    for (uint32_t i = 0; i < dataUnits; ++i) {
        CVideoDataUnit* dataUnit = frame->AddDataUnit();
        for (auto& fragment : dataUnit->AllocateFragments(fragments, 1140, pools, true))
            fragment->GetPayloadBlock()->AdvanceTopLevelWritePtr(1140);
        dataUnit->SetLastFragmentMarker(i + 1 == dataUnits);
    }
    frame->GetTotalPacketLength();
    CCmMessageBlock* payload = nullptr;
    FramePacketSendInfo info;
    uint32_t unsent = 0;
    while (frame->FrontPacket(payload, info, unsent))
        frame->PopFrontPacket();
}

TEST(VideoAllocations, NoneToSendAFrameFromWarmPools)
{
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    NoOverhead context;
    CVideoUnitPools pools(&context);
    SendFrame(pools, 4, 50);
    const uint64_t before = allocations;
    SendFrame(pools, 4, 50);
    EXPECT_EQ(allocations, before);
}

TEST(VideoAllocations, NoneForAFrameLargerThanThePoolsOnceTheRecyclerIsWarm)
{
    if (!QRTP_COUNT_ALLOCATIONS || !CCmRecycler::IsActive())
        GTEST_SKIP() << "allocations are not counted, or the recycler is off, under the sanitizers";
    NoOverhead context;
    CVideoUnitPools pools(&context);
    // 150 data units and 600 fragments: beyond the 100 and the 500 that the pools keep.
    SendFrame(pools, 150, 4);
    const uint64_t before = allocations;
    SendFrame(pools, 150, 4);
    EXPECT_EQ(allocations, before);
    EXPECT_GT(pools.FragmentCounters().allocated, 0u);
    EXPECT_GT(pools.DataUnitCounters().allocated, 0u);
}

TEST(VideoAllocations, NonePerPacketToFileAFrameInOrder)
{
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    // Within the holder pool, which keeps 127.
    constexpr uint16_t kPackets = 120;
    CRTPVideoRecvFrameManager manager([](RecvFramePtr&) {});
    uint16_t sequence = 60000;
    auto pushFrame = [&](uint32_t timestamp) {
        std::vector<RTPPacketPtr> packets;
        for (uint16_t i = 0; i < kPackets; ++i)
            packets.push_back(test::MakePacket(sequence++, timestamp, i + 1 == kPackets));
        const uint64_t before = allocations;
        for (RTPPacketPtr& packet : packets)
            manager.PushPacket(std::move(packet), 0);
        return allocations - before;
    };
    pushFrame(1);
    // The new frame's info is the only allocation; the holders and the frame come back from their pools.
    EXPECT_LE(pushFrame(2), 1u);
    EXPECT_EQ(manager.GetFramePopCount(FRAME_POP_COMPLETE), 2u);
}

TEST(VideoAllocations, AHostileStapACostsAboutItsOwnSize)
{
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    // 598 empty units and one of a single byte, in 1200 bytes.
    test::Bytes payload = {0x18};
    for (int i = 0; i < 598; ++i)
        payload.insert(payload.end(), {0x00, 0x00});
    payload.insert(payload.end(), {0x00, 0x01, 0x65});
    ASSERT_EQ(payload.size(), 1200u);
    FramePacketList frame;
    frame.emplace_back(new CVideoRecvFramePacket)->Take(test::MakePacket(1, 1, true, payload));
    CH264Depacketizer depacketizer;
    std::vector<size_t> lengths;
    depacketizer.SetUnitCallback([&lengths](CVideoUnit& unit, bool) { lengths.push_back(unit.GetLength()); });

    const uint64_t before = allocatedBytes;
    depacketizer.HandleRecvFrame(frame, FRAME_POP_COMPLETE);
    const uint64_t spent = allocatedBytes - before;
    depacketizer.FlushVideoUnits();
    EXPECT_EQ(lengths, std::vector<size_t>{1});
    // The descriptors of the split, not a buffer of the payload's size for each unit.
    EXPECT_LT(spent, 32u * 1024);
    RecordProperty("allocatedBytes", std::to_string(spent));
}

TEST(VideoAllocations, TheTraceOfAGappedFuARunCostsNoMoreThanItsLine)
{
    if (!QRTP_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the thread sanitizer";
    const test::CTraceCapture trace(kTraceVerbose);
    // A start and an end 60000 sequence numbers apart: a mark for every missing one would take 60 KB.
    FramePacketList frame;
    frame.emplace_back(new CVideoRecvFramePacket)->Take(test::MakePacket(100, 1, false, {0x7c, 0x85, 0x01}));
    frame.emplace_back(new CVideoRecvFramePacket)->Take(test::MakePacket(60100, 1, true, {0x7c, 0x45, 0x02}));
    CH264Depacketizer depacketizer;

    const uint64_t before = allocatedBytes;
    depacketizer.HandleRecvFrame(frame, FRAME_POP_COMPLETE);
    const uint64_t spent = allocatedBytes - before;
    const auto lines = trace.Texts("Fragment timeout");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("packets: [100, 60100]:[s000"), std::string::npos);
    EXPECT_LT(spent, 8u * 1024);
    RecordProperty("allocatedBytes", std::to_string(spent));
}

} // namespace
} // namespace qrtp
