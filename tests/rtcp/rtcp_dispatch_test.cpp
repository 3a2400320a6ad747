/*
 * Checks where received RTCP packets end up, judged by result codes, trace lines and the records
 * left in the sink. A table of application feedback payloads tests the routing by name and
 * sub-type, a second test sends types that have no handling, and a third parses a compound and
 * hands its packets on one by one.
 */
#include "feedback_fixture.h"

#include "support/bytes.h"

namespace qrtp::test {
namespace {

using DispatchTest = FeedbackTest;

// Puts the sub-type byte and the body, given in rest, directly behind the name. With rest empty
// the name stands alone.
Bytes Fci(std::string_view name, Bytes rest = {})
{
    Bytes fci = TextBytes(name);
    fci.insert(fci.end(), rest.begin(), rest.end());
    return fci;
}

TEST_F(DispatchTest, RoutesApplicationFeedbackByNameAndSubType)
{
    // The 10 and the 5 in here come back below as rtpPkt and fecPkt.
    const Bytes fecReport = {0x02, 0, 0, 10, 1, 2, 3, 4, 0, 0, 0, 5};
    struct Case {
        const char* name;
        Bytes fci;
        Result result;
    };
    // A known name with too little behind it is an error, while an unknown name is ignored with
    // QRTP_ERR_NOERR. Names are compared with their case, so "rova" fares like "XXXX".
    const std::vector<Case> cases = {
        {"no name", {}, QRTP_ERR_INVALID_PACKET},
        {"ROVA without its sub-type", TextBytes("ROVA"), QRTP_ERR_INVALID_PACKET},
        // Network metrics are refused while the feedback generator is off, which shows where they went.
        {"network metrics, version 1", Fci("ROVA", {0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), QRTP_ERR_NOT_SUPPORTED},
        {"MSync of version 1 reaches a decoder that refuses it", Fci("ROVA", {0x45, 0, 0, 0, 0, 0, 0, 0}),
         QRTP_ERR_INVALID_PACKET},
        {"reserved sub-type", Fci("ROVA", {0x03, 0, 0, 0}), QRTP_ERR_INVALID_PACKET},
        {"lower-case name", Fci("rova", {0x01, 0, 0, 0}), QRTP_ERR_NOERR},
        {"unknown name", Fci("XXXX", {0x01, 0, 0, 0}), QRTP_ERR_NOERR},
        {"ASNO without its header", TextBytes("ASNO"), QRTP_ERR_INVALID_PACKET},
        {"E2ED without a report", TextBytes("E2ED"), QRTP_ERR_INVALID_PACKET},
        // The header decoder's own code.
        {"MSTR without its header", TextBytes("MSTR"), QRTP_ERR_FAILED},
        {"FEC feedback", Fci("ROVA", fecReport), QRTP_ERR_NOERR},
    };
    // The rows share one handler and one sink, so the counts after the loop cover the whole table:
    // one FEC record, from the last row, and no picture loss from the refused MSync.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceivePSFB(AppFeedback(c.fci, kLocalSsrc)), c.result);
    }
    const std::scoped_lock lock(sink.mutex);
    ASSERT_EQ(sink.fecFeedbacks.size(), 1U);
    EXPECT_EQ(sink.fecFeedbacks[0].first, kLocalSsrc);
    EXPECT_EQ(sink.fecFeedbacks[0].second.rtpPkt, 10U);
    EXPECT_EQ(sink.fecFeedbacks[0].second.fecPkt, 5U);
    EXPECT_TRUE(sink.pictureLosses.empty());
}

TEST_F(DispatchTest, RefusesUnknownMessageTypesAndTracesUnknownPackets)
{
    CTraceCapture traces;
    CPSFBPacket payloadSpecific;
    payloadSpecific.SetMessageType(2);
    // Both feedback kinds refuse type 2 with the same code but trace it at different levels,
    // verbose here and warning for RTPFB.
    EXPECT_EQ(ReceivePSFB(payloadSpecific), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(traces.Contains(kTraceVerbose, "HandlePSFBPacket: unsupported feedback message type: 2"));

    CRTPFBPacket transport;
    transport.SetMessageType(2);
    EXPECT_EQ(ReceiveRTPFB(transport), QRTP_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(traces.Contains(kTraceWarning, "HandleRTPFBPacket: unsupported feedback message type: 2"));

    ReceivePacket(CAPPPacket{});
    EXPECT_TRUE(traces.Contains(kTraceWarning, "HandleRTCPPacket: Unsupported RTCP packet with type=204"));
}

TEST_F(DispatchTest, HandsEachPacketOfACompoundOnInOrder)
{
    CSRPacket sr;
    sr.senderSsrc = kPeerSsrc;
    CBYEPacket bye;
    // The BYE stands before the PLI on purpose of the check: a source that leaves does not end the
    // compound, and the packet behind it is still handled.
    bye.ssrcs = {kPeerSsrc};
    CPSFBPacket pli;
    pli.SetMessageType(PSFB_PLI);
    pli.mediaSsrc = kLocalSsrc;
    const auto packets = ParseCompound(EncodeAll(sr, bye, pli));
    ASSERT_TRUE(packets.has_value());
    for (const auto& packet : *packets)
        handler->HandleRTCPPacket(*packet, NTPTimestamp::Now(), NowMs());

    const std::scoped_lock lock(sink.mutex);
    EXPECT_EQ(sink.senderReports.size(), 1U);
    EXPECT_EQ(sink.byes, std::vector<uint32_t>{kPeerSsrc});
    ASSERT_EQ(sink.pictureLosses.size(), 1U);
    EXPECT_EQ(sink.pictureLosses[0].ssrc, kLocalSsrc);
}

} // namespace
} // namespace qrtp::test
