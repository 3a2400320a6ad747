/*
 * Runs video and screen-share streams on virtual time and checks what reaches the wire, the sinks,
 * the statistics and the trace. Fixture tests hand records to a channel of a fake session, advance
 * the clock so that the sending thread and pacing act, then take the captured packets and find
 * streams by their SSRC. Other tests build a stream or channel straight on a session, often
 * without a scheduler, to reach arithmetic, header extensions or the receive path. Trace captures
 * are set up before the action they count. Taking the wire empties it, so each later look sees
 * just what left since.
 */
#include "base/ssrc_registry.h"
#include "fake_video_session.h"
#include "packet/rtp_extension_codecs.h"
#include "qrtp/ssrc.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>

namespace qrtp::test {
namespace {

constexpr uint32_t kChannelId = 5;
// In bytes a second: the target bit rate test multiplies the stream's figure by 8 to get bits.
constexpr uint32_t kStreamBandwidth = 1'000'000;
constexpr uint32_t k720p = MakeResolution(1280, 720);
constexpr uint32_t k360p = MakeResolution(640, 360);

// The default header 0x41 has 1 in its low five bits, the H.264 type of a non-IDR slice. `size`
// must be at least 1 because the first byte is overwritten. Equal arguments give equal bytes, so a
// test can compare a received payload with a fresh Nal(100).
Bytes Nal(size_t size, uint8_t header = 0x41)
{
    Bytes bytes = CountingBytes(size, 3);
    bytes[0] = header;
    return bytes;
}

/// A record over `content`, which lives in a data block of its own.
struct OwnedRecord {
    OwnedRecord(const Bytes& content, uint32_t rtpTimestamp, bool marker, uint32_t resolution = kNoResolution,
                uint8_t did = 0)
        : block(CCmDataBlock::Create(static_cast<uint32_t>(content.size()), content.data()))
    {
        record.type = MEDIA_TYPE_VIDEO;
        record.codecType = CODEC_TYPE_H264;
        record.data = block->GetBasePtr();
        record.dataBlock = block.get();
        record.size = static_cast<uint32_t>(content.size());
        record.rtpTimestamp = rtpTimestamp;
        // Stamped when the record is built, so clock advances between building and sending count
        // as waiting time.
        record.captureTick = NowMs();
        record.marker = marker;
        record.resolution = resolution;
        record.did = did;
        // With a maximum of 3, the default DID 0 is a lower layer and DID 3 the top one; the sink
        // test depends on that difference.
        record.maxDid = 3;
    }
    CCmDataBlockPtr block;
    MediaDataRecord record;
};

// Keeps the entries in the order they are listed, which matters when two of them fall into one
// bandwidth slot and the later one stays.
StreamIdAssignment Assignment(std::initializer_list<StreamIdEntry> entries)
{
    StreamIdAssignment assignment;
    for (const StreamIdEntry& entry : entries)
        assignment.entries[assignment.entryCount++] = entry;
    return assignment;
}

// Leaves the VID fields at their defaults, so such an entry can name a stream by DID and
// resolution but not by VID. The test that matches by VID writes its entry out in full.
StreamIdEntry Entry(uint8_t did, uint32_t bandwidth, uint32_t resolution)
{
    return {.streamId = did, .bandwidth = bandwidth, .resolution = resolution, .codecType = CODEC_TYPE_H264};
}

// Notes what the channel hands over as sent media. The three vectors grow together, so one index
// describes one call, and the bytes are copied because the pointer is the caller's. The receive
// callbacks do nothing.
class CPacketSink : public IRTPRecvPacketSink {
public:
    void OnSentMediaData(uint32_t /*nowMs*/, PackageFormat format, const SentMediaInfo& info, const uint8_t* data,
                         uint32_t size) override
    {
        formats.push_back(format);
        dids.push_back(info.did);
        contents.emplace_back(data, data + size);
    }
    void OnRecvRTPPackage(qme::IQmeMediaPackage* /*package*/) override {}
    void OnRecvSRInfo(uint32_t /*ssrc*/, uint64_t /*ntpTime*/, uint32_t /*rtpTimestamp*/,
                      uint32_t /*clockRate*/) override
    {}
    std::vector<PackageFormat> formats;
    std::vector<uint8_t> dids;
    std::vector<Bytes> contents;
};

class VideoSendTest : public CVirtualClockTest {
protected:
    // The result says whether the record was accepted, not whether it was sent. Video leaves later
    // on the sending thread, so a test advances the clock before it looks at the wire.
    Result Send(OwnedRecord& owned) { return m_channel->SendMediaData(&owned.record); }
    CRTPChannelVideo& Video() { return static_cast<CRTPChannelVideo&>(*m_channel); }
    // Gives null when the outbound stream of that SSRC is missing or of another type, so callers
    // check the result before using it.
    std::shared_ptr<CVideoStream> StreamOf(uint32_t ssrc)
    {
        return std::dynamic_pointer_cast<CVideoStream>(m_channel->GetStream(ssrc, STREAM_OUT));
    }
    // Takes the captured packets and parses them in wire order. A packet that fails to parse is
    // reported but still returned, so the counts that tests check stay those of the wire.
    std::vector<CRTPPacket> Wire()
    {
        std::vector<CRTPPacket> packets;
        for (const auto& sent : m_session.TakeWire()) {
            CRTPPacket packet;
            const CCmMessageBlock view = CCmMessageBlock::View(sent.bytes);
            EXPECT_EQ(packet.Unpack(view), QRTP_ERR_NOERR);
            packets.push_back(std::move(packet));
        }
        return packets;
    }

