// A stranger records a call under SRTP and replays it after the sender's transport has reconnected: the sender ended
// its streams with a BYE each and went on under new SSRCs with the same key. SRTP must go on refusing every copy, as
// it did before the BYE, so that nothing reaches the engine twice.

#include "call/call.h"
#include "support/virtual_clock.h"
#include "util/clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace call {
namespace {

using qrtp::test::CVirtualTime;

constexpr uint32_t kStepMs = 5;
constexpr uint32_t kOneWayDelayMs = 25;
/// What the stranger records of A's media: a second, once the call has settled.
constexpr uint32_t kRecordFromMs = 2000;
constexpr uint32_t kRecordUntilMs = 3000;
/// A's transport reconnects this often after the recording, this far apart.
constexpr uint32_t kFirstReconnectMs = 3500;
constexpr uint32_t kReconnectIntervalMs = 1000;
/// Long enough for each BYE and the report behind it to reach B.
constexpr uint32_t kLongestWaitMs = 10'000;
constexpr uint32_t kAfterReplayMs = 2000;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpBye = 203;

/// Copies the RTP of one medium that crosses the link while it is recording. The link calls Overhear on the sending
/// threads.
class CRecorder {
public:
    explicit CRecorder(Medium medium) : m_medium(medium) {}

    void SetRecording(bool recording)
    {
        const std::scoped_lock lock(m_mutex);
        m_recording = recording;
    }

    void Overhear(const WirePacket& packet)
    {
        const std::scoped_lock lock(m_mutex);
        if (m_recording && !packet.rtcp && packet.medium == m_medium)
            m_packets.push_back(packet);
    }

    std::vector<WirePacket> Packets() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_packets;
    }

private:
    const Medium m_medium;
    mutable std::mutex m_mutex;
    bool m_recording = false;
    std::vector<WirePacket> m_packets;
};

struct ReplayCase {
    const char* name;
    Medium medium;
    uint32_t reconnects;
    bool freshApi;
};

// After one reconnection the channel still holds the recorded SSRC's stream as its previous one, whose duplicate
// check drops the replays; from the second on only SRTP stands between them and the engine.
constexpr ReplayCase kReplayCases[] = {
    {"AudioOlder", MEDIUM_AUDIO, 2, false},
    {"AudioFresh", MEDIUM_AUDIO, 3, true},
    {"VideoOlder", MEDIUM_VIDEO, 3, false},
    {"VideoFresh", MEDIUM_VIDEO, 2, true},
};

class ReplayAfterBye : public qrtp::test::CVirtualClockTest, public ::testing::WithParamInterface<ReplayCase> {
protected:
    void Step(CCall& call)
    {
        call.Tick(qrtp::NowMs(), true);
        CVirtualTime::AdvanceMs(kStepMs);
        call.Deliver(qrtp::NowMs());
        m_elapsedMs += kStepMs;
    }

    /// Runs the call on until B has taken in `byes` BYEs of the medium and then one more report, which the "rtcp"
    /// thread handles after the BYE. False when that does not come.
    bool RunUntilByesHandled(CCall& call, Medium medium, uint32_t byes)
    {
        const uint32_t untilMs = m_elapsedMs + kLongestWaitMs;
        while (call.B().ReceivedRtcpPackets(medium, kRtcpBye) < byes) {
            if (m_elapsedMs >= untilMs)
                return false;
            Step(call);
        }
        const uint32_t reports = Reports(call, medium);
        while (Reports(call, medium) == reports) {
            if (m_elapsedMs >= untilMs)
                return false;
            Step(call);
        }
        return true;
    }

    static uint32_t Reports(CCall& call, Medium medium)
    {
        return call.B().ReceivedRtcpPackets(medium, kRtcpSenderReport) +
               call.B().ReceivedRtcpPackets(medium, kRtcpReceiverReport);
    }

    uint32_t m_elapsedMs = 0;
};

TEST_P(ReplayAfterBye, NoReplayOfARecordedStreamReachesTheEngine)
{
    const ReplayCase& replay = GetParam();
    CallConfig config;
    config.freshApi = replay.freshApi;
    config.link.delayMs = kOneWayDelayMs;
    CCall call(config);
    CRecorder recorder(replay.medium);
    call.ToB().DropIf([&recorder](const WirePacket& packet) {
        recorder.Overhear(packet);
        return false;
    });
    std::string error;
    ASSERT_TRUE(call.Start(error)) << error;

    for (uint32_t reconnect = 0; reconnect < replay.reconnects; ++reconnect) {
        while (m_elapsedMs < kFirstReconnectMs + reconnect * kReconnectIntervalMs) {
            recorder.SetRecording(m_elapsedMs >= kRecordFromMs && m_elapsedMs < kRecordUntilMs);
            Step(call);
        }
        ASSERT_TRUE(call.A().ReconnectTransport(replay.medium, error)) << error;
    }
    ASSERT_TRUE(RunUntilByesHandled(call, replay.medium, replay.reconnects));
    const MediaCounts before = call.Result(replay.medium).counts;

    std::vector<WirePacket> copies = recorder.Packets();
    ASSERT_FALSE(copies.empty());
    for (WirePacket& copy : copies)
        call.B().Receive(copy);
    for (const uint32_t untilMs = m_elapsedMs + kAfterReplayMs; m_elapsedMs < untilMs;)
        Step(call);

    const MediaCounts counts = call.Result(replay.medium).counts;
    std::printf("[figures] %s: %zu copies, duplicates %llu, strays %llu, intact %llu of %llu\n", replay.name,
                copies.size(), static_cast<unsigned long long>(counts.duplicates),
                static_cast<unsigned long long>(counts.strays), static_cast<unsigned long long>(counts.intact),
                static_cast<unsigned long long>(counts.sent));
    EXPECT_EQ(counts.duplicates, before.duplicates);
    EXPECT_EQ(counts.strays, before.strays);
    EXPECT_EQ(counts.corrupt, 0U);
    // The media under the new SSRCs goes on arriving.
    EXPECT_GT(counts.intact, before.intact);
    call.Stop();
}

INSTANTIATE_TEST_SUITE_P(Media, ReplayAfterBye, ::testing::ValuesIn(kReplayCases),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace call
