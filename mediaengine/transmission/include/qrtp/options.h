#pragma once

#include <cstdint>

namespace qrtp {

/// The options of the library and of a session, each with the value that it takes.
///
/// The library's options (QRTPSetOption) belong to the QoS layer, which alone gives them a meaning; each is named for
/// its number there. Only QRTP_OPTION_QOS_1, _2, _3 and _5 can be read back.
enum QRTPOption : uint32_t {
    QRTP_OPTION_QOS_1 = 0,   ///< 4 bytes
    QRTP_OPTION_QOS_2 = 1,   ///< 4 bytes
    QRTP_OPTION_QOS_3 = 2,   ///< at least 1 byte
    QRTP_OPTION_QOS_4 = 3,   ///< 4 bytes
    QRTP_OPTION_QOS_5 = 4,   ///< 4 bytes
    QRTP_OPTION_QOS_6 = 7,   ///< 4 bytes
    QRTP_OPTION_QOS_7 = 8,   ///< two floats, passed on cut to int16_t
    QRTP_OPTION_QOS_8 = 9,   ///< two uint16_t
    QRTP_OPTION_QOS_10 = 11, ///< 1 byte
    QRTP_OPTION_QOS_11 = 12, ///< 8 bytes
    QRTP_OPTION_QOS_12 = 13, ///< 16 bytes
    QRTP_OPTION_QOS_13 = 14, ///< 2 bytes

    // A session's options (IRTPSessionOption::SetOption).

    /// Screen share, one bool: pace and protect it like video, for content with a high frame rate.
    AS_OVER_VIDEO_PIPELINE = 5,
    /// No value: ask the transport for its kind again.
    QRTP_OPTION_UpdateTransportType = 6,
    /// Screen share, one bool: wait up to 3 s for a retransmission, in place of 1 s.
    QRTP_OPTION_EnableRTXLongDelayTolerantOptmization = 10,
};

} // namespace qrtp
