#pragma once

#include "qos/qos_library.h"

#include <map>
#include <mutex>
#include <optional>

namespace qqos {

/// Keeps the arrival times of what a session receives until transport-wide feedback has reported them. Thread-safe.
class CTwccFeedbackGenerator final : public rovav2::TwccFeedbackGenerator {
public:
    static constexpr uint64_t kFeedbackIntervalUs = 100000;
    /// Arrivals beyond this many are dropped, oldest first, and reported lost.
    static constexpr size_t kMaxStoredPackets = 8192;

    void OnPacketReceived(uint64_t receiveTimeUs, uint16_t twccSequence, uint32_t length) override;
    uint32_t BuildFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc, uint8_t feedbackCount,
                           uint16_t redundancy, uint64_t receiveTimeUs) override;
    int32_t CheckFeedback(uint64_t receiveTimeUs) override;
    void Reset() override;
    int32_t PendingPackets() override;

private:
    static constexpr int32_t kFeedbackDue = 0;
    static constexpr int32_t kFeedbackNotDue = 1;

    int64_t Unwrap(uint16_t sequence) const;
    bool HasUnreported() const;

    mutable std::mutex m_mutex;
    /// Unwrapped sequence to arrival time, for what has not been reported yet.
    std::map<int64_t, int64_t> m_arrivals;
    std::optional<int64_t> m_highest;
    /// The first sequence that no feedback has covered.
    int64_t m_nextToReport = 0;
    std::optional<uint64_t> m_lastFeedbackUs;
};

} // namespace qqos
