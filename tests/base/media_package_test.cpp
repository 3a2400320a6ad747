/*
 * Checks the media package as a reference-counted wrapper around a chain of message blocks, and
 * the search for repeated vids in a list. The package tests read values back through getters that
 * return an error code and write to an argument, so they check both the code and what became of
 * the argument. One test takes a package from a pool, lets its last reference go and takes it
 * again, to see what survives the round trip.
 */
#include "base/simple_package.h"
#include "base/vid_list.h"
#include "support/blocks.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::Bytes;

CCmMessageBlockPtr Chain(const Bytes& first, const Bytes& second)
{
    auto chain = CCmMessageBlock::CopyOf(first);
    chain->Append(CCmMessageBlock::CopyOf(second));
    return chain;
}

TEST(SimpleQmePackage, ANewPackageHasItsDefaultsAndNoData)
{
    const auto package = CSimpleQmePackage::Create(PACKAGE_FORMAT_RTP, nullptr);
    PackageFormat format{};
    uint32_t reserved = 0;
    PackagePriority priority{};
    // This starts at 1, as does the offset below, so that a getter that reports success without
    // writing is noticed.
    uint64_t timestamp = 1;
    PackageFrameInfo* info = nullptr;
    uint32_t offset = 1;
    EXPECT_EQ(package->GetFormatType(format), QRTP_ERR_NOERR);
    EXPECT_EQ(format, PACKAGE_FORMAT_RTP);
    EXPECT_EQ(package->GetReservedValue(reserved), QRTP_ERR_NOERR);
    EXPECT_EQ(reserved, 16U);
    EXPECT_EQ(package->GetPriority(priority), QRTP_ERR_NOERR);
    EXPECT_EQ(priority, PACKAGE_PRIORITY_NORMAL);
    EXPECT_EQ(package->GetTimestamp(timestamp), QRTP_ERR_NOERR);
    EXPECT_EQ(timestamp, 0U);
    EXPECT_EQ(package->GetFrameInfo(info), QRTP_ERR_NOERR);
    EXPECT_EQ(info->frameKind, FRAME_KIND_AUDIO);
    EXPECT_EQ(info->packetCount + info->packetIndex + info->did, 0U);
    EXPECT_EQ(package->GetDataOffset(offset), QRTP_ERR_NOERR);
    EXPECT_EQ(offset, 0U);

    // The 5 must survive the calls below: a getter that fails for want of a block leaves its
    // argument alone.
    uint32_t length = 5;
    uint8_t* data = nullptr;
    EXPECT_EQ(package->GetDataLength(length), QRTP_ERR_UTIL_NULL_POINTER);
    EXPECT_EQ(package->GetBlockLength(length), QRTP_ERR_UTIL_NULL_POINTER);
    EXPECT_EQ(package->GetDataPointer(data), QRTP_ERR_UTIL_NULL_POINTER);
    EXPECT_EQ(length, 5U);
    EXPECT_EQ(package->SetDataLength(1), QRTP_ERR_UTIL_NOT_SUPPORTED);
    EXPECT_EQ(package->SetDataOffset(1), QRTP_ERR_UTIL_NOT_SUPPORTED);

    EXPECT_EQ(package->SetTimestamp(0xFFFFFFFF), QRTP_ERR_NOERR);
    EXPECT_EQ(package->GetTimestamp(timestamp), QRTP_ERR_NOERR);
    EXPECT_EQ(timestamp, 0xFFFFFFFFULL);
}

TEST(SimpleQmePackage, ShowsTheFirstBlockOfItsChainAndGivesTheBlockWithoutAReference)
{
    const auto package = CSimpleQmePackage::Create(PACKAGE_FORMAT_RTCP, Chain({1, 2, 3}, {4, 5}));
    uint32_t length = 0;
    uint8_t* data = nullptr;
    EXPECT_EQ(package->GetDataLength(length), QRTP_ERR_NOERR);
    EXPECT_EQ(length, 3U);
    EXPECT_EQ(package->GetDataPointer(data), QRTP_ERR_NOERR);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{1, 2, 3}));

    EXPECT_EQ(package->GetRefCount(), 1U);
    // The block comes back as a bare pointer to the head of the whole chain, 5 bytes against the 3
    // seen above. The package's own count stays at 1, so the caller has no reference to release.
    void* block = nullptr;
    EXPECT_EQ(package->QueryInterface(qme::kUnknownInterfaceId, &block), QRTP_ERR_NOERR);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(test::ToBytes(*static_cast<CCmMessageBlock*>(block)), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(package->GetRefCount(), 1U);

    qme::QmeInterfaceId other = qme::kUnknownInterfaceId;
    // One flipped bit in the byte at index 15 is enough for a refusal, so the comparison of ids
    // has to reach that far.
    other.bytes[15] ^= 1;
    void* untouched = &length;
    EXPECT_EQ(package->QueryInterface(other, &untouched), QRTP_ERR_UTIL_NOT_SUPPORTED);
    EXPECT_EQ(untouched, &length);
    // A null out pointer gets its own error although this id is not supported either, so the
    // argument is checked before the id.
    EXPECT_EQ(package->QueryInterface(other, nullptr), QRTP_ERR_UTIL_INVALID_ARGUMENT);
}

TEST(SimpleQmePackage, APooledPackageReturnsWithoutItsBlockAndKeepsItsProperties)
{
    MMObjectManager<CSimpleQmePackage> pool("packages", 4);
    CSimpleQmePackage* first = nullptr;
    {
        auto package = CSimpleQmePackage::Create(pool);
        // This raw pointer serves to compare addresses later. The package goes back to the pool
        // when the smart pointer leaves this scope.
        first = package.get();
        package->SetPriority(PACKAGE_PRIORITY_HIGHEST);
        package->SetMessageBlock(CCmMessageBlock::CopyOf(Bytes{9}));
        EXPECT_EQ(package->AddRef(), 2U);
        EXPECT_EQ(package->Release(), 1U);
    }
    const auto again = CSimpleQmePackage::Create(pool);
    EXPECT_EQ(again.get(), first);
    PackagePriority priority{};
    again->GetPriority(priority);
    // The priority of the first use is still set, so whoever takes a package from the pool must
    // set the properties it relies on. The block, in contrast, is gone.
    EXPECT_EQ(priority, PACKAGE_PRIORITY_HIGHEST);
    uint32_t length = 0;
    EXPECT_EQ(again->GetDataLength(length), QRTP_ERR_UTIL_NULL_POINTER);
    EXPECT_EQ(pool.Counters().enqueued, 1U);
}

TEST(CheckVIDDup, TracesTheWholeListWhenAValueRepeats)
{
    const test::CTraceCapture trace;
    EXPECT_TRUE(CheckVIDDup(Bytes{1, 2, 1}));
    // The expected list has one element, so the call traces once. A space follows each value, the
    // last one included.
    EXPECT_EQ(trace.Texts("CheckVIDDup"), std::vector<std::string>{"CheckVIDDup: duplication found in [1 2 1 ]"});
    EXPECT_TRUE(trace.Contains(kTraceWarning, "CheckVIDDup"));
    EXPECT_FALSE(CheckVIDDup(Bytes{}));
    EXPECT_FALSE(CheckVIDDup(Bytes{1, 2, 3, 255}));
    EXPECT_TRUE(CheckVIDDup(Bytes{4, 5, 6, 6}));
}

} // namespace
} // namespace qrtp
