#pragma once

#include "util/export.h"

#include <cstdint>

namespace qrtp {

/// Reserves a random SSRC that no stream of the process sends or receives; 0 when none was found. Sessions draw their
/// own, so this is for an engine that needs one beside them. Any thread.
QRTP_API uint32_t GenerateSSRC();
/// Gives such an SSRC back.
QRTP_API void RemoveSSRC(uint32_t ssrc);

} // namespace qrtp
