/*
 * Sends OBU records through the aggregator and compares the RTP payloads that reach a recording
 * sink. OBUs are held until the record that ends the temporal unit, and then the unit goes out in
 * payloads no larger than the budget. The tests check payload bytes, header bits and markers, and
 * for the layer fields, which leave the payload unchanged, they look into the aggregator's writer.
 * Sink and aggregator persist through a test, so a test that sends several frames has to clear the
 * recorded payloads itself.
 */
#include "video/av1_obu_aggregator.h"

#include "support/bytes.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace qrtp {
namespace {

using test::Bytes;
using test::CountingBytes;

// Owns a copy of the bytes, so payloads can still be compared after the aggregator has returned.
struct SentPayload {
    Bytes bytes;
    bool marker = false;
    bool lastUnit = false;
    uint8_t aggregated = 0;
    bool extension = false;
    uint32_t rtpTimestamp = 0;
    uint32_t engineFrameTag = 0;
};

struct RecordingSink : IVideoUnitAggregationSink {
    Result OnAggregatedUnit(const MediaDataRecord& record, uint8_t aggregated, CCmDataBlock* extension) override
    {
        const auto content = record.Content();
        payloads.push_back({Bytes(content.begin(), content.end()), record.marker, record.lastUnit, aggregated,
                            extension != nullptr, record.rtpTimestamp, record.engineFrameTag});
        return QRTP_ERR_NOERR;
    }
    std::vector<SentPayload> payloads;
};

struct ObuAggregatorFixture : ::testing::Test {
    /// An OBU record of the frame; `last` ends the temporal unit.
    MediaDataRecord Obu(const Bytes& bytes, uint32_t flags, bool last)
    {
        MediaDataRecord record;
        record.type = MEDIA_TYPE_VIDEO;
        record.codecType = CODEC_TYPE_AV1;
        record.rtpTimestamp = 90000;
        // The record points into `bytes` without copying, so the buffer has to outlive the record.
        // The tests keep their buffers in named variables for this reason.
        record.data = bytes.data();
        record.size = static_cast<uint32_t>(bytes.size());
        record.obuFlags = flags;
        record.marker = last;
        return record;
    }

    Result Send(const MediaDataRecord& record, uint32_t budget = 1200)
    {
        return aggregator.TrySendWithAggregation(record, nullptr, budget);
    }

