/*
 * Holds the parts of a closed-loop network test: a contact that answers with settable constants, a
 * listener that records decisions, and the simulated path that lends both to a controller. The
 * listener's last bandwidth sets the pace of later sending, which shapes the feedback that the
 * controller gets next. Link rate and loss may be changed between RunUntil calls, so one run can
 * cover several conditions.
 */
#pragma once

#include "qos/qos_library.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace qostest {

/// A contact with fixed bounds.
class FixedContact : public qqos::IAppBandwidthContact {
public:
    uint32_t minBandwidth = 10000;
    uint32_t maxBandwidth = 10'000'000;
    uint32_t mediaMaxBandwidth = 0; ///< What GetLastMaxBandwidth gives; 0 for maxBandwidth.
    bool screenShare = false;
    int shareFlagCalls = 0;
    bool shareFlag = false;

    uint32_t GetMaxBandwidth(uint8_t, float, bool) override { return maxBandwidth; }
    uint32_t GetMinBandwidth() override { return minBandwidth; }
    uint32_t GetMinMediaBandwidth() override { return minBandwidth; }
    uint32_t GetMaxSubscribedBandwidth() override { return maxBandwidth; }
    void GetAdaptiveAudioBWConfig(qqos::AdaptiveAudioBWConfig&) override {}
    void SetBandwidthShareFlag(bool share) override
    {
        // Repeats of the same value count too, which tells a call with false from no call at all.
        ++shareFlagCalls;
        shareFlag = share;
    }
    void SetRateDiscountEnabled(bool) override {}
    bool GetContactFlag() override { return false; }
    bool IsScreenShareSession() override { return screenShare; }
    uint32_t GetRtxBandwidth(uint32_t) override { return 0; }
    uint32_t GetRequiredBandwidth(uint32_t bandwidth) override { return bandwidth; }
    uint32_t GetMaxRequiredUplinkConstrainedBW() override { return maxBandwidth; }
    uint32_t GetLastMaxBandwidth() override { return mediaMaxBandwidth != 0 ? mediaMaxBandwidth : maxBandwidth; }
};

/// Keeps the last decision.
class RecordingListener : public qqos::IQoSServiceListener {
public:
    struct Decision {
        uint32_t state;
        qqos::QoSInformationRecord info;
        uint32_t bandwidth;
        uint32_t targetRate;
        bool receiveSide;
        bool hold;
    };
    std::vector<Decision> decisions;
    uint32_t bandwidth = 0; ///< 0 until the first decision.

    void OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info, uint32_t b, uint32_t r,
                                        bool receiveSide, uint8_t, bool hold) override
    {
        decisions.push_back({state, info, b, r, receiveSide, hold});
        // Taken whatever receiveSide and hold say; Send reads it once at its start, so it sets the
        // pace from the next Send on.
        bandwidth = b;
    }
};

enum class FeedbackKind { NetworkMetrics, TransportWide };

/// One sender behind a drop-tail bottleneck, stepped in whole milliseconds. The receiver's clock is offset from the
/// sender's, and both 0.1 ms clocks wrap soon after the start.
class PathSimulation {
public:
    static constexpr uint32_t kPacketBytes = 1000;
    static constexpr uint32_t kPropagationMs = 20;
    static constexpr uint32_t kMaxQueueMs = 400;
    static constexpr uint32_t kStartRate = 355555;

    PathSimulation(FeedbackKind kind, double linkBytesPerSecond, uint32_t seed = 7);
    ~PathSimulation();

    // Packets already queued stay: halving 100000 bytes/s under a full queue of 40 packets turns
    // its 400 ms into 800 ms.
    void SetLinkRate(double bytesPerSecond) { m_linkRate = bytesPerSecond; }
    void SetRandomLoss(double ratio) { m_randomLoss = ratio; }
    /// Runs until the given second and records, for each second, the mean sending rate and queuing delay.
    void RunUntil(uint32_t second);

    /// Of the whole seconds [from, to).
    double MeanRate(uint32_t from, uint32_t to) const;
    double MeanQueueMs(uint32_t from, uint32_t to) const;
    // Throws std::out_of_range for a second not yet finished.
    double RateInSecond(uint32_t second) const { return m_ratePerSecond.at(second); }
    const RecordingListener& Listener() const { return m_listener; }

private:
    struct Packet {
        uint32_t sentMs;
        uint16_t sequence;
        uint16_t twccSequence;
        // Equal to sentMs, since Send stamps both from one clock value.
        uint32_t enqueuedMs;
    };
    struct Delivery {
        uint32_t atMs;
        std::function<void()> action;
    };

    void Step();
    void Send();
    void Serve();
    void Receive(const Packet& packet);
    void PollFeedback();

    const FeedbackKind m_kind;
    double m_linkRate;
    double m_randomLoss = 0;
    std::mt19937 m_random;
    uint32_t m_nowMs = 1;
    double m_sendCredit = 0;
    double m_linkCredit = 0;
    std::deque<Packet> m_queue;
    // Sum of the bytes in m_queue; each push and pop there has to change it too, or the drop limit
    // drifts.
    uint32_t m_queueBytes = 0;
    std::deque<std::pair<uint32_t, Packet>> m_inFlight;
    std::deque<Delivery> m_returnPath;
    uint16_t m_sequence = 0;
    uint16_t m_twccSequence = 0;

    // The controller is given pointers to this and to the listener, and the destructor unregisters
    // the service before they go, so the object must stay in place.
    FixedContact m_contact;
    RecordingListener m_listener;
    qqos::IQoSBandwidthController* m_controller = nullptr;
    uint32_t m_serviceId = 0;
    // Null for TransportWide, as m_twccGenerator is for NetworkMetrics; the destructor frees it
    // through the library's own function.
    qqos::IQoSFeedbackGenerator* m_generator = nullptr;
    std::unique_ptr<rovav2::TwccFeedbackGenerator> m_twccGenerator;
    std::shared_ptr<rovav2::BandwidthEstimator> m_estimator;

    uint64_t m_secondBytesSent = 0;
    uint64_t m_secondQueueSumMs = 0;
    uint32_t m_secondPackets = 0;
    // Entry n is second n; entry 0 spans only 999 steps, as the clock starts at 1.
    std::vector<double> m_ratePerSecond;
    std::vector<double> m_queuePerSecond;
};

} // namespace qostest
