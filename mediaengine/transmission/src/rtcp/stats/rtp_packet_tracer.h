#pragma once

#include "base/object_key.h"

#include <cstdint>
#include <string>

namespace qrtp {

class CRTPPacket;

/// A sparse trace of one RTP stream: a line for its first packet, then a line with its packet rate at every sequence
/// number that is a multiple of the interval. Lines are written at level 2; the counting goes on with tracing off.
/// Used by one path only (a stream's send or receive path); no lock.
class CRTPPacketTracer : public CObjectKey {
public:
    /// `interval` must not be 0.
    CRTPPacketTracer(uint32_t ssrc, uint32_t interval, const std::string& nameSuffix);

    void TraceRTPPacket(const CRTPPacket& packet);

private:
    uint32_t m_ssrc;
    uint32_t m_interval;
    bool m_first = true;
    uint32_t m_packets = 0;
    uint64_t m_startMs = 0;
};

} // namespace qrtp
