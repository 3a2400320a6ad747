#pragma once

#include "resilience/rsfec/gf_kernels.h"

namespace rova {

/// The x86-64 vector kernels that this processor can run, slowest first; none on other architectures.
std::vector<GfKernel> gf_x86_kernels();

} // namespace rova
