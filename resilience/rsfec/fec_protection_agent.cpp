/*
 * Keeps a running picture of the open block from the packets reported to GetR, and answers whether
 * to close it and with how many repair packets. GetR takes one of two paths: an accumulating
 * budget with probing, fixed and dynamic rules, or the residual model with its buckets. Both share
 * the block's size and frame counters, the repair rate window and the statistics. A configuration
 * change first settles the statistics gathered so far, then adjusts the savings. The Consume
 * methods charge packets and so shape later decisions.
 */
#include "resilience/rsfec/fec_protection_agent.h"

#include "resilience/resilience_math.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace rova {
namespace {

constexpr uint32_t kMsPerSecond = 1000;
constexpr int64_t kBitsPerByte = 8;
constexpr double kBytesPerBit = 0.125;
constexpr uint32_t kRateWindowMs = 1000;
constexpr uint32_t kStatsPeriodMs = 30000;
constexpr float kSmoothedKWeight = 0.95f;
/// A budget below this share of the last one empties the buckets' savings.
constexpr double kBudgetDropShare = 0.9;
constexpr double kBudgetMarginShare = 1.2;
constexpr uint32_t kMinBlockForMarker = 3;

/// The residual model's constants.
constexpr float kAvgBucketWeight = 0.819025f;
constexpr float kBucketFactor = 0.0498688f;
constexpr float kProbingBucketShare = 0.1f;
constexpr uint32_t kMaxBucketGapMs = 20000;
constexpr float kOverflowBitsPerRepair = 12800;
constexpr float kMaxOverflowStep = 0.5f;
constexpr float kMaxExtraR = 64;
constexpr float kMinExtraR = -4;
constexpr float kExtraRStepLimit = 4;
constexpr float kExtraRDecay = 0.75f;
constexpr float kProbingDelayFactor = 0.003f;
constexpr uint32_t kMaxRepairsPerSource = 10;
constexpr float kDefaultLoss = 0.05f;
constexpr float kDefaultResidualLoss = 0.0001f;

/// rate x ms, in the unit of rate x seconds.
constexpr int64_t Over(uint32_t rate, uint32_t ms)
{
    return int64_t{rate} * ms / kMsPerSecond;
}

std::string Formatted(double value)
{
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%f", value);
    return text.data();
}

int32_t ClampToR(double value)
{
    return SaturateTo<int32_t>(value);
}

} // namespace

void CFecProtectionAgent::OnFecConfigChange(const FecConfig& config, uint32_t nowMs)
{
    // Judged before the new settings are stored, as the counts were gathered under the old budget
    // and mode.
    UpdateFecBudgetEnoughStat();

    // A reference, not a copy: every comparison with the old settings has to come before m_config
    // is assigned.
    const FecConfig& old = m_config;
    const bool same = config.targetR == old.targetR && config.bandwidthBps == old.bandwidthBps &&
                      config.probeRateBps == old.probeRateBps && config.fecBudgetBps == old.fecBudgetBps &&
                      config.fecToRtpRatio == old.fecToRtpRatio && config.delayBudgetMs == old.delayBudgetMs &&
                      config.max_K == old.max_K && config.protectionMode == old.protectionMode &&
                      config.dynamicFecMode == old.dynamicFecMode;
    if (same)
        return;

    if (config.IsProbing() != old.IsProbing())
        m_accumulativeBudget = 0;
    if (config.probeRateBps != old.probeRateBps)
        RSFEC_LOG(Info, "CFecProtectionAgent::OnFecConfigChange: SetbandwidthProbeRate: " << config.probeRateBps);
    // A fall from 1000000 to 800000 bps cuts positive savings to 0, while a fall to 950000 keeps
    // them. Negative values stay, so a debt is not forgiven here.
    if (config.fecBudgetBps < kBudgetDropShare * old.fecBudgetBps) {
        for (float* saving : {&m_fecBucket, &m_probingBucket, &m_nonFecBucket, &m_avgBucket, &m_extraR})
            *saving = std::min(*saving, 0.0f);
    }

    m_config = config;
    if (!m_config.IsFecOn())
        ClearBudgets();
    else if (m_rateWindowStart == 0)
        m_rateWindowStart = nowMs;

    RSFEC_LOG(Detail, "CFecProtectionAgent::OnFecConfigChange: "
                          << " FecBudget:" << m_config.fecBudgetBps << " FecRatio:" << Formatted(m_config.fecToRtpRatio)
                          << " TargetR:" << m_config.targetR << " MaxK:" << m_config.max_K);
}

