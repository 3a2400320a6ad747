// Frames go the whole way: aggregator, packetizer and frame units out; frame manager and depacketizer in.

#include "support/bytes.h"
#include "util/data_block.h"
#include "video/frame_unit_context.h"
#include "video/h264_depacketizer.h"
#include "video/nal_aggregator.h"
#include "video/recv_frame_manager.h"
#include "video/video_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;

// Serves as the aggregator's limit for a STAP-A, as the FU-A fragment size with its two header
// bytes included, and as the payload cap that SendFrame checks on every packet.
constexpr uint32_t kBudget = 1140;
constexpr uint32_t kClockRate = 90000;

struct RtpOverhead : IFrameUnitContext {
    // An RTP fixed header without extension takes 12 bytes.
    uint32_t GetPacketOverhead() const override { return 12; }
};

/// What the video stream does with the aggregator's output: one data unit per record, as FU-A fragments or as one
/// payload that views the record's block.
class SendStream : public IVideoUnitAggregationSink {
public:
    explicit SendStream(CVideoUnitPools& pools) : m_pools(pools) {}

    // Builds one frame unit across calls. The first record after a finished frame takes a new unit
    // from the pool, and the record with the marker closes it. Moving the unit into frames leaves
    // m_frame empty, which is how the next call knows that a new frame starts.
    Result OnAggregatedUnit(const MediaDataRecord& record, uint8_t aggregated, CCmDataBlock*) override
    {
        const bool firstOfFrame = !m_frame;
        if (firstOfFrame) {
            m_frame = m_pools.GetFrameUnit();
            m_frame->MediaInfo().rtpTimestamp = record.rtpTimestamp;
        }
        CVideoDataUnit* dataUnit = m_frame->AddDataUnit();
        dataUnit->SetMediaSize(record.size);
        // A frame of one NAL unit always leaves as FU-A.
        const uint32_t fragmentSize = firstOfFrame && record.marker ? std::min(kBudget, record.size - 1) : kBudget;
        // For a frame's sole record the fragment size is at most one byte below the record's own,
        // so the size test holds: 5 bytes give a size of 4 and go to Fragment. A STAP-A goes to
        // View even then, since it is a complete payload already. In a longer frame 1140 bytes are
        // viewed and 1141 are fragmented.
        const Result result = aggregated == 0 && record.size > fragmentSize ? Fragment(*dataUnit, record, fragmentSize)
                                                                            : View(*dataUnit, record);
        if (record.marker) {
            dataUnit->SetLastFragmentMarker(1);
            frames.push_back(std::move(m_frame));
        }
        return result;
    }

    std::vector<Pooled<CFrameUnit>> frames;
    /// Payloads that view the engine's bytes rather than copy them.
    uint32_t views = 0;

private:
    Result Fragment(CVideoDataUnit& dataUnit, const MediaDataRecord& record, uint32_t fragmentSize)
    {
        const uint32_t count = m_op.GetFragmentCount(record.size, fragmentSize);
        if (count == 0)
            return QRTP_ERR_INVALID_PARAM;
        std::vector<H264NALBuffer> buffers;
        for (auto& fragment : dataUnit.AllocateFragments(count, fragmentSize, m_pools, true))
            buffers.push_back({fragmentSize, 0, fragment->GetPayloadBlock()->Space().data()});
        const Result result = m_op.FragmentFUA(record.data, record.size, buffers.data(), count);
        // The packetizer wrote straight into the fragments' space through raw pointers, which the
        // message blocks cannot notice. Advancing each write pointer by the reported length makes
        // the bytes count as payload.
        for (uint32_t i = 0; i < count; ++i)
            dataUnit.Fragments()[i]->GetPayloadBlock()->AdvanceTopLevelWritePtr(buffers[i].length);
        return result;
    }

    Result View(CVideoDataUnit& dataUnit, const MediaDataRecord& record)
    {
        dataUnit.AllocateFragments(1, 0, m_pools, false);
        const auto offset = static_cast<uint32_t>(record.data - record.dataBlock->GetBasePtr());
        ++views;
        return dataUnit.Fragments()[0]->SetPayload(record.dataBlock, record.size, offset);
    }

    CVideoUnitPools& m_pools;
    CH264Packetizer m_op;
    Pooled<CFrameUnit> m_frame;
};

struct ReceivedFrame {
    uint32_t timestamp = 0;
    FramePopCause cause = FRAME_POP_COMPLETE;
    std::vector<Bytes> units;
};

