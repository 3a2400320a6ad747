#pragma once

// The builders and parsers of header-extension elements. A builder turns a value record into the data bytes of one
// element: it takes the room in *length, sets it to 0, and on success to the bytes written. A parser turns an
// element's data bytes back into the record. Both give QRTP_ERR_INVALID_PARAM for another type, a null pointer, too
// little room or too short an element. The stream code gives builders kRTPExtensionBuilderRoom bytes.

#include "base/ntp_timestamp.h"
#include "qrtp/media_data.h"
#include "qrtp/result.h"
#include "qrtp/rtp_extension.h"

#include <cstdint>

namespace qrtp {

inline constexpr uint8_t kRTPExtensionBuilderRoom = 16;

using RTPHeaderExtBuilder = Result (*)(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
using RTPHeaderExtParser = Result (*)(uint32_t extType, void* value, const uint8_t* data, uint8_t length);

/// The codec of one extension type in one direction: a builder for sending, a parser for receiving.
struct RTPHeaderExtHandler {
    RTPHeaderExtBuilder build = nullptr;
    RTPHeaderExtParser parse = nullptr;
};

// Value records.

/// Type 0. A parser takes the capacity of vidArray in vidCount.
struct RTPHeaderExtVidInfo {
    uint8_t* vidArray = nullptr;
    uint8_t vidCount = 0;
};

/// Type 1 in audio and game state (RFC 6464).
struct RTPHeaderExtAudioLevelInfo {
    uint8_t voiceActivity = 0;
    /// -dBov, 0..127.
    uint8_t level = 0;
};

/// Type 1 in video.
struct RTPHeaderExtFrameMarkingInfo {
    uint8_t startOfFrame = 0;
    uint8_t endOfFrame = 0;
    uint8_t independent = 0;
    /// The discardable and base-layer bits, 2 bits.
    uint8_t discardableAndBase = 0;
    /// 3 bits.
    uint8_t temporalLayerId = 0;
};

/// Type 3: the library's own sequence number and time in 100 us.
struct RTPHeaderExtTimestamp100usInfo {
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
};

/// Type 6 in video (3GPP TS 26.114).
struct RTPHeaderExtCVOInfo {
    /// The caller's; the codecs leave it.
    uint8_t present = 0;
    uint8_t orientation = 0;
};

/// Type 8: both as on the wire, 32.32 fixed point.
struct RTPHeaderExtAbsCaptureTimeInfo {
    uint64_t absCaptime = 0;
    int64_t offset = 0;
};

/// Type 9: the same times in milliseconds.
struct RTPHeaderExtAbsCaptureTimeExpInfo {
    int64_t absCaptime = 0;
    int64_t offset = 0;
};

/// Type 10 in video: what a screen share is.
struct RTPHeaderExtNamedMediaGroupListInfo {
    uint8_t groupType = 0;
    /// 4 bits.
    uint8_t shareType = 0;
    uint8_t annotation = 0;
};

// Codecs, with their value records: VID RTPHeaderExtVidInfo; audio level, frame marking, 100 us timestamp, CVO, abs
// capture time and its experimental form, named media group list their records above; transmission offset int32_t;
// named media group and priority uint8_t; NTP64 NTPTimestamp; CSSync ColocatedSourceSyncInfo; transport-wide
// sequence uint16_t; abs send time uint32_t, of which 24 bits are sent.

Result RTPHeaderExtVidBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtVidParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtAudioLevelBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtAudioLevelParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtFrameMarkingBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtFrameMarkingParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtTOffsetBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtTOffsetParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtTimestamp100usBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtTimestamp100usParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtNamedMediaGroupBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtNamedMediaGroupParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtPriorityBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtPriorityParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtNTP64Builder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtNTP64Parser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtCSSyncBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtCSSyncParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtCVOBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtCVOParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
/// Not implemented: QRTP_ERR_NOT_SUPPORTED.
Result RTPHeaderExtAV1DescBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtAV1DescParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtAbsCaptureTimeBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtAbsCaptureTimeParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtAbsCaptureTimeExpBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
/// Takes type 8 too.
Result RTPHeaderExtAbsCaptureTimeExpParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtNamedMediaGroupListBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtNamedMediaGroupListParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtTWCCBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtTWCCParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);
Result RTPHeaderExtAbsSendTimeBuilder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHeaderExtAbsSendTimeParser(uint32_t extType, void* value, const uint8_t* data, uint8_t length);

/// Stands for the types that a media does not have; never called. QRTP_ERR_NOT_IMPLEMENTED.
Result RTPHEADEREXTPlaceholder(uint32_t extType, const void* value, uint8_t* data, uint8_t* length);
Result RTPHEADEREXTPlaceholder(uint32_t extType, void* value, const uint8_t* data, uint8_t length);

} // namespace qrtp
