/*
 * Drives audio channels end to end over fake sessions. One channel turns media records into RTP
 * packets, the test takes those off the sending session's wire, may reorder, copy or rewrite them,
 * and hands them to a second channel, whose sink keeps the records that come out. The two sides
 * are never connected, so nothing arrives until a test delivers it, and time moves on a virtual
 * clock that the tests advance. Further tests cover the factory that picks a channel by session
 * type, the codec check of a video channel, and the stream table with its size limit and its rule
 * that streams end outside its mutex.
 */
#include "channel/rtp_channel_gamestate.h"
#include "channel/rtp_channel_video.h"
#include "channel/rtp_channel_voip.h"
#include "channel/rtp_stream_manager.h"
#include "fake_channel_session.h"
#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_decoders.h"
#include "qrtp/media_package.h"
#include "qrtp/rtp_packet.h"
#include "recovery/rtx_decoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

namespace qrtp::test {
namespace {

constexpr CodecType kOpus = CODEC_TYPE_AUDIO_FIRST;
constexpr uint8_t kOpusPayloadType = 111;
constexpr uint32_t kOpusClockRate = 48000;
constexpr uint8_t kEventPayloadType = 101;
// The two identifiers differ, so a CSRC of 7 in a received record can only have come from the
// sending side.
constexpr uint32_t kSenderChannelId = 7;
constexpr uint32_t kReceiverChannelId = 9;

/// The content of the n-th record: its length and bytes differ from those of its neighbours.
Bytes Payload(uint32_t n)
{
    // Lengths run from 20 to 56 bytes: n = 1 gives 21, n = 36 gives 56 and n = 37 starts again at
    // 20. The first byte moves by 31 from one n to the next, so mixed-up records show in content
    // as well as in length.
    Bytes bytes(20 + n % 37);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(n * 31 + i);
    return bytes;
}

// The record points into the payload and owns nothing, so the payload must stay alive until the
// record has been sent. This is why the tests keep it in a named variable instead of passing a
// temporary.
MediaDataRecord AudioRecord(const Bytes& payload, uint32_t rtpTimestamp, bool marker = false)
{
    MediaDataRecord record;
    record.type = MEDIA_TYPE_AUDIO;
    record.codecType = kOpus;
    record.data = payload.data();
    record.size = static_cast<uint32_t>(payload.size());
    record.rtpTimestamp = rtpTimestamp;
    // The capture time is the present tick, so a record has no age unless a test overwrites the
    // field, as the transmission offset test does.
    record.captureTick = NowMs();
    record.marker = marker;
    return record;
}

// The map hands out weak references, and some may belong to streams that have already ended.
// Counting the ones not expired gives the streams that still exist.
size_t LiveStreams(const CRTPStreamMap& map)
{
    std::vector<CRTPStreamMap::StreamRef> streams;
    map.GetStreams(streams);
    return static_cast<size_t>(
        std::count_if(streams.begin(), streams.end(), [](const auto& s) { return !s.expired(); }));
}

CRTPPacket Parse(const Bytes& bytes)
{
    CRTPPacket packet;
    const CCmMessageBlock view = CCmMessageBlock::View(bytes);
    // A function that returns a value cannot use the ASSERT macros, so a packet that fails to
    // unpack is reported here and the caller carries on with whatever was filled in.
    EXPECT_EQ(packet.Unpack(view), QRTP_ERR_NOERR);
    return packet;
}

/// An audio sender and receiver, each with its session and channel, joined by the test.
class AudioChannelTest : public CVirtualClockTest {
protected:
    AudioChannelTest()
    {
        // Both sessions get the same mapping of payload types. The receiver looks up the type of
        // an arriving packet in its own registration, so a codec known to the sender alone would
        // be refused there.
        for (CFakeChannelSession* session : {&m_senderSession, &m_receiverSession}) {
            session->RegisterCodec(kOpus, kOpusPayloadType, kOpusClockRate);
            session->RegisterCodec(CODEC_TYPE_TELEPHONE_EVENT, kEventPayloadType, 8000);
        }
        m_receiver->SetMediaDataSink(&m_sink);
    }

    /// Sends records n = first .. first + count - 1 and gives the packets that left.
    std::vector<Bytes> Send(uint32_t first, uint32_t count)
    {
        for (uint32_t n = first; n < first + count; ++n) {
            const Bytes payload = Payload(n);
            // A step of 960 ticks is 20 ms at 48 kHz, the same as the clock advance below, so RTP
            // time and the virtual clock run together. The marker is set on the first record of
            // each call: Send(1, 12) marks record 1 and no other.
            MediaDataRecord record = AudioRecord(payload, n * 960, n == first);
            EXPECT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
            AdvanceMs(20);
        }
        std::vector<Bytes> packets;
        // Taking the wire empties it, so the result holds what left since the last take. It need
        // not be one packet per record: with a telephone event queued, the event's packets come
        // out instead.
        for (auto& sent : m_senderSession.TakeWire())
            packets.push_back(std::move(sent.bytes));
        return packets;
    }

    // Delivery is synchronous: when the call returns, a record that the packet gave is already in
    // m_sink, so tests can check it without waiting.
    Result Deliver(const Bytes& packet) { return m_receiver->ReceiveRTPData(packet.data(), packet.size(), false); }

