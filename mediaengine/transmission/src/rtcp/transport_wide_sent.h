#pragma once

#include <array>
#include <cstdint>

namespace qrtp {

/// The bytes sent over the last seconds, with and without a transport-wide number, in short buckets by send time: what
/// was sent while the packets that a feedback acknowledges were sent. Not thread-safe.
class CTransportWideSent {
public:
    static constexpr uint32_t kBucketMs = 20;
    static constexpr uint32_t kBucketCount = 250;
    /// What the buckets still hold: time enough for the longest round trip that a feedback is matched across.
    static constexpr uint32_t kHistoryMs = kBucketMs * kBucketCount;

    struct Bytes {
        uint64_t numbered = 0;
        uint64_t unnumbered = 0;
    };

    void Add(uint32_t nowMs, uint32_t length, bool numbered)
    {
        if (!m_started || AgeMs(nowMs, m_buckets[m_current].startMs) >= static_cast<int32_t>(kBucketMs)) {
            m_current = m_started ? (m_current + 1) % kBucketCount : 0;
            m_buckets[m_current] = {nowMs, {}};
            m_started = true;
        }
        Bytes& bytes = m_buckets[m_current].bytes;
        (numbered ? bytes.numbered : bytes.unnumbered) += length;
    }

    /// The bytes of the buckets that opened from `fromMs` to `toMs`, within the history that `nowMs` still keeps.
    Bytes Between(uint32_t fromMs, uint32_t toMs, uint32_t nowMs) const
    {
        Bytes sum;
        if (!m_started)
            return sum;
        for (const Bucket& bucket : m_buckets) {
            if (AgeMs(nowMs, bucket.startMs) > static_cast<int32_t>(kHistoryMs) || AgeMs(bucket.startMs, fromMs) < 0 ||
                AgeMs(toMs, bucket.startMs) < 0)
                continue;
            sum.numbered += bucket.bytes.numbered;
            sum.unnumbered += bucket.bytes.unnumbered;
        }
        return sum;
    }

private:
    struct Bucket {
        uint32_t startMs = 0;
        Bytes bytes;
    };

    /// How long ago `thenMs` was, across the wrap of the tick.
    static int32_t AgeMs(uint32_t nowMs, uint32_t thenMs) { return static_cast<int32_t>(nowMs - thenMs); }

    std::array<Bucket, kBucketCount> m_buckets{};
    uint32_t m_current = 0;
    bool m_started = false;
};

} // namespace qrtp
