// Audio between two sessions over a queued link, through the public headers alone.

#include "session/session_pair.h"

#include <atomic>
#include <gtest/gtest.h>
#include <numeric>
#include <random>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::PairConfig;
using test::SendAudio;

class AudioSession : public test::CVirtualClockTest {
protected:
    // The bytes count up from index * 7 modulo 256, so Frame(1, 100) holds 7 to 106. Because 7 is
    // odd, 256 successive indexes give different first bytes, and a lost, swapped or repeated
    // frame shows up when contents are compared.
    static std::vector<uint8_t> Frame(uint32_t index, size_t size)
    {
        std::vector<uint8_t> bytes(size);
        std::iota(bytes.begin(), bytes.end(), static_cast<uint8_t>(index * 7));
        return bytes;
    }
};

constexpr uint32_t kFrameMs = 20;
// This has to match kFrameMs: 960 samples in 20 ms is 48 per millisecond, a 48 kHz clock.
constexpr uint32_t kSamplesPerFrame = 960;

TEST_F(AudioSession, FramesArriveByteForByteBothWays)
{
    PairConfig config;
    config.link.delayMs = 30;
    CSessionPair pair(config);
    ASSERT_NE(pair.A().channel, nullptr);
    ASSERT_NE(pair.B().channel, nullptr);

    std::vector<std::vector<uint8_t>> fromA;
    std::vector<std::vector<uint8_t>> fromB;
    for (uint32_t i = 0; i < 50; ++i) {
        // A's frames grow from 60 to 109 bytes while B's shrink from 200 to 151, and the offset of
        // 100 gives B other contents, so a mix-up of directions or lengths cannot compare equal.
        fromA.push_back(Frame(i, 60 + i));
        fromB.push_back(Frame(i + 100, 200 - i));
        ASSERT_EQ(SendAudio(pair.A(), fromA.back(), i * kSamplesPerFrame), QRTP_ERR_NOERR) << i;
        ASSERT_EQ(SendAudio(pair.B(), fromB.back(), i * kSamplesPerFrame), QRTP_ERR_NOERR) << i;
        pair.Run(kFrameMs);
    }
    // The last frames are still on the 30 ms link when the loop ends.
    pair.Run(200);

    EXPECT_EQ(pair.B().engine->Received(), fromA);
    EXPECT_EQ(pair.A().engine->Received(), fromB);
}

TEST_F(AudioSession, RetransmissionRestoresWhatTheLinkLoses)
{
    PairConfig config;
    config.rtx = true;
    config.qos = true;
    config.link.delayMs = 20;
    config.link.lossRatio = 0.1;
    CSessionPair pair(config);
    constexpr uint32_t kFrames = 200;
    for (uint32_t i = 0; i < kFrames; ++i) {
        SendAudio(pair.A(), Frame(i, 90), i * kSamplesPerFrame);
        pair.Run(kFrameMs);
    }
    pair.Run(1000);
    const size_t lost = pair.ToB().Counters().lost;
    const size_t received = pair.B().engine->Received().size();
    // Without real loss the checks below would pass even if nothing was ever restored.
    ASSERT_GT(lost, 10U);
    // Each frame comes once, however many copies were sent; only what every copy of lost stays missing.
    EXPECT_LE(received, kFrames);
    // The division is whole: with 21 packets lost, at least 200 - 5 = 195 frames must arrive.
    EXPECT_GE(received, kFrames - lost / 4) << "lost on the wire " << lost;
    // More RTP packets than frames have left A, so the repair came from extra packets.
    EXPECT_GT(pair.A().engine->RtpSent(), kFrames);
}

TEST_F(AudioSession, ReportsFlowAndStatisticsAreFilled)
{
    CSessionPair pair;
    // 150 frames of 20 ms give three seconds of traffic, the time in which at least two sender
    // reports must go out.
    for (uint32_t i = 0; i < 150; ++i) {
        SendAudio(pair.A(), Frame(i, 80), i * kSamplesPerFrame);
        SendAudio(pair.B(), Frame(i, 80), i * kSamplesPerFrame);
        pair.Run(kFrameMs);
    }
    EXPECT_GE(pair.A().engine->RtcpSent(), 2U);
    constexpr uint8_t kSenderReport = 200;
    EXPECT_GE(pair.A().session->GetRTCPPacketCount(kSenderReport, true), 2U);
    EXPECT_GE(pair.B().session->GetRTCPPacketCount(kSenderReport, false), 2U);

    uint32_t bytesSent = 0;
    uint32_t bytesReceived = 0;
    uint32_t packetsSent = 0;
    uint32_t packetsReceived = 0;
    ASSERT_EQ(pair.B().session->GetIOStatistics(&bytesSent, &bytesReceived, &packetsSent, &packetsReceived),
              QRTP_ERR_NOERR);
    EXPECT_EQ(packetsSent, 150U);
    // The count is exact although reports flow too, so they are not counted here as packets.
    EXPECT_EQ(packetsReceived, 150U);
    // The payloads alone make 12000 bytes; the strict comparison requires that more than payload
    // is counted.
    EXPECT_GT(bytesReceived, 150U * 80U);

    RTPSessionStats stats;
    EXPECT_EQ(pair.B().session->GetSessionStats(stats), QRTP_ERR_NOERR);
}

