/*
 * Checks what an RTCP handler does with compounds that its sink refuses and with received
 * compounds that are malformed. The sending tests set the sink's result, send blocks marked by
 * their first byte, and compare the pending count with the marks the sink recorded. The receiving
 * tests encode packets, join them into compounds and look at the result, the sender reports that
 * reached the sink, the trace lines and the counters by type. The sink's record and result are
 * shared state, so they are read and changed under `sink.mutex`.
 */
#include "rtcp/fake_rtcp_session.h"
#include "rtcp/feedback_fixture.h"

#include <gtest/gtest.h>

namespace qrtp::test {
namespace {

constexpr uint32_t kPeer = 0x5EE50001;

/// A block that says which it is in its first byte.
CCmMessageBlockPtr Tagged(uint8_t tag)
{
    return CCmMessageBlock::CopyOf(Bytes{tag, 0, 0, 0}, CRTCPHandler::kSrtcpTrailerRoom);
}

class SendPath : public FeedbackTest {
protected:
    // Copies the marks out under the lock, in the order in which the sink recorded the compounds.
    // `at` throws on an empty compound, so one would fail the test instead of being read past its
    // end.
    std::vector<uint8_t> SentTags()
    {
        const std::scoped_lock lock(sink.mutex);
        std::vector<uint8_t> tags;
        for (const Bytes& bytes : sink.sent)
            tags.push_back(bytes.at(0));
        return tags;
    }
    // Also called with QRTP_ERR_NOERR, to let sends succeed again. The record is cleared along
    // with the switch, so a later SentTags shows nothing from before it.
    void FailSends(Result result)
    {
        const std::scoped_lock lock(sink.mutex);
        sink.sendResult = result;
        sink.sent.clear();
    }
};

struct QueueCase {
    const char* name;
    QRTPSessionType sessionType;
    TransportType transport;
    size_t queued;
};

class PendingQueue : public SendPath, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(PendingQueue, KeepsTheNewestRefusedCompoundsOnlyForVideoOverTcp)
{
    // Has to exceed kMaxPendingCompounds, or no old compound would be pushed out and the test
    // could not tell the newest from the oldest. A queue longer than this would also make the
    // subtraction below wrap.
    constexpr uint32_t kRefused = 1001;
    session->sessionType = GetParam().sessionType;
    session->transportType = GetParam().transport;
    FailSends(QRTP_ERR_FAILED);
    for (uint32_t index = 0; index < kRefused; ++index)
        handler->SendRTCPPacket(*Tagged(static_cast<uint8_t>(index)));
    EXPECT_EQ(handler->GetPendingCount(), GetParam().queued);