    // Declared before the channel because members are destroyed in reverse order: the channel
    // handle goes while its session still exists.
    CFakeVideoSession m_session{QRTP_SESSION_VIDEO};
    CChannelHandle m_channel{m_session, kChannelId};
};

// The trace line proves that the first frame failed on the sending thread, and the timestamps
// prove that nothing of it was left over: a stale unit would show up as an extra packet or with
// timestamp 1000.
TEST_F(VideoSendTest, AFrameThatCannotBeCutLeavesNoUnitForTheNextFrame)
{
    m_channel->SetStreamId(Assignment({Entry(0, kStreamBandwidth, kNoResolution)}));
    // One NAL unit of two bytes is a whole frame that must leave in two fragments, which H.264 cannot cut.
    OwnedRecord tiny(Nal(2), 1000, true);
    OwnedRecord next(Nal(300), 4000, true);
    const CTraceCapture trace;
    EXPECT_EQ(Send(tiny), QRTP_ERR_NOERR); // video answers before the sending thread has the record
    EXPECT_EQ(Send(next), QRTP_ERR_NOERR);
    AdvanceMs(200);
    EXPECT_EQ(trace.Count("SendMediaDataByFrameUnit, invalid parameters, count=0"), 1U);
    const auto packets = Wire();
    ASSERT_EQ(packets.size(), 2U); // the 300-byte frame, in two FU-A fragments
    for (const CRTPPacket& packet : packets)
        EXPECT_EQ(packet.GetTimestamp(), 4000U);
    // The marker bit ends a frame, so of the two fragments just the last may carry it.
    EXPECT_FALSE(packets[0].HasMarker());
    EXPECT_TRUE(packets[1].HasMarker());
}

TEST_F(VideoSendTest, RecordsAreRefusedWithoutASchedulerAndTakenByASinkThatTakesTheTopLayer)
{
    CFakeVideoSession bare(QRTP_SESSION_VIDEO, /*withScheduler=*/false);
    CChannelHandle unpaced(bare, kChannelId);
    OwnedRecord record(Nal(100), 1000, true);
    // Without a scheduler the refusal comes back from the call itself, unlike the cutting failure
    // in the test above, which shows up in the trace alone.
    EXPECT_EQ(unpaced->SendMediaData(&record.record), QRTP_ERR_INVALID_PARAM);
    // A record without content is refused before the sending thread could copy or encrypt it.
    OwnedRecord empty(Nal(100), 1000, true);
    // The size stays 100, so it is the missing pointer that must cause the refusal.
    empty.record.data = nullptr;
    EXPECT_EQ(Send(empty), QRTP_ERR_INVALID_PARAM);

    CPacketSink sink;
    // With these flags the record whose DID equals its maximum goes to the sink instead of the
    // wire, while lower layers are still cut and paced.
    m_channel->SetRecvPacketSink(&sink, /*sinkTakesPackets=*/true, /*noPacketCopies=*/true);
    m_channel->SetStreamId(Assignment({Entry(0, kStreamBandwidth, kNoResolution)}));
    OwnedRecord top(Nal(100), 1000, true, kNoResolution, 3);
    top.record.maxDid = 3;
    OwnedRecord lower(Nal(100), 1000, true, kNoResolution, 0);
    EXPECT_EQ(Send(top), QRTP_ERR_NOERR);
    EXPECT_EQ(Send(lower), QRTP_ERR_NOERR);
    AdvanceMs(200);
    ASSERT_EQ(sink.contents.size(), 1U);
    EXPECT_EQ(sink.formats[0], PACKAGE_FORMAT_ENCODED_VIDEO);
    EXPECT_EQ(sink.dids[0], 3);
    // The sink gets the whole unit, header byte included, not the fragments that would go on the
    // wire.
    EXPECT_EQ(sink.contents[0], Nal(100));
    // Only the lower layer left: one frame of one unit, in two fragments.
    EXPECT_EQ(Wire().size(), 2U);
}

// Builds one stream per resolution, then applies an empty assignment, then one that names just
// 720p, and last adds a stream, to see which state each step changes and which it leaves.
TEST_F(VideoSendTest, AssignmentsSetIdsAndBandwidthsAndMarkTheStreamsThatNoEntryNames)
{
    m_session.Context().GetOutboundConfig().SetCleanOverlappedStreams(false);
    OwnedRecord high(Nal(100), 1000, true, k720p, 1);
    OwnedRecord low(Nal(100), 1000, true, k360p, 2);
    EXPECT_EQ(Send(high), QRTP_ERR_NOERR);
    EXPECT_EQ(Send(low), QRTP_ERR_NOERR);
    AdvanceMs(50);
    ASSERT_EQ(Video().GetSendingStreamCount(), 2U);
    std::vector<std::shared_ptr<CVideoStream>> streams;
    // Each frame leaves in several packets, so a stream is added at its first packet and skipped
    // at the later ones.
    for (const auto& packet : Wire())
        if (auto stream = StreamOf(packet.GetSSRC());
            stream && std::find(streams.begin(), streams.end(), stream) == streams.end())
            streams.push_back(stream);
    ASSERT_EQ(streams.size(), 2U);
    // The order on the wire is not relied on; the resolution decides which stream is which. Both
    // names are references into the vector, so it must not grow after this.
    const auto& stream720 = streams[0]->GetResolution() == k720p ? streams[0] : streams[1];
    const auto& stream360 = streams[0]->GetResolution() == k720p ? streams[1] : streams[0];
    const StreamResolutionKey key720{.word = k720p, .vids = {}};
    const StreamResolutionKey key360{.word = k360p, .vids = {}};
    CSmoothSendingScheduler& scheduler = *m_session.Scheduler();

    // No entry: both are superseded.
    m_channel->SetStreamId(Assignment({}));
    Settle();
    EXPECT_TRUE(scheduler.IsResolutionOverlapped(key720));
    EXPECT_TRUE(scheduler.IsResolutionOverlapped(key360));

    // An entry for 720p and DID 0 gives that stream its id and bandwidth, clears its mark and makes it the FEC
    // probing stream; 1 and 17 share a bandwidth slot, the later entry's stays.
    m_channel->SetStreamId(
        Assignment({Entry(0, 90000, k720p), Entry(1, 11111, kNoResolution), Entry(17, 22222, kNoResolution)}));
    Settle();
    // The record had brought DID 1; the entry matches by resolution and replaces it with 0.
    EXPECT_EQ(stream720->GetStreamId(), 0);
    // 90000 / 0.9 = 100000.
    EXPECT_EQ(stream720->GetStoredBandwidth(), 100000U); // the stream's share is 0.9 of what it paces
    EXPECT_FALSE(scheduler.IsResolutionOverlapped(key720));
    EXPECT_TRUE(scheduler.IsResolutionOverlapped(key360));
    EXPECT_EQ(m_session.Context().GetOutboundConfig().GetFecBandwidthProbingContext()->GetSsrc(), stream720->GetSSRC());
    // No entry names 360p, so this stream keeps DID 2 from its record even though it is marked as
    // overlapped.
    EXPECT_EQ(stream360->GetStreamId(), 2);
    EXPECT_EQ(Video().GetAssignedBandwidth(1), 22222U);
    EXPECT_EQ(Video().GetAssignedBandwidth(17), 22222U);

    // A stream built later for DID 1 starts with the slot's bandwidth.
    OwnedRecord layer1(Nal(100), 4000, true, MakeResolution(320, 180), 1);
    EXPECT_EQ(Send(layer1), QRTP_ERR_NOERR);
    AdvanceMs(50);
    std::shared_ptr<CVideoStream> stream180;
    // The wire was emptied above, so these packets all belong to the new record and it does not
    // matter that the last one decides.
    for (const auto& packet : Wire())
        stream180 = StreamOf(packet.GetSSRC());
    ASSERT_TRUE(stream180);
    // 22222 / 0.9 is about 24691.1, and the cast drops the fraction, giving 24691.
    EXPECT_EQ(stream180->GetStoredBandwidth(), static_cast<uint32_t>(22222 / 0.9F));
}

// A stream goes when the stream count is above the active VIDs plus 4, its VID is not active and
// it has sent nothing for two collections. Each step below changes one of these conditions.
TEST_F(VideoSendTest, StreamsOutsideTheActiveVidsGoAtTheSecondCollectionWithoutMedia)
{
    m_channel->SetStreamId(Assignment({Entry(0, kStreamBandwidth, kNoResolution)}));
    // Six streams keyed by their VIDs 10 to 15.
    std::vector<uint8_t> vids(6);
    for (uint8_t i = 0; i < 6; ++i) {
        vids[i] = static_cast<uint8_t>(10 + i);
        OwnedRecord record(Nal(50), 1000, true);
        record.record.vidArray = &vids[i];
        record.record.vidCount = 1;
        EXPECT_EQ(Send(record), QRTP_ERR_NOERR);
    }
    AdvanceMs(50);
    ASSERT_EQ(Video().GetSendingStreamCount(), 6U);

    // A named variable, since the record needs the address of a VID that stays valid while the
    // record is in use.
    const uint8_t kept = 10;
    // One round: set the active VIDs, send one record of VID 10 and let the sending thread handle
    // it. The record gives stream 10 media in every round, while the other five stay silent.
    const auto collectAfterSending = [&](std::vector<uint8_t> activeVids) {
        m_channel->UpdateSendingVids(activeVids.data(), static_cast<uint8_t>(activeVids.size()));
        OwnedRecord record(Nal(50), 2000, true);
        record.record.vidArray = &kept;
        record.record.vidCount = 1;
        EXPECT_EQ(Send(record), QRTP_ERR_NOERR);
        AdvanceMs(50);
    };
    // Six streams are not above two active VIDs and 4: nothing is collected.
    collectAfterSending({10, 11});
    EXPECT_EQ(Video().GetSendingStreamCount(), 6U);
    // Above one active VID and 4: streams 11 to 15 are counted once and stay.
    collectAfterSending({10});
    EXPECT_EQ(Video().GetSendingStreamCount(), 6U);
    // Stream 10 keeps sending; the five others go at the second collection without media.
    collectAfterSending({10});
    EXPECT_EQ(Video().GetSendingStreamCount(), 1U);
}

TEST_F(VideoSendTest, FrameCountersAdvanceAndRestartBelow255)
{
    // Sent just to have the channel build a stream whose counter can be examined.
    OwnedRecord record(Nal(100), 1000, true);
    m_channel->SetStreamId(Assignment({Entry(0, kStreamBandwidth, kNoResolution)}));
    EXPECT_EQ(Send(record), QRTP_ERR_NOERR);
    AdvanceMs(50);
    const auto packets = Wire();
    ASSERT_FALSE(packets.empty());
    const auto stream = StreamOf(packets.front().GetSSRC());
    ASSERT_TRUE(stream);
    const uint8_t restarted = stream->NextFrameCounter(); // from 0xFFFF
    EXPECT_LT(restarted, 255);
    // The restart is drawn at random; set a value that it is not.
    const uint16_t other = restarted == 10 ? 20 : 10;
    EXPECT_TRUE(stream->SetFrameCounter(other));
    EXPECT_FALSE(stream->SetFrameCounter(other));
    // The counter is advanced before it is returned: after 10 comes 11, after 20 comes 21.
    EXPECT_EQ(stream->NextFrameCounter(), other + 1);
}

// First fills pooled blocks with the bytes of a long frame, then makes one unit fail between two
// good sends. If the failed unit were queued anyway, a reused block could carry the old bytes to
// the wire.
TEST_F(VideoSendTest, AUnitWhosePayloadCannotBeSetIsDroppedAndSendsNoOldBytes)
{
    m_channel->SetStreamId(Assignment({Entry(0, kStreamBandwidth, kNoResolution)}));
    // A frame cut into fragments whose blocks go back to the pool, bytes and all.
    OwnedRecord cut(Nal(3000), 1000, true);
    EXPECT_EQ(Send(cut), QRTP_ERR_NOERR);
    AdvanceMs(200);
    const auto first = Wire();
    ASSERT_GE(first.size(), 3U);
    const auto stream = StreamOf(first.front().GetSSRC());
    ASSERT_TRUE(stream);

    // A unit whose content runs past its block, then the unit that ends the frame.
    OwnedRecord overrun(Nal(10), 4000, false);
    // Claims 100 bytes over a block of 10, which makes the copy into the unit fail.
    overrun.record.size = 100;
    OwnedRecord last(Nal(100), 4000, true);
    const CTraceCapture trace;
    // Called on the stream itself, because the channel would answer before the sending thread met
    // the error and the result could not be checked.
    EXPECT_NE(stream->SendMediaDataByFrameUnit(overrun.record, 1, nullptr), QRTP_ERR_NOERR);
    EXPECT_EQ(stream->SendMediaDataByFrameUnit(last.record, 1, nullptr), QRTP_ERR_NOERR);
    AdvanceMs(200);
    EXPECT_EQ(trace.Count("SendMediaDataByFrameUnit: Failed to copy data into CFragementUnit!!! err: "), 1U);
    const auto wire = m_session.TakeWire();
    // One packet: the failed unit gives none, and the good unit leaves whole.
    ASSERT_EQ(wire.size(), 1U);
    CRTPPacket packet;
    const CCmMessageBlock view = CCmMessageBlock::View(wire[0].bytes);
    ASSERT_EQ(packet.Unpack(view), QRTP_ERR_NOERR);
    EXPECT_EQ(packet.GetTimestamp(), 4000U);
    EXPECT_TRUE(packet.HasMarker());
    // Comparing the full payload rules out bytes of the 3000-byte frame and of the failed unit
    // alike.
    EXPECT_EQ(Bytes(packet.GetPayloadData(), packet.GetPayloadData() + packet.GetPayloadLength()), Nal(100));
}

// Two records of different resolutions share one stream. Its resolution must follow the records as
// they arrive and must not swing back while the packets of the 720p frame are leaving.
TEST_F(VideoSendTest, ASharedStreamKeepsTheResolutionOfItsLastRecordWhilePacketsOfEarlierFramesLeave)
{
    m_session.Context().GetOutboundConfig().EnableSharedSendStream(true);
    m_channel->SetStreamId(Assignment({Entry(0, kStreamBandwidth, k720p), Entry(1, kStreamBandwidth, k360p)}));
    OwnedRecord high(Nal(100), 1000, true, k720p, 0);
    OwnedRecord low(Nal(100), 1000, true, k360p, 1);
    const CTraceCapture trace;
    // Both records reach the one stream before pacing lets the first packet go.
    EXPECT_EQ(Send(high), QRTP_ERR_NOERR);
    EXPECT_EQ(Send(low), QRTP_ERR_NOERR);
    AdvanceMs(100);
    const auto packets = Wire();
    ASSERT_EQ(packets.size(), 4U); // two frames of one unit, each in two fragments
    ASSERT_EQ(Video().GetSendingStreamCount(), 1U);
    const auto stream = StreamOf(packets.front().GetSSRC());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->GetResolution(), k360p);
    // One line for each record. Setting the resolution again as packets leave would add more.
    EXPECT_EQ(trace.Count("::SetResolution, res="), 2U);

