/*
 * Follows frame units, their data units and fragments from allocation out of CVideoUnitPools
 * through sending and back into the pools. A frame holds data units and a data unit holds
 * fragments; FrontPacket shows the next packet across both levels and PopFrontPacket removes it.
 * Fragments either have space of their own to write in or view an engine's block. The tests check
 * lengths, counts, block references and what is left after reuse. The pools point to a context
 * that supplies the packet overhead, so the context has to outlive them.
 */
#include "support/trace_capture.h"
#include "video/frame_unit_context.h"
#include "video/video_units.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qrtp {
namespace {

struct FixedOverhead : IFrameUnitContext {
    uint32_t GetPacketOverhead() const override { return overhead; }
    uint32_t overhead = 0;
};

struct FrameUnitFixture : ::testing::Test {
    /// Appends a data unit of `count` fragments with `payload` bytes each.
    CVideoDataUnit* AddDataUnit(CFrameUnit& frame, uint32_t count, uint32_t payload)
    {
        CVideoDataUnit* dataUnit = frame.AddDataUnit();
        dataUnit->SetMediaSize(count * payload);
        // A new fragment's payload is empty until its write pointer moves, and lengths follow from
        // that; the bytes themselves are left unset.
        for (auto& fragment : dataUnit->AllocateFragments(count, payload, pools, true))
            fragment->GetPayloadBlock()->AdvanceTopLevelWritePtr(payload);
        return dataUnit;
    }

