/*
 * Hands the handler hand-built RTCP packets as if the peer had sent them and checks where their
 * content ends up: the sink, the session's monitor, the session statistics, the fake QoS handler
 * or the next report. Time moves only through AdvanceMs, so intervals and round trips can be
 * compared exactly. Tests that look for an answer first receive the packet, then trigger a report
 * and search what the sink was given.
 */
#include "feedback_fixture.h"

#include "packet/rtcp_xr.h"

namespace qrtp::test {
namespace {

class ReceivedReportsTest : public FeedbackTest {
protected:
    static CRRPacket ReportAbout(uint32_t ssrc)
    {
        CRRPacket rr;
        rr.reporterSsrc = kPeerSsrc;
        RTCPReportBlock block;
        block.ssrc = ssrc;
        // In units of 1/256, so 64 is a loss of 25 percent.
        block.fractionLost = 64;
        rr.reportBlocks.push_back(block);
        return rr;
    }

    RTPSessionStats Stats()
    {
        RTPSessionStats stats{};
        handler->GetSessionStats(stats);
        return stats;
    }
};

TEST_F(ReceivedReportsTest, ReceiverReportsMeasureTheirInterval)
{
    ReceivePacket(ReportAbout(kLocalSsrc));
    // The first report has no earlier one to measure from, so its window is 0; the second gives
    // the 5000 ms between them.
    EXPECT_EQ(Stats().recv.rrTimeWindowMs, 0U);
    AdvanceMs(5000);
    ReceivePacket(ReportAbout(kLocalSsrc));
    EXPECT_EQ(Stats().recv.rrTimeWindowMs, 5000U);
    const std::scoped_lock lock(sink.mutex);
    EXPECT_EQ(sink.reportBlocks, (std::vector<uint32_t>{kLocalSsrc, kLocalSsrc}));
}

TEST_F(ReceivedReportsTest, ABlockAboutAForeignStreamIsRefusedAndClearsTheRoundTrip)
{
    // Both round trips start above zero, so the zeros below show that the block cleared them and
    // not that they were never set.
    session->monitor->SetRecentRtt(120, NowMs());
    session->monitor->SetRecentRecvRtt(120, NowMs());
    CTraceCapture traces;
    ReceivePacket(ReportAbout(0xF0F0));
    // 61680 is 0xF0F0 in decimal.
    EXPECT_TRUE(traces.Contains(kTraceWarning, "HandleRRBlocks, invalid rr block, ssrc=61680"));
    EXPECT_EQ(session->monitor->GetRecentRTT(NowMs()), 0U);
    EXPECT_EQ(session->monitor->GetRecentRecvRTT(NowMs()), 0U);
    const std::scoped_lock lock(sink.mutex);
    EXPECT_TRUE(sink.reportBlocks.empty());
}

TEST_F(ReceivedReportsTest, ReportBlocksReachTheQoSHandlerOnlyWithoutFeedbackOfThePeer)
{
    struct Case {
        const char* name;
        bool networkFeedback;
        bool transportWide;
        uint32_t feedbacks;
    };
    const std::vector<Case> cases = {
        {"reports alone", false, false, 1},
        {"the peer's network-metric feedback stands in", true, false, 0},
        {"the estimator takes the round trip", false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new handler for each case starts with a feedback count of its own and with just the
        // features of that case.
        const auto qosHandler = std::make_shared<CTestRTCPHandler>(session);
        QoSEnableParams params;
        params.createFeedbackGenerator = c.networkFeedback;
        params.twcc = c.transportWide;
        qosHandler->EnableQoS(params, TRANSPORT_TYPE_UDP);
        // A block about this side, then one about a stream that it does not send.
        for (const uint32_t about : {kLocalSsrc, 0xF0F0U}) {
            CRRPacket rr = ReportAbout(about);
            qosHandler->HandleRTCPPacket(Received(rr), NTPTimestamp::Now(), NowMs());
        }
        // Each case hands in two reports. The first case expects 1 and not 2, because the block
        // about the foreign stream must not count.
        EXPECT_EQ(qosHandler->FakeQoS()->feedbacksReceived.load(), c.feedbacks);
        qosHandler->Stop();
    }
}

TEST_F(ReceivedReportsTest, ASenderReportGoesToTheSessionForLipSync)
{
    CSRPacket sr;
    sr.senderSsrc = kPeerSsrc;
    // Both halves have their top bit set, so a detour through a signed 32-bit value would show.
    // The low half stands for half a second.
    sr.ntpHigh = 3900000000U;
    sr.ntpLow = 0x80000000U;
    sr.rtpTimestamp = 123456;
    ReceivePacket(sr);
    const std::scoped_lock lock(sink.mutex);
    ASSERT_EQ(sink.senderReports.size(), 1U);
    EXPECT_EQ(sink.senderReports[0].ssrc, kPeerSsrc);
    EXPECT_EQ(sink.senderReports[0].ntp, (NTPTimestamp{3900000000U, 0x80000000U}));
    EXPECT_EQ(sink.senderReports[0].rtpTimestamp, 123456U);
}

TEST_F(ReceivedReportsTest, AByeEndsEverySsrcItLists)
{
    CBYEPacket bye;
    // Deliberately unsorted, so the check also shows that the order is kept.
    bye.ssrcs = {3, 1};
    ReceivePacket(bye);
    const std::scoped_lock lock(sink.mutex);
    EXPECT_EQ(sink.byes, (std::vector<uint32_t>{3, 1}));
}

TEST_F(ReceivedReportsTest, AStoppedLocalStreamSaysBye)
{
    // The stream has to come in before it can go out; the BYE is expected for the second change.
    handler->OnStreamStateChanged(kLocalSsrc, STREAM_IN);
    handler->OnStreamStateChanged(kLocalSsrc, STREAM_OUT);
    // Collects the SSRCs of every BYE, so a second one for the same stream would fail the
    // comparison.
    std::vector<uint32_t> said;
    for (const auto& packet : sink.SentPackets()) {
        if (packet->GetPacketType() == RTCP_BYE)
            said.insert(said.end(), As<CBYEPacket>(packet).ssrcs.begin(), As<CBYEPacket>(packet).ssrcs.end());
    }
    EXPECT_EQ(said, std::vector<uint32_t>{kLocalSsrc});
}

TEST_F(ReceivedReportsTest, AnExtendedReportsReferenceTimeIsAnsweredOnce)
{
    CXRPacket xr;
    xr.ssrc = kPeerSsrc;
    auto rrtr = MakeRef<CXRBlockRRTR>();
    // A DLRR echoes the middle 32 bits of the timestamp: the low half of ntpHigh, 0x2345, and the
    // high half of ntpLow, 0x6789, make 0x23456789.
    rrtr->ntpHigh = 0x00012345;
    rrtr->ntpLow = 0x67890000;
    xr.AddBlock(rrtr);
    // A block of a type that the handler does not take is traced, and the next one is still read.
    xr.AddBlock(MakeRef<CXRBlockLRLE>());
    auto dlrr = MakeRef<CXRBlockDLRR>();
    // Neither entry may give a round trip: the first is about another SSRC, and the second has a
    // last-RR of 0, which means that the peer has no reference time from this side.
    dlrr->subBlocks = {{0xABCD, 1, 1}, {handler->GetOwnSSRC(), 0, 1}};
    xr.AddBlock(dlrr);
    CTraceCapture traces;
    ReceivePacket(xr);
    EXPECT_TRUE(traces.Contains(kTraceWarning, "HandleXRPacket: unsupported feedback block type: 1"));

    // Two reports follow the one reference time. The first uses up the answer, so the second must
    // not repeat it.
    handler->OnReportTimer();
    AdvanceMs(1000);
    handler->OnReportTimer();
    std::vector<DLRRSubBlock> answers;
    for (const auto& packet : sink.SentPackets()) {
        if (packet->GetPacketType() != RTCP_XR)
            continue;
        for (const auto& block : As<CXRPacket>(packet).GetBlocks()) {
            if (block->GetBlockType() == XR_DLRR) {
                const auto& subBlocks = dynamic_cast<const CXRBlockDLRR&>(*block).subBlocks;
                answers.insert(answers.end(), subBlocks.begin(), subBlocks.end());
            }
        }
    }
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].ssrc, kPeerSsrc);
    EXPECT_EQ(answers[0].lastRr, 0x23456789U);
    EXPECT_EQ(session->monitor->GetRecentRecvRTT(NowMs()), 0U) << "no DLRR was about this side";
}

TEST_F(ReceivedReportsTest, ADelaySinceOurReferenceTimeGivesTheRoundTrip)
{
    handler->EnableRTCPXR(true, false);
    handler->OnReportTimer();
    uint32_t lastRr = 0;
    for (const auto& packet : sink.SentPackets()) {
        if (packet->GetPacketType() != RTCP_XR)
            continue;
        for (const auto& block : As<CXRPacket>(packet).GetBlocks()) {
            if (block->GetBlockType() == XR_RECEIVER_REFERENCE_TIME) {
                const auto& rrtr = dynamic_cast<const CXRBlockRRTR&>(*block);
                lastRr = NTPTimestamp{rrtr.ntpHigh, rrtr.ntpLow}.Middle32();
            }
        }
    }
    // Zero here means that no reference time was found in what was sent, and the delay below would
    // then measure nothing.
    ASSERT_NE(lastRr, 0U);
    AdvanceMs(300);
    CXRPacket xr;
    xr.ssrc = kPeerSsrc;
    auto dlrr = MakeRef<CXRBlockDLRR>();
    // The peer held it for 100 ms.
    dlrr->subBlocks = {{handler->GetOwnSSRC(), lastRr, 6554}};
    xr.AddBlock(dlrr);
    ReceivePacket(xr);
    EXPECT_EQ(session->monitor->GetRecentRecvRTT(NowMs()), 200U);
}

} // namespace
} // namespace qrtp::test
