/*
 * Rebuilds OBUs from AV1 RTP payloads as records, a head followed by the OBU's bytes, queued in
 * the state's byte area. av1_rtp_stream_reader_add_pkt makes room, updates the frame fields from
 * timestamp and descriptor, and lets a PacketReader append the packet's elements;
 * av1_rtp_stream_reader_get_obu takes records off the front. An OBU split over packets stays in
 * one open record at the write end, found through openRecordOffset. An OBU that lost a part does
 * not stop the queue: its record comes out marked broken and without data.
 */
#include "video/av1_rtp_stream_reader.h"

#include "video/av1_dependency_descriptor.h"
#include "video/av1_rtp_stream_writer.h"

#include <algorithm>
#include <cstring>

namespace qrtp {

namespace {

constexpr uint64_t kRecordHeadSize = sizeof(Av1ObuRecord);
constexpr uint32_t kAggregationHeaderBytes = 1;
constexpr int32_t kUnset = -1;
constexpr uint32_t kSequenceModulus = 0x10000;

/// The most that a packet can add: every element but the last carries a size field, so a payload of n bytes holds at
/// most n / 2 elements, each of which may begin a record.
uint64_t RoomNeeded(uint32_t payloadLength)
{
    return uint64_t{payloadLength / 2} * kRecordHeadSize + payloadLength;
}

// Z says that the first element continues an OBU, Y that the last one goes on in the next packet,
// N that a new sequence starts; W counts the elements, or is 0 when all of them carry a size.
struct AggregationHeader {
    bool z;
    bool y;
    bool n;
    uint32_t w;

    explicit AggregationHeader(uint8_t byte)
        : z((byte & kAv1HeaderZ) != 0),
          y((byte & kAv1HeaderY) != 0),
          n((byte & kAv1HeaderN) != 0),
          w((byte >> kAv1HeaderWShift) & kAv1HeaderWMask)
    {}
};

/// Works on one packet with a copy of the reader's state; the records are reached by their offsets.
class PacketReader {
public:
    PacketReader(Av1RtpStreamReader& work, const uint8_t* payload, uint32_t length, uint32_t rtpTimestamp,
                 bool hasDescriptor, bool marker)
        : m_work(work),
          m_payload(payload),
          m_length(length),
          m_rtpTimestamp(rtpTimestamp),
          m_hasDescriptor(hasDescriptor),
          m_marker(marker),
          m_header(payload[0])
    {}

    /// The packet's elements into records; `result` keeps the last failure.
    void Run(bool gap, int32_t& result)
    {
        m_gap = gap;
        // A packet that starts a new sequence cannot continue an OBU from before it.
        if (m_header.n && m_header.z) {
            CloseOpenAsBroken();
            result = AV1_RTP_ERR_MALFORMED;
            return;
        }
        for (uint32_t position = kAggregationHeaderBytes; position < m_length;) {
            OpenRecordForElement(result);
            uint64_t elementSize = 0;
            if (!ReadElementSize(position, elementSize)) {
                CloseOpenAsBroken();
                result = AV1_RTP_ERR_MALFORMED;
                return;
            }
            ++m_elementCount;
            // ReadElementSize keeps the size within the rest, so the sum and the casts lose
            // nothing. For 10 bytes with W 0, a size field of 3 at position 1 leads to position 5,
            // and one of 4 there leads to 10, the payload's end.
            const bool endsPayload = position + elementSize == m_length;
            AddElement(m_payload + position, static_cast<uint32_t>(elementSize), endsPayload);
            position += static_cast<uint32_t>(elementSize);
        }
    }

private:
    bool FirstElement() const { return m_elementCount == 0; }
    // openRecordOffset counts from readOffset, so compacting and forking leave it valid. When it
    // meets the write end, no record is open.
    bool RecordOpen() const { return m_work.buffer.readOffset + m_work.openRecordOffset != m_work.buffer.writeOffset; }
    uint8_t* OpenRecordBytes() const { return m_work.buffer.data + m_work.buffer.readOffset + m_work.openRecordOffset; }
    Av1ObuRecord LoadOpen() const { return Av1LoadRecord<Av1ObuRecord>(OpenRecordBytes()); }
    void StoreOpen(const Av1ObuRecord& record) const { Av1StoreRecord(OpenRecordBytes(), record); }
    void MovePastOpen() { m_work.openRecordOffset = m_work.buffer.writeOffset - m_work.buffer.readOffset; }

    void CloseOpenAsBroken()
    {
        if (!RecordOpen())
            return;
        Av1ObuRecord record = LoadOpen();
        record.info.broken = 1;
        record.closed = 1;
        StoreOpen(record);
        MovePastOpen();
    }

    void BeginRecord()
    {
        Av1ObuRecord record{};
        record.magic = kAv1ObuRecordMagic;
        // A continuation that begins a record has lost its start, so the OBU cannot be whole.
        record.info.broken = (m_header.z && FirstElement()) ? 1 : 0;
        record.info.startOfFrame = kUnset;
        record.info.newSequence = (m_header.n && !m_begunRecord) ? 1 : 0;
        m_begunRecord = true;
        // The room was made sure of before the packet was taken, so the reserve neither fails nor moves the records.
        Av1StoreRecord(av1_rtp_buffer_alloc(&m_work.buffer, kRecordHeadSize), record);
    }

