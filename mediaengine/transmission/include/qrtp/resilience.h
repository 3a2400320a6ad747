#pragma once

#include <cstdint>
#include <vector>

namespace qrtp {

/// Which of FEC and SRTP a sender applies first. Both ends must agree. The two orders count in opposite senses:
/// everything travels under SRTP with SRTP_FEC_ORDER_FEC_FIRST and SRTP_RTX_ORDER_RTX_FIRST. A repair packet that
/// leaves without SRTP of its own, while SRTP authenticates, could be anyone's: the receiver repairs with it, counts it
/// in its statistics and its bytes in the receive rate that it reports (at most as many as those of the checked
/// packets), but its send time and numbers steer no bandwidth, and it carries no transport-wide sequence number.
enum SrtpFecOrder : uint32_t {
    /// FEC covers protected packets, and FEC packets leave without SRTP of their own.
    SRTP_FEC_ORDER_SRTP_FIRST = 0,
    /// FEC covers clear packets, and FEC packets are protected like media.
    SRTP_FEC_ORDER_FEC_FIRST = 1,
};

/// Which of retransmission and SRTP a sender applies first. Both ends must agree.
enum SrtpRtxOrder : uint32_t {
    /// Clear packets are kept, and retransmissions are protected like media.
    SRTP_RTX_ORDER_RTX_FIRST = 0,
    /// Protected packets are kept, and retransmissions leave without SRTP of their own.
    SRTP_RTX_ORDER_SRTP_FIRST = 1,
};

enum FecType : uint32_t {
    FEC_TYPE_REED_SOLOMON = 1,
};

enum DynamicFecScheme : uint32_t {
    /// A fixed amount of FEC, whatever the loss.
    DYNAMIC_FEC_SCHEME_STATIC = 0,
    /// FEC follows the measured loss; without loss there is none. The default.
    DYNAMIC_FEC_SCHEME_ADAPTIVE = 1,
};

/// In FECInfo::feedbackTypes: the receiver reports how well FEC did, in "ROVA" feedback messages.
inline constexpr uint32_t kFecFeedbackRova = 0;

/// Forward error correction as negotiated for one direction. The defaults are those of a usual negotiation.
struct FECInfo {
    /// Of the FEC header: 0 or 1.
    uint8_t fecVersion = 0;
    /// The payload type of FEC packets, as registered for CODEC_TYPE_FEC.
    uint8_t fecPayloadType = 111;
    FecType fecType = FEC_TYPE_REED_SOLOMON;
    /// One source block may hold packets of several SSRCs.
    bool multiSsrc = true;
    /// The negotiated code parameters: bits per field element, most symbols in a block, and longest symbol in bytes.
    /// They are traced and kept, and do not change the code.
    uint8_t m = 8;
    uint8_t maxN = 128;
    uint32_t maxEsel = 1400;
    SrtpFecOrder srtpFecOrder = SRTP_FEC_ORDER_SRTP_FIRST;
    /// The feedback that the peer understands. Only the outbound record's list counts.
    std::vector<uint32_t> feedbackTypes;
};

/// Retransmission as negotiated.
struct RTXInfo {
    uint8_t version = 0;
    /// The payload type of retransmissions, as registered for CODEC_TYPE_RTX.
    uint8_t payloadType = 0;
    SrtpRtxOrder srtpRTXOrder = SRTP_RTX_ORDER_RTX_FIRST;
    /// How long sent packets are kept, and for how long a lost audio packet is asked for.
    uint32_t maxBufTimeInMs = 0;
};

} // namespace qrtp
