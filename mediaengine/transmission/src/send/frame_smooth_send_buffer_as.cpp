/*
 * Sends the queued frames of a screen-share stream packet by packet, as far as the tick's budget
 * and the token buckets allow. TryOutputDataImpl drives a tick: it computes the budget, publishes
 * the backlog to the group bucket, gives retransmissions and FEC the first turn, and then calls
 * SendMediaPacket until the queue is empty or a step does not succeed. A packet refused for lack
 * of tokens stays at the front for a later tick. m_lastSendTimeMs ties the sending path to the two
 * stall traces, and m_lastChannelId names the channel in the status reports.
 */
#include "send/frame_smooth_send_buffer_as.h"

#include "base/trace.h"
#include "util/clock.h"

#include <algorithm>
#include <limits>

namespace qrtp {

CFrameSmoothSendBufferAS::CFrameSmoothSendBufferAS(IFrameSendBufferSink* sink, std::string_view tag,
                                                   std::shared_ptr<IPacingContext> context)
    : CFrameSmoothSendBuffer(sink, "CFrameSmoothSendBufferAS", tag, std::move(context))
{
    QRTP_INFO("CFrameSmoothSendBufferAS");
}

CFrameSmoothSendBufferAS::~CFrameSmoothSendBufferAS()
{
    Leave(false);
    QRTP_INFO("~CFrameSmoothSendBufferAS");
}

void CFrameSmoothSendBufferAS::ReportStatus(uint32_t bytes, uint32_t frames) const
{
    m_sink->OnSendBufferStatus(m_lastChannelId, bytes, frames, m_maxBytes);
}

void CFrameSmoothSendBufferAS::Reset()
{
    ReleaseAllFrames();
    Leave(true);
    m_probing = 0;
    m_t0Break = 0;
    m_ownBucket.ResetTokens();
    m_currentBufferSizeWithBytes = 0;
    m_bufferedTimeMs = 0;
    if (m_context) {
        m_context->ClearAllRtxPackets();
        m_context->ClearAllFecPackets();
    }
    // m_lastChannelId survives the reset, so this empty status goes to the channel of the last
    // packet taken from the queue.
    ReportStatus(0, 0);
}

void CFrameSmoothSendBufferAS::OnFrameAdded(uint32_t bytes, uint32_t channelId)
{
    // The total grows before the report, so the sink sees a level that includes the new frame,
    // under that frame's own channel rather than m_lastChannelId.
    m_currentBufferSizeWithBytes += bytes;
    m_sink->OnSendBufferStatus(channelId, m_currentBufferSizeWithBytes, static_cast<uint32_t>(m_frames.size()),
                               m_maxBytes);
}

void CFrameSmoothSendBufferAS::UpdateSendingStatus()
{
    const uint32_t nowMs = NowMs();
    m_bufferedTimeMs = m_frames.empty() || !m_frames.front() ? 0 : nowMs - m_frames.front()->GetOpenTick();
    // The group is two steps up, from the own bucket to the session to the group. If either parent
    // is absent, nothing is published, but the statistics below are still reported.
    const std::shared_ptr<CTokenBucket> session = m_ownBucket.GetParentBucket();
    const std::shared_ptr<CTokenBucket> group = session ? session->GetParentBucket() : nullptr;
    if (m_bound && m_context->BandwidthShareEnabled() && group) {
        uint64_t needMs = m_bufferedTimeMs;
        // Read once, so that the zero test and the division use the same value.
        const uint32_t bandwidth = m_bandwidth;
        // An old backlog also counts the time to send the rest of the front frame. With 150 ms
        // buffered, 30000 bytes left and a bandwidth of 100000, the published need is 150 + 300 =
        // 450 ms. The product is taken in 64 bits because 32 bits would overflow from 4294968
        // bytes on.
        if (m_bufferedTimeMs >= kDrainEstimateFromMs && !m_frames.empty() && m_frames.front() && bandwidth != 0)
            needMs += uint64_t{m_frames.front()->GetRemainingPacketLength()} * 1000 / bandwidth;
        // The need is capped at the 32-bit maximum, since a wrapped value would make a huge
        // backlog look small.
        group->SendingStatus().UpdateSendingStatus(
            static_cast<uint32_t>(std::min<uint64_t>(needMs, std::numeric_limits<uint32_t>::max())), nowMs);
    }
    ReportStatistics(m_bufferedTimeMs, 0);
}

uint32_t CFrameSmoothSendBufferAS::TryOutputDataImpl()
{
    TickBudget budget = ComputeBudget();
    // Published before the early returns below, so the group hears of the backlog even in a tick
    // that sends no media.
    UpdateSendingStatus();
    const uint32_t nowMs = NowMs();
    const bool probing = m_probing != 0;
    // A result of 0 ends the whole tick here and at the FEC step, so media only goes out once both
    // have let it pass.
    if (SendRtxPackets(budget.total, probing, false, budget) == 0)
        return 0;
    if (SendFecPackets(budget.total, probing, budget) == 0)
        return 0;
    if (m_overlapMode != 0 && RemoveOverlappedResolution()) {
        ReportStatus(0, 0);
        return 0;
    }

    uint32_t sentBytes = 0;
    // The body is empty because SendMediaPacket makes the progress itself. Step::Sent means that
    // the front packet is gone, even if it had no payload; NoTokens and Stop both end the loop.
    while (!m_frames.empty() && SendMediaPacket(budget, nowMs, sentBytes) == Step::Sent) {
    }
    if (m_frames.empty()) {
        DeductBufferedBytes(m_currentBufferSizeWithBytes);
        m_resolutionKey = StreamResolutionKey{};
        // Probing copies are sent only with an empty queue, from what media has left of the
        // budget.
        SendProbingRtxPackets(budget.total, budget);
    }
    // Zero means that no send has been noted yet, so there is nothing to measure from. Writing the
    // time back limits the trace to one per kStallTraceMs. TraceNoTokens restarts the same clock
    // after 5000 ms, so a lasting lack of tokens is normally traced there, and this trace is left
    // for other stalls, such as a sink that keeps failing.
    if (m_lastSendTimeMs != 0 && nowMs - m_lastSendTimeMs > kStallTraceMs && !m_frames.empty()) {
        m_lastSendTimeMs = nowMs;
        QRTP_INFO_PLAIN("CFrameSmoothSendBufferAS::TryOutputDataImpl() no data send long time buffersize="
                        << m_frames.size() << " m_currentBufferSizeWithBytes=" << m_currentBufferSizeWithBytes
                        << " m_lastChannelId=" << m_lastChannelId << " bandwidth=" << BandwidthBps()
                        << " ssrc=" << m_ssrc << QRTP_THIS);
    }
    return sentBytes;
}

void CFrameSmoothSendBufferAS::TraceNoTokens(uint32_t length, int32_t available, const TickBudget& budget,
                                             uint32_t nowMs)
{
    if (m_lastSendTimeMs == 0 || nowMs - m_lastSendTimeMs <= kNoTokenTraceMs)
        return;
    m_lastSendTimeMs = nowMs;
    // The value logged as packetLen is half the packet's length: a 1200-byte packet shows as 600.
    QRTP_WARN_PLAIN("CFrameSmoothSendBufferAS::TryOutputDataImpl() no token packetLen = "
                    << length / 2 << " availableTokens=" << available << " totalBurstSize=" << budget.total
                    << " mediaBurstSize=" << budget.media << " buffersize=" << m_frames.size()
                    << " m_currentBufferSizeWithBytes=" << m_currentBufferSizeWithBytes << " m_lastChannelId="
                    << m_lastChannelId << " bandwidth=" << BandwidthBps() << " ssrc=" << m_ssrc << QRTP_THIS);
}

CFrameSmoothSendBufferAS::Step CFrameSmoothSendBufferAS::SendMediaPacket(TickBudget& budget, uint32_t nowMs,
                                                                         uint32_t& sentBytes)
{
    if (!m_frames.front()) {
        QRTP_WARN_PLAIN_EVERY(kRtpTracePeriod,
                              "CFrameSmoothSendBufferAS::TryOutputDataImpl() frame is empty" << QRTP_THIS);
        // The empty slot is removed before stopping, so the next tick starts with the frame behind
        // it.
        RemoveFrontFrame();
        return Step::Stop;
    }
    CFrameUnit& frame = *m_frames.front();
    AdoptResolutionKey(frame);
    const int32_t available =
        QueryMediaTokens(budget, "CFrameSmoothSendBufferAS::TryOutputDataImpl, token way below 0, availableTokens = ");
    const uint32_t length = frame.GetFrontPacketLength();
    const uint32_t tested = TestedLength(length, true, budget);
    // Half the tested length must be covered by tokens, but all of it must fit both budgets: 1200
    // bytes pass with 600 tokens and wait with 599. The signed 64-bit cast matters because
    // available can be negative and would turn into a huge number in an unsigned comparison.
    if (static_cast<int64_t>(tested / 2) > available || tested > budget.total || tested > budget.media) {
        TraceNoTokens(length, available, budget, nowMs);
        return Step::NoTokens;
    }

    CCmMessageBlock* payload = nullptr;
    FramePacketSendInfo info;
    uint32_t unsent = 0;
    const bool hasPacket = frame.FrontPacket(payload, info, unsent) && payload != nullptr;
    const uint32_t bytes = info.packetLength;
    // Stored before the frame can be removed, because OnFrameSent below needs the channel when the
    // frame may no longer exist.
    m_lastChannelId = frame.MediaInfo().channelId;
    SetFecProbingAllowance(unsent, budget.total);
    bool finished = false;
    if (frame.IsEmpty()) {
        RemoveFrontFrame();
        finished = true;
    }
    if (hasPacket) {
        const uint32_t result = m_sink->OnOutputData(*payload, info, frame);
        // Budgets and tokens are charged only after the sink has accepted the packet, so a failed
        // hand-over costs none and also ends the tick.
        if (result != 0) {
            QRTP_WARN_PLAIN_EVERY(kRtpTracePeriod,
                                  "CFrameSmoothSendBufferAS::TryOutputDataImpl() ForwardData fail result="
                                      << result << " ssrc=" << m_ssrc << QRTP_THIS);
            return Step::Stop;
        }
        m_lastSendTimeMs = nowMs;
        DeductBudget(budget.total, bytes);
        DeductBudget(budget.media, bytes);
        m_ownBucket.ConsumeTokens(bytes);
        NoteCharged(bytes, true, budget);
        if (!finished)
            finished = PopFrontPacket(frame);
        sentBytes += bytes;
        if (m_frames.empty())
            m_currentBufferSizeWithBytes = 0;
    } else if (!finished) {
        // A fragment without a payload block has nothing to send; it goes, or the loop would meet it again.
        finished = PopFrontPacket(frame);
    }
    if (finished)
        m_sink->OnFrameSent(m_lastChannelId);
    ReportStatus(m_currentBufferSizeWithBytes, static_cast<uint32_t>(m_frames.size()));
    return Step::Sent;
}

// After a true result the reference is no longer valid for use, because the frame has left the
// queue.
bool CFrameSmoothSendBufferAS::PopFrontPacket(CFrameUnit& frame)
{
    frame.PopFrontPacket();
    if (!frame.IsEmpty())
        return false;
    RemoveFrontFrame();
    return true;
}

} // namespace qrtp
