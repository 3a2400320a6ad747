#pragma once

#include "util/export.h"

#include <cstdint>

namespace qrtp {

/// The library's millisecond tick, on which the records' capture and receive ticks are given: the mock time when
/// one is set, else the monotonic clock. It wraps after 49.7 days, so compare ticks by their 32-bit difference.
/// Thread-safe.
QRTP_API uint32_t NowMs();

} // namespace qrtp
