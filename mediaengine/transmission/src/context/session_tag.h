#pragma once

#include "qrtp/types.h"

#include <ctime>
#include <string>

namespace qrtp {

/// The letter that names a session's media in its tag: "A", "A_S", "V", "S", "G", and "N" for any other type.
const char* SessionTagLetter(uint32_t sessionType);

/// The short text that names a session in the keys of all its objects: the media letter followed at once by the
/// local time of day as six digits, HHMMSS. The letter alone when the time cannot be formatted.
std::string MakeSessionTag(uint32_t sessionType, std::time_t now);

} // namespace qrtp
