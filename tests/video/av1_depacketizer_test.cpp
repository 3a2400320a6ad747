/*
 * Runs AV1 temporal units through the send and receive paths and compares what comes out with what
 * went in. Av1PathFixture feeds random OBUs to the aggregator, whose sink turns each payload into
 * an RTP packet; a test then loses, delays or reorders packets before Receiver passes them through
 * the frame manager and the depacketizer. Av1DepacketizerFixture skips the aggregator and builds
 * packets by hand, to reach malformed payloads, descriptors and the reader's memory bound. Both
 * key their data by RTP timestamp or sequence number, and the arrival times are numbers given by
 * the test, not read from a clock.
 */
#include "video/av1_depacketizer.h"
#include "video/av1_obu_aggregator.h"
#include "video/recv_frame_manager.h"

#include "support/trace_capture.h"
#include "video/av1_test_support.h"
#include "video/video_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::CountingBytes;

constexpr uint8_t kDescriptorExtensionId = 5;
// The payload limit handed to the aggregator; no packet's payload may exceed it.
constexpr uint32_t kBudget = 1140;
// A thirtieth of a second on the 90 kHz RTP clock of video. Frame n gets timestamp n * 3000, so
// dividing a timestamp by this gives the frame's index back.
constexpr uint32_t kFrameTicks = 3000;

/// Makes an RTP packet of every payload that the aggregator passes on, numbered from just before the wrap.
struct PacketizingSink : IVideoUnitAggregationSink {
    Result OnAggregatedUnit(const MediaDataRecord& record, uint8_t /*aggregated*/, CCmDataBlock* /*extension*/) override
    {
        const auto content = record.Content();
        largestPayload = std::max(largestPayload, content.size());
        packets.push_back(
            test::MakePacket(sequence++, record.rtpTimestamp, record.marker, Bytes(content.begin(), content.end())));
        return QRTP_ERR_NOERR;
    }

    // Runs on over all frames, so a packet that a test leaves out shows as a gap to the receiver.
    // Sixteen packets go out before the number wraps to 0.
    uint16_t sequence = 0xFFF0;
    std::vector<RTPPacketPtr> packets;
    size_t largestPayload = 0;
};

/// A temporal unit of the given OBU sizes, as the engine hands it over.
std::vector<Bytes> SendTemporalUnit(CVideoOBUAggregator& aggregator, uint32_t rtpTimestamp,
                                    const std::vector<size_t>& sizes, std::mt19937& random)
{
    std::vector<Bytes> obus;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes obu(sizes[i]);
        for (uint8_t& byte : obu)
            byte = static_cast<uint8_t>(random());
        MediaDataRecord record;
        record.type = MEDIA_TYPE_VIDEO;
        record.codecType = CODEC_TYPE_AV1;
        record.rtpTimestamp = rtpTimestamp;
        record.data = obu.data();
        record.size = static_cast<uint32_t>(obu.size());
        // The last OBU alone carries the marker and the flags that end the packet; the ones before
        // it may share a packet with what follows.
        const bool last = i + 1 == sizes.size();
        record.marker = last;
        record.obuFlags = last ? OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER : 0;
        // The frame with timestamp 0 is the key frame, which makes the first frame of every fresh
        // run one.
        record.keyFrame = rtpTimestamp == 0 ? 1 : 0;
        EXPECT_EQ(aggregator.TrySendWithAggregation(record, nullptr, kBudget), QRTP_ERR_NOERR);
        obus.push_back(std::move(obu));
    }
    return obus;
}

/// The receive path of an AV1 stream: frame manager, then depacketizer; it keeps what each temporal unit gave.
struct Receiver {
    Receiver()
    {
        // The frame callback is not told the cause, so it is kept here for it. This relies on the
        // manager reporting the cause before it hands over the frame.
        manager.SetFramePopCauseCallback([this](FramePopCause cause) { lastCause = cause; });
        manager.SetFrameCallback([this](RecvFramePtr& frame) {
            depacketizer.HandleRecvFrame(frame->Packets(), kDescriptorExtensionId, lastCause);
            // HandleRecvFrame only stores the units; flushing passes them to the output callback.
            depacketizer.FlushVideoUnits();
        });
        depacketizer.SetOutputCallback([this](CVideoUnit& unit, bool last) {
            const uint32_t timestamp = unit.GetPacket()->GetTimestamp();
            // Copies the bytes, so that they outlast the unit and its packet.
            delivered[timestamp].emplace_back(unit.Bytes().begin(), unit.Bytes().end());
            units.push_back(
                {unit.GetSequence(), unit.GetPacketCount(), unit.HasMarker(), last, unit.GetSharedPacket().get()});
        });
    }

