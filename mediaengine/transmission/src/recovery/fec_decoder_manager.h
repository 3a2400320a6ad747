#pragma once

#include "base/object_key.h"
#include "base/sequence_db.h"
#include "qrtp/resilience.h"
#include "recovery/recovery_session.h"
#include "resilience/feedback.h"
#include "resilience/rsfec/rs_recovery_decoder.h"
#include "util/message_block.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qrtp {

/// The receiving side of a session's Reed-Solomon FEC. Received media and repair packets pass through it; each FEC
/// stream (named by the SSRC of its repair packets, its group id) gets a recovery decoder, which learns from the
/// repair packets' headers which media SSRCs it protects. Every packet that a decoder rebuilds goes back to the
/// session, whole, through the recovered-packet callback. The manager also keeps duplicates from the decoders, forgets
/// FEC streams and media SSRCs that fell silent, and collects the decoders' FEC feedback reports once a second.
///
/// Repair packets come unauthenticated, so what a peer can make the manager keep is bounded: kMaxDecoders decoders,
/// kMaxProtectedSsrcs media SSRCs per FEC stream and kMaxSequenceWindows duplicate windows.
///
/// Thread-safe: one mutex guards the maps and the decoders. Rebuilt packets and notices are collected under it and
/// handed to the callbacks in order after it is released, so a callback may feed packets back in.
class CRovaDecoderManager : public CObjectKey {
public:
    /// A rebuilt RTP packet, with its first CSRC (0 without one), SSRC and sequence number.
    using RecoveredCallback = std::function<void(uint32_t csi, uint32_t ssrc, uint16_t seq, CCmMessageBlock& packet)>;
    /// A block of the FEC stream `ssrc` is done; its repair packets ran from `first` to `last`.
    using FecNoticeCallback = std::function<void(uint32_t ssrc, uint16_t first, uint16_t last)>;

    /// A FEC feedback report, for the FEC stream `groupId`.
    struct FeedbackEntry {
        uint32_t groupId = 0;
        rova::FecFeedbackReport report;
    };

    static constexpr size_t kMaxDecoders = 64;
    static constexpr size_t kMaxProtectedSsrcs = 128;
    static constexpr size_t kMaxSequenceWindows = 4096;
    /// Decoders without a repair packet of their own for longer go, and windows without a packet; the sweep runs as
    /// often.
    static constexpr uint32_t kIdleTimeoutMs = 5000;
    static constexpr uint32_t kFeedbackIntervalMs = 1000;

    CRovaDecoderManager(const std::weak_ptr<IRecoverySession>& session, const FECInfo& fecInfo, uint32_t clockRate,
                        RecoveredCallback recovered, FecNoticeCallback notice);
    ~CRovaDecoderManager();

    CRovaDecoderManager(const CRovaDecoderManager&) = delete;
    CRovaDecoderManager& operator=(const CRovaDecoderManager&) = delete;

    /// Offers a received packet to the decoders; `rtxMark` is 1 for a packet that retransmission restored. Gives 1
    /// when it was offered, else 0. Rebuilt packets reach the callback before this returns.
    uint32_t ReceivePacket(const CCmMessageBlock& packet, uint8_t rtxMark);
    /// How long the decoders keep waiting for a block's repair packets; screen share takes it only with the session's
    /// EnableRTXForHfpsShare switch.
    void SetFecExpiration(uint32_t ms);
    /// The FEC feedback that the peer understands: reports are collected only while this is on.
    void EnableFecFeedback(bool enable) { m_feedbackEnabled.store(enable, std::memory_order_relaxed); }
    /// Swaps the pending reports with `out`, which should be empty; false when there were none.
    bool TakeFeedbackReports(std::vector<FeedbackEntry>& out);
    /// A new registration of FEC for receiving.
    void UpdateFecInfo(const FECInfo& fecInfo, uint32_t clockRate);

    /// The registration and the FEC clock rate, for the receive path. The payload type, read for every received
    /// packet, takes no lock.
    uint8_t GetFecPayloadType() const { return m_fecPayloadType.load(std::memory_order_relaxed); }
    uint8_t GetFecVersion() const;
    uint32_t GetClockRate() const;
    uint32_t GetRecoveredCount() const { return m_recoveredCount.load(std::memory_order_relaxed); }
    size_t GetDecoderCount() const;
    size_t GetSequenceWindowCount() const;
    /// FEC streams and the media SSRCs that they protect.
    size_t GetTrackedSsrcCount() const;

private:
    struct DecoderEntry {
        std::unique_ptr<rova::CRovaRSRecoveryDecoder> decoder;
        /// Of the FEC stream's own repair packets. Media keeps no decoder: anyone can make a repair packet that lists
        /// the genuine media, and that media would keep such a decoder for the whole call.
        uint32_t lastRepairMs = 0;
        /// The media SSRCs listed for this FEC stream, oldest first.
        std::deque<uint32_t> protectedSsrcs;
    };