    // The channel handles are built from the sessions and must therefore be declared after them.
    // Members are destroyed in reverse order, so the channels are gone before their sessions.
    CFakeChannelSession m_senderSession{QRTP_SESSION_AUDIO};
    CFakeChannelSession m_receiverSession{QRTP_SESSION_AUDIO};
    CChannelHandle m_sender{m_senderSession, kSenderChannelId};
    CChannelHandle m_receiver{m_receiverSession, kReceiverChannelId};
    CRecordingSink m_sink;
};

TEST_F(AudioChannelTest, AudioArrivesUnchangedInArrivalOrderAndDuplicatesOnce)
{
    std::vector<Bytes> packets = Send(1, 12);
    ASSERT_EQ(packets.size(), 12U);
    // Reordered on the way, and the fourth packet arrives twice.
    std::swap(packets[5], packets[6]);
    // The copy goes to the end, so it arrives as the thirteenth packet, long after its original.
    // It must be recognised by its number and not merely by being next to its twin.
    packets.push_back(packets[3]);
    for (const Bytes& packet : packets)
        EXPECT_EQ(Deliver(packet), QRTP_ERR_NOERR);

    // Thirteen deliveries succeed but twelve records come out: a duplicate is dropped without an
    // error to the caller.
    ASSERT_EQ(m_sink.records.size(), 12U);
    const uint32_t ssrc = Parse(packets[0]).GetSSRC();
    for (size_t i = 0; i < m_sink.records.size(); ++i) {
        // Undoes the swap above: index 5 holds record 7, index 6 holds record 6, and elsewhere
        // index i holds record i + 1. The channel hands records on as they arrive and does not
        // sort them.
        const uint32_t n = static_cast<uint32_t>(i == 5 ? 7 : i == 6 ? 6 : i + 1);
        const auto& record = m_sink.records[i];
        SCOPED_TRACE(n);
        EXPECT_EQ(record.payload, Payload(n));
        EXPECT_EQ(record.rtpTimestamp, n * 960);
        EXPECT_EQ(record.ssrc, ssrc);
        EXPECT_EQ(record.type, MEDIA_TYPE_AUDIO);
        EXPECT_EQ(record.codecType, kOpus);
        EXPECT_EQ(record.marker, n == 1);
        // Every media packet carries the sending channel's CSI.
        EXPECT_EQ(record.csrcs, std::vector<uint32_t>{kSenderChannelId});
    }
    // Consecutive numbers from one random start.
    for (size_t i = 1; i < 12; ++i)
        EXPECT_EQ(static_cast<uint16_t>(m_sink.records[i].sequence - m_sink.records[0].sequence), i == 5   ? 6
                                                                                                  : i == 6 ? 5
                                                                                                           : i);
    // The duplicate is still accounted.
    EXPECT_EQ(m_receiverSession.received.size(), 13U);
}

TEST_F(AudioChannelTest, APacketTakesNothingFromTheOneBeforeIt)
{
    // The received packet objects are recycled: a packet with padding, an extension, two CSRCs and the marker, then
    // one of the same stream with none of them.
    constexpr uint32_t kSsrc = 0x12345678;
    // Builds the fixed 12-byte RTP header by hand in network byte order. The first byte holds the
    // version, the padding and extension flags and the CSRC count, the second the marker and the
    // payload type.
    const auto header = [](uint8_t first, uint8_t second, uint16_t seq, uint32_t timestamp) {
        return Bytes{first,
                     second,
                     static_cast<uint8_t>(seq >> 8),
                     static_cast<uint8_t>(seq),
                     static_cast<uint8_t>(timestamp >> 24),
                     static_cast<uint8_t>(timestamp >> 16),
                     static_cast<uint8_t>(timestamp >> 8),
                     static_cast<uint8_t>(timestamp),
                     static_cast<uint8_t>(kSsrc >> 24),
                     static_cast<uint8_t>(kSsrc >> 16),
                     static_cast<uint8_t>(kSsrc >> 8),
                     static_cast<uint8_t>(kSsrc)};
    };
    const Bytes firstPayload = Payload(1);
    const Bytes secondPayload = Payload(2);
    // 0xB2 is binary 10 1 1 0010: version 2, padding, extension and two CSRCs. The 0x80 in the
    // second byte is the marker.
    Bytes first = header(0xB2, 0x80 | kOpusPayloadType, 100, 960);
    // In header order: the CSRCs 0xAAAA and 0xBBBB, then a one-byte-header extension (0xBEDE) of
    // one 32-bit word. Its element 0x50 means id 5 with one byte of data, 0xAB, and two zero bytes
    // fill the word.
    first.insert(first.end(), {0, 0, 0xAA, 0xAA, 0, 0, 0xBB, 0xBB, 0xBE, 0xDE, 0, 1, 0x50, 0xAB, 0, 0});
    first.insert(first.end(), firstPayload.begin(), firstPayload.end());
    // The last byte of the padding counts the padding including itself, so these three bytes must
    // be cut off again for the payload to match.
    first.insert(first.end(), {0, 0, 3});
    // 0x80 is version 2 with no flag and no CSRC, so anything beyond the payload in its record
    // would be left over from the packet before.
    Bytes second = header(0x80, kOpusPayloadType, 101, 1920);
    second.insert(second.end(), secondPayload.begin(), secondPayload.end());

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Deliver(first), QRTP_ERR_NOERR);
        EXPECT_EQ(Deliver(second), QRTP_ERR_NOERR);
        // Byte 3 is the low byte of the sequence number. The rounds use 100 and 101, then 102 and
        // 103; unchanged numbers would make the second round duplicates and leave two records
        // instead of four.
        first[3] += 2;
        second[3] += 2;
    }
    ASSERT_EQ(m_sink.records.size(), 4U);
    for (size_t i = 0; i < m_sink.records.size(); i += 2) {
        EXPECT_EQ(m_sink.records[i].payload, firstPayload);
        EXPECT_TRUE(m_sink.records[i].marker);
        EXPECT_EQ(m_sink.records[i].csrcs, (std::vector<uint32_t>{0xAAAA, 0xBBBB}));
        const auto& plain = m_sink.records[i + 1];
        EXPECT_EQ(plain.payload, secondPayload);
        EXPECT_FALSE(plain.marker);
        EXPECT_TRUE(plain.csrcs.empty());
        EXPECT_EQ(plain.rtpTimestamp, 1920U);
        // Here i is 0 or 2, which gives the numbers 101 and 103.
        EXPECT_EQ(plain.sequence, static_cast<uint16_t>(101 + i));
    }
}

TEST_F(AudioChannelTest, AnOriginalThatARepairedCopyOvertookIsDropped)
{
    std::vector<Bytes> packets = Send(1, 3);
    ASSERT_EQ(packets.size(), 3U);
    EXPECT_EQ(Deliver(packets[0]), QRTP_ERR_NOERR);
    // The retransmitted copy of the second packet comes back through the session first.
    CCmMessageBlockPtr restored = CCmMessageBlock::CopyOf(packets[1]);
    EXPECT_EQ(m_receiver->HandleReceivedPacket(*restored, false, true, false), QRTP_ERR_NOERR);
    // The late original is accepted without an error yet gives no record. The sink must end with
    // three records, the second of them from the repaired copy.
    EXPECT_EQ(Deliver(packets[1]), QRTP_ERR_NOERR);
    EXPECT_EQ(Deliver(packets[2]), QRTP_ERR_NOERR);

    ASSERT_EQ(m_sink.records.size(), 3U);
    EXPECT_TRUE(m_sink.records[1].retransmitted);
    EXPECT_EQ(m_sink.records[1].payload, Payload(2));
    EXPECT_EQ(m_sink.records[2].payload, Payload(3));
}

