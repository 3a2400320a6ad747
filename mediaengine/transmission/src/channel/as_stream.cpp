/*
 * Paces a screen-share stream through one of two send controllers, picked by a single flag that is
 * read anew at every request. A switch therefore depends on its order: the same getter gives the
 * old controller before the flag changes and the new one after it.
 */
#include "channel/as_stream.h"

#include "base/trace.h"
#include "context/session_context.h"

namespace qrtp {

CASStream::CASStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction)
    : CVideoStream(session, ssrc, clockRate, direction)
{
    FrameManager().SetStreamKind(CRTPVideoRecvFrameManager::STREAM_KIND_SCREEN_SHARE);
    SetObjectKey("CASStream", std::to_string(ssrc));
    QRTP_INFO("CASStream: construct a new RTP stream, ssrc=" << ssrc << ", clockrate=" << clockRate);
}

CASStream::~CASStream()
{
    QRTP_INFO("~CASStream: a screen-cast RTP stream is destroyed");
}

std::shared_ptr<ISendingControl> CASStream::GetSendingControl() const
{
    return IsSharingOverVideoPipeline() ? CRTPStream::GetSendingControl() : GetASSendController();
}

bool CASStream::ReusesRefusedNumbers() const
{
    return !IsSharingOverVideoPipeline() || CVideoStream::ReusesRefusedNumbers();
}

void CASStream::SharingOverVideoPipelineChanged(bool overVideoPipeline)
{
    const bool old = IsSharingOverVideoPipeline();
    QRTP_INFO("CASStream::SharingOverVideoPipelineChanged old=" << old << ", new=" << overVideoPipeline);
    if (old == overVideoPipeline)
        return;
    // Must come before the flag is set, or the reset would hit the controller being switched to.
    if (const auto current = GetSendingControl())
        current->Reset();
    SetSharingOverVideoPipeline(overVideoPipeline);
    const auto selected = GetSendingControl();
    // Null means that this side has not been used yet and needs a controller built. An existing
    // one gets the current settings instead.
    if (!selected) {
        CreateSendController();
        return;
    }
    ConfigureController(*selected);
    ReportEmptySendBuffer();
}

} // namespace qrtp
