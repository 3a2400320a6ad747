#include "channel/reorder_buffer.h"
#include "context/session_context.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

class RecordingSink final : public CRTPRecoverSink {
public:
    void OnRecoveredPacket(RTPPacketPtr& packet) override
    {
        const std::scoped_lock lock(m_mutex);
        m_delivered.push_back(packet->GetSequenceNumber());
        packet.reset(); // taken
    }
    void OnFlush(uint32_t /*nowMs*/) override { ++m_flushes; }
    void OnOutOfOrderReport(uint16_t sequenceGap, uint32_t transitDifferenceMs, bool /*recovered*/,
                            bool /*retransmitted*/) override
    {
        const std::scoped_lock lock(m_mutex);
        m_reportedGaps.push_back(sequenceGap);
        m_transitDifferences.push_back(transitDifferenceMs);
    }
    void OnOutOfOrderValue(uint32_t waitMs) override
    {
        const std::scoped_lock lock(m_mutex);
        m_waits.push_back(waitMs);
    }

    std::vector<uint16_t> Delivered() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_delivered;
    }
    std::vector<uint32_t> Waits() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_waits;
    }
    std::vector<uint16_t> ReportedGaps() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_reportedGaps;
    }
    std::vector<uint32_t> TransitDifferences() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_transitDifferences;
    }
    int Flushes() const { return m_flushes; }

private:
    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_delivered;
    std::vector<uint32_t> m_waits;
    std::vector<uint16_t> m_reportedGaps;
    std::vector<uint32_t> m_transitDifferences;
    std::atomic<int> m_flushes{0};
};

RTPPacketPtr MakePacket(uint16_t sequence)
{
    RTPPacketPtr packet(new CRTPPacket);
    packet->SetSequenceNumber(sequence);
    return packet;
}

using Sequences = std::vector<uint16_t>;

class ReorderBufferTest : public test::CVirtualClockTest {
protected:
    ~ReorderBufferTest() override
    {
        m_buffer->Stop();
        m_buffer.reset();
        Settle();
    }

    /// Gives the packet to the buffer; true when the buffer or the sink took it.
    bool Sort(uint16_t sequence, bool recovered = false, bool retransmitted = false, uint32_t captureTickMs = 0)
    {
        RTPPacketPtr packet = MakePacket(sequence);
        m_buffer->SortRTPPacket(packet, captureTickMs, recovered, retransmitted);
        return !packet;
    }
    void SortAll(const Sequences& sequences)
    {
        for (uint16_t sequence : sequences)
            Sort(sequence);
    }

    static std::shared_ptr<CRTPSessionContext> MakeContext(bool longDelayTolerant)
    {
        auto context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_VIDEO, 7);
        context->EnableRTXLongDelayTolerantOptmization(longDelayTolerant);
        return context;
    }

    RecordingSink m_sink;
    std::shared_ptr<CRTPRecover> m_buffer = std::make_shared<CRTPRecover>(MakeContext(true), "V1.Rx.1", &m_sink);
};

TEST_F(ReorderBufferTest, PacketsInOrderLeaveAtOnceWithoutAWait)
{
    SortAll({1, 2, 3});
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1, 2, 3}));
    EXPECT_TRUE(m_sink.Waits().empty());
    // The next one expected is 4, so it leaves at once as well.
    SortAll({4});
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1, 2, 3, 4}));
}

TEST_F(ReorderBufferTest, AGapThatFillsReleasesTheHeldPacketsInOrderWithTheirWait)
{
    SortAll({1, 3, 4});
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1}));
    AdvanceMs(7);
    Sort(2);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1, 2, 3, 4}));
    EXPECT_EQ(m_sink.Waits(), (std::vector<uint32_t>{7, 7}));
}

TEST_F(ReorderBufferTest, OrderHoldsAcrossTheSequenceWrap)
{
    SortAll({65534, 0, 2, 65535});
    EXPECT_EQ(m_sink.Delivered(), (Sequences{65534, 65535, 0}));
    Sort(1);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{65534, 65535, 0, 1, 2}));
}