    // Every packet is counted under the stream's key, which both DIDs now name.
    std::array<LocalVidStatsRecord, 4> records{};
    // Carries the room in the array into the call, 4 here, and the number of records filled in
    // back out.
    uint32_t count = records.size();
    ASSERT_EQ(m_channel->GetLocalStatistics(records.data(), &count, /*byDid=*/false), QRTP_ERR_NOERR);
    ASSERT_EQ(count, 2U);
    // Each of the two records shows all 4 packets, not 2 each, because both DIDs lead to the same
    // stream's counters.
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(records[i].packetsSent, 4U) << i;
}

// The target bit rate is what the host assigned the stream, as the stream keeps it for its own pacer: none before an
// assignment, though the stream is paced all the same.
TEST_F(VideoSendTest, TheTargetBitRateIsTheAssignedBandwidth)
{
    // Asks for the statistics anew at each call, so the same lambda serves before and after the
    // assignment. The count is set again each time because the call overwrites it.
    const auto targetBitRate = [this] {
        std::array<LocalVidStatsRecord, 2> records{};
        uint32_t count = records.size();
        EXPECT_EQ(m_channel->GetLocalStatistics(records.data(), &count, /*byDid=*/false), QRTP_ERR_NOERR);
        EXPECT_EQ(count, 1U);
        return records[0].targetBitRate;
    };
    OwnedRecord first(Nal(100), 1000, true);
    EXPECT_EQ(Send(first), QRTP_ERR_NOERR);
    AdvanceMs(100);
    ASSERT_FALSE(Wire().empty());
    EXPECT_EQ(targetBitRate(), 0U);

    m_channel->SetStreamId(Assignment({Entry(0, kStreamBandwidth, kNoResolution)}));
    // 1000000 bytes a second over the stream's share of 0.9, in bits.
    EXPECT_EQ(targetBitRate(), 8'888'888U);
}

TEST_F(VideoSendTest, TheStreamIdLinesCarryTheStreamsKeyAndNoAddress)
{
    OwnedRecord record(Nal(100), 1000, true, k720p, 2);
    // Set up before the send because the first two of the expected lines are written while the
    // stream is built and sends.
    const CTraceCapture trace(kTraceDetail);
    EXPECT_EQ(Send(record), QRTP_ERR_NOERR);
    AdvanceMs(50);
    // Names the same resolution with another DID, so it reaches the existing stream and changes
    // its id from 2 to 3.
    m_channel->SetStreamId(Assignment({Entry(3, kStreamBandwidth, k720p)}));
    Settle();
    const auto packets = Wire();
    ASSERT_FALSE(packets.empty());
    const auto stream = StreamOf(packets.front().GetSSRC());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->GetStreamId(), 3U);
    // The record's DID when the stream is built and when it sends, then the assignment's.
    const auto lines = trace.Texts("SetStreamId, id=");
    ASSERT_EQ(lines.size(), 3U);
    // The first two lines must end in 2 and the last in 3. Comparing whole lines means that
    // nothing besides the key and the id may appear.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], stream->GetObjectKey() + "::SetStreamId, id=" + (i + 1 < lines.size() ? "2" : "3"));
}

