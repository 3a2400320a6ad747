// Hands a stranger's RTCP compound to the transport-wide bandwidth estimator, which parses every feedback message in
// it against the packets that a service has sent, and then builds feedback of its own from the same bytes read as
// arrivals. Neither may read out of bounds, and what the generator writes must parse again.

#include "qos/qos_library.h"

#include <array>
#include <cstdlib>

namespace {

constexpr uint32_t kService = 0xF0220001;
constexpr uint16_t kSentPackets = 64;
constexpr uint32_t kLimit = 1200;

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

void SendHistory(rovav2::BandwidthEstimator& estimator)
{
    for (uint16_t sequence = 0; sequence < kSentPackets; ++sequence)
        estimator.OnPacketSent(kService, 1000ULL * sequence, 1000, sequence, 1, sequence);
}

/// Every three bytes are a sequence number and a gap in ms.
void BuildFromArrivals(const uint8_t* data, size_t size)
{
    auto generator = rovav2::CreateTWCCFeedbackGeneratorEx();
    uint64_t arrivalUs = 0;
    for (size_t i = 0; i + 3 <= size; i += 3) {
        arrivalUs += 1000ULL * data[i + 2] * data[i + 2];
        generator->OnPacketReceived(arrivalUs, static_cast<uint16_t>(data[i] << 8 | data[i + 1]), 100);
    }
    std::array<uint8_t, kLimit> buffer{};
    const uint32_t length = generator->BuildFeedback(buffer.data(), kLimit, 1, 2, 0, false, arrivalUs);
    Require(length <= kLimit && length % 4 == 0);
    if (length != 0)
        Require(rovav2::GetBandwidthEstimatorEx()->OnRtcpReceived(kService, 0, buffer.data(), length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto estimator = rovav2::GetBandwidthEstimatorEx();
    SendHistory(*estimator);
    estimator->OnRtcpReceived(kService, 0, data, static_cast<uint32_t>(size));
    estimator->GetNetworkMetrics(kService, 0);
    BuildFromArrivals(data, size);
    return 0;
}
