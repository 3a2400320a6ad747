/*
 * Keeps a ring of sent packets for each service and settles them against incoming transport-wide
 * feedback. OnPacketSent fills a slot and widens the span of waiting numbers; OnRtcpReceived walks
 * the feedback in a compound, and TakeFeedback clears the matching slots and turns the pairs into
 * statistics and metrics, which the getters copy out. The services are shared under m_mutex, while
 * the debug callback runs later under its own mutex. A packet has to be recorded as sent before
 * its feedback arrives, or its status is ignored.
 */
#include "bandwidth_estimator.h"

#include "resilience/sequence.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

namespace qqos {
namespace {

constexpr uint32_t kNoService = 0;
constexpr uint32_t kLossScale = 256;
// A loss of 256/256 would not fit the byte that the metrics hold, so total loss reads 255.
constexpr uint32_t kMaxLoss = 255;
constexpr int64_t kUsPer100Us = 100;
constexpr uint64_t kBitsPerByte = 8;
constexpr uint64_t kUsPerSecond = 1'000'000;
constexpr uint64_t kBitsPerKbit = 1000;
constexpr int64_t kUsPerQuarterMs = 250;
/// The weight of a new round-trip sample.
constexpr int64_t kRttSmoothing = 8;

} // namespace

const std::shared_ptr<CBandwidthEstimator>& CBandwidthEstimator::Instance()
{
    static const auto instance = std::make_shared<CBandwidthEstimator>();
    return instance;
}

// The caller must hold m_mutex for as long as it uses the reference, because DropService may
// destroy the service once the lock is free. The service is made on first use.
CBandwidthEstimator::Service& CBandwidthEstimator::ServiceFor(uint32_t serviceId)
{
    auto& service = m_services[serviceId];
    if (!service)
        service = std::make_unique<Service>();
    return *service;
}

void CBandwidthEstimator::OnPacketSent(uint32_t serviceId, uint64_t sendTimeUs, uint16_t length, uint16_t twccSequence,
                                       uint32_t /*ssrc*/, uint16_t /*sequence*/)
{
    if (serviceId == kNoService)
        return;
    std::scoped_lock lock(m_mutex);
    Service& service = ServiceFor(serviceId);
    // Overwrites the packet sent 8192 numbers earlier, which then counts as neither acknowledged
    // nor lost if no report came. The slot must be filled before AddWaiting: that ends in
    // SkipReported, which would find nothing pending and set an idle service back to idle.
    service.history[twccSequence % kHistorySize] = {static_cast<int64_t>(sendTimeUs), twccSequence, length, true};
    AddWaiting(service, twccSequence);
    ++service.sendStats.rtpPacketsSent;
    service.sendStats.bytesSent += length;
}

// Eight sequence numbers share each slot, such as 5 and 8197, so the stored number has to match as
// well as the pending flag.
bool CBandwidthEstimator::IsWaiting(const Service& service, uint16_t twccSequence)
{
    const SentPacket& sent = service.history[twccSequence % kHistorySize];
    return sent.pending && sent.twccSequence == twccSequence;
}

void CBandwidthEstimator::AddWaiting(Service& service, uint16_t twccSequence)
{
    if (service.idle) {
        service.oldestWaiting = twccSequence;
        service.newestSent = twccSequence;
        service.idle = false;
    } else if (rova::IsNewerSeq(twccSequence, service.newestSent)) {
        service.newestSent = twccSequence;
    } else if (rova::IsOlderSeq(twccSequence, service.oldestWaiting)) {
        service.oldestWaiting = twccSequence;
    }
    // The history holds the last kHistorySize numbers; older ones are forgotten.
    constexpr auto kNewestToOldest = static_cast<uint16_t>(kHistorySize - 1);
    // Example: with 100 still waiting, sending 8292 makes the distance 8192, so the oldest becomes
    // 8292 - 8191 = 101. Packet 100 has just lost its slot to 8292.
    if (rova::SeqDiff(service.newestSent, service.oldestWaiting) > kNewestToOldest)
        service.oldestWaiting = static_cast<uint16_t>(service.newestSent - kNewestToOldest);
    SkipReported(service);
}

// Gaps that were not sent by this service are stepped over too. The walk ends at newestSent at the
// latest, where the service turns idle; the increment wraps from 65535 to 0 with the sequence.
void CBandwidthEstimator::SkipReported(Service& service)
{
    while (!service.idle && !IsWaiting(service, service.oldestWaiting)) {
        if (service.oldestWaiting == service.newestSent)
            service.idle = true;
        else
            ++service.oldestWaiting;
    }
}

twcc::SequenceWindow CBandwidthEstimator::WaitingWindowOf(const Service& service)
{
    if (service.idle)
        return {};
    // Both ends count, so a single waiting packet gives a length of 1. The sum is made in 32 bits.
    return {service.oldestWaiting, uint32_t{rova::SeqDiff(service.newestSent, service.oldestWaiting)} + 1};
}

twcc::SequenceWindow CBandwidthEstimator::WaitingWindow(uint32_t serviceId)
{
    std::scoped_lock lock(m_mutex);
    const auto found = m_services.find(serviceId);
    return found == m_services.end() ? twcc::SequenceWindow{} : WaitingWindowOf(*found->second);
}

// Drops earlier samples that are no smaller than the new one, since they can't be the minimum
// again while it is in the window. Delays of 50, 40 and 45 leave 40 and 45, with the minimum in
// front. The new sample itself is inside the window, so the deque is not empty on return and its
// front may be read.
void CBandwidthEstimator::AddDelaySample(Service& service, int64_t sendUs, int64_t oneWayUs)
{
    auto& window = service.minDelays;
    while (!window.empty() && window.back().oneWayUs >= oneWayUs)
        window.pop_back();
    window.push_back({sendUs, oneWayUs});
    while (window.front().sendUs < sendUs - kMinDelayWindowUs)
        window.pop_front();
}

uint32_t CBandwidthEstimator::ReceiveRateBps(const Service& service)
{
    const auto& arrivals = service.arrivals;
    if (arrivals.size() < 2)
        return 0;
    const int64_t spanUs = arrivals.back().arrivalUs - arrivals.front().arrivalUs;
    if (spanUs <= 0)
        return 0;
    uint64_t bytes = 0;
    // The first arrival only opens the time span, so its bytes are left out. Three arrivals of
    // 1250 bytes at 0, 10 and 20 ms give 2500 bytes over 20 ms, which is 1,000,000 bit/s.
    for (size_t i = 1; i < arrivals.size(); ++i)
        bytes += arrivals[i].bytes;
    const uint64_t bps = bytes * kBitsPerByte * kUsPerSecond / static_cast<uint64_t>(spanUs);
    return static_cast<uint32_t>(std::min<uint64_t>(bps, std::numeric_limits<uint32_t>::max()));
}

void CBandwidthEstimator::AddRttSample(Service& service, int64_t rttUs)
{
    if (rttUs <= 0 || rttUs > kMaxRttUs)
        return;
    int64_t& smoothed = service.smoothedRttUs;
    // The first sample is taken whole; later ones move the value by an eighth of the difference.
    // From 40,000 us, a sample of 48,000 gives 41,000 us, published as 164 quarter milliseconds.
    smoothed = smoothed == 0 ? rttUs : smoothed + (rttUs - smoothed) / kRttSmoothing;
    service.metrics.rttQuarterMs = static_cast<uint32_t>(smoothed / kUsPerQuarterMs);
}

void CBandwidthEstimator::TakeFeedback(Service& service, const twcc::Feedback& feedback, uint64_t nowUs,
                                       std::vector<AckedPacket>& acked)
{
    // One compound may carry several feedbacks that append to the same vector, so this marks where
    // the entries of this one begin.
    const size_t firstAcked = acked.size();
    std::optional<int64_t> newestSendUs;
    uint32_t reported = 0;
    uint32_t lost = 0;
    int64_t queuingSumUs = 0;
    uint32_t delaySamples = 0;
    for (const twcc::PacketStatus& status : feedback.packets) {
        // A number that was never sent, or has been reported before, counts for nothing.
        if (!IsWaiting(service, status.sequence))
            continue;
        SentPacket& sent = service.history[status.sequence % kHistorySize];
        // Settles the packet for good: one reported lost and later reported received stays counted
        // as lost.
        sent.pending = false;
        ++reported;
        if (!status.received) {
            ++lost;
            service.deliveryStats.bytesLost += sent.bytes;
            continue;
        }
        service.deliveryStats.bytesAcked += sent.bytes;
        const int64_t oneWayUs = status.arrivalUs - sent.sendUs;
        AddDelaySample(service, sent.sendUs, oneWayUs);
        // The unknown offset between the two clocks is in both one-way delays and cancels here.
        // The difference is not negative, as the front is at most the sample just added.
        queuingSumUs += oneWayUs - service.minDelays.front().oneWayUs;
        ++delaySamples;
        auto& arrivals = service.arrivals;
        arrivals.push_back({status.arrivalUs, sent.bytes});
        while (arrivals.front().arrivalUs < arrivals.back().arrivalUs - kRateWindowUs)
            arrivals.pop_front();
        // The rate is still 0 here; it is filled in below, once all arrivals of this feedback are
        // known.
        acked.push_back({sent.sendUs, status.arrivalUs, sent.bytes, status.sequence, 0});
        newestSendUs = std::max(newestSendUs.value_or(sent.sendUs), sent.sendUs);
    }
    SkipReported(service);
    ++service.sendStats.feedbacksReceived;
    service.sendStats.packetsAcked += reported - lost;
    service.sendStats.packetsLost += lost;
    // A feedback that matches nothing is counted but leaves the last metrics standing, and avoids
    // a division by zero below.
    if (reported == 0)
        return;
    auto& metrics = service.metrics;
    // Covers this feedback alone, without smoothing: 1 lost of 4 reported gives 64.
    metrics.loss = static_cast<uint8_t>(std::min(kMaxLoss, lost * kLossScale / reported));
    // When every reported packet was lost there is no delay to average, so the previous queuing
    // delay stays.
    if (delaySamples > 0)
        metrics.queuingDelay = static_cast<uint32_t>(queuingSumUs / delaySamples / kUsPer100Us);
    const uint32_t rateBps = ReceiveRateBps(service);
    metrics.receiveRateKbps = rateBps / kBitsPerKbit;
    for (size_t i = firstAcked; i < acked.size(); ++i)
        acked[i].receiveRateKbps = metrics.receiveRateKbps;
    if (newestSendUs)
        AddRttSample(service, static_cast<int64_t>(nowUs) - *newestSendUs);
    service.deliveryStats.receiveBitRate = rateBps;
    // Derived from the rounded metric, so a mean of 1234 us is stored as 12 and shown here as 1200
    // us.
    service.deliveryStats.queuingDelayUs = static_cast<uint64_t>(metrics.queuingDelay) * kUsPer100Us;
}

bool CBandwidthEstimator::OnRtcpReceived(uint32_t serviceId, uint64_t nowUs, const uint8_t* compound, uint32_t length)
{
    if (compound == nullptr)
        return length == 0;
    // Results are gathered under m_mutex and handed out after it is released, so the callback can
    // call the getters without deadlock. It must not replace itself or feed RTCP from inside a
    // call, since m_callbackMutex is held and is not recursive.
    std::vector<AckedPacket> acked;
    std::vector<std::span<const uint8_t>> reports;
    bool wellFormed = false;
    uint64_t mockNowUs = 0;
    {
        std::scoped_lock lock(m_mutex);
        mockNowUs = m_nowUs;
        // A service that has sent nothing has nothing to match.
        const auto found = m_services.find(serviceId);
        // Looked up rather than created, so feedback for an unknown id allocates no history. Its
        // reports are still parsed and passed to the callback.
        Service* service = found == m_services.end() ? nullptr : found->second.get();
        twcc::StatusFilter waiting;
        if (service != nullptr)
            waiting = {WaitingWindowOf(*service),
                       [service](uint16_t sequence) { return IsWaiting(*service, sequence); }};
        wellFormed = twcc::ForEachFeedback(std::span(compound, length), waiting,
                                           [&](const twcc::Feedback& feedback, std::span<const uint8_t> packet) {
                                               reports.push_back(packet);
                                               if (service != nullptr)
                                                   TakeFeedback(*service, feedback, nowUs, acked);
                                           });
    }
    std::scoped_lock callbackLock(m_callbackMutex);
    if (m_callback) {
        // Keeps only the low 8 bits: services 1 and 257 look the same to the callback.
        const auto serviceByte = static_cast<uint8_t>(serviceId);
        // Reports carry the time last given to SetNow, not the nowUs of this call, which serves
        // the round-trip measurement.
        for (const auto report : reports)
            m_callback->OnTwccReport(serviceByte, mockNowUs, report.data(), static_cast<uint32_t>(report.size()));
        for (const AckedPacket& packet : acked)
            m_callback->OnPacketAuxInfo(static_cast<uint64_t>(packet.sendUs), static_cast<uint64_t>(packet.arrivalUs),
                                        packet.bytes, packet.receiveRateKbps, 0, 0, 0, 0, 0, serviceByte,
                                        packet.twccSequence);
    }
    return wellFormed;
}

void CBandwidthEstimator::OnRtt(uint32_t serviceId, uint32_t rtt100us)
{
    if (serviceId == kNoService)
        return;
    std::scoped_lock lock(m_mutex);
    // Kept apart from the smoothed round trip that feedback yields, so neither overwrites the
    // other. This creates the service even if it has sent nothing.
    ServiceFor(serviceId).metrics.fallbackRtt = rtt100us;
}

void CBandwidthEstimator::SetNow(uint64_t nowUs)
{
    std::scoped_lock lock(m_mutex);
    m_nowUs = nowUs;
}

TwccSendStats CBandwidthEstimator::GetSendStats(uint32_t serviceId)
{
    std::scoped_lock lock(m_mutex);
    const auto found = m_services.find(serviceId);
    return found == m_services.end() ? TwccSendStats{} : found->second->sendStats;
}

TwccDeliveryStats CBandwidthEstimator::GetDeliveryStats(uint32_t serviceId)
{
    std::scoped_lock lock(m_mutex);
    const auto found = m_services.find(serviceId);
    return found == m_services.end() ? TwccDeliveryStats{} : found->second->deliveryStats;
}

// The time is not used: the values do not age and stay until feedback or OnRtt changes them. An
// unknown id gets defaults.
rovav2::TwccNetworkMetrics CBandwidthEstimator::GetNetworkMetrics(uint32_t serviceId, uint64_t /*nowUs*/)
{
    std::scoped_lock lock(m_mutex);
    const auto found = m_services.find(serviceId);
    return found == m_services.end() ? rovav2::TwccNetworkMetrics{} : found->second->metrics;
}

void CBandwidthEstimator::SetPacketDebugCallback(std::shared_ptr<PacketDebugCallback> callback)
{
    // Declared outside the locked block so that, if this is the last reference, the old callback
    // is destroyed after the mutex is released.
    std::shared_ptr<PacketDebugCallback> previous;
    {
        std::scoped_lock lock(m_callbackMutex);
        previous = std::exchange(m_callback, std::move(callback));
    }
}

// Feedback that arrives later for this id matches nothing until the id sends again, which starts
// with empty history and zeroed statistics.
void CBandwidthEstimator::DropService(uint32_t serviceId)
{
    std::scoped_lock lock(m_mutex);
    m_services.erase(serviceId);
}

} // namespace qqos

namespace rovav2 {

// Every caller shares the same instance and its map, so service ids must be distinct across the
// whole process.
std::shared_ptr<BandwidthEstimator> GetBandwidthEstimatorEx()
{
    return qqos::CBandwidthEstimator::Instance();
}

} // namespace rovav2