TEST_F(VideoSendTest, ARecordAndAnEntryWithoutAResolutionAreKeyedByTheirVids)
{
    // The host sets no resolution anywhere: the streams are told apart by their first VIDs.
    const uint8_t vids[] = {10, 11};
    std::vector<std::unique_ptr<OwnedRecord>> records;
    // Taken by reference on purpose: the record keeps the address of `vid`, which must be that of
    // the array element and not of a loop copy that ends with the round.
    for (const uint8_t& vid : vids) {
        records.push_back(std::make_unique<OwnedRecord>(Nal(100), 1000, true));
        MediaDataRecord& record = records.back()->record;
        // Puts back the default of a fresh record in place of the kNoResolution that OwnedRecord
        // sets, to act like a host that never touches the field.
        record.resolution = MediaDataRecord{}.resolution;
        record.vidArray = &vid;
        record.vidCount = 1;
        EXPECT_EQ(Send(*records.back()), QRTP_ERR_NOERR);
    }
    AdvanceMs(50);
    ASSERT_EQ(Video().GetSendingStreamCount(), 2U);
    std::map<uint8_t, std::shared_ptr<CVideoStream>> byVid;
    for (const auto& packet : Wire())
        if (auto stream = StreamOf(packet.GetSSRC()); stream && !stream->GetVidList().empty())
            byVid[stream->GetVidList().front()] = stream;
    ASSERT_EQ(byVid.size(), 2U);

    // Leaves out the resolution too, so the VID 10 is all that can tie this entry to a stream.
    const StreamIdEntry entry{
        .streamId = 0, .bandwidth = 90000, .vidCount = 1, .vids = &vids[0], .codecType = CODEC_TYPE_H264};
    m_channel->SetStreamId(Assignment({entry}));
    Settle();
    EXPECT_EQ(byVid[vids[0]]->GetStoredBandwidth(), 100000U);
    // VID 11 has no entry, so its stream stays at 0, as before any assignment.
    EXPECT_EQ(byVid[vids[1]]->GetStoredBandwidth(), 0U);
}

