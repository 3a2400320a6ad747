#pragma once

// The dependency descriptor that received AV1 packets may carry in a header extension. It follows the descriptor of
// the AV1 RTP payload format in field order and codings, in this form: template id 63 announces an extended form with
// its own template id and four flags, template ids count modulo 63, and ns(n) is the coding below. Template frame
// differences, chains and render resolutions are refused.

#include "video/av1_rtp_stream_reader.h"
#include "video/av1_rtp_stream_writer.h"

#include <cstdint>

namespace qrtp {

/// Parses a descriptor into the reader's state: the template structure when it has one, and the frame's fields.
/// 0, AV1_RTP_ERR_DESCRIPTOR or AV1_RTP_ERR_UNSUPPORTED; fields stored before a failure stay stored.
int32_t av1_dependency_descriptor_parse(Av1RtpStreamReader* state, const uint8_t* bytes, uint32_t length);

/// The bytes that a descriptor of the writer's current frame would take.
uint64_t av1_dependency_descriptor_size(const Av1RtpStreamWriter* state);

/// The next `n` bits (at most 32), most significant first; bits past the end read as 0. `position` counts bits and
/// always advances by `n`.
uint32_t av1_bit_read(const uint8_t* bytes, uint32_t length, uint64_t* position, uint32_t n);
/// A value below `n` in the descriptor's coding: w = floor(log2 n), m = 2^w - n in 32 bits; v = w - 1 bits (none
/// when w <= 1); when v >= m, one more bit b, and the value is 2v - m + b. For a power of two it is w bits.
uint32_t av1_bit_read_ns(const uint8_t* bytes, uint32_t length, uint64_t* position, uint32_t n);
/// Adds `n` bits to `counter`.
void av1_bit_size(uint64_t* counter, uint32_t n);
/// Adds what a value of ns(n) is counted at: floor(log2 n) bits for a power of two, one fewer otherwise, none below 2.
void av1_bit_size_ns(uint64_t* counter, uint32_t n);

} // namespace qrtp
