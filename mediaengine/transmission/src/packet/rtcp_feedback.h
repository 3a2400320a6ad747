#pragma once

// The messages that feedback packets carry in their FCI: bitrate limits (TMMBR, TMMBN) and the full intra request of
// RFC 5104, and the application-layer messages (payload-specific feedback of message type 15) "E2ED", "ROVA",
// "ASNO" and "EyeP". Encoders fill a feedback packet: its FCI, message type and SSRCs. Decoders read the FCI of a
// received one and fail when it is too short for the message.

#include "packet/rtcp_packet.h"
#include "qrtp/feedback.h"
#include "resilience/feedback.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qrtp {

enum FeedbackMessageType : uint8_t {
    RTPFB_GENERIC_NACK = 1,
    RTPFB_TMMBR = 3,
    RTPFB_TMMBN = 4,
    PSFB_PLI = 1,
    PSFB_FIR = 4,
    /// Application-layer feedback, told apart by the four-byte name at the start of its FCI.
    PSFB_AFB = 15,
};

/// The sub-types of "ROVA" messages.
enum RovaMessageType : uint8_t {
    ROVA_NETWORK_METRICS = 1,
    ROVA_FEC_FEEDBACK = 2,
    /// Known to the peers, not sent by the library.
    ROVA_RESERVED = 3,
    ROVA_MSYNC = 5,
};

/// One bitrate limit of a TMMBR or TMMBN.
struct TMMBRTuple {
    static constexpr uint16_t kOverheadMask = 0x1FF;
    /// Marks in the bounding-set computation.
    static constexpr uint8_t kOwnCandidate = 0x63;
    static constexpr uint8_t kNewCandidate = 0x58;

    uint64_t bitrate = 0; ///< Total bitrate, bits per second.
    uint32_t ssrc = 0;
    uint16_t overhead = 0;     ///< Bytes per packet; 9 bits on the wire.
    uint8_t candidateMark = 0; ///< Not on the wire.

    bool operator==(const TMMBRTuple&) const = default;
};

struct FIREntry {
    uint32_t ssrc = 0;
    uint8_t sequenceNumber = 0; ///< Command sequence number.

    bool operator==(const FIREntry&) const = default;
};

/// One end-to-end-delay report: the path from a media source, node by node.
struct RTCPFeedbackE2EDInfo {
    uint32_t ssrc = 0;
    uint32_t csi = 0;
    /// How often the path crosses between data centres.
    uint32_t server_cross_dc_times = 0;
    std::vector<RTCPFeedbackE2EDHop> hops;
    bool isValidFeedback = false;
    /// Millisecond tick at which the report arrived; not on the wire.
    uint32_t recvTickMs = 0;

    std::string ToString() const;
    bool operator==(const RTCPFeedbackE2EDInfo&) const = default;
};

/// An "ASNO" active-speaker notice.
struct ASNORecord {
    uint32_t sequenceWord = 0;
    uint8_t firstByte = 0;  ///< Of the sequence word, as sent.
    uint8_t secondByte = 0; ///< Of the sequence word, as sent.
    std::vector<uint32_t> csis;

    uint16_t SequenceNumber() const { return static_cast<uint16_t>(sequenceWord); }
};

struct MSyncTLV {
    static constexpr uint32_t kMaxLength = 255;

    uint8_t type = 0;
    uint8_t length = 0;
    std::array<uint8_t, kMaxLength> data{};

    std::span<const uint8_t> Value() const { return std::span(data).first(length); }
    bool operator==(const MSyncTLV&) const = default;
};

/// A key-frame request that names the frame it wants.
struct MSyncMessageRecord {
    uint32_t mediaSsrc = 0;
    uint32_t senderSsrc = 0;
    /// 1 when the request is mandatory.
    uint32_t m_bit = 0;
    uint32_t rtpTimestamp = 0;
    std::vector<MSyncTLV> tlvs;
};

/// The most tuples or entries that one FCI holds.
inline constexpr uint32_t kMaxTMMBxTuples = CFBPacket::kMaxFCILength / 8;
/// E2ED: the block length is one byte.
inline constexpr uint32_t kMaxE2EDHops = 22;
inline constexpr uint32_t kMSyncFixedSize = 24;

/// Sets message type `messageType` (TMMBR or TMMBN), the SSRCs and one FCI entry per tuple, up to kMaxTMMBxTuples.
/// Gives 1.
int EncodeTMMBxFeedback(uint32_t senderSsrc, uint8_t messageType, std::span<const TMMBRTuple> tuples,
                        CFBPacket& packet);
/// Appends the tuples of a received TMMBR or TMMBN. A bitrate beyond 64 bits saturates.
bool DecodeTMMBxFci(const CFBPacket& packet, std::vector<TMMBRTuple>& tuples);

