#pragma once

#include "qrtp/statistics.h"
#include "send/loss_detection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qrtp {

/// One histogram bucket: counts the values above `lower` and up to `upper`, compared as signed numbers.
class CBaseBucket {
public:
    CBaseBucket(int32_t lower, int32_t upper) : m_lower(lower), m_upper(upper) {}
    virtual ~CBaseBucket() = default;
    CBaseBucket(const CBaseBucket&) = default;
    CBaseBucket& operator=(const CBaseBucket&) = default;

    virtual void Add(int32_t value)
    {
        if (Holds(value))
            ++m_count;
    }
    struct Range {
        int32_t lower = 0;
        int32_t upper = 0;
    };
    virtual Range GetRange() const { return {m_lower, m_upper}; }
    virtual uint64_t GetCount() const { return m_count; }

    bool Holds(int32_t value) const { return m_lower < value && value <= m_upper; }

private:
    int32_t m_lower;
    int32_t m_upper;
    uint64_t m_count = 0;
};

class CLossBurstLenBucket : public CBaseBucket {
public:
    using CBaseBucket::CBaseBucket;
};

/// What a run of verdicts was.
enum LossRunKind : uint32_t {
    kNoRun = 0,
    kReceivedRun = 1,
    kLostRun = 2,
};

/// A finished run of received or of lost packets.
struct LossRunInfo {
    uint32_t len = 0;
    uint32_t lossStat = kNoRun;
};

/// Told of each finished run, with the index of its bucket in LossRunBuckets::bursts or ::gaps.
class ILossBurstListener {
public:
    virtual ~ILossBurstListener() = default;
    virtual void OnLossBurst(uint32_t lossStat, uint32_t len, uint32_t index) = 0;
};

/// The loss-run buckets, all empty.
LossRunBuckets MakeLossRunBuckets();
/// Entry i is (bounds[i], bounds[i + 1]]; at most ten entries, the rest left empty.
ReorderHistograms::Histogram MakeHistogram(std::span<const uint32_t> bounds);

class CLossBurstLenMetrics;

/// Turns verdicts in sequence order into runs, and hands each run to its metrics when the next run begins; the run in
/// progress is never reported.
class CLossBurstLen : public CLossDetection {
public:
    static constexpr uint32_t kReorderWindow = 3;

    CLossBurstLen();

    void SetMetrics(CLossBurstLenMetrics* metrics);

protected:
    void OnPacket(bool lost, uint32_t time, uint16_t seq) override;

private:
    LossRunInfo m_run;
    /// Guards m_metrics.
    std::recursive_mutex m_mutex;
    CLossBurstLenMetrics* m_metrics = nullptr;
};

/// Counts the loss runs of one received stream by length: lost runs by burst length, received runs by gap length.
/// Called on the thread that delivers the stream's packets; its owner serialises the calls.
class CLossBurstLenMetrics {
public:
    static constexpr size_t kBurstBucketCount = 11;
    static constexpr size_t kGapBucketCount = 9;

    CLossBurstLenMetrics();
    virtual ~CLossBurstLenMetrics() = default;
    CLossBurstLenMetrics(const CLossBurstLenMetrics&) = delete;
    CLossBurstLenMetrics& operator=(const CLossBurstLenMetrics&) = delete;

    void NotifyPacketRecv(uint32_t timeMs, uint16_t seq);
    /// Not owned; it must outlive these metrics, or be replaced first.
    void SetListener(ILossBurstListener* listener) { m_listener = listener; }
    /// Counts one finished run.
    virtual void Kick(const LossRunInfo& run);

    const std::vector<CLossBurstLenBucket>& BurstBuckets() const { return m_burstBuckets; }
    const std::vector<CLossBurstLenBucket>& GapBuckets() const { return m_gapBuckets; }

    static uint32_t BurstBucketIndex(uint32_t len);
    static uint32_t GapBucketIndex(uint32_t len);

private:
    std::vector<CLossBurstLenBucket> m_burstBuckets;
    std::vector<CLossBurstLenBucket> m_gapBuckets;
    std::shared_ptr<CLossBurstLen> m_detector;
    ILossBurstListener* m_listener = nullptr;
};

} // namespace qrtp
