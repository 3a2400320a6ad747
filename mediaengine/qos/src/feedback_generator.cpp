#include "feedback_generator.h"

#include "resilience/sequence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace qqos {
namespace {

constexpr int32_t kFeedbackDue = 1;
constexpr int32_t kFeedbackNotDue = 0;
constexpr int32_t kFilled = 0;
constexpr int32_t kNothingMeasured = -1;
constexpr uint32_t kPlainPacket = 0;
constexpr uint64_t kMsPerSecond = 1000;
/// One in this many pairs of a newer and an older group may show a smaller rise than the queue's.
constexpr size_t kRisingPairsShare = 5;
/// The latest this many groups show a queue that moved when all but the longest of them lie within kAgreement100us
/// of each other, and that far above the reading over all groups.
constexpr size_t kAgreeingGroups = 12;
constexpr double kAgreement100us = 250;

/// How fast the queue rose over the groups, each given as (how long before the latest it came, what it waited), the
/// latest first: the rise that four in five of the pairs of a newer and an older half show at least. Pairs so far
/// apart see through jitter and through a queue that grows in steps; a jittery link, or a queue that fell, leaves it
/// at 0, and a queue that grows shows in full.
double RiseOverTime(std::span<const std::pair<double, double>> groups)
{
    const size_t newerHalf = groups.size() / 2;
    std::vector<double> rises;
    rises.reserve(newerHalf * (groups.size() - newerHalf));
    for (size_t newer = 0; newer < newerHalf; ++newer)
        for (size_t older = newerHalf; older < groups.size(); ++older)
            if (const double apart = groups[older].first - groups[newer].first; apart > 0)
                rises.push_back((groups[newer].second - groups[older].second) / apart);
    if (rises.empty())
        return 0;
    const auto shownByFourInFive = rises.begin() + static_cast<ptrdiff_t>(rises.size() / kRisingPairsShare);
    std::nth_element(rises.begin(), shownByFourInFive, rises.end());
    return std::max(*shownByFourInFive, 0.0);
}

/// The queue that the latest kAgreeingGroups groups (given as in RiseOverTime, the latest first) all waited, when
/// all but the longest of them lie within kAgreement100us of each other: a queue that has moved, and that a jittery
/// link, whose packets spread far wider, hardly ever shows. 0 otherwise.
double AgreedByTheLatest(std::span<const std::pair<double, double>> groups)
{
    if (groups.size() < kAgreeingGroups)
        return 0;
    std::array<double, kAgreeingGroups> latest{};
    std::transform(groups.begin(), groups.begin() + kAgreeingGroups, latest.begin(),
                   [](const auto& group) { return group.second; });
    std::sort(latest.begin(), latest.end());
    return latest[kAgreeingGroups - 2] - latest.front() <= kAgreement100us ? latest.front() : 0;
}

/// A queue that began to grow shows in at least this many of the latest groups...
constexpr size_t kRisingGroups = 2;
/// ...among at least this many groups in all.
constexpr size_t kLeastGroupsForRise = CFeedbackGenerator::kQueuingGroups / 2;
/// A queue whose latest group waited less than 1 / this of the longest since it began to grow is draining.
constexpr double kDrainedBelowPeakShare = 2;

/// How many of the groups (given as in RiseOverTime, the latest first) came since the queue began to grow: the most
/// of the latest, at least kRisingGroups, that all waited longer than every older group did by more than the older
/// groups' spread, which a jittery link, whose latest groups lie within the spread of the others, does not show. 0
/// when the queue has not grown so far above the groups before it, or drains again: then it reads as the whole
/// window shows it.
size_t SinceTheQueueGrew(std::span<const std::pair<double, double>> groups)
{
    if (groups.size() < kLeastGroupsForRise)
        return 0;
    // The longest and the shortest that the groups from i on waited.
    std::array<std::pair<double, double>, CFeedbackGenerator::kQueuingGroups> olderFrom{};
    olderFrom[groups.size() - 1] = {groups.back().second, groups.back().second};
    for (size_t i = groups.size() - 1; i-- > 0;)
        olderFrom[i] = {std::max(olderFrom[i + 1].first, groups[i].second),
                        std::min(olderFrom[i + 1].second, groups[i].second)};
    size_t since = 0;
    double leastOfLatest = std::numeric_limits<double>::infinity();
    for (size_t latest = 1; latest < groups.size(); ++latest) {
        leastOfLatest = std::min(leastOfLatest, groups[latest - 1].second);
        const auto [longest, shortest] = olderFrom[latest];
        if (latest >= kRisingGroups && leastOfLatest > longest + (longest - shortest))
            since = latest;
    }
    if (since == 0)
        return 0;
    const auto grown = groups.first(since);
    const double peak = std::max_element(grown.begin(), grown.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->second;
    return groups.front().second * kDrainedBelowPeakShare >= peak ? since : 0;
}

/// How many of the groups (given as in RiseOverTime, the latest first) came since the latest silence of more than
/// kQueuingSilence100us between two of them: all of them when there was none.
size_t SinceTheSilence(std::span<const std::pair<double, double>> groups)
{
    for (size_t i = 1; i < groups.size(); ++i)
        if (groups[i].first - groups[i - 1].first > CFeedbackGenerator::kQueuingSilence100us)
            return i;
    return groups.size();
}

/// Of the groups (given as in RiseOverTime), those that came from the clock that most of them came from, in their
/// order, written to `out`.
std::span<const std::pair<double, double>> OfTheMostHeardClock(std::span<const std::pair<double, double>> groups,
                                                               std::span<const uint32_t> clocks,
                                                               std::span<std::pair<double, double>> out)
{
    const auto heardFrom = [clocks](uint32_t clock) { return std::count(clocks.begin(), clocks.end(), clock); };
    const uint32_t most = *std::max_element(
        clocks.begin(), clocks.end(), [&heardFrom](uint32_t a, uint32_t b) { return heardFrom(a) < heardFrom(b); });
    size_t count = 0;
    for (size_t i = 0; i < groups.size(); ++i)
        if (clocks[i] == most)
            out[count++] = groups[i];
    return out.first(count);
}

} // namespace

bool CFeedbackGenerator::IsRepeat(const Signature& signature)
{
    if (std::find(m_recent.begin(), m_recent.begin() + static_cast<ptrdiff_t>(m_recentCount), signature) !=
        m_recent.begin() + static_cast<ptrdiff_t>(m_recentCount))
        return true;
    m_recent[m_recentNext] = signature;
    m_recentNext = (m_recentNext + 1) % kRecentSignatures;
    m_recentCount = std::min(m_recentCount + 1, kRecentSignatures);
    return false;
}

bool CFeedbackGenerator::IsSecondReport(uint32_t nowMs, uint32_t id, uint32_t length)
{
    const bool second = m_lastCall && !m_lastCall->secondReport && m_lastCall->id != id && m_lastCall->nowMs == nowMs &&
                        m_lastCall->length == length;
    m_lastCall = LastCall{id, nowMs, length, second};
    return second;
}

void CFeedbackGenerator::EraseSource(std::map<uint32_t, Source>::iterator source)
{
    if (source->second.clock) {
        const auto clock = m_clocks.find(*source->second.clock);
        if (clock != m_clocks.end() && --clock->second.sources == 0)
            m_clocks.erase(clock);
    }
    m_sources.erase(source);
}

void CFeedbackGenerator::AgeSources(uint32_t nowMs)
{
    for (auto source = m_sources.begin(); source != m_sources.end();) {
        const auto next = std::next(source);
        if (nowMs - source->second.lastHeardMs > kSourceLifetimeMs)
            EraseSource(source);
        source = next;
    }
    if (m_sources.size() < kMaxSources)
        return;
    const auto stalest = std::min_element(m_sources.begin(), m_sources.end(), [nowMs](auto& a, auto& b) {
        return nowMs - a.second.lastHeardMs > nowMs - b.second.lastHeardMs;
    });
    EraseSource(stalest);
}

CFeedbackGenerator::Source& CFeedbackGenerator::CountSequence(uint32_t nowMs, uint32_t id, uint16_t sequence)
{
    auto found = m_sources.find(id);
    if (found == m_sources.end()) {
        AgeSources(nowMs);
        Source source;
        source.highest = sequence;
        source.highestAtReport = int64_t{sequence} - 1;
        found = m_sources.emplace(id, source).first;
    }
    Source& source = found->second;
    const int64_t unwrapped = source.highest + rova::SeqDistance(sequence, static_cast<uint16_t>(source.highest));
    source.highest = std::max(source.highest, unwrapped);
    if (unwrapped > source.highestAtReport)
        ++source.received;
    else
        ++source.late;
    source.lastHeardMs = nowMs;
    return source;
}

void CFeedbackGenerator::DelayBucket::Add(int32_t oneWay100us)
{
    if (oneWay100us < least) {
        second = least;
        least = oneWay100us;
    } else if (!second || oneWay100us < *second) {
        second = oneWay100us;
    }
}

int32_t CFeedbackGenerator::DelayFloor::Add(uint32_t nowMs, uint32_t difference100us)
{
    if (!base) {
        base = difference100us;
        latestBucketStartMs = nowMs;
    }
    // Send times come from the packets, so the delay may stand at either end of its range.
    const auto oneWay = static_cast<int32_t>(difference100us - *base);
    // Counted from the latest bucket's start, as the tick's wrap lies within a second.
    const uint32_t elapsedBuckets = (nowMs - latestBucketStartMs) / kDelayBucketMs;
    for (uint32_t i = 1; i <= std::min<uint32_t>(elapsedBuckets, kDelayBuckets); ++i)
        buckets[(latestBucket + i) % kDelayBuckets].reset();
    latestBucket = (latestBucket + elapsedBuckets) % kDelayBuckets;
    latestBucketStartMs += elapsedBuckets * kDelayBucketMs;
    auto& bucket = buckets[latestBucket];
    if (bucket)
        bucket->Add(oneWay);
    else
        bucket = DelayBucket{oneWay, std::nullopt};
    return oneWay;
}

std::optional<int32_t> CFeedbackGenerator::DelayFloor::Least() const
{
    std::optional<int32_t> least;
    for (const auto& bucket : buckets)
        if (bucket)
            least = std::min(least.value_or(bucket->Floor()), bucket->Floor());
    return least;
}

CFeedbackGenerator::SendClock& CFeedbackGenerator::ClockOf(Source& source, uint32_t difference100us)
{
    if (source.clock)
        return m_clocks.at(*source.clock);
    const auto joined = std::find_if(m_clocks.begin(), m_clocks.end(), [difference100us](const auto& entry) {
        const DelayFloor& floor = entry.second.floor;
        const std::optional<int32_t> least = floor.Least();
        if (!floor.base || !least)
            return false;
        const auto above = static_cast<int32_t>(difference100us - (*floor.base + static_cast<uint32_t>(*least)));
        return above >= -kStrayBelow100us && above <= kSameClockWithin100us;
    });
    const uint32_t id = joined != m_clocks.end() ? joined->first : m_nextClock++;
    SendClock& clock = m_clocks[id];
    ++clock.sources;
    source.clock = id;
    return clock;
}

void CFeedbackGenerator::AddDelay(uint32_t nowMs, Source& source, uint32_t sent100us, uint32_t arrival100us)
{
    const uint32_t difference = arrival100us - sent100us;
    SendClock& clock = ClockOf(source, difference);
    const int32_t oneWay = clock.floor.Add(nowMs, difference);
    // A packet far below the floor met no queue that the others met: it reads nothing.
    const int64_t queuing = int64_t{oneWay} - int64_t{clock.floor.Least().value_or(oneWay)};
    if (queuing < -kStrayBelow100us)
        return;
    AddToGroup(*source.clock, clock, sent100us, std::max<int64_t>(queuing, 0), arrival100us);
}

void CFeedbackGenerator::AddToGroup(uint32_t clockId, SendClock& clock, uint32_t sent100us, int64_t queuing100us,
                                    uint32_t arrival100us)
{
    if (clock.openGroup) {
        const auto [start, number] = *clock.openGroup;
        const auto sinceStart = static_cast<int32_t>(sent100us - start);
        // Sent before the latest group: it came out of order, or long after it was lost.
        if (sinceStart < 0)
            return;
        if (sinceStart <= kGroupSpan100us) {
            if (m_groupCount - number <= kQueuingGroups) {
                Group& group = m_groups[number % kQueuingGroups];
                group.queuing100us = std::min(group.queuing100us, queuing100us);
            }
            return;
        }
    }
    clock.openGroup = {sent100us, m_groupCount};
    m_groups[m_groupCount % kQueuingGroups] = {queuing100us, arrival100us, clockId};
    ++m_groupCount;
}

size_t CFeedbackGenerator::LatestGroups(TimedGroups& groups, GroupClocks& clocks) const
{
    const auto available = static_cast<size_t>(std::min<uint64_t>(m_groupCount, kQueuingGroups));
    if (available == 0)
        return 0;
    const Group& latest = m_groups[(m_groupCount - 1) % kQueuingGroups];
    size_t count = 0;
    for (size_t i = 0; i < available; ++i) {
        const Group& group = m_groups[(m_groupCount - 1 - i) % kQueuingGroups];
        // A caller on another thread may have come with a tick a little older.
        const int32_t before = std::max(static_cast<int32_t>(latest.arrival100us - group.arrival100us), 0);
        if (before > static_cast<int32_t>(kQueuingWindow100us))
            break;
        clocks[count] = group.clock;
        groups[count++] = {static_cast<double>(before), static_cast<double>(group.queuing100us)};
    }
    return count;
}

double CFeedbackGenerator::ReadQueue(std::span<const std::pair<double, double>> groups)
{
    const double rise = RiseOverTime(groups);
    std::array<double, kQueuingGroups> readings{};
    for (size_t i = 0; i < groups.size(); ++i)
        readings[i] = groups[i].second + rise * groups[i].first;
    const auto waitedByAlmostAll = readings.begin() + static_cast<ptrdiff_t>(groups.size() / kFasterThanQueueShare);
    std::nth_element(readings.begin(), waitedByAlmostAll, readings.begin() + static_cast<ptrdiff_t>(groups.size()));
    double reading = *waitedByAlmostAll;
    if (const double agreed = AgreedByTheLatest(groups); agreed > reading + kAgreement100us)
        reading = agreed;
    return reading;
}

double CFeedbackGenerator::ReadWindow(std::span<const std::pair<double, double>> groups,
                                      std::span<const uint32_t> clocks)
{
    double reading = ReadQueue(groups);
    // The groups from before a queue began to grow would hold the reading down until they leave the window. A
    // stranger's own clock could show such a rise with two packets, so only the clock most heard from is asked.
    TimedGroups heard{};
    const auto heardGroups = OfTheMostHeardClock(groups, clocks, heard);
    if (const size_t since = SinceTheQueueGrew(heardGroups); since != 0)
        reading = std::max(reading, ReadQueue(heardGroups.first(since)));
    return reading;
}

uint32_t CFeedbackGenerator::QueuingDelay() const
{
    TimedGroups groups{};
    GroupClocks clocks{};
    const size_t count = LatestGroups(groups, clocks);
    if (count == 0)
        return 0;
    const std::span<const std::pair<double, double>> window{groups.data(), count};
    const std::span<const uint32_t> windowClocks{clocks.data(), count};
    double reading = ReadWindow(window, windowClocks);
    // The groups before a silence of the sender, moved forward along their rise, would read a queue that drained
    // meanwhile. The few groups since may read it lower, but never longer than the whole window does, or a single
    // packet after a silence would speak for the queue alone.
    if (const size_t since = SinceTheSilence(window); since < count)
        reading = std::min(reading, ReadWindow(window.first(since), windowClocks.first(since)));
    // Each delay lies between the floor and 2^32 - 1 above it.
    return static_cast<uint32_t>(std::clamp<double>(std::round(reading), 0, std::numeric_limits<uint32_t>::max()));
}

int64_t CFeedbackGenerator::CountLoss(Source& source, int64_t expected)
{
    const int64_t madeUp = std::min<int64_t>(source.late, source.owed);
    source.owed -= madeUp;
    source.credit += madeUp;
    const int64_t gap = std::max<int64_t>(expected - source.received, 0);
    const int64_t creditTaken = std::min(source.credit, gap);
    source.credit -= creditTaken;
    source.owed += gap;
    source.highestAtReport = source.highest;
    source.received = 0;
    source.late = 0;
    return gap - creditTaken;
}

int32_t CFeedbackGenerator::OnPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length,
                                             uint32_t time, uint32_t now100us, uint32_t kind, bool /*isMedia*/)
{
    if (kind != kPlainPacket)
        return kFeedbackNotDue; // Repaired: counting it would hide the loss and spoil the round trip.
    std::scoped_lock lock(m_mutex);
    nowMs = m_latestTick.Take(nowMs);
    const bool secondReport = IsSecondReport(nowMs, id, length);
    if (IsRepeat({sequence, time, length}))
        return kFeedbackNotDue;
    Source& source = CountSequence(nowMs, id, sequence);
    // The second report of a packet carries other sequence numbers and times than the first, so it counts for the
    // gaps of its own source only: its bytes are in already, and its times are on another clock.
    if (secondReport)
        return kFeedbackNotDue;

    AddDelay(nowMs, source, time, now100us);

    m_bytes += length;
    m_any = true;
    if (!m_intervalStartMs)
        m_intervalStartMs = nowMs;
    return nowMs - *m_intervalStartMs >= m_intervalMs ? kFeedbackDue : kFeedbackNotDue;
}

int32_t CFeedbackGenerator::GetNetworkMetricFeedback(uint32_t nowMs, NetworkMetricsRecord& metrics)
{
    std::scoped_lock lock(m_mutex);
    if (!m_any || !m_intervalStartMs)
        return kNothingMeasured;
    nowMs = m_latestTick.Take(nowMs);

    metrics = {};
    const uint32_t elapsedMs = std::max<uint32_t>(nowMs - *m_intervalStartMs, 1);
    metrics.receiveRate = static_cast<uint32_t>(
        std::min<uint64_t>(m_bytes * kMsPerSecond / elapsedMs, std::numeric_limits<uint32_t>::max()));
    metrics.qdelay = QueuingDelay();

    int64_t expected = 0;
    int64_t lost = 0;
    for (auto& [id, source] : m_sources) {
        const int64_t sourceExpected = source.highest - source.highestAtReport;
        expected += sourceExpected;
        lost += CountLoss(source, sourceExpected);
    }
    if (expected > 0)
        metrics.lossRatio = static_cast<float>(lost) / static_cast<float>(expected);

    m_bytes = 0;
    m_any = false;
    m_intervalStartMs = nowMs;
    return kFilled;
}

} // namespace qqos
