#pragma once

#include <array>
#include <cstdint>

namespace qrtp {

/// Sums what was added during the last second, in buckets of 100 ms. Times are millisecond ticks and may wrap. Not
/// thread-safe.
class CSpeedMeasure {
public:
    /// Adds bytes, or 1 for an event.
    void AddData(uint32_t count, uint32_t nowMs);
    /// Bytes, or events, in the buckets that began within the last 1000 ms.
    uint32_t GetCount(uint32_t nowMs) const;
    /// The same in bits per second.
    uint32_t GetSpeed(uint32_t nowMs) const { return GetCount(nowMs) * 8; }

private:
    /// Far more than a second needs, because every time that steps back opens a bucket too.
    static constexpr uint32_t kBucketCount = 64;

    struct Bucket {
        uint32_t count = 0;
        uint32_t startMs = 0;
    };

    std::array<Bucket, kBucketCount> m_buckets{};
    uint32_t m_newest = 0;
};

/// A smoothed packet rate, from windows of a second. Not thread-safe.
class CPacketRateMeter {
public:
    /// Counts one packet.
    void Update(uint32_t nowMs);
    /// Packets per second; 0 until the first window has closed.
    uint64_t GetRate() const { return static_cast<uint64_t>(m_smoothedRate); }

private:
    void CloseWindow(uint32_t nowMs);

    bool m_started = false;
    float m_smoothedRate = 0;
    uint32_t m_count = 0;
    uint32_t m_windowStartMs = 0;
};

} // namespace qrtp
