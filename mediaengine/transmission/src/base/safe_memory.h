#pragma once

#include <cstddef>

/// Memory primitives that check their arguments. Each returns 0, or `EINVAL` after setting `errno` and writing one
/// line to the standard error stream.
namespace qrtp::safe {

/// Fills `n` bytes. When `n` is too large it fills all `smax` bytes and fails.
int memset_s(void* s, size_t smax, int c, size_t n);

/// Compares `n` bytes into `*diff`, which is -1 on failure. Fails for `n` = 0, and is not constant-time.
int memcmp_s(const void* s1, size_t s1max, const void* s2, size_t n, int* diff);

/// Copies `n` bytes, or nothing on failure. A source anywhere inside the `dmax` bytes of the destination counts as
/// an overlap, so move within one buffer by `memmove`.
int memcpy_s(void* dest, size_t dmax, const void* src, size_t n);

} // namespace qrtp::safe
