#pragma once

#include "send/pacing_context.h"

#include <memory>

namespace qrtp {

class CRTPSessionContext;

/// What the send controllers of a video or screen-share session pace against: the settings of the session context and
/// its outbound configuration, the statistics of its stream monitor, and the FEC and RTX packets that wait in its
/// encoder managers. Holds only the context, so a controller that outlives the session still reads something sound.
///
/// Thread-safe as the context is: every read is an atomic word or a shared copy taken under the configuration's mutex,
/// and the managers guard themselves.
class CSessionPacingContext final : public IPacingContext {
public:
    explicit CSessionPacingContext(std::shared_ptr<CRTPSessionContext> context);

    // Settings.
    uint32_t SessionType() const override;
    bool IsObservingDowngrade() const override;
    uint16_t MaxPacketSize() const override;
    bool TolerateBurst() const override;
    bool RateDiscountEnabled() const override;
    float StreamRateDiscount() const override;
    bool RtpHeaderFlag() const override;
    bool BandwidthShareEnabled() const override;
    void SetReduceTo180p(bool reduce) override;
    bool PaddingToProbeEnabled() const override;
    uint32_t FecProbingSsrc() const override;
    bool CleanOverlappedStreams() const override;
    std::shared_ptr<CSmoothSendingScheduler> Scheduler() const override;

    // Statistics.
    void ReportSendBuffer(uint32_t ssrc, uint32_t bufferedMs, uint32_t droppedFrames) override;
    void ReportDidSendBuffer(CVideoDidStreamSendStats& stats, uint32_t bufferedMs, uint32_t droppedFrames) override;
    void AddSendingControlDrop(CVideoDidStreamSendStats& stats) override;

    // Retransmissions.
    bool HasRtxEncoder() const override;
    uint32_t GetNextRtxPacketSize() override;
    int32_t SendNextRtxPacket(bool markForProbing) override;
    uint32_t GetRtxPacketCount() override;
    void ClearAllRtxPackets() override;
    void GenerateRtxForProbing(uint32_t tokens) override;
    bool IsRtxDowngrading() override;
    void ClearRtxHistory(uint32_t ssrc) override;

    // FEC.
    bool HasFecEncoder() const override;
    uint32_t GetNextFecPacketSize() override;
    int32_t SendNextFecPacket() override;
    uint32_t GetFecPacketCount() override;
    void ClearAllFecPackets() override;
    int32_t GenerateProbingFecPacket() override;
    uint32_t GetLastFecPacketLength() override;
    void SetFecProbingAllowance(uint32_t bytes) override;
    void DropCachedFecSources(uint32_t ssrc) override;

private:
    const std::shared_ptr<CRTPSessionContext> m_context;
};

} // namespace qrtp
