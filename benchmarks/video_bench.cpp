// What the frame manager costs each packet that arrives in order: filing it must not grow with the frame.

#include "ratios.h"
#include "video/recv_frame_manager.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace qrtp::bench {
namespace {

// Each iteration files one whole frame. Sequence numbers run on from frame to frame and wrap at
// 65536, which frames of 8000 packets reach in the ninth iteration.
void BM_FilePacketsInOrder(benchmark::State& state)
{
    const auto packetsPerFrame = static_cast<uint16_t>(state.range(0));
    CRTPVideoRecvFrameManager manager([](RecvFramePtr&) {});
    MMObjectManager<CRTPPacket> pool("CRTPPacket", 10000);
    const uint8_t payload[1000] = {0x65};
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    std::vector<RTPPacketPtr> packets(packetsPerFrame);
    for (auto _ : state) {
        // Building the packets is kept off the clock; only the pushes are measured.
        state.PauseTiming();
        timestamp += 3000;
        for (uint16_t i = 0; i < packetsPerFrame; ++i) {
            packets[i] = pool.Get();
            packets[i]->SetSequenceNumber(sequence++);
            packets[i]->SetTimestamp(timestamp);
            // Set on the last packet alone, at i = 99 in a frame of 100.
            packets[i]->SetMarker(i + 1 == packetsPerFrame);
            packets[i]->SetPayload(payload, sizeof(payload));
        }
        state.ResumeTiming();
        for (RTPPacketPtr& packet : packets)
            manager.PushPacket(std::move(packet), 0);
    }
    // Makes the ratio below compare cost per packet. Per iteration, the larger frame would cost
    // about 80 times as much even with constant filing.
    state.SetItemsProcessed(state.iterations() * packetsPerFrame);
}
BENCHMARK(BM_FilePacketsInOrder)->Arg(100)->Arg(8000);

const bool kRatiosRegistered =
    RegisterRatio("in_order_filing_8000_over_100", {{"BM_FilePacketsInOrder/8000", "BM_FilePacketsInOrder/100"}});

} // namespace
} // namespace qrtp::bench
