// The only way in which an engine gets a session.

#include "base/trace.h"
#include "qrtp/library.h"
#include "session/rtp_session_client_audio.h"
#include "session/rtp_session_client_fresh.h"
#include "session/rtp_session_client_gamestate.h"
#include "session/rtp_session_client_video.h"

namespace qrtp {

namespace {

/// The tag of the creation line of each session type.
const char* SessionTypeTag(QRTPSessionType type)
{
    // The tag doubles as the test for a supported type: a null return makes
    // QRTPCreateRTPSessionClient give up before it builds anything.
    switch (type) {
    case QRTP_SESSION_AUDIO: return "[Audio]";
    case QRTP_SESSION_AUDIO_SLIDE: return "[Audio_Slide]";
    case QRTP_SESSION_VIDEO: return "[Video]";
    case QRTP_SESSION_SCREEN_SHARE: return "[ScreenShare]";
    case QRTP_SESSION_GAMESTATE: return "[Gamestate]";
    default: return nullptr;
    }
}

// Two session types share each of the audio and video classes, so a client can tell a slide or
// screen share only by params. Nothing here keeps the new object; the raw pointer passes to the
// caller.
CRTPSessionClient* MakeSessionClient(const QRTPSessionParams& params, bool freshApi)
{
    switch (params.sessionType) {
    case QRTP_SESSION_AUDIO:
    case QRTP_SESSION_AUDIO_SLIDE:
        if (freshApi)
            return new CRTPSessionClientAudioFreshAPI(params);
        return new CRTPSessionClientAudio(params);
    case QRTP_SESSION_VIDEO:
    case QRTP_SESSION_SCREEN_SHARE:
        if (freshApi)
            return new CRTPSessionClientVideoFreshAPI(params);
        return new CRTPSessionClientVideo(params);
    case QRTP_SESSION_GAMESTATE:
        if (freshApi)
            return new CRTPSessionClientGamestateFreshAPI(params);
        return new CRTPSessionClientGamestate(params);
    default: return nullptr;
    }
}

} // namespace

IRTPSessionClient* QRTPCreateRTPSessionClient(const QRTPSessionParams& params, bool freshApi)
{
    const char* tag = SessionTypeTag(params.sessionType);
    if (tag == nullptr)
        return nullptr;
    CRTPSessionClient* session = MakeSessionClient(params, freshApi);
    // Reached only when the two switches disagree: a type given a tag but no client ends here, so
    // add a new type to both.
    if (session == nullptr)
        return nullptr;
    QRTP_INFO_PLAIN("[CheckPoint]" << tag << "QRTPCreateRTPSessionClient RTP Session is created for session="
                                   << static_cast<const void*>(session));
    // Runs on the fully constructed client and after the creation line, so whatever Init traces
    // follows that line in the log.
    session->Init();
    return session;
}

} // namespace qrtp