void CFecProtectionAgent::ClearBudgets()
{
    m_rateWindowStart = 0;
    m_repairBytes = 0;
    m_accumulativeBudget = 0;
    m_fecRate = 0;
    m_fecBucket = 0;
    m_probingBucket = 0;
    m_nonFecBucket = 0;
    m_avgBucket = 0;
    m_maxKThisPeriod = 0;
    m_maxKLastPeriod = 0;
    ClearBlock(0);
}

void CFecProtectionAgent::ClearBlock(uint32_t nowMs)
{
    m_blockStartTime = nowMs;
    m_blockPackets = 0;
    m_blockFrames = 0;
    m_maxPacketSize = 0;
    m_mediaBytes = 0;
    m_probingBytes = 0;
}

int32_t CFecProtectionAgent::GetR(uint32_t nowMs, uint32_t k, uint32_t packetSize, bool endOfFrame, uint32_t numStreams)
{
    if (!IsFecOn()) {
        if (endOfFrame)
            ClearBlock(nowMs);
        return -1;
    }
    if (m_config.useResidualModel)
        return ResidualModelR(nowMs, k, packetSize, endOfFrame);

    const BlockStep step = TrackPacket(nowMs, k, packetSize, endOfFrame, numStreams);
    std::string reason;
    CloseReason code = kReasonNone;
    int32_t r = 0;
    if (m_config.IsProbing())
        r = ProbingR(step, reason, code);
    else if (IsFixedMode())
        r = FixedR(step, reason, code);
    else
        r = DynamicR(step, reason, code);

    if (r >= 1) {
        RSFEC_LOG(Detail, "CFecProtectionAgent::GetR k="
                              << k << ", R=" << r << ", mBit=" << endOfFrame << ", packetSize=" << step.fecPacketSize
                              << ", timeDiff=" << step.timeDiff << ", fecRate=" << m_fecRate
                              << ", fecBudget=" << m_config.fecBudgetBps << ", probeRate=" << m_config.probeRateBps
                              << ", targetR=" << m_config.targetR << ", maxNumStreams=" << m_maxNumStreams
                              << ", reason:" << reason << ", mode=" << m_config.protectionMode
                              << ", fecRatio=" << Formatted(m_config.fecToRtpRatio));
        // The mode's method may already have cleared the block, so the size comes from the step's
        // copy and not from m_maxPacketSize.
        m_repairBytes += uint64_t{step.fecPacketSize} * static_cast<uint32_t>(r);
    }
    UpdateRateWindow(nowMs);
    if (r > 0)
        UpdateStats(nowMs, k, code);
    return r;
}

void CFecProtectionAgent::TrackSizeAndFrames(uint32_t nowMs, uint32_t packetSize, bool endOfFrame)
{
    m_maxPacketSize = std::max(m_maxPacketSize, packetSize);
    m_mediaBytes += packetSize;
    if (endOfFrame) {
        ++m_blockFrames;
        if (m_lastMarkerTime != 0)
            m_frameInterval = nowMs - m_lastMarkerTime;
        m_lastMarkerTime = nowMs;
    }
}

