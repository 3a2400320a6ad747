#include "resilience/rsfec/rs_code.h"

#include "resilience/rsfec/gf256.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <utility>

namespace rova {
namespace {

using CRovaMutex = std::mutex;

struct CodeCache {
    CRovaMutex mutex;
    /// By (k, n).
    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<RsCodeModel>> codes;
    uint32_t users = 0;
};

/// Never destroyed: a scheme with static storage leaves the cache while the process exits.
CodeCache& Cache()
{
    static CodeCache& cache = *new CodeCache;
    return cache;
}

/// Row r holds the first k powers of point r.
std::vector<uint8_t> Vandermonde(size_t k, size_t n)
{
    const GfTables& gf = gf_tables();
    std::vector<uint8_t> matrix(n * k);
    for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < k; ++c)
            matrix[r * k + c] = r == 0 ? static_cast<uint8_t>(c == 0) : gf.exp[(r - 1) * c % kGfOrder];
    }
    return matrix;
}

/// The Vandermonde matrix times the inverse of its top square, which turns that square into the identity and keeps
/// any k rows independent.
std::vector<uint8_t> SystematicMatrix(size_t k, size_t n)
{
    std::vector<uint8_t> powers = Vandermonde(k, n);
    gf_invert_vandermonde(powers.data(), k);

    std::vector<uint8_t> matrix(n * k);
    for (size_t r = 0; r < k; ++r)
        matrix[r * k + r] = 1;
    for (size_t r = k; r < n; ++r) {
        for (size_t m = 0; m < k; ++m)
            gf_mul_add(&matrix[r * k], &powers[m * k], powers[r * k + m], static_cast<int>(k));
    }
    return matrix;
}

} // namespace

std::unique_ptr<RsCodeModel> rs_code_new(uint32_t k, uint32_t n)
{
    if (k > n || n > kGfOrder)
        return nullptr;
    try {
        return std::make_unique<RsCodeModel>(RsCodeModel{k, n, SystematicMatrix(k, n)});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const RsCodeModel* rs_code_get(uint32_t k, uint32_t n)
{
    CodeCache& cache = Cache();
    std::unique_lock lock(cache.mutex);
    if (const auto found = cache.codes.find({k, n}); found != cache.codes.end())
        return found->second.get();

    lock.unlock();
    auto code = rs_code_new(k, n);
    if (!code)
        return nullptr;
    lock.lock();
    // If another thread was faster its code stays, since it may be in use already.
    return cache.codes.try_emplace({k, n}, std::move(code)).first->second.get();
}

void rs_code_cache_add_user()
{
    CodeCache& cache = Cache();
    const std::lock_guard lock(cache.mutex);
    if (cache.users++ == 0)
        cache.codes.clear();
}

void rs_code_cache_drop_user()
{
    CodeCache& cache = Cache();
    const std::lock_guard lock(cache.mutex);
    if (cache.users > 0)
        --cache.users;
    if (cache.users == 0)
        cache.codes.clear();
}

void rs_code_cache_clear()
{
    CodeCache& cache = Cache();
    const std::lock_guard lock(cache.mutex);
    cache.codes.clear();
}

int bld_dec_mat(const RsCodeModel& code, uint8_t* matrix, const uint16_t* index)
{
    const size_t k = code.k;

    // With every source symbol in its own row, the inversion has only the rows of the repair symbols to work on.
    std::array<uint8_t, kGfOrder> receivedAtRow{};
    std::iota(receivedAtRow.begin(), receivedAtRow.begin() + code.k, uint8_t{0});
    for (size_t row = 0; row < k;) {
        const size_t symbol = index[receivedAtRow[row]];
        if (symbol >= k || symbol == row)
            ++row;
        else if (index[receivedAtRow[symbol]] == symbol)
            return kRsRepeatedSource;
        else
            std::swap(receivedAtRow[row], receivedAtRow[symbol]);
    }

    for (size_t row = 0; row < k; ++row) {
        const uint16_t symbol = index[receivedAtRow[row]];
        if (symbol >= code.n)
            return kRsNotDecodable;
        std::copy_n(code.Row(symbol), k, matrix + row * k);
    }
    if (gf_invert_matrix(matrix, k) != 0)
        return kRsNotDecodable;

    // Put the columns back in the caller's order.
    std::array<uint8_t, kGfOrder> shuffled{};
    for (uint8_t* row = matrix; row != matrix + k * k; row += k) {
        std::copy_n(row, k, shuffled.begin());
        for (size_t col = 0; col < k; ++col)
            row[receivedAtRow[col]] = shuffled[col];
    }
    return 0;
}

} // namespace rova