    /// Copies what the descriptors said into the open record's head.
    void FillHead(Av1ObuRecord& record)
    {
        Av1ObuInfo& info = record.info;
        // A start once seen stays in the record, while the state drops to 0 below, so the records
        // that follow in the frame do not claim the start too.
        info.startOfFrame = std::max(info.startOfFrame, m_work.startOfFrame);
        info.frameNumber = static_cast<uint32_t>(m_work.frameNumber);
        info.referenceCount = static_cast<uint32_t>(m_work.referenceCount);
        std::copy_n(m_work.referencedFrameNumbers, kAv1RecordReferences, info.referencedFrameNumbers);
        info.spatialId = static_cast<uint32_t>(m_work.frameSpatialId);
        info.temporalId = static_cast<uint32_t>(m_work.frameTemporalId);
        info.spatialLayerCount = static_cast<uint32_t>(m_work.spatialLayerCount);
        info.temporalLayerCount = static_cast<uint32_t>(m_work.temporalLayerCount);
        std::memcpy(info.decodeTargetIndications, m_work.decodeTargetIndications, sizeof(info.decodeTargetIndications));
        info.rtpTimestamp = m_rtpTimestamp;
        // 0 here means known but not the end; AddElement raises it to 1 for the element that
        // completes the frame.
        info.endOfFrame = m_work.endOfFrame >= 0 ? 0 : kUnset;
        if (m_work.startOfFrame >= 0)
            m_work.startOfFrame = 0;
    }

    /// Makes sure that a record is open for the next element: a continuation that cannot be joined is closed as
    /// broken, and the element then goes into a new record.
    void OpenRecordForElement(int32_t& result)
    {
        for (;;) {
            if (!RecordOpen())
                BeginRecord();
            Av1ObuRecord record = LoadOpen();
            // Elements are never empty, so a length of 0 marks a record just begun.
            const bool continuation = record.obuLength != 0;
            // Taken before FillHead puts this packet's timestamp there, which would hide a change.
            const uint32_t beganAt = record.info.rtpTimestamp;
            if (!continuation || m_hasDescriptor) {
                FillHead(record);
                StoreOpen(record);
            }
            if (!continuation)
                return;
            // Joining needs an unbroken sequence, the same timestamp, and Z on the packet's first
            // element. Otherwise the loop comes round once more, begins a new record and returns.
            if (m_gap) {
                m_gap = false;
                result = AV1_RTP_ERR_SEQUENCE_GAP;
            } else if (beganAt != m_rtpTimestamp) {
                result = AV1_RTP_ERR_TIMESTAMP_CHANGED;
            } else if (!(m_header.z && FirstElement())) {
                result = AV1_RTP_ERR_MALFORMED;
            } else {
                return;
            }
            CloseOpenAsBroken();
        }
    }

    /// The next element's size: the rest of the payload for the element that W counts last, else its size field.
    bool ReadElementSize(uint32_t& position, uint64_t& size) const
    {
        // With W 2 the first element has a size field and the second takes what is left, which is
        // at least 1 byte because Run stops at the payload's end.
        if (m_header.w != 0 && m_elementCount == m_header.w - 1) {
            size = m_length - position;
            return true;
        }
        return av1_leb128_read(m_payload, m_length, &position, &size) && size != 0 && size <= m_length - position;
    }

    void AddElement(const uint8_t* bytes, uint32_t size, bool endsPayload)
    {
        Av1ObuRecord record = LoadOpen();
        const bool complete = !(endsPayload && m_header.y);
        if (endsPayload && complete) {
            if (m_work.endOfFrame == 1)
                record.info.endOfFrame = 1;
            if (m_marker)
                record.info.endOfTemporalUnit = 1;
        }
        record.obuLength += size;
        record.closed = complete ? 1 : 0;
        StoreOpen(record);
        // The open record is the last in the area, so a fragment lands right behind the earlier
        // ones: 1000 and then 500 bytes make one OBU of 1500.
        std::memcpy(av1_rtp_buffer_alloc(&m_work.buffer, size), bytes, size);
        if (complete)
            MovePastOpen();
    }

