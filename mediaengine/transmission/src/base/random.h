#pragma once

#include "util/export.h"

#include <cstdint>
#include <optional>

// The library's random numbers. Any thread may call.

namespace qrtp {

/// Seeds OpenSSL's generator if it reports too little entropy.
void InitOpensslRandSeed();
/// Adds the time and the thread to OpenSSL's seed, whatever it reports.
void SeedOpensslRand();
/// From OpenSSL, or pseudo-random when that fails.
uint32_t GenerateRandNumber();

/// For values that need no cryptographic strength.
uint32_t GetPseudoRandomNumber();
/// The same from a second generator, for the starting values of streams.
uint64_t GetStreamPseudoRandomNumber();

/// For tests that must cross the 16-bit wrap within minutes: while set, every media, RTX and FEC stream made from
/// now on counts on from `first` (its first packet carries the number after it), in place of a random start.
/// std::nullopt goes back to random starts.
QRTP_API void SetFirstSequenceNumberForTesting(std::optional<uint16_t> first);
/// The first sequence number of a new stream: the one set for tests, else `drawn`.
uint16_t FirstSequenceNumber(uint16_t drawn);

} // namespace qrtp
