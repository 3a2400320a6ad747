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

    void AddRecovered() { ++m_recoveredCount; }
    void AddRetransmitted() { ++m_retransmittedCount; }
    /// Closes the report interval.
    void UpdateInterval();

    uint32_t ReceivedCount() const { return m_receivedCount; }
    uint32_t LostCount() const { return m_lostCount; }
    uint32_t RecoveredCount() const { return m_recoveredCount; }
    uint32_t RetransmittedCount() const { return m_retransmittedCount; }
    uint32_t ReceivedInterval() const { return m_receivedInterval; }
    uint32_t LostInterval() const { return m_lostInterval; }
    uint32_t RecoveredInterval() const { return m_recoveredInterval; }
    uint32_t RetransmittedInterval() const { return m_retransmittedInterval; }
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
    };

    uint32_t m_receivedCount = 0;
    uint32_t m_lostCount = 0;
    uint32_t m_recoveredCount = 0;
    uint32_t m_retransmittedCount = 0;
    Counts m_prior;
    uint32_t m_receivedInterval = 0;
    uint32_t m_lostInterval = 0;
    uint32_t m_recoveredInterval = 0;
    uint32_t m_retransmittedInterval = 0;
    uint32_t m_residualInterval = 0;
    uint32_t m_residualTotal = 0;
    float m_lossRatio = 0;
    float m_residualRatio = 0;
};

} // namespace qrtp