CFecProtectionAgent::BlockStep CFecProtectionAgent::TrackPacket(uint32_t nowMs, uint32_t k, uint32_t packetSize,
                                                                bool endOfFrame, uint32_t numStreams)
{
    TrackSizeAndFrames(nowMs, packetSize, endOfFrame);
    // The start is 0 after ClearBudgets. Otherwise the block began when the one before it closed,
    // so idle time before its first packet counts into timeDiff and earns budget.
    if (m_blockStartTime == 0)
        m_blockStartTime = nowMs;
    // Source and repair packets together must stay below m_maxN to leave room: with targetR 10 and
    // m_maxN 128, k = 117 has room and k = 118 has none.
    const int64_t targetR = m_config.targetR;
    return {
        .nowMs = nowMs,
        .k = k,
        .endOfFrame = endOfFrame,
        .fecPacketSize = m_maxPacketSize + m_fecHeaderSize + m_rtpHeaderSize,
        .timeDiff = nowMs - m_blockStartTime,
        .room = k < m_config.max_K && targetR + k < m_maxN,
        .tooManyStreams = numStreams != 0 && numStreams >= m_maxNumStreams,
    };
}

// Fills the gap between the probing rate and the bits the block already used. At 2000000 bps, 20
// ms earn 40000 bits; with 3000 bytes used, 16000 bits remain, which is 2 repair packets of 1000
// bytes. Rounding up lets the last packet pass the budget by less than its own size.
int32_t CFecProtectionAgent::ProbingR(const BlockStep& step, std::string& reason, CloseReason& code)
{
    const bool inTime = step.timeDiff < m_config.delayBudgetMs;
    if (!step.endOfFrame && step.room && inTime && !step.tooManyStreams)
        return 0;

    int32_t r = -1;
    if (step.fecPacketSize == 0) {
        // Nothing to size repair packets by.
    } else if (!m_externalBudget) {
        const int64_t budget = Over(m_config.probeRateBps, step.timeDiff) + m_accumulativeBudget;
        const auto used = static_cast<int64_t>((m_probingBytes + m_mediaBytes) * kBitsPerByte);
        if (budget > used) {
            r = ClampToR(std::ceil(static_cast<double>(budget - used) / step.fecPacketSize * kBytesPerBit));
            const int64_t ceilingRate = int64_t{m_maxProbeFecRate} + m_config.fecBudgetBps;
            // Skipped while the ceiling is below one bit, as at timeDiff 0, where it would cut r
            // to 0 and block the use of earlier savings. With 2000000 bps and no FEC budget, 20 ms
            // allow at most 5 packets of 1000 bytes.
            if (ceilingRate * step.timeDiff >= kMsPerSecond) {
                const double ceilingBits = static_cast<double>(ceilingRate * step.timeDiff / kMsPerSecond);
                r = std::min(r, ClampToR(std::round(ceilingBits / (step.fecPacketSize * kBitsPerByte))));
            }
        }
    } else if (const uint32_t available = m_externalBudget(); available > 0) {
        r = ClampToR(std::ceil(static_cast<double>(available) / step.fecPacketSize * kBytesPerBit));
    }

    // Matters at a frame end or with too many streams: while there is room and time, a count below
    // targetR keeps the block open to earn more.
    if (r < m_config.targetR && step.room && inTime)
        return 0;

    // Has to come before ClearBlock, which zeroes the media and probing bytes charged here.
    UpdateAccumulativeBudget(step.timeDiff, r, step.fecPacketSize);
    ClearBlock(step.nowMs);
    reason = "FecFill -> " + std::to_string(m_config.probeRateBps);
    code = !inTime ? kReasonFillDelay : step.room ? kReasonFillRoom : kReasonFillFull;
    return r;
}

// Neither time nor frame ends close a block here, only its size and its number of streams.
int32_t CFecProtectionAgent::FixedR(const BlockStep& step, std::string& reason, CloseReason& code)
{
    if (step.room && !step.tooManyStreams)
        return 0;
    ClearBlock(step.nowMs);
    reason = "Static FEC";
    code = kReasonStatic;
    return m_config.targetR;
}

int64_t CFecProtectionAgent::AdditionalRepairBits() const
{
    return (int64_t{m_rtpHeaderSize} + m_fecHeaderSize) * m_additionalRepairNum * kBitsPerByte;
}

