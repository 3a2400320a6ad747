/*
 * Chooses a kernel for matrix products once per process and sends each product to it. The portable
 * kernel stands first in the list, so the list is not empty even without vector kernels.
 */
#include "resilience/rsfec/gf_kernels.h"

#include "resilience/rsfec/gf256.h"
#include "resilience/rsfec/gf_kernels_x86.h"

#include <algorithm>

namespace rova {
namespace {

void MultiplyPortable(const GfProduct& product)
{
    for (size_t r = 0; r < product.outputs.size(); ++r) {
        uint8_t* output = product.outputs[r];
        // gf_mul_add accumulates, so the output has to start from zero; this also covers the bytes
        // beyond a short input.
        std::fill_n(output, product.length, 0);
        for (size_t s = 0; s < product.inputs.size(); ++s) {
            const auto input = product.inputs[s];
            gf_mul_add(output, input.data(), product.rows[r][s], static_cast<int>(input.size()));
        }
    }
}

} // namespace

std::vector<GfKernel> gf_kernels()
{
    std::vector<GfKernel> kernels = gf_x86_kernels();
    kernels.insert(kernels.begin(), GfKernel{"portable", MultiplyPortable});
    return kernels;
}

void gf_multiply(const GfProduct& product)
{
    static const GfKernel fastest = gf_kernels().back();
    fastest.multiply(product);
}

} // namespace rova
