#pragma once

#include "qrtp/crypto.h"

#include <atomic>
#include <cstdint>

namespace qrtp {

/// The kind of packet that a strategy protects, sizes a tag for or chooses a policy for.
enum SecurityPacketKind : uint32_t {
    SECURITY_PACKET_RTP = 1,
    SECURITY_PACKET_RTCP = 2,
};

/// Why SRTP refused a received packet.
enum class SRTPFailureReason : uint8_t { Authentication, Replay, Cipher, Unknown };

/// The received packets that a session's SRTP refused, by reason and kind. One object per session, shared by its
/// crypto suite, every strategy of that suite and the session's statistics. Thread-safe.
class CSRTPStatistics {
public:
    void Count(SecurityPacketKind kind, SRTPFailureReason reason);
    SRTPFailureCounters Snapshot() const;

    std::atomic<uint32_t> rtpAuthFail{0};
    std::atomic<uint32_t> rtcpAuthFail{0};
    std::atomic<uint32_t> rtpReplay{0};
    std::atomic<uint32_t> rtcpReplay{0};
    std::atomic<uint32_t> rtpCipherFail{0};
    std::atomic<uint32_t> rtcpCipherFail{0};
    std::atomic<uint32_t> rtpUnknownFail{0};
    std::atomic<uint32_t> rtcpUnknownFail{0};
};

} // namespace qrtp