// Works out what the budget affords, then decides whether the block may close with it. At 1000000
// bps, 40 ms earn 40000 bits, enough for 4 packets of 1200 bytes; if the cap is 3, r is 3.
int32_t CFecProtectionAgent::DynamicR(const BlockStep& step, std::string& reason, CloseReason& code)
{
    // Rounded up, so that a small block can still get a repair packet: 10 source packets at a
    // ratio of 0.25 give 3.
    const int32_t ratioCap = ClampToR(std::ceil(step.k * m_config.fecToRtpRatio));
    const int32_t cap = m_config.dynamicFecMode == DYNAMIC_FEC_MODE_AFTER_RTX ? ratioCap : m_config.targetR;

    int32_t r = 0;
    if (cap > 0 && m_config.targetR > 0) {
        int64_t budget = Over(m_config.fecBudgetBps, step.timeDiff) + m_accumulativeBudget;
        // These header bits are set aside first, because UpdateAccumulativeBudget charges them
        // when the block closes.
        if (m_additionalRepairNum != 0)
            budget = std::max<int64_t>(budget - AdditionalRepairBits(), 0);
        const int64_t affordable = budget / (int64_t{std::max(step.fecPacketSize, 1U)} * kBitsPerByte);
        r = static_cast<int32_t>(std::clamp<int64_t>(affordable, INT32_MIN, cap));
    }

    if (step.room && !step.tooManyStreams) {
        // With room left, a frame end closes the block early only if the budget covers the whole
        // cap. Blocks of one or two packets wait for more.
        if (step.endOfFrame && step.k >= kMinBlockForMarker && r == cap) {
            reason = "mBit and Room in interval";
            code = kReasonMarkerRoom;
        } else {
            // At a frame end the next one is expected a whole interval later, so that wait is
            // counted now: 30 ms gone and a 33 ms interval make 63, which closes a block with a 50
            // ms delay budget.
            const uint32_t waited = step.timeDiff + (step.endOfFrame ? m_frameInterval : 0);
            if (waited < m_config.delayBudgetMs)
                return 0;
            reason = "MaxDelay > " + std::to_string(m_config.delayBudgetMs);
            code = r == cap ? kReasonDelayEnough : r > 0 ? kReasonDelayPartial : kReasonNone;
        }
    } else {
        // A full block keeps to both limits, whichever of them was the cap above.
        r = std::min({m_config.targetR, ratioCap, r});
        reason = "k >= " + std::to_string(m_config.max_K);
        code = r >= 1 ? kReasonFull : kReasonNone;
    }

    // With r = 0 the start time stays, so budget goes on building up for the same packets.
    if (r > 0)
        ClearBlock(step.nowMs);
    UpdateAccumulativeBudget(step.timeDiff, r, step.fecPacketSize);
    return r;
}

// Settles a block's earnings and spending. After 40 ms at 1000000 bps and 3 packets of 1200 bytes,
// 40000 - 28800 leaves 11200 bits. What carries over is capped, at 50000 bits for the default 50
// ms, so a quiet stretch cannot pay for a large burst.
void CFecProtectionAgent::UpdateAccumulativeBudget(uint32_t timeDiff, int32_t r, uint32_t fecPacketSize)
{
    const int64_t repairBits = AdditionalRepairBits() + int64_t{std::max(r, 0)} * fecPacketSize * kBitsPerByte;
    int64_t gain = 0;
    int64_t cap = 0;
    int64_t spending = 0;
    if (!m_config.IsProbing()) {
        // Without repair packets the block goes on with the same start time, and crediting it now
        // would count that time twice.
        if (r < 1)
            return;
        gain = Over(m_config.fecBudgetBps, timeDiff);
        cap = Over(m_config.fecBudgetBps, m_maxAccumulativeBudgetInMs);
        spending = repairBits;
    } else {
        gain = Over(m_config.probeRateBps, timeDiff);
        cap = Over(m_config.probeRateBps, m_maxAccumulativeBudgetInMs);
        spending = static_cast<int64_t>((m_probingBytes + m_mediaBytes) * kBitsPerByte) + (r > 0 ? repairBits : 0);
    }

    m_accumulativeBudget += gain;
    // Overspending ends at 0 and is not carried on as a debt.
    if (spending != 0 && spending < m_accumulativeBudget)
        m_accumulativeBudget = std::min(m_accumulativeBudget - spending, cap);
    else if (m_accumulativeBudget <= spending)
        m_accumulativeBudget = 0;
}

