/*
 * On a virtual clock, these tests drive the smooth-send scheduler and the controllers and buffers
 * that send frames through it, so a pacing tick comes when a test advances the time. The base
 * fixture starts one scheduler with its probing context. The controller fixture adds a pacing
 * context, a session token bucket under a much faster parent, and a sink that counts output.
 * Frames go in on the scheduler's thread, wait in a buffer, and leave for the sink in later ticks
 * as the buckets allow. Several tests add real threads, to register streams, change settings or
 * destroy a buffer while a tick runs.
 */
#include "send/frame_smooth_send_buffer_as.h"
#include "send/frame_smooth_send_buffer_video.h"
#include "send/sending_control.h"
#include "send/smooth_send_scheduler.h"

#include "pacing_test_support.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

using test::FrameShape;

StreamResolutionKey Key(uint32_t word)
{
    return StreamResolutionKey{.word = word, .vids = {}};
}

// Leaves the word unset, so the vids name the entry. MapKey() of {7, 9} is 7, which is why such a
// key and Key(7) meet in the same entry.
StreamResolutionKey VidsKey(std::initializer_list<uint8_t> vids)
{
    return StreamResolutionKey{.word = StreamResolutionKey::kUnsetWord, .vids = vids};
}

class SmoothSendingSchedulerTest : public test::CVirtualClockTest {
protected:
    // The probing context takes SSRC 200, which is what moves stream 200 to the end of the walk in
    // the order test. The scheduler must be running before a test hands work to its thread.
    SmoothSendingSchedulerTest()
    {
        probing->SetSsrc(200);
        EXPECT_EQ(scheduler->Start("smoothsend", false, kThreadTypeSmoothSend), QRTP_ERR_NOERR);
    }
    // The destructor body runs before the members are destroyed, so the scheduler stops while
    // `calls` and `owner`, which the callbacks depend on, still exist.
    ~SmoothSendingSchedulerTest() override { scheduler->Stop(); }

    /// Runs `work` on the scheduler's thread and waits for it.
    template <class Work>
    void OnSchedulerThread(Work work)
    {
        RunInCmThread(scheduler->Thread(), std::move(work), Dispatch::Send);
    }

    // Ties the stream to the fixture's own `owner`, which outlives the test body, so a stream
    // added here leaves by UnregisterStream() and not by the death of its owner.
    void Register(uint32_t ssrc, std::function<void()> callback)
    {
        scheduler->RegisterStream(ssrc, owner, std::move(callback));
    }

    std::shared_ptr<CFecBandwidthProbingContext> probing = std::make_shared<CFecBandwidthProbingContext>();
    std::shared_ptr<CSmoothSendingScheduler> scheduler = std::make_shared<CSmoothSendingScheduler>(probing);
    std::shared_ptr<const int> owner = std::make_shared<const int>(0);
    std::vector<uint32_t> calls;
};

// Registration order is 300, 100, 200. The walk sorts by SSRC, but 200 belongs to the probing
// context and so follows 300.
TEST_F(SmoothSendingSchedulerTest, CallsInSsrcOrderWithTheProbingStreamLast)
{
    for (const uint32_t ssrc : {300u, 100u, 200u})
        Register(ssrc, [this, ssrc] { calls.push_back(ssrc); });
    OnSchedulerThread([this] { scheduler->StartTimer(); });
    test::CVirtualTime::AdvanceMs(20);
    EXPECT_EQ(calls, (std::vector<uint32_t>{100, 300, 200}));
}

