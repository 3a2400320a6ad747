/*
 * Drives a session transport against a fake wire that records packages and answers with a result
 * set by the test. Sends go through SendRtp and SendRtcp of the fixture, which wrap one fixed
 * packet; received RTCP comes back through a callback that stores the bytes and returns a chosen
 * result. The tests check which sends and received packages are refused, how answers of the wire
 * become results, and how runs of failures are traced. The last test uses two threads to check
 * that clearing the transport waits for a send in progress.
 */
#include "session/session_transport.h"
#include "session/test_session_key.h"
#include "support/media_transport.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace qrtp::test {
namespace {

// Eight bytes long, and that size matters: the test of unreadable packages uses offsets 8 and 9 as
// the end of this packet and one past it.
const std::vector<uint8_t> kPacket = {0x80, 0x60, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};

class SessionTransportTest : public ::testing::Test {
protected:
    // The callbacks capture `this` and read members at the time of the call, so a test changes
    // m_running or m_receiveResult and the next call sees it.
    explicit SessionTransportTest(QRTPSessionType type = QRTP_SESSION_VIDEO)
        : m_transport(test::TestSessionKey("CRTPSessionClientVideo_V010203"), type,
                      {[this] { return m_running.load(); },
                       [this](CCmMessageBlock& compound) {
                           const auto bytes = compound.Bytes();
                           // Copied, so that a test can compare the bytes after the receiving call
                           // has returned.
                           m_received.assign(bytes.begin(), bytes.end());
                           return m_receiveResult;
                       }})
    {}

    Result SendRtp(const CRTPPacketMetaInfo* meta = nullptr)
    {
        // Each send gets a new copy, so nothing done to the block can reach kPacket or a later
        // send.
        CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(kPacket);
        return m_transport.SendDataByMediaTransport(*block, 1234, true, meta);
    }
    Result SendRtcp()
    {
        CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(kPacket);
        return m_transport.SendRTCPData(*block);
    }