void CFecProtectionAgent::UpdateRateWindow(uint32_t nowMs)
{
    if (m_rateWindowStart == 0)
        m_rateWindowStart = nowMs;
    const uint32_t elapsed = nowMs - m_rateWindowStart;
    if (elapsed < kRateWindowMs)
        return;
    // Divided before multiplying, so the rate is a multiple of 1000 bps unless it is capped:
    // 125000 bytes in 1000 ms give 1000000.
    m_fecRate =
        static_cast<uint32_t>(std::min<uint64_t>(m_repairBytes * kBitsPerByte / elapsed * kMsPerSecond, UINT32_MAX));
    m_repairBytes = 0;
    m_rateWindowStart = nowMs;
}

void CFecProtectionAgent::UpdateStats(uint32_t nowMs, uint32_t k, CloseReason code)
{
    m_stats.fecRate = m_fecRate;
    if (IsFixedMode()) {
        m_stats.max_K = k;
        m_stats.avg_K = k;
        return;
    }

    switch (code) {
    case kReasonFillFull:
    case kReasonFillDelay:
    case kReasonFull:
    case kReasonDelayPartial: ++m_notEnoughCount; break;
    case kReasonFillRoom:
    case kReasonMarkerRoom:
    case kReasonDelayEnough: ++m_enoughCount; break;
    default: break;
    }

    // The reported maximum covers this period and the one before, so it does not collapse when a
    // period ends.
    if (nowMs - m_periodStart > kStatsPeriodMs) {
        m_maxKLastPeriod = m_maxKThisPeriod;
        m_maxKThisPeriod = 0;
        m_periodStart = nowMs;
    }
    m_maxKThisPeriod = std::max(m_maxKThisPeriod, k);
    m_stats.max_K = std::max(m_maxKThisPeriod, m_maxKLastPeriod);
    const auto kValue = static_cast<float>(k);
    // The first block sets the average outright; later ones weigh a twentieth, so 20 followed by a
    // block of 40 gives 21.
    m_smoothedK = m_smoothedK == 0 ? kValue : kSmoothedKWeight * m_smoothedK + (1 - kSmoothedKWeight) * kValue;
    m_stats.avg_K = SaturateTo<uint32_t>(m_smoothedK);
}

void CFecProtectionAgent::UpdateFecBudgetEnoughStat()
{
    if (IsFixedMode() || (m_enoughCount == 0 && m_notEnoughCount == 0))
        return;
    const uint32_t en = m_enoughCount;
    const uint32_t ne = m_notEnoughCount;
    const double budget = m_config.fecBudgetBps;
    const double rate = m_fecRate;
    // The quarter is a whole number: 4 shortages against 20 successes pass, as 4 < 5, but with
    // fewer than 4 successes this state cannot be reached.
    if (budget > kBudgetMarginShare * rate && ne < en / 4)
        m_stats.state = FEC_BUDGET_SURPLUS;
    else if (rate > kBudgetMarginShare * budget && !m_config.IsProbing() && en < ne / 4)
        m_stats.state = FEC_BUDGET_FAR_SHORT;
    else if (en < ne)
        m_stats.state = FEC_BUDGET_SHORT;
    else if (rate < budget || m_config.IsProbing() || ne == 0)
        m_stats.state = FEC_BUDGET_ENOUGH;
    else
        m_stats.state = FEC_BUDGET_SHORT;

    RSFEC_LOG(Debug, "CFecProtectionAgent::UpdateFecBudgetEnoughStat state="
                         << m_stats.state << ", fecRate=" << m_fecRate << ", fecBudget=" << m_config.fecBudgetBps
                         << ", NotEnoughCount=" << ne << ", EnoughCount=" << en);
    m_enoughCount = 0;
    m_notEnoughCount = 0;
}

