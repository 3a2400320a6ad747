/*
 * Checks a sender that keeps one packet history per SSRC, sends copies through a callback and
 * measures its traffic. The helpers cache one-byte packets that are declared to be 1000 bytes
 * long, so budgets and rates follow the declared size. Histories appear when packets are cached,
 * not when they are requested, and go when they are idle. Settings made on the sender apply to
 * histories that already exist.
 */
#include "resilience/rtx_sender.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtx {
namespace {

using Packet = std::vector<uint8_t>;
using Sender = RovaRtxSender<Packet>;

constexpr uint32_t kSsrc = 0xA1;
constexpr uint32_t kPacketBytes = 1000;
constexpr uint32_t kCopyBytes = kPacketBytes + 24;
constexpr uint32_t kCacheTimeMs = 1000;

class RtxSender : public testing::Test {
protected:
    int32_t Cache(uint32_t ssrc, uint16_t seq, uint32_t nowMs, uint32_t kind = kMediaPacket)
    {
        return m_sender.CacheOrigPacket(ssrc, seq, std::make_shared<Packet>(Packet{static_cast<uint8_t>(seq)}),
                                        kPacketBytes, nowMs, 0, kind);
    }

    std::vector<uint32_t> Nack(uint32_t ssrc, std::vector<uint16_t> seqs, uint32_t nowMs)
    {
        uint32_t budget = 1'000'000;
        std::vector<uint32_t> results;
        m_sender.FeedbackReceived(ssrc, seqs, nowMs, budget, results);
        return results;
    }

    std::vector<uint8_t> m_sent; ///< The first byte of each copy.
    Sender m_sender{
        this, [](void* instance, Packet& packet) { static_cast<RtxSender*>(instance)->m_sent.push_back(packet[0]); },
        kCacheTimeMs, 0};
};

using Results = std::vector<uint32_t>;

TEST_F(RtxSender, CachesMediaAndCountsItButNotRetransmissions)
{
    // A retransmission must not be cached as an original. It creates neither a history nor a
    // reporter.
    EXPECT_EQ(Cache(kSsrc, 1, 0, kRtxPacket), kReportNotDue);
    EXPECT_EQ(m_sender.HistoryCount(), 0u);
    EXPECT_EQ(m_sender.GetReporter(), nullptr);
    EXPECT_EQ(m_sender.CacheOrigPacket(kSsrc, 1, nullptr, kPacketBytes, 0, 0, kMediaPacket), Sender::kCacheNullPacket);

    EXPECT_EQ(Cache(kSsrc, 1, 0), kReportDue);
    EXPECT_EQ(Cache(kSsrc, 2, 10, kFecPacket), kReportNotDue);
    EXPECT_EQ(Nack(kSsrc, {1, 2}, 20), (Results{kRtxSent, kRtxSent}));
    EXPECT_EQ(m_sent, (std::vector<uint8_t>{1, 2}));
    ASSERT_NE(m_sender.GetReporter(), nullptr);
    RtxSenderReport report;
    m_sender.GetReporter()->GetSenderReport(report, 20);
    // One packet of each kind over the whole window; copies are counted with their overhead.
    EXPECT_EQ(report, (RtxSenderReport{8 * kPacketBytes, 16 * kCopyBytes, 8 * kPacketBytes}));
}

TEST_F(RtxSender, ANackForAnUnknownSsrcLeavesNothingBehind)
{
    Cache(kSsrc, 1, 0);
    // Requests come from the other end, so a history for each unknown SSRC would let them use up
    // memory without limit.
    for (uint32_t ssrc = 1; ssrc <= 1000; ++ssrc)
        EXPECT_EQ(Nack(kSsrc + ssrc, {1, 2}, 10), (Results{kRtxOutOfRange, kRtxOutOfRange}));
    EXPECT_EQ(m_sender.HistoryCount(), 1u);
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(RtxSender, DropsIdleHistoriesAtTheNextSweep)
{
    Cache(kSsrc, 1, 3000);     // sweeps at 3000
    Cache(kSsrc + 1, 1, 3000); // stays busy
    Cache(kSsrc + 1, 2, 5000);
    Cache(kSsrc + 1, 3, 5999); // no sweep before 6000
    EXPECT_EQ(m_sender.HistoryCount(), 2u);
    // Sweeps are driven by caching, at least 3000 ms apart, so this call both adds a packet and
    // removes the idle history.
    Cache(kSsrc + 1, 4, 6000);
    EXPECT_EQ(m_sender.HistoryCount(), 1u);
    EXPECT_EQ(Nack(kSsrc, {1}, 6000), Results{kRtxOutOfRange});
    // Its next packet starts a new history.
    Cache(kSsrc, 2, 6001);
    // Packet 1 went with the old history, and the new one begins at 2.
    EXPECT_EQ(Nack(kSsrc, {1, 2}, 6001), (Results{kRtxOutOfRange, kRtxSent}));
}

TEST_F(RtxSender, ProbingRepeatsPacketsUntilTheBudgetIsSpent)
{
    Cache(kSsrc, 9, 0);
    // A copy costs 1024, so four take 4096 and leave 904. With a single packet cached, the sender
    // has to go over its history repeatedly to spend the budget.
    uint32_t budget = 5000;
    m_sender.GenerateRtxForProbing(10, budget, 100);
    // Four whole copies, then one more for the 904 bytes that are more than half a copy.
    EXPECT_EQ(m_sent.size(), 5u);
    EXPECT_EQ(budget, 0u);

    m_sent.clear();
    budget = 5000;
    // The packet is now 200 ms old and the limit is 100. With nothing to send, the repetition has
    // to stop although budget is left.
    m_sender.GenerateRtxForProbing(200, budget, 100);
    EXPECT_TRUE(m_sent.empty());
    EXPECT_EQ(budget, 5000u);
}

TEST_F(RtxSender, SettingsReachEveryHistory)
{
    Cache(kSsrc, 1, 0);
    m_sender.SetMaxRetry(1);
    m_sender.UpdateRTT(0, 0);
    // 0 is kept as it is, while 5 is raised to the minimum of 20.
    EXPECT_EQ(m_sender.GetRTT(), 0u);
    m_sender.UpdateRTT(5, 0);
    EXPECT_EQ(m_sender.GetRTT(), 20u);
    EXPECT_EQ(Nack(kSsrc, {1}, 10), Results{kRtxSent});
    // 40 ms after the first copy the spacing for a round trip of 20 ms is over, so it is the retry
    // limit of 1 that refuses.
    EXPECT_EQ(Nack(kSsrc, {1}, 50), Results{kRtxRetriesExhausted});

    m_sender.SetMaxPktCacheTimeMs(40);
    Cache(kSsrc, 2, 60);
    // Cached at 60, the packet reaches the new limit of 40 ms exactly at 100.
    EXPECT_EQ(Nack(kSsrc, {2}, 100), Results{kRtxTooOld});

    Sender silent(nullptr, nullptr, kCacheTimeMs, 0);
    uint32_t budget = 100;
    std::vector<uint32_t> results;
    silent.FeedbackReceived(kSsrc, std::vector<uint16_t>{1}, 0, budget, results);
    // The missing callback is reported ahead of the unknown SSRC, which would otherwise give
    // kRtxOutOfRange.
    EXPECT_EQ(results, Results{kRtxNoSender});
}

} // namespace
} // namespace rtx
