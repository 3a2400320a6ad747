// The Reed-Solomon FEC scheme against the erasure coder that serves as its yardstick, making the repair symbols of
// blocks of 1200-byte packets. Both use the fastest kernels that the processor has.

#include "ratios.h"
#include "resilience/rsfec/fec_scheme.h"

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

namespace qrtp::bench {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPacketBytes = 1200;
/// Of the yardstick's tables: 32 bytes for each coefficient.
constexpr size_t kTableBytesPerCoefficient = 32;

/// k packets of random bytes and room for r repair symbols.
struct Block {
    // Repair buffers have the size of the largest packet, as a repair symbol of the scheme may be
    // longer than a source packet.
    Block(size_t k, size_t r) : sources(k, Bytes(kPacketBytes)), repairs(r, Bytes(rova::MAX_PACKET_SIZE))
    {
        // The seed depends on k and r alone, 1004 for 10 and 4, so both benchmarks encode the same
        // bytes for the same arguments.
        std::mt19937 random(static_cast<uint32_t>(k * 100 + r));
        for (Bytes& source : sources) {
            for (uint8_t& byte : source)
                byte = static_cast<uint8_t>(random());
        }
    }

    std::vector<Bytes> sources;
    std::vector<Bytes> repairs;
};

void BM_RsFecSchemeEncode(benchmark::State& state)
{
    const auto k = static_cast<uint32_t>(state.range(0));
    const auto r = static_cast<uint32_t>(state.range(1));
    Block block(k, r);
    std::vector<rova::FecSymbolDesc> sources;
    // The descriptors point into the block's vectors, which must not be resized while they are in
    // use.
    for (Bytes& source : block.sources)
        sources.push_back({source.data(), static_cast<uint16_t>(source.size()), 0});
    std::vector<rova::FecSymbolDesc> repairs;
    for (Bytes& repair : block.repairs)
        repairs.push_back({repair.data(), 0, 0});

    const rova::FecSchemePtr scheme = rova::MakeWireFecScheme();
    // The second number is the total of source and repair symbols: 10 and 4 give {10, 14}.
    for (auto _ : state) {
        if (scheme->Encode({k, k + r}, sources.data(), repairs.data()) != rova::kFecOk)
            state.SkipWithError("Encode failed");
        // Makes the compiler treat the repair bytes as read, so that the encoding isn't optimised
        // away.
        benchmark::ClobberMemory();
    }
    // Counts source bytes only, 10 * 1200 = 12000 for each block of 10, in both benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * kPacketBytes));
}
BENCHMARK(BM_RsFecSchemeEncode)->Args({10, 4})->Args({32, 8});

void BM_YardstickEncode(benchmark::State& state)
{
    const auto k = static_cast<int>(state.range(0));
    const auto r = static_cast<int>(state.range(1));
    Block block(static_cast<size_t>(k), static_cast<size_t>(r));
    std::vector<uint8_t*> sources;
    for (Bytes& source : block.sources)
        sources.push_back(source.data());
    std::vector<uint8_t*> repairs;
    for (Bytes& repair : block.repairs)
        repairs.push_back(repair.data());

    std::vector<uint8_t> matrix(static_cast<size_t>((k + r) * k));
    // Yields k + r rows of k coefficients, the first k of them the identity, which would merely
    // copy the sources.
    gf_gen_rs_matrix(matrix.data(), k + r, k);
    std::vector<uint8_t> tables(static_cast<size_t>(k * r) * kTableBytesPerCoefficient);
    // Skips those k * k bytes, 100 of 140 for 10 and 4, to reach the r repair rows. The tables are
    // built once, outside the timed loop.
    ec_init_tables(k, r, matrix.data() + static_cast<ptrdiff_t>(k) * k, tables.data());
    for (auto _ : state) {
        ec_encode_data(static_cast<int>(kPacketBytes), k, r, tables.data(), sources.data(), repairs.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<size_t>(k) * kPacketBytes));
}
BENCHMARK(BM_YardstickEncode)->Args({10, 4})->Args({32, 8});

// The initialiser runs the registration before main. The names must match what the reporter builds
// from function and arguments.
const bool kRatiosRegistered = RegisterRatio("fec_encode", {{"BM_RsFecSchemeEncode/10/4", "BM_YardstickEncode/10/4"},
                                                            {"BM_RsFecSchemeEncode/32/8", "BM_YardstickEncode/32/8"}});

} // namespace
} // namespace qrtp::bench
