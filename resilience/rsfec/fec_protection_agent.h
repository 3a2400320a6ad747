#pragma once

#include "resilience/fec_config.h"
#include "resilience/feedback.h"
#include "resilience/log.h"

#include <cstdint>
#include <functional>
#include <string>

namespace rova {

/// Decides, packet by packet, when the recovery encoder closes its source block and how many repair packets it makes
/// for it. The FEC bit budget accumulates between blocks; the controller's delay budget, largest block and repair
/// count are honoured; spare probing bandwidth is filled with extra repair packets. With `useResidualModel` the
/// count comes from a loss model and three bit buckets instead.
///
/// Lives inside its encoder, which serialises every call; times are millisecond ticks, rates bits per second.
class CFecProtectionAgent : public CLogPrefix {
public:
    /// Bits that may be sent at once, from the paced sender; replaces the agent's own probing budget.
    using BudgetCallback = std::function<uint32_t()>;

    /// Largest code length n.
    static constexpr uint8_t kMaxN = 128;
    /// SSRCs of one block at which the block closes.
    static constexpr uint8_t kMaxNumStreams = 32;

    void OnFecConfigChange(const FecConfig& config, uint32_t nowMs);

    /// After each packet was added to the block: k packets are in it now, the last of `packetSize` bytes, from
    /// `numStreams` SSRCs. Gives the repair packets that close the block, 0 to keep collecting, or a negative number to
    /// close it unprotected.
    int32_t GetR(uint32_t nowMs, uint32_t k, uint32_t packetSize, bool endOfFrame, uint32_t numStreams);

    /// Charges a repair packet that was handed out.
    void ConsumeFecBudget(uint32_t bytes);
    /// Charges a FEC or retransmission packet that was sent; counts only while probing.
    void ConsumeProbingBudget(uint32_t bytes);

    void SetAdditionalRepairNum(uint32_t count);
    void SetFecHeaderSizeInByte(uint32_t bytes);
    void SetMaxAccumulativeBudgetInMs(uint32_t ms);
    void SetMaxProbeFecRate(uint32_t bps);
    void SetRtpHeaderSizeInByte(uint32_t bytes);
    void SetExternalBudgetCallback(BudgetCallback callback) { m_externalBudget = std::move(callback); }

    const FecConfig& GetConfig() const { return m_config; }
    const FecEncoderStats& GetStats() const { return m_stats; }
    bool IsFecOn() const { return m_config.IsFecOn(); }
    uint8_t GetMaxN() const { return m_maxN; }

private:
    /// Why a block closed; the encoder statistics count some as the budget having been enough and some as not.
    enum CloseReason : uint8_t {
        kReasonNone = 0,
        kReasonStatic = 1,
        kReasonFillRoom = 2,
        kReasonFillFull = 3,
        kReasonFillDelay = 4,
        kReasonFull = 5,
        kReasonMarkerRoom = 6,
        kReasonDelayPartial = 7,
        kReasonDelayEnough = 8,
    };

    /// What one packet tells about the block.
    struct BlockStep {
        uint32_t nowMs;
        uint32_t k;
        bool endOfFrame;
        uint32_t fecPacketSize;
        uint32_t timeDiff;
        bool room;
        bool tooManyStreams;
    };

    bool IsFixedMode() const { return m_config.protectionMode == PROTECTION_MODE_FIXED; }
    BlockStep TrackPacket(uint32_t nowMs, uint32_t k, uint32_t packetSize, bool endOfFrame, uint32_t numStreams);
    void TrackSizeAndFrames(uint32_t nowMs, uint32_t packetSize, bool endOfFrame);
    void ClearBlock(uint32_t nowMs);
    int32_t ProbingR(const BlockStep& step, std::string& reason, CloseReason& code);
    int32_t FixedR(const BlockStep& step, std::string& reason, CloseReason& code);
    int32_t DynamicR(const BlockStep& step, std::string& reason, CloseReason& code);
    void UpdateAccumulativeBudget(uint32_t timeDiff, int32_t r, uint32_t fecPacketSize);
    void UpdateRateWindow(uint32_t nowMs);
    void UpdateStats(uint32_t nowMs, uint32_t k, CloseReason code);
    void UpdateFecBudgetEnoughStat();
    void ClearBudgets();
    /// Bits of the repair packets' headers that a split packet adds.
    int64_t AdditionalRepairBits() const;

    int32_t ResidualModelR(uint32_t nowMs, uint32_t k, uint32_t packetSize, bool endOfFrame);
    void UpdateBuckets(uint32_t nowMs, uint32_t packetSize);
    bool ShouldCloseResidualBlock(uint32_t nowMs, uint32_t k, bool endOfFrame) const;
    void UpdateExtraRepairs();
    int32_t LossModelR(uint32_t fecPacketSize, uint32_t k);

    FecConfig m_config;

    uint32_t m_blockStartTime = 0;
    uint32_t m_rateWindowStart = 0;
    uint64_t m_repairBytes = 0;
    uint32_t m_maxPacketSize = 0;
    uint64_t m_mediaBytes = 0;
    uint64_t m_probingBytes = 0;

    uint32_t m_fecHeaderSize = 0;
    uint32_t m_rtpHeaderSize = 0;
    uint32_t m_additionalRepairNum = 0;
    uint32_t m_maxProbeFecRate = 2000000;
    uint32_t m_fecRate = 0;
    uint32_t m_maxAccumulativeBudgetInMs = 50;
    /// Bits.
    int64_t m_accumulativeBudget = 0;

    FecEncoderStats m_stats;
    uint32_t m_enoughCount = 0;
    uint32_t m_notEnoughCount = 0;

    uint32_t m_lastMarkerTime = 0;
    uint32_t m_frameInterval = 0;
    uint8_t m_blockPackets = 0;
    uint8_t m_blockFrames = 0;
    uint32_t m_residualBlockStart = 0;
    uint32_t m_lastBucketTime = 0;

    float m_probingProportion = 0;
    /// Bits.
    float m_fecBucket = 0;
    float m_probingBucket = 0;
    float m_nonFecBucket = 0;
    float m_overflow = 0;
    /// Repair packets added to, or taken from, the model's count.
    float m_extraR = 0;
    float m_avgBucket = 0;

    BudgetCallback m_externalBudget;
    uint8_t m_maxN = kMaxN;
    uint8_t m_maxNumStreams = kMaxNumStreams;

    uint32_t m_maxKThisPeriod = 0;
    uint32_t m_maxKLastPeriod = 0;
    uint32_t m_periodStart = 0;
    float m_smoothedK = 0;
};

} // namespace rova
