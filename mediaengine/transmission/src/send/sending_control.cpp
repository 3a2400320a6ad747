/*
 * Carries frames down to a smooth-send buffer and its packets back up to the stream.
 * CSendController::SendFrame() asks the adapter first and passes on only the frames it lets
 * through; the buffer's packets and events return through CFrameSmoothSend to the controller,
 * which checks the send window before it hands a packet to its sink. Init() has to succeed before
 * frames are accepted, because it builds both the adapter and the smooth send. CDirectSend has
 * neither and gives packets to the sink at once.
 */
#include "send/sending_control.h"

#include "base/trace.h"
#include "send/frame_smooth_send_buffer_as.h"
#include "send/frame_smooth_send_buffer_video.h"

namespace qrtp {

// m_buffer is null until a derived constructor fills it and again after ReleaseBuffer(), so each
// call down checks it. A setting that arrives while it is null is lost, not stored for later.
void CFrameSmoothSend::UpdateBandwidth(uint32_t bytesPerSecond)
{
    if (m_buffer)
        m_buffer->UpdateBandwidth(bytesPerSecond);
}

void CFrameSmoothSend::SetProbing(uint8_t probing)
{
    if (m_buffer)
        m_buffer->SetProbing(probing);
}

void CFrameSmoothSend::SetTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    if (m_buffer)
        m_buffer->SetTokenBucket(std::move(bucket));
}

void CFrameSmoothSend::SetMaxDelay(uint32_t delayMs)
{
    if (m_buffer)
        m_buffer->SetMaxDelay(delayMs);
}

void CFrameSmoothSend::Reset()
{
    if (m_buffer)
        m_buffer->Reset();
}

void CFrameSmoothSend::SetTransportType(bool isTransportType1)
{
    if (m_buffer)
        m_buffer->SetTransportType(isTransportType1);
}

// A null sink answers kSendRefused, the same value as a refusal from above, so the buffer needs no
// separate case for it.
uint32_t CFrameSmoothSend::OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit& frame)
{
    return m_sink != nullptr ? m_sink->OnOutputData(payload, info, frame) : kSendRefused;
}

uint32_t CFrameSmoothSend::OnFrameSent(uint32_t channelId)
{
    return m_sink != nullptr ? m_sink->OnFrameSent(channelId) : kSendRefused;
}

uint32_t CFrameSmoothSend::OnT0FrameDropped(uint32_t ssrc)
{
    return m_sink != nullptr ? m_sink->OnT0FrameDropped(ssrc) : kSendRefused;
}

uint32_t CFrameSmoothSend::OnMaxDelayReached(uint32_t ssrc)
{
    return m_sink != nullptr ? m_sink->OnMaxDelayReached(ssrc) : kSendRefused;
}

void CFrameSmoothSend::OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                                          uint32_t maxBytes)
{
    if (m_sink != nullptr)
        m_sink->OnSendBufferStatus(channelId, bufferedBytes, frameCount, maxBytes);
}

CFrameSmoothSendVideo::CFrameSmoothSendVideo(IFrameSmoothSendSink* sink, bool isTransportType1, std::string_view tag,
                                             std::shared_ptr<IPacingContext> context)
    : CFrameSmoothSend(sink)
{
    // The buffer gets this object as its sink, so it is built in the constructor body, once the
    // base class with its m_sink is complete and can take callbacks.
    m_buffer = std::make_unique<CFrameSmoothSendBufferVideo>(this, isTransportType1, tag, std::move(context));
}

CFrameSmoothSendAS::CFrameSmoothSendAS(IFrameSmoothSendSink* sink, std::string_view tag,
                                       std::shared_ptr<IPacingContext> context)
    : CFrameSmoothSend(sink)
{
    m_buffer = std::make_unique<CFrameSmoothSendBufferAS>(this, tag, std::move(context));
}

// Only stores the choices; Init() builds the parts from them. The tag is copied into a string
// because the caller's view may no longer be valid by then.
CSendController::CSendController(ISendingControlSink* sink, uint32_t sessionType, uint32_t transportType,
                                 bool sharingOverVideoPipeline, std::string_view tag,
                                 std::shared_ptr<IPacingContext> context)
    : CObjectKey("CSendController", tag),
      m_sink(sink),
      m_sessionType(sessionType),
      m_transportType(transportType),
      m_sharingOverVideoPipeline(sharingOverVideoPipeline),
      m_tag(tag),
      m_context(std::move(context))
{
    QRTP_INFO("CSendController sessionType=" << sessionType
                                             << " sharingOverVideoPipeline=" << int{sharingOverVideoPipeline});
}

