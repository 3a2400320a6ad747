/*
 * Provides GF(2^8) matrix kernels for x86-64 in 32-byte and 64-byte vectors, each with nibble
 * shuffles or with the GFNI affine instruction. The coefficient tables are computed at compile
 * time. Each variant lives in a namespace with its own vector operations and includes the shared
 * loop there. gf_x86_kernels lists the variants that the processor supports, and on other
 * architectures the list is empty.
 */
#include "resilience/rsfec/gf_kernels_x86.h"

#if defined(__x86_64__)

#include "resilience/rsfec/gf256.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

// Only the functions that carry a target attribute use more than the baseline instruction set, and none of them runs
// before the processor has been asked.
#define GF_INLINE __attribute__((always_inline)) inline
#define GF_AVX2 __attribute__((target("avx2")))
#define GF_AVX512 __attribute__((target("avx512f,avx512bw")))
#define GF_AVX2_GFNI __attribute__((target("avx2,gfni")))
#define GF_AVX512_GFNI __attribute__((target("avx512f,avx512bw,gfni")))

namespace rova {
namespace {

constexpr unsigned kBitsPerByte = 8;
constexpr unsigned kBitsPerNibble = 4;
constexpr unsigned kNibbleValues = 16;
constexpr char kLowNibble = 0x0F;

// Shift-and-add multiplication that works in constant expressions, where the run-time tables are
// not available. For 3 and 6, the set bits 1 and 2 of b pick 6 and 12, and 6 ^ 12 = 10.
constexpr uint8_t Product(uint8_t a, unsigned b)
{
    uint8_t product = 0;
    for (; b != 0; b >>= 1U, a = gf_times_alpha(a))
        product ^= (b & 1U) != 0 ? a : 0;
    return product;
}

/// c * x = low[x & 15] ^ high[x >> 4], and a byte shuffle looks up a whole vector of nibbles at once.
struct alignas(2 * kNibbleValues) NibbleProducts {
    // The struct's 32-byte alignment puts both halves on 16-byte boundaries, which the aligned
    // load in LoadTable requires.
    std::array<uint8_t, kNibbleValues> low;
    std::array<uint8_t, kNibbleValues> high;
};

// For c = 2 and x = 0x93, low[3] is 0x06 and high[9] is 0x3D, and together they give 0x3B, the
// product.
constexpr auto kNibbleProducts = [] {
    std::array<NibbleProducts, kGfSize> tables{};
    for (unsigned c = 0; c < kGfSize; ++c) {
        for (unsigned nibble = 0; nibble < kNibbleValues; ++nibble) {
            tables[c].low[nibble] = Product(static_cast<uint8_t>(c), nibble);
            tables[c].high[nibble] = Product(static_cast<uint8_t>(c), nibble << kBitsPerNibble);
        }
    }
    return tables;
}();

/// Multiplying by c is linear over the bits of x, so the affine instruction can do it for any polynomial. Byte 7 - i
/// of the 8 x 8 bit matrix selects the bits of x that make up bit i of the product.
constexpr auto kBitMatrices = [] {
    std::array<int64_t, kGfSize> matrices{};
    for (unsigned c = 0; c < kGfSize; ++c) {
        uint64_t matrix = 0;
        for (unsigned in = 0; in < kBitsPerByte; ++in) {
            // What input bit `in` alone contributes to the product. For c = 2 and bit 7 this is
            // 0x1D, so that input bit flips product bits 0, 2, 3 and 4.
            const uint64_t column = Product(static_cast<uint8_t>(c), 1U << in);
            for (unsigned out = 0; out < kBitsPerByte; ++out)
                matrix |= ((column >> out) & 1U) << ((kBitsPerByte - 1 - out) * kBitsPerByte + in);
        }
        matrices[c] = static_cast<int64_t>(matrix);
    }
    return matrices;
}();

GF_INLINE __m128i LoadTable(const std::array<uint8_t, kNibbleValues>& table)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(table.data()));
}