// Charges the FEC bucket only for the share that LossModelR did not add for probing. At a
// proportion of 0.4, a 1000-byte packet takes 8000 bits from the probing bucket and 4800 from the
// FEC bucket.
void CFecProtectionAgent::ConsumeFecBudget(uint32_t bytes)
{
    const float bits = static_cast<float>(bytes) * kBitsPerByte;
    m_probingBucket -= bits;
    m_fecBucket -= (1 - m_probingProportion) * bits;
}

void CFecProtectionAgent::ConsumeProbingBudget(uint32_t bytes)
{
    if (!m_config.IsProbing())
        return;
    const float bits = static_cast<float>(bytes) * kBitsPerByte;
    // The byte count serves ProbingR, the buckets serve the residual model.
    m_probingBytes += bytes;
    m_probingBucket -= bits;
    m_nonFecBucket -= bits;
}

namespace {

/// Stores a setting that differs from the one held, and tells whether it did.
bool Change(uint32_t& setting, uint32_t value)
{
    if (setting == value)
        return false;
    setting = value;
    return true;
}

} // namespace

void CFecProtectionAgent::SetAdditionalRepairNum(uint32_t count)
{
    if (Change(m_additionalRepairNum, count))
        RSFEC_LOG(Detail, "CFecProtectionAgent::SetAdditionalRepairNum: " << count);
}

void CFecProtectionAgent::SetFecHeaderSizeInByte(uint32_t bytes)
{
    if (Change(m_fecHeaderSize, bytes))
        RSFEC_LOG(Detail, "CFecProtectionAgent::SetFecHeaderSizeInByte: " << bytes);
}

void CFecProtectionAgent::SetMaxAccumulativeBudgetInMs(uint32_t ms)
{
    if (Change(m_maxAccumulativeBudgetInMs, ms))
        RSFEC_LOG(Info, "CFecProtectionAgent::SetMaxAccumulativeBudgetInMs: " << ms);
}

void CFecProtectionAgent::SetMaxProbeFecRate(uint32_t bps)
{
    if (Change(m_maxProbeFecRate, bps))
        RSFEC_LOG(Info, "CFecProtectionAgent::SetMaxProbeFecRate: " << bps);
}

void CFecProtectionAgent::SetRtpHeaderSizeInByte(uint32_t bytes)
{
    if (Change(m_rtpHeaderSize, bytes))
        RSFEC_LOG(Info, "CFecProtectionAgent::SetRtpHeaderSizeInByte: " << bytes);
}

// The residual model.

int32_t CFecProtectionAgent::ResidualModelR(uint32_t nowMs, uint32_t k, uint32_t packetSize, bool endOfFrame)
{
    if (m_blockPackets == 0)
        m_residualBlockStart = nowMs;
    ++m_blockPackets;
    // Has to run before the closing test, which reads the probing bucket, and before
    // UpdateExtraRepairs, which uses up the overflow.
    UpdateBuckets(nowMs, packetSize);
    TrackSizeAndFrames(nowMs, packetSize, endOfFrame);

    if (!ShouldCloseResidualBlock(nowMs, k, endOfFrame))
        return 0;
    UpdateExtraRepairs();

    const uint32_t fecPacketSize = m_maxPacketSize + m_fecHeaderSize + m_rtpHeaderSize;
    const int32_t r = LossModelR(fecPacketSize, k);
    if (r > 0)
        m_repairBytes += uint64_t{fecPacketSize} * static_cast<uint32_t>(r);
    UpdateRateWindow(nowMs);
    if (r > 0) {
        ClearBlock(nowMs);
        UpdateStats(nowMs, k, kReasonFull);
    }
    return r;
}

