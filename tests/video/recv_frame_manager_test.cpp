/*
 * Drives CRTPVideoRecvFrameManager with hand-numbered packets and checks which frames it hands on,
 * in what order and for what cause. Packets enter by PushPacket with the caller's clock reading;
 * frames leave by callback when they complete, time out, overflow or are pushed out by a later
 * complete one. The fixture copies popped frames and dropped packets into lists for comparison.
 * Further tests call the parts beneath directly: the updater that infers frame bounds from
 * neighbours, the overlap guard and the frame's text form.
 */
#include "support/trace_capture.h"
#include "video/recv_frame_manager.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrtp {
namespace {

using test::MakePacket;

struct PoppedFrame {
    uint32_t timestamp = 0;
    FramePopCause cause = FRAME_POP_COMPLETE;
    std::vector<uint16_t> sequences;
};

struct FrameManagerFixture : ::testing::Test {
    FrameManagerFixture()
    {
        // The cause comes by its own callback just before the frame's, so it is kept here for the
        // entry that follows.
        manager.SetFramePopCauseCallback([this](FramePopCause cause) { lastCause = cause; });
        manager.SetFrameCallback([this](RecvFramePtr& frame) {
            PoppedFrame popped{frame->GetRtpTimestamp(), lastCause, {}};
            for (const auto& holder : frame->Packets())
                popped.sequences.push_back(holder->GetSequence());
            popped_.push_back(popped);
        });
        manager.SetDropCallback([this](uint32_t count, PacketDropCause cause) { drops.emplace_back(count, cause); });
    }

    // With the default clock of 0 no wait runs out, so time matters just where a test passes
    // nowMs.
    void Push(uint16_t sequence, uint32_t timestamp, bool marker = false, uint32_t nowMs = 0)
    {
        manager.PushPacket(MakePacket(sequence, timestamp, marker), nowMs);
    }

