#pragma once

#include "base/packet_info.h"

#include <atomic>
#include <cstdint>

namespace qrtp {

/// Told of every RTP packet that a session sends or receives.
class IRTPPacketObserver {
public:
    virtual ~IRTPPacketObserver() = default;
    virtual void NotifyRTPPacketSend(const RTPPacketSendInfo& info) = 0;
    virtual void NotifyRTPPacketRecv(const RTPPacketRecvInfo& info) = 0;
};

/// A session's RTP packets and bytes in both directions. Failed sends are counted; packets that FEC or retransmission
/// restored are not. Thread-safe: sends count on the sending threads, receptions on the receive thread, and any thread
/// reads.
class CRTPSessionIOStatistics : public IRTPPacketObserver {
public:
    void NotifyRTPPacketSend(const RTPPacketSendInfo& info) override;
    void NotifyRTPPacketRecv(const RTPPacketRecvInfo& info) override;
    void GetIOStatistics(uint32_t& bytesSent, uint32_t& bytesReceived, uint32_t& packetsSent,
                         uint32_t& packetsReceived) const;
    /// Counts a record that was too large.
    void AddExtraCount() { m_extraCount.fetch_add(1, std::memory_order_relaxed); }
    uint32_t GetExtraCount() const { return m_extraCount.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> m_bytesSent{0};
    std::atomic<uint32_t> m_bytesReceived{0};
    std::atomic<uint32_t> m_packetsSent{0};
    std::atomic<uint32_t> m_packetsReceived{0};
    std::atomic<uint32_t> m_extraCount{0};
};

} // namespace qrtp
