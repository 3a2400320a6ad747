// What the video client does with bandwidth decisions: the downgrading observation on TCP links, the factors that it
// applies to its own token bucket, and the names of the state bits. Also the peer's requests that it hands to the
// engine, the RTCP that a busy stream link held back, and the active speakers of the video and game-state clients.

#include "channel/rtp_channel.h"
#include "channel/rtp_stream.h"
#include "config/config_store.h"
#include "context/bandwidth_shares.h"
#include "context/session_context.h"
#include "qos/bandwidth_state.h"
#include "qos/qos_library.h"
#include "qrtp/qrtp.h"
#include "send/pacing_context.h"
#include "send/smooth_send_scheduler.h"
#include "send/token_bucket.h"
#include "session/rtp_session_client_video.h"
#include "support/media_transport.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

using namespace qqos;

constexpr uint32_t kBandwidth = 100000;

/// The engine's sink of the peer's key-frame requests and active speakers.
class CIndicationSink final : public IRTPPayloadSpecificIndicationSink {
public:
    Result OnPictureLossIndication(uint32_t channelId, uint32_t streamId,
                                   const PictureLossIndicationRecord& request) override
    {
        requests.push_back({channelId, streamId, request});
        return kAnswer;
    }
    Result OnActiveSpeakerIndication(std::span<const uint32_t> csis) override
    {
        // Copied, because the span only borrows the caller's list.
        speakers.assign(csis.begin(), csis.end());
        return kAnswer;
    }

    /// Not 0, so that a test sees the sink's answer come back.
    static constexpr Result kAnswer = 0x46004001;
    struct Request {
        uint32_t channelId;
        uint32_t streamId;
        PictureLossIndicationRecord record;
    };
    std::vector<Request> requests;
    std::vector<uint32_t> speakers;
};

// Holds one client and the fake transport it sends through. The interface pointer and the video
// pointer name the same object, and the reference taken in the constructor is the only one the
// fixture owns.
class VideoClient : public test::CVirtualClockTest {
protected:
    explicit VideoClient(QRTPSessionType type = QRTP_SESSION_VIDEO, uint32_t configId = 0)
    {
        QRTPInit();
        QRTPSessionParams params;
        params.sessionType = type;
        params.configId = configId;
        m_interface = QRTPCreateRTPSessionClient(params, false);
        m_interface->IncreaseReference();
        m_video = dynamic_cast<CRTPSessionClientVideo*>(m_interface);
    }
    ~VideoClient() override
    {
        // The transport is a member of the fixture, so the session has to let go of it before the
        // fixture is gone, even if something else still holds a reference to the session.
        m_interface->SetMediaTransport(nullptr);
        m_interface->DecreaseReference();
    }

    void UseTransport(TransportKind kind)
    {
        // The kind is set first because the session learns its transport type when the transport
        // is handed over.
        m_transport.SetKind(kind);
        m_interface->SetMediaTransport(&m_transport);
    }
    /// One decision as the bandwidth part makes it: the check first, then the bandwidth; gives the bucket's rate.
    uint32_t Decide(uint32_t state, uint32_t bandwidth = kBandwidth)
    {
        // Takes the state by reference and may add BANDWIDTH_PROBING to it. The bandwidth update
        // below has to see the changed state, so the two calls can't be swapped.
        m_video->UpdateDowngrading(state);
        m_video->UpdateBandwidth(state, bandwidth);
        return m_video->GetVideoTokenBucket()->GetRateInBytePerSec();
    }
    CRTPSessionContext& Context() { return *m_video->Context(); }

    test::CFakeMediaTransport m_transport;
    IRTPSessionClient* m_interface = nullptr;
    CRTPSessionClientVideo* m_video = nullptr;
};