// The explicit order matters: m_sendWindow is declared after m_smoothSend, so implicit destruction
// would remove the window first, while the buffer could still reach OnOutputData(), which reads
// it.
CSendController::~CSendController()
{
    QRTP_INFO("~CSendController sessionType=" << m_sessionType
                                              << " sharingOverVideoPipeline=" << int{m_sharingOverVideoPipeline});
    // The buffer first, so that no packet comes back during the rest.
    m_smoothSend.reset();
    m_sink = nullptr;
    m_sendWindow.reset();
    m_adapter.reset();
}

// Both inputs are const, so the answer holds for the controller's whole life, and Init() and
// SetTransportType() agree on which kind of buffer there is.
bool CSendController::UsesVideoPipeline() const
{
    return m_sessionType == PACED_SESSION_VIDEO ||
           (m_sessionType == PACED_SESSION_SCREEN_SHARE && m_sharingOverVideoPipeline);
}

// Repeating the call after a success changes nothing. An unsupported session type is refused
// before anything is built, so SendFrame() then keeps answering kSendRefused.
uint32_t CSendController::Init()
{
    if (m_initialised)
        return 0;
    const bool video = UsesVideoPipeline();
    if (!video && m_sessionType != PACED_SESSION_SCREEN_SHARE)
        return kSendRefused;
    // Each part is built only if it is missing, so a second call after an exception from the
    // smooth send keeps the adapter already made.
    if (!m_adapter) {
        if (video)
            m_adapter = std::make_unique<CVideoSendAdapter>(m_tag, m_context);
        else
            m_adapter = std::make_unique<CASSendAdapter>(m_tag);
    }
    if (!m_smoothSend) {
        // Takes the transport type as it stands now, including a value set before Init(); later
        // changes reach the buffer through SetTransportType().
        if (video)
            m_smoothSend = std::make_unique<CFrameSmoothSendVideo>(this, m_transportType == kRetryingTransportType,
                                                                   m_tag, m_context);
        else
            m_smoothSend = std::make_unique<CFrameSmoothSendAS>(this, m_tag, m_context);
    }
    m_initialised = true;
    return 0;
}

uint32_t CSendController::SendFrame(FrameHolder frame)
{
    if (!m_adapter || !m_smoothSend || m_sink == nullptr || !frame)
        return kSendRefused;
    // Anything but FRAME_SEND ends in refusal below, so a FRAME_NOT_ADAPTABLE frame, one of
    // priority 15 for example, is not sent either.
    const FrameDecision decision = m_adapter->AdaptFrameData(*frame);
    const FrameUnitMediaInfo& info = frame->MediaInfo();
    // Copies what the sink needs while the frame is still held here. The record lives on this
    // stack frame, so a sink that wants it after OnFrameAdapted() returns must copy it.
    const AdaptedFrameRecord record{.rtpTimestamp = info.rtpTimestamp,
                                    .captureTickMs = info.captureTick,
                                    .did = info.did,
                                    .priority = info.Priority(),
                                    .remainingMediaLength = frame->GetRemainingMediaLength()};
    // Reported for kept and refused frames alike, and before InputData(), since info refers into
    // the frame and must not be used once the frame has been moved away.
    m_sink->OnFrameAdapted(info.channelId, info.captureTick, decision, record.remainingMediaLength, record.priority,
                           &record, 0);
    if (decision == FRAME_SEND)
        return m_smoothSend->InputData(std::move(frame));
    // Reached only when the frame was not moved, so it can still be read. The drop is counted only
    // if the frame carries statistics and the session gave a context.
    if (frame->GetDidStats() && m_context)
        m_context->AddSendingControlDrop(*frame->GetDidStats());
    return kSendRefused;
}

uint32_t CSendController::SendRTPPacket(CCmMessageBlock& /*payload*/, FramePacketSendInfo& /*info*/,
                                        const CFrameUnit* /*frame*/)
{
    QRTP_WARN_PLAIN_EVERY(kRtpTracePeriod, "CSendController::SendRTPPacket: not implemented!");
    return QRTP_ERR_NOT_SUPPORTED;
}

void CSendController::SetTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    if (m_smoothSend)
        m_smoothSend->SetTokenBucket(std::move(bucket));
}

