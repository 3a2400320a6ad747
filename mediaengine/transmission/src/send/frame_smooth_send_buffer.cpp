/*
 * Queues the encoded frames of one stream and registers with the session's scheduler, whose ticks
 * then call back to let packets out within token budgets. The first frame fixes the SSRC and the
 * overlap mode; registration follows once a frame is queued, ends after a run of empty ticks and
 * is renewed by a later frame. Retransmission and FEC packets are charged to the parent of the
 * buffer's own bucket. Media output and timeout dropping are left to overrides.
 */
#include "send/frame_smooth_send_buffer.h"

#include "base/trace.h"
#include "base/units.h"

#include <algorithm>
#include <limits>

namespace qrtp {
namespace {

constexpr Result kNoScheduler = 0x46004001;

uint32_t MaxBytesFor(uint32_t bytesPerSecond, uint32_t delayMs)
{
    // The product needs 64 bits: 10,000,000 bytes per second over 800 ms is 8,000,000,000 before
    // the division, which gives 8,000,000 bytes. The defaults, 320000 and 800, give 256000.
    const uint64_t bytes = uint64_t{bytesPerSecond} * delayMs / 1000;
    return static_cast<uint32_t>(std::min<uint64_t>(bytes, std::numeric_limits<uint32_t>::max()));
}

} // namespace

CFrameSmoothSendBuffer::CFrameSmoothSendBuffer(IFrameSendBufferSink* sink, std::string_view className,
                                               std::string_view tag, std::shared_ptr<IPacingContext> context)
    : CObjectKey(className, tag), m_sink(sink), m_context(std::move(context))
{
    // Room for a full buffer up front, so queuing up to the limit never moves the holders.
    m_frames.reserve(kMaxFrameCount);
}

CFrameSmoothSendBuffer::~CFrameSmoothSendBuffer()
{
    QRTP_DETAIL("~CFrameSmoothSendBuffer");
    if (const std::shared_ptr<CSmoothSendingScheduler> scheduler = LeavingScheduler()) {
        // Unregistering and expiring the liveness token share one hold of the scheduler's lock,
        // because the registered callback keeps a bare pointer to this buffer and the destructor
        // may run beside a tick.
        scheduler->WithLock([&] {
            scheduler->UnregisterStream(m_ssrc);
            m_liveness.reset();
        });
        if (m_resolutionKey.IsSet()) {
            QRTP_INFO(
                "~CFrameSmoothSendBufferVideo, resolution not empty: " << m_resolutionKey.ToString(m_overlapMode != 0));
            scheduler->ClearOverlappedResolution(m_resolutionKey);
        }
    }
    m_frames.clear();
}

void CFrameSmoothSendBuffer::UpdateBandwidth(uint32_t bytesPerSecond)
{
    // m_bound turns true only after InputData has found a context, so the context can be used here
    // without a test of its own. The discount comes before the early return below, since it can
    // change while the bandwidth stays the same.
    if (m_bound && m_context->TolerateBurst() && m_context->SessionType() == PACED_SESSION_VIDEO) {
        const float discount = m_context->StreamRateDiscount();
        if (discount != m_rateDiscount.load()) {
            m_rateDiscount.exchange(discount);
            QRTP_INFO("UpdateBandwidth: stream rate discount=" << discount);
            m_ownBucket.SetRateDiscount(discount);
        }
    }
    if (bytesPerSecond == m_bandwidth.load())
        return;
    QRTP_DETAIL("UpdateBandwidth: bandwidth=" << uint64_t{bytesPerSecond} * kBitsPerByte);
    m_maxBytes = MaxBytesFor(bytesPerSecond, m_maxDelayMs);
    m_bandwidth = bytesPerSecond;
    m_ownBucket.SetRateInBytePerSec(bytesPerSecond);
}

void CFrameSmoothSendBuffer::SetProbing(uint8_t probing)
{
    // Only a change of value resets the tokens; repeating the current one leaves the balance, and
    // any debt, as it is.
    if (m_probing.exchange(probing) != probing)
        m_ownBucket.ResetTokens();
}

void CFrameSmoothSendBuffer::SetTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    m_ownBucket.SetParentBucket(std::move(bucket));
}

