#include "fake_video_session.h"
#include "support/virtual_clock.h"
#include "video/h264_packetizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace qrtp::test {
namespace {

constexpr uint32_t kSenderChannelId = 3;
constexpr uint32_t kReceiverChannelId = 4;
constexpr uint32_t kFrameIntervalMs = 33;
constexpr uint32_t kTimestampStep = 3000;
constexpr uint32_t kStreamBandwidth = 1'000'000;
/// Received numbers start this far before the 16-bit wrap.
constexpr uint16_t kWrapMargin = 40;
/// Content lies this far into its data block.
constexpr uint32_t kContentOffset = 7;

/// One unit of a frame to send, with the bytes it must arrive with.
struct Unit {
    Bytes bytes;
    uint32_t rtpTimestamp = 0;
    bool marker = false;
    bool keyFrame = false;
};

/// H.264 frames: every tenth starts with SPS, PPS and an IDR slice that needs FU-A; the others carry one or two
/// slices of varied sizes, some small enough to share a STAP-A, some large enough to travel alone.
std::vector<Unit> H264Frames(uint32_t frames, std::mt19937& random)
{
    std::vector<Unit> units;
    for (uint32_t f = 0; f < frames; ++f) {
        const uint32_t timestamp = 1000 + f * kTimestampStep;
        std::vector<std::pair<uint8_t, size_t>> shapes;
        if (f % 10 == 0)
            shapes = {{0x67, 18}, {0x68, 5}, {0x65, 2500 + random() % 2000}};
        else if (f % 10 == 5)
            shapes = {{0x41, 800 + random() % 300}, {0x41, 100 + random() % 400}}; // the first leaves alone, uncut
        else if (f % 3 == 0)
            shapes = {{0x41, 40 + random() % 80}, {0x41, 30 + random() % 60}};
        else
            shapes = {{0x41, 200 + random() % 1800}};
        for (size_t i = 0; i < shapes.size(); ++i) {
            Unit unit;
            unit.bytes = CountingBytes(shapes[i].second, static_cast<uint8_t>(random()));
            unit.bytes[0] = shapes[i].first;
            unit.rtpTimestamp = timestamp;
            unit.marker = i + 1 == shapes.size();
            unit.keyFrame = f % 10 == 0;
            units.push_back(std::move(unit));
        }
    }
    return units;
}

/// AV1 temporal units of one to three OBUs.
std::vector<Unit> AV1Frames(uint32_t frames, std::mt19937& random)
{
    std::vector<Unit> units;
    for (uint32_t f = 0; f < frames; ++f) {
        const size_t count = 1 + random() % 3;
        for (size_t i = 0; i < count; ++i) {
            Unit unit;
            unit.bytes = CountingBytes(20 + random() % 2400, static_cast<uint8_t>(random()));
            unit.rtpTimestamp = 1000 + f * kTimestampStep;
            unit.marker = i + 1 == count;
            unit.keyFrame = f == 0;
            units.push_back(std::move(unit));
        }
    }
    return units;
}

Bytes Nal(size_t size)
{
    Bytes bytes = CountingBytes(size, 5);
    bytes[0] = 0x41;
    return bytes;
}

void SetSequence(Bytes& packet, uint16_t sequence)
{
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
}

uint16_t SequenceOf(const Bytes& packet)
{
    return static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}

/// A sender and a receiver of one media kind, each with its session and channel.
class VideoChannelPair {
public:
    explicit VideoChannelPair(QRTPSessionType type) : m_senderSession(type), m_receiverSession(type, false)
    {
        m_receiver->SetMediaDataSink(&sink);
        // Every record below is of DID 0, without resolution or VIDs: its bandwidth is that of slot 0.
        StreamIdAssignment assignment;
        assignment.entryCount = 1;
        assignment.entries[0] = {
            .streamId = 0, .bandwidth = kStreamBandwidth, .resolution = kNoResolution, .codecType = CODEC_TYPE_H264};
        m_sender->SetStreamId(assignment);
    }

