#pragma once

#include <cstdint>

namespace qrtp {

/// What a frame unit needs of its session: how many bytes a packet adds to the payload of one of its fragments.
/// The session implements it and outlives every frame unit that it hands out. Called on the smooth-send thread.
class IFrameUnitContext {
public:
    virtual ~IFrameUnitContext() = default;
    /// The header-extension block, the RTP header (16 or 12 bytes) and the SRTP tag (16 when on), in bytes.
    virtual uint32_t GetPacketOverhead() const = 0;
};

} // namespace qrtp