    CRTPVideoRecvFrameManager manager;
    FramePopCause lastCause = FRAME_POP_COMPLETE;
    std::vector<PoppedFrame> popped_;
    std::vector<std::pair<uint32_t, PacketDropCause>> drops;
};

TEST_F(FrameManagerFixture, CompleteFramesGoAtTheirMarker)
{
    Push(7, 100);
    Push(8, 100);
    Push(9, 100, true);
    ASSERT_EQ(popped_.size(), 1u) << "the first frame starts at its lowest packet";
    Push(11, 200);
    Push(10, 200);
    EXPECT_EQ(popped_.size(), 1u);
    Push(12, 200, true);
    ASSERT_EQ(popped_.size(), 2u);
    EXPECT_EQ(popped_[1].timestamp, 200u);
    EXPECT_EQ(popped_[1].cause, FRAME_POP_COMPLETE);
    EXPECT_EQ(popped_[1].sequences, (std::vector<uint16_t>{10, 11, 12}));
    EXPECT_EQ(manager.GetFramePopCount(FRAME_POP_COMPLETE), 2u);
    EXPECT_EQ(manager.GetIncompleteFrameCount(), 0u);
    EXPECT_EQ(manager.GetFrameCount(), 0u);
}

TEST_F(FrameManagerFixture, SortsAcrossTheSequenceWrap)
{
    Push(65533, 100, true);
    // The frame popped at 65533 fixes this one's start at 65534, which comes last. Until then the
    // frame is incomplete although 1 has brought the marker; taking 65535 for the start would have
    // popped it a packet early.
    for (const uint16_t sequence : {0, 65535, 1, 65534})
        Push(sequence, 200, sequence == 1);
    ASSERT_EQ(popped_.size(), 2u);
    EXPECT_EQ(popped_[1].cause, FRAME_POP_COMPLETE);
    EXPECT_EQ(popped_[1].sequences, (std::vector<uint16_t>{65534, 65535, 0, 1}));
}

TEST(FrameManager, IncompleteFrameTimesOutAfterBothWaits)
{
    struct Case {
        CRTPVideoRecvFrameManager::StreamKind kind;
        uint32_t flushMs;
        bool popped;
    };
    // Packets at 0 and 600 ms: the first wait ends after 1000 (1200) ms, the last one after 1100 ms.
    for (const Case& c : {Case{CRTPVideoRecvFrameManager::STREAM_KIND_VIDEO, 1100, false},
                          Case{CRTPVideoRecvFrameManager::STREAM_KIND_VIDEO, 1101, true},
                          Case{CRTPVideoRecvFrameManager::STREAM_KIND_SCREEN_SHARE, 1200, false},
                          Case{CRTPVideoRecvFrameManager::STREAM_KIND_SCREEN_SHARE, 1201, true}}) {
        std::vector<FramePopCause> causes;
        CRTPVideoRecvFrameManager manager([](RecvFramePtr&) {});
        manager.SetStreamKind(c.kind);
        manager.SetFramePopCauseCallback([&causes](FramePopCause cause) { causes.push_back(cause); });
        manager.PushPacket(MakePacket(9, 100, true), 0);
        manager.PushPacket(MakePacket(10, 200, false), 0);
        manager.PushPacket(MakePacket(11, 200, false), 600);
        // A frame goes when both limits are passed, not just reached. For video the last packet
        // decides, 600 + 500 = 1100, so 1100 waits and 1101 pops; for screen share the first wait
        // of 1200 ms is the later limit.
        manager.FlushLastFrame(c.flushMs);
        const std::vector<FramePopCause> expected =
            c.popped ? std::vector{FRAME_POP_COMPLETE, FRAME_POP_TIMEOUT} : std::vector{FRAME_POP_COMPLETE};
        EXPECT_EQ(causes, expected) << c.kind << " at " << c.flushMs;
    }
}

TEST_F(FrameManagerFixture, PacketsKeepAnIncompleteFrameWaiting)
{
    Push(9, 100, true);
    // Packets come at 0, 400 and so on up to 2800 ms, never 500 apart, so the frame outlives its
    // first wait. At 3501 the last one is 701 ms old, and a packet of another frame is enough to
    // trigger the check.
    for (uint32_t nowMs = 0; nowMs <= 3000; nowMs += 400)
        Push(static_cast<uint16_t>(10 + nowMs / 400), 200, false, nowMs);
    EXPECT_EQ(popped_.size(), 1u);
    Push(100, 300, false, 3501);
    ASSERT_EQ(popped_.size(), 2u);
    EXPECT_EQ(popped_[1].cause, FRAME_POP_TIMEOUT);
}

TEST_F(FrameManagerFixture, ACompleteFrameReleasesTheOlderOnes)
{
    Push(9, 100, true);
    Push(10, 200);
    Push(11, 200);
    // Packet 12 is missing. A single gap is counted as the older frame's end, which makes 13 the
    // start of frame 300. That frame is complete at 14 and pushes out 200, which still lacks 12.
    Push(13, 300);
    Push(14, 300, true);
    ASSERT_EQ(popped_.size(), 3u);
    EXPECT_EQ(popped_[1].timestamp, 200u);
    EXPECT_EQ(popped_[1].cause, FRAME_POP_PUSHED);
    EXPECT_EQ(popped_[2].timestamp, 300u);
    EXPECT_EQ(popped_[2].cause, FRAME_POP_COMPLETE);
    EXPECT_EQ(manager.GetIncompleteFrameCount(), 1u);
}

TEST_F(FrameManagerFixture, AFifthFrameOverflows)
{
    // Ten numbers apart and without markers, so no frame can complete; the manager holds four and
    // the fifth forces out the oldest.
    for (uint16_t frame = 0; frame < 5; ++frame)
        Push(static_cast<uint16_t>(10 * frame), 100 * frame);
    ASSERT_EQ(popped_.size(), 1u);
    EXPECT_EQ(popped_[0].timestamp, 0u);
    EXPECT_EQ(popped_[0].cause, FRAME_POP_OVERFLOW);
    EXPECT_EQ(manager.GetFrameCount(), 4u);
}

TEST_F(FrameManagerFixture, LatePacketsAreDroppedWithTheirCause)
{
    const test::CTraceCapture trace(kTraceWarning);
    Push(120, 300, true);
    ASSERT_EQ(popped_.size(), 1u);

    // Three late arrivals after 120 ended frame 300: one with the popped timestamp, one 20 numbers
    // behind, and one 6000 behind, which in 16 bits is 59656 and causes no drop.
    Push(121, 300);
    Push(100, 400);
    Push(static_cast<uint16_t>(120 - 6000), 500);
    EXPECT_EQ(drops, (std::vector<std::pair<uint32_t, PacketDropCause>>{{1, PACKET_DROP_FRAME_POPPED},
                                                                        {1, PACKET_DROP_TOO_OLD}}));
    EXPECT_TRUE(trace.Contains("[PacketDropping]: Frame just being popped out, ssrc=287454020, seq=121, rtpTS=300, "
                               "lastMinSeq=120, lastFrameSeq=120, hasStartSeq=1, hasEndSeq=1, lastFrameRtpTS=300"));
    EXPECT_TRUE(trace.Contains("[PacketDropping]: Packet too old, ssrc=287454020, seq=100, rtpTS=400, "
                               "lastFrameSeq=120, lastFrameRtpTS=300, seqDiff=20"));
    EXPECT_EQ(manager.GetFrameCount(), 1u) << "a packet far behind starts a new range";
    EXPECT_EQ(manager.GetTotalPacketDropCount(), 2u);
}

TEST_F(FrameManagerFixture, APacketInsideAnotherFramesRangeIsDropped)
{
    Push(10, 100);
    Push(14, 100);
    // Frame 100 already spans 10 to 14, so 12 under another timestamp contradicts it.
    Push(12, 200);
    EXPECT_EQ(drops, (std::vector<std::pair<uint32_t, PacketDropCause>>{{1, PACKET_DROP_INVALID_SEQ}}));
    Push(14, 100);
    EXPECT_EQ(drops.size(), 1u) << "copies are refused without a count";
    // No frame has been popped yet, so 8 is not too old, and four frames just fit.
    Push(8, 50);
    Push(20, 300);
    Push(16, 150);
    EXPECT_EQ(manager.GetFrameCount(), 4u) << "before the oldest, after the newest and between";
}

TEST_F(FrameManagerFixture, FlushDiscardsWhatIsNotReadyAndForgetsTheLastFrame)
{
    Push(9, 100, true);
    Push(10, 200);
    Push(20, 300);
    // At 0 ms neither waiting frame has timed out, so both are thrown away without a callback or a
    // drop count.
    manager.FlushLastFrame(0);
    EXPECT_EQ(popped_.size(), 1u);
    EXPECT_EQ(manager.GetFrameCount(), 0u);
    Push(9, 100, true);
    EXPECT_EQ(popped_.size(), 2u) << "the timestamp last handed on is accepted again";
    EXPECT_TRUE(drops.empty());
}

TEST_F(FrameManagerFixture, APeerOnOneTimestampCannotGrowAFrameWithoutEnd)
{
    // The frame pops once it holds 8192 packets. The other 1808 bear the timestamp just popped and
    // are dropped.
    for (uint32_t i = 0; i < 10000; ++i)
        Push(static_cast<uint16_t>(i), 100);
    ASSERT_EQ(popped_.size(), 1u);
    EXPECT_EQ(popped_[0].cause, FRAME_POP_OVERFLOW);
    EXPECT_EQ(popped_[0].sequences.size(), CRTPVideoRecvFrame::kMaxPacketCount);
    EXPECT_EQ(manager.GetPacketDropCount(PACKET_DROP_FRAME_POPPED), 1808u);
}

TEST_F(FrameManagerFixture, SummariesAreTracedByTheHundredAndTheThousand)
{
    const test::CTraceCapture trace(kTraceInfo);
    for (int i = 0; i < 99; ++i)
        manager.NotifyPacketDrop(1, PACKET_DROP_STAP_ERROR);
    EXPECT_EQ(trace.Count("NotifyPacketDrop: ssrc="), 0u);
    // The step from 99 to 102 jumps over 100, so the trace follows a crossed hundred and not an
    // exact multiple. 102 + 97 = 199 stays silent and the next drop makes 200.
    manager.NotifyPacketDrop(3, PACKET_DROP_FU_INCOMPLETE);
    EXPECT_TRUE(trace.Contains(kTraceInfo, "CRTPVideoRecvFrameManager::NotifyPacketDrop: ssrc=0, total=102: "
                                           "[invalid-seq=0, frame-popped=0, too-old=0, STAP-error=99, "
                                           "FU-incomplete=3] [this="));
    manager.NotifyPacketDrop(97, PACKET_DROP_STAP_ERROR);
    EXPECT_EQ(trace.Count("NotifyPacketDrop: ssrc="), 1u);
    manager.NotifyPacketDrop(1, PACKET_DROP_STAP_ERROR);
    EXPECT_EQ(trace.Count("NotifyPacketDrop: ssrc="), 2u);

    for (uint32_t frame = 0; frame < 1000; ++frame)
        Push(static_cast<uint16_t>(frame), frame, true);
    EXPECT_EQ(trace.Count("incomplete/total=0/1000: [complete=1000, timeout=0, overflow=0, pushed=0],[Video]"), 1u);
}

std::string StartAndEnd(const CRTPVideoRecvFrameInfo& info)
{
    auto text = [](const CRTPVideoRecvFrameInfo::Mark& mark) {
        return mark.known ? std::to_string(mark.value) : std::string("?");
    };
    return "[" + text(info.start) + ", " + text(info.end) + "]";
}

TEST(FrameInfoUpdater, InfersStartsAndEndsBetweenNeighbours)
{
    struct Case {
        const char* name;
        bool previousEndKnown;
        uint16_t lowest;
        const char* previousAfter;
        const char* currentAfter;
    };
    // The previous frame holds 97 to 99 and has no marker.
    const std::vector<Case> cases = {
        {"adjacent", false, 100, "[?, 99]", "[100, ?]"},
        {"one missing", false, 101, "[?, 100]", "[101, ?]"},
        {"one missing after a known end", true, 101, "[?, 99]", "[100, ?]"},
        {"a wider gap after a known end", true, 110, "[?, 99]", "[100, ?]"},
        {"a wider gap", false, 110, "[?, ?]", "[?, ?]"},
    };
    for (const Case& c : cases) {
        CRTPVideoRecvFrameInfo previous(1);
        previous.minimum.Set(97);
        previous.maximum.Set(99);
        if (c.previousEndKnown)
            previous.end.Set(99);
        CRTPVideoRecvFrameInfo current(2);
        // A lone missing packet goes to the previous frame as its unseen end, 100. With a known
        // end the current frame starts right after it, whatever its lowest packet. A wider gap
        // with no known end proves nothing, so the marks stay open.
        CRTPVideoRecvFrameInfoUpdater(&current, &previous, nullptr).Update(c.lowest, false);
        EXPECT_EQ(StartAndEnd(previous), c.previousAfter) << c.name;
        EXPECT_EQ(StartAndEnd(current), c.currentAfter) << c.name;
    }
}

TEST(OverlapGuard, TracesCallsThatOverlapButNotCallsInTurn)
{
    const test::CTraceCapture trace(kTraceError);
    COverlapGuard guard;
    {
        const COverlapGuard::Scope first(guard);
    }
    {
        const COverlapGuard::Scope second(guard);
    }
    EXPECT_FALSE(trace.Contains("calls overlap"));
    // Stays alive to the end of the test, so inner is built while the guard is still taken.
    const COverlapGuard::Scope outer(guard);
    {
        const COverlapGuard::Scope inner(guard);
    }
    EXPECT_TRUE(trace.Contains("QRTP_ASSERT failed: calls overlap"));
}

TEST(FrameInfoUpdater, AMarkerSetsTheNextFramesStart)
{
    CRTPVideoRecvFrameInfo current(1);
    CRTPVideoRecvFrameInfo next(2);
    next.minimum.Set(60);
    CRTPVideoRecvFrameInfoUpdater(&current, nullptr, &next).Update(50, false);
    EXPECT_EQ(current.ToString(), "rtpTS=1, [startSeq, stopSeq]=[50, ?], [minSeq, maxSeq]=[50, 50]");
    // The marker at 52 fixes the next frame's start at 53, although its lowest packet so far is
    // 60.
    CRTPVideoRecvFrameInfoUpdater(&current, nullptr, &next).Update(52, true);
    EXPECT_EQ(current.ToString(), "rtpTS=1, [startSeq, stopSeq]=[50, 52], [minSeq, maxSeq]=[50, 52]");
    EXPECT_EQ(next.ToString(), "rtpTS=2, [startSeq, stopSeq]=[53, ?], [minSeq, maxSeq]=[60, ?]");
}

TEST(RecvFrame, TextShowsGapsAndMarksAndStaysShort)
{
    CRTPVideoRecvFrame frame;
    frame.CreateInfo(7, CRTPVideoRecvFrame::kFirstWaitMs);
    for (const auto& [sequence, marker] : {std::pair{10, false}, std::pair{12, false}, std::pair{13, true}}) {
        FramePacketPtr holder(new CVideoRecvFramePacket);
        holder->Take(MakePacket(static_cast<uint16_t>(sequence), 7, marker));
        ASSERT_TRUE(frame.PushPacket(holder, 0));
    }
    // The marks run from 10 to 13: s for the start, 0 for the missing 11, 1 for 12 and m for the
    // marker. Three of the four packets are there.
    EXPECT_EQ(frame.ToString(), "ssrc=287454020, rtpTS=7, [10, 13]:[s01m]:[3/4]");

    FramePacketPtr far(new CVideoRecvFramePacket);
    far->Take(MakePacket(30000, 7, false));
    ASSERT_TRUE(frame.PushPacket(far, 0));
    const std::string text = frame.ToString();
    // The range up to 30000 would need 29991 marks, which the text cuts at 1024. The first match
    // of the search string stands between the range and the marks.
    const size_t marks = text.find(":[") + 2;
    EXPECT_EQ(text.find(']', marks) - marks, 1024u);
}

} // namespace
} // namespace qrtp