    std::atomic<bool> m_running{true};
    std::vector<uint8_t> m_received;
    Result m_receiveResult = QRTP_ERR_NOERR;
    CFakeMediaTransport m_wire;
    // Declared last because its callbacks use the members above: they are constructed before it
    // and destroyed after it.
    CSessionTransport m_transport;
};

TEST_F(SessionTransportTest, RefusesWithoutTransportOrWhileNotRunning)
{
    EXPECT_EQ(SendRtp(), QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(SendRtcp(), QRTP_ERR_NO_OBJECT);

    m_transport.SetTransport(&m_wire);
    m_running = false;
    EXPECT_EQ(SendRtcp(), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(m_wire.SentCount(), 0U);

    m_transport.SetTransport(nullptr);
    // The session is still not running here, and yet the missing transport is what gets reported.
    EXPECT_EQ(SendRtp(), QRTP_ERR_NO_OBJECT);
}

TEST_F(SessionTransportTest, RefusesAChainedBlock)
{
    m_transport.SetTransport(&m_wire);
    CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(kPacket);
    block->Append(CCmMessageBlock::CopyOf(kPacket));
    // The refusal comes before the wire is touched, so nothing of the chain is sent, not even its
    // first block.
    EXPECT_EQ(m_transport.SendDataByMediaTransport(*block, 0, true, nullptr), QRTP_ERR_CHAINED_BLOCK);
    EXPECT_EQ(m_wire.SentCount(), 0U);
}

TEST_F(SessionTransportTest, PackagesCarryTheBytesAndTheFrameDescription)
{
    m_transport.SetTransport(&m_wire);
    CRTPPacketMetaInfo meta;
    meta.frameKind = FRAME_KIND_KEY;
    meta.packetCount = 7;
    meta.packetIndex = 3;
    meta.did = 2;
    meta.priority = PACKAGE_PRIORITY_HIGH;
    ASSERT_EQ(SendRtp(&meta), QRTP_ERR_NOERR);
    ASSERT_EQ(SendRtcp(), QRTP_ERR_NOERR);

    const auto sent = m_wire.Sent();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].format, PACKAGE_FORMAT_RTP);
    EXPECT_EQ(sent[0].timestampMs, 1234U);
    EXPECT_EQ(sent[0].priority, PACKAGE_PRIORITY_HIGH);
    ASSERT_TRUE(sent[0].frameInfo.has_value());
    EXPECT_EQ(sent[0].frameInfo->frameKind, FRAME_KIND_KEY);
    EXPECT_EQ(sent[0].frameInfo->packetCount, 7U);
    EXPECT_EQ(sent[0].frameInfo->packetIndex, 3U);
    EXPECT_EQ(sent[0].frameInfo->did, 2);
    EXPECT_EQ(sent[0].bytes, kPacket);

    EXPECT_EQ(sent[1].format, PACKAGE_FORMAT_RTCP);
    // Only the media send was given a description with a high priority; it must not carry over to
    // the RTCP package that follows.
    EXPECT_EQ(sent[1].priority, PACKAGE_PRIORITY_NORMAL);
    EXPECT_EQ(sent[1].bytes, kPacket);
}

TEST_F(SessionTransportTest, OnlyTheFailureBitsOfATransportResultMakeAFailure)
{
    m_transport.SetTransport(&m_wire);
    // An answer without the failure bits is turned into QRTP_ERR_NOERR, not passed on: 1 and even
    // QRTP_ERR_INVALID_PARAM count as sent. An answer with those bits comes back unchanged.
    const struct {
        Result answer;
        Result expected;
    } cases[] = {
        {QRTP_ERR_NOERR, QRTP_ERR_NOERR},
        {1, QRTP_ERR_NOERR},
        {QRTP_ERR_INVALID_PARAM, QRTP_ERR_NOERR},
        {QRTP_ERR_UTIL_NOT_AVAILABLE, QRTP_ERR_UTIL_NOT_AVAILABLE},
        {QRTP_ERR_UTIL_NULL_POINTER, QRTP_ERR_UTIL_NULL_POINTER},
    };
    for (const auto& row : cases) {
        m_wire.SetResult(row.answer);
        EXPECT_EQ(SendRtp(), row.expected) << row.answer;
        EXPECT_EQ(SendRtcp(), row.expected) << row.answer;
    }
}

TEST_F(SessionTransportTest, ReportsTheTransportKindAsType)
{
    const struct {
        TransportKind kind;
        TransportType type;
    } cases[] = {
        {TRANSPORT_KIND_DATAGRAM, TRANSPORT_TYPE_UDP},
        {TRANSPORT_KIND_STREAM, TRANSPORT_TYPE_TCP},
        {TRANSPORT_KIND_UNKNOWN, TRANSPORT_TYPE_UNKNOWN},
    };
    for (const auto& row : cases) {
        m_wire.SetKind(row.kind);
        // The same wire object is set again in each round, so its kind has to be read anew even
        // when the pointer hasn't changed.
        EXPECT_EQ(m_transport.SetTransport(&m_wire), row.type);
        EXPECT_EQ(m_transport.QueryTransportType(), row.type);
    }
    EXPECT_EQ(m_transport.SetTransport(nullptr), TRANSPORT_TYPE_UNKNOWN);
}

/// Counts the BEGIN, CONTINUE and END lines of one kind of packet after `failures` failed sends and one success.
struct RunLines {
    size_t begin = 0;
    size_t continued = 0;
    size_t end = 0;
};

// Makes one complete run of failures. The last send succeeds, which closes the run and leaves the
// wire answering success, so calls in a row don't run into each other.
RunLines FailThenSucceed(CSessionTransport& transport, CFakeMediaTransport& wire, bool rtp, uint32_t failures)
{
    // Lives for this call only, so the counts hold the lines of this run and no earlier one.
    const CTraceCapture capture;
    CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(kPacket);
    const auto send = [&] {
        return rtp ? transport.SendDataByMediaTransport(*block, 0, true, nullptr) : transport.SendRTCPData(*block);
    };
    wire.SetResult(QRTP_ERR_UTIL_NOT_AVAILABLE);
    for (uint32_t i = 0; i < failures; ++i)
        send();
    wire.SetResult(QRTP_ERR_NOERR);
    send();
    const std::string kind = rtp ? "failed to send RTP packet" : "failed to send RTCP packet";
    RunLines lines;
    for (const auto& text : capture.Texts(kind)) {
        lines.begin += text.find("[BEGIN]") != std::string::npos ? 1 : 0;
        lines.continued += text.find("[CONTINUE]") != std::string::npos ? 1 : 0;
        lines.end += text.find("[END]") != std::string::npos ? 1 : 0;
    }
    return lines;
}

TEST_F(SessionTransportTest, TracesRunsOfFailedSendsOnce)
{
    m_transport.SetTransport(&m_wire);
    const CTraceCapture capture;
    RunLines rtcp = FailThenSucceed(m_transport, m_wire, false, 10);
    EXPECT_EQ(rtcp.begin, 1U);
    EXPECT_EQ(rtcp.continued, 0U);
    EXPECT_EQ(rtcp.end, 1U);

    // The earlier run of 10 stayed under the RTCP reporting step. This one reaches it at its 50th
    // failure and gets one line between BEGIN and END.
    rtcp = FailThenSucceed(m_transport, m_wire, false, 50);
    EXPECT_EQ(rtcp.continued, 1U);

    // A video session's RTP runs report every 1000th failure.
    RunLines rtp = FailThenSucceed(m_transport, m_wire, true, 999);
    EXPECT_EQ(rtp.begin, 1U);
    EXPECT_EQ(rtp.continued, 0U);
    rtp = FailThenSucceed(m_transport, m_wire, true, 1000);
    EXPECT_EQ(rtp.begin, 1U);
    EXPECT_EQ(rtp.continued, 1U);
    EXPECT_EQ(rtp.end, 1U);
}

TEST_F(SessionTransportTest, RunLinesCarryTheCountsAndTheFirstResult)
{
    m_transport.SetTransport(&m_wire);
    // The capture inside the helper is gone when it returns, so the lines are read from this one,
    // which sees them as well.
    const CTraceCapture capture;
    FailThenSucceed(m_transport, m_wire, false, 50);
    const auto continued = capture.Texts("[CONTINUE]");
    ASSERT_EQ(continued.size(), 1U);
    EXPECT_NE(continued[0].find(", failure count=50"), std::string::npos) << continued[0];
    EXPECT_NE(continued[0].find("err: " + std::to_string(QRTP_ERR_UTIL_NOT_AVAILABLE)), std::string::npos);
    const auto ended = capture.Texts("[END]");
    ASSERT_EQ(ended.size(), 1U);
    // The total counts the 50 failed sends and not the successful one that ends the run.
    EXPECT_NE(ended[0].find(", total failures=50"), std::string::npos) << ended[0];
}

// Runs the same fixture as an audio session, because the reporting step of RTP failures depends on
// the session type.
class AudioSessionTransportTest : public SessionTransportTest {
protected:
    AudioSessionTransportTest() : SessionTransportTest(QRTP_SESSION_AUDIO) {}
};

TEST_F(AudioSessionTransportTest, ReportsEvery500thFailedRtpSend)
{
    m_transport.SetTransport(&m_wire);
    // One failure short of the step gives no CONTINUE line; the 500th gives the first.
    EXPECT_EQ(FailThenSucceed(m_transport, m_wire, true, 499).continued, 0U);
    EXPECT_EQ(FailThenSucceed(m_transport, m_wire, true, 500).continued, 1U);
}

TEST_F(SessionTransportTest, ReceivedRtcpIsTheBytesBetweenOffsetAndLength)
{
    std::vector<uint8_t> bytes = {9, 9, 9, 9, 0x81, 0xC9, 0x00, 0x01, 1, 2, 3, 4, 7, 7};
    // The package starts reading at offset 4, and the length of 12 set next is counted from the
    // start of the buffer. The payload is therefore bytes 4 to 11, eight in all, and the two
    // trailing sevens stay out.
    CEnginePackage package(bytes, PACKAGE_FORMAT_RTCP, 4);
    package.SetLength(12);
    // An arbitrary value that shows the callback's result coming back unchanged.
    m_receiveResult = 0x55;
    EXPECT_EQ(m_transport.ReceiveRTCPPacket(&package), 0x55);
    EXPECT_EQ(m_received, std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 12));
}

