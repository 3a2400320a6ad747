#pragma once

#include <cstdint>

namespace qrtp {

/// Turns the 24-bit absolute send times of received packets (6.18 fixed-point seconds that wrap every 64 s) into
/// 64-bit nanoseconds on the receiver's clock. It anchors on its first value and moves the anchor along at most once
/// per second of the receiver's time, so that values either side of a wrap keep increasing. Not thread-safe.
class AbsSendTimeUnwrapper {
public:
    /// `nowNs` is the arrival time.
    uint64_t Unwrap(uint32_t value, uint64_t nowNs);

private:
    uint64_t m_baseTimeNs = 0;
    uint32_t m_baseValue = 0;
    bool m_initialised = false;
};

} // namespace qrtp
