#pragma once

#include "base/object_key.h"
#include "base/packet_meta_info.h"
#include "base/rtp_time_calculator.h"
#include "packet/rtp_packet_ptr.h"
#include "qrtp/network_status.h"
#include "qrtp/resilience.h"
#include "recovery/recovery_session.h"
#include "resilience/encoder_fec_control.h"
#include "resilience/fec_config.h"
#include "resilience/feedback.h"
#include "resilience/rsfec/rs_recovery_encoder.h"
#include "util/message_block.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qrtp {

/// The sending side of a session's Reed-Solomon FEC. Every media packet that a stream sends while FEC is on is fed to
/// the recovery encoder; each repair packet that the encoder makes becomes an RTP packet of the manager's own FEC
/// stream (its SSRC, sequence numbers and payload type) and waits in a queue until the session's paced sender or send
/// path takes it. The manager also holds the FEC control, which turns the session's level type, the peer's FEC
/// feedback and the network status into the encoder's protection.
///
/// Thread-safe. Media come on the sending thread, the queue is drained on the paced-send thread or the sending caller,
/// control calls come from the "rtcp" thread and the QoS callbacks. Locks, in the order they are taken: the control's,
/// the encoder's own (it also covers the encoder's configuration calls from the control threads), then the queue mutex.
/// The output callback and the statistics path run under none of them.
class CRovaEncoderManager : public rova::IMediaConfigSink,
                            public rova::IFecConfigSink,
                            public std::enable_shared_from_this<CRovaEncoderManager>,
                            public CObjectKey,
                            private rova::IFecControlHost {
public:
    /// Sends one stamped FEC packet; gives the bytes sent, 0 when nothing was. Called under no lock of the manager.
    using OutputCallback = std::function<int32_t(RTPPacketPtr& packet, CRTPPacketMetaInfo& meta)>;

    /// The largest repair packet that the encoder makes.
    static constexpr uint16_t kMaxFecPacketSize = 1504;
    /// The queue keeps so many FEC packets; the oldest go first.
    static constexpr size_t kMaxQueuedPackets = 1024;
    /// How much unspent protection budget the agent may save up.
    static constexpr uint32_t kMaxAccumulativeBudgetMs = 250;
    /// RemoveExpiredFecPackets drops packets that waited longer.
    static constexpr uint32_t kFecPacketLifetimeMs = 100;
    /// The encoder gets this share of the FEC budget that the controller grants.
    static constexpr double kEncoderBudgetShare = 0.9;

    CRovaEncoderManager(const std::weak_ptr<IRecoverySession>& session, const FECInfo& fecInfo, uint32_t clockRate,
                        OutputCallback output);
    ~CRovaEncoderManager() override;

    CRovaEncoderManager(const CRovaEncoderManager&) = delete;
    CRovaEncoderManager& operator=(const CRovaEncoderManager&) = delete;

    // Control, which the variant of the newer resilience interface replaces.
    virtual void UpdateFecLevelType(int32_t levelType);
    /// False for a report that is not about this manager's FEC stream.
    virtual bool UpdateFecFeedback(uint32_t fecSsrc, const rova::FecFeedbackReport& report);
    virtual void UpdateFecEncoderStats(const rova::FecEncoderStats& stats, uint32_t nowMs);

    /// A bandwidth decision of the QoS library; `flag` is the decision's own flag.
    void UpdateNetworkStatus(const NetworkStatus& status, uint8_t flag);
    /// The FEC part of the total rate, 0 to 1; 1 or more changes nothing.
    void SetMaxFecOverheadRatio(double overhead);
    void SetDynamicFecMode(uint32_t mode);
    /// The session used its DisableResilience switch; a changed DRED recommendation then waits for the hold time.
    void SetDredStartTime(uint32_t nowMs);

    // The controller's answers.
    void OnMediaConfigChange(const rova::MediaConfig& config, uint32_t nowMs) override;
    /// Gives the encoder 0.9 of the FEC budget.
    void OnFecConfigChange(const rova::FecConfig& config, uint32_t nowMs) override;

    /// Protects one sent media packet; only the first block of a chain counts. Gives the encoder's answer, or true
    /// with nothing done while the FEC switch is off. `priority` is only traced.
    bool AddMediaPacket(uint32_t csi, uint32_t ssrc, uint16_t seq, const CCmMessageBlock& packet, bool marker,
                        uint8_t priority);

    /// Takes the oldest queued FEC packet and stamps it; `packet` is empty when there is none.
    void GetFecPacket(RTPPacketPtr& packet, CRTPPacketMetaInfo& meta);
    /// Sends the oldest queued FEC packet through the output callback; gives what that gave, 0 when none was queued.
    int32_t SendNextFecPacket();
    /// Sends one more copy of the FEC packet handed out last, with a new sequence number; 0 before the first.
    int32_t GenerateProbingFecPacket();
    /// Takes back the sequence number just stamped, on a stream transport only: the peer sees no gap there.
    void RevertFecSequenceNumber();
    uint32_t GetFecPacketCount() const;
    /// The payload of the oldest queued FEC packet and the session's FEC packet overhead; 0 when none is queued.
    int32_t GetNextFecPacketSize() const;
    /// The same for the FEC packet handed out last; 0 before the first.
    int32_t GetLastFecPacketSize() const;
    /// Drops the queue, but keeps the rest of the block being sent while the controller wants FEC.
    void ClearAllFecPackets();
    /// Drops the open blocks, the queue and the copy of the packet handed out last: nothing made so far leaves.
    void DiscardAll();
    /// Drops every source packet of the SSRC that the encoder holds for blocks still open (the paced sender dropped
    /// their frames).
    void RemoveSourcePackets(uint32_t ssrc);
    /// Drops queued packets that waited longer than kFecPacketLifetimeMs.
    void RemoveExpiredFecPackets();

    /// What the paced-send buffers may send now, in bytes; the encoder fills it with repair packets when probing.
    void SetPacedByteBudget(uint32_t bytes) { m_pacedByteBudget.store(bytes, std::memory_order_relaxed); }
    /// Charges the encoder's probing allowance for a retransmission sent while probing.
    void ConsumeProbingBudget(uint32_t bytes);
    void EnableFec(bool enable) { m_fecEnabled.store(enable, std::memory_order_relaxed); }
    bool IsFecEnabled() const { return m_fecEnabled.load(std::memory_order_relaxed); }
    /// A new registration of FEC for sending.
    void UpdateFecInfo(const FECInfo& fecInfo, uint32_t clockRate);

    uint32_t GetFecSSRC() const { return m_fecSsrc; }
    int32_t GetFecLevelType() const { return m_levelType.load(std::memory_order_relaxed); }
    /// FEC bytes per media byte, as the controller decided last.
    double GetFecToRtpRatio() const;
    double GetMaxFecToRtpRatio() const { return m_control.GetMaxFecToRtpRatio(); }
    /// The most that probing may spend on FEC, in bits per second, for the RS recovery encoder.
    void SetMaxProbeFecRate(uint32_t bitsPerSecond) { m_encoder->SetMaxProbeFecRate(bitsPerSecond); }
    /// The FEC budget that the controller grants, in bytes per second.
    uint32_t GetFecBudgetBytes() const;
    /// rova::FEC_EFFECT_NOT_TAKING without a controller.
    int32_t IsFecTakingEffect() { return m_control.IsFecTakingEffect(); }
    uint8_t GetDredRecommendation() const { return m_control.GetDredRecommendation(); }
    void SetDredRecommendation(uint8_t recommendation) { m_control.SetDredRecommendation(recommendation); }

protected:
    void StoreFecLevelType(int32_t levelType) { m_levelType.store(levelType, std::memory_order_relaxed); }
    std::weak_ptr<IRecoverySession> m_session;

private:
    struct QueuedFec {
        uint16_t sourceBlock = 0;
        uint32_t enqueuedMs = 0;
        RTPPacketPtr packet;
    };

    // rova::IFecControlHost
    std::optional<rova::FecSessionSettings> GetSessionSettings() override;
    int32_t NotifyDREDRecommendation(bool recommended) override;
    void SetMaxCachedSrcInMs(uint32_t ms) override;
    bool IsTraceOn(rova::LogLevel level) const override;
    void Trace(rova::LogLevel level, const rova::CLogStream& line, bool keyed) override;

    void OnRepairPacket(const uint8_t* bytes, uint64_t length);
    /// Under the queue mutex: the FEC stream's header fields on `packet`, and the meta record.
    void StampLocked(CRTPPacket& packet, CRTPPacketMetaInfo& meta, uint32_t nowMs);
    uint32_t FecPacketOverhead() const;
    uint32_t RateBudgetBits() const;

    const uint32_t m_fecSsrc;
    const OutputCallback m_output;
    std::atomic<int32_t> m_levelType{rova::FEC_LEVEL_NO_FEC};
    std::atomic<uint32_t> m_lastMediaCsi{0};
    std::atomic<uint32_t> m_pacedByteBudget{0};
    std::atomic<bool> m_fecEnabled{true};
    std::atomic<uint32_t> m_addCount{0};
    std::atomic<uint32_t> m_clockRate; ///< Of the FEC stream, in Hz.

    mutable std::mutex m_configMutex;
    rova::MediaConfig m_mediaConfig; ///< Guarded by m_configMutex.
    rova::FecConfig m_fecConfig;     ///< Guarded by m_configMutex.

    mutable std::mutex m_queueMutex;
    FECInfo m_fecInfo;              ///< Guarded by m_queueMutex.
    std::deque<QueuedFec> m_queue;  ///< Guarded by m_queueMutex; oldest first.
    uint16_t m_lastSourceBlock = 0; ///< Guarded by m_queueMutex.
    /// Guarded by m_queueMutex: the FEC packet handed out last, before it was stamped.
    RTPPacketPtr m_lastPacket;
    uint16_t m_fecSeq; ///< Guarded by m_queueMutex; the last one stamped.
    CRTPTimeCalculator m_rtpClock;

    std::unique_ptr<rova::CRovaRSRecoveryEncoder> m_encoder;
    rova::CEncoderFecControl m_control;
};

