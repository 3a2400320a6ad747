#pragma once

#include "base/object_key.h"
#include "base/rtp_timer.h"
#include "packet/rtp_packet_ptr.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

namespace qrtp {

class CRTPSessionContext;

/// Receives what leaves a reorder buffer. Every call comes under the buffer's mutex, on the receive thread or on the
/// buffer's timer thread.
class CRTPRecoverSink {
public:
    /// A packet leaves the buffer. The sink may take it out of the handle; what is left goes back to its pool.
    virtual void OnRecoveredPacket(RTPPacketPtr& packet) = 0;
    /// A run ended: no packet came for more than CRTPRecover::kIdleEndMs.
    virtual void OnFlush(uint32_t nowMs) = 0;
    /// A repaired packet arrived: its distance in numbers from the newest one held, and its change of transit time.
    virtual void OnOutOfOrderReport(uint16_t sequenceGap, uint32_t transitDifferenceMs, bool recovered,
                                    bool retransmitted) = 0;
    /// How long the packet that is about to come waited in the buffer.
    virtual void OnOutOfOrderValue(uint32_t waitMs) = 0;

protected:
    ~CRTPRecoverSink() = default;
};

/// Puts a video stream's received packets back in order of sequence number. A packet in order leaves at once; one
/// behind a gap waits until the gap fills, until it has waited the longest wait, or until the wait that the measured
/// jitter and gaps call for has passed and enough newer packets are held. A timer on the shared worker thread
/// releases what is due every 500 ms and ends a run after 3 s without a packet.
///
/// Thread-safe: one recursive mutex guards all state and is held over every call into the sink. Hold the buffer by
/// `std::shared_ptr`; its timer holds it weakly. Call Stop before the sink goes.
class CRTPRecover : public IRTPTimerCallback, public std::enable_shared_from_this<CRTPRecover>, public CObjectKey {
public:
    static constexpr uint32_t kTimerIntervalMs = 500;
    static constexpr uint32_t kMinWaitMs = 20;
    static constexpr uint32_t kMaxWaitMs = 1000;
    /// The longest wait while the sender retransmits for a long time and the session allows for it.
    static constexpr uint32_t kLongDelayMaxWaitMs = 3000;
    static constexpr uint32_t kIdleEndMs = 3000;
    /// A deliver tick this far ahead or less still counts as ahead; one further off has wrapped by.
    static constexpr uint32_t kEarlyWindowMs = 3000;
    static constexpr uint16_t kBaseOutOfOrderGap = 10;
    /// A repaired packet this many numbers or more behind the expected one, or ahead of the newest, is dropped.
    static constexpr int16_t kRecoveredDropDistance = 257;
    static constexpr uint32_t kStatsWindowMs = 30000;
    /// A gap set from the FEC parameters falls back to the base gap after this long without a new setting.
    static constexpr uint32_t kGapSettingLifetimeMs = 25000;

    /// `name` is the stream's tag. A null sink is traced; the buffer is still made. The context says, when the
    /// long-delay flag changes, whether a long-delay sender may be waited for kLongDelayMaxWaitMs.
    CRTPRecover(std::shared_ptr<const CRTPSessionContext> context, std::string_view name, CRTPRecoverSink* sink);
    CRTPRecover(const CRTPRecover&) = delete;
    CRTPRecover& operator=(const CRTPRecover&) = delete;
    ~CRTPRecover() override;

    /// Takes the packet out of `packet` when the buffer or the sink keeps it. A null, duplicate or dropped packet
    /// stays with the caller. `captureTickMs` is 0 when unknown.
    void SortRTPPacket(RTPPacketPtr& packet, uint32_t captureTickMs, bool recovered, bool retransmitted);
    void OnTimer() override;

    /// At least kBaseOutOfOrderGap.
    void setMaxOutOfOrderGap(uint16_t gap);
    void SetLongDelay(bool longDelay);
    /// Returns every held packet to its pool; the expected number and the statistics stay.
    void Clear();
    /// Nothing reaches the sink afterwards. The timer is stopped without waiting.
    void Stop();

    /// The mutex that is held over every call into the sink, for a sink whose own state the timer's calls reach.
    std::recursive_mutex& Mutex() const { return m_mutex; }

private:
    struct RecoverEntry {
        uint32_t deliverTickMs = 0;
        uint32_t arrivalTickMs = 0;
        uint32_t giveUpTickMs = 0;
        uint16_t sequence = 0;
        RTPPacketPtr packet;
    };
    struct Delivery {
        RTPPacketPtr packet;
        uint16_t sequence = 0;
        uint32_t waitMs = 0;
    };

    bool AcceptRepaired(uint16_t sequence, uint16_t last, bool recovered) const;
    void TrackSequenceGap(uint16_t sequence, uint16_t gap, uint16_t last, bool recovered, bool retransmitted);
    void StartRun(uint16_t sequence);
    uint32_t TrackJitter(uint16_t sequence, uint32_t nowMs, uint32_t captureTickMs, bool recovered, bool retransmitted);
    void Deliver(RTPPacketPtr& packet);
    void Insert(RTPPacketPtr& packet, uint16_t sequence, uint32_t nowMs, bool recovered, bool retransmitted);
    void SetWaitTicks(RecoverEntry& entry, uint32_t nowMs) const;
    void DeliverReadyPackets();
    bool GetNextDeliverPacket(Delivery& delivery);
    void RotateWindows(uint32_t nowMs);

    uint16_t GetMaxOutOfOrderGap() const;
    uint32_t GetMaxGapMs() const;

    const std::shared_ptr<const CRTPSessionContext> m_context;

    mutable std::recursive_mutex m_mutex; ///< Guards everything below.
    CRTPRecoverSink* m_sink;
    uint32_t m_maxWaitMs = kMaxWaitMs;
    bool m_started = false;
    uint16_t m_expectedSequence = 0;
    uint32_t m_previousTransitMs = 0;
    uint32_t m_jitterMs = 0;
    std::list<RecoverEntry> m_list;  ///< Oldest first.
    uint32_t m_lastPacketTickMs = 0; ///< 0: none since the last run ended.
    uint32_t m_windowStartTickMs;
    std::shared_ptr<CRTPTimer> m_timer;
    uint16_t m_maxOutOfOrderGap = kBaseOutOfOrderGap;
    uint32_t m_lastMaxGapMs = kMinWaitMs;
    uint32_t m_curMaxGapMs = kMinWaitMs;
    uint16_t m_lastMaxGap = kBaseOutOfOrderGap;
    uint16_t m_curMaxGap = kBaseOutOfOrderGap;
    uint32_t m_gapSettingTickMs = 0;
    bool m_longDelay = false;
};

} // namespace qrtp
