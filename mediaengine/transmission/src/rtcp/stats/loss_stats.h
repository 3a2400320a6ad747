#pragma once

#include "send/loss_detection.h"

#include <cstdint>

namespace qrtp {

/// A loss detector (reorder window 10, verdicts on arrival) that counts its verdicts, and the repairs that its owner
/// tells it of, by report interval. The owner serialises every call.
class CLossStats : public CLossDetection {
public:
    static constexpr uint32_t kReorderWindow = 10;

    CLossStats() : CLossDetection(kReorderWindow) {}

    void AddRecovered() { ++m_total.recovered; }
    void AddRetransmitted() { ++m_total.retransmitted; }
    /// Closes the report interval.
    void UpdateInterval();

    uint32_t ReceivedCount() const { return m_total.received; }
    uint32_t LostCount() const { return m_total.lost; }
    uint32_t RecoveredCount() const { return m_total.recovered; }
    uint32_t RetransmittedCount() const { return m_total.retransmitted; }
    uint32_t ReceivedInterval() const { return m_interval.received; }
    uint32_t LostInterval() const { return m_interval.lost; }
    uint32_t RecoveredInterval() const { return m_interval.recovered; }
    uint32_t RetransmittedInterval() const { return m_interval.retransmitted; }
    /// Lost less repaired, in the last interval and in all.
    uint32_t ResidualInterval() const { return m_residualInterval; }
    uint32_t ResidualTotal() const { return m_residualTotal; }
    /// Of the last interval, 0 when it lost nothing.
    float LossRatio() const { return m_lossRatio; }
    float ResidualRatio() const { return m_residualRatio; }

protected:
    void OnPacket(bool lost, uint32_t time, uint16_t seq) override;

private:
    struct Counts {
        uint32_t received = 0;
        uint32_t lost = 0;
        uint32_t recovered = 0;
        uint32_t retransmitted = 0;

        /// What was counted since `prior`, each count wrapping as a 32-bit counter does.
        Counts Since(const Counts& prior) const
        {
            return {received - prior.received, lost - prior.lost, recovered - prior.recovered,
                    retransmitted - prior.retransmitted};
        }
    };

    Counts m_total;
    /// The totals when the last interval closed.
    Counts m_prior;
    Counts m_interval;
    uint32_t m_residualInterval = 0;
    uint32_t m_residualTotal = 0;
    float m_lossRatio = 0;
    float m_residualRatio = 0;
};

} // namespace qrtp