/// A video session that builds no stream; it notes the SSRCs that the channel offered it.
class CRefusingVideoSession : public CFakeVideoSession {
public:
    CRefusingVideoSession() : CFakeVideoSession(QRTP_SESSION_VIDEO) {}
    // Refuses both directions but notes just the outbound SSRCs, since those are the ones the
    // channel generates and has to give back.
    std::shared_ptr<CRTPStream> BuildStream(uint32_t ssrc, uint32_t /*clockRate*/, StreamDirection direction) override
    {
        if (direction == STREAM_OUT)
            offered.push_back(ssrc);
        return nullptr;
    }
    std::vector<uint32_t> offered; ///< Written on the sending thread, read after waiting for it.
};

TEST(VideoSendingStreams, TheSsrcOfAStreamThatCannotBeBuiltIsGivenBack)
{
    const CVirtualTime time;
    CRefusingVideoSession session;
    CChannelHandle channel(session, kChannelId);
    OwnedRecord record(Nal(100), 1000, true);
    // The second send must try again after the first failure, which gives two offered SSRCs. The
    // results are ignored because the failure happens on the sending thread.
    for (int i = 0; i < 2; ++i)
        (void)channel->SendMediaData(&record.record);
    // Has to come before `offered` is read: that thread writes it without a lock.
    session.WaitForSendingThread();
    ASSERT_EQ(session.offered.size(), 2U);
    EXPECT_TRUE(session.TakeWire().empty());
    for (const uint32_t ssrc : session.offered) {
        // Registering succeeds just when the SSRC is not taken, which shows that the channel
        // released it. It is removed again so that the shared registry keeps nothing from this
        // test.
        EXPECT_TRUE(RegisterGeneratedSSRC(ssrc)) << ssrc; // free again
        RemoveSSRC(ssrc);
    }
}

// Up to a payload of 200 the whole size is the budget; above it 60 bytes are held back. So 200
// gives 200, 201 gives 141 and 1140 gives 1080.
TEST(VideoStreamBudget, FollowsTheMaximumPayloadSize)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    CVideoStream stream(session, 1234, CFakeVideoSession::kVideoClockRate, STREAM_OUT);
    for (const uint16_t payload : {200, 201, 1140}) {
        COutboundConfig& outbound = session.Context().GetOutboundConfig();
        // The setter takes the packet size, so the current difference between packet and payload
        // size is added to the payload wanted. The assertion after it confirms that the difference
        // did not change.
        outbound.SetMaxPacketSize(
            static_cast<uint16_t>(payload + (outbound.GetMaxPacketSize() - outbound.GetMaxPayloadSize())));
        ASSERT_EQ(outbound.GetMaxPayloadSize(), payload);
        EXPECT_EQ(stream.PayloadBudget(), payload > 200 ? payload - 60U : payload) << payload;
    }
}

TEST(VideoStreamBandwidth, TheStreamsShareOfTheLargestBandwidthSaturates)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    CVideoStream stream(session, 1234, CFakeVideoSession::kVideoClockRate, STREAM_OUT);
    // The stream keeps its bandwidth over 0.9, which above about 3.87e9 no longer fits 32 bits.
    stream.UpdateBandwidth(90000);
    EXPECT_EQ(stream.GetStoredBandwidth(), 100000U);
    // 4294967295 / 0.9 is about 4.77e9, too large for 32 bits, so the value must stop at the
    // maximum instead of wrapping to a small one.
    stream.UpdateBandwidth(UINT32_MAX);
    EXPECT_EQ(stream.GetStoredBandwidth(), UINT32_MAX);
}

TEST(VideoStreamBudget, AnAV1RecordWithoutRoomForAPayloadIsRefused)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    COutboundConfig& outbound = session.Context().GetOutboundConfig();
    // Leaves a payload of a single byte. An AV1 RTP payload starts with a one-byte aggregation
    // header, so no room remains for content.
    outbound.SetMaxPacketSize(static_cast<uint16_t>(1 + outbound.GetMaxPacketSize() - outbound.GetMaxPayloadSize()));
    CVideoStream stream(session, 1234, CFakeVideoSession::kVideoClockRate, STREAM_OUT);
    ASSERT_EQ(stream.PayloadBudget(), 1U);
    OwnedRecord obu(CountingBytes(100), 1000, true);
    obu.record.codecType = CODEC_TYPE_AV1;
    obu.record.obuFlags = OBU_FLAG_END_OF_PACKET | OBU_FLAG_MARKER;
    EXPECT_EQ(stream.SendMediaData(obu.record), QRTP_ERR_INVALID_PARAM);
    // The budget is still 1, yet the error changes, so the packetization mode is checked before
    // the room for a payload.
    outbound.SetPacketizationMode(0);
    EXPECT_EQ(stream.SendMediaData(obu.record), QRTP_ERR_NOT_SUPPORTED);
}

