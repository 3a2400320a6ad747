/*
 * Paces the frames of a video stream and thins the queue when it falls too far behind.
 * DropTimeoutLowPriorityFrames measures the backlog as a span of capture times, drops queued
 * frames by priority, and may start a T0 break that lasts until a key frame. TryOutputDataImpl
 * drives a tick: it applies the group's sharing state, sends retransmissions, FEC and media in
 * that order, and turns to probing when the queue is empty. m_bufferedTimeMs links the two paths,
 * since the tick reads it to clear waiting packets and OnFrameAdded reads it to report a level.
 */
#include "send/frame_smooth_send_buffer_video.h"

#include "base/trace.h"
#include "util/clock.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr float kFullRate = 1.0F;

} // namespace

CFrameSmoothSendBufferVideo::CFrameSmoothSendBufferVideo(IFrameSendBufferSink* sink, bool isTransportType1,
                                                         std::string_view tag, std::shared_ptr<IPacingContext> context)
    : CFrameSmoothSendBuffer(sink, "CFrameSmoothSendBufferVideo", tag, std::move(context)),
      m_isTransportType1(isTransportType1)
{
    QRTP_INFO("CFrameSmoothSendBufferVideo");
}

CFrameSmoothSendBufferVideo::~CFrameSmoothSendBufferVideo()
{
    QRTP_INFO("~CFrameSmoothSendBufferVideo");
    Leave(false);
}

void CFrameSmoothSendBufferVideo::Reset()
{
    ReleaseAllFrames();
    Leave(true);
}

void CFrameSmoothSendBufferVideo::OnFrameAdded(uint32_t /*bytes*/, uint32_t channelId)
{
    // Both limits are copied once, so that the zero test, the division and the report agree even
    // if a setter changes them meanwhile.
    const uint32_t maxBytes = m_maxBytes;
    const uint32_t maxDelayMs = m_maxDelayMs;
    // The reported level is time expressed in bytes, not the bytes held. With 300 ms buffered, a
    // maximum delay of 1000 ms and a maximum of 500000 bytes, the sink is told about 150000. The
    // ratio stops at 1, and a maximum delay of 0 counts as full.
    const float ratio =
        maxDelayMs == 0 ? 1.0F : std::min(static_cast<float>(m_bufferedTimeMs) / static_cast<float>(maxDelayMs), 1.0F);
    auto level = static_cast<uint32_t>(ratio * static_cast<float>(maxBytes));
    // Under these conditions the backlog is hidden from the sink, which sees an empty buffer.
    // During a T0 break the computed level is reported after all.
    if (m_context->SessionType() == PACED_SESSION_VIDEO && m_context->TolerateBurst() &&
        m_context->RateDiscountEnabled() && m_t0Break == 0)
        level = 0;
    m_sink->OnSendBufferStatus(channelId, level, static_cast<uint32_t>(m_frames.size()), maxBytes);
}

bool CFrameSmoothSendBufferVideo::ShouldDrop(const CFrameUnit& frame, uint8_t incomingPriority,
                                             uint32_t incomingCaptureMs) const
{
    const uint8_t priority = frame.MediaInfo().Priority();
    // An arriving higher layer displaces only layers above its own: priority 2 drops 3 and keeps
    // 0, 1 and 2. Base frames therefore survive this case.
    if (incomingPriority > 0)
        return priority > incomingPriority;
    if (priority > 0)
        return true;
    // Base frames give way only to a base frame with another capture tick, and only beyond the
    // grace time. With a maximum delay of 500 ms they are dropped from 751 ms on.
    return frame.MediaInfo().captureTick != incomingCaptureMs && m_bufferedTimeMs > m_maxDelayMs + kBaseLayerGraceMs;
}

void CFrameSmoothSendBufferVideo::StartT0Break(uint8_t keyFrame)
{
    // An arriving key frame needs no break, as it does not depend on the dropped frames. The test
    // of m_t0Break makes one walk that drops several base frames notify the sink once.
    if (m_t0Break != 0 || keyFrame == 1 || m_frames.empty())
        return;
    m_t0Break = 1;
    CFrameUnit& oldest = *m_frames.front();
    QRTP_INFO("DropTimeoutLowPriorityFrames, T0 break, ssrc="
              << m_ssrc << ", first len=" << oldest.GetTotalPacketLength() << ", ts=" << oldest.MediaInfo().rtpTimestamp
              << ", maxBufferedMs=" << m_bufferedTimeMs << ", maxDelay=" << m_maxDelayMs.load());
    m_sink->OnT0FrameDropped(m_ssrc);
}