    void Push(RTPPacketPtr packet, uint32_t nowMs) { manager.PushPacket(std::move(packet), nowMs); }

    struct UnitSeen {
        uint16_t sequence;
        uint16_t packetCount;
        bool marker;
        bool last;
        // Kept only to compare addresses. It does not own the packet, which may be gone when a
        // test looks at it.
        const CRTPPacket* packet;
    };

    CRTPVideoRecvFrameManager manager;
    CAV1Depacketizer depacketizer;
    FramePopCause lastCause = FRAME_POP_COMPLETE;
    std::map<uint32_t, std::vector<Bytes>> delivered;
    std::vector<UnitSeen> units;
};

struct Av1PathFixture : ::testing::Test {
    /// Sends frames of the given OBU sizes and gives the packets of each, by frame.
    std::vector<std::vector<RTPPacketPtr>> SendFrames(const std::vector<std::vector<size_t>>& frames)
    {
        std::vector<std::vector<RTPPacketPtr>> packets;
        for (const auto& sizes : frames) {
            // Continues from the frames already sent, so a second call does not reuse timestamps.
            // Clearing sent starts again at 0.
            const auto timestamp = static_cast<uint32_t>(sent.size()) * kFrameTicks;
            sent[timestamp] = SendTemporalUnit(aggregator, timestamp, sizes, random);
            packets.emplace_back(std::make_move_iterator(sink.packets.begin()),
                                 std::make_move_iterator(sink.packets.end()));
            // The moves leave null pointers behind; without the clear they would lead the next
            // frame's packets.
            sink.packets.clear();
        }
        return packets;
    }

    std::mt19937 random{77};
    PacketizingSink sink;
    // Holds a pointer to the sink, so it has to be declared after it and be destroyed before it.
    CVideoOBUAggregator aggregator{&sink};
    Receiver receiver;
    std::map<uint32_t, std::vector<Bytes>> sent;
};

TEST_F(Av1PathFixture, FramesOfAnySizeArriveUnchangedAcrossTheWrap)
{
    // The 3 MiB OBU needs at least 3145728 / 1140, so 2760 packets, which carries the sequence
    // numbers over the wrap and makes the 4 MiB blocks necessary on both sides. The sizes 1139 to
    // 1141 lie around the budget, where the choice between whole and split OBUs changes.
    auto frames = SendFrames({{3}, {1, 200, 1500}, {3 << 20}, {40, 40, 40, 40, 40}, {1139, 1140, 1141}, {10}});
    EXPECT_LE(sink.largestPayload, kBudget);
    EXPECT_EQ(aggregator.GetWriterBlockSize(), 4u << 20);
    uint32_t nowMs = 1000;
    for (auto& frame : frames)
        for (auto& packet : frame)
            receiver.Push(std::move(packet), nowMs++);
    EXPECT_EQ(receiver.delivered, sent);
    EXPECT_EQ(receiver.depacketizer.GetReaderBlockSize(), 4u << 20);
    EXPECT_EQ(receiver.manager.GetFramePopCount(FRAME_POP_COMPLETE), sent.size());
}

TEST_F(Av1PathFixture, UnitsShareTheFramesFirstPacket)
{
    // The 2060 bytes fit into two payloads of at most 1140. The two small OBUs travel in the
    // second packet, yet their units must report the first packet's number and a count of two.
    auto frames = SendFrames({{2000, 30, 30}});
    ASSERT_EQ(frames[0].size(), 2u);
    const uint16_t first = frames[0][0]->GetSequenceNumber();
    for (auto& packet : frames[0])
        receiver.Push(std::move(packet), 1000);
    ASSERT_EQ(receiver.units.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Receiver::UnitSeen& unit = receiver.units[i];
        EXPECT_EQ(unit.sequence, first) << i;
        EXPECT_EQ(unit.packetCount, 2u) << i;
        // Without a descriptor the end of the frame is unknown, and every unit has the marker.
        EXPECT_TRUE(unit.marker) << i;
        EXPECT_EQ(unit.last, i == 2) << i;
        EXPECT_NE(unit.packet, nullptr);
        EXPECT_EQ(unit.packet, receiver.units[0].packet) << i;
    }
}

