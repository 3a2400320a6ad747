#pragma once

#include "send/loss_burst_metrics.h"

#include <cstdint>

namespace qrtp {

/// Told of packets that came behind a newer one, and of how long the video reorder buffer held packets.
class IOutOfOrderListener {
public:
    /// `distance` in sequence numbers behind the newest; `variationMs` of the arrival time, 0 when not measured.
    virtual void OnOutOfOrder(uint16_t distance, uint32_t variationMs, bool recovered, bool retransmitted) = 0;
    virtual void OnReorderHoldTime(uint32_t holdMs) = 0;

protected:
    ~IOutOfOrderListener() = default;
};

/// What the receive statistics report to their session's stream monitor. Called with the statistics' lock held, so an
/// implementation takes no lock that is held while statistics are locked.
class IStatsListener : public ILossBurstListener, public IOutOfOrderListener {};

} // namespace qrtp