TEST_F(VideoClient, BuildsItsPacingAndItsBucketUnderTheSessionBucket)
{
    ASSERT_NE(m_video, nullptr);
    const COutboundConfig& outbound = Context().GetOutboundConfig();
    const auto scheduler = outbound.GetScheduler();
    ASSERT_NE(scheduler, nullptr);
    EXPECT_NE(scheduler->Thread(), nullptr);
    EXPECT_EQ(outbound.GetVideoTokenBucket(), m_video->GetVideoTokenBucket());
    EXPECT_EQ(m_video->GetVideoTokenBucket()->GetRateInBytePerSec(), CRTPSessionClientVideo::kInitialVideoRate);
    EXPECT_NE(m_video->GetPacingContext(), nullptr);
    EXPECT_EQ(m_video->GetPacingContext()->Scheduler(), scheduler);
    // Nothing is paced out without the session's bucket above the video bucket.
    EXPECT_EQ(m_video->GetVideoTokenBucket()->GetParentBucket(), nullptr);
    // Works only while there is a paced send thread; after Uninit the same call is refused.
    EXPECT_EQ(m_interface->RunModeOnSendThread(), QRTP_ERR_NOERR);
}

TEST_F(VideoClient, ThePartsTraceUnderTheKeyAndAddressOfTheSession)
{
    const test::CTraceCapture trace;
    ASSERT_EQ(m_interface->EnableFIR(true), QRTP_ERR_NOERR);
    (void)m_interface->SetUseEpoch(1); // a line of the SFrame part
    const auto own = trace.Texts("EnableFIR = 1");
    const auto part = trace.Texts("CRTPSessionClient::SetUseEpoch epochId = 1");
    ASSERT_EQ(own.size(), 1U);
    ASSERT_EQ(part.size(), 1U);
    const std::string key = "CRTPSessionClientVideo_" + Context().GetTag() + "::";
    // Everything from " [this=" to the end of the session's own line. The view points into own[0],
    // which stays alive through the loop below.
    const std::string_view address(own[0].c_str() + own[0].rfind(" [this="));
    for (const std::string& line : {own[0], part[0]}) {
        // The part's text names CRTPSessionClient, but the line must still start with the key of
        // the video session.
        EXPECT_EQ(line.rfind(key, 0), 0U) << line;
        EXPECT_TRUE(std::string_view(line).ends_with(address)) << line;
    }
}

// Without QoS, the host's initial bandwidth is what lifts the session's video rate above its first one.
TEST_F(VideoClient, TheInitialBandwidthSetsTheVideoRateWithHeaders)
{
    ASSERT_EQ(m_interface->SetInitialBandwidth(90000), QRTP_ERR_NOERR);
    // The rate is the given bandwidth plus a share for headers: 90000 comes out as 100000, so the
    // payload is nine tenths of it.
    EXPECT_EQ(m_video->GetVideoTokenBucket()->GetRateInBytePerSec(), 100000U);
}

TEST_F(VideoClient, ProbingDecisionsAreScaledByTransport)
{
    UseTransport(TRANSPORT_KIND_DATAGRAM);
    // Probing adds 5 percent on a datagram link and 10 percent on a stream link, while a hold is
    // applied as it is.
    EXPECT_EQ(Decide(BANDWIDTH_PROBING), 105000U);
    EXPECT_EQ(Decide(BANDWIDTH_HOLD), kBandwidth);
    UseTransport(TRANSPORT_KIND_STREAM);
    EXPECT_EQ(Decide(BANDWIDTH_PROBING), 110000U);
    // Probing decisions raise the rate but don't start an observation of their own.
    EXPECT_FALSE(m_video->IsObserving());
}

