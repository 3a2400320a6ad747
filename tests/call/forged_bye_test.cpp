// A call whose RTCP travels in the clear, beside a stranger who hears the wire and has no keys. The stranger names in
// forged BYEs a source that goes on sending and 256 other sources that it heard: SRTP must go on taking that source's
// packets, and its channel the packets that FEC and retransmission restore. The figures give both counts.

#include "call/call.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace call {
namespace {

using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint32_t kOneWayDelayMs = 25;
/// Enough loss for the repairs to have work.
constexpr double kLossRatio = 0.10;
/// Of the counted packets: all but those that the link loses, with room.
constexpr uint64_t kLeastPassing = 75;
constexpr uint32_t kSettleMs = 5000;
/// Long enough for a packet or a report to cross.
constexpr uint32_t kLongestWaitMs = 5000;
constexpr uint32_t kDrainMs = 2000;
/// As many as SRTP keeps of ended sources in full.
constexpr uint32_t kOtherSources = 256;
constexpr uint32_t kFirstOtherChannelId = 100;
/// Far from the timestamps of A's own audio, so that the other sources' packets match none of its frames.
constexpr uint32_t kOtherSourceRtpTimestamp = 0x40000000;
constexpr size_t kOtherSourcePayloadBytes = 120;
constexpr uint8_t kOtherSourceLevel = 30;
constexpr uint64_t kCountedPackets = 100;
/// Of the packets that the lossy link takes from the counted ones and those sent while the call drains, some that
/// the repairs restore.
constexpr uint32_t kLeastRestored = 5;

constexpr uint8_t kFecPayloadType = 111;
constexpr uint8_t kRtxPayloadType = 112;
constexpr uint8_t kPayloadTypeMask = 0x7F;
constexpr size_t kRtpHeaderBytes = 12;
constexpr size_t kRtpSsrcOffset = 8;
constexpr uint8_t kRtcpVersion2 = 0x80;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpBye = 203;
constexpr size_t kMaxSsrcsPerBye = 31;
constexpr uint32_t kStrangerSsrc = 0x5EED0B1E;

uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset)
{
    return (uint32_t{bytes[offset]} << 24U) | (uint32_t{bytes[offset + 1]} << 16U) |
           (uint32_t{bytes[offset + 2]} << 8U) | bytes[offset + 3];
}

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(value >> shift));
}

/// An RTCP header of a packet with `count` in its first byte and `words` 32-bit words after the header.
void AppendRtcpHeader(std::vector<uint8_t>& bytes, uint8_t count, uint8_t type, size_t words)
{
    bytes.push_back(static_cast<uint8_t>(kRtcpVersion2 | count));
    bytes.push_back(type);
    bytes.push_back(static_cast<uint8_t>(words >> 8));
    bytes.push_back(static_cast<uint8_t>(words));
}

/// The stranger's compound: an empty receiver report of its own, then BYEs of `ssrcs` in their order.
WirePacket ForgedByes(const std::vector<uint32_t>& ssrcs, uint32_t& byePackets)
{
    WirePacket packet{MEDIUM_AUDIO, true, {}};
    AppendRtcpHeader(packet.bytes, 0, kRtcpReceiverReport, 1);
    AppendU32(packet.bytes, kStrangerSsrc);
    byePackets = 0;
    for (size_t first = 0; first < ssrcs.size(); first += kMaxSsrcsPerBye, ++byePackets) {
        const size_t count = std::min(kMaxSsrcsPerBye, ssrcs.size() - first);
        AppendRtcpHeader(packet.bytes, static_cast<uint8_t>(count), kRtcpBye, count);
        for (size_t i = first; i < first + count; ++i)
            AppendU32(packet.bytes, ssrcs[i]);
    }
    return packet;
}

/// Notes the SSRCs of the audio media that crosses the link, in the order first heard. The link calls Overhear on the
/// sending threads.
class CListener {
public:
    void Overhear(const WirePacket& packet)
    {
        if (packet.rtcp || packet.medium != MEDIUM_AUDIO || packet.bytes.size() < kRtpHeaderBytes)
            return;
        const uint8_t payloadType = packet.bytes[1] & kPayloadTypeMask;
        if (payloadType == kFecPayloadType || payloadType == kRtxPayloadType)
            return;
        const uint32_t ssrc = ReadU32(packet.bytes, kRtpSsrcOffset);
        const std::scoped_lock lock(m_mutex);
        if (m_heard.insert(ssrc).second)
            m_ssrcs.push_back(ssrc);
    }

    std::vector<uint32_t> Ssrcs() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_ssrcs;
    }

private:
    mutable std::mutex m_mutex;
    std::set<uint32_t> m_heard;
    std::vector<uint32_t> m_ssrcs;
};

/// Further channels of A's audio session, each of which sends one packet, as a gateway of many sources does. Closed
/// before the call stops.
class COtherSources {
public:
    COtherSources() = default;
    COtherSources(const COtherSources&) = delete;
    COtherSources& operator=(const COtherSources&) = delete;
    ~COtherSources()
    {
        for (qrtp::IRTPChannel* channel : m_channels) {
            channel->Close();
            channel->DecreaseReference();
        }
    }

