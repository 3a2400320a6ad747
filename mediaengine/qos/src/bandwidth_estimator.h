#pragma once

#include "qos/qos_library.h"
#include "twcc_format.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qqos {

/// Matches transport-wide feedback with the packets that each service sent, and measures the path from the pairs:
/// loss, queuing delay (one-way delay above its recent minimum) and receive rate. One for the process; thread-safe.
/// Send and arrival times are on two clocks, so only differences within one clock are taken.
class CBandwidthEstimator final : public rovav2::BandwidthEstimator {
public:
    /// The sent packets that each service remembers, by transport-wide sequence.
    static constexpr size_t kHistorySize = 8192;
    /// The queuing delay is measured above the least one-way delay of this long.
    static constexpr int64_t kMinDelayWindowUs = 10'000'000;
    /// The receive rate covers the arrivals of this long.
    static constexpr int64_t kRateWindowUs = 500'000;
    /// Round trips above this are taken for a clock fault and ignored.
    static constexpr int64_t kMaxRttUs = 60'000'000;

    static const std::shared_ptr<CBandwidthEstimator>& Instance();

    void OnPacketSent(uint32_t serviceId, uint64_t sendTimeUs, uint16_t length, uint16_t twccSequence, uint32_t ssrc,
                      uint16_t sequence) override;
    bool OnRtcpReceived(uint32_t serviceId, uint64_t nowUs, const uint8_t* compound, uint32_t length) override;
    void OnRtt(uint32_t serviceId, uint32_t rtt100us) override;
    void SetNow(uint64_t nowUs) override;
    TwccSendStats GetSendStats(uint32_t serviceId) override;
    TwccDeliveryStats GetDeliveryStats(uint32_t serviceId) override;
    rovav2::TwccNetworkMetrics GetNetworkMetrics(uint32_t serviceId, uint64_t nowUs) override;
    void SetPacketDebugCallback(std::shared_ptr<PacketDebugCallback> callback) override;

    /// Forgets what the service sent and measured; its id may come back for another session.
    void DropService(uint32_t serviceId);
    /// The numbers of the service's packets that wait for a report, from the oldest of them to the newest sent: the
    /// statuses of a feedback that are looked up past their deltas. Empty when none waits.
    twcc::SequenceWindow WaitingWindow(uint32_t serviceId);

private:
    struct SentPacket {
        int64_t sendUs = 0;
        uint16_t twccSequence = 0;
        uint16_t bytes = 0;
        bool pending = false;
    };
    struct Arrival {
        int64_t arrivalUs;
        uint32_t bytes;
    };
    struct DelaySample {
        int64_t sendUs;
        int64_t oneWayUs;
    };
    struct Service {
        std::array<SentPacket, kHistorySize> history{};
        std::deque<DelaySample> minDelays; ///< Ascending one-way delays: the window's minimum first.
        std::deque<Arrival> arrivals;
        TwccSendStats sendStats;
        TwccDeliveryStats deliveryStats;
        rovav2::TwccNetworkMetrics metrics;
        int64_t smoothedRttUs = 0; ///< 0 until measured.
        /// The oldest sent packet that waits for a report, and the newest sent; nothing waits while `idle`.
        uint16_t oldestWaiting = 0;
        uint16_t newestSent = 0;
        bool idle = true;
    };
    /// What one acknowledged packet shows, for the debug callback.
    struct AckedPacket {
        int64_t sendUs;
        int64_t arrivalUs;
        uint16_t bytes;
        uint16_t twccSequence;
        uint32_t receiveRateKbps;
    };

    Service& ServiceFor(uint32_t serviceId);
    static bool IsWaiting(const Service& service, uint16_t twccSequence);
    /// Takes a sent packet into the span of those that wait.
    static void AddWaiting(Service& service, uint16_t twccSequence);
    /// Moves the oldest waiting packet on past those reported or forgotten.
    static void SkipReported(Service& service);
    static twcc::SequenceWindow WaitingWindowOf(const Service& service);
    /// `nowUs` is on the clock of the send times.
    void TakeFeedback(Service& service, const twcc::Feedback& feedback, uint64_t nowUs,
                      std::vector<AckedPacket>& acked);
    /// From the newest packet that the feedback acknowledges: the receiver reports as soon as it has received it.
    static void AddRttSample(Service& service, int64_t rttUs);
    static void AddDelaySample(Service& service, int64_t sendUs, int64_t oneWayUs);
    static uint32_t ReceiveRateBps(const Service& service);

    std::mutex m_mutex; ///< Guards the services and the time.
    std::map<uint32_t, std::unique_ptr<Service>> m_services;
    uint64_t m_nowUs = 0;

    /// Held while the debug callback runs, so that replacing it waits for running calls.
    std::mutex m_callbackMutex;
    std::shared_ptr<PacketDebugCallback> m_callback;
};

} // namespace qqos
