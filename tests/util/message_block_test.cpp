/*
 * These tests cover message blocks, which keep a read and a write position over shared or borrowed
 * storage and link into chains, and the byte stream that reads and writes numbers through a block.
 * The readable length is the distance from read to write position, and the space is what remains
 * after the write position. Many checks make a refused call and then look at lengths and outputs,
 * since a refusal must leave them unchanged. A trace capture, where used, is created before the
 * block so that it sees the assertion messages the refusals emit.
 */
#include "support/blocks.h"
#include "support/trace_capture.h"
#include "util/byte_stream.h"
#include "util/message_block.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qrtp::test {
namespace {

TEST(MessageBlock, PointerStepsStopAtTheDataAndChangeNothingWhenRefused)
{
    const CTraceCapture trace;
    CCmMessageBlock block(8);
    EXPECT_EQ(block.GetTopLevelLength(), 0U);
    EXPECT_EQ(block.AdvanceTopLevelWritePtr(9), CM_ERROR_BEYOND_BLOCK);
    // The write position goes to 8 and the read position to 3. Stepping back 6 would put the write
    // position at 2, before the read position, so it is refused; stepping back 5 lands on 3,
    // giving length 0 and space 8 - 3 = 5.
    EXPECT_EQ(block.AdvanceTopLevelWritePtr(8), CM_OK);
    EXPECT_EQ(block.GetTopLevelSpace(), 0U);
    EXPECT_EQ(block.AdvanceTopLevelReadPtr(9), CM_ERROR_BEYOND_BLOCK);
    EXPECT_EQ(block.AdvanceTopLevelReadPtr(3), CM_OK);
    EXPECT_EQ(block.RetreatTopLevelWritePtr(6), CM_ERROR_BEYOND_BLOCK);
    EXPECT_EQ(block.RetreatTopLevelWritePtr(5), CM_OK);
    EXPECT_EQ(block.GetTopLevelLength(), 0U);
    EXPECT_EQ(block.GetTopLevelSpace(), 5U);
    // One message for each of the three refused steps; the accepted ones add none.
    EXPECT_EQ(trace.Count("Assert failed: "), 3U);
    EXPECT_TRUE(trace.Contains(kTraceError, "Assert failed: (DWORD)(m_pEndPtr - m_pWritePtr) >= aStep"));
    EXPECT_TRUE(trace.Contains("Assert failed: m_pWritePtr >= m_pReadPtr + aStep"));
    EXPECT_TRUE(trace.Contains("Assert failed: (DWORD)(m_pWritePtr - m_pReadPtr) >= aStep"));
}

TEST(MessageBlock, ALockedSideRefusesItsPointerAndSteps)
{
    auto block = CCmMessageBlock::CopyOf(TextBytes("abcd"), 4);
    // Other tests may have raised this counter already, so the difference is what gets compared.
    const uint64_t assertionsBefore = cm_assertion_count();
    block->LockWriting();
    EXPECT_EQ(block->GetTopLevelWritePtr(), nullptr);
    EXPECT_EQ(block->AdvanceTopLevelWritePtr(1), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(block->Write("x", 1), CM_ERROR_NOT_AVAILABLE);
    // The two locks are independent: with writing locked, the read pointer can still be fetched
    // and moved.
    EXPECT_NE(block->GetTopLevelReadPtr(), nullptr);
    EXPECT_EQ(block->AdvanceTopLevelReadPtr(1), CM_OK);

    block->LockReading();
    char out = 0;
    EXPECT_EQ(block->GetTopLevelReadPtr(), nullptr);
    EXPECT_EQ(block->Read(&out, 1), CM_ERROR_NOT_AVAILABLE);
    // Combining has to read the bytes, so the reading lock makes it return null.
    EXPECT_EQ(block->CombineSingleBuffer(), nullptr);
    EXPECT_EQ(out, 0);
    EXPECT_GE(cm_assertion_count() - assertionsBefore, 5U);
}

TEST(MessageBlock, ReadsPeeksAndSkipsAcrossAChainAllOrNothing)
{
    auto chain = CCmMessageBlock::CopyOf(TextBytes("abc"));
    // An empty block in the middle checks that the walk along the chain passes over it instead of
    // stopping there.
    chain->Append(CCmMessageBlock::CopyOf(TextBytes("")));
    chain->Append(CCmMessageBlock::CopyOf(TextBytes("defg")));
    EXPECT_EQ(chain->GetChainedLength(), 7U);

    std::string text(4, '-');
    // Four bytes from offset 2 of "abcdefg" take one from the first block and three from the last.
    EXPECT_EQ(chain->Peek(text.data(), 4, 2), CM_OK);
    EXPECT_EQ(text, "cdef");
    text = "--------";
    uint32_t read = 99;
    // Eight bytes are wanted and seven exist, so nothing is copied and the count is reset from 99
    // to 0 instead of reporting a partial read.
    EXPECT_EQ(chain->Read(text.data(), 8, &read), CM_ERROR_BEYOND_BLOCK);
    EXPECT_EQ(read, 0U);
    EXPECT_EQ(text, "--------");
    // The final false leaves the read positions alone, so the skip by 4 below starts at "a", uses
    // up "abc" and "d", and leaves "efg".
    EXPECT_EQ(chain->Read(text.data(), 2, &read, false), CM_OK);
    EXPECT_EQ(chain->GetChainedLength(), 7U);
    EXPECT_EQ(chain->AdvanceChainedReadPtr(4), CM_OK);
    EXPECT_EQ(ToBytes(*chain), TextBytes("efg"));

    chain->RewindChained();
    EXPECT_EQ(chain->GetChainedLength(), 0U);
    // Rewinding resets the blocks further down too: the third one has its four bytes of space
    // back.
    EXPECT_EQ(chain->GetNext()->GetNext()->GetTopLevelSpace(), 4U);
}

TEST(MessageBlock, WritesOnlyWhatFitsAndSetDataOnlyGivesStorageToABlockWithout)
{
    CCmMessageBlock empty;
    EXPECT_EQ(empty.ReserveSpace(1), CM_ERROR_BEYOND_BLOCK);
    EXPECT_EQ(empty.SetData(4), CM_OK);
    EXPECT_EQ(empty.SetData(8), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(empty.GetTopLevelSpace(), 4U);
    // This checks for room without claiming it, as the space is still 4 afterwards.
    EXPECT_EQ(empty.ReserveSpace(4), CM_OK);
    EXPECT_EQ(empty.ReserveSpace(5), CM_ERROR_BEYOND_BLOCK);
    EXPECT_EQ(empty.GetTopLevelSpace(), 4U);

    uint32_t written = 99;
    // Five bytes do not fit in four, and a part is not written either: the count goes to 0 and the
    // next write still finds the full space.
    EXPECT_EQ(empty.Write("abcde", 5, &written), CM_ERROR_BEYOND_BLOCK);
    EXPECT_EQ(written, 0U);
    EXPECT_EQ(empty.Write("abcd", 4, &written), CM_OK);
    EXPECT_EQ(ToBytes(empty), TextBytes("abcd"));
}

TEST(MessageBlock, StartsEmptyUnlessAWrittenLengthIsGiven)
{
    const auto data = CCmDataBlock::Create(16);
    EXPECT_EQ(data->GetLength(), 16U);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data->GetBasePtr()) % 8, 0U);

    const CCmMessageBlock over(data);
    EXPECT_EQ(over.GetTopLevelLength(), 0U);
    EXPECT_EQ(over.GetTopLevelWritePtr(), data->GetBasePtr());
    // One reference is held by the local handle and one by the block. The temporaries and the
    // reset block below give theirs back, so the count is 2 again at the end.
    EXPECT_EQ(data->GetReference(), 2U);
    EXPECT_EQ(CCmMessageBlock(data, 5).GetTopLevelLength(), 5U);
    // Eight bytes are supplied, but without a written length the block counts them as space, not
    // as data; with a length of 3 the next block has three readable.
    EXPECT_EQ(CCmMessageBlock(8, "abcdefgh").GetTopLevelLength(), 0U);
    EXPECT_EQ(CCmMessageBlock(8, "abcdefgh", CCmMessageBlock::COPY_DATA, 3).GetTopLevelLength(), 3U);

    const CCmMessageBlock nothing(uint32_t{0});
    const auto duplicate = nothing.DuplicateChained();
    EXPECT_EQ(duplicate->GetChainedLength(), 0U);
    EXPECT_EQ(duplicate->GetTopLevelSpace(), 0U);

    CCmMessageBlock reset(4);
    reset.Reset_i(data);
    EXPECT_EQ(reset.GetTopLevelSpace(), 16U);
    // With 5 of the 16 bytes marked as written, 16 - 5 = 11 remain as space.
    reset.Reset_i(data, 5);
    EXPECT_EQ(reset.GetTopLevelLength(), 5U);
    EXPECT_EQ(reset.GetTopLevelSpace(), 11U);
    reset.Reset_i(nullptr);
    EXPECT_EQ(reset.GetTopLevelWritePtr(), nullptr);
    EXPECT_EQ(data->GetReference(), 2U);
}

TEST(MessageBlock, ADuplicateOfBorrowedBytesOutlivesThemAndOneOfOwnedBytesSharesThem)
{
    CCmMessageBlockPtr borrowedCopy;
    for (const uint32_t flags : {uint32_t{CCmMessageBlock::BORROW_DATA}, uint32_t{CCmMessageBlock::BORROW_PART}}) {
        auto bytes = std::make_unique<Bytes>(CountingBytes(10, 1));
        // Ten borrowed bytes, counting up from 1, have six marked as written. Skipping two leaves
        // 3, 4, 5, 6 readable and 10 - 6 = 4 as space, and the duplicate keeps both figures.
        CCmMessageBlock borrowed(10, bytes->data(), flags, 6);
        EXPECT_EQ(borrowed.AdvanceTopLevelReadPtr(2), CM_OK);
        EXPECT_EQ(borrowed.GetTopLevelReadPtr(), bytes->data() + 2);
        borrowed.Append(CCmMessageBlock::CopyOf(TextBytes("z")));
        // The duplicate must take its own copy here, because the next statement frees the bytes.
        // The borrowing block still points at them until the iteration ends, so it must not be
        // read after that.
        borrowedCopy = borrowed.DuplicateChained();
        bytes.reset();
        // Freed bytes behind the duplicate would show here.
        EXPECT_EQ(ToBytes(*borrowedCopy), (Bytes{3, 4, 5, 6, 'z'}));
        EXPECT_EQ(borrowedCopy->GetTopLevelSpace(), 4U);
    }

    auto owned = CCmMessageBlock::CopyOf(TextBytes("abcd"), 2);
    const auto shared = owned->DuplicateTopLevel();
    // Combining copies at once, with three bytes of spare room, so the change to 'X' below does
    // not reach it; the duplicate shares the storage and shows it.
    const auto copy = owned->CombineSingleBuffer(3);
    owned->MutableBytes()[0] = 'X';
    EXPECT_EQ(ToBytes(*shared), TextBytes("Xbcd"));
    EXPECT_EQ(ToBytes(*copy), TextBytes("abcd"));
    EXPECT_EQ(copy->GetTopLevelSpace(), 3U);
    EXPECT_EQ(shared->GetTopLevelSpace(), 2U);
    EXPECT_EQ(shared->GetDataBlock(), owned->GetDataBlock());
}

TEST(MessageBlock, ALongChainIsFreedWithoutDeepRecursion)
{
    CCmMessageBlock head(1);
    CCmMessageBlock* last = &head;
    // If each block freed its successor from its own destructor, a chain of 200,000 would nest
    // that many calls and could exhaust the stack.
    for (int i = 0; i < 200'000; ++i) {
        last->Append(CCmMessageBlock::Create(0));
        // Keeping the tail means an append does not have to walk the chain from the head.
        last = last->GetNext();
    }
    auto detached = head.DetachNext();
    EXPECT_NE(detached, nullptr);
    EXPECT_EQ(head.GetNext(), nullptr);
}

TEST(ByteStream, WritesNetworkOrderAndKeepsTheFirstFailure)
{
    const CTraceCapture trace;
    CCmMessageBlock block(15);
    CCmByteStreamT stream(block);
    // 1 + 2 + 4 + 8 = 15 bytes, which fill the block exactly.
    stream << uint8_t{0x01} << uint16_t{0x0203} << uint32_t{0x04050607} << uint64_t{0x08090A0B0C0D0E0F};
    EXPECT_TRUE(stream.IsGood());
    EXPECT_EQ(ToHex(block.Bytes()), "0102030405060708090a0b0c0d0e0f");

    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    stream >> u8 >> u16 >> u32 >> u64;
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0203);
    EXPECT_EQ(u32, 0x04050607U);
    EXPECT_EQ(u64, 0x08090A0B0C0D0E0FU);

