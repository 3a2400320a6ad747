#pragma once

#include "sframe/frame_header.h"

namespace sframe_v2 {

/// The header of RFC 9605, section 4.3. Each half of the configuration byte describes one value: the KID, then the CTR.
class Header : public sframe::FrameHeader {
public:
    static Header encode(uint64_t keyId, uint64_t counter);
    /// Reads the header at the start of a received frame.
    static Header parse(sframe::input_bytes frame);

private:
    using FrameHeader::FrameHeader;

    static Field make_field(uint64_t value);
    static uint8_t describe(Field field);
    static Field parse_field(uint8_t description, sframe::input_bytes& rest, const char* errorWhenMissing);
};

} // namespace sframe_v2
