/*
 * Splits the packet sequence into alternating runs of lost and received packets and files each
 * finished run by its length. NotifyPacketRecv feeds the detector, whose OnPacket extends the
 * current run or hands a finished one to Kick, which picks the burst or gap bucket and tells the
 * listener. The same bounds fill the tables of MakeLossRunBuckets, so a reported index fits those
 * too.
 */
#include "send/loss_burst_metrics.h"

#include "base/trace.h"

#include <algorithm>
#include <array>

namespace qrtp {
namespace {

constexpr uint32_t kLongestRun = 65535;
constexpr std::array<uint32_t, CLossBurstLenMetrics::kBurstBucketCount + 1> kBurstBounds{0, 1, 2, 3, 4,  5,
                                                                                         6, 7, 8, 9, 10, kLongestRun};
// Neighbouring bounds form a bucket that excludes the lower and includes the upper one, so ten
// bounds give nine buckets. Changing a list means changing its bucket count too.
constexpr std::array<uint32_t, CLossBurstLenMetrics::kGapBucketCount + 1> kGapBounds{0,  3,  5,  8,   10,
                                                                                     15, 20, 30, 100, kLongestRun};

template <size_t N>
std::vector<CLossBurstLenBucket> MakeBuckets(const std::array<uint32_t, N>& bounds)
{
    std::vector<CLossBurstLenBucket> buckets;
    buckets.reserve(N - 1);
    for (size_t i = 0; i + 1 < N; ++i)
        buckets.emplace_back(static_cast<int32_t>(bounds[i]), static_cast<int32_t>(bounds[i + 1]));
    return buckets;
}

/// The index of the bucket that holds `len`, the last one for anything longer.
template <size_t N>
uint32_t BucketIndex(const std::array<uint32_t, N>& bounds, uint32_t len)
{
    // Searches the upper bounds without the last. For gaps, 5 gives index 1 (above 3, up to 5), 6
    // gives index 2, and 500 finds no bound and lands in the last bucket, index 8.
    const auto* upper = std::lower_bound(bounds.begin() + 1, bounds.end() - 1, len);
    return static_cast<uint32_t>(upper - (bounds.begin() + 1));
}

template <size_t Size, size_t N>
void FillEntries(std::array<HistogramEntry, Size>& entries, const std::array<uint32_t, N>& bounds)
{
    static_assert(Size + 1 == N);
    for (size_t i = 0; i < Size; ++i)
        entries[i] = {bounds[i], bounds[i + 1], 0};
}

} // namespace

LossRunBuckets MakeLossRunBuckets()
{
    LossRunBuckets buckets;
    FillEntries(buckets.bursts, kBurstBounds);
    FillEntries(buckets.gaps, kGapBounds);
    return buckets;
}

ReorderHistograms::Histogram MakeHistogram(std::span<const uint32_t> bounds)
{
    ReorderHistograms::Histogram histogram{};
    // Stops at the shorter of the two sizes. Surplus bounds are ignored and unused entries stay
    // zero; fewer than two bounds leave the histogram all zero.
    for (size_t i = 0; i + 1 < bounds.size() && i < histogram.size(); ++i)
        histogram[i] = {bounds[i], bounds[i + 1], 0};
    return histogram;
}

CLossBurstLen::CLossBurstLen() : CLossDetection(kReorderWindow)
{
    SetInOrder(true);
}

void CLossBurstLen::SetMetrics(CLossBurstLenMetrics* metrics)
{
    const std::scoped_lock lock(m_mutex);
    m_metrics = metrics;
}

void CLossBurstLen::OnPacket(bool lost, uint32_t /*time*/, uint16_t /*seq*/)
{
    const uint32_t kind = lost ? kLostRun : kReceivedRun;
    if (m_run.lossStat == kind) {
        ++m_run.len;
        return;
    }
    // A run is delivered only when the other kind begins. Received, received, lost, received
    // delivers a received run of 2 and then a lost run of 1, while the last packet's run stays
    // open.
    if (m_run.lossStat != kNoRun) {
        // The lock is held throughout Kick, so SetMetrics cannot swap the pointer while a run is
        // being filed.
        const std::scoped_lock lock(m_mutex);
        if (m_metrics != nullptr)
            m_metrics->Kick(m_run);
    }
    m_run = {1, kind};
}

CLossBurstLenMetrics::CLossBurstLenMetrics()
    : m_burstBuckets(MakeBuckets(kBurstBounds)),
      m_gapBuckets(MakeBuckets(kGapBounds)),
      m_detector(std::make_shared<CLossBurstLen>())
{}

void CLossBurstLenMetrics::NotifyPacketRecv(uint32_t timeMs, uint16_t seq)
{
    m_detector->NotifyPacketRecv(timeMs, seq);
    m_detector->SetMetrics(this);
}

uint32_t CLossBurstLenMetrics::BurstBucketIndex(uint32_t len)
{
    return BucketIndex(kBurstBounds, len);
}

uint32_t CLossBurstLenMetrics::GapBucketIndex(uint32_t len)
{
    return BucketIndex(kGapBounds, len);
}

void CLossBurstLenMetrics::Kick(const LossRunInfo& run)
{
    uint32_t index = 0;
    if (run.lossStat == kLostRun) {
        index = BurstBucketIndex(run.len);
        m_burstBuckets[index].Add(static_cast<int32_t>(run.len));
    } else if (run.lossStat == kReceivedRun) {
        index = GapBucketIndex(run.len);
        m_gapBuckets[index].Add(static_cast<int32_t>(run.len));
    }
    // The index refers to the burst or the gap buckets depending on lossStat, so a listener needs
    // both values. It is called while OnPacket holds the detector's lock.
    if (m_listener != nullptr)
        m_listener->OnLossBurst(run.lossStat, run.len, index);
    QRTP_VERBOSE_PLAIN("CLossBurstLenMetrics::Kick: lossInfo.len=" << run.len << ", lossInfo.lossStat=" << run.lossStat
                                                                   << QRTP_THIS);
}

} // namespace qrtp
