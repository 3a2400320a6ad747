#pragma once

#include <cstdint>
#include <functional>

// The process-wide record of SSRCs: those of remote senders that some session receives, and those handed out to
// local streams. `GenerateSSRC` avoids both. Any thread may call.

namespace qrtp {

/// Whether a receive stream exists for this remote SSRC.
bool IsSSRCInUse(uint32_t ssrc);
/// Notes a remote SSRC. False when it was noted already.
bool RegisterSSRCInUse(uint32_t ssrc);
void UnregisterSSRCInUse(uint32_t ssrc);

/// Reserves a local SSRC until `RemoveSSRC`. False when it was reserved already.
bool RegisterGeneratedSSRC(uint32_t ssrc);

/// `GenerateSSRC`, with the candidates drawn from `draw` in place of the random numbers.
uint32_t GenerateSSRCFrom(const std::function<uint32_t()>& draw);

} // namespace qrtp