    RecordingSink sink;
    CVideoOBUAggregator aggregator{&sink};
};

TEST_F(ObuAggregatorFixture, AKeyFrameGoesOutInPayloadsOfTheBudget)
{
    const Bytes obu = CountingBytes(3000);
    MediaDataRecord record = Obu(obu, OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER, true);
    record.keyFrame = 1;
    record.engineFrameTag = 77;
    ASSERT_EQ(Send(record), QRTP_ERR_NOERR);
    ASSERT_EQ(sink.payloads.size(), 3u);
    // One byte of a payload is the aggregation header, which leaves 1199 for the OBU: 3000 = 1199
    // + 1199 + 602, and the last payload is 603 bytes long.
    const size_t lengths[] = {1200, 1200, 603};
    // From the top bit the header holds Z (continues an OBU), Y (the OBU goes on in the next
    // payload), two bits of W (element count) and N (new coded video sequence). 0x58 is Y, W = 1
    // and N; 0xD0 is Z, Y and W = 1; 0x90 is Z and W = 1.
    const uint8_t headers[] = {0x58, 0xD0, 0x90};
    Bytes joined;
    for (size_t i = 0; i < 3; ++i) {
        const SentPayload& payload = sink.payloads[i];
        EXPECT_EQ(payload.bytes.size(), lengths[i]) << i;
        EXPECT_EQ(payload.bytes[0], headers[i]) << i;
        EXPECT_EQ(payload.marker, i == 2) << i;
        EXPECT_EQ(payload.lastUnit, i == 2) << i;
        EXPECT_EQ(payload.aggregated, 1) << i;
        EXPECT_FALSE(payload.extension) << i;
        EXPECT_EQ(payload.rtpTimestamp, 90000u) << i;
        EXPECT_EQ(payload.engineFrameTag, 77u) << i;
        joined.insert(joined.end(), payload.bytes.begin() + 1, payload.bytes.end());
    }
    EXPECT_EQ(joined, obu);
}

TEST_F(ObuAggregatorFixture, HoldsTheTemporalUnitUntilItsLastObu)
{
    const Bytes a = CountingBytes(10, 1);
    const Bytes b = CountingBytes(20, 2);
    const Bytes c = CountingBytes(30, 3);
    ASSERT_EQ(Send(Obu(a, 0, false)), QRTP_ERR_NOERR);
    ASSERT_EQ(Send(Obu(b, 0, false)), QRTP_ERR_NOERR);
    EXPECT_TRUE(sink.payloads.empty());
    MediaDataRecord last = Obu(c, OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER, true);
    last.engineFrameTag = 5;
    ASSERT_EQ(Send(last), QRTP_ERR_NOERR);
    ASSERT_EQ(sink.payloads.size(), 1u);
    // 0x30 is W = 3: the first two elements have a size byte and the third runs to the end, 63
    // bytes in all.
    Bytes expected{0x30, 10};
    expected.insert(expected.end(), a.begin(), a.end());
    expected.push_back(20);
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(sink.payloads[0].bytes, expected);
    EXPECT_TRUE(sink.payloads[0].marker);
    EXPECT_EQ(sink.payloads[0].engineFrameTag, 5u);
}

TEST_F(ObuAggregatorFixture, LeavesOutAnObuWithTheMarkerAlone)
{
    test::CTraceCapture trace(kTraceWarning);
    const Bytes a = CountingBytes(10, 1);
    const Bytes refused = CountingBytes(5, 9);
    ASSERT_EQ(Send(Obu(a, 0, false)), QRTP_ERR_NOERR);
    // The writer refuses the marker flag without the end-of-packet flag, yet the call succeeds and
    // the refused OBU is merely dropped. Its record still ends the unit, so the held OBU goes out
    // now.
    ASSERT_EQ(Send(Obu(refused, OBU_FLAG_MARKER, true)), QRTP_ERR_NOERR);
    EXPECT_TRUE(trace.Contains(
        kTraceWarning, "CVideoOBUAggregator::TrySendWithAggregation: av1_rtp_stream_writer_add_obu, error:-108"));
    ASSERT_EQ(sink.payloads.size(), 1u);
    // 0x00 is W = 0, where even a lone element carries its size. The payload's marker stays false
    // although the last record had it set, since the refused OBU was the one to bring it.
    Bytes expected{0x00, 10};
    expected.insert(expected.end(), a.begin(), a.end());
    EXPECT_EQ(sink.payloads[0].bytes, expected);
    EXPECT_FALSE(sink.payloads[0].marker);
}

TEST_F(ObuAggregatorFixture, DoublesTheWritersBlockForALargeObu)
{
    test::CTraceCapture trace(kTraceWarning);
    const Bytes obu = CountingBytes(3 << 20, 4);
    ASSERT_EQ(Send(Obu(obu, OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER, true)), QRTP_ERR_NOERR);
    // 4 MiB is the smallest power of two that holds the 3 MiB OBU, and is the 4194304 in the trace
    // line.
    EXPECT_EQ(aggregator.GetWriterBlockSize(), 4u << 20);
    EXPECT_TRUE(trace.Contains("av1_rtp_stream_writer_fork, newSize:4194304"));
    Bytes joined;
    for (const SentPayload& payload : sink.payloads) {
        ASSERT_LE(payload.bytes.size(), 1200u);
        // Dropping one byte is enough, because a lone OBU goes out with W = 1 and no size field.
        joined.insert(joined.end(), payload.bytes.begin() + 1, payload.bytes.end());
    }
    EXPECT_EQ(joined, obu);
    EXPECT_TRUE(sink.payloads.back().marker);
}

TEST_F(ObuAggregatorFixture, DescribesTheTemporalLayersOfTheFrame)
{
    struct Case {
        const char* name;
        uint8_t keyFrame;
        uint8_t tid;
        uint8_t maxTid;
        uint8_t temporalSwitch;
        std::vector<uint32_t> indications; ///< Of spatial layer 0, by temporal id.
        uint32_t temporalLayers;
        uint32_t references;
    };
    // Entries from tid to maxTid are set and the others are 0. The frame's own layer gets 3, or 2
    // in a key frame; higher layers get 3, or 2 with temporalSwitch. So tid 1, maxTid 3 and the
    // switch give {0, 3, 2, 2}. The layer count is maxTid + 1, but reads 0 for 255.
    const Case cases[] = {
        {"non-key", 0, 0, 2, 0, {3, 3, 3, 0, 0, 0, 0, 0}, 3, 1},
        {"switchable", 0, 1, 3, 1, {0, 3, 2, 2, 0, 0, 0, 0}, 4, 1},
        {"key", 1, 0, 0, 0, {2, 0, 0, 0, 0, 0, 0, 0}, 1, 0},
        {"beyond the table", 0, 9, 255, 1, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
        {"up to 255", 0, 6, 255, 0, {0, 0, 0, 0, 0, 0, 3, 3}, 0, 1},
    };
    // One aggregator serves the cases in turn, so the zeros also prove that old entries are
    // cleared: index 0 is 3 after the first case and must be 0 after the second.
    for (const Case& c : cases) {
        const Bytes obu = CountingBytes(50);
        MediaDataRecord record = Obu(obu, OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER, true);
        record.keyFrame = c.keyFrame;
        record.tid = c.tid;
        record.maxTid = c.maxTid;
        record.temporalSwitch = c.temporalSwitch;
        record.frameNumber = 12;
        // The key frame's record carries this number too, but its reference count must still be 0.
        record.referencedFrameNumber = 11;
        sink.payloads.clear();
        ASSERT_EQ(Send(record), QRTP_ERR_NOERR) << c.name;
        ASSERT_EQ(sink.payloads.size(), 1u) << c.name;
        // The payloads are the same whatever the layers.
        EXPECT_EQ(sink.payloads[0].bytes.size(), 51u) << c.name;
        const Av1RtpStreamWriter* writer = aggregator.GetWriter();
        // The lists in the table need at least kAv1MaxTemporalLayers entries, since this index is
        // not checked.
        for (uint32_t temporalId = 0; temporalId < kAv1MaxTemporalLayers; ++temporalId)
            EXPECT_EQ(writer->decodeTargetIndications[0][temporalId], c.indications[temporalId])
                << c.name << " " << temporalId;
        EXPECT_EQ(writer->temporalLayerCount, c.temporalLayers) << c.name;
        EXPECT_EQ(writer->referenceCount, c.references) << c.name;
        EXPECT_EQ(writer->frameNumber, 12) << c.name;
        EXPECT_EQ(writer->temporalId, c.tid) << c.name;
    }
}

} // namespace
} // namespace qrtp