TEST_F(VideoClient, OnTcpAnObservationProbesThenReleasesTheSocketBufferAndEndsAfter36Seconds)
{
    UseTransport(TRANSPORT_KIND_STREAM);
    // The worst level alone starts nothing.
    EXPECT_EQ(Decide(BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL), kBandwidth);
    EXPECT_FALSE(m_video->IsObserving());

    // A cut starts it: each decision is marked probing and applied unchanged.
    uint32_t state = BANDWIDTH_DOWN;
    // Called directly and not through Decide, because the test needs to see the bit that the call
    // adds to its argument.
    m_video->UpdateDowngrading(state);
    EXPECT_TRUE(m_video->IsObserving());
    EXPECT_EQ(state, BANDWIDTH_DOWN | BANDWIDTH_PROBING);
    EXPECT_EQ(Context().GetObservingDowngrade(), 1);
    // The observation marks this hold as probing too, but the 10 percent for probing on a stream
    // link is left out while observing: 100000 stays 100000 and doesn't become 110000.
    EXPECT_EQ(Decide(BANDWIDTH_HOLD), kBandwidth);

    // The worst level while observing releases the buffer: halved until the end.
    EXPECT_EQ(Decide(BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL), kBandwidth / 2);
    EXPECT_TRUE(Context().IsDowngrading());
    state = BANDWIDTH_HOLD;
    m_video->UpdateDowngrading(state);
    // Once the buffer is being released, decisions are no longer marked as probing; the halved
    // rate takes over.
    EXPECT_EQ(state, BANDWIDTH_HOLD);

    // Cuts keep it running however long; the first other decision after 36 s ends it.
    test::CVirtualTime::AdvanceMs(40'000);
    // At 40 s the 36 s have passed, but a drain counts as a cut and keeps the observation going,
    // so the rate is still 50000.
    EXPECT_EQ(Decide(BANDWIDTH_DRAIN), kBandwidth / 2);
    EXPECT_TRUE(m_video->IsObserving());
    EXPECT_EQ(Decide(BANDWIDTH_HOLD), kBandwidth);
    EXPECT_FALSE(m_video->IsObserving());
    EXPECT_FALSE(Context().IsDowngrading());
    EXPECT_EQ(Context().GetObservingDowngrade(), 0);

    // A new one has a fresh start, and an upward decision ends it at once.
    state = BANDWIDTH_BLOCK;
    m_video->UpdateDowngrading(state);
    // More than 36 s have passed since the first observation but only 35 s since this one began,
    // so the hold below doesn't end it. A start time left over from before would.
    test::CVirtualTime::AdvanceMs(35'000);
    EXPECT_EQ(Decide(BANDWIDTH_HOLD), kBandwidth);
    EXPECT_TRUE(m_video->IsObserving());
    // An upward decision doesn't wait for the 36 s.
    EXPECT_EQ(Decide(BANDWIDTH_UP), kBandwidth);
    EXPECT_FALSE(m_video->IsObserving());
}

TEST_F(VideoClient, OnUdpAnObservationNeitherProbesNorReleases)
{
    UseTransport(TRANSPORT_KIND_DATAGRAM);
    uint32_t state = BANDWIDTH_DOWN;
    m_video->UpdateDowngrading(state);
    EXPECT_TRUE(m_video->IsObserving());
    EXPECT_EQ(state, BANDWIDTH_DOWN);
    // The same worst level that halves the rate on a stream link leaves the full 100000 here.
    EXPECT_EQ(Decide(BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL), kBandwidth);
    EXPECT_FALSE(Context().IsDowngrading());
}

TEST_F(VideoClient, MSyncCountsItsSwitchingOn)
{
    EXPECT_EQ(m_interface->EnableMSync(true), QRTP_ERR_NOERR);
    EXPECT_EQ(m_interface->EnableMSync(false), QRTP_ERR_NOERR);
    EXPECT_EQ(m_interface->EnableMSync(true), QRTP_ERR_NOERR);
    EXPECT_TRUE(m_interface->IsMSyncEnabled());
    // Two calls switched it on and one switched it off; only the former are counted.
    EXPECT_EQ(m_video->GetMSyncEnableCount(), 2U);
    EXPECT_EQ(m_video->GetMSyncFallbackResetCount(), 0U);
}

TEST_F(VideoClient, UninitLeavesNoPacingBehind)
{
    // This copy of the pointer keeps the scheduler alive after the session drops it, so the test
    // can still ask it for its thread.
    const auto scheduler = Context().GetOutboundConfig().GetScheduler();
    ASSERT_NE(scheduler, nullptr);
    EXPECT_EQ(m_video->Uninit(), QRTP_ERR_NOERR);
    EXPECT_EQ(Context().GetOutboundConfig().GetScheduler(), nullptr);
    EXPECT_EQ(scheduler->Thread(), nullptr);
    // With the scheduler gone there is no send thread to run on, and the call says so instead of
    // doing nothing silently.
    EXPECT_EQ(m_interface->RunModeOnSendThread(), QRTP_ERR_INVALID_PARAM);
}

TEST_F(VideoClient, UninitStopsThePacedSendThreadBeforeTheSessionLetsGoOfItsScheduler)
{
    // Buffers still find the scheduler, and wait on its lock, for as long as ticks may run.
    const auto scheduler = Context().GetOutboundConfig().GetScheduler();
    ASSERT_NE(scheduler, nullptr);
    const test::CTraceCapture trace;
    std::atomic<bool> goneWhileRunning{false};
    // Keeps the paced thread busy until the scheduler is being stopped, then looks whether the
    // session has already dropped it. The task is posted because it waits for a trace that only
    // the Uninit below brings about; waiting for the task here would never end.
    RunInCmThread(
        scheduler->Thread(),
        [&] {
            while (!trace.Contains("CScheduler::Stop"))
                std::this_thread::yield();
            goneWhileRunning = Context().GetOutboundConfig().GetScheduler() == nullptr;
        },
        Dispatch::Post);
    EXPECT_EQ(m_video->Uninit(), QRTP_ERR_NOERR);
    // Read after Uninit. It would be true if the session had dropped its scheduler while the paced
    // thread was still running this task.
    EXPECT_FALSE(goneWhileRunning);
    EXPECT_EQ(Context().GetOutboundConfig().GetScheduler(), nullptr);
}

TEST_F(VideoClient, TheSessionsDecisionsOnTcpHalveTheBucketOnceTheWorstLevelComesUntilAnUpwardOne)
{
    UseTransport(TRANSPORT_KIND_STREAM);
    const qqos::QoSInformationRecord info;
    // Goes through the session's own entry point for decisions, so it covers the order of the
    // check and the bandwidth update that Decide otherwise imitates.
    const auto decide = [&](uint32_t state) {
        m_video->OnNetworkControlledInformation(state, info, kBandwidth, kBandwidth, false, 0, false);
        return m_video->GetVideoTokenBucket()->GetRateInBytePerSec();
    };
    EXPECT_EQ(decide(BANDWIDTH_DOWN), kBandwidth);
    EXPECT_TRUE(m_video->IsObserving());
    EXPECT_EQ(decide(BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL), kBandwidth / 2);
    // No virtual time is advanced, so the hold can't end the observation and the halved rate
    // stays.
    EXPECT_EQ(decide(BANDWIDTH_HOLD), kBandwidth / 2);
    EXPECT_EQ(decide(BANDWIDTH_UP), kBandwidth);
    EXPECT_FALSE(m_video->IsObserving());
    EXPECT_FALSE(Context().IsDowngrading());
}

TEST_F(VideoClient, OnTcpMediaFirstFlushesTheRtcpThatTheBusyTransportRefused)
{
    constexpr Result kBusy = 0x46004001;
    constexpr uint32_t kPeerSsrc = 0x1234;
    CCmMessageBlock media(20);
    // Moves the write position over all 20 bytes, so the block counts as filled and matches the
    // length given in the send info.
    media.AdvanceTopLevelWritePtr(20);
    RTPPacketSendInfo info;
    info.length = 20;
    // Gives the formats sent since the last call and empties the record, so each check sees only
    // its own step. The fake wire also records the packages that it refuses.
    const auto formats = [&] {
        std::vector<PackageFormat> seen;
        for (const auto& package : m_transport.Sent())
            seen.push_back(package.format);
        m_transport.Clear();
        return seen;
    };
    for (const TransportKind kind : {TRANSPORT_KIND_DATAGRAM, TRANSPORT_KIND_STREAM}) {
        SCOPED_TRACE(kind == TRANSPORT_KIND_STREAM ? "stream" : "datagram");
        UseTransport(kind);
        m_transport.SetResult(kBusy);
        // The request succeeds for the caller although the transport turns it down; the refusal
        // shows only in what is sent later.
        ASSERT_EQ(m_interface->IndicatePictureLoss(1, kPeerSsrc, 0, false, nullptr), QRTP_ERR_NOERR);
        EXPECT_EQ(formats(), std::vector<PackageFormat>{PACKAGE_FORMAT_RTCP});
        m_transport.SetResult(QRTP_ERR_NOERR);
        ASSERT_EQ(m_video->SendRTPPacket(media, CRTPPacketMetaInfo{}, info), QRTP_ERR_NOERR);
        // Only a stream link keeps the refused request, and the next media packet sends it first.
        if (kind == TRANSPORT_KIND_STREAM)
            EXPECT_EQ(formats(), (std::vector<PackageFormat>{PACKAGE_FORMAT_RTCP, PACKAGE_FORMAT_RTP}));
        else
            EXPECT_EQ(formats(), std::vector<PackageFormat>{PACKAGE_FORMAT_RTP});
    }
}

/// Stops the first thread that writes a trace line holding a text until Open; every other line passes. One at a time.
class CTraceGate {
public:
    explicit CTraceGate(std::string text)
    {
        {
            const std::scoped_lock lock(Shared().mutex);
            Shared().text = std::move(text);
            Shared().held = false;
            Shared().open = false;
            Shared().lines.clear();
        }
        // The mask is opened and the sink installed only after the shared state has been reset, so
        // the first line that arrives already meets the new text and cleared flags.
        set_external_trace_mask(kTraceInfo);
        set_util_external_trace_sink(&Pass);
    }
    CTraceGate(const CTraceGate&) = delete;
    CTraceGate& operator=(const CTraceGate&) = delete;
    ~CTraceGate()
    {
        // Comes first so that a thread still held in Pass can go on even when the test leaves
        // early; only then are the sink and the former mask put back.
        Open();
        set_util_external_trace_sink(nullptr);
        set_external_trace_mask(m_formerMask);
    }

    bool WaitUntilHeld()
    {
        std::unique_lock lock(Shared().mutex);
        // Gives up after 10 seconds, so a line that is never traced fails the test instead of
        // hanging it. A line that was held before this call counts too, as the flag is checked
        // first.
        return Shared().changed.wait_for(lock, std::chrono::seconds(10), [] { return Shared().held; });
    }
    /// The texts written so far that hold `part`.
    std::vector<std::string> Lines(std::string_view part) const
    {
        const std::scoped_lock lock(Shared().mutex);
        std::vector<std::string> found;
        for (const std::string& line : Shared().lines)
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    }
    void Open()
    {
        const std::scoped_lock lock(Shared().mutex);
        Shared().open = true;
        Shared().changed.notify_all();
    }

private:
    struct State {
        std::string text;
        std::vector<std::string> lines;
        bool held = false;
        bool open = false;
        std::mutex mutex;
        std::condition_variable changed;
    };
    // One state for all gates, since the sink is a plain function without a context argument. It
    // is created on first use and never destroyed, so a thread that is still tracing at the end of
    // the run finds it intact.
    static State& Shared()
    {
        static auto& state = *new State;
        return state;
    }
    // Runs on whichever thread traces. The line is stored before the decision to hold, so Lines
    // finds the held line as well.
    static void Pass(uint32_t /*level*/, const char* text, uint32_t length)
    {
        const std::string_view line(text, length);
        std::unique_lock lock(Shared().mutex);
        Shared().lines.emplace_back(line);
        // The held flag is not cleared when the gate opens, so later lines with the same text pass
        // and at most one thread is stopped per gate.
        if (Shared().held || line.find(Shared().text) == std::string_view::npos)
            return;
        Shared().held = true;
        Shared().changed.notify_all();
        // Waiting releases the mutex, which lets the other threads trace and lets the test call
        // Lines and Open.
        Shared().changed.wait(lock, [] { return Shared().open; });
    }

    // Initialized before the constructor's body runs, so it holds the mask from before the gate
    // changed it.
    int32_t m_formerMask = get_external_trace_mask();
};

TEST_F(VideoClient, TransportTypeUpdatesOnTwoThreadsReachTheStreamsInTheOrderTheyAsked)
{
    constexpr uint8_t kPayloadType = 96;
    UseTransport(TRANSPORT_KIND_DATAGRAM);
    m_interface->RegisterCodecInfo(CODEC_TYPE_H264, kPayloadType, 90000, STREAM_BOTH);
    m_interface->SetPacketizationMode(PACKETIZATION_MODE_NON_INTERLEAVED);
    StreamIdAssignment assignment;
    assignment.channelId = 1;
    assignment.entryCount = 1;
    // Stream 0 of channel 1 must be assigned for the same codec as the record sent below.
    assignment.entries[0] = {
        .streamId = 0, .bandwidth = kBandwidth, .resolution = kNoResolution, .codecType = CODEC_TYPE_H264};
    m_interface->SetStreamId(&assignment);
    IRTPChannel* channel = m_interface->CreateRTPChannel(1);
    ASSERT_NE(channel, nullptr);
    channel->IncreaseReference();
    const std::vector<uint8_t> unit = {0x65, 1, 2, 3, 4, 5, 6, 7};
    MediaDataRecord record;
    record.type = MEDIA_TYPE_VIDEO;
    record.codecType = CODEC_TYPE_H264;
    record.data = unit.data();
    record.size = static_cast<uint32_t>(unit.size());
    record.marker = true;
    record.keyFrame = 1;
    record.resolution = kNoResolution;
    ASSERT_EQ(channel->SendMediaData(&record), QRTP_ERR_NOERR);
    // The packet leaves through the sending thread, so the stream count below is only read after
    // that thread has caught up.
    m_video->WaitForSendingThread();
    ASSERT_EQ(Context().GetLocalStreamMap().Size(), 1U);

    // The first update learns TCP and is held before it tells the channels; meanwhile the link turns back to UDP.
    m_transport.SetKind(TRANSPORT_KIND_STREAM);
    // Matches the first update only: UDP is type 0 and TCP type 1 in these lines. The second
    // update, going back to UDP, would not match and so can't be stopped by the gate.
    CTraceGate gate("UpdateTransportType, oldType=0, newType=1");
    // Needs a thread of its own because it blocks in the middle of tracing. The option makes the
    // session ask the transport for its kind again without a new SetMediaTransport.
    std::thread first([&] { m_interface->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0); });
    ASSERT_TRUE(gate.WaitUntilHeld());
    m_transport.SetKind(TRANSPORT_KIND_DATAGRAM);
    // Ends the wait below early if the second update overtakes the first. In the right order it
    // stays false, and the loop runs its full 20 steps of 10 ms.
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        m_interface->SetOption(0, QRTP_OPTION_UpdateTransportType, nullptr, 0);
        secondDone = true;
    });
    // An update that overtook the held one would be done by now.
    for (int wait = 0; wait < 20 && !secondDone; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.Open();
    first.join();
    second.join();
    // Streams are told on the sending thread, so both updates have to pass through it before the
    // lines are read.
    m_video->WaitForSendingThread();

    EXPECT_EQ(m_video->GetTransportType(), TRANSPORT_TYPE_UDP);
    EXPECT_EQ(Context().GetTransportType(), TRANSPORT_TYPE_UDP);
    // The stream heard TCP and then UDP; an overtaken update would have left it on TCP.
    const std::vector<std::string> heard = gate.Lines("TransportTypeChanged: ");
    ASSERT_FALSE(heard.empty());
    // The last line must be the step from TCP back to UDP; with the updates swapped, the last one
    // heard would be the step to TCP.
    EXPECT_NE(heard.back().find("TransportTypeChanged: oldType=1, newType=0"), std::string::npos) << heard.back();
    channel->Close();
    channel->DecreaseReference();
}

