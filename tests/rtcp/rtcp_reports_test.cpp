/*
 * Checks the contents and the timing of the compounds that the handler itself sends: the report of
 * each second, the early report on the first sent packet, BYE, and the extended-report blocks.
 * Most tests fill the stream statistics, advance the virtual clock to let the report timer fire,
 * and parse what the sink collected. The sink is filled from the thread that runs the timer, so it
 * is read under its mutex, and the lock is released before the clock moves on.
 */
#include "rtcp/feedback_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qrtp::test {
namespace {

constexpr uint32_t kFirstStream = 0x20000001;
constexpr uint32_t kSecondStream = 0x20000002;
constexpr uint32_t kRemoteStream = 0x30000001;
constexpr uint32_t kClockRate = 90000;

class Reports : public FeedbackTest {
protected:
    /// The stream's output stage reports one packet.
    void SendOnePacket(uint32_t ssrc)
    {
        // Touches the stream's statistics only. The handler is not told of the packet, so no early
        // report is made and the stream waits for the timer.
        RTPPacketSendInfo info;
        info.ssrc = ssrc;
        info.length = 1000;
        info.clockRate = kClockRate;
        info.captureTick = NowMs();
        info.sendTick = NowMs();
        session->streams.AddLocal(ssrc)->NotifyRTPPacketSent(info, NowMs(), false);
    }

    void ReceiveOnePacket(uint32_t ssrc, uint16_t sequence)
    {
        // Goes past the handler in the same way and just gives the next report a stream to have a
        // block about.
        RTPPacketRecvInfo info;
        info.ssrc = ssrc;
        info.sequence = sequence;
        info.length = 1000;
        info.clockRate = kClockRate;
        info.recvTickUs = NowUs();
        session->streams.AddRemote(ssrc)->NotifyRTPPacketRecv(info, NowMs(), session->monitor.get(), false);
    }

    /// The compounds sent so far, parsed.
    std::vector<PacketList> Compounds()
    {
        const std::scoped_lock lock(sink.mutex);
        // A compound that does not parse becomes an empty list and is not left out, so the size
        // still counts what was sent and the type checks fail on it.
        std::vector<PacketList> compounds;
        for (const Bytes& bytes : sink.sent)
            compounds.push_back(ParseCompound(bytes).value_or(PacketList{}));
        return compounds;
    }

    static std::vector<uint8_t> TypesOf(const PacketList& compound)
    {
        std::vector<uint8_t> types;
        for (const auto& packet : compound)
            types.push_back(packet->GetPacketType());
        return types;
    }

    std::string OwnCName()
    {
        std::array<char, kCNameBufferBytes> cname{};
        handler->GetCName(cname);
        // Converted as a C string, so the unused rest of the buffer is dropped.
        return cname.data();
    }
};

TEST_F(Reports, TwoSendingStreamsGiveTwoSenderReportsAndThreeChunks)
{
    SendOnePacket(kFirstStream);
    SendOnePacket(kSecondStream);
    ReceiveOnePacket(kRemoteStream, 7);
    AdvanceMs(1000);

    const std::vector<PacketList> compounds = Compounds();
    ASSERT_EQ(compounds.size(), 1U);
    const PacketList& compound = compounds[0];
    ASSERT_EQ(TypesOf(compound), (std::vector<uint8_t>{RTCP_SR, RTCP_SR, RTCP_SDES}));
    const auto& first = As<CSRPacket>(compound[0]);
    const auto& second = As<CSRPacket>(compound[1]);
    EXPECT_EQ(first.senderSsrc, kFirstStream);
    EXPECT_EQ(second.senderSsrc, kSecondStream);
    // The report blocks all go into the first sender report; the second carries only its own
    // sender information.
    ASSERT_EQ(first.reportBlocks.size(), 1U);
    EXPECT_EQ(first.reportBlocks[0].ssrc, kRemoteStream);
    EXPECT_TRUE(second.reportBlocks.empty());

    const auto& sdes = As<CSDESPacket>(compound[2]);
    const std::vector<uint32_t> expectedChunks{handler->GetOwnSSRC(), kFirstStream, kSecondStream};
    // Guards the indexing in the loop below.
    ASSERT_EQ(sdes.chunks.size(), expectedChunks.size());
    for (size_t index = 0; index < expectedChunks.size(); ++index) {
        EXPECT_EQ(sdes.chunks[index].ssrc, expectedChunks[index]);
        EXPECT_EQ(sdes.chunks[index].items, (std::vector<SDESItem>{{SDES_CNAME, OwnCName()}}));
    }
    // The counter is not a count of packets: two sender reports left but add 1, and the
    // receiver-report count rises although the compound holds no RR packet, only a block inside an
    // SR.
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_SR, true), 1U);
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_RR, true), 1U);
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_SDES, true), 1U);
}

