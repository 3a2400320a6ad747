#pragma once

#include "resilience/log.h"

#include <array>
#include <cstdint>

namespace rova {

/// Sums the lengths of events over a sliding window of ten buckets and gives their rate. Not thread-safe.
class CRateMeter : public CLogPrefix {
public:
    /// A window shorter than 110 ms becomes 100 ms.
    explicit CRateMeter(float windowSeconds = 1.0f);

    /// Records an event. One that is older than the current bucket starts the meter afresh.
    void measure(uint32_t length, uint32_t tsMs);
    /// Units of length per second.
    uint32_t getRate(uint32_t nowMs) const;

private:
    static constexpr uint32_t kBucketCount = 10;

    struct Bucket {
        uint32_t first = 0; ///< Length of the event that opened the bucket.
        uint32_t total = 0;
        uint32_t ts = 0; ///< Time of that event.
    };

    std::array<Bucket, kBucketCount> m_buckets{};
    uint32_t m_currPos = 0;
    bool m_initialized = false;
    uint32_t m_bucketMs = 10;
    uint32_t m_windowMs = 100;
};

} // namespace rova
