#pragma once

#include <cstdint>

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

} // namespace qrtp
