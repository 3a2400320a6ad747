#pragma once

#include "send/frame_smooth_send_buffer.h"

namespace qrtp {

/// The smooth-send buffer of a video stream. Drops higher temporal layers when the buffer falls behind its maximum
/// delay, and after a lost base-layer frame everything until the next IDR frame; sends FEC after every media packet;
/// yields bandwidth to the screen share of its QoS group as the group bucket's sending status asks; and probes with
/// copies of the last FEC packet when it runs empty.
class CFrameSmoothSendBufferVideo final : public CFrameSmoothSendBuffer {
public:
    /// While screen share is behind, video paces at this share of its session rate.
    static constexpr float kYieldDiscount = 0.6F;
    /// Base frames this far beyond the maximum delay are dropped.
    static constexpr uint32_t kBaseLayerGraceMs = 250;
    /// Beyond this backlog the waiting retransmissions of a downgrading session are dropped.
    static constexpr uint32_t kBacklogMs = 250;

    CFrameSmoothSendBufferVideo(IFrameSendBufferSink* sink, bool isTransportType1, std::string_view tag,
                                std::shared_ptr<IPacingContext> context);
    ~CFrameSmoothSendBufferVideo() override;

    void Reset() override;
    void SetTransportType(bool isTransportType1) override { m_isTransportType1 = isTransportType1; }

    uint32_t GetCongestionState() const { return m_congestionState; }
    bool IsInT0Break() const { return m_t0Break != 0; }

protected:
    uint32_t TryOutputDataImpl() override;
    uint32_t DropTimeoutLowPriorityFrames(uint8_t keyFrame, uint8_t priority, uint32_t captureMs) override;
    void OnFrameAdded(uint32_t bytes, uint32_t channelId) override;

private:
    void UpdateBandwidthShareStatus();
    /// Whether the walk drops a buffered frame of `priority` for an arriving one.
    bool ShouldDrop(const CFrameUnit& frame, uint8_t incomingPriority, uint32_t incomingCaptureMs) const;
    void StartT0Break(uint8_t keyFrame);
    /// One media packet; false ends the tick.
    bool SendMediaPacket(TickBudget& budget, uint32_t& sentBytes);
    void GenerateAndSendFecWhenProbingForTCP(uint32_t& budget);

    uint32_t m_congestionState = 0;
    std::atomic<bool> m_isTransportType1;
};

} // namespace qrtp