    /// Sends each unit as one record whose content lies inside a data block; a frame every 33 ms.
    void Send(const std::vector<Unit>& units, CodecType codec)
    {
        for (const Unit& unit : units) {
            CCmDataBlockPtr block = CCmDataBlock::Create(static_cast<uint32_t>(unit.bytes.size()) + kContentOffset);
            std::copy(unit.bytes.begin(), unit.bytes.end(), block->GetBasePtr() + kContentOffset);
            MediaDataRecord record = Record(block->GetBasePtr() + kContentOffset, unit, codec);
            record.dataBlock = block.get();
            ASSERT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
            if (unit.marker)
                CVirtualTime::AdvanceMs(kFrameIntervalMs);
        }
        CVirtualTime::AdvanceMs(500);
    }

    static MediaDataRecord Record(const uint8_t* data, const Unit& unit, CodecType codec)
    {
        MediaDataRecord record;
        record.type = MEDIA_TYPE_VIDEO;
        record.codecType = codec;
        record.data = data;
        record.size = static_cast<uint32_t>(unit.bytes.size());
        record.rtpTimestamp = unit.rtpTimestamp;
        record.captureTick = NowMs();
        record.marker = unit.marker;
        record.keyFrame = unit.keyFrame ? 1 : 0;
        record.resolution = kNoResolution;
        record.obuFlags = unit.marker ? OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER : 0;
        return record;
    }

    std::vector<Bytes> TakeWire()
    {
        std::vector<Bytes> packets;
        for (auto& sent : m_senderSession.TakeWire())
            packets.push_back(std::move(sent.bytes));
        return packets;
    }

    Result Deliver(const Bytes& packet) { return m_receiver->ReceiveRTPData(packet.data(), packet.size(), false); }

