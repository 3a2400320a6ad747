#include "base/speed_measure.h"

namespace qrtp {
namespace {

constexpr uint32_t kBucketMs = 100;
constexpr uint32_t kWindowMs = 1000;
/// A reader may have taken its time before a writer on another thread took a later one.
constexpr uint32_t kMaxLeadMs = 1000;

constexpr uint32_t kSilenceMs = 5000;
constexpr double kSampleWeight = 1.0 / 16;

} // namespace

void CSpeedMeasure::AddData(uint32_t count, uint32_t nowMs)
{
    if (count == 0)
        return;
    if (nowMs - m_buckets[m_newest].startMs < kBucketMs) {
        m_buckets[m_newest].count += count;
        return;
    }
    m_newest = (m_newest + 1) % kBucketCount;
    m_buckets[m_newest] = {count, nowMs};
}

uint32_t CSpeedMeasure::GetCount(uint32_t nowMs) const
{
    uint32_t sum = 0;
    for (uint32_t back = 0; back < kBucketCount; ++back) {
        const Bucket& bucket = m_buckets[(m_newest + kBucketCount - back) % kBucketCount];
        if (nowMs - bucket.startMs > kWindowMs && bucket.startMs - nowMs > kMaxLeadMs)
            break;
        sum += bucket.count;
    }
    return sum;
}

void CPacketRateMeter::Update(uint32_t nowMs)
{
    if (!m_started) {
        m_started = true;
        m_windowStartMs = nowMs;
    }

    // A packet that ends a long silence opens the next window; any other belongs to the window that it closes.
    if (nowMs - m_windowStartMs > kSilenceMs)
        CloseWindow(nowMs);
    ++m_count;
    if (nowMs - m_windowStartMs > kWindowMs)
        CloseWindow(nowMs);
}

void CPacketRateMeter::CloseWindow(uint32_t nowMs)
{
    if (m_count != 0) {
        const auto sample = static_cast<float>(m_count * 1000.0 / (nowMs - m_windowStartMs));
        const double blended = m_smoothedRate * (1 - kSampleWeight) + sample * kSampleWeight;
        m_smoothedRate = GetRate() == 0 ? sample : static_cast<float>(blended);
    }
    m_count = 0;
    m_windowStartMs = nowMs;
}

} // namespace qrtp
