/*
 * Checks the periodic trace lines of one RTP stream by capturing them and comparing their text.
 * Each traced packet first moves the mocked clock, so the intervals and rates in the lines are
 * exact. The fixture watches one SSRC with an interval of 3000 packets.
 */
#include "qrtp/rtp_packet.h"
#include "rtcp/stats/rtp_packet_tracer.h"
#include "support/trace_capture.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace qrtp {
namespace {

constexpr uint32_t kSsrc = 42;

class RtpPacketTracer : public ::testing::Test {
protected:
    RtpPacketTracer() { set_mock_time(10'000'000); }
    // The mocked clock is global, so it is switched off again for the tests that run after this
    // one.
    ~RtpPacketTracer() override { set_mock_time(timer_fact<tick_policy>::kMockTimeDisabled); }

    void Trace(uint16_t seq, uint64_t atMs, uint32_t ssrc = kSsrc)
    {
        // The mocked clock counts microseconds.
        set_mock_time(atMs * 1000);
        CRTPPacket packet;
        packet.SetSSRC(ssrc);
        packet.SetSequenceNumber(seq);
        tracer.TraceRTPPacket(packet);
    }

    test::CTraceCapture trace{kTraceInfo};
    CRTPPacketTracer tracer{kSsrc, 3000, "audio"};
};

TEST_F(RtpPacketTracer, TracesTheFirstPacketAndThenEveryIntervalAcrossTheWrap)
{
    uint64_t nowMs = 10000;
    // The counter is 32 bits wide so that the loop can run past the wrap; the cast makes the
    // 16-bit number. The last packet is number 3000.
    for (uint32_t seq = 65000; seq < 65536 + 3001; ++seq)
        Trace(static_cast<uint16_t>(seq), nowMs += 20);
    const auto lines = trace.Texts("[RTPTrace]");
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].rfind("CRTPPacketTracer_audio::[RTPTrace]: -First- ", 0), 0U);
    // 536 packets from 65000 to 0, 20 ms apart, and then 3000 more.
    EXPECT_NE(lines[1].find(" [RTPStat]: packets=537, interval=10720ms, pps=50 [this="), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(" [RTPStat]: packets=3000, interval=60000ms, pps=50"), std::string::npos) << lines[2];
}

TEST_F(RtpPacketTracer, OtherStreamsAreIgnoredAndShortSpansGiveNoRate)
{
    Trace(1, 100);
    // The number 3000 would bring a statistics line, but the SSRC is a different one.
    Trace(3000, 150, kSsrc + 1);
    EXPECT_EQ(trace.Count("[RTPStat]"), 0U);
    Trace(3000, 200);
    const auto lines = trace.Texts("[RTPStat]");
    ASSERT_EQ(lines.size(), 1U);
    // The text goes from the interval straight to the object's address, which shows that no rate
    // was written for 100 ms.
    EXPECT_NE(lines[0].find("packets=2, interval=100ms [this="), std::string::npos) << lines[0];
}

} // namespace
} // namespace qrtp