// Stream 1 unregisters 2 and 3 in the middle of a tick, and both still run in that tick because
// the walk has already taken them in. The death of an owner acts at once: 4 drops the owner that 3
// and 6 share, after 3 has run and before 6 is reached. The second tick finds 1, 4 and 5.
TEST_F(SmoothSendingSchedulerTest, ARemovedStreamRunsOnceMoreAndADestroyedOneNever)
{
    auto destroyed = std::make_shared<const int>(0);
    Register(1, [this] {
        calls.push_back(1);
        scheduler->UnregisterStream(2);
        scheduler->UnregisterStream(3);
    });
    Register(2, [this] { calls.push_back(2); });
    scheduler->RegisterStream(3, destroyed, [this] { calls.push_back(3); });
    // `destroyed` is captured by reference so that the reset drops the test's own strong
    // reference. A copy in the callback would keep the owner alive.
    Register(4, [this, &destroyed] {
        calls.push_back(4);
        destroyed.reset();
    });
    Register(5, [this] { calls.push_back(5); });
    // 4 destroys the owner of 6 before the walk reaches it.
    scheduler->RegisterStream(6, destroyed, [this] { calls.push_back(6); });
    OnSchedulerThread([this] { scheduler->StartTimer(); });
    test::CVirtualTime::AdvanceMs(20);
    EXPECT_EQ(calls, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    calls.clear();
    test::CVirtualTime::AdvanceMs(20);
    EXPECT_EQ(calls, (std::vector<uint32_t>{1, 4, 5}));
}

// Each tick is compared with the start and not with the tick before it, so a small error that adds
// up would show. In 10000 ms there are 500 ticks, the first at 20 and the last at 10000.
TEST_F(SmoothSendingSchedulerTest, TicksEvery20MsWithoutDrift)
{
    std::vector<uint32_t> ticksMs;
    Register(1, [&] { ticksMs.push_back(NowMs()); });
    const uint32_t startMs = NowMs();
    OnSchedulerThread([this] { scheduler->StartTimer(); });
    test::CVirtualTime::AdvanceMs(10'000);
    ASSERT_EQ(ticksMs.size(), 500u);
    for (size_t i = 0; i < ticksMs.size(); ++i)
        EXPECT_EQ(ticksMs[i] - startMs, 20 * (i + 1));
}

// StopTimer() is a request that holds only when no stream is registered: with stream 2 still there
// the timer goes on, and the same call after its removal ends it.
TEST_F(SmoothSendingSchedulerTest, StopsTheTimerWhenTheLastStreamLeaves)
{
    Register(1, [] {});
    Register(2, [] {});
    OnSchedulerThread([this] { scheduler->StartTimer(); });
    scheduler->UnregisterStream(1);
    OnSchedulerThread([this] { scheduler->StopTimer(); });
    EXPECT_TRUE(scheduler->IsTimerRunning());
    scheduler->UnregisterStream(2);
    OnSchedulerThread([this] { scheduler->StopTimer(); });
    EXPECT_FALSE(scheduler->IsTimerRunning());
}

// Stream 1000 stays registered throughout, so the timer has a reason to run while four threads add
// and remove streams 0 to 3.
TEST_F(SmoothSendingSchedulerTest, RegistersFromSeveralThreadsWhileTicking)
{
    std::atomic<uint32_t> ticks{0};
    Register(1000, [&] { ++ticks; });
    OnSchedulerThread([this] { scheduler->StartTimer(); });
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t round = 0; round < 200; ++round) {
                scheduler->RegisterStream(t, owner, [] {});
                scheduler->MarkResolutionOverlapped(Key(t), true);
                // Each thread works on its own SSRC, so this holds whatever the other threads are
                // doing.
                EXPECT_TRUE(scheduler->IsStreamRegistered(t));
                scheduler->UnregisterStream(t);
                scheduler->ClearOverlappedResolution(Key(t));
            }
        });
    }
    for (uint32_t i = 0; i < 20; ++i)
        test::CVirtualTime::AdvanceMs(20);
    for (std::thread& thread : threads)
        thread.join();
    // Twenty advances of 20 ms give exactly 20 ticks: the changes to the registry neither lose a
    // tick nor add one.
    EXPECT_EQ(ticks.load(), 20u);
}

TEST(StreamResolutionKeyTest, NamesAndLooksUpKeys)
{
    // The word packs the width in the upper 16 bits and the height in the lower 16. A default key
    // has all bits set, hence 65535x65535 further down.
    EXPECT_EQ((StreamResolutionKey{.word = 1280U << 16U | 720U, .vids = {2, 5}}).ToString(false), "1280x720, 2 5");
    EXPECT_EQ(Key(1234).ToString(true), "SSRC:1234");
    EXPECT_EQ(StreamResolutionKey{}.ToString(false), "65535x65535");
    EXPECT_EQ(VidsKey({7, 9}).MapKey(), 7u);
    EXPECT_FALSE(StreamResolutionKey{}.IsSet());

    // Marks and lookups need neither a probing context nor a started thread.
    CSmoothSendingScheduler scheduler(nullptr);
    scheduler.MarkResolutionOverlapped(VidsKey({7, 9}), true);
    EXPECT_TRUE(scheduler.IsResolutionOverlapped(Key(7)));
    EXPECT_FALSE(scheduler.IsResolutionOverlapped(StreamResolutionKey{}));
    // The first vid alone picks the entry, so {7} clears the mark that was set with {7, 9}.
    scheduler.ClearOverlappedResolution(VidsKey({7}));
    EXPECT_FALSE(scheduler.IsResolutionOverlapped(Key(7)));
}

