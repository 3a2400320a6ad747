/*
 * Turns elapsed time into a byte balance that may go negative. A query adds the tokens earned
 * since m_lastUpdateMs to the stored balance without storing the sum; ConsumeAt and
 * SetRateInBytePerSec store it and move m_lastUpdateMs forward together. Queries and spending
 * climb the parent chain with one clock reading, each bucket working out its own balance. The
 * locks are recursive because the methods call one another while holding them.
 */
#include "send/token_bucket.h"

#include "base/trace.h"
#include "util/clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qrtp {
namespace {

constexpr double kMsPerSecondF = 1000.0;

int32_t SaturateToInt32(int64_t value)
{
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

/// Truncates toward zero, and keeps what lies beyond the range of int64 at its edge.
int64_t TruncateToInt64(double value)
{
    // 2^63 is exact as a double while the largest int64_t is not, so the comparison must include
    // equality: casting 2^63 itself would be undefined.
    constexpr double kLimit = 9.2233720368547748e18; // 2^63
    if (std::isnan(value))
        return 0;
    if (value >= kLimit)
        return std::numeric_limits<int64_t>::max();
    if (value <= -kLimit)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

} // namespace

CTokenBucket::CTokenBucket(uint32_t rateBytesPerSecond)
    : CObjectKey("CTokenBucket"),
      m_rateInBytePerSec(rateBytesPerSecond),
      m_accumulativeTokensInByte(SaturateToInt32(GetBytesInTime(rateBytesPerSecond, kInitialBurstMs))),
      m_lastUpdateMs(NowMs()),
      m_lastQueryMs(m_lastUpdateMs)
{}

int64_t CTokenBucket::GetBytesInTime(uint32_t rateBytesPerSecond, uint32_t durationMs)
{
    // 125000 bytes per second over 20 ms is 125 * 20 = 2500 bytes.
    return TruncateToInt64(rateBytesPerSecond / kMsPerSecondF * durationMs);
}

uint32_t CTokenBucket::EffectiveRate() const
{
    // In single precision, as the rate has always been scaled; 2^31 - 1 becomes 2^31 here. A product beyond 32 bits
    // is the largest rate, not what its low bits happen to be: the largest rates would otherwise send nothing.
    const float discounted = static_cast<float>(m_rateInBytePerSec) * GetRateDiscount();
    return static_cast<uint32_t>(std::clamp<int64_t>(TruncateToInt64(discounted), 0, UINT32_MAX));
}

int64_t CTokenBucket::TokensIn(int64_t durationMs) const
{
    return TruncateToInt64(EffectiveRate() / kMsPerSecondF * static_cast<double>(durationMs));
}

int64_t CTokenBucket::GenerateTokens(uint32_t nowMs)
{
    // The unsigned difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms.
    // A negative result means that the reading lies before the last update; the bucket then counts
    // from there and earns nothing.
    int32_t elapsedMs = static_cast<int32_t>(nowMs - m_lastUpdateMs);
    if (elapsedMs < 0) {
        m_lastUpdateMs = nowMs;
        elapsedMs = 0;
    }
    // Only the time of the query is noted. Moving m_lastUpdateMs here would lose the tokens, since
    // a query does not store them.
    m_lastQueryMs = nowMs;

    // At 125000000 bytes per second the count passes 2^31 - 1 after about 17.2 seconds without an
    // update.
    const int64_t generated = TokensIn(elapsedMs);
    if (generated <= std::numeric_limits<int32_t>::max())
        return generated;
    QRTP_INFO("QueryAvailableTokensInByte, overflowed newGeneratedToken = "
              << generated << ", diff = " << elapsedMs << ", m_rateInBytePerSec = " << m_rateInBytePerSec
              << ", m_rateDiscount = " << GetRateDiscount());
    m_lastUpdateMs = nowMs;
    m_accumulativeTokensInByte = 0;
    return TokensIn(kMaxBurstMs);
}

int32_t CTokenBucket::QueryAvailableTokensInByte(bool borrow, int32_t thresholdBytes)
{
    return QueryAt(borrow, thresholdBytes, NowMs());
}

int32_t CTokenBucket::QueryAt(bool borrow, int32_t thresholdBytes, uint32_t nowMs)
{
    const std::scoped_lock lock(m_lock);
    const int64_t generated = GenerateTokens(nowMs);
    int32_t available = SaturateToInt32(m_accumulativeTokensInByte + generated);
    if (!m_parent)
        return available;

    const int32_t parentAvailable = m_parent->QueryAt(borrow, thresholdBytes, nowMs);
    // With 500 tokens here, 3000 in the parent and a threshold of 1200, borrowing gives 3000 and
    // not borrowing gives 500. If the parent has 300, both give 300.
    if (available > parentAvailable || (borrow && available < thresholdBytes))
        available = parentAvailable;
    return available;
}

int32_t CTokenBucket::ConsumeTokens(uint32_t bytes)
{
    ConsumeAt(bytes, NowMs());
    return 0;
}

void CTokenBucket::ConsumeAt(uint32_t bytes, uint32_t nowMs)
{
    const std::scoped_lock lock(m_lock);
    // This already holds the parent's limit, so a child is pulled down to its parent's level.
    const int64_t available =
        std::min<int64_t>(QueryAt(false, kNoBorrowThreshold, nowMs), GetBurstSizeInByte(kMaxBurstMs));
    // QueryAt has just set m_lastQueryMs, so the time already counted in the balance is not
    // credited again.
    m_lastUpdateMs = m_lastQueryMs;
    // The amount is not checked against the balance. At 100000 bytes per second the cap is 4000
    // bytes: from 5000 available, spending 1500 leaves 2500, and spending 6000 leaves a debt of
    // 2000.
    m_accumulativeTokensInByte = SaturateToInt32(available - bytes);
    if (m_parent)
        m_parent->ConsumeAt(bytes, nowMs);
}

void CTokenBucket::ResetTokens()
{
    const std::scoped_lock lock(m_lock);
    const int64_t cap = TokensIn(kInitialBurstMs);
    if (cap < m_accumulativeTokensInByte)
        m_accumulativeTokensInByte = SaturateToInt32(cap);
    QRTP_INFO("ResetTokens, burstInTimeMS = " << kInitialBurstMs
                                              << ", m_accumulativeTokensInByte = " << m_accumulativeTokensInByte);
    m_accumulativeTokensInByte = std::max(m_accumulativeTokensInByte, 0);
    if (m_parent)
        m_parent->ResetTokens();
}

void CTokenBucket::SetRateInBytePerSec(uint32_t rateBytesPerSecond)
{
    const std::scoped_lock lock(m_lock);
    if (rateBytesPerSecond == m_rateInBytePerSec)
        return;
    // Must come before the new rate is stored, or the time already elapsed would be credited at
    // the new rate. The result is also held to the parent's limit.
    const int32_t available = QueryAvailableTokensInByte(false, kNoBorrowThreshold);
    m_rateInBytePerSec = rateBytesPerSecond;
    m_lastUpdateMs = m_lastQueryMs;
    m_accumulativeTokensInByte = available;
}

uint32_t CTokenBucket::GetRateInBytePerSec() const
{
    const std::scoped_lock lock(m_lock);
    return m_rateInBytePerSec;
}

uint32_t CTokenBucket::GetBurstSizeInByte(uint32_t durationMs) const
{
    const std::scoped_lock lock(m_lock);
    const auto burst = static_cast<uint32_t>(std::clamp<int64_t>(TokensIn(durationMs), 0, UINT32_MAX));
    // At 10000 bytes per second, 40 ms give only 400 bytes, so the default minimum of 1200
    // applies.
    return std::max<uint32_t>(burst, m_minBurstSizeInByte);
}

void CTokenBucket::SetMinBurstSizeInByte(uint16_t bytes)
{
    const std::scoped_lock lock(m_lock);
    m_minBurstSizeInByte = bytes;
}

std::shared_ptr<CTokenBucket> CTokenBucket::GetParentBucket() const
{
    const std::scoped_lock lock(m_lock);
    return m_parent;
}

void CTokenBucket::SetParentBucket(std::shared_ptr<CTokenBucket> parent)
{
    const std::scoped_lock lock(m_lock);
    m_parent = std::move(parent);
}

int32_t CTokenBucket::QueryParentAvailableTokensInByte(bool borrow, int32_t thresholdBytes)
{
    const std::scoped_lock lock(m_lock);
    // A parent in debt reads as 0 here, whereas QueryAvailableTokensInByte passes the negative
    // amount on.
    return m_parent ? std::max(m_parent->QueryAvailableTokensInByte(borrow, thresholdBytes), 0) : 0;
}

uint32_t CTokenBucket::GetParentBurstSizeInByte() const
{
    const std::scoped_lock lock(m_lock);
    return m_parent ? m_parent->GetBurstSizeInByte(kParentBurstMs) : 0;
}

int32_t CTokenBucket::ConsumeParentTokens(uint32_t bytes)
{
    const std::scoped_lock lock(m_lock);
    if (m_parent)
        m_parent->ConsumeTokens(bytes);
    return 0;
}

} // namespace qrtp