TEST_F(Reports, WithoutStreamsAReceiverReportWithoutBlocks)
{
    AdvanceMs(1000);
    const std::vector<PacketList> compounds = Compounds();
    ASSERT_EQ(compounds.size(), 1U);
    ASSERT_EQ(TypesOf(compounds[0]), (std::vector<uint8_t>{RTCP_RR, RTCP_SDES}));
    const auto& rr = As<CRRPacket>(compounds[0][0]);
    EXPECT_EQ(rr.reporterSsrc, handler->GetOwnSSRC());
    EXPECT_TRUE(rr.reportBlocks.empty());
    // The reverse of the case with streams: an RR packet did leave, but without blocks it is not
    // counted.
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_RR, true), 0U);
    const std::scoped_lock lock(sink.mutex);
    // SRTCP appends its trailer in place, so the buffer handed to the sink must have that much
    // room behind the compound.
    EXPECT_GE(sink.spareBytes.at(0), CRTCPHandler::kSrtcpTrailerRoom);
}

TEST_F(Reports, ACNameTooLongToGiveGoesOutEmpty)
{
    // As many characters as the buffer has bytes leaves no room for the terminating null, so this
    // is the shortest name that does not fit.
    handler->SetCName(std::string(kCNameBufferBytes, 'c').c_str());
    AdvanceMs(1000);
    const std::vector<PacketList> compounds = Compounds();
    ASSERT_EQ(compounds.size(), 1U);
    const auto& sdes = As<CSDESPacket>(compounds[0].back());
    EXPECT_EQ(sdes.chunks.at(0).items, (std::vector<SDESItem>{{SDES_CNAME, ""}}));
}

TEST_F(Reports, TheFirstSentPacketReportsAtOnceOnTheRtcpThread)
{
    RTPPacketSendInfo info;
    info.ssrc = kLocalSsrc;
    handler->NotifyRTPPacketSend(info, NowMs(), false, false);
    // The second call comes before Settle, while the early report may still be pending, and must
    // not ask for another one.
    handler->NotifyRTPPacketSend(info, NowMs(), false, false);
    Settle();
    EXPECT_EQ(Compounds().size(), 1U);
    // Now the early report is out, and a further packet must not cause a second.
    handler->NotifyRTPPacketSend(info, NowMs(), false, false);
    Settle();
    EXPECT_EQ(Compounds().size(), 1U);
    // The early report does not replace the regular one, which still comes with the timer.
    AdvanceMs(1000);
    EXPECT_EQ(Compounds().size(), 2U);

    // Both left from the thread that runs the report timer, not from the sending one.
    const std::scoped_lock lock(sink.mutex);
    ASSERT_EQ(sink.sendingThreads.size(), 2U);
    EXPECT_NE(sink.sendingThreads[0], std::this_thread::get_id());
    EXPECT_EQ(sink.sendingThreads[0], sink.sendingThreads[1]);
}

TEST_F(Reports, NoneWhileTheTransportIsUnknown)
{
    session->transportType = TRANSPORT_TYPE_UNKNOWN;
    AdvanceMs(3000);
    EXPECT_TRUE(Compounds().empty());
    session->transportType = TRANSPORT_TYPE_TCP;
    // Only one compound appears after the three silent seconds: skipped reports are not made up
    // for later.
    AdvanceMs(1000);
    EXPECT_EQ(Compounds().size(), 1U);
}