TEST_F(ReorderBufferTest, TheChangeOfTransitTimeSetsTheJitterAndTheLongestArrivalGap)
{
    // Transit times 10, 40, 35 and 30 ms, one packet every 20 ms; a packet without a capture tick measures nothing.
    const auto sortCaptured = [&](uint16_t sequence, uint32_t transitMs, bool retransmitted = false) {
        Sort(sequence, false, retransmitted, NowMs() - transitMs);
        AdvanceMs(20);
    };
    sortCaptured(1, 10);
    sortCaptured(2, 40); // d = 30: the jitter becomes 30 / 16 = 1 and the longest gap 30
    Sort(3);
    sortCaptured(4, 35, true); // d = 5, reported with the retransmission
    sortCaptured(5, 100);      // d = 65: the jitter becomes (1 * 15 + 65) / 16 = 5 and the longest gap 65
    EXPECT_EQ(m_sink.TransitDifferences(), (std::vector<uint32_t>{5}));
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1, 2, 3, 4, 5}));

    // A packet behind a loss tells the longest gap when it is given up on.
    const test::CTraceCapture trace;
    Sort(7);
    AdvanceMs(1500);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1, 2, 3, 4, 5, 7}));
    EXPECT_EQ(trace.Count("packet lost between order: [5, 7]"), 1U);
    EXPECT_EQ(trace.Count(", maxGapMs=65, "), 1U);
}

TEST_F(ReorderBufferTest, APacketOlderThanEveryHeldOneGoesToTheFrontWithTheHeadsTicks)
{
    SortAll({1, 5});
    AdvanceMs(10);
    Sort(4);
    AdvanceMs(10);
    Sort(3);
    // 3 and 4 share the ticks of 5, which gives up on 2 at its own 1000 ms.
    AdvanceMs(979);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1}));
    AdvanceMs(1);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1, 3, 4, 5}));
}

TEST_F(ReorderBufferTest, APacketBehindALossWaitsForTheFirstTickAfterTheLongestWait)
{
    struct Case {
        bool longDelay;
        bool tolerant;
        uint32_t giveUpMs;
    };
    for (const Case& test : {Case{false, true, 1000}, Case{true, false, 1000}, Case{true, true, 3000}}) {
        SCOPED_TRACE(test.giveUpMs);
        RecordingSink sink;
        auto buffer = std::make_shared<CRTPRecover>(MakeContext(test.tolerant), "V1.Rx.2", &sink);
        buffer->SetLongDelay(test.longDelay);
        // The timer starts with the first packet and ticks every 500 ms from then.
        for (uint16_t sequence : {65535, 1}) {
            RTPPacketPtr packet = MakePacket(sequence);
            buffer->SortRTPPacket(packet, 0, false, false);
        }
        AdvanceMs(test.giveUpMs - 1);
        EXPECT_EQ(sink.Delivered(), (Sequences{65535}));
        const test::CTraceCapture traces;
        AdvanceMs(1);
        EXPECT_EQ(sink.Delivered(), (Sequences{65535, 1}));
        EXPECT_TRUE(traces.Contains("packet lost between order: [65535, 1]"));
        // The expected number moved past the loss.
        RTPPacketPtr packet = MakePacket(2);
        buffer->SortRTPPacket(packet, 0, false, false);
        EXPECT_EQ(sink.Delivered(), (Sequences{65535, 1, 2}));
        buffer->Stop();
    }
}

TEST_F(ReorderBufferTest, TenFurtherNumbersReleaseAPacketOnceItsShortWaitHasPassed)
{
    SortAll({1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    AdvanceMs(19);
    Sort(14);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1}));
    AdvanceMs(1);
    Sort(15);
    EXPECT_EQ(m_sink.Delivered().size(), 14U);
    EXPECT_EQ(m_sink.Delivered().back(), 15);
}