/// The stream of a send controller: counts what reaches it.
class CStreamSink : public ISendingControlSink {
public:
    // The comma expression counts the frame and then returns 0 for success.
    uint32_t OnFrameSent(uint32_t /*channelId*/) override { return ++framesSent, 0; }
    uint32_t OnT0FrameDropped(uint32_t /*ssrc*/) override { return 0; }
    uint32_t OnMaxDelayReached(uint32_t /*ssrc*/) override { return 0; }
    // Refused frames arrive here as well as accepted ones, so the size of `decisions` counts the
    // frames offered. The record is copied so that a test can read it after the call.
    void OnFrameAdapted(uint32_t /*channelId*/, uint32_t /*captureTickMs*/, FrameDecision decision,
                        uint32_t /*remainingMediaLength*/, uint8_t /*priority*/, const AdaptedFrameRecord* record,
                        uint32_t /*reserved*/) override
    {
        decisions.push_back(decision);
        lastRecord = *record;
    }
    uint32_t OnOutputData(CCmMessageBlock& /*payload*/, FramePacketSendInfo& info, const CFrameUnit* /*frame*/) override
    {
        bytes += info.packetLength;
        return 0;
    }
    void OnSendBufferStatus(uint32_t /*channelId*/, uint32_t /*bufferedBytes*/, uint32_t /*frameCount*/,
                            uint32_t /*maxBytes*/) override
    {}

    std::vector<FrameDecision> decisions;
    AdaptedFrameRecord lastRecord;
    uint64_t bytes = 0;
    uint32_t framesSent = 0;
};

class SendControllerTest : public SmoothSendingSchedulerTest {
protected:
    // The parent's 6029312 bytes per second lie far above the session's 320000, so the session
    // bucket is the one that limits these tests.
    SendControllerTest()
    {
        context->scheduler = scheduler;
        session->SetParentBucket(std::make_shared<CTokenBucket>(6029312));
    }

    // All controllers made here report to the one `stream`, so two of them in a test add to the
    // same counts. The caller still has to call Init(). With `sharing` set, a screen share session
    // gets the video adapter and buffer.
    std::unique_ptr<CSendController> Make(uint32_t sessionType, bool sharing = false)
    {
        auto controller = std::make_unique<CSendController>(&stream, sessionType, 0, sharing, "tag", context);
        return controller;
    }

    std::shared_ptr<test::CFakePacingContext> context = std::make_shared<test::CFakePacingContext>();
    std::shared_ptr<CTokenBucket> session = std::make_shared<CTokenBucket>(320000);
    CStreamSink stream;
    test::CFrameFactory factory;
};

