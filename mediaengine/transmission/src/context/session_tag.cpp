/*
 * Builds a session tag by appending the formatted local time to the media letter, so audio at
 * 09:05:07 gives "A090507".
 */
#include "context/session_tag.h"

#include <array>

namespace qrtp {

const char* SessionTagLetter(uint32_t sessionType)
{
    switch (sessionType) {
    case QRTP_SESSION_AUDIO: return "A";
    case QRTP_SESSION_AUDIO_SLIDE: return "A_S";
    case QRTP_SESSION_VIDEO: return "V";
    case QRTP_SESSION_SCREEN_SHARE: return "S";
    case QRTP_SESSION_GAMESTATE: return "G";
    default: return "N";
    }
}

std::string MakeSessionTag(uint32_t sessionType, std::time_t now)
{
    std::string tag = SessionTagLetter(sessionType);
    std::tm local{};
    // Seven bytes: six digits and the terminator. strftime returns 0 when its text does not fit,
    // and the tag then stays the bare letter.
    std::array<char, sizeof("HHMMSS")> time{};
    if (localtime_r(&now, &local) != nullptr && std::strftime(time.data(), time.size(), "%H%M%S", &local) != 0)
        tag += time.data();
    return tag;
}

} // namespace qrtp
