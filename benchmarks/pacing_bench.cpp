// What pacing costs each packet: a query and a spending that walk a stream's bucket, its session's and its group's.

#include "send/token_bucket.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace qrtp::bench {
namespace {

constexpr uint32_t kPacketBytes = 1200;

void BM_TokenBucketChainPerPacket(benchmark::State& state)
{
    const auto group = std::make_shared<CTokenBucket>(6029312);
    const auto session = std::make_shared<CTokenBucket>(320000);
    session->SetParentBucket(group);
    CTokenBucket stream(1000000);
    stream.SetParentBucket(session);
    for (auto _ : state) {
        benchmark::DoNotOptimize(stream.QueryAvailableTokensInByte(false, CTokenBucket::kNoBorrowThreshold));
        // The debt that builds up takes the same path.
        stream.ConsumeTokens(kPacketBytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenBucketChainPerPacket);

} // namespace
} // namespace qrtp::bench
