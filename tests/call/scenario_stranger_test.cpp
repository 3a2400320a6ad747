// Calls beside a stranger on the path who hears the wire, has no keys and sends to the receive entries of one end:
// what it sends may cost that end some work, but must not steer the call.

#include "call/call.h"
#include "call/scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace call::scenario {
namespace {

constexpr uint32_t kStrangerOneWayDelayMs = 40;
/// What the example host registers.
constexpr uint8_t kFecPayloadType = 111;
constexpr uint8_t kRtxPayloadType = 112;
constexpr uint8_t kTimestampExtensionId = 3;

constexpr size_t kRtpHeaderBytes = 12;
constexpr size_t kRtpSsrcOffset = 8;
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kPayloadTypeMask = 0x7F;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCsrcCountMask = 0x0F;
constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
/// The send-time element: a byte of flags, the 16-bit sequence, then the 32-bit send time in 0.1 ms.
constexpr size_t kSendTimeElementBytes = 7;
constexpr size_t kSendTimeOffsetInElement = 3;

uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset)
{
    return (uint32_t{bytes[offset]} << 24U) | (uint32_t{bytes[offset + 1]} << 16U) |
           (uint32_t{bytes[offset + 2]} << 8U) | bytes[offset + 3];
}

void WriteU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (24U - 8U * i));
}

/// Where the send time of the resilience extension stands in a clear RTP header, if it has one.
std::optional<size_t> SendTimeOffset(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < kRtpHeaderBytes || (bytes[0] & kExtensionBit) == 0)
        return std::nullopt;
    const size_t extension = kRtpHeaderBytes + 4 * static_cast<size_t>(bytes[0] & kCsrcCountMask);
    if (bytes.size() < extension + 4 || ((bytes[extension] << 8U) | bytes[extension + 1]) != kOneByteExtensionProfile)
        return std::nullopt;
    const size_t end = extension + 4 + 4 * size_t((bytes[extension + 2] << 8U) | bytes[extension + 3]);
    for (size_t at = extension + 4; at < end && at < bytes.size();) {
        if (bytes[at] == 0) { // padding
            ++at;
            continue;
        }
        const uint8_t id = bytes[at] >> 4U;
        const size_t length = (bytes[at] & 0x0FU) + 1;
        if (id == kTimestampExtensionId && length == kSendTimeElementBytes && at + 1 + length <= bytes.size())
            return at + 1 + kSendTimeOffsetInElement;
        at += 1 + length;
    }
    return std::nullopt;
}

/// What the stranger makes of a video packet that it heard: the same packet, with a send time 10 s later than its own.
enum class Forgery {
    NONE,
    /// Under SRTP with repairs outside it: a repair packet, under an SSRC of the stranger's making.
    REPAIR_PACKET,
    /// In the clear: the packet itself, in the genuine stream.
    GENUINE_STREAM,
};

/// Hears one direction's video and makes packets of it as `Forgery` says.
class CSendTimeForger {
public:
    static constexpr uint32_t kLater100us = 100'000;
    static constexpr uint32_t kForgedSsrc = 0x5EED0001;

    explicit CSendTimeForger(Forgery forgery) : m_forgery(forgery) {}

    /// Called by the link on the sending threads.
    void Overhear(const WirePacket& packet)
    {
        if (packet.rtcp || packet.medium != MEDIUM_VIDEO || !SendTimeOffset(packet.bytes) ||
            (packet.bytes[1] & kPayloadTypeMask) == kFecPayloadType ||
            (packet.bytes[1] & kPayloadTypeMask) == kRtxPayloadType)
            return;
        const std::scoped_lock lock(m_mutex);
        m_latest = packet;
    }

    std::optional<WirePacket> Forge()
    {
        const std::scoped_lock lock(m_mutex);
        if (!m_latest || m_forgery == Forgery::NONE)
            return std::nullopt;
        WirePacket packet = *m_latest;
        std::vector<uint8_t>& bytes = packet.bytes;
        if (m_forgery == Forgery::REPAIR_PACKET) {
            bytes[1] = static_cast<uint8_t>((bytes[1] & kMarkerBit) | kFecPayloadType);
            WriteU32(bytes, kRtpSsrcOffset, kForgedSsrc);
        }
        const size_t sendTime = *SendTimeOffset(bytes);
        WriteU32(bytes, sendTime, ReadU32(bytes, sendTime) + kLater100us);
        return packet;
    }

private:
    const Forgery m_forgery;
    std::mutex m_mutex;
    std::optional<WirePacket> m_latest;
};

