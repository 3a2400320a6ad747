#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rova {

/// A matrix applied to byte regions over GF(2^8): the work of both encoding and decoding.
///
///     outputs[r][i] = sum over s of rows[r][s] * inputs[s][i]      for every i below length
///
/// An input shorter than `length` counts as padded with zeros and is not read past its end. Outputs are overwritten
/// and must not overlap an input. Nothing needs to be aligned.
struct GfProduct {
    /// One row of coefficients for each output, with one coefficient for each input.
    std::span<const uint8_t* const> rows;
    /// None is longer than `length`.
    std::span<const std::span<const uint8_t>> inputs;
    std::span<uint8_t* const> outputs;
    size_t length = 0;
};

/// One way of computing a GfProduct. All kernels give the same bytes.
struct GfKernel {
    const char* name;
    void (*multiply)(const GfProduct& product);
};

/// The kernels that this processor can run, slowest first. The first is the portable table loop.
std::vector<GfKernel> gf_kernels();

/// Computes the product with the fastest kernel. Thread-safe.
void gf_multiply(const GfProduct& product);

} // namespace rova
