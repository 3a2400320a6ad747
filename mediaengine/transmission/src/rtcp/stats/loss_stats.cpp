/*
 * Turns running totals into interval figures by subtracting the totals kept at the previous close.
 */
#include "rtcp/stats/loss_stats.h"

namespace qrtp {

void CLossStats::OnPacket(bool lost, uint32_t /*time*/, uint16_t /*seq*/)
{
    if (lost)
        ++m_total.lost;
    else
        ++m_total.received;
}

void CLossStats::UpdateInterval()
{
    m_interval = m_total.Since(m_prior);
    // Summed in 64 bits so that it cannot wrap. With 5 lost, 1 retransmitted and 2 recovered, 2
    // remain; repairs beyond the losses give 0.
    const uint64_t repaired = uint64_t{m_interval.retransmitted} + m_interval.recovered;
    m_residualInterval = m_interval.lost > repaired ? static_cast<uint32_t>(m_interval.lost - repaired) : 0;
    m_residualTotal += m_residualInterval;
    if (m_interval.lost != 0) {
        const auto total = static_cast<float>(uint64_t{m_interval.received} + m_interval.lost);
        m_lossRatio = static_cast<float>(m_interval.lost) / total;
        m_residualRatio = static_cast<float>(m_residualInterval) / total;
    } else {
        m_lossRatio = 0;
        m_residualRatio = 0;
    }
    m_prior = m_total;
}

} // namespace qrtp
