#include "rtcp/stats/loss_stats.h"

namespace qrtp {

void CLossStats::OnPacket(bool lost, uint32_t /*time*/, uint16_t /*seq*/)
{
    if (lost)
        ++m_lostCount;
    else
        ++m_receivedCount;
}

void CLossStats::UpdateInterval()
{
    m_receivedInterval = m_receivedCount - m_prior.received;
    m_lostInterval = m_lostCount - m_prior.lost;
    m_recoveredInterval = m_recoveredCount - m_prior.recovered;
    m_retransmittedInterval = m_retransmittedCount - m_prior.retransmitted;
    const uint64_t repaired = uint64_t{m_retransmittedInterval} + m_recoveredInterval;
    m_residualInterval = m_lostInterval > repaired ? static_cast<uint32_t>(m_lostInterval - repaired) : 0;
    m_residualTotal += m_residualInterval;
    if (m_lostInterval != 0) {
        const auto total = static_cast<float>(uint64_t{m_receivedInterval} + m_lostInterval);
        m_lossRatio = static_cast<float>(m_lostInterval) / total;
        m_residualRatio = static_cast<float>(m_residualInterval) / total;
    } else {
        m_lossRatio = 0;
        m_residualRatio = 0;
    }
    m_prior = {m_receivedCount, m_lostCount, m_recoveredCount, m_retransmittedCount};
}

} // namespace qrtp
