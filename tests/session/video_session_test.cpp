// Video and screen share between two sessions over a queued link, through the public headers: frames are paced out
// on each session's own thread and arrive byte for byte; key-frame requests reach the sender's engine.

#include "session/session_pair.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>

#include <algorithm>
#include <mutex>
#include <random>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::PairConfig;
using test::SessionEnd;

// Used in both places that must agree on the payload: the pair's configuration and, through it,
// the RTP clock. At 90000 ticks a second a step of 3000 is 1/30 s, while the tests advance 33 ms a
// frame, or 2970 ticks, so timestamps run slightly ahead of the clock.
constexpr uint8_t kH264PayloadType = 96;
constexpr uint32_t kVideoClockRate = 90000;
constexpr uint32_t kFrameMs = 33;
constexpr uint32_t kTimestampStep = 3000;
constexpr uint32_t kStreamBandwidth = 200'000;

/// The engine's sink of key-frame requests.
class CKeyFrameRequests final : public IRTPPayloadSpecificIndicationSink {
public:
    // Keeps the channel beside a copy of the record, so a test can check both after the callback
    // has returned.
    struct Request {
        uint32_t channelId;
        PictureLossIndicationRecord record;
    };

    Result OnPictureLossIndication(uint32_t channelId, uint32_t /*streamId*/,
                                   const PictureLossIndicationRecord& request) override
    {
        const std::scoped_lock lock(m_mutex);
        m_requests.push_back({channelId, request});
        return QRTP_ERR_NOERR;
    }

    // Returns a copy made under the lock, so the test can go through the list while a session
    // thread may still be adding to it.
    std::vector<Request> Requests() const
    {
        const std::scoped_lock lock(m_mutex);
        return m_requests;
    }

private:
    // Mutable so that the const reader can lock it too.
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

/// The H.264 units of a few frames: SPS, PPS and a large IDR slice first, then one or two slices a frame.
std::vector<std::vector<uint8_t>> H264Units(uint32_t frames, std::mt19937& random, std::vector<bool>& lastOfFrame)
{
    // Frame 0 gives three units, later frames divisible by 3 give two and the others one: 4 frames
    // make 3 + 1 + 1 + 2 = 7 units. The flags in lastOfFrame are appended, not reset, so the
    // caller must pass an empty vector for flag i to describe unit i. The IDR slice has 3000 to
    // 3999 bytes, more than an Ethernet packet holds, while the slices of two-slice frames stay
    // under 100.
    std::vector<std::vector<uint8_t>> units;
    for (uint32_t f = 0; f < frames; ++f) {
        std::vector<std::pair<uint8_t, size_t>> shapes;
        if (f == 0)
            shapes = {{0x67, 16}, {0x68, 6}, {0x65, 3000 + random() % 1000}};
        else if (f % 3 == 0)
            shapes = {{0x41, 40 + random() % 60}, {0x41, 30 + random() % 50}};
        else
            shapes = {{0x41, 300 + random() % 1500}};
        for (size_t i = 0; i < shapes.size(); ++i) {
            std::vector<uint8_t> unit(shapes[i].second);
            for (auto& byte : unit)
                byte = static_cast<uint8_t>(random());
            // Written after the random fill, which would otherwise overwrite the NAL header. The
            // low five bits are the unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65 is 5 (IDR
            // slice) and 0x41 is 1 (non-IDR slice).
            unit[0] = shapes[i].first;
            units.push_back(std::move(unit));
            lastOfFrame.push_back(i + 1 == shapes.size());
        }
    }
    return units;
}

/// Compares unit by unit, so that a failure names the first unit that differs.
void ExpectUnits(const std::vector<std::vector<uint8_t>>& received, const std::vector<std::vector<uint8_t>>& sent)
{
    // A wrong count is reported without stopping, and the loop then covers the shorter length, so
    // a lost unit in the middle still shows where the two lists part.
    EXPECT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < std::min(received.size(), sent.size()); ++i)
        ASSERT_TRUE(received[i] == sent[i])
            << "unit " << i << ": " << received[i].size() << " bytes for " << sent[i].size();
}

// Common ground for the plain and the parameterized tests: one H.264 configuration, the stream
// setup and the helpers that feed units in.
class VideoPair : public test::CVirtualClockTest {
protected:
    static PairConfig Config(QRTPSessionType type)
    {
        PairConfig config;
        config.type = type;
        config.codecType = CODEC_TYPE_H264;
        config.payloadType = kH264PayloadType;
        config.clockRate = kVideoClockRate;
        config.link.delayMs = 20;
        // The QoS group's bucket is the parent of the session's own: without it nothing is paced out.
        config.qos = true;
        return config;
    }

