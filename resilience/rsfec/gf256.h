#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 and the generator 2. Both ends of a FEC
/// stream must use the same field. Everything here is thread-safe.
namespace rova {

constexpr size_t kGfSize = 256;
/// Number of non-zero elements, and so the period of the generator's powers.
constexpr size_t kGfOrder = kGfSize - 1;
constexpr unsigned kGfPolynomial = 0x11D;

/// Multiplies by the generator.
constexpr uint8_t gf_times_alpha(uint8_t value)
{
    const unsigned shifted = value * 2U;
    return static_cast<uint8_t>(shifted >= kGfSize ? shifted ^ kGfPolynomial : shifted);
}

struct GfTables {
    using Row = std::array<uint8_t, kGfSize>;

    /// Powers of the generator, twice over, so that a sum of two logarithms needs no reduction.
    std::array<uint8_t, 2 * kGfOrder> exp;
    /// log[0] is kGfOrder.
    std::array<uint32_t, kGfSize> log;
    std::array<Row, kGfSize> mul;
    /// div[a][b] is a / b; a division by zero yields 0.
    std::array<Row, kGfSize> div;
};

/// The process-wide tables, built on first use.
const GfTables& gf_tables();

/// dst[i] ^= c * src[i] for every i below len.
void gf_mul_add(uint8_t* dst, const uint8_t* src, uint8_t c, int len);

/// Inverts a row-major k x k matrix in place (k <= 255). Returns 0, or -1 when it is singular.
int gf_invert_matrix(uint8_t* matrix, size_t k);

/// Inverts in place the k x k matrix whose row i holds the powers of the point p_i; the points must be distinct.
/// Always returns 0.
int gf_invert_vandermonde(uint8_t* matrix, size_t k);

} // namespace rova