    struct SequenceWindow {
        CSequenceDB received;
        /// What the decoders rebuilt: each FEC stream of the SSRC has a decoder that may rebuild the same packet.
        CSequenceDB rebuilt;
        uint32_t lastPacketMs = 0;
    };

    /// A callback to make once the mutex is released.
    struct Delivery {
        bool isNotice = false;
        uint32_t csi = 0;
        uint32_t ssrc = 0;
        uint16_t first = 0;
        uint16_t last = 0;
        CCmMessageBlockPtr packet;
    };

    /// What a received packet is, as far as the manager reads it.
    struct PacketFields {
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        uint8_t payloadType = 0;
        uint32_t csi = 0;
        std::span<const uint8_t> payload;
    };

    uint32_t ReceiveLocked(std::span<const uint8_t> bytes, uint8_t rtxMark, uint32_t nowMs);
    bool IsDuplicateLocked(const PacketFields& fields, uint32_t nowMs);
    uint32_t ReceiveRepairLocked(const PacketFields& fields, uint32_t recvType, uint32_t nowMs);
    uint32_t ReceiveMediaLocked(const PacketFields& fields, std::span<const uint8_t> packet, uint32_t recvType,
                                uint32_t nowMs);
    DecoderEntry& CreateDecoderLocked(uint32_t groupId, uint8_t version, const PacketFields& fields, uint32_t nowMs);
    void LearnGroupLocked(uint32_t groupId, const rova::CRsFecHeader& header, DecoderEntry& entry);
    void ListProtectedLocked(uint32_t groupId, uint32_t ssrc, DecoderEntry& entry);
    void RemoveDecoderLocked(std::map<uint32_t, DecoderEntry>::iterator decoder);
    /// Takes `groupId` off the SSRC's list; an SSRC left without any loses its list and its window.
    void UnlistLocked(uint32_t ssrc, uint32_t groupId);
    void SweepLocked(uint32_t nowMs);
    void CollectFeedbackLocked(uint32_t nowMs);
    /// False when the packet was received or rebuilt before; else it counts as rebuilt from now on.
    bool TakeRebuiltLocked(uint32_t ssrc, uint16_t seq);
    void OnRecovered(const uint8_t* bytes, uint64_t length);
    void OnBlockDone(uint32_t fecSsrc, uint16_t first, uint16_t last);

    std::weak_ptr<IRecoverySession> m_session;
    const RecoveredCallback m_recovered;
    const FecNoticeCallback m_notice;
    std::atomic<uint32_t> m_recoveredCount{0};
    std::atomic<bool> m_feedbackEnabled{false};

    mutable std::mutex m_mutex;
    FECInfo m_fecInfo;                                  ///< Guarded by m_mutex.
    std::atomic<uint8_t> m_fecPayloadType;              ///< m_fecInfo's, set with it.
    uint32_t m_clockRate;                               ///< Guarded by m_mutex.
    std::map<uint32_t, std::vector<uint32_t>> m_groups; ///< Guarded by m_mutex: SSRC to the group ids that serve it.
    std::map<uint32_t, DecoderEntry> m_decoders;        ///< Guarded by m_mutex: by group id.
    std::map<uint32_t, SequenceWindow> m_windows;       ///< Guarded by m_mutex: by SSRC.
    std::optional<uint32_t> m_lastSweepMs;              ///< Guarded by m_mutex.
    std::optional<uint32_t> m_lastFeedbackMs;           ///< Guarded by m_mutex.
    uint32_t m_fecExpirationMs = 0;                     ///< Guarded by m_mutex.
    std::vector<Delivery> m_deliveries;                 ///< Guarded by m_mutex.

    std::mutex m_feedbackMutex;                   ///< Taken after m_mutex.
    std::vector<FeedbackEntry> m_pendingFeedback; ///< Guarded by m_feedbackMutex.
};

} // namespace qrtp
