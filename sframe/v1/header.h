#pragma once

#include "sframe/frame_header.h"

namespace sframe_v1 {

/// The header of version 1. The configuration byte, from its most significant bit:
///
///     R (1)    written as 0, ignored when read
///     LEN (3)  the number of CTR bytes, less 1; the CTR always follows
///     X (1)    whether KID bytes follow
///     K (3)    their number, or the KID itself when X is 0
class Header : public sframe::FrameHeader {
public:
    /// The KID and the counter must each fit into 7 bytes.
    static Header encode(uint64_t keyId, uint64_t counter);
    /// Reads the header at the start of a received frame. Leading zero bytes are accepted.
    static Header parse(sframe::input_bytes frame);

private:
    using FrameHeader::FrameHeader;
};

} // namespace sframe_v1