// Frames of 12000 bytes at 30 fps ask for 360000 bytes per second against the session's 320000.
// After 2 s about 640000 of the 720000 bytes have left, and the remaining 80000 need roughly
// another 250 ms. The 3% tolerance leaves room for the bucket's initial burst.
TEST_F(SendControllerTest, PacesFramesOnTheSchedulerThreadAtTheSessionRate)
{
    auto controller = Make(PACED_SESSION_VIDEO);
    ASSERT_EQ(controller->Init(), 0u);
    controller->SetTokenBucket(session);
    controller->SetMaxDelay(800);
    controller->UpdateBandwidth(320000);
    const uint32_t startMs = NowMs();
    // A 30 fps stream of base frames at 40000 bytes per second more than the session gives, for 2 s.
    for (uint32_t frame = 0; frame < 60; ++frame) {
        OnSchedulerThread([&] {
            auto unit = factory.Make(FrameShape{.captureTickMs = NowMs(), .packets = 10, .packetBytes = 1200}, NowMs());
            EXPECT_EQ(controller->SendFrame(std::move(unit)), 0u);
        });
        test::CVirtualTime::AdvanceUs(33'333);
    }
    EXPECT_EQ(stream.decisions.size(), 60u);
    EXPECT_EQ(stream.lastRecord.remainingMediaLength, 12000u);
    const double rate = static_cast<double>(stream.bytes) * 1000 / (NowMs() - startMs);
    EXPECT_NEAR(rate, 320000, 320000 * 0.03);

    // Idle for more than 50 ticks: the buffer leaves and the timer stops.
    test::CVirtualTime::AdvanceMs(3000);
    EXPECT_EQ(stream.framesSent, 60u);
    EXPECT_FALSE(scheduler->IsTimerRunning());
    // Destroyed on the scheduler's thread, the controller cannot have a tick running inside it at
    // that moment.
    OnSchedulerThread([&] { controller.reset(); });
}

// The settings thread calls the setters without pause while frames are paced. How many bytes leave
// by when depends on the interleaving, so the checks are loose: all 30 frames got a decision and
// something was sent.
TEST_F(SendControllerTest, TakesSettingsFromAnotherThreadWhilePacing)
{
    auto controller = Make(PACED_SESSION_VIDEO);
    ASSERT_EQ(controller->Init(), 0u);
    controller->SetTokenBucket(session);
    std::atomic<bool> done{false};
    std::thread settings([&] {
        for (uint32_t round = 0; !done.load(); ++round) {
            controller->UpdateBandwidth(200000 + (round % 4) * 50000);
            controller->SetProbing(static_cast<uint8_t>(round % 2));
            controller->SetMaxDelay(600 + round % 400);
            controller->SetMaxPacketSize(static_cast<uint16_t>(1000 + round % 400));
        }
    });
    for (uint32_t frame = 0; frame < 30; ++frame) {
        OnSchedulerThread([&] {
            auto unit = factory.Make(FrameShape{.captureTickMs = NowMs(), .packets = 5, .packetBytes = 1000}, NowMs());
            controller->SendFrame(std::move(unit));
        });
        test::CVirtualTime::AdvanceMs(33);
    }
    // The settings thread holds the controller by reference, so it must be joined before the
    // controller is reset below.
    done = true;
    settings.join();
    test::CVirtualTime::AdvanceMs(2000);
    EXPECT_EQ(stream.decisions.size(), 30u);
    EXPECT_GT(stream.bytes, 0u);
    OnSchedulerThread([&] { controller.reset(); });
}

// Stream 1 sorts before 2 and 3, so its callback destroys `second` earlier in the same tick in
// which the walk would have reached stream 3. The first buffer, as stream 2, must still send.
TEST_F(SendControllerTest, ABufferDestroyedEarlierInATickIsNotCalled)
{
    auto first = Make(PACED_SESSION_VIDEO);
    auto second = Make(PACED_SESSION_VIDEO);
    for (CSendController* controller : {first.get(), second.get()}) {
        ASSERT_EQ(controller->Init(), 0u);
        controller->SetTokenBucket(session);
    }
    OnSchedulerThread([&] {
        EXPECT_EQ(first->SendFrame(factory.Make(FrameShape{.ssrc = 2, .packets = 50})), 0u);
        EXPECT_EQ(second->SendFrame(factory.Make(FrameShape{.ssrc = 3, .packets = 50})), 0u);
        scheduler->RegisterStream(1, owner, [&] { second.reset(); });
    });
    test::CVirtualTime::AdvanceMs(20);
    EXPECT_EQ(second, nullptr);
    EXPECT_GT(stream.bytes, 0u);
    // The callback refers to the local `second`, so it has to leave the scheduler before this
    // scope ends.
    scheduler->UnregisterStream(1);
    OnSchedulerThread([&] { first.reset(); });
}

/// A session whose scheduler another thread may take away, as the session does when it stops.
class CStoppingPacingContext : public test::CFakePacingContext {
public:
    // Returns a shared pointer copied under the lock, so a caller keeps a valid scheduler even
    // when another thread sets it to null right afterwards.
    std::shared_ptr<CSmoothSendingScheduler> Scheduler() const override
    {
        const std::scoped_lock lock(m_mutex);
        return m_scheduler;
    }
    void SetScheduler(std::shared_ptr<CSmoothSendingScheduler> next)
    {
        const std::scoped_lock lock(m_mutex);
        m_scheduler = std::move(next);
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<CSmoothSendingScheduler> m_scheduler;
};

/// Holds the first packet of a buffer, inside its tick, until the test lets it go.
class CHoldingBufferSink : public IFrameSendBufferSink {
public:
    uint32_t OnOutputData(CCmMessageBlock& /*payload*/, FramePacketSendInfo& /*info*/,
                          const CFrameUnit& /*frame*/) override
    {
        // exchange() returns false to the first packet alone. The second packet must not get in
        // here, because a promise throws when it is fulfilled, or asked for its future, a second
        // time.
        if (!m_heldOnce.exchange(true)) {
            entered.set_value();
            release.get_future().wait();
        }
        return 0;
    }
    uint32_t OnFrameSent(uint32_t /*channelId*/) override { return 0; }
    uint32_t OnT0FrameDropped(uint32_t /*ssrc*/) override { return 0; }
    uint32_t OnMaxDelayReached(uint32_t /*ssrc*/) override { return 0; }
    void OnSendBufferStatus(uint32_t /*channelId*/, uint32_t /*bufferedBytes*/, uint32_t /*frameCount*/,
                            uint32_t /*maxBytes*/) override
    {}

    // `entered` tells the test that the tick is inside the sink, and `release` lets the tick go
    // on. Both work once, so each variant needs a new sink.
    std::promise<void> entered;
    std::promise<void> release;

private:
    std::atomic<bool> m_heldOnce{false};
};

// The order of events is forced: a tick enters the buffer and is held, the context then loses its
// scheduler, and another thread destroys the buffer. The destruction must still wait for the tick
// and remove the stream, though the context can no longer supply the scheduler. Video and AS
// buffers are both put through this.
TEST_F(SmoothSendingSchedulerTest, ABufferDestroyedWhileTheSessionTakesItsSchedulerAwayWaitsForItsTick)
{
    using MakeBuffer =
        std::function<std::unique_ptr<CFrameSmoothSendBuffer>(IFrameSendBufferSink*, std::shared_ptr<IPacingContext>)>;
    const std::vector<MakeBuffer> variants{
        [](IFrameSendBufferSink* sink, std::shared_ptr<IPacingContext> context) {
            return std::make_unique<CFrameSmoothSendBufferVideo>(sink, false, "", std::move(context));
        },
        [](IFrameSendBufferSink* sink, std::shared_ptr<IPacingContext> context) {
            return std::make_unique<CFrameSmoothSendBufferAS>(sink, "", std::move(context));
        },
    };
    test::CFrameFactory factory;
    const auto session = std::make_shared<CTokenBucket>(320000);
    for (size_t variant = 0; variant < variants.size(); ++variant) {
        const auto context = std::make_shared<CStoppingPacingContext>();
        context->SetScheduler(scheduler);
        CHoldingBufferSink sink;
        std::unique_ptr<CFrameSmoothSendBuffer> buffer = variants[variant](&sink, context);
        buffer->SetTokenBucket(session);
        OnSchedulerThread([&] { EXPECT_EQ(buffer->InputData(factory.Make(FrameShape{.packets = 2})), 0U); });
        ASSERT_TRUE(buffer->IsRegistered()) << variant;

        // The clock needs its own thread, because the tick stays held in the sink until this
        // thread releases it.
        std::thread clock([] { test::CVirtualTime::AdvanceMs(20); });
        sink.entered.get_future().wait();
        context->SetScheduler(nullptr);
        std::promise<void> destroyed;
        std::thread destroyer([&] {
            buffer.reset();
            destroyed.set_value();
        });
        // The destruction must wait for the tick that is inside the buffer.
        constexpr auto kProbe = std::chrono::milliseconds(200);
        // The wait is in real time, not virtual. The result is taken before the release, since
        // after it the destruction may finish at any moment.
        const bool destroyedInsideTheTick = destroyed.get_future().wait_for(kProbe) == std::future_status::ready;
        sink.release.set_value();
        destroyer.join();
        clock.join();
        EXPECT_FALSE(destroyedInsideTheTick) << variant;
        EXPECT_FALSE(scheduler->IsStreamRegistered(FrameShape{}.ssrc)) << variant;
        scheduler->StopTimer();
    }
}

// Session type 5 has no adapter, so Init() fails and a later setter reports the missing object. A
// second Init() succeeds without replacing what the first one built.
TEST_F(SendControllerTest, InitChoosesAdapterAndBufferBySessionType)
{
    auto game = Make(5);
    EXPECT_EQ(game->Init(), 0xFFFFFFFFu);
    EXPECT_EQ(game->Adapter(), nullptr);
    EXPECT_EQ(game->SetMaxPacketSize(1200), QRTP_ERR_NO_OBJECT);

    auto share = Make(PACED_SESSION_SCREEN_SHARE);
    ASSERT_EQ(share->Init(), 0u);
    EXPECT_NE(dynamic_cast<CASSendAdapter*>(share->Adapter()), nullptr);
    CFrameSmoothSend* first = share->SmoothSend();
    EXPECT_EQ(share->Init(), 0u);
    EXPECT_EQ(share->SmoothSend(), first);

    auto pipeline = Make(PACED_SESSION_SCREEN_SHARE, true);
    ASSERT_EQ(pipeline->Init(), 0u);
    EXPECT_NE(dynamic_cast<CVideoSendAdapter*>(pipeline->Adapter()), nullptr);
    EXPECT_NE(dynamic_cast<CFrameSmoothSendBufferVideo*>(pipeline->SmoothSend()->Buffer()), nullptr);
}

TEST_F(SendControllerTest, DropsUnadaptableFramesAndCountsThem)
{
    auto controller = Make(PACED_SESSION_VIDEO);
    ASSERT_EQ(controller->Init(), 0u);
    auto frame = factory.Make(FrameShape{.priority = 15});
    // Only its address reaches the session, which counts the drop.
    static char didStats = 0;
    // The aliasing constructor owns the int but points at `didStats`, so the pointer is non-null
    // and nothing is ever deleted through the stats type. It must not be dereferenced.
    frame->SetDidStats(std::shared_ptr<CVideoDidStreamSendStats>(
        std::make_shared<int>(0), reinterpret_cast<CVideoDidStreamSendStats*>(&didStats)));
    EXPECT_EQ(controller->SendFrame(std::move(frame)), 0xFFFFFFFFu);
    EXPECT_EQ(stream.decisions, std::vector<FrameDecision>{FRAME_NOT_ADAPTABLE});
    EXPECT_EQ(context->sendingControlDrops, 1u);

    CDirectSend direct(nullptr);
    CCmMessageBlock block(uint32_t{16});
    FramePacketSendInfo info;
    const test::CTraceCapture trace;
    // 501 failing calls leave two trace lines, so the failure is traced at intervals and not once
    // per packet.
    for (int call = 0; call < 501; ++call)
        EXPECT_EQ(direct.SendRTPPacket(block, info, nullptr), QRTP_ERR_NO_OBJECT);
    EXPECT_EQ(trace.Lines("SendContorlSink == nullptr").size(), 2u);
}

// One entry of 1000 fills the window of 1000, so the packet is refused. The update for the same 1
// and 10 frees that entry, and the identical call then succeeds.
TEST_F(SendControllerTest, AFullSendWindowRefusesPacketsUntilReportsFreeIt)
{
    auto controller = Make(PACED_SESSION_VIDEO);
    ASSERT_EQ(controller->Init(), 0u);
    auto window = std::make_shared<CSendWindow>("CSendWindow", 1000);
    controller->SetSendWindow(window);
    controller->AddToSendWindow(1, 10, 1000);
    auto frame = factory.Make(FrameShape{});
    CCmMessageBlock block(uint32_t{16});
    FramePacketSendInfo info;
    EXPECT_EQ(controller->OnOutputData(block, info, *frame), 0xFFFFFFFFu);
    window->OnSendWindowUpdate(1, 10);
    EXPECT_EQ(controller->OnOutputData(block, info, *frame), 0u);
}

} // namespace
} // namespace qrtp
