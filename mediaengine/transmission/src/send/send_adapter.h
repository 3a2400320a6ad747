#pragma once

#include "base/object_key.h"
#include "send/pacing_context.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace qrtp {

class CFrameUnit;

/// What a send adapter decides for a frame.
enum FrameDecision : uint8_t {
    /// Priority 15 or more.
    FRAME_NOT_ADAPTABLE = 0,
    FRAME_SEND = 1,
    FRAME_DROP = 2,
};

/// Priorities 0 (the base layer, the most important) to kPriorityCount - 1 are adaptable.
inline constexpr uint8_t kPriorityCount = 15;

using PriorityShares = std::array<uint32_t, kPriorityCount>;
using PriorityPresence = std::array<bool, kPriorityCount>;

/// Told the smoothed cumulative shares of bytes by priority, in percent.
class IQseSendBpsStatSink {
public:
    virtual int32_t OnPriorityShares(const PriorityShares& shares, const PriorityPresence& present) = 0;
    virtual ~IQseSendBpsStatSink() = default;
};

/// Counts the bytes of each priority over windows of 500 ms of capture time and reports the smoothed share of bytes
/// that each priority and all more important ones carry. One thread at a time.
class CSendBpsStat {
public:
    static constexpr uint32_t kWindowMs = 500;

    explicit CSendBpsStat(IQseSendBpsStatSink* sink = nullptr) : m_sink(sink) {}

    void Update(uint32_t captureTickMs, uint32_t bytes, uint8_t priority);
    const PriorityShares& Shares() const { return m_shares; }

private:
    PriorityShares m_counts{};
    PriorityShares m_shares{};
    uint32_t m_windowStartMs = 0; ///< 0 until the first window begins.
    IQseSendBpsStatSink* m_sink;
};

/// The send controller's gate for whole frames: before a frame enters the smooth-send buffer, the adapter lets it go
/// or drops it. Thread-safe.
class CSendAdapter : public CObjectKey {
public:
    using CObjectKey::CObjectKey;
    virtual ~CSendAdapter() = default;

    virtual void UpdateBandwidth(uint32_t bytesPerSecond) = 0;
    virtual void SetMaxDelay(uint32_t delayMs) = 0;
    /// -1 keeps the bandwidth.
    virtual void ResetLevelThresholds(int32_t bytesPerSecond) = 0;
    virtual void EnableDropP0(uint8_t enable) = 0;
    virtual FrameDecision AdaptFrameData(CFrameUnit& frame) = 0;
};

/// Screen share keeps every frame.
class CASSendAdapter final : public CSendAdapter {
public:
    explicit CASSendAdapter(std::string_view tag) : CSendAdapter("CASSendAdapter", tag) {}

    void UpdateBandwidth(uint32_t /*bytesPerSecond*/) override {}
    void SetMaxDelay(uint32_t /*delayMs*/) override {}
    void ResetLevelThresholds(int32_t /*bytesPerSecond*/) override {}
    void EnableDropP0(uint8_t /*enable*/) override {}
    FrameDecision AdaptFrameData(CFrameUnit& /*frame*/) override { return FRAME_SEND; }
};

/// Gates video frames against a virtual send buffer that fills with every frame let through and drains at the stream's
/// bandwidth. Each priority meets its own threshold, lower for less important layers and rebuilt from the share of
/// bytes that each priority carries, so the highest layers go first and the base layer last. Bandwidths in bytes per
/// second, delays in ms.
class CVideoSendAdapter final : public CSendAdapter, public IQseSendBpsStatSink {
public:
    static constexpr uint32_t kDefaultBandwidth = 320000;
    static constexpr uint32_t kDefaultDelayMs = 800;
    /// Below this lowest drop priority nothing has been dropped.
    static constexpr uint8_t kNoDrop = kPriorityCount;

    /// `context` may be null; then no burst tolerance applies.
    CVideoSendAdapter(std::string_view tag, std::shared_ptr<IPacingContext> context);

    void UpdateBandwidth(uint32_t bytesPerSecond) override;
    void SetMaxDelay(uint32_t delayMs) override;
    void ResetLevelThresholds(int32_t bytesPerSecond) override;
    void EnableDropP0(uint8_t enable) override;
    FrameDecision AdaptFrameData(CFrameUnit& frame) override;
    int32_t OnPriorityShares(const PriorityShares& shares, const PriorityPresence& present) override;

    /// The percent of the buffer reserved above each priority.
    static PriorityShares ComputeLevelShares(const PriorityShares& shares, const PriorityPresence& present);

    uint32_t GetVirtualBufferLen() const;
    uint32_t GetLevelThreshold(uint8_t priority) const;
    uint32_t GetEffectiveDelayMs() const;
    int64_t GetOccupancy() const;

private:
    void AdjustVirtualBufferLen();
    /// The bytes drained since the last frame, from the microsecond clock.
    uint32_t Drain();
    bool ToleratesBurst() const;
    FrameDecision Decide(uint8_t priority, int64_t occupancy, uint32_t length);

    mutable std::recursive_mutex m_lock; ///< Guards everything below.
    uint32_t m_bandwidth = 0;
    int64_t m_lPreOcc = 0;
    uint32_t m_lastTickUs = 0;
    PriorityShares m_LevelThresHold{};
    uint8_t m_bEnableDropP0 = 0;
    uint8_t m_iLastDropPriority = kNoDrop;
    CSendBpsStat m_stat{this};
    uint32_t m_configuredDelayMs = kDefaultDelayMs;
    uint32_t m_nVirtual_buffer_len = kDefaultDelayMs;
    const std::shared_ptr<IPacingContext> m_context;
};

} // namespace qrtp