    FixedOverhead context;
    CVideoUnitPools pools{&context};
};

TEST_F(FrameUnitFixture, PacketLengthAddsTheSessionOverheadOrADefault)
{
    // A 4-byte extension block with a 16-byte header and SRTP; then a 12-byte header alone.
    for (const auto& [overhead, expected] : {std::pair{36u, 1036u}, std::pair{16u, 1016u}}) {
        context.overhead = overhead;
        auto frame = pools.GetFrameUnit();
        AddDataUnit(*frame, 1, 1000);
        EXPECT_EQ(frame->GetFrontPacketLength(), expected);
    }
    auto orphan = pools.GetFragmentUnit();
    // Bound to no data unit, the fragment has no context to ask and falls back to 32 bytes of
    // overhead.
    orphan->Bind(nullptr, 1000, true);
    orphan->GetPayloadBlock()->AdvanceTopLevelWritePtr(1000);
    EXPECT_EQ(orphan->GetPacketLength(), 1032u);
}

TEST_F(FrameUnitFixture, HandsOutPacketsInOrderAcrossDataUnits)
{
    context.overhead = 12;
    auto frame = pools.GetFrameUnit();
    frame->SetStreamInfo(0x1234, 90000, 77);
    frame->MediaInfo().keyFrame = 1;
    frame->MediaInfo().did = 2;
    frame->MediaInfo().rtpTimestamp = 3000;
    AddDataUnit(*frame, 3, 100);
    // The marker goes on the last unit's last fragment, so the first three packets carry none.
    AddDataUnit(*frame, 1, 50)->SetLastFragmentMarker(1);
    frame->DataUnits()[0]->Fragments()[0]->SetStartFlag(1);
    // Media bytes are 3 * 100 + 50 = 350; with 12 bytes for each of four packets the frame comes
    // to 398.
    EXPECT_EQ(frame->GetTotalPacketLength(), 3 * 112u + 62u);
    EXPECT_EQ(frame->GetRemainingMediaLength(), 350u);

    std::vector<uint32_t> indexes;
    std::vector<bool> markers;
    CCmMessageBlock* payload = nullptr;
    FramePacketSendInfo info;
    uint32_t unsent = 0;
    while (frame->FrontPacket(payload, info, unsent)) {
        EXPECT_EQ(info.packetCount, 4u);
        EXPECT_EQ(info.ssrc, 0x1234u);
        EXPECT_EQ(info.clockRate, 90000u);
        EXPECT_EQ(info.enqueueTick, 77u);
        EXPECT_EQ(info.frameKind, FRAME_KIND_KEY);
        EXPECT_EQ(info.did, 2);
        EXPECT_EQ(info.startFlag, indexes.empty() ? 1 : 0);
        EXPECT_EQ(info.packetLength, payload->GetTopLevelLength() + 12);
        // The packet at the front still counts as unsent, so the numbers run 4, 3, 2, 1.
        EXPECT_EQ(unsent, 4 - indexes.size());
        indexes.push_back(info.packetIndex);
        markers.push_back(info.marker);
        frame->PopFrontPacket();
        if (indexes.size() == 1) {
            EXPECT_EQ(frame->GetRemainingPacketLength(), 2 * 112u + 62u);
            EXPECT_EQ(frame->GetTotalPacketLength(), 3 * 112u + 62u) << "the cached total stays";
        }
    }
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(markers, (std::vector<bool>{false, false, false, true}));
    EXPECT_TRUE(frame->IsEmpty());
    // Popping an empty frame changes nothing.
    frame->PopFrontPacket();
    EXPECT_TRUE(frame->IsEmpty());
    EXPECT_EQ(frame->GetFrontPacketLength(), 0u);

    frame->Reset();
    EXPECT_TRUE(frame->AddDataUnit() == nullptr) << "a reset unit belongs to no pools";
}

TEST_F(FrameUnitFixture, DataUnitsWithoutFragmentsAreSkipped)
{
    const test::CTraceCapture trace(kTraceWarning);
    auto frame = pools.GetFrameUnit();
    frame->AddDataUnit();
    frame->AddDataUnit();
    CCmMessageBlock* payload = nullptr;
    FramePacketSendInfo info;
    // Starts at 7 so that the zero below proves FrontPacket writes it even when it finds no
    // packet.
    uint32_t unsent = 7;
    EXPECT_FALSE(frame->FrontPacket(payload, info, unsent));
    EXPECT_EQ(unsent, 0u);
    EXPECT_TRUE(frame->IsEmpty());
    EXPECT_EQ(trace.Count("CFrameUnit::Front: a NAL contains 0 fragment!!!"), 2u);
    EXPECT_EQ(trace.Count("CFrameUnit::FrontPacket: no NAL is found!!!"), 1u);
}

TEST_F(FrameUnitFixture, FragmentsGoBackToThePoolAndKeepTheirBlocks)
{
    auto frame = pools.GetFrameUnit();
    CVideoDataUnit* dataUnit = frame->AddDataUnit();
    dataUnit->AllocateFragments(5, 1200, pools, true);
    // Kept to compare addresses alone; nothing is read through it.
    const CCmMessageBlock* kept = dataUnit->Fragments()[0]->GetPayloadBlock();
    dataUnit->AllocateFragments(2, 0, pools, false);
    EXPECT_EQ(dataUnit->Fragments().size(), 2u);
    // Three surplus fragments came back, and the two that the second round's fragments replaced.
    EXPECT_EQ(pools.FragmentCounters().enqueued, 5u);
    EXPECT_EQ(pools.FragmentCounters().allocated, 5u);

    dataUnit->AllocateFragments(5, 1000, pools, true);
    bool reused = false;
    // Which slot gets the old block depends on the pool's order, so the slots are searched. The
    // block was made for 1200 bytes and has room for 1000.
    for (const auto& fragment : dataUnit->Fragments())
        reused = reused || fragment->GetPayloadBlock() == kept;
    EXPECT_TRUE(reused) << "a kept block with room is rewound, not replaced";
    EXPECT_EQ(pools.FragmentCounters().allocated, 5u) << "steady use allocates no fragment";
}

TEST_F(FrameUnitFixture, EngineBlockIsUnchangedWhenItsFragmentIsReusedForFuA)
{
    auto engineBlock = CCmDataBlock::Create(1100);
    std::memset(engineBlock->GetBasePtr(), 0x5A, engineBlock->GetLength());
    {
        auto frame = pools.GetFrameUnit();
        CVideoDataUnit* dataUnit = frame->AddDataUnit();
        dataUnit->AllocateFragments(1, 0, pools, false);
        // 100 + 1000 ends exactly at the block's 1100 bytes.
        ASSERT_EQ(dataUnit->Fragments()[0]->SetPayload(engineBlock.get(), 1000, 100), QRTP_ERR_NOERR);
        EXPECT_EQ(dataUnit->Fragments()[0]->GetPayloadBlock()->GetTopLevelReadPtr(), engineBlock->GetBasePtr() + 100);
    }
    // The fragment now back in the pool last viewed the engine's block. Asking for space must give
    // it a block of its own, or the zeros written below would land in the engine's bytes.
    auto frame = pools.GetFrameUnit();
    CVideoDataUnit* dataUnit = frame->AddDataUnit();
    for (auto& fragment : dataUnit->AllocateFragments(1, 1000, pools, true)) {
        auto space = fragment->GetPayloadBlock()->Space();
        std::memset(space.data(), 0x00, space.size());
    }
    for (uint8_t byte : engineBlock->Bytes())
        ASSERT_EQ(byte, 0x5A);
}

TEST_F(FrameUnitFixture, AReturnedViewLetsTheEngineBlockGoAndShowsTheNextRecordAlone)
{
    auto first = CCmDataBlock::Create(1100);
    auto second = CCmDataBlock::Create(600);
    const CCmMessageBlock* view = nullptr;
    {
        auto frame = pools.GetFrameUnit();
        CFragmentUnit& fragment = *frame->AddDataUnit()->AllocateFragments(1, 0, pools, false).front();
        ASSERT_EQ(fragment.SetPayload(first.get(), 1000, 100), QRTP_ERR_NOERR);
        view = fragment.GetPayloadBlock();
        // One reference is first's, the other the view's.
        EXPECT_EQ(first->GetReference(), 2u);
    }
    EXPECT_EQ(first->GetReference(), 1u) << "the returned fragment still holds the engine's block";
    auto frame = pools.GetFrameUnit();
    CFragmentUnit& fragment = *frame->AddDataUnit()->AllocateFragments(1, 0, pools, false).front();
    // A second record in the same view has to replace block, length and start; a stale offset of
    // 100 would show in the read pointer.
    ASSERT_EQ(fragment.SetPayload(second.get(), 500, 20), QRTP_ERR_NOERR);
    EXPECT_EQ(fragment.GetPayloadBlock(), view) << "the pooled fragment keeps its view";
    EXPECT_EQ(fragment.GetPayloadBlock()->GetTopLevelReadPtr(), second->GetBasePtr() + 20);
    EXPECT_EQ(fragment.GetPayloadLength(), 500u);
    EXPECT_EQ(fragment.GetPayloadBlock()->GetDataBlock(), second.get());
}

TEST_F(FrameUnitFixture, SetPayloadRefusesMissingOrShortBlocks)
{
    auto fragment = pools.GetFragmentUnit();
    auto block = CCmDataBlock::Create(10);
    EXPECT_EQ(fragment->SetPayload(nullptr, 10), QRTP_ERR_NO_DATA_BLOCK);
    // 3 + 8 runs one byte past the block's 10, while 3 + 7 below fits exactly. A refused call
    // leaves the fragment without a payload.
    EXPECT_EQ(fragment->SetPayload(block.get(), 8, 3), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(fragment->GetPayloadBlock(), nullptr);
    EXPECT_EQ(fragment->SetPayload(block.get(), 7, 3), QRTP_ERR_NOERR);
    EXPECT_EQ(fragment->GetPayloadLength(), 7u);
}

TEST_F(FrameUnitFixture, ADataUnitTakesMoreFragmentsThanSixteenBitsCount)
{
    // A NAL unit of some 80 MB at 1140 bytes a fragment.
    constexpr uint32_t kCount = 70000;
    auto frame = pools.GetFrameUnit();
    CVideoDataUnit* dataUnit = frame->AddDataUnit();
    // A 16-bit count would show 70000 as 4464. Size 0 and false ask for no payload space, which
    // keeps the test cheap.
    EXPECT_EQ(dataUnit->AllocateFragments(kCount, 0, pools, false).size(), kCount);
    EXPECT_EQ(dataUnit->GetRemainingFragmentCount(), kCount);
    uint32_t highWater = 0;
    uint32_t unsent = 0;
    frame->GetPacketCount(highWater, unsent);
    EXPECT_EQ(unsent, kCount);
    EXPECT_EQ(highWater, kCount);
}

TEST_F(FrameUnitFixture, UnsentPacketCountFollowsEveryChangeOfTheDataUnits)
{
    const test::CTraceCapture trace(kTraceWarning);
    // Recounts from the data units, as a check independent of the number the frame reports.
    const auto countedAnew = [](const CFrameUnit& frame) {
        uint32_t unsent = 0;
        for (const auto& dataUnit : frame.DataUnits())
            unsent += dataUnit ? dataUnit->GetRemainingFragmentCount() : 0;
        return unsent;
    };
    for (int round = 0; round < 2; ++round) {
        auto frame = pools.GetFrameUnit();
        AddDataUnit(*frame, 5, 10)->AllocateFragments(2, 10, pools, true); // shrunk before sending
        frame->AddDataUnit();                                              // none at all
        AddDataUnit(*frame, 3, 10)->Fragments()[1].reset();                // an empty slot
        AddDataUnit(*frame, 1, 10);
        uint32_t highWater = 0;
        uint32_t unsent = 0;
        // 2 + 0 + 3 + 1: the emptied slot is still counted.
        EXPECT_EQ(frame->GetPacketCount(highWater, unsent), 6u);

        CCmMessageBlock* payload = nullptr;
        FramePacketSendInfo info;
        std::vector<uint32_t> counts;
        // expected is taken after the pop and before the next FrontPacket, since that call may
        // step over the empty slot. The fourth packet thus reports 3, and once it is popped 1 is
        // left, so five packets leave though packetCount says 6.
        for (uint32_t expected = countedAnew(*frame); frame->FrontPacket(payload, info, unsent);
             expected = countedAnew(*frame)) {
            EXPECT_EQ(unsent, expected);
            EXPECT_EQ(info.packetCount, 6u);
            counts.push_back(unsent);
            frame->PopFrontPacket();
        }
        EXPECT_EQ(counts, (std::vector<uint32_t>{6, 5, 4, 3, 1})) << "the empty slot counts until it is passed over";
        EXPECT_EQ(frame->GetPacketCount(highWater, unsent), 0u);
        EXPECT_EQ(highWater, 6u);
        // The frame goes back to its pool and comes out again for the second round, counting from nothing.
    }
}

TEST_F(FrameUnitFixture, ResetFrameUnitForgetsItsFrame)
{
    auto frame = pools.GetFrameUnit();
    frame->MediaInfo().keyFrame = 1;
    frame->SetStreamInfo(1, 2, 3);
    AddDataUnit(*frame, 2, 10);
    // Reading the total fills its cache, so the zero after reuse shows that the cache was cleared
    // too.
    EXPECT_NE(frame->GetTotalPacketLength(), 0u);
    // Serves for its address alone, to prove that the cleared values below belong to the reused
    // unit and not to a fresh one.
    CFrameUnit* raw = frame.get();
    frame.reset();
    auto again = pools.GetFrameUnit();
    ASSERT_EQ(again.get(), raw) << "the pool hands the same unit out again";
    EXPECT_FALSE(again->MediaInfo().IsKeyFrame());
    EXPECT_EQ(again->GetSSRC(), 0u);
    EXPECT_TRUE(again->IsEmpty());
    EXPECT_EQ(again->GetTotalPacketLength(), 0u);
    EXPECT_EQ(again->GetDidStats(), nullptr);
}

} // namespace
} // namespace qrtp