TEST(VideoStreamTraces, AnAV1KeyFrameIsTracedOnceIn100Records)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    session.Context().GetOutboundConfig().SetPacketizationMode(0);
    CVideoStream stream(session, 1234, CFakeVideoSession::kVideoClockRate, STREAM_OUT);
    OwnedRecord obu(CountingBytes(100), 1000, true);
    obu.record.codecType = CODEC_TYPE_AV1;
    obu.record.keyFrame = 1;
    const CTraceCapture trace;
    // Two lines in 150 calls fit a line at the 1st and at the 101st record. Every call fails, so
    // the throttling has to count records that are refused as well.
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(stream.SendMediaData(obu.record), QRTP_ERR_NOT_SUPPORTED); // traced before the mode is checked
    EXPECT_EQ(trace.Count("SendMediaData: AV1, IDR, timestamp=1000, size=100"), 2U);
}

TEST(VideoHeaderExtensions, TheTransmissionOffsetOfALongWaitHoldsPast32Bits)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    constexpr uint8_t kOffsetId = 2;
    ASSERT_EQ(
        session.Context().GetOutboundConfig().RegisterRTPExtensionId("urn:ietf:params:rtp-hdrext:toffset", kOffsetId),
        QRTP_ERR_NOERR);
    CVideoStream stream(session, 1234, CFakeVideoSession::kVideoClockRate, STREAM_OUT);
    // 60 s at 90 kHz is 5.4 million units; the product in 32 bits would wrap beyond 47.7 s.
    for (const uint32_t waitedMs : {100U, 60000U}) {
        OutputFrameInfo frame;
        frame.clockRate = CFakeVideoSession::kVideoClockRate;
        // Makes the frame look as if it had waited that long, without moving the clock.
        frame.captureTick = NowMs() - waitedMs;
        CRTPPacket packet;
        uint16_t twcc = 0;
        stream.BuildRTPHeaderExtensions(packet, CRTPPacketMetaInfo{}, frame, NowMs(), twcc);
        const uint8_t* data = nullptr;
        uint8_t length = 0;
        ASSERT_EQ(packet.GetExtensionElement(kOffsetId, data, length), QRTP_ERR_NOERR);
        int32_t offset = 0;
        ASSERT_EQ(RTPHeaderExtTOffsetParser(RTPEXT_TOffset, &offset, data, length), QRTP_ERR_NOERR);
        EXPECT_EQ(offset, static_cast<int32_t>(waitedMs * 90)) << waitedMs;
    }
}

TEST(VideoReceiveGap, TheFecBlockSizeSetsTheReorderGapUpToTheConfiguredOne)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    CVideoStream stream(session, 1234, CFakeVideoSession::kVideoClockRate, STREAM_IN);
    // The expected 65 below rests on the default configuration, so that is confirmed first.
    ASSERT_EQ(stream.GetConfiguredOutOfOrderGap(), CVideoStream::kDefaultOutOfOrderGap);
    const CTraceCapture trace;
    // The parameters 20 and 10 stay below the configured gap and give 11; 120 and 100 run into it
    // and are held at 65.
    stream.OnFECParameterChanged(20, 10);
    stream.OnFECParameterChanged(120, 100);
    EXPECT_EQ(trace.Count("setMaxOutOfOrderGap: 11,"), 1U);
    EXPECT_EQ(trace.Count("setMaxOutOfOrderGap: 65,"), 1U);
}

// Switches back and forth and compares controller pointers: the same pointer after a return means
// that the controller was kept, not built again.
TEST(ScreenSharePipeline, SwitchingBuildsTheVideoControllerOnceAndReusesBoth)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_SCREEN_SHARE);
    CASStream stream(session, 4321, CFakeVideoSession::kVideoClockRate, STREAM_OUT);
    stream.SetSendBufferMode(1);
    const auto shareController = stream.GetSendingControl();
    ASSERT_TRUE(shareController);
    EXPECT_TRUE(stream.ReusesRefusedNumbers());

    // Starts after the screen-share controller exists, so the creations counted are those that
    // switching causes.
    const CTraceCapture trace;
    stream.SharingOverVideoPipelineChanged(true);
    const auto videoController = stream.GetSendingControl();
    ASSERT_TRUE(videoController);
    EXPECT_NE(videoController, shareController);
    EXPECT_EQ(trace.Count("CreateSendController: transportType="), 1U);

    stream.SharingOverVideoPipelineChanged(false);
    EXPECT_EQ(stream.GetSendingControl(), shareController);
    // Repeats the current state. It is traced like the others, which makes four lines in all, but
    // it must not change or build a controller.
    stream.SharingOverVideoPipelineChanged(false);
    stream.SharingOverVideoPipelineChanged(true);
    EXPECT_EQ(stream.GetSendingControl(), videoController);
    EXPECT_EQ(trace.Count("CreateSendController: transportType="), 1U);
    EXPECT_EQ(trace.Count("CASStream::SharingOverVideoPipelineChanged old="), 4U);
    // The mode set at the start has to survive all the switches.
    EXPECT_EQ(stream.GetSendBufferMode(), 1);
}

