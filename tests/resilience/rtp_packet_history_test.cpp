/*
 * Checks how a history of sent packets stores them by sequence number, answers NACKs, evicts old
 * packets and serves probing. The fixture joins a history to a send callback that records the
 * number of each copy and a report callback that adds up bytes. Tests put packets at explicit
 * times, request some of them and compare the result codes, the recorded copies and the budget
 * left. Time is an argument, so limits are tested to the millisecond without waiting. m_sent grows
 * over a whole test, so its sizes are running totals unless the test clears it.
 */
#include "resilience/rtp_packet_history.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtx {
namespace {

using Packet = std::vector<uint8_t>;
using History = RtpPacketHistory<Packet>;

constexpr uint32_t kPacketBytes = 1000;
constexpr uint32_t kCopyBytes = kPacketBytes + History::kDefaultRtxOverheadBytes;
constexpr uint32_t kLargeBudget = 1'000'000;

/// A packet whose bytes name its sequence number.
std::shared_ptr<Packet> MakePacket(uint16_t seq)
{
    // The high byte comes first, so 258 is stored as {1, 2} and SeqOf turns it back into 1 << 8 |
    // 2.
    return std::make_shared<Packet>(Packet{static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
}

uint16_t SeqOf(const Packet& packet)
{
    return static_cast<uint16_t>(packet[0] << 8 | packet[1]);
}

class PacketHistory : public testing::Test {
protected:
    PacketHistory()
    {
        m_history.SetSSRC(kSsrc);
        m_history.SetSendCallback([this](std::shared_ptr<Packet> packet) { m_sent.push_back(SeqOf(*packet)); });
        m_history.SetReportCallback([this](uint64_t bytes, uint32_t) {
            m_reportedBytes += bytes;
            return kReportNotDue;
        });
    }

    void Put(uint16_t first, uint16_t count, uint32_t nowMs)
    {
        for (uint16_t i = 0; i < count; ++i) {
            const auto seq = static_cast<uint16_t>(first + i);
            // A failed ASSERT leaves only this helper; the calling test goes on with fewer packets
            // than it asked for.
            ASSERT_EQ(m_history.PutRtpPacket(seq, MakePacket(seq), kPacketBytes, nowMs, 0), kPacketCached);
        }
    }

    std::vector<uint32_t> Nack(std::vector<uint16_t> seqs, uint32_t nowMs, uint32_t budget = kLargeBudget)
    {
        std::vector<uint32_t> results;
        // The history lowers its by-reference budget in place, here the local parameter, so the
        // remainder has to be copied to m_budgetLeft before returning.
        m_history.FeedbackReceived(seqs, nowMs, m_missed, budget, results);
        m_budgetLeft = budget;
        return results;
    }

    static constexpr uint32_t kSsrc = 0x1234;
    History m_history;
    std::vector<uint16_t> m_sent;
    uint64_t m_reportedBytes = 0;
    uint32_t m_missed = 0;
    uint32_t m_budgetLeft = 0;
};

using Results = std::vector<uint32_t>;

TEST_F(PacketHistory, AnswersEachNumberWithWhatBecameOfIt)
{
    EXPECT_EQ(Nack({1, 2, 3}, 0), (Results{kRtxOutOfRange, kRtxOutOfRange, kRtxOutOfRange}));
    EXPECT_EQ(m_missed, 3u);

    Put(100, 3, 0);
    ASSERT_EQ(m_history.PutRtpPacket(104, MakePacket(104), kPacketBytes, 0, 0), kPacketCached);
    // The window runs from 100 to 104 with a hole at 103. Numbers beyond either end are out of
    // range, the hole is missing, and both kinds count as missed: 99, 103 and 105 make 3. The 3 of
    // the first NACK are not added, since the count covers one call.
    EXPECT_EQ(Nack({99, 100, 103, 104, 105}, 10),
              (Results{kRtxOutOfRange, kRtxSent, kRtxMissing, kRtxSent, kRtxOutOfRange}));
    EXPECT_EQ(m_sent, (std::vector<uint16_t>{100, 104}));
    EXPECT_EQ(m_missed, 3u);
    EXPECT_EQ(m_budgetLeft, kLargeBudget - 2 * kCopyBytes);
    // The budget is charged for a copy with its overhead, while the report callback gets the
    // packet bytes alone.
    EXPECT_EQ(m_reportedBytes, 2u * kPacketBytes);

    // The age limit is exclusive: a packet put at 0 is still sent one millisecond before the limit
    // and refused on it.
    EXPECT_EQ(Nack({101}, History::kDefaultMaxCacheTimeMs - 1), Results{kRtxSent});
    EXPECT_EQ(Nack({102}, History::kDefaultMaxCacheTimeMs), Results{kRtxTooOld});

    History silent;
    uint32_t budget = kLargeBudget;
    // The stale entry proves that the results are replaced rather than appended to.
    std::vector<uint32_t> results{kRtxSent};
    silent.FeedbackReceived(std::vector<uint16_t>{1, 2}, 0, m_missed, budget, results);
    EXPECT_EQ(results, (Results{kRtxNoSender, kRtxNoSender}));
}

TEST_F(PacketHistory, SpacesTheCopiesOfOnePacketByTheRoundTrip)
{
    Put(1, 1, 0);
    m_history.SetRtt(100);
    EXPECT_EQ(Nack({1}, 0), Results{kRtxSent});
    // Such a repeat gets no entry at all, so the results can be shorter than the list of requested
    // numbers.
    EXPECT_EQ(Nack({1}, 5), Results{}); // a repeat of the same NACK
    EXPECT_EQ(Nack({1}, 15), Results{kRtxSentInRtt});
    EXPECT_EQ(Nack({1}, 100), Results{kRtxSent});
    EXPECT_EQ(m_sent.size(), 2u);

    m_history.SetRtt(0);
    // A round trip of 0 switches the spacing off, even for a number named twice in one NACK.
    EXPECT_EQ(Nack({1, 1}, 100), (Results{kRtxSent, kRtxSent}));
}

TEST_F(PacketHistory, SendsOneTwoThenThreeCopiesAtShortRoundTripsUntilTheRetriesRunOut)
{
    Put(7, 1, 0);
    m_history.SetRtt(30);
    m_history.SetMaxRetriesPerNack(3);
    m_history.SetMaxRetries(4);
    // At 30 ms the spacing is min(45, 50) ms.
    EXPECT_EQ(Nack({7}, 0), Results{kRtxSent});
    // A request refused for its spacing uses up no retry. The rounds that count are those at 0,
    // 45, 90 and 135, which makes the four allowed; had 44 counted, the request at 135 would
    // already find the retries exhausted.
    EXPECT_EQ(Nack({7}, 44), Results{kRtxSentInRtt});
    EXPECT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(Nack({7}, 45), Results{kRtxSent});
    EXPECT_EQ(m_sent.size(), 3u);
    EXPECT_EQ(Nack({7}, 90), Results{kRtxSent});
    EXPECT_EQ(m_sent.size(), 6u);
    // A round that the budget cannot pay for still counts.
    EXPECT_EQ(Nack({7}, 135, kCopyBytes - 1), Results{kRtxNoBudget});
    EXPECT_EQ(m_budgetLeft, kCopyBytes - 1);
    EXPECT_EQ(Nack({7}, 180), Results{kRtxRetriesExhausted});
    EXPECT_EQ(m_sent.size(), 6u);
}

TEST_F(PacketHistory, CutsTheCopiesToTheBudget)
{
    Put(7, 1, 0);
    m_history.SetMaxRetriesPerNack(3);
    m_history.SetExtraCopies(2);
    EXPECT_EQ(Nack({7}, 0, 2 * kCopyBytes + 5), Results{kRtxSent});
    EXPECT_EQ(m_sent.size(), 2u);
    EXPECT_EQ(m_budgetLeft, 5u);
}

TEST_F(PacketHistory, KeepsNumbersInOrderAcrossTheWrap)
{
    Put(65534, 4, 0);
    EXPECT_EQ(m_history.Size(), 4u);
    // The index is the distance from the front modulo 65536: 65537 - 65534 = 3.
    EXPECT_EQ(m_history.GetIndex(1), 3);
    EXPECT_EQ(Nack({65534, 65535, 0, 1}, 0), (Results{kRtxSent, kRtxSent, kRtxSent, kRtxSent}));
    EXPECT_EQ(m_sent, (std::vector<uint16_t>{65534, 65535, 0, 1}));

    History half;
    half.PutRtpPacket(5, MakePacket(5), kPacketBytes, 0, 0);
    // At exactly half the number space the distance alone can't tell older from newer. The larger
    // plain number counts as newer, so the two directions give opposite signs instead of both
    // claiming to be ahead.
    EXPECT_EQ(half.GetIndex(5 + 0x8000), 0x8000);
    half.Clear();
    half.PutRtpPacket(5 + 0x8000, MakePacket(5), kPacketBytes, 0, 0);
    EXPECT_EQ(half.GetIndex(5), -0x8000);
}

TEST_F(PacketHistory, RestartsOnANumberFarFromItsWindowAndFillsGapsWithHoles)
{
    m_history.SetCapacity(3000);
    const struct {
        int32_t offset;
        // With a capacity of 3000, a number is joined to the window if it lies less than 3000
        // behind the front or less than 6000 ahead of it; at those distances the history starts
        // again with one packet. Holes count towards the size: 7001 to 10'000 is 3000 entries with
        // two packets in them.
        size_t size; // after putting the packet at the front's number plus the offset
    } cases[] = {{-3000, 1}, {6000, 1}, {-2999, 3000}, {5999, 6000}, {2, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        m_history.Clear();
        Put(10'000, 1, 0);
        const auto seq = static_cast<uint16_t>(10'000 + c.offset);
        ASSERT_EQ(m_history.PutRtpPacket(seq, MakePacket(seq), kPacketBytes, 0, 0), kPacketCached);
        EXPECT_EQ(m_history.Size(), c.size);
        EXPECT_EQ(Nack({seq}, 0), Results{kRtxSent});
    }
    // This relies on the last case, whose offset of 2 leaves 10'001 as a hole.
    EXPECT_EQ(Nack({10'001}, 0), Results{kRtxMissing});

    // A second packet with a kept number replaces the first.
    const auto replacement = MakePacket(10'002);
    m_history.PutRtpPacket(10'002, replacement, kPacketBytes, 1, 0);
    // One reference is held here and one by the history, so the newer packet is the one that was
    // kept.
    EXPECT_EQ(replacement.use_count(), 2);
}

TEST_F(PacketHistory, EvictsTheOldestUnlessALongDelayHistoryIsStillRepairingIt)
{
    for (const uint32_t policy : {0u, kLongDelayTolerantPolicy}) {
        SCOPED_TRACE(policy);
        History history;
        history.SetSendCallback([](std::shared_ptr<Packet>) {});
        history.SetReportCallback([](uint64_t, uint32_t) { return kReportNotDue; });
        history.SetCapacity(3);
        history.SetRtxPolicy(policy);
        history.SetRtt(20);
        const auto front = MakePacket(1);
        history.PutRtpPacket(1, front, kPacketBytes, 0, 0);
        history.PutRtpPacket(2, MakePacket(2), kPacketBytes, 0, 0);
        history.PutRtpPacket(3, MakePacket(3), kPacketBytes, 0, 0);
        uint32_t missed = 0;
        uint32_t budget = kLargeBudget;
        std::vector<uint32_t> results;
        // The copy sent at 0 starts the repair that the put at 50 runs into under the long-delay
        // policy.
        history.FeedbackReceived(std::vector<uint16_t>{1}, 0, missed, budget, results);

        const PutResult expected = policy == 0 ? kPacketCached : kPacketRefused;
        EXPECT_EQ(history.PutRtpPacket(4, MakePacket(4), kPacketBytes, 50, 0), expected);
        // A count of 1 means that the history has released the front; 2 means that it still holds
        // it.
        EXPECT_EQ(front.use_count(), policy == 0 ? 1 : 2);
        // Once a round trip and the guard have passed, the front may go.
        EXPECT_EQ(history.PutRtpPacket(4, MakePacket(4), kPacketBytes, 120, 0), kPacketCached);
        EXPECT_EQ(front.use_count(), 1);
    }
}

TEST_F(PacketHistory, ProbingSendsTheNewestYoungPacketsAndMayOverspendByHalfACopy)
{
    const struct {
        uint32_t budget;
        size_t copies;
    } cases[] = {{700, 1}, {500, 0}, {2 * kCopyBytes, 2}, {3 * kCopyBytes, 2}};
    Put(1, 1, 0);
    Put(2, 2, 100);
    m_history.SetRtt(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        m_sent.clear();
        uint32_t budget = c.budget;
        // Packet 1 is 150 ms old and too old for probing.
        m_history.GenerateRtxForProbing(150, budget, 100);
        EXPECT_EQ(m_sent.size(), c.copies);
        // 700 is less than a copy but more than half of one, so one copy goes out and the budget
        // ends at 0. 500 is less than half, so nothing is sent, yet the remainder is cleared as
        // well. Three copies' worth leaves one unspent, because only packets 2 and 3 are young
        // enough and neither is repeated within a call.
        EXPECT_EQ(budget, c.budget == 3 * kCopyBytes ? kCopyBytes : 0);
        if (!m_sent.empty()) {
            EXPECT_EQ(m_sent.front(), 3);
        }
    }
    // Probing changes no record: a NACK is answered as if nothing had been sent.
    EXPECT_EQ(Nack({3}, 150), Results{kRtxSent});
}

} // namespace
} // namespace rtx
