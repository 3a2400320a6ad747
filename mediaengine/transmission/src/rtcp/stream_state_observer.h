#pragma once

#include <cstdint>

namespace qrtp {

/// Told of the streams of a session as they come and go. The session calls it for every stream it builds, and each
/// stream when it ends or changes its clock rate; on the thread that does so.
class IRTPStreamStateObserver {
public:
    /// `direction` holds StreamDirection bits.
    virtual void OnStreamCreated(uint32_t /*ssrc*/, uint32_t /*mediaType*/, uint32_t /*direction*/) {}
    /// The stream of `ssrc` has ended.
    virtual void OnStreamStateChanged(uint32_t ssrc, uint32_t direction) = 0;
    virtual void OnStreamClockRateChanged(uint32_t ssrc, uint32_t clockRateHz, uint32_t direction) = 0;
    virtual ~IRTPStreamStateObserver() = default;
};

} // namespace qrtp