uint32_t CFrameSmoothSendBuffer::SetMaxPacketSize(uint16_t bytes)
{
    if (bytes == 0)
        return QRTP_ERR_INVALID_PARAM;
    m_ownBucket.SetMinBurstSizeInByte(bytes);
    m_maxPacketSize = bytes;
    return QRTP_ERR_NOERR;
}

void CFrameSmoothSendBuffer::SetMaxDelay(uint32_t delayMs)
{
    m_maxDelayMs = delayMs;
    // The byte limit depends on both rate and delay, so UpdateBandwidth recomputes it too.
    m_maxBytes = MaxBytesFor(m_bandwidth, delayMs);
}

uint32_t CFrameSmoothSendBuffer::InputData(FrameHolder frame)
{
    if (!frame || !m_context)
        return QRTP_ERR_INVALID_PARAM;
    // The SSRC names this buffer to the scheduler and the mode decides what a resolution key is
    // made of, so both are read once and then kept.
    if (!m_bound) {
        m_ssrc = frame->GetSSRC();
        m_overlapMode = m_context->CleanOverlappedStreams() ? 1 : 0;
        m_bound = true;
    }
    m_didStats = frame->GetDidStats();
    OnInputData(std::move(frame));
    return QRTP_ERR_NOERR;
}

void CFrameSmoothSendBuffer::OnInputData(FrameHolder frame)
{
    const FrameUnitMediaInfo& info = frame->MediaInfo();
    // This runs first because an override measures m_bufferedTimeMs here, and the limit test below
    // reads it. The reference `info` points into the frame, so it must not be used after the move
    // further down.
    DropTimeoutLowPriorityFrames(info.keyFrame == 1 ? 1 : 0, info.Priority(), info.captureTick);
    // With 60 ms buffered, the default limit of 800 is not reached, but the limit of 50 during a
    // downgrade observation is. Reaching it only tells the sink; the frame still goes on to be
    // queued.
    const uint32_t limitMs = m_context->IsObservingDowngrade() ? kDowngradingDelayMs : m_maxDelayMs.load();
    if (m_bufferedTimeMs >= limitMs)
        m_sink->OnMaxDelayReached(m_ssrc);
    if (m_t0Break != 0)
        return;

    if (IsFull()) {
        QRTP_WARN("OnInputData: failed to push the frame into the buffer due to overflow!!!");
        return;
    }
    AddFrame(std::move(frame));
    if (m_frames.empty() || IsRegistered())
        return;
    // A failed registration is tried again with the next frame.
    static_cast<void>(Register());
    QRTP_INFO("OnInputData: Start Timer! ssrc=" << m_ssrc);
}

bool CFrameSmoothSendBuffer::IsRegistered() const
{
    const std::shared_ptr<CSmoothSendingScheduler> scheduler = m_context ? m_context->Scheduler() : nullptr;
    // A stopped timer counts as not registered, so the next frame registers again and restarts it.
    return scheduler && scheduler->IsTimerRunning() && scheduler->IsStreamRegistered(m_ssrc);
}

Result CFrameSmoothSendBuffer::Register()
{
    const std::shared_ptr<CSmoothSendingScheduler> scheduler = m_context->Scheduler();
    if (!scheduler)
        return kNoScheduler;
    {
        // Recorded before the stream is registered, so that LeavingScheduler finds this scheduler
        // even if a tick arrives at once. The lock ends before the calls into the scheduler.
        const std::scoped_lock lock(m_registeredMutex);
        m_registered = scheduler;
    }
    scheduler->RegisterStream(m_ssrc, m_liveness, [this] { OnTimerFromSmoothSender(); });
    return scheduler->StartTimer();
}

std::shared_ptr<CSmoothSendingScheduler> CFrameSmoothSendBuffer::LeavingScheduler() const
{
    {
        const std::scoped_lock lock(m_registeredMutex);
        if (auto registered = m_registered.lock())
            return registered;
    }
    // No tick can be inside a buffer that never registered.
    return m_context ? m_context->Scheduler() : nullptr;
}