    // Gives the session its packetization mode and a single stream, id 0 on channel 1. The tests
    // that send in one direction call it for the sender alone.
    static void Prepare(SessionEnd& end)
    {
        end.session->SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED);
        StreamIdAssignment assignment;
        assignment.channelId = 1;
        assignment.entryCount = 1;
        assignment.entries[0] = {
            .streamId = 0, .bandwidth = kStreamBandwidth, .resolution = kNoResolution, .codecType = CODEC_TYPE_H264};
        end.session->SetStreamId(&assignment);
    }

    static Result SendUnit(SessionEnd& end, const std::vector<uint8_t>& unit, uint32_t rtpTimestamp, bool last,
                           bool keyFrame)
    {
        // The record holds a pointer to the unit's bytes, so the vector stays their owner. The
        // key-frame flag comes from the caller and is not read from the NAL header.
        MediaDataRecord record;
        record.type = MEDIA_TYPE_VIDEO;
        record.codecType = CODEC_TYPE_H264;
        record.data = unit.data();
        record.size = static_cast<uint32_t>(unit.size());
        record.rtpTimestamp = rtpTimestamp;
        record.captureTick = NowMs();
        // True just for the frame's last unit; units before it share its timestamp and leave the
        // marker clear.
        record.marker = last;
        record.keyFrame = keyFrame ? 1 : 0;
        record.resolution = kNoResolution;
        return end.channel->SendMediaData(&record);
    }

    /// Both ends send the same number of frames, frame by frame, and the link runs on behind them.
    static void Exchange(CSessionPair& pair, const std::vector<std::vector<uint8_t>>& fromA,
                         const std::vector<std::vector<uint8_t>>& fromB, const std::vector<bool>& lastA,
                         const std::vector<bool>& lastB)
    {
        size_t a = 0;
        size_t b = 0;
        // Goes on until both sides are used up; a side that is empty or finishes early skips its
        // inner loop. Units of one frame share a timestamp: frame 0 has 1000, frame 1 has 4000,
        // frame 2 has 7000. Each call counts from frame 0 again, so its first frame is flagged as
        // a key frame.
        for (uint32_t frame = 0; a < fromA.size() || b < fromB.size(); ++frame) {
            const uint32_t timestamp = 1000 + frame * kTimestampStep;
            // Sends up to and including the unit marked last. The increment still runs after that
            // unit, so the index already stands on the next frame's first unit when the loop ends.
            for (bool end = false; a < fromA.size() && !end; ++a) {
                end = lastA[a];
                // A failed ASSERT leaves this helper but not the calling test, which goes on to
                // compare whatever arrived.
                ASSERT_EQ(SendUnit(pair.A(), fromA[a], timestamp, end, frame == 0), QRTP_ERR_NOERR);
            }
            for (bool end = false; b < fromB.size() && !end; ++b) {
                end = lastB[b];
                ASSERT_EQ(SendUnit(pair.B(), fromB[b], timestamp, end, frame == 0), QRTP_ERR_NOERR);
            }
            pair.Run(kFrameMs, 11);
        }
        // Gives units still held by pacing or the 20 ms link time to arrive before the caller
        // compares.
        pair.Run(3000);
    }
};

/// The session type, and whether the sessions speak the newer resilience interface.
class VideoSession : public VideoPair, public ::testing::WithParamInterface<std::pair<QRTPSessionType, bool>> {};

TEST_P(VideoSession, FramesArriveByteForByteBothWaysThroughPacing)
{
    PairConfig config = Config(GetParam().first);
    config.freshApi = GetParam().second;
    CSessionPair pair(config);
    ASSERT_NE(pair.A().channel, nullptr);
    ASSERT_NE(pair.B().channel, nullptr);
    Prepare(pair.A());
    Prepare(pair.B());

    // A fixed seed makes the same bytes on each run. Both directions draw from one generator in
    // turn, so their contents differ and a unit delivered to the wrong side would show.
    std::mt19937 random(142);
    std::vector<bool> lastA;
    std::vector<bool> lastB;
    const auto fromA = H264Units(30, random, lastA);
    const auto fromB = H264Units(30, random, lastB);
    Exchange(pair, fromA, fromB, lastA, lastB);

    ExpectUnits(pair.B().engine->Received(), fromA);
    ExpectUnits(pair.A().engine->Received(), fromB);
    EXPECT_GT(pair.A().engine->RtcpSent(), 0U);
}