TEST_F(Reports, AReceivedReferenceTimeIsAnsweredOnce)
{
    handler->EnableRTCPXR(true, false);
    AdvanceMs(1000);
    CXRPacket xr;
    xr.ssrc = kPeerSsrc;
    auto rrtr = MakeRef<CXRBlockRRTR>();
    rrtr->ntpHigh = 0x00012345;
    rrtr->ntpLow = 0x67890000;
    xr.AddBlock(rrtr);
    ReceivePacket(xr);
    // The reference time arrives right after the report at 1000 ms, and the next one is due at
    // 2000 ms. Stopping on the way at 1250 ms would expose an extra report made for the answer
    // alone, since the count of compounds must stay at three.
    AdvanceMs(250);
    AdvanceMs(750);
    AdvanceMs(1000);

    const std::vector<PacketList> compounds = Compounds();
    ASSERT_EQ(compounds.size(), 3U);
    std::vector<std::vector<uint8_t>> blockTypes;
    for (const PacketList& compound : compounds) {
        // The extended report sits between the receiver report and the SDES.
        ASSERT_EQ(TypesOf(compound), (std::vector<uint8_t>{RTCP_RR, RTCP_XR, RTCP_SDES}));
        std::vector<uint8_t> types;
        for (const auto& block : As<CXRPacket>(compound[1]).GetBlocks())
            types.push_back(block->GetBlockType());
        blockTypes.push_back(types);
    }
    EXPECT_EQ(blockTypes,
              (std::vector<std::vector<uint8_t>>{
                  {XR_RECEIVER_REFERENCE_TIME}, {XR_RECEIVER_REFERENCE_TIME, XR_DLRR}, {XR_RECEIVER_REFERENCE_TIME}}));
    // The DLRR is the second block, after the handler's own reference time. The cast to a
    // reference throws if the block is of another type.
    const auto& dlrr = dynamic_cast<const CXRBlockDLRR&>(*As<CXRPacket>(compounds[1][1]).GetBlocks()[1]);
    ASSERT_EQ(dlrr.subBlocks.size(), 1U);
    EXPECT_EQ(dlrr.subBlocks[0].ssrc, kPeerSsrc);
    // The middle 32 bits of 0x00012345 and 0x67890000.
    EXPECT_EQ(dlrr.subBlocks[0].lastRr, 0x23456789U);
    // 1000 ms held, in 1/65536 s.
    EXPECT_EQ(dlrr.subBlocks[0].delaySinceLastRr, 65536U);
}

TEST_F(Reports, RepairStreamsReportFirstAndOnly31BlocksLeave)
{
    constexpr uint32_t kFecStream = 0x20000F0C;
    constexpr uint32_t kRemoteStreams = 40;
    // 40 received streams are more than one report can describe, because the count field of an
    // RTCP header has five bits and ends at 31.
    for (uint32_t index = 0; index < kRemoteStreams; ++index)
        ReceiveOnePacket(kRemoteStream + index, 7);
    // Recorded before the repair packet, yet reported after it, so the order below does not come
    // from the order of sending.
    SendOnePacket(kFirstStream);
    RTPPacketSendInfo repair;
    repair.ssrc = kFecStream;
    repair.isFec = true;
    repair.length = 500;
    repair.clockRate = kClockRate;
    repair.captureTick = NowMs();
    repair.sendTick = NowMs();
    // This call, unlike SendOnePacket, tells the handler of the packet and so triggers the early
    // report. The test adds no statistics for the repair stream to the session.
    handler->NotifyRTPPacketSend(repair, NowMs(), false, false);
    Settle();

    const std::vector<PacketList> compounds = Compounds();
    ASSERT_FALSE(compounds.empty());
    // The first packet that the handler was told of made this report at once.
    const PacketList& compound = compounds.front();
    ASSERT_EQ(TypesOf(compound), (std::vector<uint8_t>{RTCP_SR, RTCP_SR, RTCP_SDES}));
    EXPECT_EQ(As<CSRPacket>(compound[0]).senderSsrc, kFecStream);
    EXPECT_EQ(As<CSRPacket>(compound[1]).senderSsrc, kFirstStream);
    EXPECT_EQ(As<CSRPacket>(compound[0]).reportBlocks.size(), kRTCPMaxCount);
    // The 9 streams left over are not moved to the second sender report, although it has room for
    // them.
    EXPECT_TRUE(As<CSRPacket>(compound[1]).reportBlocks.empty());
}

TEST_F(Reports, AByeLeavesBehindAnEmptySenderReportAndTheCName)
{
    handler->SendBYE({kFirstStream, kSecondStream});
    // Read without advancing the clock or settling: the BYE must be in the sink by the time
    // SendBYE returns.
    const std::vector<PacketList> compounds = Compounds();
    ASSERT_EQ(compounds.size(), 1U);
    const PacketList& compound = compounds[0];
    ASSERT_EQ(TypesOf(compound), (std::vector<uint8_t>{RTCP_SR, RTCP_SDES, RTCP_BYE}));
    const auto& sr = As<CSRPacket>(compound[0]);
    EXPECT_EQ(sr.senderSsrc, handler->GetOwnSSRC());
    // The OR of the fields is 0 only if each of them is 0. The report is there because an RTCP
    // compound has to begin with one, even when there is nothing to report.
    EXPECT_EQ(sr.ntpHigh | sr.ntpLow | sr.rtpTimestamp | sr.packetCount | sr.octetCount, 0U);
    EXPECT_TRUE(sr.reportBlocks.empty());
    const auto& sdes = As<CSDESPacket>(compound[1]);
    ASSERT_EQ(sdes.chunks.size(), 1U);
    EXPECT_EQ(sdes.chunks[0].ssrc, handler->GetOwnSSRC());
    EXPECT_EQ(sdes.chunks[0].items, (std::vector<SDESItem>{{SDES_CNAME, OwnCName()}}));
    EXPECT_EQ(As<CBYEPacket>(compound[2]).ssrcs, (std::vector<uint32_t>{kFirstStream, kSecondStream}));
    for (const uint8_t type : {RTCP_SR, RTCP_SDES, RTCP_BYE})
        EXPECT_EQ(handler->GetRTCPPacketCount(type, true), 1U);
    const std::scoped_lock lock(sink.mutex);
    EXPECT_GE(sink.spareBytes.at(0), CRTCPHandler::kSrtcpTrailerRoom);
}

