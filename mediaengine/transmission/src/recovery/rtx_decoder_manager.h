#pragma once

#include "base/object_key.h"
#include "config/config_helper.h"
#include "qrtp/resilience.h"
#include "recovery/recovery_session.h"
#include "resilience/rtx_receiver.h"
#include "util/message_block.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace qrtp {

/// The receiving side of a session's retransmission. Every received RTP packet passes through it; it asks for the
/// lost ones by NACK and hands each original that a retransmission restores to the output callback, once, as if it
/// had arrived by itself. It also switches between the normal and the long-delay-tolerant settings, and carries the
/// settings of audio sessions.
///
/// Thread-safe: packets come on the engine's receive threads, NACK collection and round trips on the "rtcp" thread,
/// settings on the engine's. One mutex guards the receiver and the registration.
class CRTXDecoderManager : public qmeStore::QmeConfigHelper,
                           public std::enable_shared_from_this<CRTXDecoderManager>,
                           public CObjectKey {
public:
    /// Gets a restored original packet, with its SSRC; `recoveredFlag` is true when FEC rebuilt the retransmission.
    /// Called inside ReceivedRtpPacket, under no lock of the manager, which it may enter again.
    using OutputCallback = std::function<void(uint32_t ssrc, CCmMessageBlock& packet, bool recoveredFlag)>;

    static constexpr uint32_t kFbIntervalMs = 50;
    static constexpr uint16_t kMaxRetry = 10;
    static constexpr uint16_t kMaxNackSeqs = 1000;
    static constexpr uint16_t kPerSsrcCapacity = 3000;
    static constexpr uint32_t kIdleSsrcTimeoutMs = 180'000;
    static constexpr uint32_t kAudioFbIntervalMs = 40;
    static constexpr uint16_t kAudioMaxRetry = 20;
    static constexpr uint32_t kMaxNackExpirationMs = 1000;
    /// The long-delay state changes at most this often.
    static constexpr uint32_t kLongDelayHoldMs = 5000;

    CRTXDecoderManager(const std::shared_ptr<IRecoverySession>& session, const RTXInfo& rtxInfo, uint32_t clockRate,
                       OutputCallback output);
    ~CRTXDecoderManager();

    CRTXDecoderManager(const CRTXDecoderManager&) = delete;
    CRTXDecoderManager& operator=(const CRTXDecoderManager&) = delete;

    /// A new registration of retransmission for the session.
    void UpdateRtxInfo(const RTXInfo& rtxInfo, uint32_t clockRate);
    /// `recvType` is an rtx::RecvType. True when a NACK collection may find something now.
    bool ReceivedRtpPacket(CCmMessageBlock& packet, uint32_t recvType);
    /// The numbers to request, by SSRC; false when there are none or too many to send.
    bool GetRtxNackSeqs(std::map<uint32_t, std::vector<uint16_t>>& out);
    void ClearUpTo(uint32_t ssrc, uint16_t seq);
    /// For numbers that FEC covers.
    void MarkRangeReceived(uint32_t ssrc, uint16_t first, uint16_t last);
    void EnableIgnoreSingleLoss(uint32_t ssrc, bool enable);
    void UpdateRTT(uint32_t rttMs);
    uint32_t GetLastRtxDelay();
    /// SSRC lists of all NACK collections so far, and the single losses left out.
    void GetNackStats(uint32_t& collections, uint32_t& ignoredSingleLosses);
    /// How long a loss is asked for, at most 1000 ms.
    uint32_t GetNackExpirationMs();

    /// The RTX payload type and clock rate of the registration. The payload type is read for every received
    /// packet and takes no lock.
    uint8_t GetRtxPayloadType() const { return m_rtxPayloadType.load(std::memory_order_relaxed); }
    uint32_t GetClockRate();

    void SetAudioFbInterval();
    void DisableOutOfOrderWait();
    void SetNackExpiration(uint32_t ms);
    void SetAudioMaxRetry();
    /// Applies only with the session's long-delay-tolerant option, and at most every 5000 ms.
    void UpdateLongDelayState(bool longDelay);

private:
    /// A restored packet that waits for the mutex to be released.
    struct Restored {
        uint32_t ssrc = 0;
        CCmMessageBlockPtr packet;
        bool recoveredFlag = false;
    };

    bool ParsePacket(std::span<const uint8_t> bytes, rtx::RtpPacketInfo& info);
    void KeepRestored(std::span<const uint8_t> bytes, bool recoveredFlag);

    std::weak_ptr<IRecoverySession> m_session;
    std::recursive_mutex m_mutex;
    std::unique_ptr<rtx::IRovaRtxReceiver> m_receiver; ///< Guarded by m_mutex.
    RTXInfo m_rtxInfo;                                 ///< Guarded by m_mutex.
    std::atomic<uint8_t> m_rtxPayloadType;             ///< m_rtxInfo's, set with it.
    uint32_t m_clockRate;                              ///< Guarded by m_mutex.
    OutputCallback m_output;
    bool m_longDelay = false;         ///< Guarded by m_mutex.
    uint32_t m_lastLongDelayMs = 0;   ///< Guarded by m_mutex; 0 before the first change.
    uint32_t m_nackCollections = 0;   ///< Guarded by m_mutex.
    std::vector<Restored> m_restored; ///< Guarded by m_mutex.
};

} // namespace qrtp
