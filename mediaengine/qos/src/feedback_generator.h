#pragma once

#include "qos/qos_library.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace qqos {

/// Measures what a session receives for "ROVA" network feedback: the receive rate, the queuing delay and the loss
/// before repair, over all of the session's packets since the last feedback. The queuing delay is the mean of the
/// middle half of their one-way delays above the least one, taken over at least the last kQueuingSamples packets: a
/// queue delays every packet, while jitter spreads single ones and a packet sent again long after it was lost carries
/// its first send time, and neither may read as a queue.
/// Repaired packets (kinds 1 to 3) are ignored altogether, so that a loss stays a loss. Thread-safe.
class CFeedbackGenerator final : public IQoSFeedbackGenerator {
public:
    /// Sources (VIDs, SSRCs, the service id) beyond this many push out the one heard from least recently.
    static constexpr size_t kMaxSources = 64;
    static constexpr uint32_t kSourceLifetimeMs = 10000;
    /// The queuing delay is measured above the least one-way delay of about this long.
    static constexpr uint32_t kMinDelayWindowMs = 10000;
    /// The queuing delay is taken over at least this many packets, however few came since the last feedback...
    static constexpr size_t kQueuingSamples = 32;
    /// ...and over at most this many, the latest of an interval that brought more.
    static constexpr size_t kMaxQueuingSamples = 256;

    explicit CFeedbackGenerator(uint32_t intervalMs) : m_intervalMs(intervalMs) {}

    int32_t OnPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length, uint32_t time,
                             uint32_t now100us, uint32_t kind, bool isMedia) override;
    int32_t GetNetworkMetricFeedback(uint32_t nowMs, NetworkMetricsRecord& metrics) override;

private:
    struct Source {
        int64_t highest = 0;         ///< Unwrapped sequence.
        int64_t highestAtReport = 0; ///< At the last feedback.
        uint32_t received = 0;       ///< Since the last feedback, above highestAtReport.
        /// Since the last feedback, at or below highestAtReport: packets reordered past the feedback that counted
        /// them as lost, or repeats of packets that were counted already.
        uint32_t late = 0;
        /// Missing at earlier feedback and not come since: what late packets can make up for at most, so that
        /// repeats of packets that did arrive hide no loss, and the credit never exceeds the loss reported.
        int64_t owed = 0;
        /// Late packets that made up for an earlier loss, taken off the next gaps, so that the loss of a reordering
        /// link is not the sum of its intervals' misses.
        int64_t credit = 0;
        uint32_t lastHeardMs = 0;
    };
    /// A packet is known by these, so that the second report of it (under another source id) is not counted.
    struct Signature {
        uint16_t sequence = 0;
        uint32_t time = 0;
        uint32_t length = 0;
        bool operator==(const Signature&) const = default;
    };
    static constexpr size_t kRecentSignatures = 32;
    static constexpr uint32_t kDelayBucketMs = 1000;
    static constexpr size_t kDelayBuckets = kMinDelayWindowMs / kDelayBucketMs;

    /// The call before: a packet reported under two ids comes in two calls in a row, in the same ms.
    struct LastCall {
        uint32_t id = 0;
        uint32_t nowMs = 0;
        uint32_t length = 0;
        bool secondReport = false;
    };

    bool IsRepeat(const Signature& signature);
    /// True when this call reports the packet of the call before under another id.
    bool IsSecondReport(uint32_t nowMs, uint32_t id, uint32_t length);
    void CountSequence(uint32_t nowMs, uint32_t id, uint16_t sequence);
    void AgeSources(uint32_t nowMs);
    void AddDelay(uint32_t nowMs, int32_t oneWay100us);
    int32_t MinDelay() const;
    /// The later of nowMs and the latest tick seen. Callers on other threads read the tick before they take the
    /// lock, so one may come with a tick a little older than the call before it, which must not seem to lie a
    /// whole wrap of the tick ahead: in the interval, the window of the least delay and the sources' ages.
    uint32_t LatestTick(uint32_t nowMs);
    /// The packets of the source's gaps since the last feedback that no late packet made up for; starts its next
    /// interval.
    static int64_t CountLoss(Source& source, int64_t expected);
    /// The mean of the middle half of the queuing delays of the packets since the last feedback: of the last
    /// kQueuingSamples when fewer came, of the last kMaxQueuingSamples when more did.
    uint32_t QueuingDelay() const;

    const uint32_t m_intervalMs;
    std::mutex m_mutex; ///< Guards everything below.
    std::map<uint32_t, Source> m_sources;
    std::array<Signature, kRecentSignatures> m_recent{};
    size_t m_recentNext = 0;
    size_t m_recentCount = 0;
    std::optional<LastCall> m_lastCall;
    std::optional<uint32_t> m_delayBase; ///< The first packet's difference of arrival and send times.
    /// The least one-way delay of each of the last seconds, relative to m_delayBase.
    std::array<std::optional<int32_t>, kDelayBuckets> m_minDelays{};
    uint32_t m_delayBucketStartMs = 0;
    size_t m_queuingSamples = 0; ///< Since the last feedback.
    /// The queuing delays of the last packets, in 0.1 ms.
    std::array<int64_t, kMaxQueuingSamples> m_recentQueuing{};
    size_t m_recentQueuingNext = 0;
    size_t m_recentQueuingCount = 0;
    uint64_t m_bytes = 0; ///< Since the last feedback.
    bool m_any = false;   ///< A packet since the last feedback.
    std::optional<uint32_t> m_intervalStartMs;
    std::optional<uint32_t> m_latestMs; ///< The latest tick of a call.
};

} // namespace qqos
