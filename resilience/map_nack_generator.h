#pragma once

#include "resilience/nack_generator.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rtx {

/// Settings of a NackGenerator.
struct NackGeneratorConfig {
    uint16_t capacity = 0;       ///< Window in numbers; 0 is CNackGenerator::kDefaultCapacity.
    uint32_t idleResetMs = 3000; ///< A stream silent this long starts afresh.
    uint16_t maxRetry = 10;
    uint32_t expiration = 1000;
    uint32_t ignoreSingleLossThresholdMs = 0;
    uint32_t outOfOrderWait = 10;
    bool ignoreSingleLossEnabled = false;
};

/// The NACK generator that keeps only the missing numbers, in an ordered map, and forgets a number once it arrives,
/// times out or runs out of retries. Memory grows with the losses outstanding, at most about the capacity.
///
/// Unlike CNackGenerator, a confirmed far jump backwards restarts it too, and a number that it gave up on counts as
/// received when it comes late.
class NackGenerator : public rova::CLogPrefix, public INackGenerator {
public:
    explicit NackGenerator(const NackGeneratorConfig& config);

    bool AddSeq(uint16_t seq, uint32_t nowMs) override;
    void GetRtxNackSeqs(std::vector<uint16_t>& out, uint32_t nowMs) override;
    int32_t GetSeqRecordTime(uint16_t seq) const override;
    uint32_t GetLastUpdateTime() const override { return m_lastUpdateTime; }
    void SetRtt(uint32_t rttMs) override { m_rtt = rttMs; }
    void SetMaxRetry(uint16_t retries) override { m_config.maxRetry = retries; }
    void SetExpiration(uint32_t ms) override { m_config.expiration = ms; }
    void SetOutOfOrderWait(uint32_t ms) override { m_config.outOfOrderWait = ms; }
    void SetIgnoreSingleLossThresholdMs(uint32_t ms) override { m_config.ignoreSingleLossThresholdMs = ms; }
    void EnableIgnoreSingleLoss(bool enable) override { m_config.ignoreSingleLossEnabled = enable; }
    void Reset() override;
    void ClearUpTo(uint16_t seq) override;
    void MarkRangeReceived(uint16_t first, uint16_t last, uint32_t nowMs) override;
    void GetDropStats(uint32_t& timeouts, uint32_t& retryExceeded) const override;
    uint32_t GetIgnoredSingleLossCount() const override { return m_ignoredSingleLossCount; }
    const std::vector<RetryBucket>& GetRetryHistogram() const override { return m_retryHistogram; }
    void SetLogPrefix(const std::string& prefix) override { rova::CLogPrefix::SetLogPrefix(prefix); }

    /// Missing numbers dropped because the window moved past them.
    uint32_t GetBelowWindowCount() const { return m_belowWindowCount; }
    size_t MissingCount() const { return m_missing.size(); }

private:
    struct MissingRecord {
        uint32_t updateTime = 0; ///< When the loss was found.
        uint32_t lastReqTime = 0;
        uint16_t reqCount = 0;
    };
    using MissingMap = std::map<uint16_t, MissingRecord>;

    /// What a collection does with one missing number.
    enum class Verdict { Wait, Drop, Request };

    bool Track(uint16_t seq, uint32_t nowMs);
    void TrimWindow(uint16_t seq);
    void AddMissing(uint16_t first, uint32_t count, uint32_t nowMs);
    /// Opens the numbers between a late `seq` and the old start of the window.
    void GrowWindowDown(uint16_t seq, uint32_t nowMs);
    Verdict Judge(MissingMap::const_iterator entry, uint32_t nowMs);
    bool IsSingleLoss(uint16_t seq) const;
    void DropClearMark();

    NackGeneratorConfig m_config;
    bool m_initialized = false;
    uint16_t m_lastSequence = 0;
    uint16_t m_windowLow = 0; ///< The oldest number still tracked.
    uint32_t m_rtt = 100;
    uint32_t m_lastUpdateTime = 0;
    uint16_t m_clearUpToSeq = 0;
    bool m_clearUpToValid = false;
    uint32_t m_ignoredSingleLossCount = 0;
    uint32_t m_timeoutCount = 0;
    uint32_t m_retryExceededCount = 0;
    uint32_t m_belowWindowCount = 0;
    MissingMap m_missing; ///< In numeric order.
    detail::CRunConfirmation m_run;
    std::vector<RetryBucket> m_retryHistogram;
};

} // namespace rtx