struct RoundTripFixture : ::testing::Test {
    RoundTripFixture()
    {
        // The entry is pushed before the depacketizer runs, because the unit callback appends to
        // received.back(). popCause is already current, as the manager reports the cause ahead of
        // the frame. Flushing and clearing after each frame keep leftovers of a broken unit out of
        // the next one.
        manager.SetFrameCallback([this](RecvFramePtr& frame) {
            received.push_back({frame->GetRtpTimestamp(), popCause, {}});
            depacketizer.HandleRecvFrame(frame->Packets(), popCause);
            depacketizer.FlushVideoUnits();
            depacketizer.ClearFUPackets();
        });
        manager.SetFramePopCauseCallback([this](FramePopCause cause) { popCause = cause; });
        depacketizer.SetUnitCallback([this](CVideoUnit& unit, bool) {
            received.back().units.emplace_back(unit.Bytes().begin(), unit.Bytes().end());
        });
        // Routes the depacketizer's losses into the manager's counters, where the loss test reads
        // them.
        depacketizer.SetDropCallback(
            [this](uint32_t count, PacketDropCause cause) { manager.NotifyPacketDrop(count, cause); });
    }

    /// Sends one frame of NAL units of these sizes and gives its packets as they leave pacing.
    std::vector<RTPPacketPtr> SendFrame(const std::vector<uint32_t>& sizes, std::vector<Bytes>& nals)
    {
        const uint32_t timestamp = nextTimestamp;
        nextTimestamp += kClockRate / 30;
        for (size_t i = 0; i < sizes.size(); ++i) {
            Bytes nal = test::CountingBytes(sizes[i], static_cast<uint8_t>(timestamp + i));
            // 0x65 is the header of an IDR slice, 0x41 that of a non-IDR reference slice.
            nal[0] = i == 0 ? 0x65 : 0x41;
            // This pointer goes out of scope at the end of the pass while a held record or a view
            // may still need the bytes, so those have to hold references of their own.
            auto block = CCmDataBlock::Create(static_cast<uint32_t>(nal.size()), nal.data());
            MediaDataRecord record;
            record.type = MEDIA_TYPE_VIDEO;
            record.codecType = CODEC_TYPE_H264;
            record.rtpTimestamp = timestamp;
            record.marker = i + 1 == sizes.size();
            record.size = sizes[i];
            record.data = block->GetBasePtr();
            record.dataBlock = block.get();
            aggregator.TrySendWithAggregation(record, &op, kBudget);
            nals.push_back(std::move(nal));
        }
        // The marker sits on the last unit alone, which flushes the aggregator and closes exactly
        // one frame.
        EXPECT_EQ(stream.frames.size(), 1u);
        std::vector<RTPPacketPtr> packets;
        Pooled<CFrameUnit> frame = std::move(stream.frames.back());
        stream.frames.clear();
        CCmMessageBlock* payload = nullptr;
        FramePacketSendInfo info;
        uint32_t unsent = 0;
        while (frame->FrontPacket(payload, info, unsent)) {
            EXPECT_LE(payload->GetTopLevelLength(), kBudget);
            RTPPacketPtr packet(new CRTPPacket);
            packet->SetSSRC(0x5EED);
            packet->SetSequenceNumber(nextSequence++);
            packet->SetTimestamp(info.rtpTimestamp);
            packet->SetMarker(info.marker);
            packet->SetPayload(payload->GetTopLevelReadPtr(), payload->GetTopLevelLength());
            packets.push_back(std::move(packet));
            frame->PopFrontPacket();
        }
        return packets;
    }

    void Receive(std::vector<RTPPacketPtr>& packets)
    {
        for (RTPPacketPtr& packet : packets) {
            // A null entry stands for a packet lost on the way; tests make one with reset().
            if (packet)
                manager.PushPacket(std::move(packet), nowMs);
        }
    }

    // Declaration order matters: the pools point to overhead, the stream refers to the pools and
    // can hold a pooled frame, and the aggregator points to the stream. Destruction runs in
    // reverse, so each user goes before what it uses.
    RtpOverhead overhead;
    CVideoUnitPools pools{&overhead};
    SendStream stream{pools};
    CH264Packetizer op;
    CVideoNALAggregator aggregator{&stream};
    uint16_t nextSequence = 65000;
    uint32_t nextTimestamp = 0xFFFF0000;
    uint32_t nowMs = 0;