TEST_F(AudioChannelTest, ARecordAsLargeAsTheLargestPayloadLeavesAndOneByteMoreIsRefused)
{
    // The limit is read from the sender's configuration, so the test stays right at the boundary
    // when that limit changes.
    const uint16_t maxPayload = m_senderSession.Context().GetOutboundConfig().GetMaxPayloadSize();
    const Bytes fits(maxPayload, 0x5A);
    MediaDataRecord record = AudioRecord(fits, 960);
    EXPECT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
    const Bytes tooLarge(maxPayload + 1U, 0x5A);
    // The record must be made anew, because it points at the bytes and holds their size.
    record = AudioRecord(tooLarge, 1920);
    EXPECT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_INVALID_PARAM);

    const auto wire = m_senderSession.TakeWire();
    ASSERT_EQ(wire.size(), 1U);
    EXPECT_EQ(Parse(wire[0].bytes).GetPayloadLength(), maxPayload);
    // Oversized records are counted, also when they are refused.
    EXPECT_EQ(m_senderSession.Context().GetIOStatistics().GetExtraCount(), 1U);
}

TEST_F(AudioChannelTest, RefusesWhatItCannotSendWithTheCheckThatFailed)
{
    // Each record below starts out valid and is spoiled in one field, so the result can be traced
    // to the check on that field.
    const Bytes payload = Payload(1);
    MediaDataRecord wrongType = AudioRecord(payload, 0);
    wrongType.type = MEDIA_TYPE_VIDEO;
    MediaDataRecord unknownCodec = AudioRecord(payload, 0);
    // The fixture registers no codec with this value, so the lookup of the codec fails while the
    // media type is still audio.
    unknownCodec.codecType = CODEC_TYPE_AUDIO_LAST;
    MediaDataRecord empty = AudioRecord(payload, 0);
    empty.size = 0;
    MediaDataRecord noContent = AudioRecord(payload, 0);
    noContent.data = nullptr;

    EXPECT_EQ(m_sender->CheckMediaData(nullptr), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_sender->CheckMediaData(&wrongType), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_sender->CheckMediaData(&unknownCodec), QRTP_ERR_UNKNOWN_CODEC_TYPE);
    EXPECT_EQ(m_sender->CheckMediaData(&noContent), QRTP_ERR_INVALID_PARAM);
    // The engine sees every refusal of the checks as an invalid record.
    EXPECT_EQ(m_sender->SendMediaData(&unknownCodec), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_sender->SendMediaData(&empty), QRTP_ERR_INVALID_PARAM);
    // Without codec information no stream is built.
    EXPECT_EQ(m_sender->TryToSendMediaData(unknownCodec), QRTP_ERR_WRONG_STATE);

    // Closing turns even a good record away. The check names the state, while SendMediaData again
    // answers with the invalid parameter code, so callers of it cannot tell a closed channel from
    // a bad record.
    m_sender->Close();
    MediaDataRecord fine = AudioRecord(payload, 0);
    EXPECT_EQ(m_sender->CheckMediaData(&fine), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(m_sender->SendMediaData(&fine), QRTP_ERR_INVALID_PARAM);
    EXPECT_TRUE(m_senderSession.TakeWire().empty());
    EXPECT_EQ(m_sender->GetChannelId(), kSenderChannelId);
}

TEST_F(AudioChannelTest, ANewCsiReachesTheSendingStreamAndAnInvalidOneIsRefused)
{
    // Sending first builds the stream. The later update then has to reach a stream that already
    // exists, and not just be picked up when one is made.
    Send(1, 1);
    EXPECT_EQ(m_sender->UpdateCSI(kInvalidCsi), QRTP_ERR_INVALID_PARAM);
    // The value in use from the start may be set again; this counts as success and not as an
    // invalid CSI.
    EXPECT_EQ(m_sender->UpdateCSI(kSenderChannelId), QRTP_ERR_NOERR);
    EXPECT_EQ(m_sender->UpdateCSI(0xABCD), QRTP_ERR_NOERR);
    const std::vector<Bytes> packets = Send(2, 1);
    ASSERT_EQ(packets.size(), 1U);
    const CRTPPacket packet = Parse(packets[0]);
    ASSERT_EQ(packet.GetCSRCCount(), 1U);
    EXPECT_EQ(packet.GetCSRC(0), 0xABCDU);
    // The channel identifier stays.
    EXPECT_EQ(m_sender->GetChannelId(), kSenderChannelId);
}

TEST_F(AudioChannelTest, TheTransmissionOffsetIsClampedTo32Bits)
{
    constexpr uint8_t kOffsetId = 4;
    // The sending side writes the element under this identifier. The receiving configuration
    // serves here only to decode the packet, and it must map the same identifier to the same
    // extension.
    m_senderSession.Context().GetOutboundConfig().GetHeaderExtManager().RegisterExt(RTPEXT_TOffset, kOffsetId);
    CRTPHeaderExtManager& received = m_receiverSession.Context().GetInboundConfig().GetHeaderExtManager();
    received.RegisterExt(RTPEXT_TOffset, kOffsetId);
    struct Case {
        int64_t captureFromNowMs;
        int32_t offset;
    };
    constexpr int32_t kLargestOffset = 0x7FFFFF; ///< Of the element's 24 bits.
    // 20 ms at 48 kHz; then a capture tick ahead of the clock, which the 32-bit difference makes very old.
    for (const Case& test : {Case{-20, 960}, Case{1000, kLargestOffset}}) {
        const Bytes payload = Payload(1);
        MediaDataRecord record = AudioRecord(payload, 960);
        // For -20 the packet is 20 ms old, and 20 * 48 = 960 ticks. For 1000 the age is -1000 ms,
        // which in unsigned 32 bits is 4294966296 ms; at 48 ticks per ms that is far above the
        // largest offset, so the element carries 0x7FFFFF.
        record.captureTick = static_cast<uint32_t>(NowMs() + test.captureFromNowMs);
        ASSERT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
        const auto wire = m_senderSession.TakeWire();
        ASSERT_EQ(wire.size(), 1U);
        int32_t offset = 0;
        ASSERT_TRUE(DecodeExtensionTimeOffset(received, Parse(wire[0].bytes), offset));
        EXPECT_EQ(offset, test.offset) << test.captureFromNowMs;
    }
}

TEST_F(AudioChannelTest, TheAudioLevelElementCarriesTheRecordsMarksAndNoVoiceAtSilenceWhenLeftUnset)
{
    constexpr uint8_t kLevelId = 3;
    m_senderSession.Context().GetOutboundConfig().GetHeaderExtManager().RegisterExt(RTPEXT_AudioLevel, kLevelId);
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*mark)(MediaDataRecord&);
        uint8_t element; ///< Voice in the top bit, the level in -dBov below it.
    };
    // Expected bytes are voice * 0x80 + level. Voice at 30 is 0x80 + 0x1E = 0x9E, and an unset
    // record gives 0x7F, which is no voice at level 127, the quietest. Level 0 is the loudest, so
    // "unset" and "no voice at 0" must not be confused.
    const Case cases[] = {
        // The marks share their bytes with the resolution word, which says "none" unless it is set.
        {"left unset", [](MediaDataRecord&) {}, 0x7F},
        {"voice at 30", [](MediaDataRecord& r) { r.audio.SetLevel(true, 30); }, 0x9E},
        {"no voice at 0", [](MediaDataRecord& r) { r.audio.SetLevel(false, 0); }, 0x00},
        {"voice at 127, set whole",
         [](MediaDataRecord& r) {
             r.audio = {0xFF, false};
         },
         0xFF},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes payload = Payload(1);
        MediaDataRecord record = AudioRecord(payload, 960);
        test.mark(record);
        ASSERT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
        const auto wire = m_senderSession.TakeWire();
        ASSERT_EQ(wire.size(), 1U);
        const uint8_t* element = nullptr;
        uint8_t length = 0;
        const CRTPPacket packet = Parse(wire[0].bytes);
        // The element is looked up by its registered identifier. Its length is checked before its
        // content is read, since the pointer is good for that many bytes.
        ASSERT_EQ(packet.GetExtensionElement(kLevelId, element, length), QRTP_ERR_NOERR);
        ASSERT_EQ(length, 1U);
        EXPECT_EQ(element[0], test.element);
    }
}

