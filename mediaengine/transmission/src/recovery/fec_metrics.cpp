/*
 * Turns packet arrivals into recovery delays and counts them in a histogram. The controller
 * filters packets and scales their timestamps; CFecMetrics finds the SSRC's record, where normal
 * arrivals serve as time anchors and rebuilt packets wait for a later normal one. A computed delay
 * goes back through the sink interface to the controller, which picks the bucket. Arrival times
 * also drive the removal of idle streams, so no timer is involved.
 */
#include "recovery/fec_metrics.h"

#include "resilience/log.h"
#include "resilience/sequence.h"

#include <algorithm>
#include <limits>

namespace qrtp {
namespace {

/// Below this a delay is taken as a measuring fault.
constexpr int32_t kLeastDelayMs = -30;
// Neighbouring values bound one bucket, open below and closed above, so 14 buckets need 15 values:
// a delay of 10 falls into (0, 10], index 2.
constexpr std::array<int32_t, CFecMetricsController::kBucketCount + 1> kDelayBounds{
    kLeastDelayMs, -10, 0, 10, 20, 30, 40, 50, 60, 70, 100, 200, 500, 2000, std::numeric_limits<int32_t>::max()};
/// The resilience timestamp counts 0.1 ms.
constexpr uint32_t kRovaTicksPerMs = 10;

/// At exactly half the range apart, the smaller number is the later one.
bool IsBefore(uint16_t a, uint16_t b)
{
    return rova::IsOlderSeq(a, b, rova::Tie::SmallerIsNewer);
}

} // namespace

CFecMetrics::CFecMetrics(IFECMetricsSink* sink) : m_sink(sink)
{
    ROVA_LOG(Debug, "CFecMetrics::CFecMetrics() pSink =  " << static_cast<const void*>(sink));
}

void CFecMetrics::OnPacketReceived(uint32_t ssrc, uint16_t seq, uint32_t txMs, uint32_t rxMs, bool recovered)
{
    auto& stream = m_streams[ssrc];
    if (stream == nullptr)
        stream = std::make_shared<CStreamData>();
    stream->Add({seq, txMs, rxMs}, recovered);
    // An empty answer ends the loop even when it came from dropping a waiting packet; those behind
    // it are tried at the stream's next packet.
    while (const std::optional<int32_t> delay = stream->CalculateDelay()) {
        if (m_sink != nullptr)
            m_sink->OnFecMetric(kFecRecoveryDelay, &*delay);
    }
    Sweep(rxMs);
}

void CFecMetrics::Sweep(uint32_t nowMs)
{
    if (!m_lastSweepMs) {
        m_lastSweepMs = nowMs;
        return;
    }
    // Unsigned subtraction survives a wrap of the clock: from 4294967290 to 4 it gives 10.
    if (nowMs - *m_lastSweepMs <= kStreamLifetimeMs)
        return;
    // A stream that never kept a candidate holds nothing that could be measured, so it goes as well.
    std::erase_if(m_streams, [nowMs](const auto& entry) {
        const uint32_t lastMs = entry.second->LastCandidateMs();
        return lastMs == 0 || nowMs - lastMs > kStreamLifetimeMs;
    });
    m_lastSweepMs = nowMs;
}

void CFecMetrics::CStreamData::Add(const Packet& packet, bool recovered)
{
    if (recovered) {
        // Reference() is the slot to be written next, which stays empty until ten candidates,
        // spanning at least 900 ms, have filled the ring. Until then rebuilt packets are dropped.
        if (Reference().rxMs == 0)
            return;
        if (m_recovered.size() == kMaxWaiting)
            m_recovered.pop_front();
        m_recovered.push_back(packet);
        return;
    }
    m_lastPacket = packet;
    if (packet.rxMs - m_lastCandidateMs >= kCandidateSpacingMs) {
        m_candidates[m_candidateIndex] = packet;
        // The index now points at the oldest candidate once the ring is full, which makes that one
        // the reference.
        m_candidateIndex = static_cast<uint16_t>((m_candidateIndex + 1) % kCandidateCount);
        m_lastCandidateMs = packet.rxMs;
    }
}

bool CFecMetrics::CStreamData::HasReferenceFor(const Packet& recovered) const
{
    const Packet& reference = Reference();
    if (IsBefore(reference.seq, recovered.seq) && recovered.txMs >= reference.txMs)
        return true;
    ROVA_LOG(Detail, "CStreamData::GetFirstPacket can't get first packet, ecoveredPacket.m_seqNum = "
                         << recovered.seq << " m_candidatePacket[m_srcIdx].m_seqNum = " << reference.seq
                         << "recoveredPacket.m_txTime = " << recovered.txMs
                         << "m_candidatePacket[m_srcIdx].m_txTime = " << reference.txMs);
    return false;
}

std::optional<int32_t> CFecMetrics::CStreamData::CalculateDelay()
{
    if (Reference().rxMs == 0 || m_recovered.empty())
        return std::nullopt;
    const Packet recovered = m_recovered.front();
    if (!HasReferenceFor(recovered)) {
        m_recovered.pop_front();
        return std::nullopt;
    }
    // The packet stays queued here, because no normal packet sent after it has come yet to close
    // the interval.
    if (!IsBefore(recovered.seq, m_lastPacket.seq) || recovered.txMs > m_lastPacket.txMs)
        return std::nullopt;
    m_recovered.pop_front();
    const Packet& reference = Reference();
    // Equal send times would make the divisor below zero.
    if (m_lastPacket.txMs == reference.txMs)
        return std::nullopt;
    // With a reference sent at 1000 and received at 5000, and a last packet sent at 2000 and
    // received at 6100, a packet sent at 1500 is expected at 5000 + 500 * 1100 / 1000 = 5550;
    // arriving at 5600, it is 50 ms late. The product needs 64 bits.
    const uint64_t scaled = uint64_t{recovered.txMs - reference.txMs} * (m_lastPacket.rxMs - reference.rxMs);
    const uint32_t expectedMs = reference.rxMs + static_cast<uint32_t>(scaled / (m_lastPacket.txMs - reference.txMs));
    const auto delayMs = static_cast<int32_t>(recovered.rxMs - expectedMs);
    // Strict like the open lower end of the first bucket, so a delay returned here has a bucket.
    if (delayMs > kLeastDelayMs)
        return delayMs;
    ROVA_LOG(Detail, "CStreamData::CalculateDelay abnormal delay expectedTime = "
                         << expectedMs << " recovered packet rxTime = " << recovered.rxMs);
    return std::nullopt;
}

CFecMetricsController::CFecMetricsController(std::string_view sessionName)
    : CObjectKey("CFecMetricsController", sessionName), m_metrics(std::make_shared<CFecMetrics>(this))
{
    m_buckets.reserve(kBucketCount);
    for (size_t i = 0; i < kBucketCount; ++i)
        m_buckets.emplace_back(kDelayBounds[i], kDelayBounds[i + 1]);
}

void CFecMetricsController::OnPacketReceived(const RTPPacketRecvInfo& info, uint32_t nowMs)
{
    if (info.duplicate || !info.IsMedia())
        return;
    m_metrics->OnPacketReceived(info.ssrc, info.rovaSequence, info.rovaTimestamp / kRovaTicksPerMs, nowMs,
                                info.recovered);
}

void CFecMetricsController::OnFecMetric(int32_t kind, const int32_t* value)
{
    if (kind != kFecRecoveryDelay || value == nullptr)
        return;
    if (const int32_t index = GetBucketIndex(*value); index >= 0)
        m_buckets[static_cast<size_t>(index)].Add(*value);
}

int32_t CFecMetricsController::GetBucketIndex(int32_t delayMs)
{
    for (size_t i = 0; i < kBucketCount; ++i) {
        if (kDelayBounds[i] < delayMs && delayMs <= kDelayBounds[i + 1])
            return static_cast<int32_t>(i);
    }
    return -1;
}

} // namespace qrtp