    CRTPVideoRecvFrameManager manager;
    CH264Depacketizer depacketizer;
    FramePopCause popCause = FRAME_POP_COMPLETE;
    std::vector<ReceivedFrame> received;
};

TEST_F(RoundTripFixture, FramesOfAllSizesArriveUnchangedAcrossTheWrap)
{
    // The sizes sit on both sides of the limits: 760 is held and 761 passed on, 1140 is viewed and
    // 1141 fragmented, and 2 with 3 ends its frame as a 10-byte STAP-A. The 4 MiB unit needs over
    // 3600 fragments, which carries the sequence number from near 65000 past 65535.
    const std::vector<std::vector<uint32_t>> frames = {
        {5},          {10, 20, 30, 40}, {700, 800, 760, 761, 1140, 1141, 2, 3}, {4 * 1024 * 1024},
        {1139, 1, 1}, {1141},           {300, 300, 300, 300, 300, 300, 300},
    };
    std::vector<std::vector<Bytes>> sent;
    for (const auto& sizes : frames) {
        auto& nals = sent.emplace_back();
        auto packets = SendFrame(sizes, nals);
        Receive(packets);
    }
    EXPECT_LT(nextSequence, 65000) << "the sequence numbers wrapped";
    ASSERT_EQ(received.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(received[i].cause, FRAME_POP_COMPLETE) << i;
        EXPECT_TRUE(received[i].units == sent[i]) << "frame " << i;
    }
    EXPECT_GT(stream.views, 0u);
    EXPECT_EQ(manager.GetTotalPacketDropCount(), 0u);
}

TEST_F(RoundTripFixture, ReorderedPacketsMakeTheSameFrame)
{
    std::vector<Bytes> before;
    std::vector<Bytes> nals;
    // A complete frame goes first so that the manager knows where the next must start. Without it
    // the lowest packet seen would pass for the start, and an early marker could end the shuffled
    // frame too soon.
    auto first = SendFrame({100}, before);
    auto packets = SendFrame({5000, 10, 20, 3000}, nals);
    std::mt19937 random(7);
    std::shuffle(packets.begin(), packets.end(), random);
    Receive(first);
    Receive(packets);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].cause, FRAME_POP_COMPLETE);
    EXPECT_TRUE(received[1].units == nals);
}

TEST_F(RoundTripFixture, ALossDropsItsUnitsAndTheNextFrameArrives)
{
    std::vector<Bytes> first;
    std::vector<Bytes> second;
    std::vector<Bytes> third;
    auto good = SendFrame({50}, first);
    auto lossy = SendFrame({300, 4000, 200}, second);
    auto next = SendFrame({3000}, third);
    Receive(good);
    // Packet 0 carries the 300-byte unit alone, 1 to 4 are the FU-A fragments and 5 is the last
    // unit.
    lossy[2].reset(); // a middle fragment of the 4000-byte unit
    Receive(lossy);
    EXPECT_EQ(received.size(), 1u) << "an incomplete frame waits";
    Receive(next);

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].cause, FRAME_POP_PUSHED);
    EXPECT_TRUE(received[1].units == (std::vector<Bytes>{second[0], second[2]})) << "the other units still arrive";
    EXPECT_EQ(received[2].cause, FRAME_POP_COMPLETE);
    EXPECT_TRUE(received[2].units == third);
    EXPECT_GT(manager.GetPacketDropCount(PACKET_DROP_FU_INCOMPLETE), 0u);
    EXPECT_EQ(manager.GetIncompleteFrameCount(), 1u);
}

TEST_F(RoundTripFixture, ALostMarkerTimesTheFrameOut)
{
    std::vector<Bytes> first;
    std::vector<Bytes> second;
    auto good = SendFrame({50}, first);
    auto lossy = SendFrame({3000, 200}, second);
    Receive(good);
    // The last packet holds the 200-byte unit and the marker, so the frame is left without a known
    // end.
    lossy.back().reset();
    Receive(lossy);
    // The packets all came at 0 ms, so this is just past the first wait of 1000 ms.
    nowMs = 1001;
    manager.FlushLastFrame(nowMs);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].cause, FRAME_POP_TIMEOUT);
    EXPECT_TRUE(received[1].units == (std::vector<Bytes>{second[0]}));
}

} // namespace
} // namespace qrtp
