#pragma once

// Unit conversions of the RTCP handler. A peer can announce rates far beyond 32 bits, so conversions run in 64 bits and
// saturate into the 32-bit fields that the QoS layer and the session take.

#include "base/units.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qrtp {

constexpr uint32_t SaturateToU32(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

/// a x b, saturated at 32 bits.
constexpr uint32_t SaturatingProductU32(uint64_t a, uint64_t b)
{
    if (a != 0 && b > std::numeric_limits<uint32_t>::max() / a)
        return std::numeric_limits<uint32_t>::max();
    return SaturateToU32(a * b);
}

/// The rate that `counted` bytes were measured at, raised to hold `added` bytes more at the same rate: the rate of
/// all the bytes, where only `counted` of them were measured. The rate as it stands without counted bytes.
inline uint32_t RateWithAddedBytes(uint32_t rate, uint64_t counted, uint64_t added)
{
    if (counted == 0)
        return rate;
    return rova::SaturateTo<uint32_t>(static_cast<double>(rate) * static_cast<double>(counted + added) /
                                      static_cast<double>(counted));
}

} // namespace qrtp