TEST_F(SessionTransportTest, RefusesUnreadableReceivedPackages)
{
    EXPECT_EQ(m_transport.ReceiveRTCPPacket(nullptr), QRTP_ERR_NO_OBJECT);

    CEnginePackage rtp(kPacket, PACKAGE_FORMAT_RTP);
    EXPECT_EQ(m_transport.ReceiveRTCPPacket(&rtp), QRTP_ERR_INVALID_PACKET);

    CEnginePackage failing(kPacket, PACKAGE_FORMAT_RTCP);
    // The format can't be read at all here, which gives a different result from a format that is
    // read and is not RTCP.
    failing.FailFormat(QRTP_ERR_UTIL_NOT_AVAILABLE);
    EXPECT_EQ(m_transport.ReceiveRTCPPacket(&failing), QRTP_ERR_PACKET_REFUSED);

    CEnginePackage empty(kPacket, PACKAGE_FORMAT_RTCP);
    empty.SetLength(0);
    EXPECT_EQ(m_transport.ReceiveRTCPPacket(&empty), QRTP_ERR_PACKET_REFUSED);

    // With 8 bytes, offset 8 leaves nothing and offset 9 lies past the end. An unsigned 8 - 9
    // would wrap to a huge length, so the two have to be compared before they are subtracted.
    for (const uint32_t offset : {8U, 9U}) {
        CEnginePackage past(kPacket, PACKAGE_FORMAT_RTCP, offset);
        EXPECT_EQ(m_transport.ReceiveRTCPPacket(&past), QRTP_ERR_PACKET_REFUSED) << offset;
    }
    EXPECT_TRUE(m_received.empty());
}

TEST_F(SessionTransportTest, ClearingTheTransportWaitsForTheSendInProgress)
{
    m_transport.SetTransport(&m_wire);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> sendEnded{false};
    // Runs inside the wire's send: it reports that the send has begun, then holds it there until
    // the test lets go. The flag is set last, so seeing it true means the wait is over.
    m_wire.OnSend([&entered, &sendEnded, released] {
        entered.set_value();
        released.wait();
        sendEnded = true;
    });
    std::thread sender([&] { SendRtp(); });
    entered.get_future().wait();
    m_wire.OnSend({});
    std::thread clearer([&] {
        m_transport.SetTransport(nullptr);
        // Checked right after SetTransport returns; had it not waited for the send, the flag would
        // still be false.
        EXPECT_TRUE(sendEnded.load());
    });
    // Gives the clearing thread time to reach SetTransport while the send is held. A slow start
    // can't fail the test, it only makes the overlap less likely.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    sender.join();
    clearer.join();
    EXPECT_EQ(SendRtp(), QRTP_ERR_NO_OBJECT);
}

} // namespace
} // namespace qrtp::test
