/*
 * Builds the tables for GF(2^8) and uses them for the scalar multiply-and-add and for two ways of
 * inverting a matrix. The tables depend on each other in order: powers and logarithms first, then
 * the products and quotients derived from them. The general inversion does Gauss-Jordan
 * elimination in place, while the Vandermonde one computes the inverse directly from polynomials.
 */
#include "resilience/rsfec/gf256.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rova {
namespace {

void gf_init_exp_log(GfTables& gf)
{
    uint8_t power = 1;
    for (uint32_t i = 0; i < kGfOrder; ++i) {
        gf.exp[i] = power;
        gf.exp[i + kGfOrder] = power;
        // The loop ends at exponent 254, so log[1] stays 0 and is not overwritten when the powers
        // start over.
        gf.log[power] = i;
        power = gf_times_alpha(power);
    }
    gf.log[0] = kGfOrder;
}

/// Row 0 and column 0 of both tables keep their zeros.
void gf_init_mul_div(GfTables& gf)
{
    for (size_t a = 1; a < kGfSize; ++a) {
        for (size_t b = 1; b < kGfSize; ++b) {
            // For 2 * 4 the logarithms 1 and 2 add up to 3, and exp[3] is 8. The largest sum, 508,
            // still lies inside the doubled table.
            gf.mul[a][b] = gf.exp[gf.log[a] + gf.log[b]];
            // Adding kGfOrder first keeps the index from going below zero: 2 / 4 reads exp[255 + 1
            // - 2] = exp[254], which is 142, and 142 * 2 is 1 in this field.
            gf.div[a][b] = gf.exp[kGfOrder + gf.log[a] - gf.log[b]];
        }
    }
}

// For such a pivot row elimination would put back every value it takes out, so the caller can skip
// it.
bool IsUnitRow(const uint8_t* row, size_t k, size_t one)
{
    return row[one] == 1 && std::count(row, row + k, 0) == static_cast<ptrdiff_t>(k - 1);
}

/// Clears a column outside its pivot row, leaving the matching column of the inverse in its place.
void EliminateColumn(uint8_t* matrix, size_t k, size_t col)
{
    const GfTables& gf = gf_tables();
    uint8_t* pivotRow = matrix + col * k;
    // The pivot must be read before it is overwritten. Setting it to 1 and then scaling the row
    // leaves 1 / pivot there, which is the inverse's entry.
    const GfTables::Row& scale = gf.mul[gf.div[1][pivotRow[col]]];
    pivotRow[col] = 1;
    for (size_t c = 0; c < k; ++c)
        pivotRow[c] = scale[pivotRow[c]];

    for (size_t r = 0; r < k; ++r) {
        uint8_t* row = matrix + r * k;
        // The exchange hands over the old factor and leaves 0 in its place before the addition
        // runs, so the cell ends up as factor / pivot.
        if (r != col)
            gf_mul_add(row, pivotRow, std::exchange(row[col], 0), static_cast<int>(k));
    }
}

} // namespace

const GfTables& gf_tables()
{
    // The initialisation of a function-local static runs once, even when several threads arrive
    // together.
    static const GfTables& tables = []() -> const GfTables& {
        static GfTables storage{};
        gf_init_exp_log(storage);
        gf_init_mul_div(storage);
        return storage;
    }();
    return tables;
}

void gf_mul_add(uint8_t* dst, const uint8_t* src, uint8_t c, int len)
{
    if (c == 0 || len <= 0)
        return;
    const GfTables::Row& times = gf_tables().mul[c];
    const uint8_t* const end = dst + len;
    constexpr ptrdiff_t kStep = sizeof(uint32_t);

    // Only `dst` is brought to a word boundary; `src` is read byte by byte. Ten bytes from an
    // address that ends in 3 go as one byte, two words and one byte.
    while (dst != end && reinterpret_cast<uintptr_t>(dst) % kStep != 0)
        *dst++ ^= times[*src++];
    for (; end - dst >= kStep; dst += kStep, src += kStep) {
        const std::array<uint8_t, kStep> products{times[src[0]], times[src[1]], times[src[2]], times[src[3]]};
        uint32_t word = 0;
        uint32_t addend = 0;
        std::memcpy(&word, dst, kStep);
        std::memcpy(&addend, products.data(), kStep);
        word ^= addend;
        std::memcpy(dst, &word, kStep);
    }
    while (dst != end)
        *dst++ ^= times[*src++];
}

int gf_invert_matrix(uint8_t* matrix, size_t k)
{
    std::array<size_t, kGfOrder> swappedWith{};
    for (size_t col = 0; col < k; ++col) {
        size_t pivot = col;
        while (pivot < k && matrix[pivot * k + col] == 0)
            ++pivot;
        // The matrix is partly reduced by now and holds neither the input nor an inverse.
        if (pivot == k)
            return -1;

        uint8_t* pivotRow = matrix + col * k;
        swappedWith[col] = pivot;
        if (pivot != col)
            std::swap_ranges(pivotRow, pivotRow + k, matrix + pivot * k);
        if (!IsUnitRow(pivotRow, k, col))
            EliminateColumn(matrix, k, col);
    }

    // A swap of two rows of the matrix is a swap of the same two columns of its inverse.
    for (size_t col = k; col-- > 0;) {
        // The swaps are undone from last to first, because a later swap may have moved a row that
        // an earlier one had placed.
        if (swappedWith[col] == col)
            continue;
        for (size_t r = 0; r < k; ++r)
            std::swap(matrix[r * k + col], matrix[r * k + swappedWith[col]]);
    }
    return 0;
}

int gf_invert_vandermonde(uint8_t* matrix, size_t k)
{
    // A 1 x 1 matrix of this kind is its own inverse, and it has no column 1 to read the point
    // from.
    if (k <= 1)
        return 0;
    const GfTables& gf = gf_tables();

    // The product of (x + p) over all points, lowest coefficient first.
    std::array<uint8_t, kGfSize> points{};
    std::array<uint8_t, kGfSize> product{1};
    for (size_t i = 0; i < k; ++i) {
        points[i] = matrix[i * k + 1];
        const GfTables::Row& timesPoint = gf.mul[points[i]];
        // Runs downwards because each step needs the old value of product[j - 1]. Points 1 and 2
        // give {1, 1} and then {2, 3, 1}, that is x^2 + 3x + 2.
        for (size_t j = i + 1; j > 0; --j)
            product[j] = product[j - 1] ^ timesPoint[product[j]];
        product[0] = timesPoint[product[0]];
    }

    // Column i of the inverse is the Lagrange polynomial of point i: the product without (x + p_i), scaled to be 1
    // at p_i.
    std::array<uint8_t, kGfSize> quotient{};
    for (size_t i = 0; i < k; ++i) {
        const GfTables::Row& timesPoint = gf.mul[points[i]];
        uint8_t valueAtPoint = 1;
        quotient[k - 1] = 1;
        // Synthetic division from the top coefficient, with Horner's rule evaluating the quotient
        // at the point along the way. Distinct points keep that value from being zero.
        for (size_t j = k - 1; j > 0; --j) {
            quotient[j - 1] = product[j] ^ timesPoint[quotient[j]];
            valueAtPoint = quotient[j - 1] ^ timesPoint[valueAtPoint];
        }
        for (size_t c = 0; c < k; ++c)
            matrix[c * k + i] = gf.div[quotient[c]][valueAtPoint];
    }
    return 0;
}

} // namespace rova