/// False without entries. Up to kMaxTMMBxTuples entries are sent.
bool EncodeFIRFeedback(uint32_t senderSsrc, std::span<const FIREntry> entries, CFBPacket& packet);
bool DecodeFIRFci(const CFBPacket& packet, std::vector<FIREntry>& entries);

/// False without reports, or when they do not fit one FCI. Up to kMaxE2EDHops hops of each report are sent.
bool EncodeE2EDFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, std::span<const RTCPFeedbackE2EDInfo> reports,
                        CFBPacket& packet);
/// Appends the reports, each marked valid.
bool DecodeE2EDFci(const CFBPacket& packet, std::vector<RTCPFeedbackE2EDInfo>& reports);

/// The network-metric feedback: `lossRatio` 0 to 1, `queuingDelay` in 0.1 ms, `rovaTimestamp` the echoed send time
/// of the resilience header extension (0.1 ms), `receiveRateBps` in bits per second. Gives 1.
int EncodeRovaFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, float lossRatio, uint16_t queuingDelay,
                       uint32_t rovaTimestamp, uint64_t receiveRateBps, CFBPacket& packet);
/// The outputs are set only on success.
bool DecodeRovaFeedbackFci(const CFBPacket& packet, float& lossRatio, uint16_t& queuingDelay, uint32_t& rovaTimestamp,
                           uint64_t& receiveRateBps);

/// Gives 1.
int EncodeRovaFecFeedback(uint32_t senderSsrc, uint32_t mediaSsrc, const rova::FecFeedbackReport& report,
                          CFBPacket& packet);
bool DecodeRovaFecFeedbackFci(const CFBPacket& packet, rova::FecFeedbackReport& report);

/// Appends the CSIs to the record's list.
bool DecodeASNOFci(const CFBPacket& packet, ASNORecord& record);

/// Gives 1.
int EncodeTrivueEyePositionFeedback(uint32_t senderSsrc, const TrivueEyePosition& position, CFBPacket& packet);

/// The sub-type of a whole "ROVA" packet whose version is `expectedVersion`, or 0 for anything else.
uint8_t GetRovaMessageType(std::span<const uint8_t> packet, uint8_t expectedVersion);

/// Writes a whole MSync request packet, with the TLVs that fit, into `buffer`, which must hold kMSyncFixedSize bytes
/// and a multiple of 4. Gives the bytes written, or 0.
uint32_t EncodeMSyncMessage(const MSyncMessageRecord& record, std::span<uint8_t> buffer);
/// True when `packet` is exactly one MSync request.
bool DecodeMSyncMessage(MSyncMessageRecord& record, std::span<const uint8_t> packet);

/// The bit fields of the MSync code.
namespace msync_bits {

constexpr uint32_t Mask(uint32_t bits)
{
    return bits >= 32 ? ~0U : (1U << bits) - 1;
}

constexpr uint32_t Extract(uint32_t value, uint32_t shift, uint32_t bits)
{
    return value >> shift & Mask(bits);
}

constexpr uint32_t Set(uint32_t value, uint32_t shift, uint32_t bits, uint32_t field)
{
    return (value & ~(Mask(bits) << shift)) | (field & Mask(bits)) << shift;
}

/// In network order.
constexpr void WriteU32(std::span<uint8_t, 4> buffer, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        buffer[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

/// The fields of the first word of an RTCP packet: shift and width.
inline constexpr uint32_t kHeaderVersionShift = 30;
inline constexpr uint32_t kHeaderVersionBits = 2;
inline constexpr uint32_t kHeaderPaddingShift = 29;
inline constexpr uint32_t kHeaderCountShift = 24;
inline constexpr uint32_t kHeaderCountBits = 5;
inline constexpr uint32_t kHeaderTypeShift = 16;
inline constexpr uint32_t kHeaderTypeBits = 8;
inline constexpr uint32_t kHeaderLengthBits = 16;

/// The first word of an RTCP packet.
constexpr uint32_t PackHeaderWord(uint32_t version, bool padding, uint32_t messageType, uint32_t packetType,
                                  uint32_t lengthField)
{
    uint32_t word = 0;
    word = Set(word, kHeaderVersionShift, kHeaderVersionBits, version);
    word = Set(word, kHeaderPaddingShift, 1, padding ? 1 : 0);
    word = Set(word, kHeaderCountShift, kHeaderCountBits, messageType);
    word = Set(word, kHeaderTypeShift, kHeaderTypeBits, packetType);
    return Set(word, 0, kHeaderLengthBits, lengthField);
}

} // namespace msync_bits

} // namespace qrtp