TEST_F(VideoClient, APeersKeyFrameRequestReachesTheEngineWithItsStreamOrIsRefused)
{
    constexpr uint32_t kChannelId = 5;
    constexpr uint32_t kSsrc = 0x3142A001;
    constexpr uint16_t kDid = 3;
    // Width in the upper 16 bits and height in the lower: 1280 * 65536 + 720 = 83886800.
    constexpr uint32_t kResolution = 1280U << 16 | 720U;
    const test::CTraceCapture trace(kTraceVerbose);
    PictureLossIndicationRecord request;
    request.bFir = true;
    request.rtpTimestamp = 4000;

    // No sending stream of that SSRC.
    EXPECT_EQ(m_video->OnPictureLossIndication(kSsrc, request), QRTP_ERR_WRONG_STATE);
    EXPECT_TRUE(trace.Contains(kTraceWarning, "OnPictureLossIndication: cannot find the channel owning SSRC = " +
                                                  std::to_string(kSsrc) + ", rtp session type = 3"));

    IRTPChannel* created = m_interface->CreateRTPChannel(kChannelId);
    ASSERT_NE(created, nullptr);
    created->IncreaseReference();
    const auto channel = m_video->GetChannel(kChannelId);
    ASSERT_NE(channel, nullptr);
    const auto stream = m_video->BuildStream(kSsrc, 90000, STREAM_OUT);
    ASSERT_NE(stream, nullptr);
    // The link to the channel and the values set here are what the sink later gets as channel id,
    // stream id and resolution; the request itself carries none of them.
    stream->SetChannel(channel);
    stream->SetStreamId(kDid);
    stream->SetResolution(kResolution);

    // Found, but the engine has no sink yet.
    EXPECT_EQ(m_video->OnPictureLossIndication(kSsrc, request), QRTP_ERR_WRONG_STATE);
    EXPECT_TRUE(trace.Contains(kTraceError, "OnPictureLossIndication: PS message sink is NULL"));

    CIndicationSink sink;
    m_interface->SetPayloadSpecificIndicationSink(&sink);
    EXPECT_EQ(m_video->OnPictureLossIndication(kSsrc, request), CIndicationSink::kAnswer);
    // One request, not three: the two refused earlier were not kept for a sink that comes later.
    ASSERT_EQ(sink.requests.size(), 1U);
    EXPECT_EQ(sink.requests[0].channelId, kChannelId);
    EXPECT_EQ(sink.requests[0].streamId, kDid);
    EXPECT_EQ(sink.requests[0].record.resolution, kResolution);
    EXPECT_TRUE(sink.requests[0].record.bFir);
    EXPECT_EQ(sink.requests[0].record.rtpTimestamp, 4000U);
    // The sink is local to this test, so the session must forget it before it goes out of scope.
    m_interface->SetPayloadSpecificIndicationSink(nullptr);
    created->DecreaseReference();
}