struct StrangerCase {
    const char* name;
    bool freshApi;
    Forgery forgery;
    bool srtp;
};

class StrangerInTheClear : public qrtp::test::CVirtualClockTest {};

class SendTimeForgery : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<StrangerCase> {};

// A packet whose send time seems 10 s early, one a second, must not make the genuine packets seem to wait 10 s: not as
// a repair packet, which passes no check when FEC and retransmission stand outside SRTP, and not in the clear, in the
// genuine stream.
TEST_P(SendTimeForgery, AStrayPacketASecondLeavesTheVideoRate)
{
    constexpr uint32_t kForgeryPeriodMs = 1000;
    constexpr double kLeastGrantShare = 0.5;
    const StrangerCase& stranger = GetParam();
    CallConfig config;
    config.freshApi = stranger.freshApi;
    config.seed = 31;
    config.videoMaxBytesPerSecond = kVideoMaxBytesPerSecond;
    config.link.delayMs = kStrangerOneWayDelayMs;
    config.srtp = stranger.srtp;
    config.srtpFecOrder = qrtp::SRTP_FEC_ORDER_SRTP_FIRST;
    config.srtpRtxOrder = qrtp::SRTP_RTX_ORDER_SRTP_FIRST;
    CCall call(config);
    CSendTimeForger forger(stranger.forgery);
    call.ToA().DropIf([&forger](const WirePacket& packet) {
        forger.Overhear(packet);
        return false;
    });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t callMs = CallMs(40'000, 20'000);
    uint64_t grantSum = 0;
    uint32_t grantSamples = 0;
    const double wall = RunCall(call, callMs, kUncountedMs, [&](uint32_t elapsed) {
        if (elapsed % kForgeryPeriodMs == 0)
            if (std::optional<WirePacket> packet = forger.Forge())
                call.A().Receive(*packet);
        if (elapsed >= callMs / 2 && elapsed < callMs) {
            grantSum += call.B().VideoBandwidth();
            ++grantSamples;
        }
    });

    const MediumResult video = call.Result(MEDIUM_VIDEO);
    const double meanGrant = grantSamples == 0 ? 0 : static_cast<double>(grantSum) / grantSamples;
    Report(stranger.name, MEDIUM_VIDEO, video, wall, callMs - kUncountedMs);
    std::printf("[figures] %s video: mean grant to B over the second half %.0f bytes/s\n", stranger.name, meanGrant);
    ExpectNothingWrong(video.counts);
    EXPECT_GE(IntactShare(video.counts), 0.99);
    EXPECT_GE(meanGrant, kLeastGrantShare * kVideoMaxBytesPerSecond);
    call.Stop();
}

constexpr StrangerCase kSendTimeForgeryCases[] = {
    {"QuietOlder", false, Forgery::NONE, true},
    {"RepairPacketOlder", false, Forgery::REPAIR_PACKET, true},
    {"GenuineStreamInTheClearOlder", false, Forgery::GENUINE_STREAM, false},
    {"QuietFresh", true, Forgery::NONE, true},
    {"RepairPacketFresh", true, Forgery::REPAIR_PACKET, true},
    {"GenuineStreamInTheClearFresh", true, Forgery::GENUINE_STREAM, false},
};

INSTANTIATE_TEST_SUITE_P(Interfaces, SendTimeForgery, ::testing::ValuesIn(kSendTimeForgeryCases),
                         [](const auto& param) { return std::string(param.param.name); });

/// RTCP packet types.
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kPayloadSpecificFeedback = 206;
constexpr uint8_t kPictureLossFormat = 1;
constexpr uint32_t kStrangerSsrc = 0x5EED0002;

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value)
{
    bytes.resize(bytes.size() + 4);
    WriteU32(bytes, bytes.size() - 4, value);
}