    FailSends(QRTP_ERR_NOERR);
    // One successful send takes the queue with it: the waiting compounds leave first, oldest to
    // newest, and the new one goes last.
    handler->SendRTCPPacket(*Tagged(0xEE));
    std::vector<uint8_t> expected;
    // A tag is the index modulo 256, so index 1000 carries 232. With 0 queued the loop starts at
    // 1001 and adds nothing, which leaves 0xEE alone.
    for (uint32_t index = kRefused - static_cast<uint32_t>(GetParam().queued); index < kRefused; ++index)
        expected.push_back(static_cast<uint8_t>(index));
    expected.push_back(0xEE);
    EXPECT_EQ(SentTags(), expected);
    EXPECT_EQ(handler->GetPendingCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Sessions, PendingQueue,
                         ::testing::Values(QueueCase{"VideoTcp", QRTP_SESSION_VIDEO, TRANSPORT_TYPE_TCP,
                                                     CRTCPHandler::kMaxPendingCompounds},
                                           QueueCase{"ScreenShareTcp", QRTP_SESSION_SCREEN_SHARE, TRANSPORT_TYPE_TCP,
                                                     CRTCPHandler::kMaxPendingCompounds},
                                           QueueCase{"AudioTcp", QRTP_SESSION_AUDIO, TRANSPORT_TYPE_TCP, 0},
                                           QueueCase{"GameStateTcp", QRTP_SESSION_GAMESTATE, TRANSPORT_TYPE_TCP, 0},
                                           QueueCase{"VideoUdp", QRTP_SESSION_VIDEO, TRANSPORT_TYPE_UDP, 0},
                                           QueueCase{"VideoUnknown", QRTP_SESSION_VIDEO, TRANSPORT_TYPE_UNKNOWN, 0}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(SendPath, QueuesWhileTheQueueCannotBeFlushedAndDropsItOnUdp)
{
    session->transportType = TRANSPORT_TYPE_TCP;
    FailSends(QRTP_ERR_FAILED);
    handler->SendRTCPPacket(*Tagged(1));
    // The queue cannot be flushed: the transport type no longer decides.
    session->transportType = TRANSPORT_TYPE_UNKNOWN;
    // With an empty queue this transport type keeps nothing, as the VideoUnknown case shows. Here
    // compound 1 is still waiting, so compound 2 is kept as well.
    EXPECT_EQ(handler->SendRTCPPacket(*Tagged(2)), QRTP_ERR_FAILED);
    EXPECT_EQ(handler->GetPendingCount(), 2U);

    // A sink without a transport takes the compounds, which are not kept.
    FailSends(QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(handler->SendRTCPPacket(*Tagged(3)), QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(handler->GetPendingCount(), 0U);

    session->transportType = TRANSPORT_TYPE_TCP;
    FailSends(QRTP_ERR_FAILED);
    handler->SendRTCPPacket(*Tagged(4));
    session->transportType = TRANSPORT_TYPE_UDP;
    FailSends(QRTP_ERR_NOERR);
    // On UDP the waiting compound 4 is discarded instead of being sent late, so the sink records 5
    // alone.
    handler->SendRTCPPacket(*Tagged(5));
    EXPECT_EQ(SentTags(), (std::vector<uint8_t>{5}));
    EXPECT_EQ(handler->GetPendingCount(), 0U);
}

TEST_F(SendPath, WithoutASinkNothingLeaves)
{
    auto lone = std::make_shared<CRTCPHandler>(session);
    EXPECT_EQ(lone->SendRTCPPacket(*Tagged(1)), QRTP_ERR_WRONG_STATE);
    lone->Stop();
    EXPECT_EQ(handler->SendRTCPPacket(*Tagged(1)), QRTP_ERR_NOERR);
    handler->Stop();
    EXPECT_EQ(handler->SendRTCPPacket(*Tagged(2)), QRTP_ERR_WRONG_STATE);
    // The single 1 came through `handler`. The 1 given to `lone` had no sink to go to, and the 2
    // came after Stop.
    EXPECT_EQ(SentTags(), (std::vector<uint8_t>{1}));
}

/// Compounds given to HandleRecvedRTCPPacket, and whether their packets reach the dispatch.
struct CompoundCase {
    const char* name;
    Bytes compound;
    Result result;
    size_t senderReports;
};

Bytes SenderReport()
{
    CSRPacket sr;
    sr.senderSsrc = kPeer;
    return EncodeAll(sr);
}

// Sets the padding bit without appending any padding bytes, so it is the bit alone that the
// receive path reacts to.
Bytes PaddedSdes()
{
    CSDESPacket sdes;
    sdes.chunks.push_back({kPeer, {SDESItem{SDES_CNAME, "peer"}}});
    Bytes bytes = EncodeAll(sdes);
    bytes[0] |= CRTCPPacket::kPaddingBit;
    return bytes;
}

Bytes ReceiverReport()
{
    CRRPacket rr;
    rr.reporterSsrc = kPeer;
    return EncodeAll(rr);
}

Bytes Joined(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

class ReceivedCompounds : public FeedbackTest, public ::testing::WithParamInterface<CompoundCase> {};

// Decoding has to succeed for the whole compound before any packet of it is dispatched, so the
// number of sender reports at the sink tells a refusal from a partial delivery.
TEST_P(ReceivedCompounds, AreDispatchedWholeOrNotAtAll)
{
    Bytes compound = GetParam().compound;
    CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(compound);
    EXPECT_EQ(handler->HandleRecvedRTCPPacket(*block, NTPTimestamp::Now(), NowMs()), GetParam().result);
    const std::scoped_lock lock(sink.mutex);
    EXPECT_EQ(sink.senderReports.size(), GetParam().senderReports);
}

// A sender report without report blocks takes 28 bytes, so two make 56 and the cut leaves 52. The
// second header still announces 28 bytes where 24 remain, while the first report is complete.
const Bytes kTruncated = [] {
    Bytes bytes = Joined({SenderReport(), SenderReport()});
    bytes.resize(bytes.size() - 4);
    return bytes;
}();

// The padding bit matters on the first packet: with more packets behind it the compound is
// refused, but the same packet in the middle or on its own is accepted. PaddedSdesAlone expects 0
// because it holds no sender report, not because it is refused.
INSTANTIATE_TEST_SUITE_P(
    Compounds, ReceivedCompounds,
    ::testing::Values(CompoundCase{"TwoReports", Joined({SenderReport(), SenderReport()}), QRTP_ERR_NOERR, 2},
                      CompoundCase{"LastPacketTruncated", kTruncated, QRTP_ERR_INVALID_PACKET, 0},
                      CompoundCase{"PaddedSdesFirst", Joined({PaddedSdes(), SenderReport()}), QRTP_ERR_INVALID_PACKET,
                                   0},
                      CompoundCase{"PaddedSdesBehindReport", Joined({ReceiverReport(), PaddedSdes(), SenderReport()}),
                                   QRTP_ERR_NOERR, 1},
                      CompoundCase{"PaddedSdesAlone", PaddedSdes(), QRTP_ERR_NOERR, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// Each kind needs a counter of its own. A shared one would see 102 refusals and trace the 1st,
// 51st and 101st, which all fall on the truncated compound, so the other line would not appear.
// The exact counts also need both counters to be at the start of a period when the test begins.
TEST_F(SendPath, EachKindOfRefusedCompoundTracesOnceInFifty)
{
    struct Case {
        Bytes compound;
        const char* line;
    };
    const std::vector<Case> cases = {
        {kTruncated, "RecvRTCPPacket: failed to decode RTCP packet, len=20"},
        {Joined({PaddedSdes(), SenderReport()}), "RecvRTCPPacket, invalid RTCP compound packet"},
    };
    const CTraceCapture trace;
    // Interleaved, so that one counter for both would trace less.
    for (int round = 0; round < 51; ++round) {
        for (const Case& c : cases) {
            CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(c.compound);
            EXPECT_EQ(handler->HandleRecvedRTCPPacket(*block, NTPTimestamp::Now(), NowMs()), QRTP_ERR_INVALID_PACKET);
        }
        // After 25 rounds each kind has been refused 25 times, so its first refusal is the only
        // one traced so far.
        if (round == 24) {
            for (const Case& c : cases)
                EXPECT_EQ(trace.Count(c.line), 1U) << c.line;
        }
    }
    for (const Case& c : cases)
        EXPECT_EQ(trace.Count(c.line), 2U) << "the 1st and the 51st: " << c.line;
}

// Packets are counted whatever becomes of their compound. The discarded one adds an SDES and an
// SR, the accepted one an RR and an SR, which gives SR 2, SDES 1 and RR 1.
TEST_F(SendPath, CountsReceivedReportsByTypeAlsoInDiscardedCompounds)
{
    CCmMessageBlockPtr discarded = CCmMessageBlock::CopyOf(Joined({PaddedSdes(), SenderReport()}));
    handler->HandleRecvedRTCPPacket(*discarded, NTPTimestamp::Now(), NowMs());
    CCmMessageBlockPtr taken = CCmMessageBlock::CopyOf(Joined({ReceiverReport(), SenderReport()}));
    handler->HandleRecvedRTCPPacket(*taken, NTPTimestamp::Now(), NowMs());
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_SR, false), 2U);
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_SDES, false), 1U);
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_RR, false), 1U);
    EXPECT_EQ(handler->GetRTCPPacketCount(RTCP_APP, false), 0U);
}

} // namespace
} // namespace qrtp::test