// Runs the video client as a screen share with a configuration id of its own, so that a setting
// stored for it applies to this session alone.
class ScreenShareClient : public VideoClient {
protected:
    static constexpr uint32_t kConfigId = 3142;
    ScreenShareClient() : VideoClient(QRTP_SESSION_SCREEN_SHARE, kConfigId) {}
    // The stored configuration is not part of the session and would outlast it, so it is removed
    // by id here.
    ~ScreenShareClient() override { qmeStore::RemoveCall(kConfigId); }
};

TEST_F(ScreenShareClient, TheHigherSendingRateIsAFloorWhileTheBandwidthGoesUpOrHolds)
{
    UseTransport(TRANSPORT_KIND_DATAGRAM);
    EXPECT_EQ(Decide(BANDWIDTH_HOLD), kBandwidth);
    qmeStore::SetQmeConfig(kConfigId, qmeStore::kEnableHigherSendingBitrate, qmeStore::QmeConfigGroup::ScreenShare,
                           ConfigData::FromBool(true));
    // Switching the setting on isn't enough: until the outbound side is marked as going up or
    // holding, the decision is applied as it stands.
    EXPECT_EQ(Decide(BANDWIDTH_HOLD), kBandwidth);
    Context().GetOutboundConfig().SetUpOrHold(true);
    // Now the floor lifts the rate above the decided 100000. The next line shows that it is only a
    // floor, as 2000000 lies over it and passes unchanged.
    EXPECT_EQ(Decide(BANDWIDTH_HOLD), kHigherSendingFloor);
    EXPECT_EQ(Decide(BANDWIDTH_HOLD, 2'000'000), 2'000'000U);
}