    CFakeVideoSession m_senderSession;
    CFakeVideoSession m_receiverSession;
    CChannelHandle m_sender{m_senderSession, kSenderChannelId};
    CChannelHandle m_receiver{m_receiverSession, kReceiverChannelId};
    CRecordingSink sink;
};

struct EndToEndCase {
    const char* name;
    QRTPSessionType session;
    CodecType codec;
};

class VideoEndToEndTest : public CVirtualClockTest, public ::testing::WithParamInterface<EndToEndCase> {};

TEST_P(VideoEndToEndTest, UnitsArriveUnchangedAndInOrderThroughPacingReorderingAndTheSequenceWrap)
{
    const EndToEndCase& c = GetParam();
    std::mt19937 random(15);
    const std::vector<Unit> units = c.codec == CODEC_TYPE_AV1 ? AV1Frames(40, random) : H264Frames(40, random);
    VideoChannelPair pair(c.session);
    pair.Send(units, c.codec);
    std::vector<Bytes> packets = pair.TakeWire();
    ASSERT_GT(packets.size(), units.size() / 2);

    // The numbers leave consecutive; on the way they cross the wrap, and some neighbours swap places.
    const uint16_t first = SequenceOf(packets.front());
    for (size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(SequenceOf(packets[i]), static_cast<uint16_t>(first + i)) << i;
        SetSequence(packets[i], static_cast<uint16_t>(0xFFFF - kWrapMargin + i));
    }
    for (size_t i = 1; i + 1 < packets.size(); i += 7)
        std::swap(packets[i], packets[i + 1]);
    // A copy of an early packet comes late: accounted, never delivered twice.
    packets.push_back(packets[3]);
    for (const Bytes& packet : packets)
        EXPECT_EQ(pair.Deliver(packet), QRTP_ERR_NOERR);
    CVirtualTime::AdvanceMs(4000);
    EXPECT_EQ(pair.m_receiverSession.received.size(), packets.size());

    ASSERT_EQ(pair.sink.records.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& record = pair.sink.records[i];
        EXPECT_EQ(record.payload, units[i].bytes);
        EXPECT_EQ(record.rtpTimestamp, units[i].rtpTimestamp);
        EXPECT_EQ(record.type, MEDIA_TYPE_VIDEO);
        EXPECT_EQ(record.codecType, c.codec);
        EXPECT_EQ(record.csrcs, std::vector<uint32_t>{kSenderChannelId});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, VideoEndToEndTest,
                         ::testing::Values(EndToEndCase{"H264", QRTP_SESSION_VIDEO, CODEC_TYPE_H264},
                                           EndToEndCase{"AV1", QRTP_SESSION_VIDEO, CODEC_TYPE_AV1},
                                           EndToEndCase{"ScreenShare", QRTP_SESSION_SCREEN_SHARE, CODEC_TYPE_H264}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ScreenShareRefusedSends, UseUpNoNumberAndEveryUnitArrivesOnce)
{
    const CVirtualTime time;
    std::mt19937 random(4);
    const std::vector<Unit> units = H264Frames(20, random);
    VideoChannelPair pair(QRTP_SESSION_SCREEN_SHARE);
    // The screen-share buffer offers a refused packet again: it must go under the number it had.
    pair.m_senderSession.refuseSend = [](int attempt) { return attempt % 3 == 0; };
    pair.Send(units, CODEC_TYPE_H264);
    CVirtualTime::AdvanceMs(2000);
    const std::vector<Bytes> packets = pair.TakeWire();
    ASSERT_GT(pair.m_senderSession.sendAttempts, static_cast<int>(packets.size()));
    for (size_t i = 1; i < packets.size(); ++i)
        ASSERT_EQ(SequenceOf(packets[i]), static_cast<uint16_t>(SequenceOf(packets[0]) + i)) << i;
    for (const Bytes& packet : packets)
        EXPECT_EQ(pair.Deliver(packet), QRTP_ERR_NOERR);
    CVirtualTime::AdvanceMs(4000);
    ASSERT_EQ(pair.sink.records.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(pair.sink.records[i].payload, units[i].bytes) << i;
}

TEST(VideoReceiveRebinding, APacketThroughAnotherChannelDropsWhatTheOldBindingHeld)
{
    const CVirtualTime time;
    std::mt19937 random(9);
    VideoChannelPair pair(QRTP_SESSION_VIDEO);
    // Two frames of one large slice each: several FU-A fragments apiece.
    std::vector<Unit> units;
    for (uint32_t f = 0; f < 2; ++f)
        units.push_back({CountingBytes(3000, static_cast<uint8_t>(f)), 1000 + f * kTimestampStep, true, false});
    units[0].bytes[0] = units[1].bytes[0] = 0x41;
    pair.Send(units, CODEC_TYPE_H264);
    const std::vector<Bytes> packets = pair.TakeWire();
    ASSERT_EQ(packets.size(), 6U);

    CChannelHandle other(pair.m_receiverSession, kReceiverChannelId + 1);
    CRecordingSink otherSink;
    other->SetMediaDataSink(&otherSink);
    // The first fragment of the first frame comes through the first channel, the rest through the other one.
    EXPECT_EQ(pair.Deliver(packets[0]), QRTP_ERR_NOERR);
    for (size_t i = 1; i < packets.size(); ++i)
        EXPECT_EQ(other->ReceiveRTPData(packets[i].data(), packets[i].size(), false), QRTP_ERR_NOERR);
    CVirtualTime::AdvanceMs(4000);
    EXPECT_TRUE(pair.sink.records.empty());
    // The first frame lost its start with the old binding; only the second is whole.
    ASSERT_EQ(otherSink.records.size(), 1U);
    EXPECT_EQ(otherSink.records[0].payload, units[1].bytes);
}

TEST(VideoReceiveArrivals, TheArrivalMapNeverHoldsMoreThan1001Timestamps)
{
    const CVirtualTime time;
    VideoChannelPair pair(QRTP_SESSION_VIDEO);
    pair.m_receiverSession.Context().GetOutboundConfig().EnableRtcpE2EDReport(true);
    std::vector<Unit> units{{Nal(100), 1000, true, false}};
    pair.Send(units, CODEC_TYPE_H264);
    std::vector<Bytes> packets = pair.TakeWire();
    ASSERT_FALSE(packets.empty());
    Bytes packet = packets.front();
    const uint32_t ssrc = static_cast<uint32_t>(packet[8] << 24 | packet[9] << 16 | packet[10] << 8 | packet[11]);
    // One number under ever new timestamps: each arrival is remembered before the duplicate goes.
    size_t largest = 0;
    for (uint32_t i = 0; i < 1500; ++i) {
        const uint32_t timestamp = 50000 + i;
        for (int b = 0; b < 4; ++b)
            packet[4 + b] = static_cast<uint8_t>(timestamp >> (24 - 8 * b));
        EXPECT_EQ(pair.Deliver(packet), QRTP_ERR_NOERR);
        const auto stream = pair.m_receiverSession.Context().GetRemoteStreamMap().FindStreamAs<CVideoStream>(ssrc);
        ASSERT_TRUE(stream);
        largest = std::max(largest, stream->GetArrivalEntryCount());
    }
    EXPECT_EQ(largest, 1001U);
}

/// Frames held behind unrepaired losses leave from the reorder buffer's timer while the receive thread goes on
/// accounting and sorting the packets that follow: the two threads share the stream's receive timing.
TEST(VideoReceiveTimer, HeldFramesLeaveWhileTheReceiveThreadGoesOn)
{
    const CVirtualTime time;
    VideoChannelPair pair(QRTP_SESSION_VIDEO);
    // Each frame is two small slices that travel in one aggregation packet, so a lost packet is a lost frame.
    std::vector<Unit> units;
    for (uint32_t f = 0; f < 120; ++f)
        for (uint32_t i = 0; i < 2; ++i)
            units.push_back({Nal(30 + 10 * i), 1000 + f * kTimestampStep, i == 1, false});
    pair.Send(units, CODEC_TYPE_H264);
    const std::vector<Bytes> packets = pair.TakeWire();
    ASSERT_EQ(packets.size(), units.size() / 2);

    std::atomic<bool> done{false};
    std::thread receiving([&] {
        for (size_t i = 0; i < packets.size(); ++i) {
            if (i % 4 == 1)
                continue;
            EXPECT_EQ(pair.Deliver(packets[i]), QRTP_ERR_NOERR);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done = true;
    });
    while (!done)
        CVirtualTime::AdvanceMs(5);
    receiving.join();
    CVirtualTime::AdvanceMs(4000);

    // What arrives is the sent units less the lost frames, unchanged and in order.
    const std::vector<CRecordingSink::Record> records = pair.sink.records;
    ASSERT_GE(records.size(), units.size() / 2);
    size_t next = 0;
    for (const auto& record : records) {
        while (next < units.size() &&
               (units[next].bytes != record.payload || units[next].rtpTimestamp != record.rtpTimestamp))
            ++next;
        ASSERT_LT(next, units.size());
        ++next;
    }
}

TEST(ScreenShareReconnection, TellsTheSendEventSinkOfAnEmptyBuffer)
{
    struct Sink : IRTPSendEventSink {
        void OnFrameSendEvent(const StreamIdentityRecord& /*stream*/, FrameSendDecision /*decision*/,
                              uint32_t /*frameBytes*/, const FrameSendInfo* /*info*/, uint32_t /*infoSize*/) override
        {}
        void OnSendBufferStatus(const StreamIdentityRecord& stream, uint32_t bufferedBytes, uint32_t frameCount,
                                uint32_t capacityBytes) override
        {
            statuses.push_back({stream.trackLabel, stream.did, bufferedBytes, frameCount, capacityBytes});
        }
        std::vector<std::array<uint32_t, 5>> statuses;
    } sink;
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_SCREEN_SHARE);
    CChannelHandle channel(session, kSenderChannelId);
    session.Context().GetOutboundConfig().SetSendEventSink(&sink);
    channel->OnTransportReconnected();
    session.Context().GetOutboundConfig().SetSendEventSink(nullptr);
    ASSERT_EQ(sink.statuses.size(), 1U);
    EXPECT_EQ(sink.statuses[0], (std::array<uint32_t, 5>{kSenderChannelId, 0, 0, 0, kSendBufferReconnected}));
}

} // namespace
} // namespace qrtp::test