TEST_F(AudioChannelTest, TelephoneEventsTakeThePlaceOfAudioWithoutTheCsi)
{
    // Before any record there is no stream to queue on; the answer is 0 all the same.
    EXPECT_EQ(m_sender->SendTelephoneEvent(5, 100, 10), QRTP_ERR_NOERR);
    // The first record builds the sending stream, which gives the event a place to be queued.
    Send(1, 1);
    EXPECT_EQ(m_sender->SendTelephoneEvent(5, 100, 10), QRTP_ERR_NOERR);
    // The three records are accepted without an error, as Send checks, but what leaves are event
    // packets. The test asks for at least one and leaves their number open.
    const std::vector<Bytes> packets = Send(2, 3);
    ASSERT_FALSE(packets.empty());
    for (const Bytes& bytes : packets) {
        const CRTPPacket packet = Parse(bytes);
        EXPECT_EQ(packet.GetPayloadType(), kEventPayloadType);
        EXPECT_EQ(packet.GetCSRCCount(), 0U);
        // The payload of an RTP telephone event is four bytes, whatever the size of the audio
        // record it displaces.
        EXPECT_EQ(packet.GetPayloadLength(), 4U);
    }
    // Received events go no further than the channel.
    for (const Bytes& bytes : packets)
        EXPECT_EQ(Deliver(bytes), QRTP_ERR_NOERR);
    EXPECT_TRUE(m_sink.records.empty());
}

TEST_F(AudioChannelTest, ANewSsrcNeedsARegisteredPayloadTypeAndTwoSsrcsTakeTurns)
{
    std::vector<Bytes> first = Send(1, 2);
    // The sender uses one SSRC, so a second source is made by rewriting a parsed packet and
    // packing it again. The sequence number and payload stay those of first[1].
    CRTPPacket other = Parse(first[1]);
    other.SetSSRC(0x51515151);
    CCmMessageBlock block;
    ASSERT_EQ(other.Pack(block), QRTP_ERR_NOERR);
    const Bytes otherSsrc = ToBytes(block);
    // A third SSRC with payload type 77, which the fixture never registers. Such a packet must be
    // refused before a stream is built for it.
    other.SetSSRC(0x61616161);
    other.SetPayloadType(77);
    CCmMessageBlock unknown;
    ASSERT_EQ(other.Pack(unknown), QRTP_ERR_NOERR);

    EXPECT_EQ(Deliver(first[0]), QRTP_ERR_NOERR);
    EXPECT_EQ(Deliver(ToBytes(unknown)), QRTP_ERR_UNKNOWN_PAYLOAD_TYPE);
    EXPECT_EQ(Deliver(otherSsrc), QRTP_ERR_NOERR);
    // The sequence number was just used by the other SSRC, and the packet still gets through:
    // duplicates are judged per source.
    EXPECT_EQ(Deliver(first[1]), QRTP_ERR_NOERR);
    EXPECT_EQ(m_sink.records.size(), 3U);
    // The sender's own SSRC and 0x51515151 have streams; the refused 0x61616161 left none.
    EXPECT_EQ(LiveStreams(m_receiverSession.Context().GetRemoteStreamMap()), 2U);

    // A clear-all request drops both at the next packet, which then builds its stream anew.
    m_receiver->RequestClearReceivedStreams();
    // The temporary vector lives until the end of the full expression, so the reference from
    // front() is good for the whole delivery.
    EXPECT_EQ(Deliver(Send(3, 1).front()), QRTP_ERR_NOERR);
    EXPECT_EQ(m_receiverSession.removedStreams.size(), 2U);
    EXPECT_EQ(m_sink.records.size(), 4U);
}