uint32_t CFrameSmoothSendBufferVideo::DropTimeoutLowPriorityFrames(uint8_t keyFrame, uint8_t priority,
                                                                   uint32_t captureMs)
{
    m_bufferedTimeMs = 0;
    uint32_t dropped = 0;
    if (m_t0Break != 0) {
        if (keyFrame == 1) {
            m_t0Break = 0;
            QRTP_INFO("DropTimeoutLowPriorityFrames, IDR after T0 break, ssrc=" << m_ssrc);
        } else {
            // During a break the return value is nonzero although no queued frame is erased,
            // because the break also skips the walk below.
            dropped = 1;
        }
    }
    if (m_frames.size() < 2) {
        if (m_frames.empty())
            DeductBufferedBytes(m_currentBufferSizeWithBytes);
        ReportStatistics(m_bufferedTimeMs, dropped);
        return dropped;
    }
    const uint32_t oldestCaptureMs = m_frames.front()->MediaInfo().captureTick;
    // Without this test a capture time older than the front would wrap: 990 against 1000 would
    // give 4294967286 ms and start dropping. It counts as 0 instead.
    if (captureMs > oldestCaptureMs)
        m_bufferedTimeMs = captureMs - oldestCaptureMs;
    if (m_bufferedTimeMs < m_maxDelayMs || m_t0Break != 0) {
        ReportStatistics(m_bufferedTimeMs, dropped);
        return dropped;
    }

    for (auto frame = m_frames.begin(); frame != m_frames.end();) {
        if (!*frame || !ShouldDrop(**frame, priority, captureMs)) {
            ++frame;
            continue;
        }
        // This must come before the erase, since StartT0Break reads the front frame and does
        // nothing on an empty queue.
        if (priority == 0 && (*frame)->MediaInfo().Priority() == 0)
            StartT0Break(keyFrame);
        // Only the unsent rest is deducted, because SendMediaPacket has already deducted each
        // packet it took.
        DeductBufferedBytes((*frame)->GetRemainingPacketLength());
        frame = m_frames.erase(frame);
        ++dropped;
    }
    if (dropped > 0)
        QRTP_INFO("DropTimeoutLowPriorityFrames, priority="
                  << int{priority} << ", frameType=" << int{keyFrame} << ", droppedFrames=" << dropped
                  << ", leftFrames=" << m_frames.size() << ", maxBufferedMs=" << m_bufferedTimeMs);
    ReportStatistics(m_bufferedTimeMs, dropped);
    return dropped;
}

void CFrameSmoothSendBufferVideo::UpdateBandwidthShareStatus()
{
    const std::shared_ptr<CTokenBucket> session = m_ownBucket.GetParentBucket();
    if (!session || !m_bound)
        return;
    // The default makes a session without sharing or without a group go back to the full rate and
    // clears the flag.
    uint32_t state = CSendingStatus::STATE_NORMAL;
    if (m_context->BandwidthShareEnabled()) {
        if (const std::shared_ptr<CTokenBucket> group = session->GetParentBucket())
            state = group->SendingStatus().GetSendingStatus(NowMs());
    }
    // The discount and the flag are the session's, written at every tick: a buffer that starts at state 0 after
    // another one still undoes what that one set, also once sharing has ended.
    m_context->SetReduceTo180p(state == CSendingStatus::STATE_FAR_BEHIND);
    // The two measures exclude each other. While behind, a session rate of 1000000 is paced at
    // 600000; when far behind, the 180p flag is set and the discount is lifted.
    session->SetRateDiscount(state == CSendingStatus::STATE_BEHIND ? kYieldDiscount : kFullRate);
    if (state == m_congestionState)
        return;
    QRTP_VERBOSE_PLAIN("CFrameSmoothSendBufferVideo::UpdateBandwidthShareStatus: Changed Congestion state from "
                       << m_congestionState << "to " << state << QRTP_THIS);
    m_congestionState = state;
}

uint32_t CFrameSmoothSendBufferVideo::TryOutputDataImpl()
{
    UpdateBandwidthShareStatus();
    TickBudget budget = ComputeBudget();
    const bool probing = m_probing != 0;
    // Retransmissions and FEC go ahead of media below, so clearing them leaves more of the tick to
    // the late frames.
    if (m_bufferedTimeMs > kBacklogMs) {
        if (m_context->IsRtxDowngrading())
            m_context->ClearAllRtxPackets();
        if (probing)
            m_context->ClearAllFecPackets();
    }
    if (SendRtxPackets(budget.total, probing, false, budget) == 0)
        return 0;
    if (SendFecPackets(budget.total, probing, budget) == 0)
        return 0;
    if (RemoveOverlappedResolution())
        return 0;

    uint32_t sentBytes = 0;
    while (!m_frames.empty() && SendMediaPacket(budget, sentBytes)) {
    }
    if (m_frames.empty()) {
        DeductBufferedBytes(m_currentBufferSizeWithBytes);
        m_resolutionKey = StreamResolutionKey{};
        // Retransmission copies get the first share of the leftover budget; the FEC probing after
        // them works with what remains.
        SendProbingRtxPackets(budget.total, budget);
        if (m_frames.empty())
            GenerateAndSendFecWhenProbingForTCP(budget.total);
    }
    return sentBytes;
}