/// As many running sums as sixteen registers hold beside the operands.
constexpr size_t kMaxRowsPerPass = 8;
/// Element i computes i + 1 outputs.
using Passes = std::array<void (*)(const GfProduct&, size_t firstRow, size_t shortestInput), kMaxRowsPerPass>;

// Splits the outputs into groups of at most eight: 19 outputs take passes of 8, 8 and 3, starting
// at rows 0, 8 and 16. Below `shortestInput` every input has bytes to read, so whole vectors can
// be loaded there without looking at each input's size.
void RunPasses(const GfProduct& product, const Passes& passes)
{
    size_t shortestInput = product.length;
    for (const auto& input : product.inputs)
        shortestInput = std::min(shortestInput, input.size());
    for (size_t row = 0; row < product.outputs.size(); row += kMaxRowsPerPass)
        passes[std::min(kMaxRowsPerPass, product.outputs.size() - row) - 1](product, row, shortestInput);
}

namespace ymm {

using Vector = __m256i;

GF_AVX2 GF_INLINE Vector Load(const uint8_t* from)
{
    return _mm256_loadu_si256(reinterpret_cast<const Vector*>(from));
}

// Reads no more than `count` bytes, at most a vector's width, and fills the rest with zeros, which
// add nothing to a sum.
GF_AVX2 GF_INLINE Vector LoadPartial(const uint8_t* from, size_t count)
{
    std::array<uint8_t, sizeof(Vector)> padded{};
    std::memcpy(padded.data(), from, count);
    return Load(padded.data());
}

GF_AVX2 GF_INLINE void Store(uint8_t* to, Vector bytes)
{
    _mm256_storeu_si256(reinterpret_cast<Vector*>(to), bytes);
}

// Goes through a local copy so that the bytes after the first `count` at the destination keep
// their values.
GF_AVX2 GF_INLINE void StorePartial(uint8_t* to, size_t count, Vector bytes)
{
    std::array<uint8_t, sizeof(Vector)> whole{};
    Store(whole.data(), bytes);
    std::memcpy(to, whole.data(), count);
}

namespace shuffle {

struct Operand {
    Vector low;
    Vector high;
};

GF_AVX2 GF_INLINE Operand Prepare(Vector bytes)
{
    const Vector mask = _mm256_set1_epi8(kLowNibble);
    // The shift works on 16-bit units and drags bits across from the neighbouring byte, so the
    // mask is needed after it: 0xABCD becomes 0x0ABC and then 0x0A0C.
    return {bytes & mask, _mm256_srli_epi16(bytes, kBitsPerNibble) & mask};
}

GF_AVX2 GF_INLINE Vector MultiplyAdd(Vector sum, const Operand& operand, uint8_t coefficient)
{
    const NibbleProducts& products = kNibbleProducts[coefficient];
    // The shuffle looks up within each 128-bit lane, so both lanes need their own copy of the
    // table.
    return sum ^ _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(LoadTable(products.low)), operand.low) ^
           _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(LoadTable(products.high)), operand.high);
}

// The loop is compiled inside this namespace with this target attribute, so the names Operand,
// Prepare and MultiplyAdd in it mean the ones above.
#define GF_KERNEL GF_AVX2
#include "resilience/rsfec/gf_kernel_loop.inc"

} // namespace shuffle

namespace affine {

using Operand = Vector;

// The affine instruction takes whole bytes, so nothing has to be split; the function keeps the
// same form as the shuffle variant.
GF_AVX2 GF_INLINE Operand Prepare(Vector bytes)
{
    return bytes;
}

GF_AVX2_GFNI GF_INLINE Vector MultiplyAdd(Vector sum, Operand operand, uint8_t coefficient)
{
    // The last argument is a constant added to each product; it has to be 0 for the result to stay
    // a pure multiplication.
    return sum ^ _mm256_gf2p8affine_epi64_epi8(operand, _mm256_set1_epi64x(kBitMatrices[coefficient]), 0);
}

#define GF_KERNEL GF_AVX2_GFNI
#include "resilience/rsfec/gf_kernel_loop.inc"

} // namespace affine
} // namespace ymm