    block.RewindChained();
    // Thirteen of 15 bytes are used. The four-byte number does not fit in the two left; the single
    // byte would, but is refused because the earlier failure sticks, so the length stays 13.
    block.AdvanceTopLevelWritePtr(13);
    stream << uint32_t{1} << uint8_t{2};
    EXPECT_EQ(block.GetTopLevelLength(), 13U);
    EXPECT_EQ(stream.GetWriteResult(), CM_ERROR_BEYOND_BLOCK);
    u32 = 77;
    // After 12 of 13 bytes one is left, too few for u32, which keeps its 77. The single byte is
    // then refused as well, and both refusals are traced, hence the counts of 2.
    stream.Skip(12) >> u32 >> u8;
    EXPECT_EQ(u32, 77U);
    EXPECT_EQ(stream.GetReadResult(), CM_ERROR_BEYOND_BLOCK);
    EXPECT_FALSE(stream.IsGood());
    EXPECT_EQ(trace.Count("CCmByteStreamT::Write, can't write. m_ResultWrite=1174421812 [this="), 2U);
    EXPECT_EQ(trace.Count("CCmByteStreamT::Read, can't read. m_ResultRead=1174421812 [this="), 2U);
}

TEST(ByteStream, WritesAStringAfterItsLengthOrNothingWhenItIsTooLong)
{
    const CTraceCapture trace;
    // A two-byte length goes first, so a string takes its length plus 2: 65,534 gives 65,536. At
    // 65,535 the string is refused before even the length is written.
    const struct {
        uint32_t length;
        uint32_t written;
        CmResult result;
    } cases[] = {{3, 5, CM_OK}, {0, 2, CM_OK}, {65'534, 65'536, CM_OK}, {65'535, 0, CM_ERROR_STRING_TOO_LONG}};
    const std::string text(70'000, 't');
    for (const auto& [length, written, result] : cases) {
        // The block is larger than the longest case needs, so a refusal comes from the length
        // limit and not from lack of space.
        CCmMessageBlock block(70'000);
        CCmByteStreamT stream(block);
        stream.WriteString(text.data(), length);
        EXPECT_EQ(block.GetTopLevelLength(), written) << length;
        EXPECT_EQ(stream.GetWriteResult(), result) << length;
        if (length == 3) {
            EXPECT_EQ(ToHex(block.Bytes()), "0003747474");
        }
    }
    EXPECT_TRUE(trace.Contains("CmByteStream:"));
    EXPECT_TRUE(trace.Contains("Assert failed: ll < STRING_LEN_MAX"));
    EXPECT_TRUE(trace.Contains(kTraceError, "CCmByteStreamT::WriteString, too long, len=65535 [this="));
}

} // namespace
} // namespace qrtp::test