INSTANTIATE_TEST_SUITE_P(VideoAndScreenShare, VideoSession,
                         ::testing::Values(std::pair{QRTP_SESSION_VIDEO, false},
                                           std::pair{QRTP_SESSION_SCREEN_SHARE, false},
                                           std::pair{QRTP_SESSION_VIDEO, true},
                                           std::pair{QRTP_SESSION_SCREEN_SHARE, true}),
                         [](const auto& param) {
                             // The test framework needs distinct names, and the two parts of the
                             // parameter give four: Video, ScreenShare and both again with
                             // NewerInterface.
                             return std::string(param.param.first == QRTP_SESSION_VIDEO ? "Video" : "ScreenShare") +
                                    (param.param.second ? "NewerInterface" : "");
                         });

// One row of switches and the outcome. When neither expectation is set, the request must arrive as
// a plain PLI. The rows show the precedence: MSync wins even if FIR is asked, FIR is used when
// enabled and either asked for or PLI is off, and PLI is left for the rest, even with all switches
// off.
struct KeyFrameCase {
    const char* name;
    bool msync;
    bool fir;
    bool pli;
    bool askFir;
    /// What the sender's engine hears.
    bool expectFir;
    bool expectMSync;
};

class VideoKeyFrameRequest : public VideoPair, public ::testing::WithParamInterface<KeyFrameCase> {};

TEST_P(VideoKeyFrameRequest, ReachesTheSendersEngineAsPliFirOrMSync)
{
    const KeyFrameCase& c = GetParam();
    CSessionPair pair(Config(QRTP_SESSION_VIDEO));
    Prepare(pair.A());
    CKeyFrameRequests requests;
    pair.A().session->SetPayloadSpecificIndicationSink(&requests);

    // B learns A's SSRC from A's first frame, then asks A for a key frame for that source.
    std::mt19937 random(7);
    std::vector<bool> last;
    const auto units = H264Units(2, random, last);
    // B sends nothing here; the empty list and empty flags make Exchange one-way.
    Exchange(pair, units, {}, last, {});
    ExpectUnits(pair.B().engine->Received(), units);

    IRTPSessionClient& receiver = *pair.B().session;
    receiver.EnableMSync(c.msync);
    receiver.EnableFIR(c.fir);
    receiver.EnablePLI(c.pli);
    EXPECT_EQ(receiver.IsMSyncEnabled(), c.msync);
    // Starts as the opposite of the expected answer, so a call that never wrote the output would
    // fail the check below.
    bool usedMSync = !c.msync;
    constexpr uint32_t kAskedTimestamp = 4000;
    // The 0 in place of an SSRC has the session use the source it has received on channel 1, which
    // is why the exchange must come first.
    ASSERT_EQ(receiver.IndicatePictureLoss(1, 0, kAskedTimestamp, c.askFir, &usedMSync), QRTP_ERR_NOERR);
    EXPECT_EQ(usedMSync, c.msync);
    // The request has to cross the 20 ms link before A's engine can hear it.
    pair.Run(200);

    const auto heard = requests.Requests();
    // Must be an ASSERT: the checks below index the first entry, and a second request for the same
    // call would be wrong as well.
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0].channelId, 1U);
    EXPECT_EQ(heard[0].record.bFir, c.expectFir);
    // The asked timestamp travels with MSync alone; for PLI and FIR the engine sees 0.
    EXPECT_EQ(heard[0].record.rtpTimestamp, c.expectMSync ? kAskedTimestamp : 0U);
    EXPECT_EQ(heard[0].record.resolution, kNoResolution);
}

INSTANTIATE_TEST_SUITE_P(Switches, VideoKeyFrameRequest,
                         ::testing::Values(KeyFrameCase{"MSyncEvenWhenFirIsAsked", true, true, true, true, false, true},
                                           KeyFrameCase{"FirWhenOnAndAsked", false, true, true, true, true, false},
                                           KeyFrameCase{"PliWhenFirIsNotAsked", false, true, true, false, false, false},
                                           KeyFrameCase{"PliWithBothSwitchesOff", false, false, false, false, false,
                                                        false},
                                           KeyFrameCase{"FirWhenPliIsOff", false, true, false, false, true, false}),
                         [](const auto& param) { return param.param.name; });

