/*
 * Keeps running totals with one relaxed atomic add per counter, so the packet paths take no lock
 * and the 32-bit totals wrap to 0 past 4294967295.
 */
#include "rtcp/stats/session_io_statistics.h"

namespace qrtp {

void CRTPSessionIOStatistics::NotifyRTPPacketSend(const RTPPacketSendInfo& info)
{
    m_bytesSent.fetch_add(info.length, std::memory_order_relaxed);
    m_packetsSent.fetch_add(1, std::memory_order_relaxed);
}

void CRTPSessionIOStatistics::NotifyRTPPacketRecv(const RTPPacketRecvInfo& info)
{
    if (info.IsRepaired())
        return;
    m_bytesReceived.fetch_add(info.length, std::memory_order_relaxed);
    m_packetsReceived.fetch_add(1, std::memory_order_relaxed);
}

void CRTPSessionIOStatistics::GetIOStatistics(uint32_t& bytesSent, uint32_t& bytesReceived, uint32_t& packetsSent,
                                              uint32_t& packetsReceived) const
{
    // The four loads are independent: a packet counted meanwhile may show in the bytes but not yet
    // in the packet count.
    bytesSent = m_bytesSent.load(std::memory_order_relaxed);
    bytesReceived = m_bytesReceived.load(std::memory_order_relaxed);
    packetsSent = m_packetsSent.load(std::memory_order_relaxed);
    packetsReceived = m_packetsReceived.load(std::memory_order_relaxed);
}

} // namespace qrtp
