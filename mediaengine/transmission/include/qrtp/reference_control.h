#pragma once

#include "util/export.h"

#include <cstdint>

namespace qrtp {

/// The engine's count on a session or channel. It starts at 0, so take a reference on what was just created; the object
/// ends when the count falls back to 0.
///
/// Any thread. The last release waits for the library's threads: never make it inside one of the library's callbacks,
/// nor while holding a lock that a callback takes.
class QRTP_API IRTPReferenceControl {
public:
    /// Both return the new count.
    virtual uint32_t IncreaseReference() = 0;
    virtual uint32_t DecreaseReference() = 0;

protected:
    virtual ~IRTPReferenceControl() = default;
};

} // namespace qrtp
