#pragma once

#include <cstdint>

namespace qrtp {

/// Rates are kept in bytes per second and shown in bits per second.
inline constexpr uint64_t kBitsPerByte = 8;

} // namespace qrtp