TEST_F(ReorderBufferTest, AWiderGapFromTheFecParametersHoldsLongerAndFallsBackAfter25Seconds)
{
    m_buffer->setMaxOutOfOrderGap(5); // below the base: no change
    SortAll({1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    AdvanceMs(20);
    Sort(14);
    EXPECT_EQ(m_sink.Delivered().back(), 14);

    m_buffer->setMaxOutOfOrderGap(21);
    SortAll({16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26});
    AdvanceMs(20);
    Sort(27);
    EXPECT_EQ(m_sink.Delivered().back(), 14); // 16 + 21 = 37 is not held yet

    // Packets in order keep the run going until the wider gap has lapsed.
    uint16_t next = 28;
    for (int second = 0; second < 26; ++second) {
        AdvanceMs(1000);
        Sort(next++);
    }
    const uint16_t lost = next++;
    for (int further = 0; further < CRTPRecover::kBaseOutOfOrderGap; ++further)
        Sort(next++);
    AdvanceMs(20);
    Sort(next);
    const Sequences delivered = m_sink.Delivered();
    EXPECT_EQ(delivered.back(), next);
    EXPECT_EQ(std::count(delivered.begin(), delivered.end(), lost), 0);
}

TEST_F(ReorderBufferTest, DuplicatesAndStaleRepairsStayWithTheCaller)
{
    SortAll({400, 402});
    EXPECT_FALSE(Sort(402));
    EXPECT_FALSE(Sort(100, true)); // 300 behind the expected number
    EXPECT_FALSE(Sort(700, true)); // 298 ahead of the newest
    EXPECT_TRUE(Sort(100, false)); // late but not repaired: the sink decides
    EXPECT_TRUE(Sort(401, false, true));
    EXPECT_EQ(m_sink.Delivered(), (Sequences{400, 100, 401, 402}));
    EXPECT_EQ(m_sink.ReportedGaps(), (Sequences{1}));
}

TEST_F(ReorderBufferTest, ARunEndsAfterThreeIdleSecondsAndTheNextPacketStartsAnother)
{
    SortAll({10});
    AdvanceMs(3000);
    EXPECT_EQ(m_sink.Flushes(), 0);
    AdvanceMs(500);
    EXPECT_EQ(m_sink.Flushes(), 1);
    Sort(5000);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{10, 5000}));
}

TEST_F(ReorderBufferTest, ClearReturnsTheHeldPacketsAndKeepsTheExpectedNumber)
{
    SortAll({1, 3});
    m_buffer->Clear();
    SortAll({2});
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1, 2}));
}

TEST_F(ReorderBufferTest, StopSilencesTheSink)
{
    SortAll({1, 3});
    m_buffer->Stop();
    AdvanceMs(2000);
    Sort(2);
    EXPECT_EQ(m_sink.Delivered(), (Sequences{1}));
}

// Releasing a stream: packets are queued, the timer ticks on its thread while packets keep coming on another one, and
// the sink goes right after Stop. Run under the sanitizers.
TEST_F(ReorderBufferTest, ReleaseWithPacketsQueuedAndTheTimerRunningIsClean)
{
    for (int round = 0; round < 20; ++round) {
        auto sink = std::make_unique<RecordingSink>();
        auto buffer = std::make_shared<CRTPRecover>(MakeContext(false), "V1.Rx.3", sink.get());
        std::atomic<bool> receiving{true};
        std::thread receiver([&] {
            uint16_t sequence = 0;
            while (receiving) {
                sequence = static_cast<uint16_t>(sequence + 2); // every other number is lost
                RTPPacketPtr packet = MakePacket(sequence);
                buffer->SortRTPPacket(packet, 0, false, false);
                std::this_thread::yield();
            }
        });
        for (int tick = 0; tick < 5; ++tick)
            AdvanceMs(CRTPRecover::kTimerIntervalMs);
        receiving = false;
        receiver.join();
        buffer->Stop();
        sink.reset();
        AdvanceMs(CRTPRecover::kTimerIntervalMs);
        buffer.reset();
        Settle();
    }
}

} // namespace
} // namespace qrtp
