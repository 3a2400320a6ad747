/*
 * Maps a session's type to a channel class and builds the channel with the session, its context
 * and the given id. A missing session or an unlisted type is traced and gives an empty pointer, so
 * callers have to test the result.
 */
#include "channel/channel_factory.h"

#include "base/trace.h"
#include "channel/channel_session.h"
#include "channel/rtp_channel_gamestate.h"
#include "channel/rtp_channel_video.h"
#include "channel/rtp_channel_voip.h"
#include "context/session_context.h"

namespace qrtp {

std::shared_ptr<CRTPChannel> CreateRTPChannelFactoryMethod(IChannelSession* session, uint32_t channelId)
{
    if (session == nullptr) {
        QRTP_ERROR_PLAIN("CreateRTPChannelFactoryMethod: cannot create a channel because session parameter is NULL. ");
        return nullptr;
    }
    std::shared_ptr<CRTPSessionContext> context = session->GetSessionContext();
    // Read before the switch because the context pointer is moved into the channel there; the
    // error line below needs the type as well.
    const QRTPSessionType type = context->GetSessionType();
    switch (type) {
    // Both audio types share one channel class; a new session type needs a case here, or its
    // channels are refused.
    case QRTP_SESSION_AUDIO:
    case QRTP_SESSION_AUDIO_SLIDE:
        return std::shared_ptr<CRTPChannel>(new CRTPChannelVoIP(*session, std::move(context), channelId));
    case QRTP_SESSION_VIDEO:
        return std::shared_ptr<CRTPChannel>(new CRTPChannelVideo(*session, std::move(context), channelId));
    case QRTP_SESSION_SCREEN_SHARE:
        return std::shared_ptr<CRTPChannel>(new CRTPChannelAS(*session, std::move(context), channelId));
    case QRTP_SESSION_GAMESTATE:
        return std::shared_ptr<CRTPChannel>(new CRTPChannelGamestate(*session, std::move(context), channelId));
    default: break;
    }
    QRTP_ERROR_PLAIN("CreateRTPChannelFactoryMethod: invalid RTP session type: " << static_cast<int32_t>(type));
    return nullptr;
}

} // namespace qrtp
