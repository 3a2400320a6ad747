// A stranger who heard a packet that the receiver lost sends it again long after its repair. SRTP never saw that
// original, so its replay window lets it in however long the stream's duplicate window has moved on since: the
// receiver must still know the number as received and hand the engine nothing twice.

#include "call/call.h"
#include "endurance/wire_watch.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace call::endurance {
namespace {

using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint32_t kOneWayDelayMs = 50;
constexpr uint32_t kDrainMs = 2000;
constexpr uint8_t kFecPayloadType = 111;
constexpr uint8_t kRtxPayloadType = 112;

/// One original that the link loses: the first media packet sent `afterMs` into the call, sent again by the
/// stranger once its stream has moved on by `replayAfterNumbers`. A copy that SRTP let in marks its number as seen
/// there, so each number is replayed once.
struct Loss {
    uint32_t afterMs;
    uint16_t replayAfterNumbers;
};
/// Past the duplicate window of 256 numbers, and near the end of SRTP's replay window of 1024.
constexpr Loss kLosses[] = {{6000, 1000}, {7000, 400}};
/// The stranger's copies arrive before this; the call then drains.
constexpr uint32_t kLongestCallMs = 40'000;

/// Loses the originals of kLosses in one medium, keeps them, and hands each back once its stream has moved on far
/// enough. The link calls Overhear on the sending thread; the test calls Due on its own.
class CLostOriginals {
public:
    explicit CLostOriginals(Medium medium) : m_medium(medium) {}

    void Start() { m_startMs = qrtp::NowMs(); }

    /// True when the link is to lose the packet.
    bool Overhear(const WirePacket& packet)
    {
        if (packet.rtcp || packet.medium != m_medium || packet.bytes.size() < kRtpHeaderBytes)
            return false;
        const uint8_t payloadType = ReadU8(packet.bytes, 1) & kRtpPayloadTypeMask;
        if (payloadType == kFecPayloadType || payloadType == kRtxPayloadType)
            return false;
        const std::scoped_lock lock(m_mutex);
        const uint32_t ssrc = ReadU32(packet.bytes, kRtpSsrcOffset);
        const uint16_t sequence = ReadU16(packet.bytes, kRtpSequenceOffset);
        if (m_lost.empty())
            m_ssrc = ssrc;
        if (ssrc != m_ssrc)
            return false;
        m_newestSequence = sequence;
        if (m_lost.size() == std::size(kLosses) || qrtp::NowMs() - m_startMs < kLosses[m_lost.size()].afterMs)
            return false;
        m_lost.push_back(Lost{packet, sequence, false});
        return true;
    }

    /// The lost packets whose stream has moved on far enough since, once each.
    std::vector<WirePacket> Due()
    {
        const std::scoped_lock lock(m_mutex);
        std::vector<WirePacket> due;
        for (size_t i = 0; i < m_lost.size(); ++i) {
            Lost& lost = m_lost[i];
            const auto movedOn = static_cast<uint16_t>(m_newestSequence - lost.sequence);
            if (!lost.replayed && movedOn >= kLosses[i].replayAfterNumbers) {
                lost.replayed = true;
                due.push_back(lost.packet);
                ++m_replays;
            }
        }
        return due;
    }

    size_t Replays() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_replays;
    }

private:
    struct Lost {
        WirePacket packet;
        uint16_t sequence;
        bool replayed;
    };

    const Medium m_medium;
    mutable std::mutex m_mutex;
    uint32_t m_startMs = 0;
    uint32_t m_ssrc = 0;
    uint16_t m_newestSequence = 0;
    std::vector<Lost> m_lost;
    size_t m_replays = 0;
};

struct ReplayCase {
    const char* name;
    Medium medium;
    bool freshApi;
};

constexpr ReplayCase kReplayCases[] = {
    {"AudioOlder", MEDIUM_AUDIO, false},
    {"AudioFresh", MEDIUM_AUDIO, true},
    {"VideoOlder", MEDIUM_VIDEO, false},
    {"VideoFresh", MEDIUM_VIDEO, true},
};

class LateReplay : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(LateReplay, OfARepairedOriginalReachesTheEngineOnce)
{
    const ReplayCase& replay = GetParam();
    CallConfig config;
    config.seed = 31;
    config.link.delayMs = kOneWayDelayMs;
    config.freshApi = replay.freshApi;
    CCall call(config);
    CLostOriginals lost(replay.medium);
    call.ToB().DropIf([&lost](const WirePacket& packet) { return lost.Overhear(packet); });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;
    lost.Start();

    uint32_t lastReplayMs = kLongestCallMs;
    for (uint32_t elapsed = 0; elapsed < lastReplayMs + kDrainMs; elapsed += kStepMs) {
        call.Tick(qrtp::NowMs(), elapsed >= kLosses[0].afterMs / 2 && elapsed < lastReplayMs);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
        for (WirePacket& copy : lost.Due())
            call.B().Receive(copy);
        if (lastReplayMs == kLongestCallMs && lost.Replays() == std::size(kLosses))
            lastReplayMs = elapsed;
    }

    const MediumResult result = call.Result(replay.medium);
    std::printf("%s: %lu/%lu intact, duplicates %lu, fec %lu, rtx %lu, replays %zu\n", replay.name,
                static_cast<unsigned long>(result.counts.intact), static_cast<unsigned long>(result.counts.sent),
                static_cast<unsigned long>(result.counts.duplicates), static_cast<unsigned long>(result.fecRepaired),
                static_cast<unsigned long>(result.rtxRepaired), lost.Replays());
    ASSERT_EQ(lost.Replays(), std::size(kLosses));
    // The lost packets were repaired before the stranger sent them again. Audio keeps every frame; a video frame
    // is released while its repair is on the way, which then comes too late for it.
    EXPECT_GE(result.fecRepaired + result.rtxRepaired, std::size(kLosses));
    if (replay.medium == MEDIUM_AUDIO)
        EXPECT_EQ(result.counts.intact, result.counts.sent);
    else
        EXPECT_GE(result.counts.intact + std::size(kLosses), result.counts.sent);
    // None of the stranger's copies came through again.
    EXPECT_EQ(result.counts.duplicates, 0U);
    EXPECT_EQ(result.counts.corrupt, 0U);
    EXPECT_EQ(result.counts.strays, 0U);
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(Media, LateReplay, ::testing::ValuesIn(kReplayCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace call::endurance
