#pragma once

#include "send/frame_smooth_send_buffer.h"

namespace qrtp {

/// The smooth-send buffer of a screen-share stream. Keeps every frame that it accepts, lets a packet go when half of
/// it is covered by tokens, offers a refused packet again at the next tick, and publishes how long it needs to drain
/// into the sending status of its QoS group's bucket, from which the group's video decides how much to yield.
class CFrameSmoothSendBufferAS final : public CFrameSmoothSendBuffer {
public:
    /// From this buffered time on, the time to send the oldest frame counts too.
    static constexpr uint32_t kDrainEstimateFromMs = 101;
    static constexpr uint32_t kNoTokenTraceMs = 5000;
    static constexpr uint32_t kStallTraceMs = 8000;

    CFrameSmoothSendBufferAS(IFrameSendBufferSink* sink, std::string_view tag, std::shared_ptr<IPacingContext> context);
    ~CFrameSmoothSendBufferAS() override;

    void Reset() override;
    void OnTimerFromSmoothSender() override { TryOutputDataImpl(); }
    void UpdateSendingStatus();

protected:
    uint32_t TryOutputDataImpl() override;
    void OnFrameAdded(uint32_t bytes, uint32_t channelId) override;

private:
    enum class Step { Sent, NoTokens, Stop };

    Step SendMediaPacket(TickBudget& budget, uint32_t nowMs, uint32_t& sentBytes);
    /// Pops the front packet of the front frame, and removes the frame when that was its last; true then.
    bool PopFrontPacket(CFrameUnit& frame);
    void ReportStatus(uint32_t bytes, uint32_t frames) const;
    void TraceNoTokens(uint32_t length, int32_t available, const TickBudget& budget, uint32_t nowMs);
};

} // namespace qrtp
