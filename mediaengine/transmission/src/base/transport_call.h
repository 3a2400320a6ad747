#pragma once

#include <cstdint>

namespace qrtp {

/// Marks the calling thread as inside a call to the engine's transport for as long as it lives. The stream that is
/// sending, and the pacing that sends it, are still on the stack below such a call, so the operations that end
/// sending streams refuse to run while one is open on their thread. Scopes nest.
class CTransportCallScope {
public:
    CTransportCallScope() { ++t_depth; }
    ~CTransportCallScope() { --t_depth; }
    CTransportCallScope(const CTransportCallScope&) = delete;
    CTransportCallScope& operator=(const CTransportCallScope&) = delete;

    /// True on a thread that is inside a call to the transport.
    static bool IsOpen() { return t_depth != 0; }

private:
    static inline thread_local uint32_t t_depth = 0;
};

} // namespace qrtp
