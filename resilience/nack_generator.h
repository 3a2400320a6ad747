#pragma once

#include "resilience/log.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rtx {

/// One range of the retry histogram: requests from `low` to `high`.
struct RetryBucket {
    int16_t low = 0;
    int16_t high = 0;
    uint32_t count = 0;

    bool operator==(const RetryBucket&) const = default;
};

/// Watches the sequence numbers of one received stream and says which missing numbers to request by NACK: a loss
/// is first requested after an out-of-order wait, then at most once per round trip, and given up after the retry
/// limit or the expiration time. An isolated loss may be left out. Times are millisecond ticks passed in; the
/// owner serialises every call.
class INackGenerator {
public:
    virtual ~INackGenerator() = default;

    /// Records an arriving number. True when it needs no further handling: a copy of a received number, or one
    /// that ClearUpTo cleared.
    virtual bool AddSeq(uint16_t seq, uint32_t nowMs) = 0;
    /// The numbers to request now, oldest first; `out` loses what it held.
    virtual void GetRtxNackSeqs(std::vector<uint16_t>& out, uint32_t nowMs) = 0;
    /// The time recorded for `seq`, -1 without a record.
    virtual int32_t GetSeqRecordTime(uint16_t seq) const = 0;
    /// When AddSeq was last called.
    virtual uint32_t GetLastUpdateTime() const = 0;
    virtual void SetRtt(uint32_t rttMs) = 0;
    virtual void SetMaxRetry(uint16_t retries) = 0;
    virtual void SetExpiration(uint32_t ms) = 0;
    virtual void SetOutOfOrderWait(uint32_t ms) = 0;
    virtual void SetIgnoreSingleLossThresholdMs(uint32_t ms) = 0;
    virtual void EnableIgnoreSingleLoss(bool enable) = 0;
    /// Forgets every number; the settings, the counters and the ClearUpTo mark stay.
    virtual void Reset() = 0;
    /// Requests nothing older than `seq`, and takes a late packet older than it as handled.
    virtual void ClearUpTo(uint16_t seq) = 0;
    /// Takes the numbers from `first` to `last` as received, for example because FEC covers them.
    virtual void MarkRangeReceived(uint16_t first, uint16_t last, uint32_t nowMs) = 0;
    virtual void GetDropStats(uint32_t& timeouts, uint32_t& retryExceeded) const = 0;
    virtual uint32_t GetIgnoredSingleLossCount() const = 0;
    virtual const std::vector<RetryBucket>& GetRetryHistogram() const = 0;
    virtual void SetLogPrefix(const std::string& prefix) = 0;
};

namespace detail {

/// The twelve retry ranges, from -1 up, all empty.
std::vector<RetryBucket> MakeRetryHistogram();

/// Confirms a number far from the stream's: only the third of consecutive numbers that begins at it counts.
class CRunConfirmation {
public:
    /// Notes `seq`; true when it completes a run.
    bool Confirm(uint16_t seq);

private:
    static constexpr uint16_t kRunLength = 2;

    uint16_t m_runCount = 0;
    uint16_t m_runLastSeq = 0;
};

} // namespace detail

/// The NACK generator that keeps a fixed ring of records, one per number in its window. Allocates only when it is
/// made: recording a packet costs constant work plus one record per number that it skipped.
class CNackGenerator : public rova::CLogPrefix, public INackGenerator {
public:
    static constexpr uint16_t kDefaultCapacity = 1024;

    /// A capacity of 0 is kDefaultCapacity. A stream silent for `idleResetMs` starts afresh.
    CNackGenerator(uint16_t capacity, uint32_t idleResetMs);