/// A package of the engine's, which holds (length - offset) bytes from data + offset. It lives on the stack.
class CStackPackage final : public qme::CQmeUnknownImplT<qme::IQmeMediaPackage> {
public:
    // The bytes are taken by value, so the package has its own buffer and the test's packet can be
    // used again after it.
    CStackPackage(PackageFormat format, Bytes bytes, uint32_t offset)
        : m_format(format), m_bytes(std::move(bytes)), m_offset(offset)
    {}
    uint32_t GetRefCount() override { return GetReference(); }
    Result GetFormatType(PackageFormat& format) override
    {
        format = m_format;
        return QRTP_ERR_NOERR;
    }
    Result GetDataPointer(uint8_t*& data) override
    {
        data = m_bytes.data();
        return QRTP_ERR_NOERR;
    }
    Result GetDataOffset(uint32_t& offset) override
    {
        offset = m_offset;
        return QRTP_ERR_NOERR;
    }
    Result GetDataLength(uint32_t& length) override
    {
        // The length is that of the whole buffer, with the bytes in front of the offset included.
        // A reader has to subtract the offset itself.
        length = static_cast<uint32_t>(m_bytes.size());
        return QRTP_ERR_NOERR;
    }

private:
    PackageFormat m_format;
    Bytes m_bytes;
    uint32_t m_offset;
};

