#pragma once

#include "qos/qos_library.h"
#include "resilience/sequence.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace qqos {

/// Measures what a session receives for "ROVA" network feedback: the receive rate, the queuing delay and the loss
/// before repair, over all of the session's packets since the last feedback. A queue delays every packet, so the
/// queuing delay is what nearly all of them waited above their floor, over at least the last kQueuingSamples
/// packets: jitter spreads single packets and reorders them, and a packet sent again long after it was lost carries
/// its first send time, and neither may read as a queue. Each source keeps its own floor, on its own send clock: the
/// least delay of the last seconds, where one packet far below the others of its second does not count, so that no
/// single packet, and no packet of another source, can make every other one seem queued.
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
    /// Of those packets, one in this many may have come through faster than the queue, as the luckiest of a jittery
    /// link do: the queuing delay is what all the others waited.
    static constexpr size_t kFasterThanQueueShare = 16;

    explicit CFeedbackGenerator(uint32_t intervalMs) : m_intervalMs(intervalMs) {}

    int32_t OnPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length, uint32_t time,
                             uint32_t now100us, uint32_t kind, bool isMedia) override;
    int32_t GetNetworkMetricFeedback(uint32_t nowMs, NetworkMetricsRecord& metrics) override;

private:
    static constexpr uint32_t kDelayBucketMs = 1000;
    static constexpr size_t kDelayBuckets = kMinDelayWindowMs / kDelayBucketMs;

    /// A packet whose one-way delay lies this far below the next least of its second is no floor but a stray: a
    /// queue this short lets the rate grow, so no single packet can make the others seem to wait longer.
    static constexpr int64_t kStrayBelow100us = 250;

    /// The two least one-way delays of one second, relative to the source's base.
    struct DelayBucket {
        int32_t least = 0;
        std::optional<int32_t> second;
        int32_t Floor() const { return second && int64_t{*second} - least > kStrayBelow100us ? *second : least; }
        void Add(int32_t oneWay100us);
    };
    /// The least one-way delay of a source over the last kMinDelayWindowMs, on its own send clock.
    struct DelayFloor {
        std::optional<uint32_t> base; ///< The source's first difference of arrival and send times.
        std::array<std::optional<DelayBucket>, kDelayBuckets> buckets{};
        uint32_t latestSecond = 0;
        /// Adds the packet's difference of arrival and send times; returns its one-way delay relative to the base.
        int32_t Add(uint32_t nowMs, uint32_t difference100us);
        int32_t Least() const;
    };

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
        DelayFloor floor;
    };
    /// A packet is known by these, so that the second report of it (under another source id) is not counted.
    struct Signature {
        uint16_t sequence = 0;
        uint32_t time = 0;
        uint32_t length = 0;
        bool operator==(const Signature&) const = default;
    };
    static constexpr size_t kRecentSignatures = 32;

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
    Source& CountSequence(uint32_t nowMs, uint32_t id, uint16_t sequence);
    void AgeSources(uint32_t nowMs);
    /// Records the packet's queuing delay above its source's floor.
    void AddDelay(uint32_t nowMs, Source& source, uint32_t difference100us);
    /// The packets of the source's gaps since the last feedback that no late packet made up for; starts its next
    /// interval.
    static int64_t CountLoss(Source& source, int64_t expected);
    /// The queuing delay that all but one in kFasterThanQueueShare of the packets since the last feedback waited: of
    /// the last kQueuingSamples when fewer came, of the last kMaxQueuingSamples when more did.
    uint32_t QueuingDelay() const;

    const uint32_t m_intervalMs;
    std::mutex m_mutex; ///< Guards everything below.
    std::map<uint32_t, Source> m_sources;
    std::array<Signature, kRecentSignatures> m_recent{};
    size_t m_recentNext = 0;
    size_t m_recentCount = 0;
    std::optional<LastCall> m_lastCall;
    size_t m_queuingSamples = 0; ///< Since the last feedback.
    /// The queuing delays of the last packets, in 0.1 ms.
    std::array<int64_t, kMaxQueuingSamples> m_recentQueuing{};
    size_t m_recentQueuingNext = 0;
    size_t m_recentQueuingCount = 0;
    uint64_t m_bytes = 0; ///< Since the last feedback.
    bool m_any = false;   ///< A packet since the last feedback.
    std::optional<uint32_t> m_intervalStartMs;
    /// Callers on other threads read the tick before they take the lock, so one may come with a tick a little older
    /// than the call before it, which must not seem to lie a whole wrap of the tick ahead: in the interval, the window
    /// of the least delay and the sources' ages.
    rova::CLatestTick m_latestTick;
};

} // namespace qqos