void CFrameSmoothSendBuffer::Leave(bool stopTimer)
{
    const std::shared_ptr<CSmoothSendingScheduler> scheduler = LeavingScheduler();
    if (!scheduler)
        return;
    scheduler->UnregisterStream(m_ssrc);
    if (stopTimer)
        scheduler->StopTimer();
}

void CFrameSmoothSendBuffer::OnTimerFromSmoothSender()
{
    TryOutputDataImpl();
    if (!m_frames.empty()) {
        m_idleTicks = 0;
        return;
    }
    // The 51st empty tick in a row leaves the scheduler; a tick that ends with frames still queued
    // starts the count afresh.
    if (++m_idleTicks <= kMaxIdleTicks)
        return;
    Leave(true);
    m_idleTicks = 0;
    QRTP_INFO("OnTimerFromSmoothSender: Stop Timer! ssrc=" << m_ssrc);
}

void CFrameSmoothSendBuffer::AddFrame(FrameHolder frame)
{
    if (!frame)
        return;
    // The length and channel are read before the frame is moved away. The frame limit is not
    // checked here: OnInputData does that before it calls.
    OnFrameAdded(frame->GetTotalPacketLength(), frame->MediaInfo().channelId);
    m_frames.push_back(std::move(frame));
}

uint32_t CFrameSmoothSendBuffer::DeductBufferedBytes(uint32_t bytes)
{
    // Stops at zero instead of wrapping: taking 700 from 500 leaves 0.
    m_currentBufferSizeWithBytes = bytes >= m_currentBufferSizeWithBytes ? 0 : m_currentBufferSizeWithBytes - bytes;
    return m_currentBufferSizeWithBytes;
}

TickBudget CFrameSmoothSendBuffer::ComputeBudget()
{
    TickBudget budget;
    // Without a session bucket, fullSession and total stay 0. IsOversize reads that 0 as no such
    // bucket, while a send loop given a budget of 0 sends nothing.
    if (const std::shared_ptr<CTokenBucket> parent = m_ownBucket.GetParentBucket()) {
        budget.fullSession = parent->GetBurstSizeInByte(kBurstMs);
        budget.fullGroup = parent->GetParentBurstSizeInByte();
    }
    budget.fullMedia = m_ownBucket.GetBurstSizeInByte(kBurstMs);
    budget.total = budget.fullSession;
    budget.media = budget.fullMedia;
    return budget;
}

bool CFrameSmoothSendBuffer::IsOversize(uint32_t bytes, bool media, const TickBudget& full)
{
    // A packet of exactly one burst is not oversize. The buffer's own burst matters to media
    // alone, since the other packets are charged to the parent.
    return (media && bytes > full.fullMedia) || (full.fullSession != 0 && bytes > full.fullSession) ||
           (full.fullGroup != 0 && bytes > full.fullGroup);
}

void CFrameSmoothSendBuffer::NoteCharged(uint32_t bytes, bool media, const TickBudget& full)
{
    if (IsOversize(bytes, media, full))
        m_oversizeDebt = true;
}

int32_t CFrameSmoothSendBuffer::QueryMediaTokens(const TickBudget& budget, const char* traceText)
{
    const bool borrow = m_probing != 0;
    const int32_t available = m_ownBucket.QueryAvailableTokensInByte(borrow, m_maxPacketSize);
    // A positive balance means that the oversize packet has been paid for, so a later deep debt
    // can be forgiven again.
    if (available > 0)
        m_oversizeDebt = false;
    if (available >= kTokenFloorBytes || m_oversizeDebt || IsParentInDeepDebt(borrow))
        return available;
    QRTP_WARN_PLAIN(traceText << available << ", totalBurstSize = " << budget.total
                              << ", mediaBurstSize = " << budget.media << ", buffer size = " << m_frames.size()
                              << ", bandwidth = " << BandwidthBps() << QRTP_THIS);
    // The balance from before the reset is returned. At -20001 the bucket is cleared, but the
    // caller still sees the debt and can use the fresh tokens only at its next query.
    m_ownBucket.ResetTokens();
    return available;
}

