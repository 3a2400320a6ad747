#include "feedback_generator.h"

#include "resilience/sequence.h"

#include <algorithm>
#include <limits>

namespace qqos {
namespace {

constexpr int32_t kFeedbackDue = 1;
constexpr int32_t kFeedbackNotDue = 0;
constexpr int32_t kFilled = 0;
constexpr int32_t kNothingMeasured = -1;
constexpr uint32_t kPlainPacket = 0;
constexpr uint64_t kMsPerSecond = 1000;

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

void CFeedbackGenerator::AgeSources(uint32_t nowMs)
{
    std::erase_if(m_sources,
                  [nowMs](const auto& entry) { return nowMs - entry.second.lastHeardMs > kSourceLifetimeMs; });
    if (m_sources.size() < kMaxSources)
        return;
    const auto stalest = std::min_element(m_sources.begin(), m_sources.end(), [nowMs](auto& a, auto& b) {
        return nowMs - a.second.lastHeardMs > nowMs - b.second.lastHeardMs;
    });
    m_sources.erase(stalest);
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
    if (!base)
        base = difference100us;
    // Send times come from the packets, so the delay may stand at either end of its range.
    const auto oneWay = static_cast<int32_t>(difference100us - *base);
    const uint32_t second = nowMs / kDelayBucketMs;
    const uint32_t skipped = std::min<uint32_t>(second - latestSecond, kDelayBuckets);
    for (uint32_t i = 1; i <= skipped; ++i)
        buckets[(latestSecond + i) % kDelayBuckets].reset();
    latestSecond = second;
    auto& bucket = buckets[second % kDelayBuckets];
    if (bucket)
        bucket->Add(oneWay);
    else
        bucket = DelayBucket{oneWay, std::nullopt};
    return oneWay;
}

int32_t CFeedbackGenerator::DelayFloor::Least() const
{
    int32_t least = std::numeric_limits<int32_t>::max();
    for (const auto& bucket : buckets)
        if (bucket)
            least = std::min(least, bucket->Floor());
    return least;
}

void CFeedbackGenerator::AddDelay(uint32_t nowMs, Source& source, uint32_t difference100us)
{
    const int32_t oneWay = source.floor.Add(nowMs, difference100us);
    // A packet below the floor waited in no queue.
    const int64_t queuing = std::max<int64_t>(int64_t{oneWay} - int64_t{source.floor.Least()}, 0);
    ++m_queuingSamples;
    m_recentQueuing[m_recentQueuingNext] = queuing;
    m_recentQueuingNext = (m_recentQueuingNext + 1) % kMaxQueuingSamples;
    m_recentQueuingCount = std::min(m_recentQueuingCount + 1, kMaxQueuingSamples);
}

uint32_t CFeedbackGenerator::QueuingDelay() const
{
    const size_t count = std::min(std::max(m_queuingSamples, kQueuingSamples), m_recentQueuingCount);
    if (count == 0)
        return 0;
    std::array<int64_t, kMaxQueuingSamples> latest{};
    for (size_t i = 0; i < count; ++i)
        latest[i] = m_recentQueuing[(m_recentQueuingNext + kMaxQueuingSamples - 1 - i) % kMaxQueuingSamples];
    const auto waitedByAlmostAll = latest.begin() + static_cast<ptrdiff_t>(count / kFasterThanQueueShare);
    std::nth_element(latest.begin(), waitedByAlmostAll, latest.begin() + static_cast<ptrdiff_t>(count));
    // Each delay lies between the floor and 2^32 - 1 above it.
    return static_cast<uint32_t>(*waitedByAlmostAll);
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

    AddDelay(nowMs, source, now100us - time);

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
    m_queuingSamples = 0;
    m_any = false;
    m_intervalStartMs = nowMs;
    return kFilled;
}

} // namespace qqos
