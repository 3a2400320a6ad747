#pragma once

#include "base/object_key.h"
#include "base/packet_meta_info.h"
#include "base/rtp_time_calculator.h"
#include "qrtp/network_status.h"
#include "qrtp/resilience.h"
#include "qrtp/rtp_packet.h"
#include "recovery/recovery_session.h"
#include "resilience/rtx_ctrl.h"
#include "resilience/rtx_sender.h"
#include "resilience/sequence.h"
#include "send/token_bucket.h"
#include "util/message_block.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

namespace qrtp {

/// The sending side of a session's retransmission. It keeps every media packet that the session sends (and FEC
/// packets, when those may be repaired too), answers the peer's NACKs with retransmissions, fills idle capacity with
/// copies when the session probes, and sizes the bandwidth that retransmission may take from the network status.
/// A retransmission is an RTP packet of the manager's own SSRC whose payload is the whole original packet; built
/// ones wait in a queue that the session's send path drains.
///
/// Thread-safe: the send paths, the "rtcp" thread and configuration calls all come in. The sender mutex guards the
/// sender, the control, the sender report and the token bucket; the queue mutex guards the queue and the RTX
/// stream's identity, and is taken after the sender mutex, never before it.
class CRTXEncoderManager : public std::enable_shared_from_this<CRTXEncoderManager>, public CObjectKey {
public:
    /// Sends one finished retransmission; gives the bytes sent, 0 when nothing was.
    using OutputCallback = std::function<int32_t(CRTPPacket& packet, CRTPPacketMetaInfo& meta)>;

    static constexpr Result kRtxHistoryRefused = 0x1060048;
    /// The queue keeps so many retransmissions at most; the oldest go first.
    static constexpr size_t kMaxQueuedPackets = 4096;
    /// GetNextRtxPacketSize adds this for the RTX header.
    static constexpr int32_t kRtxHeaderBytes = 24;

    CRTXEncoderManager(const std::weak_ptr<IRecoverySession>& session, const RTXInfo& rtxInfo, uint32_t clockRate,
                       OutputCallback output);
    virtual ~CRTXEncoderManager();

    CRTXEncoderManager(const CRTXEncoderManager&) = delete;
    CRTXEncoderManager& operator=(const CRTXEncoderManager&) = delete;

    virtual void EnableRtx(bool enable);
    /// `reset` empties the histories and the queue; `keepDowngrading` leaves the downgrading state as it is.
    virtual void UpdateNetworkStatus(const NetworkStatus& status, bool reset, bool keepDowngrading);
    virtual bool IsRtxDowngrading();
    virtual float GetMaxRtxRatio();
    /// What the newer bandwidth controller decides; only its manager takes it.
    virtual void SetRtxConfig(uint32_t rateBudgetBps, uint32_t rttMs, bool probing, uint8_t maxRetries,
                              uint8_t extraCopies, uint8_t maxRetriesPerNack);

    /// Keeps a sent packet. `kind` is an rtx::RtxPacketKind. The manager keeps a duplicate, which shares the bytes of
    /// an owned block (borrowed bytes are copied), so a caller that changes them afterwards, to encrypt them for
    /// example, must hand over a copy. Gives kRtxHistoryRefused when a full long-delay history may not let its oldest
    /// packet go; the packet must then not be sent.
    Result CacheOrigPacket(uint32_t ssrc, uint16_t seq, const CCmMessageBlock& packet, uint32_t tag, uint32_t kind);
    /// The same for a block that the caller gives away, such as one from CopyForHistory: it is kept as it is, and
    /// nobody may change its bytes afterwards.
    Result CacheOrigPacket(uint32_t ssrc, uint16_t seq, std::shared_ptr<CCmMessageBlock> packet, uint32_t tag,
                           uint32_t kind);
    /// A copy of the chain's readable bytes in one shared block, for a caller that changes the original afterwards;
    /// null when a block is locked for reading.
    static std::shared_ptr<CCmMessageBlock> CopyForHistory(const CCmMessageBlock& packet);
    /// Whether CacheOrigPacket would refuse a packet of `ssrc` now, so that a sender can keep its number unused.
    bool IsLongDelayFull(uint32_t ssrc);
    /// Answers the peer's NACK for `ssrc`.
    void FeedbackReceived(uint32_t ssrc, std::span<const uint16_t> seqs);
    /// Takes the oldest queued retransmission and makes it ready to send; `packet` is null when there is none.
    void GetRtxPacket(std::unique_ptr<CRTPPacket>& packet, CRTPPacketMetaInfo& meta);
    /// Sends the oldest queued retransmission through the output callback; gives what that gave, else 0.
    int32_t SendNextRtxPacket(bool forProbing);
    /// The bytes of the oldest queued retransmission with its header; 0 when there is none.
    int32_t GetNextRtxPacketSize();
    int32_t GetRtxPacketCount();
    void ClearAllRtxPackets();
    /// Forgets every kept packet and drops the queue: nothing kept so far is sent again.
    void ClearAll();
    /// Spends `tokens` bytes on copies of recent packets.
    void GenerateRtxForProbing(uint32_t tokens);
    /// Counts an FEC packet that was sent. A tick older than the last one counted, read by a caller before it waited
    /// for another's count, is taken as that last one.
    void OnFecPacketSent(uint32_t bytes, uint32_t nowMs);
    void UpdateLongDelayState(bool longDelay);
    void SetAudioMaxRetry();
    /// Forgets what was kept for `ssrc`.
    void ClearRtxHistory(uint32_t ssrc);
    /// Drops the queued retransmissions that have waited longer than `lifetimeMs` at `nowMs`.
    void RemoveExpiredRtxPackets(uint32_t nowMs, uint32_t lifetimeMs);