TEST_F(AudioChannelTest, APackageGivesItsBytesFromItsOffsetAndABadOneIsRefused)
{
    const std::vector<Bytes> packets = Send(1, 2);
    // Seven filler bytes stand before the packet. A reader that ignored the offset would start at
    // 0xEE, whose top two bits give RTP version 3 instead of 2.
    Bytes shifted(7, 0xEE);
    shifted.insert(shifted.end(), packets[0].begin(), packets[0].end());
    CStackPackage good(PACKAGE_FORMAT_RTP, shifted, 7);
    CStackPackage rtcp(PACKAGE_FORMAT_RTCP, packets[1], 0);
    // The offset equals the length, so no byte is left. This is the smallest offset that has to be
    // refused.
    CStackPackage pastTheEnd(PACKAGE_FORMAT_RTP, packets[1], static_cast<uint32_t>(packets[1].size()));

    EXPECT_EQ(m_receiver->ReceiveRTPPacket(nullptr), QRTP_ERR_NO_OBJECT);
    // The refusals come before the packet is taken in: packets[1] is offered here in vain and
    // still gives a record at the end of the test.
    EXPECT_EQ(m_receiver->ReceiveRTPPacket(&rtcp), QRTP_ERR_INVALID_PACKET);
    EXPECT_EQ(m_receiver->ReceiveRTPPacket(&pastTheEnd), QRTP_ERR_PACKET_REFUSED);
    EXPECT_EQ(m_receiver->ReceiveRTPPacket(&good), QRTP_ERR_NOERR);
    ASSERT_EQ(m_sink.records.size(), 1U);
    EXPECT_EQ(m_sink.records[0].payload, Payload(1));

    // A closed channel refuses packages, though the engine's bytes still go through.
    m_receiver->Close();
    CStackPackage late(PACKAGE_FORMAT_RTP, packets[1], 0);
    EXPECT_EQ(m_receiver->ReceiveRTPPacket(&late), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(Deliver(packets[1]), QRTP_ERR_NOERR);
    EXPECT_EQ(m_sink.records.size(), 2U);
}

// Notes the length of every package it is given and ignores the other callbacks. The length is
// enough to tell which packet came, because the payloads of neighbouring records differ in size.
class CountingPacketSink : public IRTPRecvPacketSink {
public:
    void OnSentMediaData(uint32_t, PackageFormat, const SentMediaInfo&, const uint8_t*, uint32_t) override {}
    void OnRecvRTPPackage(qme::IQmeMediaPackage* package) override
    {
        uint32_t length = 0;
        package->GetDataLength(length);
        lengths.push_back(length);
    }
    void OnRecvSRInfo(uint32_t, uint64_t, uint32_t, uint32_t) override {}
    std::vector<uint32_t> lengths;
};

TEST_F(AudioChannelTest, APacketSinkGetsACopyAndWhenItTakesThePacketsNoStreamDoes)
{
    // One packet for each setting of the sink. Their payloads have 21, 22, 23 and 24 bytes, so the
    // lengths noted by the tap identify them.
    const std::vector<Bytes> packets = Send(1, 4);
    CountingPacketSink tap;
    // With both switches off the tap gets packets[0] and the stream does too. With the first
    // switch on, packets[1] goes to the tap alone. With both on, packets[2] reaches neither the
    // tap nor the stream.
    EXPECT_EQ(m_receiver->SetRecvPacketSink(&tap, false, false), QRTP_ERR_NOERR);
    EXPECT_EQ(Deliver(packets[0]), QRTP_ERR_NOERR);
    EXPECT_EQ(m_receiver->SetRecvPacketSink(&tap, true, false), QRTP_ERR_NOERR);
    EXPECT_EQ(Deliver(packets[1]), QRTP_ERR_NOERR);
    EXPECT_EQ(m_receiver->SetRecvPacketSink(&tap, true, true), QRTP_ERR_NOERR);
    EXPECT_EQ(Deliver(packets[2]), QRTP_ERR_NOERR);
    // Takes the pointer to the local tap out of the channel, which outlives this function because
    // it belongs to the fixture.
    EXPECT_EQ(m_receiver->ResetRecvPacketSink(), QRTP_ERR_NOERR);
    EXPECT_EQ(Deliver(packets[3]), QRTP_ERR_NOERR);

    EXPECT_EQ(tap.lengths, (std::vector<uint32_t>{static_cast<uint32_t>(packets[0].size()),
                                                  static_cast<uint32_t>(packets[1].size())}));
    // The switches stay after the reset: the sink still takes the packets, though it is gone.
    ASSERT_EQ(m_sink.records.size(), 1U);
    EXPECT_EQ(m_sink.records[0].payload, Payload(1));
}

TEST_F(AudioChannelTest, EveryRecordTellsWhetherARetransmissionDecoderIsSetAtItsArrival)
{
    const std::vector<Bytes> packets = Send(1, 3);
    CInboundConfig& inbound = m_receiverSession.Context().GetInboundConfig();
    EXPECT_EQ(Deliver(packets[0]), QRTP_ERR_NOERR);
    // The decoder manager is swapped between deliveries to a stream that already exists. The mark
    // must therefore be read for each packet; a value fixed when the stream was built would stay
    // false for the second record.
    inbound.SetRTXDecoderManager(std::make_shared<CRTXDecoderManager>(
        m_receiverSession.GetSessionContext(), RTXInfo{.payloadType = 98, .maxBufTimeInMs = 1000}, kOpusClockRate,
        [](uint32_t, CCmMessageBlock&, bool) {}));
    EXPECT_EQ(Deliver(packets[1]), QRTP_ERR_NOERR);
    inbound.SetRTXDecoderManager(nullptr);
    EXPECT_EQ(Deliver(packets[2]), QRTP_ERR_NOERR);

    ASSERT_EQ(m_sink.records.size(), 3U);
    EXPECT_FALSE(m_sink.records[0].rtxReceiving);
    EXPECT_TRUE(m_sink.records[1].rtxReceiving);
    EXPECT_FALSE(m_sink.records[2].rtxReceiving);
}

TEST_F(AudioChannelTest, TheLastReleaseClosesTheChannelAndTakesItOutOfItsSession)
{
    Send(1, 2);
    // The answer of 2 shows that the handle itself holds one counted reference. The pair of calls
    // must leave the channel open, since the count never reaches zero.
    EXPECT_EQ(m_sender->IncreaseReference(), 2U);
    EXPECT_EQ(m_sender->DecreaseReference(), 1U);
    EXPECT_TRUE(m_senderSession.removedChannels.empty());
    EXPECT_EQ(m_senderSession.userCount.load(), 1);

    // The counted references and the shared ownership of the object are separate. The last counted
    // release closes the channel and detaches it from its session, yet the object can still be
    // locked and asked about its state afterwards.
    const std::weak_ptr<CRTPChannel> weak = m_sender.Shared();
    m_sender.Release();
    EXPECT_EQ(m_senderSession.removedChannels, std::vector<uint32_t>{kSenderChannelId});
    EXPECT_EQ(m_senderSession.userCount.load(), 0);
    EXPECT_EQ(m_senderSession.sendingThreadWaits.load(), 1);
    EXPECT_FALSE(weak.lock()->IsOpen());
    EXPECT_EQ(weak.lock()->GetSession(), nullptr);
    // Its sending stream is gone from the session's map.
    EXPECT_EQ(LiveStreams(m_senderSession.Context().GetLocalStreamMap()), 0U);
    // A released channel sends nothing.
    const Bytes payload = Payload(1);
    MediaDataRecord record = AudioRecord(payload, 0);
    EXPECT_EQ(weak.lock()->SendMediaData(&record), QRTP_ERR_INVALID_PARAM);
}

TEST_F(AudioChannelTest, APacketThatAFullLongDelayHistoryWouldRefuseUsesUpNoNumber)
{
    constexpr uint32_t kHistoryPackets = 3000;
    CRTPSessionContext& context = m_senderSession.Context();
    context.EnableRTXLongDelayTolerantOptmization(true);
    // The resend callback reports success and does nothing, so repairs never show up on the
    // sender's wire and the checks there see media packets alone.
    const auto rtx = std::make_shared<CRTXEncoderManager>(
        m_senderSession.GetSessionContext(), RTXInfo{.payloadType = 97, .maxBufTimeInMs = 3000}, kOpusClockRate,
        [](CRTPPacket&, CRTPPacketMetaInfo&) { return 0; });
    rtx->EnableRtx(true);
    rtx->UpdateNetworkStatus({.bandwidth = 100'000, .rttMs = 20}, false, false);
    rtx->UpdateLongDelayState(true);
    // The manager must be in place before the first record is sent, so that this packet enters the
    // history by the normal path.
    context.GetOutboundConfig().SetRTXEncoderManager(rtx);

    const std::vector<Bytes> first = Send(1, 1);
    ASSERT_EQ(first.size(), 1U);
    const CRTPPacket sent = Parse(first[0]);
    // The history fills up, and its oldest packet is being repaired.
    for (uint16_t i = 1; i < kHistoryPackets; ++i) {
        const CCmMessageBlockPtr copy = CCmMessageBlock::CopyOf(first[0]);
        // Together with the packet really sent, these 2999 entries make 3000. The sequence starts
        // at a random value, so the sum is cut to 16 bits to wrap as RTP numbers do.
        ASSERT_EQ(rtx->CacheOrigPacket(sent.GetSSRC(), static_cast<uint16_t>(sent.GetSequenceNumber() + i), *copy, 0,
                                       rtx::kMediaPacket),
                  QRTP_ERR_NOERR);
    }
    // Asks for the first packet, the oldest in the history. While its repair is under way it
    // cannot make room, so the next packet has nowhere to go.
    rtx->FeedbackReceived(sent.GetSSRC(), std::vector<uint16_t>{sent.GetSequenceNumber()});

    const Bytes payload = Payload(2);
    MediaDataRecord record = AudioRecord(payload, 1920);
    EXPECT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_PACKET_NOT_SENT);
    EXPECT_TRUE(m_senderSession.TakeWire().empty());
    // The one report belongs to the first packet. The refused packet is counted neither as sent
    // nor as failed.
    EXPECT_EQ(m_senderSession.sentFailed.load() + m_senderSession.sentOk.load(), 1);

    // Once the repair is a round trip old, the next packet takes the number that the refused one did not use.
    AdvanceMs(200);
    const std::vector<Bytes> next = Send(3, 1);
    ASSERT_EQ(next.size(), 1U);
    // Had the refused packet used up a number, this one would be two ahead, and the receiver would
    // see a gap and ask for a packet that never existed.
    EXPECT_EQ(Parse(next[0]).GetSequenceNumber(), static_cast<uint16_t>(sent.GetSequenceNumber() + 1));
    context.GetOutboundConfig().SetRTXEncoderManager(nullptr);
}

TEST_F(AudioChannelTest, CaptureDelaysOutOfRangeLeaveNothingToReport)
{
    constexpr uint8_t kAbsCaptureId = 6;
    constexpr uint32_t kStaleMs = 70000;
    // Taken from the stream class, so the steps below still span a full report interval if that
    // value changes.
    constexpr uint32_t kReportIntervalMs = CRTPStreamVoIP::kDelayReportIntervalMs;
    m_receiverSession.Context().GetInboundConfig().GetHeaderExtManager().RegisterExt(RTPEXT_AbsCaptureTimeExperimental,
                                                                                     kAbsCaptureId);
    // Builds a packet by hand with a capture time 70 seconds before the moment of the call, so
    // each packet is equally stale when it is delivered. The tick is widened to a signed 64-bit
    // value before the subtraction, so a clock below 70000 gives a negative time and does not
    // wrap.
    const auto packetAt = [&](uint16_t sequence) {
        // Captured long ago: every delay is out of range.
        const RTPHeaderExtAbsCaptureTimeExpInfo capture{int64_t{NowMs()} - kStaleMs, 0};
        uint8_t element[16];
        // Goes in as the size of the buffer and comes back as the number of bytes written, which
        // is what the packet then takes.
        uint8_t length = sizeof(element);
        EXPECT_EQ(RTPHeaderExtAbsCaptureTimeExpBuilder(RTPEXT_AbsCaptureTimeExperimental, &capture, element, &length),
                  QRTP_ERR_NOERR);
        CRTPPacket packet;
        packet.SetSSRC(0x4444);
        packet.SetSequenceNumber(sequence);
        packet.SetPayloadType(kOpusPayloadType);
        packet.SetTimestamp(sequence * 960U);
        EXPECT_EQ(packet.AddExtensionElement(kAbsCaptureId, element, length), QRTP_ERR_NOERR);
        const Bytes payload = Payload(sequence);
        packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
        CCmMessageBlock block;
        EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
        return ToBytes(block);
    };
    // A full report interval passes after each packet, so a delay wrongly taken into the
    // statistics would have had its chance to be reported.
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
        EXPECT_EQ(Deliver(packetAt(sequence)), QRTP_ERR_NOERR);
        AdvanceMs(kReportIntervalMs);
    }
    // The media is unharmed: an unusable capture time costs the delay figure and not the record.
    EXPECT_EQ(m_sink.records.size(), 3U);
    const auto stream = m_receiverSession.Context().GetRemoteStreamMap().FindStreamAs<CRTPStream>(0x4444);
    ASSERT_NE(stream, nullptr);
    const CaptureDelaySummary delay = stream->GetRecvStats()->GetCaptureDelay();
    EXPECT_EQ(delay.averageMs, 0U);
    EXPECT_EQ(delay.maximumMs, 0U);
}

TEST_F(AudioChannelTest, TheReceiveTimingLineGivesTheCaptureTimesOwnOffset)
{
    constexpr uint8_t kAbsCaptureId = 6;
    constexpr int64_t kCaptureOffset = 123;
    m_receiverSession.Context().GetInboundConfig().GetHeaderExtManager().RegisterExt(RTPEXT_AbsCaptureTime,
                                                                                     kAbsCaptureId);
    // The packet is 10 ms old, an ordinary delay, so the offset of 123 is the value to look for in
    // the trace.
    const RTPHeaderExtAbsCaptureTimeInfo capture{NowMs() - 10U, kCaptureOffset};
    uint8_t element[16];
    uint8_t length = sizeof(element);
    ASSERT_EQ(RTPHeaderExtAbsCaptureTimeBuilder(RTPEXT_AbsCaptureTime, &capture, element, &length), QRTP_ERR_NOERR);
    CRTPPacket packet;
    packet.SetSSRC(0x4444);
    packet.SetSequenceNumber(1);
    packet.SetPayloadType(kOpusPayloadType);
    packet.SetTimestamp(960);
    ASSERT_EQ(packet.AddExtensionElement(kAbsCaptureId, element, length), QRTP_ERR_NOERR);
    const Bytes payload = Payload(1);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    CCmMessageBlock block;
    ASSERT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    // The capture starts after the packet is built and right before it is delivered, so the counts
    // below cover the receive path alone.
    const CTraceCapture trace;
    EXPECT_EQ(Deliver(ToBytes(block)), QRTP_ERR_NOERR);
    // No sender report has come, so the difference to its NTP time is 0.
    EXPECT_EQ(trace.Count("audio Calculate NTP delta, "), 1U);
    // The text is matched literally, so a change to the wording or order of this trace line has to
    // be made here as well.
    EXPECT_EQ(trace.Count(", absCapInfo.offset = 123, recvSrDiffNtpMs = 0, isWebRTCAbscap = 0, "), 1U);
}

TEST(ChannelFactoryTest, MakesTheChannelOfTheSessionType)
{
    struct Case {
        QRTPSessionType type;
        bool made;
    };
    for (const Case& test :
         {Case{QRTP_SESSION_AUDIO, true}, Case{QRTP_SESSION_AUDIO_SLIDE, true}, Case{QRTP_SESSION_VIDEO, true},
          Case{QRTP_SESSION_SCREEN_SHARE, true}, Case{QRTP_SESSION_GAMESTATE, true}, Case{QRTP_SESSION_UNKNOWN, false},
          Case{static_cast<QRTPSessionType>(6), false}}) {
        CFakeChannelSession session(test.type);
        const auto channel = CreateRTPChannelFactoryMethod(&session, 3);
        EXPECT_EQ(channel != nullptr, test.made) << test.type;
        // A dynamic cast of a null pointer gives null, so for the types that make no channel these
        // four flags are simply false and need no branch of their own.
        const bool audio = dynamic_cast<CRTPChannelVoIP*>(channel.get()) != nullptr;
        const bool video = dynamic_cast<CRTPChannelVideo*>(channel.get()) != nullptr;
        const bool screenShare = dynamic_cast<CRTPChannelAS*>(channel.get()) != nullptr;
        const bool gamestate = dynamic_cast<CRTPChannelGamestate*>(channel.get()) != nullptr;
        EXPECT_EQ(audio, IsAudioSession(test.type) && test.made) << test.type;
        EXPECT_EQ(video, IsVideoSession(test.type)) << test.type;
        EXPECT_EQ(screenShare, test.type == QRTP_SESSION_SCREEN_SHARE) << test.type;
        EXPECT_EQ(gamestate, test.type == QRTP_SESSION_GAMESTATE) << test.type;
        // A made channel counts as one user of its session. When nothing is made, the count must
        // not have been touched.
        EXPECT_EQ(session.userCount.load(), test.made ? 1 : 0);
        if (channel) {
            EXPECT_EQ(channel->GetOption(QRTP_OPTION_QOS_1, nullptr, nullptr), QRTP_ERR_NOT_SUPPORTED);
            // No handle holds this channel, so the pair takes the count up and back to zero. That
            // counts as the last release, and the channel gives up its use of the session.
            channel->IncreaseReference();
            channel->DecreaseReference();
            EXPECT_EQ(session.userCount.load(), 0);
        }
    }
    EXPECT_EQ(CreateRTPChannelFactoryMethod(nullptr, 3), nullptr);
}

TEST(VideoChannelChecksTest, ACodecThatLeftTheRegistrationIsRefusedOnceTheCachesAreReset)
{
    constexpr uint8_t kVid = 3;
    CFakeChannelSession session(QRTP_SESSION_VIDEO);
    COutboundConfig& outbound = session.Context().GetOutboundConfig();
    // Maps VID 3 to H.264 with payload type 96 and a 90 kHz clock. The record below names the same
    // VID, which is how the check finds its codec.
    COutboundConfig::VidMap vids{{kVid, CodecInfo{CODEC_TYPE_H264, 96, 90000}}};
    outbound.ReplaceVidMap(vids);
    CChannelHandle channel(session, 3);
    const uint8_t content[] = {0x41, 1, 2, 3};
    // The record keeps pointers to both arrays, so they have to stay in scope for both checks.
    const uint8_t recordVids[] = {kVid};
    MediaDataRecord record;
    record.type = MEDIA_TYPE_VIDEO;
    record.codecType = CODEC_TYPE_H264;
    record.data = content;
    record.size = sizeof content;
    record.vidArray = recordVids;
    record.vidCount = 1;
    // This success gives the channel something to cache. The refusal at the end then shows that
    // the reset made it look at the registration again.
    EXPECT_EQ(channel->CheckMediaData(&record), QRTP_ERR_NOERR);

    // The session drops the VID's codec and resets the caches of its channels.
    COutboundConfig::VidMap none;
    outbound.ReplaceVidMap(none);
    channel->ResetPayloadTypeCache();
    EXPECT_EQ(channel->CheckMediaData(&record), QRTP_ERR_INVALID_PARAM);
}

/// A stream stand-in for the table's own rules.
struct TableStream {
    uint32_t ssrc;
    uint32_t GetSSRC() const { return ssrc; }
};

TEST(RTPStreamManagerTest, CachesTheLastEntryAndKeepsAMaximum)
{
    CRTPStreamManager<StreamClassifier, TableStream> table(5);
    // The keys 1 to 6 get the SSRCs 10 to 60, so a lookup by key and a lookup by SSRC cannot be
    // mistaken for each other.
    for (uint32_t i = 1; i <= 6; ++i)
        table.AddStream({i, 100}, std::make_shared<TableStream>(TableStream{i * 10}));
    // The sixth stream pushed out the oldest.
    EXPECT_EQ(table.Size(), 5U);
    EXPECT_EQ(table.GetStream({1, 100}), nullptr);
    // This lookup makes the entry the last one used. The removal after it must clear the cached
    // entry too, or the next lookup by SSRC would still find the stream.
    EXPECT_EQ(table.GetStreamBySSRC(20)->GetSSRC(), 20U);
    table.RemoveStream({2, 100});
    EXPECT_EQ(table.GetStreamBySSRC(20), nullptr);
    EXPECT_EQ(table.GetStream({3, 100})->GetSSRC(), 30U);

    // A key already present keeps its stream.
    CRTPStreamManager<uint32_t, TableStream> audio;
    audio.AddStream(1, std::make_shared<TableStream>(TableStream{1}));
    // The second stream under key 1 is not stored beside the first, so a single removal leaves the
    // table empty.
    audio.AddStream(1, std::make_shared<TableStream>(TableStream{2}));
    audio.RemoveStream(1);
    EXPECT_EQ(audio.GetStream(1), nullptr);
    std::vector<std::shared_ptr<TableStream>> all;
    audio.GetAllStreams(all);
    EXPECT_TRUE(all.empty());
}

/// A stream whose end, like a real stream's deleter, goes into the table from another thread, as a session does
/// that its last release reaches. It notes whether that thread got in while the stream was ending.
class CEndingStream {
public:
    using Table = CRTPStreamManager<StreamClassifier, CEndingStream>;
    struct Watch {
        // One entry for each stream that ended, true if the other thread got through in time. The
        // streams of the test end on its own thread, so the list needs no lock.
        std::vector<bool> endings;
        /// The looks of the other thread, which end once the table lets its mutex go.
        std::vector<std::future<size_t>> looks;
    };

    // The table and the watch are held by reference and used again in the destructor, so both must
    // outlive the stream.
    CEndingStream(uint32_t ssrc, Table& table, Watch& watch) : m_ssrc(ssrc), m_table(table), m_watch(watch) {}
    // A copy would end too and add an entry of its own to the watch.
    CEndingStream(const CEndingStream&) = delete;
    CEndingStream& operator=(const CEndingStream&) = delete;
    ~CEndingStream()
    {
        // Only a failure waits this long.
        constexpr auto kPatience = std::chrono::seconds(2);
        // Size() needs the table's mutex. If the thread running this destructor holds it, the
        // other thread cannot finish, and the wait below times out.
        auto look = std::async(std::launch::async, [this] { return m_table.Size(); });
        m_watch.endings.push_back(look.wait_for(kPatience) == std::future_status::ready);
        // The future of std::async waits for its task when it is destroyed. Left to die here, it
        // would hang for good while the mutex is held; moved to the watch, it is waited for after
        // the table has let go, and the test fails instead of hanging.
        m_watch.looks.push_back(std::move(look));
    }

    uint32_t GetSSRC() const { return m_ssrc; }

private:
    uint32_t m_ssrc;
    Table& m_table;
    Watch& m_watch;
};

TEST(RTPStreamManagerTest, LetsItsStreamsGoOutsideItsMutex)
{
    CEndingStream::Table table(2);
    // Declared after the table and so destroyed before it: a look that is still running is waited
    // for while the table exists.
    CEndingStream::Watch watch;
    // Makes a new stream on every call, also for a selector already in the table, and keeps no
    // reference to it.
    const auto add = [&](uint32_t selector) {
        table.AddStream({selector, 100}, std::make_shared<CEndingStream>(selector, table, watch));
    };
    add(1);
    add(2);
    add(3); // Pushes out the first.
    table.RemoveStream({3, 100});
    add(4);
    add(4); // Refused, but cached: the table keeps the stream it has. The key list overflows and the second goes.
    std::vector<std::shared_ptr<CEndingStream>> all;
    table.GetAllStreams(all);
    // Drops the test's own references, so that the table holds the last ones and the remaining
    // streams end inside Clear().
    all.clear();
    table.Clear();
    // Five calls of add made five streams, and after Clear() every one has ended. A false entry
    // means that a stream ended while the table still held its mutex.
    EXPECT_EQ(watch.endings, std::vector<bool>(5, true));
}

} // namespace
} // namespace qrtp::test