bool CFrameSmoothSendBuffer::IsParentInDeepDebt(bool borrow)
{
    const std::shared_ptr<CTokenBucket> parent = m_ownBucket.GetParentBucket();
    return parent && parent->QueryAvailableTokensInByte(borrow, m_maxPacketSize) < kTokenFloorBytes;
}

uint64_t CFrameSmoothSendBuffer::BandwidthBps()
{
    return uint64_t{m_ownBucket.GetRateInBytePerSec()} * kBitsPerByte;
}

// Gives 0 when packets were still waiting after the loop, and -1 without an encoder, after a send
// that gave less than 1, or when the queue is empty.
int32_t CFrameSmoothSendBuffer::SendRtxPackets(uint32_t& budget, bool probing, bool probeRequest,
                                               const TickBudget& full)
{
    if (!m_context || !m_context->HasRtxEncoder())
        return -1;
    const uint16_t maxPacketSize = m_context->MaxPacketSize();
    const bool markForProbing = probing && probeRequest && m_context->SessionType() == PACED_SESSION_SCREEN_SHARE &&
                                m_context->PaddingToProbeEnabled() && maxPacketSize >= kDefaultMaxPacketSize;
    int32_t available = m_ownBucket.QueryParentAvailableTokensInByte(probing, maxPacketSize);
    // An oversize packet is tested as 1 byte, or it could never go. With a full session burst of
    // 2400, a packet of 3000 passes on one token, is charged all 3000 and takes the budget to 0,
    // which ends the loop.
    const uint32_t size = TestedLength(m_context->GetNextRtxPacketSize(), false, full);
    // The cast keeps the comparison signed; against an unsigned size, a negative balance would
    // look huge and pass.
    while (available >= static_cast<int64_t>(size) && size > 0) {
        if (budget < size)
            break;
        const int32_t sent = m_context->SendNextRtxPacket(markForProbing);
        if (sent < 1)
            return -1;
        m_ownBucket.ConsumeParentTokens(static_cast<uint32_t>(sent));
        NoteCharged(static_cast<uint32_t>(sent), false, full);
        DeductBudget(budget, static_cast<uint32_t>(sent));
        available = std::max(m_ownBucket.QueryParentAvailableTokensInByte(probing, maxPacketSize), 0);
    }
    if (m_context->GetRtxPacketCount() == 0)
        return -1;
    // In a round marked for probing, what tokens or budget could not carry is dropped, not kept
    // for a later tick. The result is still 0.
    if (markForProbing)
        m_context->ClearAllRtxPackets();
    return 0;
}

// Works and answers like SendRtxPackets, but has no marking for probing and leaves unsent packets
// queued.
int32_t CFrameSmoothSendBuffer::SendFecPackets(uint32_t& budget, bool probing, const TickBudget& full)
{
    if (!m_context || !m_context->HasFecEncoder())
        return -1;
    const uint16_t maxPacketSize = m_context->MaxPacketSize();
    int32_t available = m_ownBucket.QueryParentAvailableTokensInByte(probing, maxPacketSize);
    const uint32_t size = TestedLength(m_context->GetNextFecPacketSize(), false, full);
    while (available >= static_cast<int64_t>(size) && size > 0) {
        if (budget < size)
            break;
        const int32_t sent = m_context->SendNextFecPacket();
        if (sent < 1)
            return -1;
        m_ownBucket.ConsumeParentTokens(static_cast<uint32_t>(sent));
        NoteCharged(static_cast<uint32_t>(sent), false, full);
        DeductBudget(budget, static_cast<uint32_t>(sent));
        available = m_ownBucket.QueryParentAvailableTokensInByte(probing, maxPacketSize);
    }
    return m_context->GetFecPacketCount() != 0 ? 0 : -1;
}

bool CFrameSmoothSendBuffer::IsProbingStream() const
{
    return m_context && m_context->FecProbingSsrc() == m_ssrc;
}