    /// A new registration of retransmission for the session.
    void UpdateRtxInfo(const RTXInfo& rtxInfo, uint32_t clockRate);
    /// Queued copies of one packet that waited longer than this are sent once; 0 turns the elimination off.
    void SetDuplicateEliminationThreshold(uint32_t ms) { m_duplicateThresholdMs.store(ms); }
    void SetRtxProbingAllowed(bool allowed) { m_rtxProbingAllowed.store(allowed); }
    bool IsRtxProbingAllowed() const { return m_rtxProbingAllowed.load(); }
    /// In bytes per second: what the session reserves for retransmissions.
    uint32_t GetRtxRateBudget() const { return m_rtxRateBudget.load(); }
    /// As EnableRtx last set it.
    bool IsRtxEnabled() const { return m_rtxEnabled.load(); }
    uint32_t GetRtxSSRC() const { return m_rtxSsrc; }

protected:
    using Sender = rtx::RovaRtxSender<CCmMessageBlock>;

    /// Under the sender mutex: the round trip to the sender, the audio bucket's rate and the outbound configuration.
    void ApplyRttLocked(uint32_t rttMs, uint32_t nowMs);
    /// Stores the switch; when it changes, tells the control if asked and empties the histories when turned off.
    void SetEnabled(bool enable, bool tellControl);
    bool IsCachingOn() const;

    std::weak_ptr<IRecoverySession> m_session;
    std::recursive_mutex m_senderMutex;
    std::unique_ptr<Sender> m_sender;             ///< Guarded by m_senderMutex.
    std::unique_ptr<rtx::IRovaRtxCtrl> m_rtxCtrl; ///< Guarded by m_senderMutex.
    rtx::RtxSenderReport m_senderReport;          ///< Guarded by m_senderMutex.
    std::atomic<uint32_t> m_rtxRateBudget{0};
    std::atomic<bool> m_rtxEnabled{false};
    std::atomic<bool> m_rtxProbingAllowed{false};
    std::atomic<bool> m_bandwidthProbing{false};
    bool m_audioSession = false;

private:
    struct QueuedRtx {
        uint32_t queuedMs = 0;
        std::unique_ptr<CRTPPacket> packet;
        /// The original packet's SSRC and sequence number.
        uint64_t originalKey = 0;
    };

    void OnSendRtx(CCmMessageBlock& original);
    Result KeepInHistory(uint32_t ssrc, uint16_t seq, std::shared_ptr<CCmMessageBlock> packet, uint32_t tag,
                         uint32_t kind);
    void RemoveDuplicatesLocked(uint32_t nowMs);
    void FetchSenderReportLocked(uint32_t nowMs);
    void ClearAllRtxPacketsLocked();

    uint32_t m_rtxSsrc;
    std::mutex m_queueMutex;
    uint16_t m_rtxSeq;                   ///< Guarded by m_queueMutex; the last one used.
    CRTPTimeCalculator m_rtxClock;       ///< Guarded by m_queueMutex.
    RTXInfo m_rtxInfo;                   ///< Guarded by m_queueMutex.
    uint32_t m_clockRate;                ///< Guarded by m_queueMutex.
    std::deque<QueuedRtx> m_queue;       ///< Guarded by m_queueMutex; oldest first.
    std::unordered_set<uint64_t> m_seen; ///< Guarded by m_queueMutex; for the duplicate elimination.
    OutputCallback m_output;
    bool m_longDelay = false;    ///< Guarded by m_senderMutex.
    uint32_t m_rtxPolicy = 0;    ///< Guarded by m_senderMutex.
    CTokenBucket m_tokenBucket;  ///< Guarded by m_senderMutex.
    rova::CLatestTick m_fecTick; ///< Guarded by m_senderMutex; of the FEC packets counted.
    std::atomic<uint32_t> m_duplicateThresholdMs{0};
};

/// The manager of sessions on the newer resilience interface, whose bandwidth controller sets the budget, the retries
/// and the copies through SetRtxConfig. It has no use for the network status or the downgrading state.
class CRTXEncoderManagerFreshAPI : public CRTXEncoderManager {
public:
    CRTXEncoderManagerFreshAPI(const std::weak_ptr<IRecoverySession>& session, const RTXInfo& rtxInfo,
                               uint32_t clockRate, OutputCallback output);
    ~CRTXEncoderManagerFreshAPI() override;

    void EnableRtx(bool enable) override;
    void UpdateNetworkStatus(const NetworkStatus&, bool, bool) override {}
    bool IsRtxDowngrading() override { return false; }
    float GetMaxRtxRatio() override { return m_maxRtxRatio; }
    void SetRtxConfig(uint32_t rateBudgetBps, uint32_t rttMs, bool probing, uint8_t maxRetries, uint8_t extraCopies,
                      uint8_t maxRetriesPerNack) override;

private:
    const float m_maxRtxRatio = 1.0f;
};

} // namespace qrtp