TEST_F(VideoPair, KeyFrameAndEyePositionRequestsNeedAReceivedSourceAndRtcp)
{
    CSessionPair pair(Config(QRTP_SESSION_VIDEO));
    IRTPSessionClient& session = *pair.B().session;
    // Starts true so that the refused call has to clear it.
    bool usedMSync = true;
    // Taken before the refused calls, to show afterwards that none of them sent a packet.
    const size_t rtcpBefore = pair.B().engine->RtcpSent();
    // No such channel; a channel that has received nothing yet.
    EXPECT_EQ(session.IndicatePictureLoss(9, 0, 0, false, &usedMSync), QRTP_ERR_REFUSED);
    EXPECT_FALSE(usedMSync);
    EXPECT_EQ(session.IndicatePictureLoss(1, 0, 0, false, nullptr), QRTP_ERR_REFUSED);
    TrivueEyePosition position;
    EXPECT_EQ(session.SendTrivueEyePosition(9, &position), QRTP_ERR_REFUSED);
    EXPECT_EQ(session.SendTrivueEyePosition(1, &position), QRTP_ERR_REFUSED);
    // Channel 1 still has no source, yet the answer is the parameter error, so the null check
    // comes before the lookup of the source.
    EXPECT_EQ(session.SendTrivueEyePosition(1, nullptr), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(pair.B().engine->RtcpSent(), rtcpBefore);
    // An SSRC given by the engine needs no channel.
    EXPECT_EQ(session.IndicatePictureLoss(9, 0x1234, 0, false, nullptr), QRTP_ERR_NOERR);
    EXPECT_EQ(pair.B().engine->RtcpSent(), rtcpBefore + 1);

    PairConfig withoutRtcp = Config(QRTP_SESSION_VIDEO);
    withoutRtcp.enableRTCP = false;
    withoutRtcp.qos = false;
    CSessionPair quiet(withoutRtcp);
    // The same arguments succeeded on the pair above; with RTCP disabled a given SSRC is not
    // enough.
    EXPECT_EQ(quiet.A().session->IndicatePictureLoss(9, 0x1234, 0, false, nullptr), QRTP_ERR_REFUSED);
}

TEST_F(VideoPair, EyePositionLeavesAsOneRtcpPacketOnceTheSourceIsKnown)
{
    CSessionPair pair(Config(QRTP_SESSION_VIDEO));
    Prepare(pair.A());
    std::mt19937 random(3);
    std::vector<bool> last;
    const auto units = H264Units(1, random, last);
    Exchange(pair, units, {}, last, {});
    ExpectUnits(pair.B().engine->Received(), units);

    // Counted after the exchange, since B may already have sent RTCP while receiving; the
    // difference is then the eye position alone.
    const size_t before = pair.B().engine->RtcpSent();
    TrivueEyePosition position;
    position.words = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(pair.B().session->SendTrivueEyePosition(1, &position), QRTP_ERR_NOERR);
    EXPECT_EQ(pair.B().engine->RtcpSent(), before + 1);
}

/// The engine's send-event sink: counts the reconnection notices.
class CSendEvents final : public IRTPSendEventSink {
public:
    // The notice comes through the buffer status callback, marked by this value in the capacity
    // argument.
    static constexpr uint32_t kReconnected = 0x80000;

    void OnFrameSendEvent(const StreamIdentityRecord& /*identity*/, FrameSendDecision /*decision*/,
                          uint32_t /*channelId*/, const FrameSendInfo* /*info*/, uint32_t /*extra*/) override
    {}
    void OnSendBufferStatus(const StreamIdentityRecord& identity, uint32_t /*level*/, uint32_t /*frames*/,
                            uint32_t capacity) override
    {
        // Ordinary buffer reports carry other capacities and are ignored, as are notices for other
        // tracks.
        if (capacity == kReconnected && identity.trackLabel == 1)
            reconnections.fetch_add(1);
    }
    // Atomic because the callback may run on a session's thread while the test reads the count.
    std::atomic<uint32_t> reconnections{0};
};

class ScreenShareReconnection : public VideoPair, public ::testing::WithParamInterface<bool> {};

TEST_P(ScreenShareReconnection, RebuildsTheSendingStreamsAndTellsTheChannelUnlessOverTheVideoPipeline)
{
    const bool overVideoPipeline = GetParam();
    CSessionPair pair(Config(QRTP_SESSION_SCREEN_SHARE));
    Prepare(pair.A());
    const uint8_t over = overVideoPipeline ? 1 : 0;
    ASSERT_EQ(pair.A().session->SetOption(0, AS_OVER_VIDEO_PIPELINE, &over, sizeof over), QRTP_ERR_NOERR);
    CSendEvents events;
    pair.A().session->SetSendEventSink(&events);
    std::mt19937 random(125);
    std::vector<bool> last;
    const auto units = H264Units(4, random, last);
    // The first three units are frame 0: SPS, PPS and IDR slice. The four that remain are frames 1
    // to 3, sent after the reconnection.
    const std::vector<std::vector<uint8_t>> before(units.begin(), units.begin() + 3);
    const std::vector<bool> lastBefore(last.begin(), last.begin() + 3);
    Exchange(pair, before, {}, lastBefore, {});
    ExpectUnits(pair.B().engine->Received(), before);

    EXPECT_EQ(pair.A().session->TransportReconnected(), QRTP_ERR_NOERR);
    // Read without running the pair in between, so the notice must have been given by the time the
    // call returns.
    EXPECT_EQ(events.reconnections.load(), overVideoPipeline ? 0U : 1U);
    // The next key frame leaves under a new sending stream and still arrives.
    const std::vector<std::vector<uint8_t>> after(units.begin() + 3, units.end());
    const std::vector<bool> lastAfter(last.begin() + 3, last.end());
    Exchange(pair, after, {}, lastAfter, {});
    // The engine's list covers both exchanges, so comparing it with all seven units also shows
    // that nothing was lost or repeated across the reconnection.
    ExpectUnits(pair.B().engine->Received(), units);
    // The sink is declared after the pair and so destroyed before it; clearing it keeps the
    // session from holding a pointer to a dead object.
    pair.A().session->SetSendEventSink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, ScreenShareReconnection, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "OverVideoPipeline" : "OwnPipeline"; });

