#pragma once

// The H.264 RTP payload format of RFC 6184 in non-interleaved mode: single NAL unit packets, STAP-A (type 24) and
// FU-A (type 28). The operators read and write caller buffers only and keep no state, so any number of threads may
// share one.

#include "qrtp/codec.h"
#include "qrtp/result.h"

#include <cstdint>
#include <span>

namespace qrtp {

/// One buffer of an array argument: a NAL unit, or an FU-A fragment.
struct H264NALBuffer {
    uint32_t bufferLength = 0; ///< Capacity in bytes.
    uint32_t length = 0;       ///< Bytes in use: the input's length, or what the operator wrote.
    uint8_t* buffer = nullptr;
};

/// How a payload is built (RFC 6184, 5.2).
enum H264PayloadStructure : uint32_t {
    H264_PAYLOAD_SINGLE_NAL = 1,
    H264_PAYLOAD_STAP_A = 2,
    H264_PAYLOAD_FU_A = 3,
};

/// The NAL unit header and the headers of the two packet types (RFC 6184, 1.3 and 5.7 to 5.8).
namespace h264 {
inline constexpr uint8_t kForbiddenBit = 0x80;
inline constexpr uint8_t kNriMask = 0x60;
inline constexpr uint8_t kNriShift = 5;
inline constexpr uint8_t kTypeMask = 0x1F;
inline constexpr uint8_t kTypeStapA = 24;
inline constexpr uint8_t kTypeFuA = 28;
inline constexpr uint32_t kStapAHeaderSize = 1;
inline constexpr uint32_t kStapASizeFieldSize = 2;
inline constexpr uint8_t kFuStartBit = 0x80;
inline constexpr uint8_t kFuEndBit = 0x40;
/// The largest unit that a STAP-A size field can announce.
inline constexpr uint32_t kMaxStapAUnitSize = 0xFFFF;

constexpr uint8_t NalType(uint8_t header)
{
    return header & kTypeMask;
}
} // namespace h264

/// The FU indicator and FU header in front of every FU-A fragment's data.
struct CH264FuA {
    static constexpr uint32_t Size() { return 2; }
};

/// One entry of a STAP-A: where its NAL unit lies in the payload.
struct StapAEntry {
    uint32_t offset = 0;
    uint32_t size = 0;
};

/// Walks the entries of a STAP-A payload. Each call of Next gives the next entry until the payload ends; Malformed
/// then tells whether it ended in the middle of a size field or of a unit.
class CStapAReader {
public:
    enum class Fault { None, ShortSizeField, UnitBeyondEnd };

    explicit CStapAReader(std::span<const uint8_t> payload) : m_payload(payload) {}

    bool Next(StapAEntry& entry);
    Fault GetFault() const { return m_fault; }
    /// Bytes after the current position.
    uint32_t Remaining() const { return static_cast<uint32_t>(m_payload.size() - m_position); }

private:
    std::span<const uint8_t> m_payload;
    uint32_t m_position = h264::kStapAHeaderSize;
    Fault m_fault = Fault::None;
};

class ISingleTimeAggregationAOperator {
public:
    /// Writes the units as one STAP-A into `outputBuffer`, whose capacity comes in `length`; the STAP-A's length
    /// goes out in it. QRTP_ERR_INVALID_PARAM when the units do not fit or one is too long for its size field.
    virtual Result AggregateSTAPA(const H264NALBuffer* nals, uint32_t count, uint8_t* outputBuffer,
                                  uint32_t& length) = 0;
    /// The units of a STAP-A; 0 when it is malformed or an FU-A, 1 for any other payload.
    virtual uint32_t GetContainedNALCount(const uint8_t* rawData, uint32_t length) = 0;
    /// Copies each unit of a STAP-A, its own header included, into the next of `count` buffers.
    virtual Result SplitSTAPA(const uint8_t* rawData, uint32_t length, H264NALBuffer* nals, uint32_t count) = 0;
    virtual ~ISingleTimeAggregationAOperator() = default;
};

class IFragmentOperator {
public:
    /// How many FU-A fragments a NAL unit of `nalLength` bytes needs in payloads of `payloadSize`; 1 when it fits
    /// as it is, 0 when no FU-A fits.
    virtual uint32_t GetFragmentCount(uint32_t nalLength, uint32_t payloadSize) = 0;
    /// Spreads the unit's data evenly over `count` FU-A fragments; each buffer needs the share and 2 bytes.
    virtual Result FragmentFUA(const uint8_t* rawData, uint32_t totalLength, H264NALBuffer* fragments,
                               uint32_t count) = 0;
    virtual bool IsFUStart(const uint8_t* fragment, uint32_t length) = 0;
    virtual bool IsFUEnd(const uint8_t* fragment, uint32_t length) = 0;
    /// Rebuilds a NAL unit from a whole run of fragments into `outputBuffer`, whose capacity comes in `length`.
    virtual Result DefragmentFUA(const H264NALBuffer* fragments, uint32_t count, uint8_t* outputBuffer,
                                 uint32_t& length) = 0;
    virtual ~IFragmentOperator() = default;
};

class IPacketizationOperator : public ISingleTimeAggregationAOperator, public IFragmentOperator {
public:
    /// Every type but 24 and 28 is a single NAL unit packet, the interleaved-mode ones included.
    virtual H264PayloadStructure GetStructureType(const uint8_t* rawData, uint32_t length) = 0;
    virtual bool IsSupportedCodec(CodecType codecType) = 0;
};

class CH264Packetizer final : public IPacketizationOperator {
public:
    Result AggregateSTAPA(const H264NALBuffer* nals, uint32_t count, uint8_t* outputBuffer, uint32_t& length) override;
    uint32_t GetContainedNALCount(const uint8_t* rawData, uint32_t length) override;
    Result SplitSTAPA(const uint8_t* rawData, uint32_t length, H264NALBuffer* nals, uint32_t count) override;

    uint32_t GetFragmentCount(uint32_t nalLength, uint32_t payloadSize) override;
    Result FragmentFUA(const uint8_t* rawData, uint32_t totalLength, H264NALBuffer* fragments, uint32_t count) override;
    bool IsFUStart(const uint8_t* fragment, uint32_t length) override;
    bool IsFUEnd(const uint8_t* fragment, uint32_t length) override;
    Result DefragmentFUA(const H264NALBuffer* fragments, uint32_t count, uint8_t* outputBuffer,
                         uint32_t& length) override;

    H264PayloadStructure GetStructureType(const uint8_t* rawData, uint32_t length) override;
    bool IsSupportedCodec(CodecType codecType) override { return IsH264Codec(codecType); }
};

/// The length of a STAP-A of these units: 1 + the sum of (2 + length).
uint32_t GetAggregatedLength(const H264NALBuffer* nals, uint32_t count);
/// The fragments for `length` bytes of a NAL unit at `bytesPerFragment` data bytes each.
uint32_t GetFragmentCountByPayload(uint32_t length, uint32_t bytesPerFragment);

} // namespace qrtp
