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

void CFeedbackGenerator::CountSequence(uint32_t nowMs, uint32_t id, uint16_t sequence)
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
}

void CFeedbackGenerator::AddDelay(uint32_t nowMs, int32_t oneWay100us)
{
    const uint32_t second = nowMs / kDelayBucketMs;
    const uint32_t skipped = std::min<uint32_t>(second - m_delayBucketStartMs, kDelayBuckets);
    for (uint32_t i = 1; i <= skipped; ++i)
        m_minDelays[(m_delayBucketStartMs + i) % kDelayBuckets].reset();
    m_delayBucketStartMs = second;
    auto& bucket = m_minDelays[second % kDelayBuckets];
    bucket = bucket ? std::min(*bucket, oneWay100us) : oneWay100us;
    // Send times come from the packets, so the two delays may stand at the ends of their range.
    const int64_t queuing = int64_t{oneWay100us} - int64_t{MinDelay()};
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
    std::sort(latest.begin(), latest.begin() + static_cast<ptrdiff_t>(count));
    const size_t quarter = count / 4;
    int64_t sum = 0;
    for (size_t i = quarter; i < count - quarter; ++i)
        sum += latest[i];
    // Each delay lies between the least one and 2^32 - 1 above it, and so does their mean.
    return static_cast<uint32_t>(sum / static_cast<int64_t>(count - 2 * quarter));
}

int32_t CFeedbackGenerator::MinDelay() const
{
    int32_t least = std::numeric_limits<int32_t>::max();
    for (const auto& bucket : m_minDelays)
        if (bucket)
            least = std::min(least, *bucket);
    return least;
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

uint32_t CFeedbackGenerator::LatestTick(uint32_t nowMs)
{
    if (!m_latestMs || static_cast<int32_t>(nowMs - *m_latestMs) > 0)
        m_latestMs = nowMs;
    return *m_latestMs;
}

int32_t CFeedbackGenerator::OnPacketReceived(uint32_t nowMs, uint32_t id, uint16_t sequence, uint32_t length,
                                             uint32_t time, uint32_t now100us, uint32_t kind, bool /*isMedia*/)
{
    if (kind != kPlainPacket)
        return kFeedbackNotDue; // Repaired: counting it would hide the loss and spoil the round trip.
    std::scoped_lock lock(m_mutex);
    nowMs = LatestTick(nowMs);
    const bool secondReport = IsSecondReport(nowMs, id, length);
    if (IsRepeat({sequence, time, length}))
        return kFeedbackNotDue;
    CountSequence(nowMs, id, sequence);
    // The second report of a packet carries other sequence numbers and times than the first, so it counts for the
    // gaps of its own source only: its bytes are in already, and its times are on another clock.
    if (secondReport)
        return kFeedbackNotDue;

    const uint32_t difference = now100us - time;
    if (!m_delayBase)
        m_delayBase = difference;
    AddDelay(nowMs, static_cast<int32_t>(difference - *m_delayBase));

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
    nowMs = LatestTick(nowMs);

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