TEST_F(Av1PathFixture, LossAndTimeoutsDropTheirFramesAndTheNextGoodOneArrives)
{
    struct Case {
        const char* name;
        /// Which packets of the second frame to lose; all of it for a wholly lost frame.
        std::vector<size_t> lost;
        bool wholeFrame;
        std::vector<uint32_t> deliveredFrames;
        FramePopCause secondFrameCause;
    };
    const Case cases[] = {
        {"middle packet", {1}, false, {0, 2, 3}, FRAME_POP_PUSHED},
        {"marker packet", {2}, false, {0, 2, 3}, FRAME_POP_PUSHED},
        // The frame after a wholly lost one has no known start, so it goes too.
        {"whole frame", {}, true, {0, 3}, FRAME_POP_PUSHED},
    };
    for (const Case& c : cases) {
        // Restarts the timestamps at 0 for each case. The sink's sequence numbers run on, so each
        // case also needs a new receiver that has not seen the earlier ones.
        sent.clear();
        Receiver path;
        // The second frame's 2500 bytes exceed two payloads of 1140, which gives three packets:
        // index 1 is the middle one and index 2 has the marker.
        auto frames = SendFrames({{100}, {1500, 1000}, {100}, {100}});
        ASSERT_EQ(frames[1].size(), 3u) << c.name;
        uint32_t nowMs = 1000;
        for (size_t frame = 0; frame < frames.size(); ++frame)
            for (size_t i = 0; i < frames[frame].size(); ++i) {
                const bool lost = frame == 1 && (c.wholeFrame || std::count(c.lost.begin(), c.lost.end(), i) != 0);
                if (!lost)
                    path.Push(std::move(frames[frame][i]), nowMs++);
            }
        std::vector<uint32_t> delivered;
        // The map is ordered by timestamp, so the indices come out ascending, as the cases list
        // them.
        for (const auto& [timestamp, obus] : path.delivered) {
            delivered.push_back(timestamp / kFrameTicks);
            EXPECT_EQ(obus, sent[timestamp]) << c.name;
        }
        EXPECT_EQ(delivered, c.deliveredFrames) << c.name;
        EXPECT_EQ(path.manager.GetFramePopCount(FRAME_POP_COMPLETE), c.deliveredFrames.size()) << c.name;
    }
}

TEST_F(Av1PathFixture, AnIncompleteFrameTimesOutAndTheNextOneArrives)
{
    test::CTraceCapture trace(kTraceWarning);
    auto frames = SendFrames({{100}, {1500, 1000}, {100}});
    receiver.Push(std::move(frames[0][0]), 1000);
    receiver.Push(std::move(frames[1][0]), 1010);
    // Packet 1 of the frame is left out, so the marker arrives but the frame stays incomplete.
    receiver.Push(std::move(frames[1][2]), 1020);
    // The first wait of 1000 ms and 500 ms of silence are over.
    receiver.Push(std::move(frames[2][0]), 2011);
    EXPECT_EQ(receiver.manager.GetFramePopCount(FRAME_POP_TIMEOUT), 1u);
    EXPECT_TRUE(trace.Contains("CAV1Depacketizer::HandleRecvFrame: frame is incomplete"));
    ASSERT_EQ(receiver.delivered.size(), 2u);
    // Uses count because operator[] would add an empty entry for the missing frame.
    EXPECT_EQ(receiver.delivered.count(kFrameTicks), 0u);
    EXPECT_EQ(receiver.delivered[2 * kFrameTicks], sent[2 * kFrameTicks]);
}

TEST_F(Av1PathFixture, ReorderedPacketsStillMakeTheFrame)
{
    auto frames = SendFrames({{100}, {1500, 1000, 2500}, {100}});
    std::vector<RTPPacketPtr> order;
    for (auto& frame : frames)
        for (auto& packet : frame)
            order.push_back(std::move(packet));
    // Within the second frame, whose marker packet comes third. (Across frames the reorder buffer puts them right.)
    ASSERT_EQ(frames[1].size(), 5u);
    // Position 0 holds the first frame and 1 to 5 the second. The swaps turn its packets 1 2 3 4 5
    // into 3 5 1 4 2, so it neither starts with its first packet nor ends with its marker.
    std::swap(order[1], order[3]);
    std::swap(order[2], order[5]);
    uint32_t nowMs = 1000;
    for (auto& packet : order)
        receiver.Push(std::move(packet), nowMs++);
    EXPECT_EQ(receiver.delivered, sent);
}