/// An empty receiver report of the stranger's, and behind it, when `pictureLossOf` is not 0, a picture-loss request.
WirePacket StrangersCompound(Medium medium, uint32_t pictureLossOf = 0)
{
    WirePacket packet{medium, true, {0x80, kReceiverReport, 0x00, 0x01}};
    AppendU32(packet.bytes, kStrangerSsrc);
    if (pictureLossOf != 0) {
        const std::vector<uint8_t> header{0x80 | kPictureLossFormat, kPayloadSpecificFeedback, 0x00, 0x02};
        packet.bytes.insert(packet.bytes.end(), header.begin(), header.end());
        AppendU32(packet.bytes, kStrangerSsrc);
        AppendU32(packet.bytes, pictureLossOf);
    }
    return packet;
}

// Without SRTCP, anyone on the path can send RTCP, and every compound goes to the one "rtcp" thread of the process.
// A burst to one session, sent while that thread is busy, must not all wait there: the session's backlog is bounded,
// and what comes for another session behind the burst is still taken.
TEST_F(StrangerInTheClear, ABurstOfRtcpToOneSessionWaitsNoMoreThanItsBacklog)
{
    constexpr uint32_t kBurst = 20'000;
    constexpr uint32_t kSessionBacklog = 256; // what one session may have waiting on the thread
    CallConfig config;
    config.seed = 47;
    config.srtp = false;
    config.link.delayMs = kStrangerOneWayDelayMs;
    CCall call(config);
    std::mutex mutex;
    uint32_t videoSsrc = 0;
    call.ToB().DropIf([&](const WirePacket& packet) {
        if (!packet.rtcp && packet.medium == MEDIUM_VIDEO && packet.bytes.size() > kRtpHeaderBytes &&
            (packet.bytes[1] & kPayloadTypeMask) != kFecPayloadType) {
            const std::scoped_lock lock(mutex);
            videoSsrc = ReadU32(packet.bytes, kRtpSsrcOffset);
        }
        return false;
    });
    // On the "rtcp" thread, while it serves the request: the burst, then one compound for the video.
    std::atomic<bool> armed{false};
    call.A().SetPictureLossTap([&] {
        if (!armed.exchange(false))
            return;
        for (uint32_t i = 0; i < kBurst; ++i) {
            WirePacket packet = StrangersCompound(MEDIUM_AUDIO);
            call.A().Receive(packet);
        }
        WirePacket packet = StrangersCompound(MEDIUM_VIDEO);
        call.A().Receive(packet);
    });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    const uint32_t burstAtMs = 3000;
    uint32_t audioReports = 0;
    uint32_t videoReports = 0;
    RunCall(call, CallMs(10'000, 8'000), kUncountedMs, [&](uint32_t elapsed) {
        if (elapsed != burstAtMs)
            return;
        qrtp::IRTPSessionClient& audio = call.A().Session(MEDIUM_AUDIO);
        qrtp::IRTPSessionClient& video = call.A().Session(MEDIUM_VIDEO);
        const uint32_t audioBefore = audio.GetRTCPPacketCount(kReceiverReport, false);
        const uint32_t videoBefore = video.GetRTCPPacketCount(kReceiverReport, false);
        uint32_t ssrc = 0;
        {
            const std::scoped_lock lock(mutex);
            ssrc = videoSsrc;
        }
        ASSERT_NE(ssrc, 0U);
        armed = true;
        WirePacket request = StrangersCompound(MEDIUM_VIDEO, ssrc);
        call.A().Receive(request);
        CVirtualTime::Settle();
        EXPECT_FALSE(armed.load()) << "the request was served";
        audioReports = audio.GetRTCPPacketCount(kReceiverReport, false) - audioBefore;
        videoReports = video.GetRTCPPacketCount(kReceiverReport, false) - videoBefore;
    });

    std::printf("[figures] rtcp burst: %u of %u compounds to one session taken; the other session took %u\n",
                audioReports, kBurst, videoReports);
    EXPECT_GT(audioReports, 0U);
    EXPECT_LE(audioReports, kSessionBacklog);
    EXPECT_EQ(videoReports, 2U) << "the request and the compound behind the burst";
    for (const Medium medium : {MEDIUM_AUDIO, MEDIUM_VIDEO}) {
        SCOPED_TRACE(MediumName(medium));
        const MediumResult result = call.Result(medium);
        ExpectNothingWrong(result.counts);
        EXPECT_GE(IntactShare(result.counts), 0.99);
    }
    call.Stop();
}

} // namespace
} // namespace call::scenario
