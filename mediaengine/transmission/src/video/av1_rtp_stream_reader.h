#pragma once

// The receiving half of the AV1 payload module. The owner feeds it the packets of a frame in sequence order; it
// splits each payload into OBU elements, joins the fragments of an OBU that spans packets and appends every OBU to
// its buffer as a record: a fixed head with what the packets and the dependency descriptor said, then the OBU bytes
// as received.

#include "video/av1_rtp_buffer.h"

#include <cstdint>

namespace qrtp {

/// The templates of a dependency descriptor's structure.
inline constexpr uint32_t kAv1MaxTemplates = 63;
/// A record head's first field; a record without it is broken.
inline constexpr uint32_t kAv1ObuRecordMagic = 0xAABBCCDD;
/// How many of the descriptor's referenced frame numbers a record keeps.
inline constexpr uint32_t kAv1RecordReferences = 3;

struct Av1Template {
    uint8_t spatialId;
    uint8_t temporalId;
};

/// The reader state, at the head of its block; the records follow it. Fields that a descriptor has not set are -1.
struct Av1RtpStreamReader {
    Av1RtpBuffer buffer;
    Av1Template templates[kAv1MaxTemplates];
    /// From the read offset, of the record being filled; none is open when readOffset + this = writeOffset.
    uint64_t openRecordOffset;
    int32_t lastSequence; ///< Of the previous packet; 0 or less for none.

    // What the descriptors of the current frame said; reset at a new RTP timestamp and after a marker.
    int32_t frameNumber;
    int32_t startOfFrame;
    int32_t endOfFrame;
    int32_t frameSpatialId;
    int32_t frameTemporalId;
    uint32_t lastRtpTimestamp;
    int32_t referenceCount;
    uint16_t referencedFrameNumbers[kAv1MaxReferences];

    // The template structure, kept until the next one.
    int32_t templateIdOffset;
    int32_t decodeTargetCount;
    int32_t templateCount;
    int32_t temporalLayerCount;
    int32_t spatialLayerCount;

    Av1DecodeTargetTable decodeTargetIndications; ///< [spatial][temporal]; 0 unless a descriptor has its own.
};

/// What a record says about its OBU.
struct Av1ObuInfo {
    /// Of the packet that began the record, or of the last packet with a descriptor while it was open.
    uint32_t rtpTimestamp;
    uint8_t newSequence;       ///< The first record begun in a packet with N.
    uint8_t endOfTemporalUnit; ///< Completed by the last element of a packet with the marker.
    uint8_t broken;            ///< Its start was missing, or its continuation did not come in order.
    int32_t startOfFrame;      ///< 1 for the first record after a descriptor with start_of_frame; -1 unknown.
    int32_t endOfFrame;        ///< 1 when completed by a packet's last element under end_of_frame; -1 unknown.
    uint32_t frameNumber;
    uint32_t referenceCount;
    uint16_t referencedFrameNumbers[kAv1RecordReferences];
    uint32_t spatialId;
    uint32_t temporalId;
    uint32_t spatialLayerCount;
    uint32_t temporalLayerCount;
    Av1DecodeTargetTable decodeTargetIndications;
};

/// The fixed head of a record in the reader's buffer; `obuLength` bytes of the OBU follow it, unaligned.
struct Av1ObuRecord {
    uint32_t magic;
    Av1ObuInfo info;
    uint64_t obuLength;
    uint8_t closed; ///< Complete, or given up as broken.
};

/// The reader at the head of `block`, which holds `blockSize` bytes (8-aligned); null when it cannot hold the state.
Av1RtpStreamReader* av1_rtp_stream_reader_init(void* block, uint64_t blockSize = kAv1RtpBlockSize);
/// Forgets what the descriptors of the current frame said; the template structure stays.
void av1_rtp_stream_reader_reset(Av1RtpStreamReader* state);

/// Adds one packet: its dependency descriptor (null for none), RTP payload, timestamp, sequence number and marker.
/// 0, or a failure of the module; with AV1_RTP_ERR_NO_ROOM nothing changed, and the caller may fork into a larger
/// block and call again. Other failures keep what the packet could still give.
int32_t av1_rtp_stream_reader_add_pkt(Av1RtpStreamReader* state, const uint8_t* descriptor, uint32_t descriptorLength,
                                      const uint8_t* payload, uint32_t payloadLength, uint32_t rtpTimestamp,
                                      uint16_t sequence, bool marker);

/// Takes the first record out: 0 when there is none, else 1 with its head in `info` and either the OBU (`data` points
/// into the buffer until the next call that changes it) or, for a broken or unfinished record, length 0 and `broken`
/// set.
int32_t av1_rtp_stream_reader_get_obu(Av1RtpStreamReader* state, const uint8_t** data, uint64_t* length,
                                      Av1ObuInfo* info);

/// The state moved into `block`, or null when its records do not fit; the old block is left as it was.
Av1RtpStreamReader* av1_rtp_stream_reader_fork(const Av1RtpStreamReader* state, void* block, uint64_t blockSize);

} // namespace qrtp