TEST_F(Reports, EachReportTellsTheReceiveSideTheBytesOfTheLastSecond)
{
    // A handler of its own, with fake QoS handlers.
    const auto measured = std::make_shared<CTestRTCPHandler>(session);
    measured->SetSink(&sink);
    QoSEnableParams params;
    params.receiveSide = true;
    ASSERT_EQ(measured->InitQoSHandler(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    const std::shared_ptr<CFakeQoSHandler> receiveSide = measured->FakeQoS(true);
    // A full interval without packets comes first, to show that the QoS handler is not called with
    // a rate of 0.
    AdvanceMs(1000);
    EXPECT_EQ(receiveSide->feedbacksReceived, 0U) << "nothing received: nothing to tell";

    // Moves the packets off the edge of the interval. They arrive from 1100 to 1550 ms, the loop
    // ends at 1600 ms, and the 400 ms after it reach the report at 2000 ms. All ten fall into the
    // same second: 10 * 1000 bytes give 10000.
    AdvanceMs(100);
    for (uint16_t sequence = 0; sequence < 10; ++sequence) {
        RTPPacketRecvInfo info;
        info.ssrc = kRemoteStream;
        info.sequence = sequence;
        info.length = 1000;
        info.clockRate = kClockRate;
        info.recvTickUs = NowUs();
        // Told to the handler directly, since the rate under test is the one that this handler
        // measures.
        measured->NotifyRTPPacketRecv(info, NowMs(), 0);
        AdvanceMs(50);
    }
    AdvanceMs(400);
    EXPECT_EQ(receiveSide->feedbacksReceived, 1U);
    EXPECT_EQ(receiveSide->lastReceiveRate, 10000U) << "bytes per second";
    measured->Stop();
}

TEST_F(Reports, VoipMetricsLeaveEvery4500MsOrMoreWhenTheSessionHasThem)
{
    handler->EnableRTCPXR(false, true);
    // The second round repeats the same 10 seconds with no metrics on offer and must yield no
    // block at all.
    for (const bool available : {true, false}) {
        SCOPED_TRACE(available ? "the session has metrics" : "the session has none");
        sink.voipMetrics = available;
        {
            // The lock has a block of its own because the reports made during AdvanceMs need the
            // sink. Clearing it keeps the blocks of the first round out of the second count.
            const std::scoped_lock lock(sink.mutex);
            sink.sent.clear();
        }
        // Reports are a second apart, so 4500 ms is first exceeded at the fifth one: at 4000 ms it
        // is too early, at 5000 ms it is due. Ten seconds therefore give two blocks.
        AdvanceMs(10000);
        std::vector<VoIPMetricsRecord> blocks;
        for (const PacketList& compound : Compounds()) {
            for (const auto& packet : compound) {
                if (packet->GetPacketType() != RTCP_XR)
                    continue;
                for (const auto& block : As<CXRPacket>(packet).GetBlocks()) {
                    // Reference times are switched off here, so each block must be of this type;
                    // the cast to a reference throws on any other.
                    const auto& voip = dynamic_cast<const CXRBlockVoipMetrics&>(*block);
                    EXPECT_EQ(voip.ssrc, handler->GetOwnSSRC());
                    blocks.push_back(voip.metrics);
                }
            }
        }
        // Ten reports, one attempt in every five of them.
        ASSERT_EQ(blocks.size(), available ? 2U : 0U);
        for (const VoIPMetricsRecord& metrics : blocks) {
            EXPECT_EQ(metrics.lossRate, CRecordingSink::kVoipLossRate);
            EXPECT_EQ(metrics.roundTripDelayMs, CRecordingSink::kVoipRoundTripMs) << "no round trip of XR's own";
        }
    }
}

} // namespace
} // namespace qrtp::test
