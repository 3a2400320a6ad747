#pragma once

#include <cstdint>
#include <memory>
#include <vector>

/// The systematic Reed-Solomon erasure code and the process-wide cache of its instances. The code is evaluated at the
/// points 0, a^0, a^1 and so on; these and the order of the rows are part of the wire format. Thread-safe.
namespace rova {

/// The code for k source symbols and n encoding symbols. Never changes once built.
struct RsCodeModel {
    uint32_t k = 0;
    uint32_t n = 0;
    /// n rows of k coefficients: the identity, then the repair rows.
    std::vector<uint8_t> matrix;

    /// The coefficients that make one encoding symbol of the source symbols.
    const uint8_t* Row(uint32_t symbolIndex) const { return matrix.data() + static_cast<size_t>(symbolIndex) * k; }
};

/// Results of bld_dec_mat.
constexpr int kRsNotDecodable = -1;
constexpr int kRsRepeatedSource = -3;

/// Builds a code; null when k > n, when n > 255 or when memory runs out.
std::unique_ptr<RsCodeModel> rs_code_new(uint32_t k, uint32_t n);

/// The cached code, built on first use; null when it cannot be built. It stays valid while the caller is a registered
/// user of the cache.
const RsCodeModel* rs_code_get(uint32_t k, uint32_t n);

/// The cache is emptied when its last user leaves.
void rs_code_cache_add_user();
void rs_code_cache_drop_user();
/// Frees every cached code.
void rs_code_cache_clear();

/// Builds the k x k matrix whose row s gives source symbol s from the k received symbols, whose encoding-symbol
/// indexes `index` lists in any order. Returns 0, kRsRepeatedSource when two source symbols share an index, or
/// kRsNotDecodable for an index outside the code or a repeated repair symbol.
int bld_dec_mat(const RsCodeModel& code, uint8_t* matrix, const uint16_t* index);

} // namespace rova
