/*
 * Checks how a holder takes over a media record: which bytes it shares with the source's data
 * block, which it copies, and which fields it takes. RecordOver builds a source that merely points
 * at its bytes, and CountingBlock builds a block whose bytes equal their offsets, so an expected
 * value also tells where it was read. The tests copy such a source into a holder, often let the
 * source go, and then read content, vids and reference counts back through Record().
 */
#include "base/media_data_holder.h"
#include "support/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qrtp::test {
namespace {

MediaDataRecord RecordOver(const uint8_t* data, uint32_t size, CCmDataBlock* block = nullptr)
{
    MediaDataRecord record;
    record.data = data;
    record.size = size;
    record.dataBlock = block;
    return record;
}

CCmDataBlockPtr CountingBlock(uint32_t size)
{
    // The temporary from CountingBytes dies at the end of this statement, so the block must have
    // its own copy of the bytes.
    return CCmDataBlock::Create(size, CountingBytes(size, 0).data());
}

TEST(MediaDataHolder, ContentInTheMiddleOfABlockIsSharedAndOutlivesTheSource)
{
    CMediaDataHolder holder;
    {
        const auto block = CountingBlock(100);
        const Bytes vids{7, 9};
        auto source = RecordOver(block->GetBasePtr() + 40, 3, block.get());
        source.vidCount = 2;
        source.vidArray = vids.data();
        CopyTo(source, holder);
        EXPECT_EQ(holder.Record().dataBlock, block.get());
    }
    // The local block pointer and the vid bytes are gone here, so the holder needs its own
    // reference to the block and its own copy of the vids.
    EXPECT_EQ(ToBytes(holder.Record().Content()), (Bytes{40, 41, 42}));
    EXPECT_EQ(ToBytes(holder.Record().Vids()), (Bytes{7, 9}));
    EXPECT_EQ(holder.Record().dataBlock->GetReference(), 1U);
}

TEST(MediaDataHolder, BorrowedContentIsCopiedWithSpareRoomAndReplacesTheOldBlock)
{
    const auto oldBlock = CountingBlock(8);
    CMediaDataHolder holder(RecordOver(oldBlock->GetBasePtr(), 8, oldBlock.get()));
    {
        const Bytes content{1, 2, 3};
        CopyTo(RecordOver(content.data(), 3), holder);
    }
    EXPECT_EQ(ToBytes(holder.Record().Content()), (Bytes{1, 2, 3}));
    EXPECT_EQ(holder.Record().data, holder.Record().dataBlock->GetBasePtr());
    // The 3 content bytes plus 64 spare ones make 67.
    EXPECT_EQ(holder.Record().dataBlock->GetCapacity(), 67U);
    EXPECT_EQ(oldBlock->GetReference(), 1U);
}

TEST(MediaDataHolder, NeverClaimsBytesBeyondItsBlock)
{
    // In this block of 4 bytes, offset 2 plus size 2 just fits. Size 6 does not, so the bytes then
    // come from the record's pointer, or there are none if that is null.
    const auto block = CountingBlock(4);
    const Bytes elsewhere = CountingBytes(6, 50);
    const struct {
        const char* name;
        MediaDataRecord source;
        Bytes expected;
    } cases[] = {
        {"up to the block's last byte", RecordOver(block->GetBasePtr() + 2, 2, block.get()), {2, 3}},
        {"named by the block alone", RecordOver(nullptr, 3, block.get()), {0, 1, 2}},
        {"too long for the block", RecordOver(elsewhere.data(), 6, block.get()), elsewhere},
        {"too long and no pointer", RecordOver(nullptr, 6, block.get()), {}},
        {"neither block nor pointer", RecordOver(nullptr, 6), {}},
    };
    for (const auto& [name, source, expected] : cases)
        EXPECT_EQ(ToBytes(CMediaDataHolder(source).Record().Content()), expected) << name;
}

TEST(MediaDataHolder, CopyFieldsToCopiesClearsAndKeepsTheRightBytes)
{
    // The offsets below are inclusive and bound to the record's memory layout, so moving a field
    // means changing the table. The loop does not check offsets that the table leaves out.
    enum class Fate { Copied, Cleared, Kept };
    const struct {
        size_t first;
        size_t last;
        Fate fate;
    } ranges[] = {
        {0, 11, Fate::Copied},    {12, 12, Fate::Cleared},  {16, 20, Fate::Copied},   {24, 27, Fate::Kept},
        {32, 47, Fate::Kept},     {48, 52, Fate::Cleared},  {56, 63, Fate::Cleared},  {80, 83, Fate::Kept},
        {88, 103, Fate::Kept},    {104, 112, Fate::Copied}, {113, 115, Fate::Kept},   {116, 126, Fate::Copied},
        {128, 131, Fate::Copied}, {132, 132, Fate::Kept},   {133, 146, Fate::Copied}, {148, 156, Fate::Copied},
        {160, 163, Fate::Copied},
    };
    // The flags can only be 0 or 1, so the three fates are told apart in two runs.
    for (const uint8_t sourceByte : {0, 1}) {
        const uint8_t targetByte = 1 - sourceByte;
        MediaDataRecord source;
        CMediaDataHolder target;
        std::memset(static_cast<void*>(&source), sourceByte, sizeof source);
        std::memset(static_cast<void*>(&target.Record()), targetByte, sizeof source);
        // Filled with ones, the source would otherwise claim vids at an address made of fill
        // bytes.
        source.vidCount = 0;

        CopyFieldsTo(source, target);

        const auto* bytes = reinterpret_cast<const uint8_t*>(&target.Record());
        for (const auto& [first, last, fate] : ranges) {
            // With source 1 and target 0, only copied bytes read 1. With source 0 and target 1,
            // only kept bytes do. A cleared byte is 0 in both runs.
            const uint8_t expected = fate == Fate::Copied ? sourceByte : fate == Fate::Kept ? targetByte : 0;
            for (size_t position = first; position <= last; ++position)
                EXPECT_EQ(bytes[position], expected) << "position " << position;
        }
        EXPECT_EQ(target.Record().vidCount, 0);
        EXPECT_EQ(target.Record().vidArray, nullptr);
    }
}

TEST(MediaDataHolder, CopiesOfAHolderHaveTheirOwnVids)
{
    const Bytes content{5};
    const Bytes vids = CountingBytes(255, 0);
    auto source = RecordOver(content.data(), 1);
    source.vidCount = 255;
    source.vidArray = vids.data();

    auto original = std::make_unique<CMediaDataHolder>(source);
    const std::vector<CMediaDataHolder> copies(2, *original);
    original.reset();

    EXPECT_EQ(ToBytes(copies[1].Record().Vids()), vids);
    EXPECT_EQ(ToBytes(copies[1].Record().Content()), content);
    // Both copies share one block, and the original has given up its reference, which leaves 2.
    EXPECT_EQ(copies[1].Record().dataBlock->GetReference(), 2U);
}

TEST(MediaDataHolder, CopyingOntoItselfChangesNothing)
{
    const Bytes content{5, 6};
    CMediaDataHolder holder(RecordOver(content.data(), 2));
    holder.Record().ssrc = 77;

    CopyTo(holder.Record(), holder);
    CopyFieldsTo(holder.Record(), holder);
    EXPECT_EQ(holder.Record().ssrc, 77U);

    // Nor does a record that borrows the holder's only reference lose its block.
    const MediaDataRecord borrower = holder.Record();
    // The borrower has the block's address but no reference to it. Releasing the old block before
    // taking the new reference would drop the count from 1 to 0 and free the very bytes being
    // copied.
    CopyTo(borrower, holder);
    EXPECT_EQ(ToBytes(holder.Record().Content()), content);
}

} // namespace
} // namespace qrtp::test