    bool AddSeq(uint16_t seq, uint32_t nowMs) override;
    void GetRtxNackSeqs(std::vector<uint16_t>& out, uint32_t nowMs) override;
    int32_t GetSeqRecordTime(uint16_t seq) const override;
    uint32_t GetLastUpdateTime() const override { return m_lastUpdateTime; }
    void SetRtt(uint32_t rttMs) override { m_rtt = rttMs; }
    void SetMaxRetry(uint16_t retries) override { m_maxRetry = retries; }
    void SetExpiration(uint32_t ms) override { m_expiration = ms; }
    void SetOutOfOrderWait(uint32_t ms) override { m_outOfOrderWait = ms; }
    void SetIgnoreSingleLossThresholdMs(uint32_t ms) override { m_ignoreSingleLossThresholdMs = ms; }
    void EnableIgnoreSingleLoss(bool enable) override { m_ignoreSingleLossEnabled = enable; }
    void Reset() override;
    void ClearUpTo(uint16_t seq) override;
    void MarkRangeReceived(uint16_t first, uint16_t last, uint32_t nowMs) override;
    void GetDropStats(uint32_t& timeouts, uint32_t& retryExceeded) const override;
    uint32_t GetIgnoredSingleLossCount() const override { return m_ignoredSingleLossCount; }
    const std::vector<RetryBucket>& GetRetryHistogram() const override { return m_retryHistogram; }
    void SetLogPrefix(const std::string& prefix) override { rova::CLogPrefix::SetLogPrefix(prefix); }

private:
    enum SeqState : uint32_t { kEmpty = 0, kReceived = 1, kMissing = 2 };
    enum RequestState : uint32_t { kNoRecord = 0, kNeverRequested = 1, kRequested = 2 };

    struct SeqRecord {
        uint32_t state = kEmpty;
        uint32_t reqState = kNoRecord;
        uint32_t updateTime = 0; ///< Arrival of a received number, detection of a missing one.
        uint32_t lastReqTime = 0;
        uint16_t reqCount = 0;
        uint16_t seq = 0;
    };

    uint32_t WindowLength() const;
    uint32_t Advance(uint32_t index, uint32_t steps) const { return (index + steps) % m_capacity; }
    uint32_t Retreat(uint32_t index, uint32_t steps) const { return (index + m_capacity - steps) % m_capacity; }
    /// The first number of the window.
    uint16_t TailSeq() const { return static_cast<uint16_t>(m_lastSequence - WindowLength() + 1); }
    bool IsInWindow(uint32_t index) const;

    bool AddForward(uint16_t seq, uint32_t nowMs);
    bool AddBackward(uint16_t seq, uint32_t nowMs);
    bool MarkSeqRecvd(uint16_t seq, uint32_t index, uint32_t nowMs);
    /// Marks numbers from `seq` on missing, at ring indexes from `from` up to, not including, `to`.
    void MarkMissing(uint16_t seq, uint32_t from, uint32_t to, uint32_t nowMs);
    /// Whether a missing record is an isolated loss to be left out; drops it if so.
    bool IgnoreSingleLoss(SeqRecord& record, uint32_t index, uint32_t nowMs);
    /// Counts a record given up on; true when it is settled.
    bool GiveUp(const SeqRecord& record, uint32_t nowMs);

    bool m_initialized = false;
    uint16_t m_capacity;
    uint16_t m_lastSequence = 0;
    uint16_t m_clearUpToSeq = 0;
    bool m_clearUpToValid = false;
    uint16_t m_head = 0; ///< The record of m_lastSequence.
    uint16_t m_tail = 0; ///< The oldest record still looked at.
    uint16_t m_maxRetry = 10;
    uint32_t m_rtt = 100;
    uint32_t m_expiration = 500;
    uint32_t m_outOfOrderWait = 10;
    uint32_t m_lastUpdateTime = 0;
    std::vector<SeqRecord> m_seqList;
    uint32_t m_timeoutCount = 0;
    uint32_t m_retryExceededCount = 0;
    uint32_t m_idleResetMs;
    uint32_t m_ignoreSingleLossThresholdMs = 200;
    uint32_t m_ignoredSingleLossCount = 0;
    bool m_ignoreSingleLossEnabled = false;
    detail::CRunConfirmation m_run;
    std::vector<RetryBucket> m_retryHistogram;
};

} // namespace rtx
