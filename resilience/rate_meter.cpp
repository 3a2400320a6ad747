#include "resilience/rate_meter.h"

#include "resilience/saturate.h"
#include "resilience/sequence.h"

#include <algorithm>

#define METER_LOG(level, text) ROVA_LOG_THIS(level, m_logPrefix, " [qqos] ", text)

namespace rova {

CRateMeter::CRateMeter(float windowSeconds)
{
    const float windowMs = windowSeconds * 1000;
    const auto bucketMs = SaturateTo<uint32_t>(windowMs / kBucketCount);
    if (bucketMs > m_bucketMs) {
        m_bucketMs = bucketMs;
        m_windowMs = SaturateTo<uint32_t>(windowMs);
    }
}

void CRateMeter::measure(uint32_t length, uint32_t tsMs)
{
    const uint32_t bucketTs = m_buckets[m_currPos].ts;
    if (m_initialized && IsOlderTick(tsMs, bucketTs)) {
        METER_LOG(Warning, "CRateMeter::measure, time rollback, record_ts = " << bucketTs << ", ts = " << tsMs);
        m_buckets = {};
        m_currPos = 0;
        m_initialized = false;
    }

    if (m_initialized && tsMs - bucketTs <= m_bucketMs) {
        m_buckets[m_currPos].total += length;
    } else {
        if (m_initialized)
            m_currPos = (m_currPos + 1) % kBucketCount;
        m_buckets[m_currPos] = {length, length, tsMs};
        m_initialized = true;
    }

    const Bucket& bucket = m_buckets[m_currPos];
    METER_LOG(Debug, "CRateMeter::measure, m_currPos = " << m_currPos << ", record_ts = " << bucket.ts
                                                         << ", record_length = " << bucket.total << ", ts = " << tsMs
                                                         << ", length = " << length);
}

uint32_t CRateMeter::getRate(uint32_t nowMs) const
{
    uint64_t sum = 0;
    uint32_t oldestAgeMs = 0;
    uint32_t oldestFirst = 0;
    for (const Bucket& bucket : m_buckets) {
        const uint32_t ageMs = nowMs - bucket.ts;
        if (bucket.first == 0 || ageMs >= m_bucketMs + m_windowMs)
            continue;
        sum += bucket.total;
        if (ageMs > oldestAgeMs) {
            oldestAgeMs = ageMs;
            oldestFirst = bucket.first;
        }
    }

    uint32_t spanMs = m_windowMs;
    if (oldestAgeMs > m_windowMs / 2) {
        spanMs = oldestAgeMs;
        // The oldest event only opens the measured interval.
        if (sum > oldestFirst)
            sum -= oldestFirst;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(sum * 1000 / spanMs, UINT32_MAX));
}

} // namespace rova