    Av1RtpStreamReader& m_work;
    const uint8_t* m_payload;
    uint32_t m_length;
    uint32_t m_rtpTimestamp;
    bool m_hasDescriptor;
    bool m_marker;
    AggregationHeader m_header;
    bool m_gap = false;
    bool m_begunRecord = false;
    uint32_t m_elementCount = 0;
};

} // namespace

Av1RtpStreamReader* av1_rtp_stream_reader_init(void* block, uint64_t blockSize)
{
    Av1RtpStreamReader initial{};
    initial.temporalLayerCount = kUnset;
    initial.spatialLayerCount = kUnset;
    Av1RtpStreamReader* state = Av1PlaceState(block, blockSize, initial);
    if (state != nullptr)
        av1_rtp_stream_reader_reset(state);
    return state;
}

// Forgets the frame but keeps the layer counts, the last sequence number and timestamp, and the
// queue with its open record, which the next packets still need.
void av1_rtp_stream_reader_reset(Av1RtpStreamReader* state)
{
    state->startOfFrame = kUnset;
    state->endOfFrame = kUnset;
    state->frameSpatialId = kUnset;
    state->frameTemporalId = kUnset;
    state->frameNumber = kUnset;
    state->referenceCount = kUnset;
    std::memset(state->decodeTargetIndications, 0, sizeof(state->decodeTargetIndications));
}

int32_t av1_rtp_stream_reader_add_pkt(Av1RtpStreamReader* state, const uint8_t* descriptor, uint32_t descriptorLength,
                                      const uint8_t* payload, uint32_t payloadLength, uint32_t rtpTimestamp,
                                      uint16_t sequence, bool marker)
{
    if (payload == nullptr)
        payloadLength = 0;
    const uint64_t needed = RoomNeeded(payloadLength);
    Av1RtpBuffer& buffer = state->buffer;
    // Refused before any change, so the same packet can be given again after a fork into a larger
    // block or once records were taken.
    if (buffer.capacity - (buffer.writeOffset - buffer.readOffset) < needed)
        return AV1_RTP_ERR_NO_ROOM;
    // Made here, where nothing else has changed yet, so that no reserve below moves the records.
    if (buffer.capacity - buffer.writeOffset < needed)
        av1_rtp_buffer_compact(&buffer);

    // The copy points at the same data area, so record bytes are written in place; the offsets and
    // frame fields reach the state in the one assignment at the end, also after a failure.
    Av1RtpStreamReader work = *state;
    // Comes before the descriptor is parsed, since the reset would wipe out what it said.
    if (rtpTimestamp != work.lastRtpTimestamp) {
        av1_rtp_stream_reader_reset(&work);
        work.lastRtpTimestamp = rtpTimestamp;
    }
    int32_t result = AV1_RTP_OK;
    // A failed descriptor does not stop the payload; its code is returned unless a later failure
    // replaces it.
    if (descriptor != nullptr)
        result = av1_dependency_descriptor_parse(&work, descriptor, descriptorLength);

    // The modulus lets 0 follow 65535 without a gap. A gap matters only while an OBU is open.
    const bool gap =
        work.lastSequence > 0 && (static_cast<uint32_t>(work.lastSequence) + 1) % kSequenceModulus != sequence;
    work.lastSequence = sequence;

    if (payloadLength != 0) {
        PacketReader reader(work, payload, payloadLength, rtpTimestamp, descriptor != nullptr, marker);
        reader.Run(gap, result);
    }
    if (marker)
        av1_rtp_stream_reader_reset(&work);
    *state = work;
    return result;
}

int32_t av1_rtp_stream_reader_get_obu(Av1RtpStreamReader* state, const uint8_t** data, uint64_t* length,
                                      Av1ObuInfo* info)
{
    Av1RtpBuffer& buffer = state->buffer;
    const uint64_t unread = buffer.writeOffset - buffer.readOffset;
    if (unread == 0)
        return 0;
    *data = nullptr;
    *length = 0;
    if (unread < kRecordHeadSize) {
        // Not a record: what is left cannot be read.
        *info = {};
        info->broken = 1;
        buffer.readOffset = buffer.writeOffset;
        state->openRecordOffset = 0;
        return 1;
    }

    const Av1ObuRecord record = Av1LoadRecord<Av1ObuRecord>(buffer.data + buffer.readOffset);
    *info = record.info;
    const bool hasMagic = record.magic == kAv1ObuRecordMagic;
    // Kept within the area: a head that claims 500 bytes where 300 follow gives 300, and the
    // mismatch below marks it broken.
    const uint64_t obuLength = std::min(record.obuLength, unread - kRecordHeadSize);
    const uint64_t recordSize = kRecordHeadSize + obuLength;
    // The data pointer leads into the area, so it holds until a later packet compacts it or the
    // block goes. A record still open is given out as broken, and a fragment that would have
    // continued it then begins a new broken record.
    if (hasMagic && record.closed && !record.info.broken && obuLength == record.obuLength) {
        *data = buffer.data + buffer.readOffset + kRecordHeadSize;
        *length = obuLength;
    } else {
        info->broken = 1;
    }
    buffer.readOffset += recordSize;
    // The offset counts from readOffset, which just moved: an open record at 300 is at 180 after
    // 120 bytes are taken.
    if (state->openRecordOffset != 0)
        state->openRecordOffset -= std::min(state->openRecordOffset, recordSize);
    return 1;
}

Av1RtpStreamReader* av1_rtp_stream_reader_fork(const Av1RtpStreamReader* state, void* block, uint64_t blockSize)
{
    // openRecordOffset is copied with the state and stays right, as the unread bytes keep their
    // distance from readOffset.
    return Av1ForkState(state, block, blockSize);
}

} // namespace qrtp
