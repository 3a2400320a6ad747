#pragma once

#include "qos/qos_library.h"
#include "resilience/sequence.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace qqos {

/// Measures what a session receives for "ROVA" network feedback: the receive rate, the queuing delay and the loss
/// before repair, over all of the session's packets since the last feedback.
///
/// The queuing delay is read over groups of packets sent together, as a queue meets them: the sources of one sender
/// stamp their send times from one clock, and packets of that clock sent within kGroupSpan100us of the first of them
/// form a group, which reads the queue that its luckiest packet met above the clock's floor, the least one-way delay
/// of the last seconds. A packet sent before the group that is open on its clock came out of order, or is a packet
/// sent again long after it was lost with its first send time: it reads no queue. A packet far below the floor reads
/// none either, and it becomes the floor only when another of its second stands with it, so that no single packet
/// can make every other one seem queued. A source joins the clock whose floor its first packet lies above by less
/// than any queue, so that a source that starts while a queue stands reads that queue; any other source (the packets
/// of another sender that a server forwards, or a stranger's) keeps a clock of its own.
///
/// The reading is that of the latest group: what all but one in kFasterThanQueueShare of the last kQueuingGroups
/// groups waited, each moved forward along the rise of the queue over them, so that a queue that grows reads where
/// it stands now, while the luckiest packets of a jittery link still show that nothing queues; or, where the latest
/// groups agree on a queue well above that, the queue that they agree on, so that a queue that filled at once reads
/// in full before it fills the whole window. Where the latest groups of the clock that most of the window came from
/// all waited longer than every group of it before them, by more than those spread, the reading is taken over those
/// latest groups alone, so that a queue that begins to grow after a quiet spell reads at once rather than once the
/// quiet groups have left the window; a few packets on a clock of a stranger's own never read so. After a silence
/// of the sender, in which its queue may have drained, the reading is at most what the groups since read.
/// Repaired packets (kinds 1 to 3) are ignored altogether, so that a loss stays a loss. Thread-safe.
class CFeedbackGenerator final : public IQoSFeedbackGenerator {
public:
    /// Sources (VIDs, SSRCs, the service id) beyond this many push out the one heard from least recently.
    static constexpr size_t kMaxSources = 64;
    static constexpr uint32_t kSourceLifetimeMs = 10000;
    /// The queuing delay is measured above the least one-way delay of about this long.
    static constexpr uint32_t kMinDelayWindowMs = 10000;
    /// Packets of one clock sent within this long of the first of them are sent together.
    static constexpr int32_t kGroupSpan100us = 50;
    /// The queuing delay is read over this many of the latest groups...
    static constexpr size_t kQueuingGroups = 32;
    /// ...that came within this long of the latest.
    static constexpr uint32_t kQueuingWindow100us = 20000;
    /// A silence this long between two groups lets the queue that the older ones met drain, for all that they tell: the
    /// reading is at most that of the groups since.
    static constexpr uint32_t kQueuingSilence100us = 2500;
    /// Of those groups, one in this many may have come through faster than the queue, as the luckiest of a jittery
    /// link do: the queuing delay is what all the others waited.
    static constexpr size_t kFasterThanQueueShare = 16;
    /// A new source whose first packet lies this far above a clock's floor at most, and not below it by more than a
    /// stray, is sent from that clock: more than any queue, and a small part of the range of a clock's 0.1 ms.
    static constexpr int64_t kSameClockWithin100us = 50000;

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

