#pragma once

#include "qrtp/simulcast_codec.h"
#include "util/byte_io.h"

#include <cstdint>
#include <string>

// The codec capability of a request travels as a list of payload infos, one per payload type:
//
//     payload type (1) | flags (1) | length (2) | body (length, a multiple of 4)
//
// The body depends on the codec, which the receiver finds from the payload types that it registered.

namespace qrtp {

class ISimulcastCodecRegistry;

/// Where a capability is read or written. `self` is the block, for trace lines.
struct CodecCapabilityContext {
    uint8_t version = 0;
    const void* self = nullptr;
};

/// Cuts the engine's counts to the arrays that hold them.
void ClampCodecCapability(RequestCodecCapability& capability);

/// The bytes that EncodeCodecCapability writes, payload-info headers included. 0 when it would write no payload info.
uint32_t CodecCapabilityLength(const RequestCodecCapability& capability, const CodecCapabilityContext& context);

/// True when the capability had at least one payload info to write, and all were written.
bool EncodeCodecCapability(const RequestCodecCapability& capability, const CodecCapabilityContext& context,
                           CCmByteWriter& writer);

/// Reads the payload infos from a reader over the rest of one request block, at most three. A payload info that is
/// refused, or that runs past the block, changes nothing. False when none was taken. `registry` may be null.
bool DecodeCodecCapability(RequestCodecCapability& capability, const CodecCapabilityContext& context,
                           const ISimulcastCodecRegistry* registry, bool gamestate, CCmByteReader& block);

/// The comparison that merging uses: payload types do not count, and arrays count up to their counts.
bool CodecCapabilitiesEqual(const RequestCodecCapability& a, const RequestCodecCapability& b);

std::string CodecCapabilityText(const RequestCodecCapability& capability, uint8_t version);

/// A flag in the texts of requests: "1" or "0".
std::string FlagDigit(bool value);

} // namespace qrtp
