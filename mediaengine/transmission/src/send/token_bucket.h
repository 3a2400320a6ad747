#pragma once

#include "base/object_key.h"
#include "send/sending_status.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qrtp {

/// Meters bytes out at a fixed rate. Spending also charges the parent, so a stream, its session and its QoS group share
/// one limit: a child never offers more than its parent can give. Tokens are worked out from the time elapsed, on the
/// library's millisecond clock, whenever the bucket is asked; nothing runs in between.
///
/// Thread-safe. Each bucket has its own lock, and an operation that reaches the parent takes the parent's lock while
/// it holds its own, so locks are taken child first, up the chain.
class CTokenBucket : public CObjectKey {
public:
    /// What a caller that does not borrow passes as the threshold.
    static constexpr int32_t kNoBorrowThreshold = 20;
    static constexpr uint16_t kDefaultMinBurstBytes = 1200;
    /// The tokens at construction and after a reset.
    static constexpr uint32_t kInitialBurstMs = 20;
    /// What spending keeps at most, and what a query gives after the elapsed time overflowed.
    static constexpr uint32_t kMaxBurstMs = 40;
    /// What the parent's burst is measured over.
    static constexpr uint32_t kParentBurstMs = 30;

    explicit CTokenBucket(uint32_t rateBytesPerSecond);

    /// The tokens that may be spent now, at most what the parent has. With `borrow`, a bucket holding less than
    /// `thresholdBytes` lends the parent's amount. Negative while the bucket is in debt.
    int32_t QueryAvailableTokensInByte(bool borrow, int32_t thresholdBytes);
    /// Spends here and in every ancestor, and keeps at most kMaxBurstMs of tokens. Always 0.
    int32_t ConsumeTokens(uint32_t bytes);
    /// Trims the tokens to kInitialBurstMs of rate and clears a debt, here and in every ancestor.
    void ResetTokens();
    /// Credits what the old rate earned, without the kMaxBurstMs cap.
    void SetRateInBytePerSec(uint32_t rateBytesPerSecond);
    uint32_t GetRateInBytePerSec() const;

    /// The tokens of that many ms at the discounted rate, at least the minimum burst.
    uint32_t GetBurstSizeInByte(uint32_t durationMs) const;
    void SetMinBurstSizeInByte(uint16_t bytes);

    /// A multiplier of the rate, 1 at first; it may exceed 1. Its owners set it without the lock.
    void SetRateDiscount(float discount) { m_rateDiscount.store(discount, std::memory_order_relaxed); }
    float GetRateDiscount() const { return m_rateDiscount.load(std::memory_order_relaxed); }

    std::shared_ptr<CTokenBucket> GetParentBucket() const;
    void SetParentBucket(std::shared_ptr<CTokenBucket> parent);
    /// The parent's QueryAvailableTokensInByte, never below 0; 0 without a parent.
    int32_t QueryParentAvailableTokensInByte(bool borrow, int32_t thresholdBytes);
    /// The parent's burst for kParentBurstMs; 0 without a parent.
    uint32_t GetParentBurstSizeInByte() const;
    /// Spends in the parent only. Always 0.
    int32_t ConsumeParentTokens(uint32_t bytes);

    /// The bytes that `rateBytesPerSecond` gives in `durationMs`.
    static int64_t GetBytesInTime(uint32_t rateBytesPerSecond, uint32_t durationMs);

    /// The QoS group's bucket carries the one that counts (see CSendingStatus); the bucket itself never touches it.
    CSendingStatus& SendingStatus() { return m_sendingStatus; }

private:
    /// The rate after the discount, in bytes per second.
    uint32_t EffectiveRate() const;
    /// The tokens that the effective rate gives in `durationMs`.
    int64_t TokensIn(int64_t durationMs) const;
    /// The tokens earned since the last update. An amount beyond a 32-bit count restarts the bucket with kMaxBurstMs.
    int64_t GenerateTokens(uint32_t nowMs);
    /// The operations above at one reading of the clock, which the whole chain shares.
    int32_t QueryAt(bool borrow, int32_t thresholdBytes, uint32_t nowMs);
    void ConsumeAt(uint32_t bytes, uint32_t nowMs);

    uint32_t m_rateInBytePerSec;
    int32_t m_accumulativeTokensInByte;
    /// Guards everything below except the discount, and the two fields above.
    mutable std::recursive_mutex m_lock;
    std::shared_ptr<CTokenBucket> m_parent;
    uint16_t m_minBurstSizeInByte = kDefaultMinBurstBytes;
    /// Up to when tokens have been credited, in ms.
    uint32_t m_lastUpdateMs;
    uint32_t m_lastQueryMs;
    CSendingStatus m_sendingStatus;
    std::atomic<float> m_rateDiscount{1.0F};
};

} // namespace qrtp