// Refills the buckets for the time since the last packet and charges this one. Take empty buckets,
// 1000000 bps of bandwidth with 200000 for FEC, 10 ms and 1250 bytes: the non-FEC bucket gets 8000
// - 10000 bits, its debt of 2000 moves to the FEC bucket, and the 2000 earned there bring that
// back to 0.
void CFecProtectionAgent::UpdateBuckets(uint32_t nowMs, uint32_t packetSize)
{
    if (m_lastBucketTime != 0) {
        uint32_t dt = nowMs - m_lastBucketTime;
        // A long pause earns nothing. A tick that went slightly back wraps to a huge gap and ends
        // up here too.
        if (dt > kMaxBucketGapMs)
            dt = 0;
        const auto seconds = static_cast<float>(dt) / kMsPerSecond;
        const auto bandwidth = static_cast<float>(m_config.bandwidthBps);
        const auto fecBudget = static_cast<float>(m_config.fecBudgetBps);
        const float packetBits = static_cast<float>(packetSize) * kBitsPerByte;

        m_probingBucket = std::min(m_probingBucket + bandwidth * seconds, bandwidth * kProbingBucketShare) - packetBits;
        const float nonFecRate = bandwidth - fecBudget;
        m_nonFecBucket = std::min(m_nonFecBucket + nonFecRate * seconds, nonFecRate) - packetBits;
        if (m_nonFecBucket < 0) {
            m_fecBucket += m_nonFecBucket;
            m_nonFecBucket = 0;
        }
        m_fecBucket += fecBudget * seconds;
        if (m_fecBucket > fecBudget) {
            // What the cap cuts off is remembered, and UpdateExtraRepairs turns it into extra
            // repair packets.
            m_overflow += m_fecBucket - fecBudget;
            m_fecBucket = fecBudget;
        }
        m_fecBucket = std::max(m_fecBucket, -fecBudget);
    }
    m_lastBucketTime = nowMs;
}

bool CFecProtectionAgent::ShouldCloseResidualBlock(uint32_t nowMs, uint32_t k, bool endOfFrame) const
{
    const int64_t targetR = m_config.targetR;
    const bool full = k >= m_config.max_K || targetR + k >= m_maxN;
    if (IsFixedMode())
        return full;
    // Outside probing a single packet does not close a block, even when it ends a frame.
    if (m_blockPackets <= 1 && !m_config.IsProbing())
        return false;
    // The factor amounts to three times the FEC bits of one delay budget: 100 ms at 200000 bps
    // earn 20000 bits, and the threshold is 60000.
    const float probingThreshold =
        static_cast<float>(m_config.delayBudgetMs) * kProbingDelayFactor * static_cast<float>(m_config.fecBudgetBps);
    // Besides a full block, four things close it: probing savings above the threshold, a next
    // frame that would end too late (2 frames at 33 ms count as 99 ms), media that fills what the
    // bandwidth carries in the delay budget, or the delay budget running out.
    return full || (m_config.IsProbing() && probingThreshold < m_probingBucket) ||
           (endOfFrame && (uint64_t{m_blockFrames} + 1) * m_frameInterval >= m_config.delayBudgetMs) ||
           (m_config.bandwidthBps != 0 &&
            uint64_t{m_config.bandwidthBps} * m_config.delayBudgetMs <= m_mediaBytes * kBitsPerByte * kMsPerSecond) ||
           nowMs - m_residualBlockStart > m_config.delayBudgetMs;
}