    void Send(qrtp::IRTPSessionClient& session)
    {
        const std::vector<uint8_t> payload(kOtherSourcePayloadBytes, 0x5A);
        for (uint32_t i = 0; i < kOtherSources; ++i) {
            qrtp::IRTPChannel* channel = session.CreateRTPChannel(kFirstOtherChannelId + i);
            ASSERT_NE(channel, nullptr);
            channel->IncreaseReference();
            m_channels.push_back(channel);
            qrtp::MediaDataRecord record;
            record.type = qrtp::MEDIA_TYPE_AUDIO;
            record.codecType = qrtp::CODEC_TYPE_AUDIO_FIRST;
            record.captureTick = qrtp::NowMs();
            record.rtpTimestamp = kOtherSourceRtpTimestamp;
            record.data = payload.data();
            record.size = static_cast<uint32_t>(payload.size());
            record.marker = true;
            record.audio.SetLevel(true, kOtherSourceLevel);
            record.audio.firstTransmission = true;
            ASSERT_EQ(channel->SendMediaData(&record), qrtp::QRTP_ERR_NOERR);
        }
    }

private:
    std::vector<qrtp::IRTPChannel*> m_channels;
};

class ForgedBye : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<bool> {
protected:
    /// Only A's frames count while `countA` holds.
    void Step(CCall& call, bool countA = false)
    {
        const uint32_t now = qrtp::NowMs();
        call.A().Tick(now, countA);
        call.B().Tick(now, false);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
    }

    /// Steps until `done` holds, for at most kLongestWaitMs; false if it never does.
    template <class Done>
    bool StepUntil(CCall& call, Done done)
    {
        for (uint32_t waitedMs = 0; !done(); waitedMs += kStepMs) {
            if (waitedMs >= kLongestWaitMs)
                return false;
            Step(call);
        }
        return true;
    }

    static uint32_t Reports(CCall& call)
    {
        return call.B().ReceivedRtcpPackets(MEDIUM_AUDIO, kRtcpSenderReport) +
               call.B().ReceivedRtcpPackets(MEDIUM_AUDIO, kRtcpReceiverReport);
    }
};

TEST_P(ForgedBye, AStrangersByesInTheClearGetNoPacketOfALiveSourceOrItsRepairsRefused)
{
    CallConfig config;
    config.freshApi = GetParam();
    config.video = false;
    config.rtcpBypass = true;
    config.link.delayMs = kOneWayDelayMs;
    config.link.lossRatio = kLossRatio;
    // The library's default for FEC, and the order for retransmission in which a restored packet passes SRTP too.
    config.srtpFecOrder = qrtp::SRTP_FEC_ORDER_SRTP_FIRST;
    config.srtpRtxOrder = qrtp::SRTP_RTX_ORDER_SRTP_FIRST;
    CCall call(config);
    CListener listener;
    call.ToB().DropIf([&listener](const WirePacket& packet) {
        listener.Overhear(packet);
        return false;
    });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    for (uint32_t elapsedMs = 0; elapsedMs < kSettleMs; elapsedMs += kStepMs)
        Step(call);
    // A's own source alone, so far.
    ASSERT_EQ(listener.Ssrcs().size(), 1U);

    // No loss while the other sources are heard: B knows each of them.
    const LinkProfile lossless{.delayMs = kOneWayDelayMs};
    call.ToB().SetProfile(lossless);
    COtherSources others;
    ASSERT_NO_FATAL_FAILURE(others.Send(call.A().Session(MEDIUM_AUDIO)));
    ASSERT_TRUE(StepUntil(call, [&] { return listener.Ssrcs().size() == 1 + kOtherSources; }));
    // The stranger hears them as they leave; B takes them in a link's delay later.
    for (uint32_t elapsedMs = 0; elapsedMs <= kOneWayDelayMs; elapsedMs += kStepMs)
        Step(call);
    // The genuine source first, then the others: on the ended list it is the oldest.
    uint32_t byePackets = 0;
    WirePacket forged = ForgedByes(listener.Ssrcs(), byePackets);
    const uint32_t byesBefore = call.B().ReceivedRtcpPackets(MEDIUM_AUDIO, kRtcpBye);
    call.B().Receive(forged);
    ASSERT_TRUE(StepUntil(
        call, [&] { return call.B().ReceivedRtcpPackets(MEDIUM_AUDIO, kRtcpBye) >= byesBefore + byePackets; }));
    // A report from A behind the BYEs: the "rtcp" thread has handled them.
    const uint32_t reports = Reports(call);
    ASSERT_TRUE(StepUntil(call, [&] { return Reports(call) > reports; }));

    call.ToB().SetProfile(config.link);

    const MediumResult before = call.Result(MEDIUM_AUDIO);
    const SessionFigures figuresBefore = call.B().Figures(MEDIUM_AUDIO);
    while (call.Result(MEDIUM_AUDIO).counts.sent < before.counts.sent + kCountedPackets)
        Step(call, true);
    for (uint32_t elapsedMs = 0; elapsedMs < kDrainMs; elapsedMs += kStepMs)
        Step(call);

    const MediaCounts counts = call.Result(MEDIUM_AUDIO).counts;
    const SessionFigures figures = call.B().Figures(MEDIUM_AUDIO);
    const uint64_t intact = counts.intact - before.counts.intact;
    const uint32_t fecRestored = figures.fecRecovered - figuresBefore.fecRecovered;
    const uint32_t rtxRestored = figures.retransmitted - figuresBefore.retransmitted;
    std::printf("[figures] forged BYEs: %llu of %llu packets passed, %u restored by FEC, %u by retransmission\n",
                static_cast<unsigned long long>(intact), static_cast<unsigned long long>(kCountedPackets), fecRestored,
                rtxRestored);
    EXPECT_EQ(counts.sent - before.counts.sent, kCountedPackets);
    EXPECT_GE(intact, kLeastPassing);
    EXPECT_EQ(counts.corrupt, 0U);
    EXPECT_GE(fecRestored + rtxRestored, kLeastRestored);
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, ForgedBye, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Fresh" : "Older"; });

} // namespace
} // namespace call