/// What the session of the newer resilience interface takes from its FEC encoder manager, for its bandwidth
/// controller. Called on the threads that drive the manager's control.
class IRovaFreshAPIFecCtrlSink {
public:
    virtual ~IRovaFreshAPIFecCtrlSink() = default;
    virtual void OnFecEncoderStats(const rova::FecEncoderStats& stats) = 0;
    /// 0 when the controller took the report; -1 when the session has none.
    virtual int32_t OnFecFeedback(const rova::FecFeedbackReport& report) = 0;
};

/// The FEC encoder manager of sessions on the newer resilience interface. The packet path is the same, but no FEC
/// controller runs here: the session's bandwidth controller gets the encoder statistics and the peer's FEC feedback,
/// and its decisions come back through OnFecConfigChange and EnableFec.
class CRovaEncoderManagerFreshAPI : public CRovaEncoderManager {
public:
    CRovaEncoderManagerFreshAPI(const std::weak_ptr<IRecoverySession>& session, const FECInfo& fecInfo,
                                uint32_t clockRate, OutputCallback output);
    ~CRovaEncoderManagerFreshAPI() override;

    /// Only recorded.
    void UpdateFecLevelType(int32_t levelType) override;
    /// False without a sink, or when the sink's controller refuses the report.
    bool UpdateFecFeedback(uint32_t fecSsrc, const rova::FecFeedbackReport& report) override;
    void UpdateFecEncoderStats(const rova::FecEncoderStats& stats, uint32_t nowMs) override;

    /// Kept as long as the manager, which may outlive its session in the context; set once, right after
    /// construction, before the manager is shared.
    void SetFecCtrlSink(std::shared_ptr<IRovaFreshAPIFecCtrlSink> sink) { m_sink = std::move(sink); }

private:
    std::shared_ptr<IRovaFreshAPIFecCtrlSink> m_sink;
    std::atomic<uint32_t> m_wrongSsrcCount{0};
};

} // namespace qrtp