// Checks that calls succeed and that teardown works at awkward moments; what arrives is not
// compared. Rounds differ in frame count, 3 to 6, and in how far the clock has moved, so the
// recovery calls meet different amounts of queued data.
TEST_F(VideoPair, SessionsComeAndGoWithFramesInFlight)
{
    std::mt19937 random(9);
    for (const QRTPSessionType type : {QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE}) {
        for (int round = 0; round < 4; ++round) {
            CSessionPair pair(Config(type));
            Prepare(pair.A());
            Prepare(pair.B());
            // Fresh in each round, because H264Units appends its flags.
            std::vector<bool> last;
            const auto units = H264Units(3 + round, random, last);
            uint32_t timestamp = 1000;
            for (size_t i = 0; i < units.size(); ++i) {
                ASSERT_EQ(SendUnit(pair.A(), units[i], timestamp, last[i], i == 0), QRTP_ERR_NOERR);
                ASSERT_EQ(SendUnit(pair.B(), units[i], timestamp, last[i], i == 0), QRTP_ERR_NOERR);
                if (last[i]) {
                    timestamp += kTimestampStep;
                    // Runs 1, 8, 15 or 22 ms a frame. In the first three rounds that is less than
                    // the link's 20 ms, so the newest frame cannot have arrived when the recovery
                    // calls start.
                    pair.Run(round * 7 + 1, 1);
                }
            }
            // Recovery calls with frames still queued and on the link.
            pair.A().session->EnableMSync(true);
            // The result is left unchecked because it depends on the round: in round 0 just 3 ms
            // have passed, so B has received nothing and has no source to ask.
            pair.B().session->IndicatePictureLoss(1, 0, timestamp, true, nullptr);
            EXPECT_EQ(pair.A().session->RunModeOnSendThread(), QRTP_ERR_NOERR);
            // Even rounds fail A over and take B's transport away and give it back; odd rounds
            // report a reconnection on B instead.
            if (round % 2 == 0) {
                EXPECT_EQ(pair.A().session->Failover(), QRTP_ERR_NOERR);
                pair.B().session->SetMediaTransport(nullptr);
                pair.B().session->SetMediaTransport(pair.B().engine.get());
            } else {
                EXPECT_EQ(pair.B().session->TransportReconnected(), QRTP_ERR_NOERR);
            }
            // This burst moves neither the clock nor the timestamp, so its units pile up behind
            // whatever the recovery calls left.
            for (size_t i = 0; i < units.size(); ++i) {
                ASSERT_EQ(SendUnit(pair.A(), units[i], timestamp, last[i], i == 0), QRTP_ERR_NOERR);
                ASSERT_EQ(SendUnit(pair.B(), units[i], timestamp, last[i], i == 0), QRTP_ERR_NOERR);
            }
            pair.Run(round * 5 + 1, 1);
            // Releases the pair after at most 16 ms, less than the link delay, so units of the
            // second burst are still on their way at teardown.
            pair.Release();
        }
    }
}

} // namespace
} // namespace qrtp
