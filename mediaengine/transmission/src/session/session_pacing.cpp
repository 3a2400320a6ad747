/*
 * Answers the send controllers' questions and passes their orders on, looking everything up
 * through the session context at the moment of the call. No answer is cached here, so a changed
 * setting or a newly registered encoder manager shows in the next call. Without a manager, counts
 * and sizes read 0, sends return 0 and the clearing calls do nothing. SendNextRtxPacket,
 * SendNextFecPacket and GenerateProbingFecPacket also hold the repair orders while they work,
 * which keeps a change of the SRTP order out until they are done.
 */
#include "session/session_pacing.h"

#include "context/session_context.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "rtcp/stats/stream_monitor.h"
#include "rtcp/stats/vid_stats.h"
#include "send/smooth_send_scheduler.h"

#include <algorithm>

namespace qrtp {

namespace {

// Clamps before the cast: a negative answer from a manager, say -1, becomes 0, where a plain cast
// would give 4294967295 and pass for a huge packet or count.
uint32_t NotBelowZero(int32_t value)
{
    return static_cast<uint32_t>(std::max(value, 0));
}

} // namespace

CSessionPacingContext::CSessionPacingContext(std::shared_ptr<CRTPSessionContext> context)
    : m_context(std::move(context))
{}

// ----- Settings -----

uint32_t CSessionPacingContext::SessionType() const
{
    return static_cast<uint32_t>(m_context->GetSessionType());
}

bool CSessionPacingContext::IsObservingDowngrade() const
{
    // The context keeps a number; every value but 0 counts as observing.
    return m_context->GetObservingDowngrade() != 0;
}

uint16_t CSessionPacingContext::MaxPacketSize() const
{
    return m_context->GetOutboundConfig().GetMaxPacketSize();
}

bool CSessionPacingContext::TolerateBurst() const
{
    return m_context->GetOutboundConfig().GetTolerateBurst();
}

bool CSessionPacingContext::RateDiscountEnabled() const
{
    return m_context->GetOutboundConfig().IsRateDiscountEnabled();
}

float CSessionPacingContext::StreamRateDiscount() const
{
    return m_context->GetOutboundConfig().GetStreamRateDiscount();
}

bool CSessionPacingContext::RtpHeaderFlag() const
{
    return m_context->GetOutboundConfig().GetHeaderFlag();
}

bool CSessionPacingContext::BandwidthShareEnabled() const
{
    return m_context->GetOutboundConfig().GetBandwidthShareFlag();
}

void CSessionPacingContext::SetReduceTo180p(bool reduce)
{
    // The one setting that is written from here. It lands in the outbound configuration, which the
    // whole session shares, not in this object.
    m_context->GetOutboundConfig().SetReducedTo180p(reduce);
}

bool CSessionPacingContext::PaddingToProbeEnabled() const
{
    return m_context->GetOutboundConfig().IsRtpPaddingToProbe();
}

uint32_t CSessionPacingContext::FecProbingSsrc() const
{
    const auto& probing = m_context->GetOutboundConfig().GetFecBandwidthProbingContext();
    // 0 stands for "no probing context".
    return probing ? probing->GetSsrc() : 0;
}

bool CSessionPacingContext::CleanOverlappedStreams() const
{
    return m_context->GetOutboundConfig().GetCleanOverlappedStreams();
}

std::shared_ptr<CSmoothSendingScheduler> CSessionPacingContext::Scheduler() const
{
    return m_context->GetOutboundConfig().GetScheduler();
}

// ----- Statistics -----

void CSessionPacingContext::ReportSendBuffer(uint32_t ssrc, uint32_t bufferedMs, uint32_t droppedFrames)
{
    const auto monitor = m_context->GetStreamMonitor();
    // Without a monitor the whole report is dropped, the buffered time as well as the frames.
    if (!monitor)
        return;
    // The buffered time is reported on every call, even when it is 0; dropped frames are added
    // only when there are some.
    monitor->UpdateMaxBufferedTime(ssrc, bufferedMs, m_context->GetMonitoredStreams());
    if (droppedFrames != 0)
        monitor->AddDroppedFrames(ssrc, droppedFrames, m_context->GetMonitoredStreams());
}

void CSessionPacingContext::ReportDidSendBuffer(CVideoDidStreamSendStats& stats, uint32_t bufferedMs,
                                                uint32_t droppedFrames)
{
    // Writes straight into the caller's record, so it needs neither the context nor a monitor.
    stats.UpdateMaxBufferedTime(bufferedMs);
    if (droppedFrames != 0)
        stats.AddDroppedFrames(droppedFrames);
}

void CSessionPacingContext::AddSendingControlDrop(CVideoDidStreamSendStats& stats)
{
    stats.AddSendingControlDrop();
}

// ----- Retransmissions -----

bool CSessionPacingContext::HasRtxEncoder() const
{
    return m_context->GetOutboundConfig().GetRTXEncoderManager() != nullptr;
}

uint32_t CSessionPacingContext::GetNextRtxPacketSize()
{
    // One fetch serves both the test and the call, and the shared pointer keeps the manager alive
    // until the call returns.
    const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager();
    return rtx ? NotBelowZero(rtx->GetNextRtxPacketSize()) : 0;
}

int32_t CSessionPacingContext::SendNextRtxPacket(bool markForProbing)
{
    const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager();
    // Never read, yet needed: it is held until the function returns, after the packet has gone
    // out. CSessionResilience therefore cannot switch the SRTP order between the choice of a
    // packet and its protection.
    const auto hold = m_context->GetOutboundConfig().HoldRepairOrders();
    return rtx ? rtx->SendNextRtxPacket(markForProbing) : 0;
}

uint32_t CSessionPacingContext::GetRtxPacketCount()
{
    const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager();
    return rtx ? NotBelowZero(rtx->GetRtxPacketCount()) : 0;
}

void CSessionPacingContext::ClearAllRtxPackets()
{
    if (const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager())
        rtx->ClearAllRtxPackets();
}

void CSessionPacingContext::GenerateRtxForProbing(uint32_t tokens)
{
    if (const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager())
        rtx->GenerateRtxForProbing(tokens);
}

bool CSessionPacingContext::IsRtxDowngrading()
{
    const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager();
    // No encoder counts as not downgrading.
    return rtx && rtx->IsRtxDowngrading();
}

void CSessionPacingContext::ClearRtxHistory(uint32_t ssrc)
{
    if (const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager())
        rtx->ClearRtxHistory(ssrc);
}

// ----- FEC -----

bool CSessionPacingContext::HasFecEncoder() const
{
    return m_context->GetOutboundConfig().GetRovaEncoderManager() != nullptr;
}

uint32_t CSessionPacingContext::GetNextFecPacketSize()
{
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    return fec ? NotBelowZero(fec->GetNextFecPacketSize()) : 0;
}

int32_t CSessionPacingContext::SendNextFecPacket()
{
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    // The same hold as for RTX: parity that waits here has to leave under the order it was made
    // for.
    const auto hold = m_context->GetOutboundConfig().HoldRepairOrders();
    return fec ? fec->SendNextFecPacket() : 0;
}

uint32_t CSessionPacingContext::GetFecPacketCount()
{
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    return fec ? fec->GetFecPacketCount() : 0;
}

void CSessionPacingContext::ClearAllFecPackets()
{
    if (const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
        fec->ClearAllFecPackets();
}

int32_t CSessionPacingContext::GenerateProbingFecPacket()
{
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    // Making parity needs the hold too, or the order could change halfway through.
    const auto hold = m_context->GetOutboundConfig().HoldRepairOrders();
    return fec ? fec->GenerateProbingFecPacket() : 0;
}

uint32_t CSessionPacingContext::GetLastFecPacketLength()
{
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    return fec ? NotBelowZero(fec->GetLastFecPacketSize()) : 0;
}

void CSessionPacingContext::SetFecProbingAllowance(uint32_t bytes)
{
    // Not remembered here: without an encoder the value is lost, and one registered later does not
    // get it from this object.
    if (const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
        fec->SetPacedByteBudget(bytes);
}

void CSessionPacingContext::DropCachedFecSources(uint32_t ssrc)
{
    if (const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
        fec->RemoveSourcePackets(ssrc);
}

} // namespace qrtp
