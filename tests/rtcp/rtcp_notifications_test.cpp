/*
 * Checks what the RTCP handler does when the engine reports each RTP packet sent or received:
 * which packets reach the bandwidth control, when feedback leaves and which numbers it carries.
 * Most cases set a due flag on the fake QoS handler, notify a packet, and then decode what the
 * recording sink got or read what the fake noted. Time is virtual there and moves only by
 * AdvanceMs, so rates and intervals come out the same on each run. Two helpers, the send-time
 * unwrapper and the history of sent bytes, are tested alone with times passed in.
 */
#include "rtcp/abs_send_time_unwrapper.h"
#include "rtcp/fake_rtcp_session.h"
#include "rtcp/feedback_fixture.h"
#include "rtcp/transport_wide_sent.h"
#include "support/call_config.h"

#include <gtest/gtest.h>

#include <limits>

namespace qrtp::test {
namespace {

// A unit is 2^-18 s, so 512 units are 1/512 s, which is exactly 1,953,125 ns. Counting in 512s
// keeps the expected values whole.
constexpr uint64_t kNsPer512Units = 1953125;
constexpr uint64_t kTenSecondsNs = 10'000'000'000;

TEST(AbsSendTimeUnwrapper, AnchorsOnTheFirstValueAndCountsAcrossTheWrap)
{
    AbsSendTimeUnwrapper unwrapper;
    // 0x000200 is 512 units. The first value is placed relative to the time passed in, here
    // 3,906,250 ns before it; the next call passes the same time, so its result can differ only
    // through the value.
    const uint64_t first = unwrapper.Unwrap(0x000200, kTenSecondsNs);
    EXPECT_EQ(first, kTenSecondsNs - 2 * kNsPer512Units);
    EXPECT_EQ(unwrapper.Unwrap(0x000400, kTenSecondsNs), first + kNsPer512Units);

    AbsSendTimeUnwrapper wrapping;
    // The 24-bit value wraps at 0x1000000: 0xFFFFF0 is 16 units before that and 0x000010 is 16
    // after, so the two are 32 units apart, about 122,070 ns. Read without the wrap, the second
    // would lie almost 64 s back.
    const uint64_t beforeWrap = wrapping.Unwrap(0xFFFFF0, kTenSecondsNs);
    const uint64_t afterWrap = wrapping.Unwrap(0x000010, kTenSecondsNs + 1'000'000);
    EXPECT_GT(afterWrap, beforeWrap);
    // 32 units of 2^-18 s; each conversion truncates.
    EXPECT_NEAR(static_cast<double>(afterWrap - beforeWrap), 32.0 * kNsPer512Units / 512, 1.0);

    // A second and more later the anchor moves along, and a value a whole second on reads so.
    const uint64_t later = wrapping.Unwrap(0x040010, kTenSecondsNs + 1'100'000'000);
    // 0x040010 is 0x40000 units past 0x000010, and 262,144 units of 2^-18 s make one second.
    EXPECT_NEAR(static_cast<double>(later - afterWrap), 1e9, 1.0);
}

class Notifications : public CVirtualClockTest {
protected:
    static constexpr uint32_t kPeerMedia = 0x5EE50002;
    static constexpr uint32_t kLocalMedia = 0x10CA1002;

    Notifications()
    {
        session->streams.AddLocal(kLocalMedia);
        session->streams.AddRemote(kPeerMedia);
        handler->SetSink(&sink);
        QoSEnableParams params;
        params.twcc = true;
        params.createFeedbackGenerator = true;
        EXPECT_EQ(handler->EnableQoS(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
        qos = handler->FakeQoS();
    }
    // Members are destroyed after this body, so the handler stops while the sink it points to
    // still exists.
    ~Notifications() override { handler->Stop(); }

    // The media and the transport-wide sequence numbers are the same here, and the arrival time is
    // the virtual clock's. rovaTimestamp keeps its default; tests that need it set it themselves.
    RTPPacketRecvInfo Packet(uint16_t sequence) const
    {
        RTPPacketRecvInfo info;
        info.ssrc = kPeerMedia;
        info.sequence = sequence;
        info.twccSeq = sequence;
        info.length = 1000;
        info.recvTickUs = NowUs();
        return info;
    }

    /// The feedback packets sent alone, not in a report.
    std::vector<CCmRefPtr<CRTCPPacket>> FeedbackSent(uint8_t packetType)
    {
        // The sink keeps everything since the start of the test, so the result is in sending order
        // and its last element is the newest.
        std::vector<CCmRefPtr<CRTCPPacket>> packets;
        for (auto& packet : sink.SentPackets()) {
            if (packet->GetPacketType() == packetType)
                packets.push_back(packet);
        }
        return packets;
    }

    std::shared_ptr<CFakeSessionView> session = std::make_shared<CFakeSessionView>();
    CRecordingSink sink;
    std::shared_ptr<CTestRTCPHandler> handler = std::make_shared<CTestRTCPHandler>(session);
    std::shared_ptr<CFakeQoSHandler> qos;
};

TEST_F(Notifications, TransportWideFeedbackUpToTheLimitLeavesAloneWithRoomForSrtcp)
{
    qos->twccDue = true;
    handler->NotifyRTPPacketRecv(Packet(1), NowMs(), 0);
    // The second feedback is made 4 bytes larger than the 1200 of the one that left. It is dropped
    // whole rather than cut, so the sink still holds one packet.
    qos->twccDue = true;
    qos->twccBytes = 1204;
    handler->NotifyRTPPacketRecv(Packet(2), NowMs(), 0);

    const auto sent = FeedbackSent(RTCP_RTPFB);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]->GetLength(), 1200U);
    const std::scoped_lock lock(sink.mutex);
    EXPECT_GE(sink.spareBytes.back(), CRTCPHandler::kSrtcpTrailerRoom);
    EXPECT_EQ(qos->lastRedundancy, 1U);
}

TEST_F(Notifications, TheRedundancyToggleIsLookedUpUntilItIsFoundAndThenKept)
{
    constexpr uint32_t kCallId = 0x276;
    const CCallConfig config(kCallId);
    auto configured = std::make_shared<CFakeSessionView>();
    // The session's config id ties this handler to the call configuration above. The fixture's own
    // handler has a different session, hence the second one.
    configured->configId = kCallId;
    configured->streams.AddRemote(kPeerMedia);
    const auto other = std::make_shared<CTestRTCPHandler>(configured);
    QoSEnableParams params;
    params.twcc = true;
    params.createFeedbackGenerator = true;
    ASSERT_EQ(other->EnableQoS(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    const std::shared_ptr<CFakeQoSHandler> fake = other->FakeQoS();
    // Makes feedback due, feeds one packet and returns the redundancy that the generator was given
    // for it.
    auto feedback = [&](uint16_t sequence) {
        fake->twccDue = true;
        other->NotifyRTPPacketRecv(Packet(sequence), NowMs(), 0);
        return fake->lastRedundancy.load();
    };

    // Capture starts before the first feedback, so the count below covers all three.
    const CTraceCapture trace;
    EXPECT_EQ(feedback(1), 1U);
    config.Set(qmeStore::QmeFeatureToggleID::TwccFeedbackRedundancy, 3);
    // The first lookup found nothing and used 1, which must not be kept, or the 3 set since would
    // never be seen. Once 3 is found it stays, so the later 5 has no effect and the trace line
    // appears once.
    EXPECT_EQ(feedback(2), 3U);
    config.Set(qmeStore::QmeFeatureToggleID::TwccFeedbackRedundancy, 5);
    EXPECT_EQ(feedback(3), 3U);
    EXPECT_EQ(trace.Count("CRTCPHandler::NotifyRTPPacketRecv, TWCC Feedback Redundancy is set to 3"), 1U);
    // The fixture's destructor stops only its own handler.
    other->Stop();
}

TEST_F(Notifications, TheFeedbackCountWrapsAfter256)
{
    // 257 rounds: the first feedback carries 0, the second 1, and the last would carry 256, which
    // is 0 again in 8 bits. The check in the second round shows that the count moves at all;
    // without it a count stuck at 0 would pass.
    for (uint32_t feedback = 0; feedback <= 256; ++feedback) {
        qos->twccDue = true;
        qos->twccBytes = 64;
        handler->NotifyRTPPacketRecv(Packet(static_cast<uint16_t>(feedback)), NowMs(), 0);
        if (feedback == 1) {
            EXPECT_EQ(qos->lastFeedbackCount, 1U);
        }
    }
    EXPECT_EQ(qos->lastFeedbackCount, 0U);
}

TEST_F(Notifications, RepairedPacketsReachTheMetricsButNotTheTransportWideGenerator)
{
    RTPPacketRecvInfo recovered = Packet(5);
    recovered.recovered = true;
    recovered.rovaTimestamp = 1234;
    handler->NotifyRTPPacketRecv(recovered, NowMs(), 0);
    EXPECT_EQ(qos->twccPacketsSeen, 0U);
    EXPECT_EQ(qos->lastKind, 1U);

    RTPPacketRecvInfo both = Packet(6);
    both.recovered = true;
    both.retransmitted = true;
    handler->NotifyRTPPacketRecv(both, NowMs(), 0);
    // The kinds combine: 1 for a recovered packet, 3 for one that was retransmitted as well.
    EXPECT_EQ(qos->lastKind, 3U);
    handler->NotifyRTPPacketRecv(Packet(7), NowMs(), 0);
    // One, not three: only this last packet arrived by itself, and the two repaired ones before it
    // were left out.
    EXPECT_EQ(qos->twccPacketsSeen, 1U);
}

// A repair packet that SRTP, which is on, could not check: anyone on the path may have sent it, so none of its numbers
// reach the bandwidth control.
TEST_F(Notifications, AnUncheckedRepairPacketReachesNoBandwidthControl)
{
    RTPPacketRecvInfo repair = Packet(8);
    repair.fecFlag = true;
    repair.rovaTimestamp = 1234;
    repair.unchecked = true;
    handler->NotifyRTPPacketRecv(repair, NowMs(), 0);
    EXPECT_EQ(qos->twccPacketsSeen, 0U);
    EXPECT_EQ(qos->packetsReceived, 0U);

    // The same packet again with just this flag changed, so the flag alone decides. A checked
    // repair packet does count for the transport-wide generator, unlike a media packet recovered
    // from it.
    repair.unchecked = false;
    handler->NotifyRTPPacketRecv(repair, NowMs(), 0);
    EXPECT_EQ(qos->twccPacketsSeen, 1U);
    EXPECT_EQ(qos->packetsReceived, 2U) << "transport-wide and resilience metrics";
}

// The bytes of unchecked repair packets arrived, and the reported receive rate holds them beside those that the
// generator measured, but never more of them than of those: a stranger's flood can at most double it.
TEST_F(Notifications, TheReportedReceiveRateHoldsUncheckedRepairBytesUpToTheMeasuredOnes)
{
    // In bytes per second, while the feedback carries bits per second; hence the division by 8 in
    // the helper below. The fake reports this rate whatever arrives, so a change in the reported
    // rate comes from the repairs.
    constexpr uint32_t kMeasuredRate = 100'000;
    qos->networkMetrics.receiveRate = kMeasuredRate;
    RTPPacketRecvInfo repair = Packet(1);
    repair.fecFlag = true;
    repair.unchecked = true;
    repair.rovaTimestamp = 1234;
    // Captured by reference, so media numbers run on from one interval to the next and none comes
    // twice.
    uint16_t sequence = 10;
    // Each interval: media of 1000 bytes each, and repairs of 1000 bytes each; the last media packet makes the
    // feedback due.
    const auto reportedRate = [&](uint32_t mediaPackets, uint32_t repairPackets) {
        // Repairs go first, because the last media packet sends the feedback and a repair after it
        // would fall into the next interval.
        for (uint32_t i = 0; i < repairPackets; ++i)
            handler->NotifyRTPPacketRecv(repair, NowMs(), 0);
        for (uint32_t i = 0; i < mediaPackets; ++i) {
            RTPPacketRecvInfo media = Packet(++sequence);
            media.rovaTimestamp = 1000U + sequence;
            qos->metricsDue = i + 1 == mediaPackets;
            handler->NotifyRTPPacketRecv(media, NowMs(), 0);
        }
        const auto sent = FeedbackSent(RTCP_PSFB);
        float lossRatio = 0;
        uint16_t queuingDelay = 0;
        uint32_t rovaTimestamp = 0;
        uint64_t receiveRateBps = 0;
        EXPECT_TRUE(!sent.empty() && DecodeRovaFeedbackFci(As<CPSFBPacket>(sent.back()), lossRatio, queuingDelay,
                                                           rovaTimestamp, receiveRateBps));
        return receiveRateBps / 8;
    };
    EXPECT_EQ(reportedRate(4, 0), kMeasuredRate);
    // 4000 bytes of media and 1000 of repairs: the rate grows by 1000/4000, from 100,000 to
    // 125,000.
    EXPECT_EQ(reportedRate(4, 1), kMeasuredRate * 5 / 4);
    EXPECT_EQ(reportedRate(4, 4), kMeasuredRate * 2);
    // 400,000 bytes of repairs count as no more than the 4000 of media, so the result is the same
    // 200,000 as with four repairs.
    EXPECT_EQ(reportedRate(4, 400), kMeasuredRate * 2) << "a flood";
    EXPECT_EQ(qos->packetsReceived, 2U * 16) << "the media alone, on both paths: no repair reached a generator";
}

// A repair packet that left without a transport-wide number is nothing that transport-wide feedback can report.
TEST_F(Notifications, OnlyPacketsWithATransportWideNumberWaitForFeedback)
{
    const std::shared_ptr<rovav2::BandwidthEstimator> estimator = rovav2::GetBandwidthEstimatorEx();
    ASSERT_NE(estimator, nullptr);
    const uint32_t service = handler->GetQoSServiceID();
    // The estimator is shared and may already hold packets under this id, so the checks compare
    // with this count and not with zero.
    const uint32_t before = estimator->GetSendStats(service).rtpPacketsSent;
    RTPPacketSendInfo info;
    info.ssrc = kLocalMedia;
    info.isFec = true;
    info.length = 200;
    info.transportWide = false;
    handler->NotifyRTPPacketSend(info, NowMs(), false, false);
    EXPECT_EQ(estimator->GetSendStats(service).rtpPacketsSent, before);
    info.transportWide = true;
    info.twccSeq = 9;
    handler->NotifyRTPPacketSend(info, NowMs(), false, false);
    EXPECT_EQ(estimator->GetSendStats(service).rtpPacketsSent, before + 1);
}

// The transport-wide feedback acknowledges only numbered packets: the repairs that left without a number beside them
// arrived at the same share, and the rate handed to the bandwidth control holds them. Repairs sent since, which no
// feedback could have seen arrive yet, count for nothing.
TEST_F(Notifications, TheTransportWideReceiveRateHoldsTheRepairsThatLeftWithoutANumberBesideTheAcknowledgedOnes)
{
    const std::shared_ptr<rovav2::BandwidthEstimator> estimator = rovav2::GetBandwidthEstimatorEx();
    ASSERT_NE(estimator, nullptr);
    // The estimator outlives the test: what it measures stays with an id that no other test uses.
    constexpr uint32_t kOwnService = 0x5EE5;
    qos->serviceId = kOwnService;
    const uint32_t service = handler->GetQoSServiceID();
    constexpr uint32_t kPackets = 50;
    constexpr uint32_t kSpacingMs = 10;
    constexpr uint64_t kOneWayUs = 20'000;
    constexpr uint32_t kFeedbackAfterMs = 100;
    constexpr uint32_t kRepairsSinceFromMs = 30;
    // Long enough for the sent and acknowledged packets of the row before to be forgotten.
    constexpr uint32_t kBetweenRowsMs = 6000;
    // Runs on over the rows, 250 numbers in all, so the feedback of one row cannot acknowledge
    // packets of an earlier one.
    uint16_t twccSequence = 1;
    RTPPacketSendInfo repair;
    repair.ssrc = kLocalMedia;
    repair.length = 1000;
    repair.transportWide = false;
    struct Row {
        uint32_t repairEvery; ///< One unnumbered repair after every this many numbered packets; 0 for none.
        bool repairIsFec;
        uint32_t repairsSince; ///< Sent after the last numbered packet, while the feedback was on its way.
        double factor;
    };
    // With 50 numbered packets of 1000 bytes, one repair after every second packet adds 25,000
    // bytes to 50,000, a factor of 1.5; one after each packet gives 2. The rows with 40 late
    // repairs expect the same factor as without them.
    for (const Row& row : {Row{0, true, 0, 1.0}, Row{2, true, 0, 1.5}, Row{1, false, 0, 2.0}, Row{0, true, 40, 1.0},
                           Row{2, false, 40, 1.5}}) {
        repair.isFec = row.repairIsFec;
        repair.isRtx = !row.repairIsFec;
        // Plays the peer's receiving side. A new one for each row keeps earlier arrivals out of
        // the feedback.
        auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
        for (uint32_t i = 0; i < kPackets; ++i) {
            RTPPacketSendInfo media;
            media.ssrc = kLocalMedia;
            media.length = 1000;
            media.twccSeq = twccSequence++;
            media.sendingTickUs = NowUs();
            handler->NotifyRTPPacketSend(media, NowMs(), false, false);
            // Each numbered packet arrives 20 ms after it left. Repairs are not shown to the
            // generator, as they have no number it could acknowledge.
            generator->OnPacketReceived(NowUs() + kOneWayUs, media.twccSeq, media.length);
            if (row.repairEvery != 0 && (i + 1) % row.repairEvery == 0)
                handler->NotifyRTPPacketSend(repair, NowMs(), false, false);
            AdvanceMs(kSpacingMs);
        }
        // The feedback comes a round trip after the last numbered packet left.
        AdvanceMs(kRepairsSinceFromMs);
        // Counted from the start of the row, the last numbered packet leaves at 490 ms and arrives
        // at 510 ms. These repairs leave from 530 ms on, so they belong to no interval that the
        // feedback describes.
        for (uint32_t i = 0; i < row.repairsSince; ++i) {
            handler->NotifyRTPPacketSend(repair, NowMs(), false, false);
            AdvanceMs(1);
        }
        // Brings each row to the same 100 ms whatever repairsSince is. The difference is unsigned,
        // so a row may have at most 70 late repairs before it would wrap to a huge wait.
        AdvanceMs(kFeedbackAfterMs - kRepairsSinceFromMs - row.repairsSince);
        Bytes feedback(1200);
        // The buffer starts at full size and is then cut to the length that was written; a length
        // of 0 leaves it empty, which the next check catches.
        feedback.resize(generator->BuildFeedback(feedback.data(), static_cast<uint32_t>(feedback.size()), 1,
                                                 kLocalMedia, 0, 0, NowUs()));
        ASSERT_FALSE(feedback.empty());
        CCmMessageBlockPtr compound = CCmMessageBlock::CopyOf(feedback);
        handler->HandleRecvedRTCPPacket(*compound, NTPTimestamp::Now(), NowMs());
        Settle();
        // From kilobits to bytes per second: 800 kbit/s becomes 100,000. The expected rate is
        // built on the estimator's own figure, so only the share added for repairs is under test.
        const uint32_t ackedRate = estimator->GetNetworkMetrics(service, NowUs()).receiveRateKbps * 1000 / 8;
        ASSERT_GT(ackedRate, 0U);
        EXPECT_NEAR(qos->lastReceiveRate, ackedRate * row.factor, ackedRate * 0.05)
            << "one repair without a number for every " << row.repairEvery << ", " << row.repairsSince << " since";
        AdvanceMs(kBetweenRowsMs);
    }
}

// The sent bytes are read by the time they left, across the wrap of the millisecond tick, and forgotten once older
// than the history.
TEST(TransportWideSent, ReadsTheBytesSentBetweenTwoTimesAcrossTheTicksWrap)
{
    CTransportWideSent sent;
    // 99 ms below the largest tick, so the ten steps below run over the wrap.
    const uint32_t startMs = std::numeric_limits<uint32_t>::max() - 99;
    constexpr uint32_t kStepMs = CTransportWideSent::kBucketMs;
    for (uint32_t i = 0; i < 10; ++i) {
        // One numbered and one unnumbered entry for each bucket, with different sizes, so a mix-up
        // of the two sums would show.
        sent.Add(startMs + i * kStepMs, 1000, true);
        sent.Add(startMs + i * kStepMs, 100, false);
    }
    const uint32_t lastMs = startMs + 9 * kStepMs;
    // Both ends count: the range from the first to the last step holds all ten entries, 10 * 1000
    // and 10 * 100 bytes.
    const CTransportWideSent::Bytes all = sent.Between(startMs, lastMs, lastMs);
    EXPECT_EQ(all.numbered, 10000U);
    EXPECT_EQ(all.unnumbered, 1000U);
    const CTransportWideSent::Bytes afterWrap = sent.Between(startMs + 5 * kStepMs, lastMs, lastMs);
    EXPECT_EQ(afterWrap.numbered, 5000U) << "the five sent after the wrap";
    // One millisecond past the history, counted from the newest entry, so every entry is too old,
    // though the range asked for still covers them all.
    const uint32_t muchLaterMs = lastMs + CTransportWideSent::kHistoryMs + 1;
    EXPECT_EQ(sent.Between(startMs, muchLaterMs, muchLaterMs).numbered, 0U);
}

TEST_F(Notifications, AQueuingDelayBeyond16BitsIsSentAs65535)
{
    // Does not fit the 16-bit field. Cut to its low bits it would read as 4464, a short delay in
    // place of a very long one.
    qos->networkMetrics.qdelay = 70000;
    qos->networkMetrics.lossRatio = 0.5F;
    qos->networkMetrics.receiveRate = 125000;
    qos->metricsDue = true;
    RTPPacketRecvInfo info = Packet(9);
    info.rovaTimestamp = 4321;
    handler->NotifyRTPPacketRecv(info, NowMs(), 0);

    const auto sent = FeedbackSent(RTCP_PSFB);
    ASSERT_EQ(sent.size(), 1U);
    float lossRatio = 0;
    uint16_t queuingDelay = 0;
    uint32_t rovaTimestamp = 0;
    uint64_t receiveRateBps = 0;
    ASSERT_TRUE(
        DecodeRovaFeedbackFci(As<CPSFBPacket>(sent[0]), lossRatio, queuingDelay, rovaTimestamp, receiveRateBps));
    EXPECT_EQ(queuingDelay, 65535U);
    EXPECT_EQ(rovaTimestamp, 4321U);
    // The metrics hold 125,000 bytes per second and the feedback carries bits, eight times as
    // many.
    EXPECT_EQ(receiveRateBps, 1000000U);
    EXPECT_NEAR(lossRatio, 0.5F, 1.0F / 256);
}

TEST_F(Notifications, EndToEndDelayReportsLeaveEvery5000MsOrSlightlyMore)
{
    session->e2edReports = true;
    RTPPacketSendInfo info;
    info.ssrc = kLocalMedia;
    info.csi = 42;
    info.localDelay = 17;
    // 1200 packets, 10 ms apart, over 12 s. A report can leave up to one step late, which is the
    // "slightly more".
    for (uint32_t elapsedMs = 0; elapsedMs < 12000; elapsedMs += 10) {
        handler->NotifyRTPPacketSend(info, NowMs(), false, false);
        AdvanceMs(10);
    }
    std::vector<RTCPFeedbackE2EDInfo> reports;
    for (const auto& packet : FeedbackSent(RTCP_PSFB))
        EXPECT_TRUE(DecodeE2EDFci(As<CPSFBPacket>(packet), reports));
    // Three reports 5000 ms apart fit into 12 s only if the first leaves near the start and does
    // not wait for a full interval.
    ASSERT_EQ(reports.size(), 3U);
    EXPECT_EQ(reports[0].ssrc, kLocalMedia);
    EXPECT_EQ(reports[0].csi, 42U);
    ASSERT_EQ(reports[0].hops.size(), 1U);
    EXPECT_EQ(reports[0].hops[0].traversalDelayMs, 17U);
    EXPECT_EQ(qos->packetsSent, 1200U);
}

} // namespace
} // namespace qrtp::test