TEST(Av1Depacketizer, TracesEveryHundredthIncompleteFrame)
{
    test::CTraceCapture trace(kTraceWarning);
    CAV1Depacketizer depacketizer;
    FramePacketList none;
    for (int i = 0; i < 300; ++i)
        depacketizer.HandleRecvFrame(none, kDescriptorExtensionId, FRAME_POP_TIMEOUT);
    // 300 calls leave three lines, so a long run of incomplete frames does not flood the trace.
    EXPECT_EQ(trace.Count("CAV1Depacketizer::HandleRecvFrame: frame is incomplete [this="), 3u);
    // The reader is not even made.
    EXPECT_EQ(depacketizer.GetReaderBlockSize(), 0u);
}

/// Frames handed to the depacketizer directly, through a frame manager's pools.
struct Av1DepacketizerFixture : ::testing::Test {
    Av1DepacketizerFixture()
    {
        // Does not flush, so the units stay in the depacketizer where the tests read them, and
        // they pile up over frames unless a test clears them.
        manager.SetFrameCallback([this](RecvFramePtr& frame) {
            depacketizer.HandleRecvFrame(frame->Packets(), kDescriptorExtensionId, FRAME_POP_COMPLETE);
        });
    }

    // The arrival time stands still, so no frame here can time out.
    void Push(RTPPacketPtr packet) { manager.PushPacket(std::move(packet), 1000); }

    RTPPacketPtr Packet(uint16_t sequence, uint32_t timestamp, bool marker, const Bytes& payload,
                        const Bytes& descriptor = {})
    {
        RTPPacketPtr packet = test::MakePacket(sequence, timestamp, marker, payload);
        if (!descriptor.empty())
            packet->AddExtensionElement(kDescriptorExtensionId, descriptor.data(),
                                        static_cast<uint8_t>(descriptor.size()));
        return packet;
    }

    std::vector<Bytes> Units() const
    {
        std::vector<Bytes> bytes;
        for (const CVideoUnit& unit : depacketizer.Units())
            bytes.emplace_back(unit.Bytes().begin(), unit.Bytes().end());
        return bytes;
    }

    CRTPVideoRecvFrameManager manager;
    CAV1Depacketizer depacketizer;
};

TEST_F(Av1DepacketizerFixture, AnUnfinishedObuDropsTheTemporalUnit)
{
    test::CTraceCapture trace(kTraceWarning);
    Push(Packet(10, 3000, false, {0x10, 1, 2}));
    // The first byte is the aggregation header. 0x10 announces one OBU element that fills the rest
    // of the packet; 0x50 also sets the bit that says the element goes on in the next packet. The
    // marker ends the temporal unit before that packet can come.
    Push(Packet(11, 3000, true, {0x50, 3, 4}));
    EXPECT_TRUE(depacketizer.Units().empty());
    EXPECT_TRUE(trace.Contains("CAV1Depacketizer::HandleRecvFrame: dropping TU:[3000,10,0][3000,11,1]"));
}

TEST_F(Av1DepacketizerFixture, ADescriptorErrorDropsTheTemporalUnit)
{
    test::CTraceCapture trace(kTraceWarning);
    // A structure of one template, then a frame with custom chains.
    const Bytes structure = test::BitWriter()
                                .Put({{1, 1}, {0, 1}, {63, 6}, {1, 16}, {0, 6}, {1, 1}, {0, 3}})
                                .Put({{0, 6}, {0, 5}, {3, 2}, {0, 2}, {0, 1}, {0, 1}, {0, 1}})
                                .Bytes();
    const Bytes chains = test::BitWriter().Put({{1, 1}, {1, 1}, {63, 6}, {2, 16}, {0, 6}, {0, 3}, {1, 1}}).Bytes();
    Push(Packet(10, 3000, true, {0x10, 1, 2}, structure));
    ASSERT_EQ(Units().size(), 1u);
    // Removes the first frame's unit, so that an empty list below proves that the second frame
    // gave none.
    depacketizer.Units().clear();
    // The payload has the same form as the accepted one before it, so the drop comes from the
    // descriptor.
    Push(Packet(11, 6000, true, {0x10, 3, 4}, chains));
    EXPECT_TRUE(depacketizer.Units().empty());
    EXPECT_TRUE(
        trace.Contains("CAV1Depacketizer::HandleRecvFrame: av1_rtp_stream_reader_add_pkt [6000,11,1] error:-107"));
    EXPECT_TRUE(trace.Contains("dropping TU:[6000,11,1]"));
}

