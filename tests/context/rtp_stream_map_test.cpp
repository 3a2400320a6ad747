/*
 * Checks the rules by which the stream map ties an SSRC to a stream that it does not own. Tests
 * add streams held in local shared pointers and reset some of them to see what an expired entry
 * does to adding, finding, listing and removing.
 */
#include "context/rtp_stream_map.h"
#include "context_test_support.h"

#include <gtest/gtest.h>

namespace qrtp::test {
namespace {

// Turns the listed references into SSRCs in list order. An expired reference becomes 0, which no
// stream in these tests uses.
std::vector<uint32_t> SsrcsOf(const std::vector<CRTPStreamMap::StreamRef>& streams)
{
    std::vector<uint32_t> ssrcs;
    for (const auto& ref : streams) {
        const auto stream = ref.lock();
        ssrcs.push_back(stream ? stream->GetSSRC() : 0);
    }
    return ssrcs;
}

TEST(StreamMap, KeepsTheFirstLiveStreamOfAnSsrc)
{
    CRTPStreamMap map;
    const auto first = FakeStream::Receiving(10);
    const auto second = FakeStream::Receiving(10);
    EXPECT_TRUE(map.AddStream(10, first));
    EXPECT_FALSE(map.AddStream(10, second));
    EXPECT_EQ(map.FindStream(10).lock(), first);
    EXPECT_EQ(map.FindStreamAs<FakeStream>(10), first);
    EXPECT_TRUE(map.FindStream(11).expired());
    EXPECT_EQ(map.FindStreamAs<FakeStream>(11), nullptr);
}

TEST(StreamMap, CountsWhatIsLeftAfterARemoval)
{
    CRTPStreamMap map;
    const auto a = FakeStream::Receiving(1);
    const auto b = FakeStream::Receiving(2);
    map.AddStream(1, a);
    map.AddStream(2, b);
    // Removing an SSRC that is not in the map changes nothing and still returns the number of
    // entries left.
    EXPECT_EQ(map.RemoveStream(3), 2U);
    EXPECT_EQ(map.RemoveStream(1), 1U);
    EXPECT_EQ(map.RemoveStream(2), 0U);
}

TEST(StreamMap, ListsEveryEntryInSsrcOrderAndEmptiesTheListFirst)
{
    CRTPStreamMap map;
    // The top bit is set, so an order by signed value would put this stream before 5.
    const auto high = FakeStream::Receiving(0xF0000000);
    const auto low = FakeStream::Receiving(5);
    auto gone = FakeStream::Receiving(7);
    map.AddStream(high->GetSSRC(), high);
    map.AddStream(low->GetSSRC(), low);
    map.AddStream(gone->GetSSRC(), gone);
    gone.reset();

    // The list starts with three references to the low stream. Were they kept, the result would
    // hold six entries instead of three.
    std::vector<CRTPStreamMap::StreamRef> streams(3, low);
    map.GetStreams(streams);
    // The entry of the stream that is gone comes out expired, in its place.
    EXPECT_EQ(SsrcsOf(streams), (std::vector<uint32_t>{5, 0, 0xF0000000}));
}

TEST(StreamMap, AStreamThatIsGoneGivesItsSsrcToANewOne)
{
    CRTPStreamMap map;
    auto old = FakeStream::Receiving(10);
    map.AddStream(10, old);
    old.reset();
    const auto newer = FakeStream::Receiving(10);
    EXPECT_TRUE(map.AddStream(10, newer));
    EXPECT_EQ(map.FindStream(10).lock(), newer);
}

TEST(StreamMap, ADyingStreamRemovesOnlyItsOwnEntry)
{
    CRTPStreamMap map;
    // The old stream is being deleted: its entry has expired, and a newer stream took the SSRC meanwhile.
    auto old = FakeStream::Receiving(10);
    // Only the address is kept. The object is destroyed by the reset below, so from then on the
    // pointer serves for identity alone.
    const ISessionStream* dying = old.get();
    map.AddStream(10, old);
    old.reset();
    const auto newer = FakeStream::Receiving(10);
    map.AddStream(10, newer);
    EXPECT_EQ(map.RemoveStream(10, dying), 1U);
    EXPECT_EQ(map.FindStream(10).lock(), newer);

    // Another live stream's entry stays; the stream's own entry, and an expired one, go.
    const auto other = FakeStream::Receiving(10);
    // This stream was never added, so the entry of the newer one with the same SSRC stays and the
    // count is still 1.
    EXPECT_EQ(map.RemoveStream(10, other.get()), 1U);
    EXPECT_EQ(map.RemoveStream(10, newer.get()), 0U);
    auto expired = FakeStream::Receiving(11);
    map.AddStream(11, expired);
    expired.reset();
    // The pointer passed is not the stream once added under 11, but an expired entry goes whoever
    // asks. The entry for 10 went just before, which leaves 0.
    EXPECT_EQ(map.RemoveStream(11, other.get()), 0U);
}

} // namespace
} // namespace qrtp::test