// One thread flips the setting without pause while the other builds 200 streams. If a constructor
// read the setting twice, the readings could differ and the stream could look for a controller it
// had not built.
TEST(ScreenSharePipeline, AStreamBuiltWhileTheSwitchFlipsHasTheControllerItsFlagNames)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_SCREEN_SHARE);
    COutboundConfig& outbound = session.Context().GetOutboundConfig();
    std::atomic<bool> done{false};
    std::thread flipping([&] {
        for (bool on = true; !done.load(); on = !on)
            outbound.SetSharingOverVideoPipeline(on);
    });
    constexpr uint32_t kStreams = 200;
    // Counted and checked after the join, so the test body never leaves while the flipping thread
    // is running; destroying a joinable std::thread ends the program.
    uint32_t withoutController = 0;
    for (uint32_t i = 0; i < kStreams; ++i) {
        CASStream stream(session, 5000 + i, CFakeVideoSession::kVideoClockRate, STREAM_OUT);
        if (!stream.GetSendingControl())
            ++withoutController;
    }
    done.store(true);
    flipping.join();
    EXPECT_EQ(withoutController, 0U);
}

TEST(ScreenSharePipeline, FramesQueuedInTheOldControllerGoAtTheSwitch)
{
    const CVirtualTime time;
    CFakeVideoSession session(QRTP_SESSION_SCREEN_SHARE);
    CChannelHandle channel(session, kChannelId);
    // Slow pacing: most frames wait in the screen-share controller.
    channel->SetStreamId(Assignment({Entry(0, 60000, kNoResolution)}));
    std::vector<std::unique_ptr<OwnedRecord>> records;
    for (uint32_t f = 0; f < 10; ++f) {
        // Ten frames make 40000 bytes, which need more than half a second at this rate. After the
        // 100 ms below, part of them has left and the rest is still queued.
        records.push_back(std::make_unique<OwnedRecord>(Nal(4000), 1000 + f * 3000, true));
        EXPECT_EQ(channel->SendMediaData(&records.back()->record), QRTP_ERR_NOERR);
    }
    CVirtualTime::AdvanceMs(100);
    // Shows that sending had begun, and empties the wire so that the last check sees just what
    // leaves after the switch.
    EXPECT_FALSE(session.TakeWire().empty());
    channel->SharingOverVideoPipelineChanged(true);
    // The switch must have taken effect on the sending thread before the clock moves, or pacing
    // could still release old frames.
    session.WaitForSendingThread();
    // Far longer than the remaining frames would need, so an empty wire means that they were
    // dropped and not merely delayed.
    CVirtualTime::AdvanceMs(5000);
    EXPECT_TRUE(session.TakeWire().empty());
}

TEST(VideoReceiveTiming, TheLineGivesTheCaptureTimesOwnOffset)
{
    const CVirtualTime time;
    constexpr uint8_t kAbsCaptureId = 6;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    // The receiver must know the extension under the same id that the packet uses below, or it
    // could not tell which element holds the capture time.
    session.Context().GetInboundConfig().GetHeaderExtManager().RegisterExt(RTPEXT_AbsCaptureTime, kAbsCaptureId);
    CChannelHandle channel(session, kChannelId);
    // The offset 123 is easy to recognise in the trace line and differs from the 10 ms of age.
    const RTPHeaderExtAbsCaptureTimeInfo capture{NowMs() - 10U, 123};
    uint8_t element[16];
    // Holds the room in the buffer before the call and the length of the element after it.
    uint8_t length = sizeof(element);
    ASSERT_EQ(RTPHeaderExtAbsCaptureTimeBuilder(RTPEXT_AbsCaptureTime, &capture, element, &length), QRTP_ERR_NOERR);
    CRTPPacket packet;
    packet.SetSSRC(0x5555);
    packet.SetSequenceNumber(1);
    packet.SetPayloadType(CFakeVideoSession::kH264PayloadType);
    packet.SetTimestamp(3000);
    ASSERT_EQ(packet.AddExtensionElement(kAbsCaptureId, element, length), QRTP_ERR_NOERR);
    const Bytes payload = Nal(100);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    CCmMessageBlock block;
    ASSERT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    const Bytes bytes(block.Bytes().begin(), block.Bytes().end());
    const CTraceCapture trace;
    EXPECT_EQ(channel->ReceiveRTPData(bytes.data(), bytes.size(), false), QRTP_ERR_NOERR);
    EXPECT_EQ(trace.Count("video Calculate NTP delta, "), 1U);
    // No sender report was delivered, so the difference derived from one is 0 while the packet's
    // own offset is shown unchanged.
    EXPECT_EQ(trace.Count(", absCapInfo.offset = 123, recvSrDiffNtpMs = 0, isWebRTCAbscap = 0, "), 1U);
}

/// One H.264 NAL unit that is a whole frame, as a packet on the wire.
Bytes SingleNalPacket(uint32_t ssrc, uint16_t sequence, uint32_t rtpTimestamp)
{
    CRTPPacket packet;
    packet.SetSSRC(ssrc);
    packet.SetSequenceNumber(sequence);
    packet.SetPayloadType(CFakeVideoSession::kH264PayloadType);
    packet.SetTimestamp(rtpTimestamp);
    // Ends the frame with this packet, so the receiver can deliver it without waiting for another.
    packet.SetMarker(true);
    const Bytes payload = Nal(100);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    CCmMessageBlock block;
    // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile
    // in a function that returns one.
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    return {block.Bytes().begin(), block.Bytes().end()};
}

TEST(VideoReceiveSources, AFrameOfASupersededSsrcIsDroppedOnceTheNewOneHasDelivered)
{
    const CVirtualTime time;
    constexpr uint32_t kOld = 0x1111;
    constexpr uint32_t kNew = 0x2222;
    CFakeVideoSession session(QRTP_SESSION_VIDEO, false);
    CChannelHandle channel(session, kChannelId);
    CRecordingSink sink;
    channel->SetMediaDataSink(&sink);
    const auto deliver = [&](const Bytes& bytes) {
        EXPECT_EQ(channel->ReceiveRTPData(bytes.data(), bytes.size(), false), QRTP_ERR_NOERR);
    };
    deliver(SingleNalPacket(kOld, 10, 1000));
    deliver(SingleNalPacket(kOld, 12, 4000)); // waits for 11 in the reorder buffer
    deliver(SingleNalPacket(kNew, 500, 9000));
    // Packet 10 of the old source and packet 500 of the new one were delivered; packet 12 is still
    // held and not counted.
    ASSERT_EQ(sink.Count(), 2U);
    const CTraceCapture trace;
    CVirtualTime::AdvanceMs(6000); // the old source's held frame leaves the buffer and its frame manager
    EXPECT_EQ(sink.Count(), 2U);
    // 4369 is 0x1111, the old source. The line shows that its frame did come out of the buffer and
    // was then dropped, not that it is still waiting.
    EXPECT_EQ(trace.Count("CRTPChannel::OnRecvMediaData: received old media data, drop it, ssrc = 4369"), 1U);
    // The new source's next frame still arrives.
    deliver(SingleNalPacket(kNew, 501, 12000));
    EXPECT_EQ(sink.Count(), 3U);
}

