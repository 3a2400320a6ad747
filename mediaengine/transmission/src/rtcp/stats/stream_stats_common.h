#pragma once

// What the send and receive statistics of a stream share: the CNAME buffer, the timeout rule of their last tick, the
// conversion of a jitter in RTP units, and the form of their locked readers.

#include "resilience/saturate.h"

#include <cstddef>
#include <cstdint>

namespace qrtp {

/// A CNAME with its terminating zero fits in this many bytes (an SDES item holds at most 255 octets).
inline constexpr size_t kCNameBufferBytes = 256;

/// True when more than `thresholdMs` passed since `lastTickMs`; false while it is 0. A tick that went back moves
/// `lastTickMs` to now and gives false.
inline bool IsTickTimedOut(uint32_t& lastTickMs, uint32_t nowMs, uint32_t thresholdMs)
{
    if (lastTickMs == 0)
        return false;
    const auto elapsed = static_cast<int32_t>(nowMs - lastTickMs);
    if (elapsed < 0) {
        lastTickMs = nowMs;
        return false;
    }
    return static_cast<uint32_t>(elapsed) > thresholdMs;
}

/// A jitter in RTP units as milliseconds, truncated and saturated; 0 while the clock rate is 0.
inline uint32_t JitterToMs(double jitter, uint32_t clockRateHz)
{
    constexpr double kMsPerSecond = 1000;
    return clockRateHz == 0 ? 0 : rova::SaturateTo<uint32_t>(jitter * kMsPerSecond / clockRateHz);
}

} // namespace qrtp

/// Defines `type Class::name() const`, which reads `expression` under the object's m_mutex.
#define QRTP_LOCKED_READ(Class, type, name, expression)                                                                \
    type Class::name() const                                                                                           \
    {                                                                                                                  \
        const std::scoped_lock lock(m_mutex);                                                                          \
        return expression;                                                                                             \
    }