void CFrameSmoothSendBuffer::SendProbingRtxPackets(uint32_t& budget, const TickBudget& full)
{
    if (m_probing == 0 || !IsProbingStream() || !m_context->HasRtxEncoder())
        return;
    const int32_t available = m_ownBucket.QueryParentAvailableTokensInByte(true, m_context->MaxPacketSize());
    // A debt is raised to 0 before the cast: -500 would otherwise become about 4.29 billion, and
    // the whole budget would be requested.
    m_context->GenerateRtxForProbing(std::min(static_cast<uint32_t>(std::max(available, 0)), budget));
    SendRtxPackets(budget, true, true, full);
}

void CFrameSmoothSendBuffer::SetFecProbingAllowance(size_t packetsLeft, uint32_t totalBudget)
{
    if (!m_context)
        return;
    uint32_t allowance = 0;
    // Only the last packet of the last queued frame gets an allowance, and only on the probing
    // stream. Otherwise 0 is set, which also clears an earlier value.
    if (IsProbingStream() && m_frames.size() <= 1 && packetsLeft <= 1) {
        const int32_t available =
            m_ownBucket.QueryParentAvailableTokensInByte(m_probing != 0, m_context->MaxPacketSize());
        allowance = std::min(static_cast<uint32_t>(std::max(available, 0)), totalBudget);
    }
    m_context->SetFecProbingAllowance(allowance);
}

void CFrameSmoothSendBuffer::AdoptResolutionKey(const CFrameUnit& frame)
{
    StreamResolutionKey key;
    key.word = m_overlapMode != 0 ? frame.GetSSRC() : frame.MediaInfo().resolution;
    key.vids = frame.MediaInfo().vids;
    // A frame without a usable key does not displace one already held; a different, set key does.
    if (!m_resolutionKey.IsSet() || (key.IsSet() && !(key == m_resolutionKey)))
        m_resolutionKey = key;
}

bool CFrameSmoothSendBuffer::RemoveOverlappedResolution()
{
    const std::shared_ptr<CSmoothSendingScheduler> scheduler = m_context ? m_context->Scheduler() : nullptr;
    if (!scheduler || !m_resolutionKey.IsSet() || !scheduler->IsResolutionOverlapped(m_resolutionKey))
        return false;
    ClearBufferedFrames();
    m_context->ClearAllFecPackets();
    m_context->ClearAllRtxPackets();
    // The mark goes last, once everything it asked for is dropped, so the next tick does not drop
    // newly queued frames for the same mark.
    scheduler->ClearOverlappedResolution(m_resolutionKey);
    return true;
}

// Needs a context, which RemoveOverlappedResolution has established by finding a scheduler.
void CFrameSmoothSendBuffer::ClearBufferedFrames()
{
    bool removed = false;
    while (!m_frames.empty()) {
        // Moved out first, so the frame can still be read after its slot is erased.
        FrameHolder frame = std::move(m_frames.front());
        RemoveFrontFrame();
        removed = true;
        if (!frame)
            continue;
        // Only the unsent rest comes off, although the full length was added on arrival; this
        // relies on sent packets having been deducted as they went.
        DeductBufferedBytes(frame->GetRemainingPacketLength());
        QRTP_INFO("ClearBufferedFrames, ssrc=" << m_ssrc << ", pri=" << int{frame->MediaInfo().Priority()} << ", ts="
                                               << frame->MediaInfo().rtpTimestamp << ", size=" << m_frames.size());
    }
    if (removed)
        m_context->DropCachedFecSources(m_ssrc);
    // Outside the test above, so in overlap mode the history is cleared even when no frame was
    // queued.
    if (m_overlapMode != 0 && m_context->HasRtxEncoder())
        m_context->ClearRtxHistory(m_ssrc);
}

void CFrameSmoothSendBuffer::ReportStatistics(uint32_t bufferedMs, uint32_t droppedFrames)
{
    if (!m_context)
        return;
    m_context->ReportSendBuffer(m_ssrc, bufferedMs, droppedFrames);
    // These are the statistics of the latest frame handed to InputData, which may carry none.
    if (m_didStats)
        m_context->ReportDidSendBuffer(*m_didStats, bufferedMs, droppedFrames);
}

} // namespace qrtp