/// A remote stream that packets reach through another channel of the session follows them, and back again.
TEST(VideoReceiveBinding, AStreamFollowsTheChannelItsPacketsComeThrough)
{
    const CVirtualTime time;
    CFakeVideoSession senderSession(QRTP_SESSION_VIDEO);
    CFakeVideoSession receiverSession(QRTP_SESSION_VIDEO, false);
    CChannelHandle sender(senderSession, kChannelId);
    CChannelHandle first(receiverSession, kChannelId + 1);
    CChannelHandle second(receiverSession, kChannelId + 2);
    std::vector<std::unique_ptr<OwnedRecord>> records;
    for (uint32_t f = 0; f < 3; ++f) {
        records.push_back(std::make_unique<OwnedRecord>(Nal(300), 1000 + f * 3000, true));
        EXPECT_EQ(sender->SendMediaData(&records.back()->record), QRTP_ERR_NOERR);
        CVirtualTime::AdvanceMs(40);
    }
    const auto wire = senderSession.TakeWire();
    // One packet for each delivery below. They are handed on in wire order, so no gap holds them
    // back.
    ASSERT_GE(wire.size(), 3U);
    CRTPPacket parsed;
    const CCmMessageBlock view = CCmMessageBlock::View(wire[0].bytes);
    // One packet is enough to learn the SSRC, since all three frames come from the same sending
    // stream.
    ASSERT_EQ(parsed.Unpack(view), QRTP_ERR_NOERR);

    const CChannelHandle* through[] = {&first, &second, &first};
    for (size_t i = 0; i < 3; ++i) {
        const CChannelHandle& channel = *through[i];
        EXPECT_EQ(channel->ReceiveRTPData(wire[i].bytes.data(), wire[i].bytes.size(), false), QRTP_ERR_NOERR);
        // Looked up in the session's map, not in a channel, because the stream has to be found
        // whichever channel it belongs to at the moment.
        const auto stream = receiverSession.Context().GetRemoteStreamMap().FindStreamAs<CVideoStream>(parsed.GetSSRC());
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->GetChannelId(), channel->GetChannelId()) << i;
        // The pointer is checked besides the id, so that both change together when the stream
        // moves.
        EXPECT_EQ(stream->GetChannel().get(), &*channel) << i;
    }
}

/// Releasing both ends while frames wait in pacing, packets wait behind a gap in the reorder buffer and its timer
/// runs, with the receive thread still delivering: nothing may run against a released channel or stream.
TEST(VideoRelease, IsCleanWithMediaQueuedAndTimersRunning)
{
    const CVirtualTime time;
    CFakeVideoSession senderSession(QRTP_SESSION_VIDEO);
    CFakeVideoSession receiverSession(QRTP_SESSION_VIDEO, false);
    // Held by pointer so that the test decides when each end is released and destroyed, while both
    // sessions live on.
    auto sender = std::make_unique<CChannelHandle>(senderSession, kChannelId);
    auto receiver = std::make_unique<CChannelHandle>(receiverSession, kChannelId + 1);
    CRecordingSink sink;
    (*receiver)->SetMediaDataSink(&sink);
    // Slow pacing: most frames stay queued.
    (*sender)->SetStreamId(Assignment({Entry(0, 60000, kNoResolution)}));
    std::vector<std::unique_ptr<OwnedRecord>> records;
    for (uint32_t f = 0; f < 20; ++f) {
        // 80000 bytes at this rate need more than a second, so after 200 ms most frames are still
        // waiting when the sender is released.
        records.push_back(std::make_unique<OwnedRecord>(Nal(4000), 1000 + f * 3000, true));
        EXPECT_EQ((*sender)->SendMediaData(&records.back()->record), QRTP_ERR_NOERR);
    }
    CVirtualTime::AdvanceMs(200);
    std::vector<Bytes> packets;
    for (auto& sent : senderSession.TakeWire())
        packets.push_back(std::move(sent.bytes));
    ASSERT_GT(packets.size(), 3U);
    // The first packet stays so that the receiver has a starting number; everything after the
    // missing second one then waits behind the gap.
    packets.erase(packets.begin() + 1); // a gap that holds the rest

    std::thread receiving([&] {
        for (const Bytes& packet : packets)
            (*receiver)->ReceiveRTPData(packet.data(), packet.size(), false);
    });
    CVirtualTime::AdvanceMs(20);
    sender->Release();
    (void)senderSession.TakeWire();
    // The thread uses `receiver` and `packets` by reference, so it must end before the receiver is
    // released.
    receiving.join();
    receiver->Release();
    // Gives leftover pacing and reorder timers time to fire. A timer that survived its owner would
    // act here.
    CVirtualTime::AdvanceMs(3000);
    // Comparing whole lists also checks that each channel was removed once and not twice.
    EXPECT_EQ(senderSession.removedChannels, std::vector<uint32_t>{kChannelId});
    EXPECT_EQ(receiverSession.removedChannels, std::vector<uint32_t>{kChannelId + 1});
    EXPECT_EQ(senderSession.userCount.load(), 0);
    // Nothing was sent after the release.
    EXPECT_TRUE(senderSession.TakeWire().empty());
    // Destruction comes after an explicit Release, so the handles must cope with having been
    // released already.
    receiver.reset();
    sender.reset();
}

} // namespace
} // namespace qrtp::test