// Changes both or neither, so that the adapter's virtual buffer and the real one work with the
// same bandwidth.
void CSendController::UpdateBandwidth(uint32_t bytesPerSecond)
{
    if (!m_adapter || !m_smoothSend)
        return;
    m_adapter->UpdateBandwidth(bytesPerSecond);
    m_smoothSend->UpdateBandwidth(bytesPerSecond);
}

void CSendController::SetProbing(uint8_t probing)
{
    if (m_adapter && m_smoothSend)
        m_smoothSend->SetProbing(probing);
}

void CSendController::EnableDropP0(uint8_t enable)
{
    if (m_adapter)
        m_adapter->EnableDropP0(enable);
}

void CSendController::ResetLevelThresholds(int32_t bytesPerSecond)
{
    if (m_adapter)
        m_adapter->ResetLevelThresholds(bytesPerSecond);
}

// Unlike the bandwidth, the delay goes to whichever part exists. Before Init() there is none, and
// the value is not kept for the parts built later.
void CSendController::SetMaxDelay(uint32_t delayMs)
{
    if (m_adapter)
        m_adapter->SetMaxDelay(delayMs);
    if (m_smoothSend)
        m_smoothSend->SetMaxDelay(delayMs);
}

uint32_t CSendController::SetMaxPacketSize(uint16_t bytes)
{
    if (!m_smoothSend) {
        QRTP_ERROR_PLAIN("CSendController::SetMaxPacketSize: m_pSmoothSend is NULL!" << QRTP_THIS);
        return QRTP_ERR_NO_OBJECT;
    }
    return m_smoothSend->SetMaxPacketSize(bytes);
}

// Touches only the buffer. The adapter, the send window and m_initialised stay as they are, so
// sending can go on without another Init().
void CSendController::Reset()
{
    if (m_smoothSend)
        m_smoothSend->Reset();
}

// The type is stored even when no buffer exists, so that Init() can use it. A screen share outside
// the video pipeline never passes it on, as its buffer is built without a transport type.
void CSendController::SetTransportType(uint32_t type)
{
    m_transportType = type;
    if (m_smoothSend && UsesVideoPipeline())
        m_smoothSend->SetTransportType(type == kRetryingTransportType);
}

void CSendController::AddToSendWindow(uint32_t ssrc, uint16_t sequenceNumber, uint32_t bytes)
{
    if (m_sendWindow)
        m_sendWindow->AddToSendWindow(ssrc, sequenceNumber, bytes);
}

// A full window refuses the packet without asking the stream. Passing here does not count the
// bytes; that takes a separate AddToSendWindow() call. Without a window there is no limit.
uint32_t CSendController::OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit& frame)
{
    if (m_sendWindow && !m_sendWindow->CanPacketPass())
        return kSendRefused;
    return m_sink != nullptr ? m_sink->OnOutputData(payload, info, &frame) : kSendRefused;
}

uint32_t CSendController::OnFrameSent(uint32_t channelId)
{
    return m_sink != nullptr ? m_sink->OnFrameSent(channelId) : kSendRefused;
}

uint32_t CSendController::OnT0FrameDropped(uint32_t ssrc)
{
    return m_sink != nullptr ? m_sink->OnT0FrameDropped(ssrc) : kSendRefused;
}

uint32_t CSendController::OnMaxDelayReached(uint32_t ssrc)
{
    return m_sink != nullptr ? m_sink->OnMaxDelayReached(ssrc) : kSendRefused;
}

void CSendController::OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount,
                                         uint32_t maxBytes)
{
    if (m_sink != nullptr)
        m_sink->OnSendBufferStatus(channelId, bufferedBytes, frameCount, maxBytes);
}

uint32_t CDirectSend::SendFrame(FrameHolder /*frame*/)
{
    return QRTP_ERR_NOT_SUPPORTED;
}

// Hands the frame pointer on unchecked, so the sink must accept null. The sink's own result is
// returned, and a missing sink gives QRTP_ERR_NO_OBJECT instead of kSendRefused.
uint32_t CDirectSend::SendRTPPacket(CCmMessageBlock& payload, FramePacketSendInfo& info, const CFrameUnit* frame)
{
    if (m_sink != nullptr)
        return m_sink->OnOutputData(payload, info, frame);
    QRTP_ERROR_PLAIN_EVERY(kRtpTracePeriod, "CDirectSend::SendRTPPacket(), SendContorlSink == nullptr");
    return QRTP_ERR_NO_OBJECT;
}

} // namespace qrtp