void CFecProtectionAgent::UpdateExtraRepairs()
{
    if (m_config.fecBudgetBps == 0) {
        m_overflow = 0;
        m_extraR = 0;
        m_avgBucket = 0;
        return;
    }
    // Grows slowly and falls fast: an overflow of 3200 bits adds 0.25 and none adds more than 0.5,
    // while a debt takes off 1 at values up to 4 and a quarter above that, so 8 falls to 6 and
    // then to 4.5.
    if (m_overflow > 0)
        m_extraR = std::min(m_extraR + std::min(m_overflow / kOverflowBitsPerRepair, kMaxOverflowStep), kMaxExtraR);
    else if (m_fecBucket < 0)
        m_extraR = m_extraR <= kExtraRStepLimit ? std::max(m_extraR - 1, kMinExtraR) : m_extraR * kExtraRDecay;
    m_overflow = 0;
    const auto fecBudget = static_cast<float>(m_config.fecBudgetBps);
    m_avgBucket = (1 - kAvgBucketWeight) * m_fecBucket + kAvgBucketWeight * m_avgBucket;
    m_avgBucket = std::clamp(m_avgBucket, m_fecBucket - fecBudget, m_fecBucket + fecBudget);
}

// Starts from the count that the loss calls for, shifts it by savings and extra repairs, bounds it
// by the code length, and may raise it to fill spare probing bandwidth.
int32_t CFecProtectionAgent::LossModelR(uint32_t fecPacketSize, uint32_t k)
{
    const bool probing = m_config.IsProbing();
    if (IsFixedMode() && !probing)
        return m_config.targetR;

    const float p = m_config.smoothedLoss > 0 ? m_config.smoothedLoss : kDefaultLoss;
    const float pPost = m_config.targetResidualLoss > 0 ? m_config.targetResidualLoss : kDefaultResidualLoss;
    float kDep = IsFixedMode() ? static_cast<float>(m_config.targetR) : RepairCountForSources(k, p, pPost);
    // Equal rates would divide by zero. Otherwise the FEC share of a full block is the limit:
    // 200000 of 1000000 bps and max_K 40 allow 200000 x 40 / 800000 = 10.
    if (m_config.bandwidthBps != m_config.fecBudgetBps) {
        const double share = static_cast<double>(m_config.fecBudgetBps) * m_config.max_K /
                             (static_cast<double>(m_config.bandwidthBps) - static_cast<double>(m_config.fecBudgetBps));
        kDep = std::min(kDep, static_cast<float>(share));
    }

    const float packetBits = static_cast<float>(std::max(fecPacketSize, 1U)) * kBitsPerByte;
    const float budget = m_avgBucket * kBucketFactor / packetBits + m_extraR;
    // With m_maxN 128, k = 5 allows 50 repair packets but k = 40 only 88, as both kinds must fit
    // the code together.
    const auto maxR = static_cast<float>(std::min<int64_t>(int64_t{kMaxRepairsPerSource} * k, int64_t{m_maxN} - k));
    float actual = std::min(maxR, std::floor(kDep + budget));
    // Reset for each count, or ConsumeFecBudget would go on using an earlier block's share.
    m_probingProportion = 0;

    const float external = m_externalBudget ? static_cast<float>(m_externalBudget()) : 0;
    if (probing && actual < maxR) {
        // A negative count would push the proportion above 1. Raising 3 packets to 5 gives 0.4.
        actual = std::max(actual, 0.0f);
        const float available = m_externalBudget ? external : m_probingBucket;
        const float probeR = std::min(maxR, std::floor(available / packetBits));
        if (actual < probeR) {
            m_probingProportion = (probeR - actual) / probeR;
            actual = probeR;
        }
    }

    RSFEC_LOG(Debug, "p: " << p << ", p_post: " << pPost << ", kDep: " << kDep << ", k: " << k
                           << ", max k: " << m_config.max_K << ", budget: " << budget << ", actual: " << actual
                           << ", probing proportion: " << m_probingProportion << ", fec bucket: " << m_fecBucket
                           << ", non fec bucket: " << m_nonFecBucket << ", avail for probing: "
                           << m_probingBucket / packetBits << ", (with external th): " << external / packetBits
                           << ", extraR: " << m_extraR << ", avgbucket: " << m_avgBucket);

    if (actual >= 1)
        return k < m_maxN ? SaturateTo<int32_t>(actual) : -1;
    // A full block for which the model wants at least one packet gets one, even when a debt has
    // pushed the count below 1.
    return k >= m_config.max_K && kDep >= 1 ? 1 : 0;
}

} // namespace rova