namespace zmm {

using Vector = __m512i;

/// `count` is below the vector's width.
constexpr __mmask64 FirstBytes(size_t count)
{
    // A count of 5 gives the mask 0b11111. A count of 64 would shift by the full width of the
    // type, which is undefined.
    return (__mmask64{1} << count) - 1;
}

GF_AVX512 GF_INLINE Vector Load(const uint8_t* from)
{
    return _mm512_loadu_si512(from);
}

GF_AVX512 GF_INLINE Vector LoadPartial(const uint8_t* from, size_t count)
{
    // Bytes outside the mask are not accessed, so a tail at the end of a buffer needs no padded
    // copy.
    return _mm512_maskz_loadu_epi8(FirstBytes(count), from);
}

GF_AVX512 GF_INLINE void Store(uint8_t* to, Vector bytes)
{
    _mm512_storeu_si512(to, bytes);
}

GF_AVX512 GF_INLINE void StorePartial(uint8_t* to, size_t count, Vector bytes)
{
    _mm512_mask_storeu_epi8(to, FirstBytes(count), bytes);
}

namespace shuffle {

struct Operand {
    Vector low;
    Vector high;
};

GF_AVX512 GF_INLINE Operand Prepare(Vector bytes)
{
    const Vector mask = _mm512_set1_epi8(kLowNibble);
    return {bytes & mask, _mm512_srli_epi16(bytes, kBitsPerNibble) & mask};
}

GF_AVX512 GF_INLINE Vector LookUp(const std::array<uint8_t, kNibbleValues>& table, Vector nibbles)
{
    // All sixteen 32-bit words are selected, so the zeroing form clears nothing and each of the
    // four lanes gets the table.
    constexpr __mmask16 kAllWords = 0xFFFF;
    return _mm512_shuffle_epi8(_mm512_maskz_broadcast_i32x4(kAllWords, LoadTable(table)), nibbles);
}

GF_AVX512 GF_INLINE Vector MultiplyAdd(Vector sum, const Operand& operand, uint8_t coefficient)
{
    const NibbleProducts& products = kNibbleProducts[coefficient];
    return sum ^ LookUp(products.low, operand.low) ^ LookUp(products.high, operand.high);
}

#define GF_KERNEL GF_AVX512
#include "resilience/rsfec/gf_kernel_loop.inc"

} // namespace shuffle

namespace affine {

using Operand = Vector;

GF_AVX512 GF_INLINE Operand Prepare(Vector bytes)
{
    return bytes;
}

GF_AVX512_GFNI GF_INLINE Vector MultiplyAdd(Vector sum, Operand operand, uint8_t coefficient)
{
    return sum ^ _mm512_gf2p8affine_epi64_epi8(operand, _mm512_set1_epi64(kBitMatrices[coefficient]), 0);
}

#define GF_KERNEL GF_AVX512_GFNI
#include "resilience/rsfec/gf_kernel_loop.inc"

} // namespace affine
} // namespace zmm
} // namespace

std::vector<GfKernel> gf_x86_kernels()
{
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    // Both features are needed: the byte shuffle and the byte masks on 64-byte vectors belong to
    // avx512bw.
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const bool gfni = __builtin_cpu_supports("gfni");

    // The order matters, because gf_multiply takes the last entry. A processor with AVX2 and GFNI
    // but no AVX-512 ends up with avx2_gfni.
    std::vector<GfKernel> kernels;
    if (avx2)
        kernels.push_back({"avx2", ymm::shuffle::Multiply});
    if (avx512)
        kernels.push_back({"avx512", zmm::shuffle::Multiply});
    if (avx2 && gfni)
        kernels.push_back({"avx2_gfni", ymm::affine::Multiply});
    if (avx512 && gfni)
        kernels.push_back({"avx512_gfni", zmm::affine::Multiply});
    return kernels;
}

} // namespace rova

#else

std::vector<rova::GfKernel> rova::gf_x86_kernels()
{
    return {};
}

#endif