TEST(MediaClients, ThePeersActiveSpeakersReachTheEngineThroughItsSinkInVideoAndGameState)
{
    QRTPInit();
    for (const QRTPSessionType type : {QRTP_SESSION_VIDEO, QRTP_SESSION_SCREEN_SHARE, QRTP_SESSION_GAMESTATE}) {
        for (const bool freshApi : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << type << (freshApi ? ", newer interface" : ""));
            QRTPSessionParams params;
            params.sessionType = type;
            IRTPSessionClient* session = QRTPCreateRTPSessionClient(params, freshApi);
            ASSERT_NE(session, nullptr);
            session->IncreaseReference();
            auto* client = dynamic_cast<CRTPSessionClient*>(session);
            const std::vector<uint32_t> speakers{7, 9};
            {
                // The capture ends with this block, so each of the six sessions is checked for its
                // own single error line.
                const test::CTraceCapture trace(kTraceError);
                EXPECT_EQ(client->OnRecvASNO(speakers), QRTP_ERR_WRONG_STATE);
                EXPECT_EQ(trace.Count("OnActiveSpeakerIndication: PS message sink is NULL"), 1U);
            }
            CIndicationSink sink;
            session->SetPayloadSpecificIndicationSink(&sink);
            EXPECT_EQ(client->OnRecvASNO(speakers), CIndicationSink::kAnswer);
            EXPECT_EQ(sink.speakers, speakers);
            // The sink lives for one round only, so it is taken away before the session is
            // released.
            session->SetPayloadSpecificIndicationSink(nullptr);
            session->DecreaseReference();
        }
    }
}

TEST(BandwidthStateText, NamesTheSetBitsInTheirOrder)
{
    EXPECT_EQ(BandwidthStateToString(BANDWIDTH_HOLD), "BANDWIDTH_HOLD");
    EXPECT_EQ(BandwidthStateToString(BANDWIDTH_UP | BANDWIDTH_DOWN), "BANDWIDTH_UP|BANDWIDTH_DOWN");
    // No name belongs to this bit, so the text is empty, not a number or a placeholder.
    EXPECT_EQ(BandwidthStateToString(0x4000), "");
    // The names come in an order fixed by the function: the low send rate is written last here and
    // comes out first.
    EXPECT_EQ(BandwidthStateToString(BANDWIDTH_PROBING | BANDWIDTH_HIGHESTLEVEL | BANDWIDTH_LOW_SENDRATE),
              "BANDWIDTH_LOW_SENDRATE|BANDWIDTH_HIGHESTLEVEL|BANDWIDTH_PROBING");
}

} // namespace
} // namespace qrtp