TEST_F(AudioSession, TheSenderReportCountsPayloadOctetsOnly)
{
    constexpr uint8_t kSenderReport = 200;
    // The packet count follows 4 bytes of header, 4 of SSRC, 8 of NTP time and 4 of RTP time, 20
    // in all; the octet count is the next word.
    constexpr size_t kPacketCountAt = 20;
    constexpr size_t kOctetCountAt = 24;
    auto read32 = [](const std::vector<uint8_t>& bytes, size_t at) {
        return uint32_t{bytes[at]} << 24U | uint32_t{bytes[at + 1]} << 16U | uint32_t{bytes[at + 2]} << 8U |
               bytes[at + 3];
    };
    // Before the pair, whose last reports still pass the link as it goes.
    std::atomic<uint32_t> packetCount{0};
    std::atomic<uint32_t> octetCount{0};
    CSessionPair pair;
    // The filter is only a tap: it returns false, so no packet is dropped. Each report overwrites
    // the last, which leaves the values of the latest one.
    pair.ToB().DropIf([&](const test::WirePacket& packet) {
        // The length check keeps the octet count's four bytes, 24 to 27, inside the packet.
        if (packet.rtcp && packet.bytes.size() >= kOctetCountAt + 4 && packet.bytes[1] == kSenderReport) {
            packetCount = read32(packet.bytes, kPacketCountAt);
            octetCount = read32(packet.bytes, kOctetCountAt);
        }
        return false;
    });
    constexpr uint32_t kFrames = 85;
    constexpr size_t kPayloadBytes = 160;
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(SendAudio(pair.A(), Frame(i, kPayloadBytes), i * kSamplesPerFrame), QRTP_ERR_NOERR);
        pair.Run(kFrameMs);
    }
    // A report sent during the loop counts only the frames so far. The extra two seconds let one
    // follow the last frame and carry the full totals, 85 packets and 85 * 160 = 13600 octets.
    pair.Run(2000);
    // RFC 3550, section 6.4.1: the payload octets, without header or padding.
    EXPECT_EQ(packetCount.load(), kFrames);
    EXPECT_EQ(octetCount.load(), kFrames * kPayloadBytes);
}

TEST_F(AudioSession, ASessionWithoutRtcpStillCarriesAudioAndRefusesReports)
{
    PairConfig config;
    config.enableRTCP = false;
    CSessionPair pair(config);
    const auto frame = Frame(1, 100);
    ASSERT_EQ(SendAudio(pair.A(), frame, 0), QRTP_ERR_NOERR);
    pair.Run(50);
    EXPECT_EQ(pair.B().engine->Received(), std::vector<std::vector<uint8_t>>{frame});
    EXPECT_EQ(pair.A().engine->RtcpSent(), 0U);

    // A well-formed empty receiver report: its length field of 1 means two words, the 8 bytes
    // given. The refusal is thus due to the session's setting and not to a malformed packet.
    std::vector<uint8_t> report{0x80, 201, 0, 1, 0, 0, 0, 1};
    test::CReceivedPackage package(PACKAGE_FORMAT_RTCP, report);
    EXPECT_EQ(pair.B().session->ReceiveRTCPPacket(&package), QRTP_ERR_NOT_SUPPORTED);
}

TEST_F(AudioSession, NothingIsSentOnceTheTransportIsCleared)
{
    CSessionPair pair;
    // The pair has already set a transport, so this takes away a working one.
    pair.A().session->SetMediaTransport(nullptr);
    EXPECT_NE(SendAudio(pair.A(), Frame(0, 50), 0), QRTP_ERR_NOERR);
    pair.Run(50);
    EXPECT_EQ(pair.A().engine->RtpSent(), 0U);
    EXPECT_TRUE(pair.B().engine->Received().empty());
}

} // namespace
} // namespace qrtp