bool CFrameSmoothSendBufferVideo::SendMediaPacket(TickBudget& budget, uint32_t& sentBytes)
{
    if (!m_frames.front()) {
        // Returning true lets the loop go on with the next frame in the same tick, unlike the
        // screen-share buffer, which stops here.
        RemoveFrontFrame();
        return true;
    }
    CFrameUnit& frame = *m_frames.front();
    AdoptResolutionKey(frame);
    const int32_t available = QueryMediaTokens(
        budget, "CFrameSmoothSendBufferVideo::TryOutputDataImpl, token way below 0, availableTokens = ");
    const uint32_t length = frame.GetFrontPacketLength();
    const uint32_t tested = TestedLength(length, true, budget);
    // The whole tested length must be covered, where the screen-share buffer asks for half: 1200
    // bytes wait with 1199 tokens. The signed cast keeps a negative token count from passing as a
    // large one.
    if (static_cast<int64_t>(tested) > available || tested > budget.total || tested > budget.media)
        return false;

    CCmMessageBlock* payload = nullptr;
    FramePacketSendInfo info;
    uint32_t unsent = 0;
    const bool hasPacket = frame.FrontPacket(payload, info, unsent) && payload != nullptr;
    const uint32_t bytes = info.packetLength;
    if (hasPacket) {
        DeductBudget(budget.total, bytes);
        DeductBudget(budget.media, bytes);
        m_ownBucket.ConsumeTokens(bytes);
        NoteCharged(bytes, true, budget);
        DeductBufferedBytes(bytes);
    }
    m_lastChannelId = frame.MediaInfo().channelId;
    SetFecProbingAllowance(unsent, budget.total);
    if (hasPacket) {
        const uint32_t result = m_sink->OnOutputData(*payload, info, frame);
        // Only transport type 1 keeps a refused packet at the front and ends the tick. Otherwise
        // the packet is popped and counted as sent whatever the sink returns.
        if (result != 0 && m_isTransportType1)
            return false;
        frame.PopFrontPacket();
        sentBytes += bytes;
    } else {
        // A fragment without payload is popped uncharged, or the loop would meet it again.
        frame.PopFrontPacket();
    }
    if (frame.IsEmpty()) {
        // Copied first, because the frame may be gone once it has left the queue.
        const uint32_t channelId = frame.MediaInfo().channelId;
        RemoveFrontFrame();
        m_sink->OnFrameSent(channelId);
    }
    return SendFecPackets(budget.total, m_probing != 0, budget) != 0;
}

void CFrameSmoothSendBufferVideo::GenerateAndSendFecWhenProbingForTCP(uint32_t& budget)
{
    if (m_probing == 0 || !IsProbingStream() || !m_context->HasFecEncoder())
        return;
    const uint32_t size = m_context->GetLastFecPacketLength();
    auto half = static_cast<uint32_t>(static_cast<int32_t>(size) / 2);
    const uint16_t maxPacketSize = m_context->MaxPacketSize();
    // The parent's token count can be negative. It is raised to 0 before the cast, as the unsigned
    // comparisons below would otherwise take a debt for plenty.
    auto available =
        static_cast<uint32_t>(std::max(m_ownBucket.QueryParentAvailableTokensInByte(true, maxPacketSize), 0));
    if (available < half)
        return;
    uint32_t count = 0;
    uint64_t total = 0;
    do {
        // Half a packet must fit the budget as well as the tokens. After a 1000-byte packet, the
        // next one needs 500 of each.
        if (budget < half)
            break;
        const int32_t sent = m_context->GenerateProbingFecPacket();
        // A result below 1 must end the loop: it would consume nothing, so the loop condition
        // might hold forever.
        if (sent < 1)
            break;
        m_ownBucket.ConsumeParentTokens(static_cast<uint32_t>(sent));
        DeductBudget(budget, static_cast<uint32_t>(sent));
        available =
            static_cast<uint32_t>(std::max(m_ownBucket.QueryParentAvailableTokensInByte(true, maxPacketSize), 0));
        ++count;
        total += static_cast<uint32_t>(sent);
        // The next test follows the size just sent, not the length read at the start.
        half = static_cast<uint32_t>(sent) / 2;
    } while (available >= half);
    if (count > 0)
        QRTP_DETAIL("GenerateAndSendFecWhenProbingForTCP, totalCount=" << count << ", totalLen=" << total);
}

} // namespace qrtp