    /// The two least one-way delays of one second, relative to the clock's base.
    struct DelayBucket {
        int32_t least = 0;
        std::optional<int32_t> second;
        int32_t Floor() const { return second && int64_t{*second} - least > kStrayBelow100us ? *second : least; }
        void Add(int32_t oneWay100us);
    };
    /// The least one-way delay on one send clock over the last kMinDelayWindowMs.
    struct DelayFloor {
        std::optional<uint32_t> base; ///< The clock's first difference of arrival and send times.
        std::array<std::optional<DelayBucket>, kDelayBuckets> buckets{};
        size_t latestBucket = 0;
        uint32_t latestBucketStartMs = 0; ///< The tick at which the latest bucket began.
        /// Adds the packet's difference of arrival and send times; returns its one-way delay relative to the base.
        int32_t Add(uint32_t nowMs, uint32_t difference100us);
        /// Relative to the base; empty when no packet came in the window.
        std::optional<int32_t> Least() const;
    };
    /// The packets of one sender's clock.
    struct SendClock {
        DelayFloor floor;
        size_t sources = 0;
        /// The send time of the first packet of the latest group, and that group's number.
        std::optional<std::pair<uint32_t, uint64_t>> openGroup;
    };
    /// What the luckiest packet of a group waited above its floor, and when the group's first packet came.
    struct Group {
        int64_t queuing100us = 0;
        uint32_t arrival100us = 0;
        uint32_t clock = 0;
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
        std::optional<uint32_t> clock; ///< Known from the source's first send time.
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
    /// Erases the source, and its clock when no other source is sent from it.
    void EraseSource(std::map<uint32_t, Source>::iterator source);
    /// The clock of the source, found or begun with the packet's difference of arrival and send times.
    SendClock& ClockOf(Source& source, uint32_t difference100us);
    /// Records the packet's queuing delay above its clock's floor in the group that it belongs to.
    void AddDelay(uint32_t nowMs, Source& source, uint32_t sent100us, uint32_t arrival100us);
    void AddToGroup(uint32_t clockId, SendClock& clock, uint32_t sent100us, int64_t queuing100us,
                    uint32_t arrival100us);
    /// The packets of the source's gaps since the last feedback that no late packet made up for; starts its next
    /// interval.
    static int64_t CountLoss(Source& source, int64_t expected);
    /// Each of the latest groups within kQueuingWindow100us of the latest, the latest first, as (how long before the
    /// latest it came, what it waited), both in 0.1 ms, and the clock that each came from.
    using TimedGroups = std::array<std::pair<double, double>, kQueuingGroups>;
    using GroupClocks = std::array<uint32_t, kQueuingGroups>;
    size_t LatestGroups(TimedGroups& groups, GroupClocks& clocks) const;
    /// What the groups (given as by LatestGroups) read: what all but one in kFasterThanQueueShare of them waited, each
    /// moved forward along the rise of the queue over them, or the queue that the latest of them agree on.
    static double ReadQueue(std::span<const std::pair<double, double>> groups);
    /// What the groups (with the clock of each) read: as ReadQueue, or over those of the clock most heard from since
    /// the queue began to grow where that reads longer.
    static double ReadWindow(std::span<const std::pair<double, double>> groups, std::span<const uint32_t> clocks);
    /// The queuing delay of the latest group, read over the latest groups.
    uint32_t QueuingDelay() const;

    const uint32_t m_intervalMs;
    std::mutex m_mutex; ///< Guards everything below.
    std::map<uint32_t, Source> m_sources;
    std::array<Signature, kRecentSignatures> m_recent{};
    size_t m_recentNext = 0;
    size_t m_recentCount = 0;
    std::optional<LastCall> m_lastCall;
    std::map<uint32_t, SendClock> m_clocks;
    uint32_t m_nextClock = 0;
    /// The latest groups; the group numbered n is at n % kQueuingGroups.
    std::array<Group, kQueuingGroups> m_groups{};
    uint64_t m_groupCount = 0;
    uint64_t m_bytes = 0; ///< Since the last feedback.
    bool m_any = false;   ///< A packet since the last feedback.
    std::optional<uint32_t> m_intervalStartMs;
    /// Callers on other threads read the tick before they take the lock, so one may come with a tick a little older
    /// than the call before it, which must not seem to lie a whole wrap of the tick ahead: in the interval, the window
    /// of the least delay and the sources' ages.
    rova::CLatestTick m_latestTick;
};

} // namespace qqos