TEST_F(Av1DepacketizerFixture, TheDescriptorTellsWhichObuEndsTheFrame)
{
    const Bytes first = test::BitWriter()
                            .Put({{1, 1}, {0, 1}, {63, 6}, {1, 16}, {0, 6}, {1, 1}, {0, 3}})
                            .Put({{0, 6}, {0, 5}, {3, 2}, {0, 2}, {0, 1}, {0, 1}, {0, 1}})
                            .Bytes();
    const Bytes last = test::BitWriter().Put({{0, 1}, {1, 1}, {0, 6}, {1, 16}}).Bytes();
    // 0x20 announces two elements. The first has a length byte, 2, and takes {1, 2}; the last has
    // none and takes the remaining {3, 4}. Packet 11 adds the third unit, and its descriptor is
    // the one that ends the frame, so only that unit gets the marker.
    Push(Packet(10, 3000, false, {0x20, 2, 1, 2, 3, 4}, first));
    Push(Packet(11, 3000, true, {0x10, 5, 6}, last));
    const auto& units = depacketizer.Units();
    ASSERT_EQ(units.size(), 3u);
    EXPECT_FALSE(units[0].HasMarker());
    EXPECT_FALSE(units[1].HasMarker());
    EXPECT_TRUE(units[2].HasMarker());
}

TEST_F(Av1DepacketizerFixture, APacketWithoutPayloadIsSkipped)
{
    test::CTraceCapture trace(kTraceWarning);
    Push(Packet(10, 3000, false, {0x10, 1, 2}));
    // The empty packet still uses sequence number 11, so the frame has no gap and both neighbours'
    // OBUs survive.
    Push(Packet(11, 3000, false, {}));
    Push(Packet(12, 3000, true, {0x10, 3}));
    EXPECT_EQ(Units(), (std::vector<Bytes>{{1, 2}, {3}}));
    EXPECT_TRUE(trace.Contains("meet a packet without any paylaod, skip it"));
}

TEST_F(Av1DepacketizerFixture, PacketsOfTinyObusAreDroppedAtTheReadersBound)
{
    test::CTraceCapture trace(kTraceWarning);
    // 599 one-byte OBUs in each of 1000 packets: a record head for every two bytes on the wire.
    Bytes payload{0x00};
    // The header 0x00 gives no element count, so each element carries its own length byte: 1, then
    // one byte of data. A payload is 1 + 599 * 2 = 1199 bytes.
    for (int i = 0; i < 599; ++i)
        payload.insert(payload.end(), {1, static_cast<uint8_t>(i)});
    // Uses the numbers 100 to 1099, so that packet 1100 below follows without a gap.
    for (uint16_t i = 0; i < 1000; ++i)
        Push(Packet(static_cast<uint16_t>(100 + i), 3000, i == 999, payload));
    EXPECT_TRUE(depacketizer.Units().empty());
    // The 599000 OBUs hold only 599000 bytes of data, yet their records drive the block up to its
    // limit of 67108864 bytes, 64 MiB. There adding a packet fails with -104 and the whole
    // temporal unit is dropped.
    EXPECT_EQ(depacketizer.GetReaderBlockSize(), CAV1Depacketizer::kMaxReaderBlockSize);
    EXPECT_TRUE(trace.Contains("av1_rtp_stream_reader_fork, newSize:67108864"));
    EXPECT_TRUE(trace.Contains(" error:-104"));
    EXPECT_TRUE(trace.Contains("dropping TU:"));

    // The next frame finds an empty reader.
    Push(Packet(1100, 6000, true, {0x10, 7, 7}));
    EXPECT_EQ(Units(), (std::vector<Bytes>{{7, 7}}));
}

} // namespace
} // namespace qrtp
