#pragma once

#include "resilience/log.h"
#include "resilience/multistream_nack_generator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace rtx {

/// What the owner's parser tells about a received RTP packet.
struct RtpPacketInfo {
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    bool isRtx = false;
    /// The packet's resilience timestamp extension, in its units; it wraps at 32 bits, so only differences count.
    uint32_t timeValue100us = 0;
    std::span<const uint8_t> payload{}; ///< Of an RTX packet: the whole original packet.
};

/// How a packet reached the receiver.
enum RecvType : uint32_t {
    kRecvOrdinary = 0,
    kRecvRecoveredByFec = 1,
    kRecvRecoveredByRtx = 2, ///< Already restored here; not counted again.
};

/// The receiving side of retransmission. It is shown every received RTP packet, media or RTX; it tracks the media
/// numbers so that losses are requested by NACK, unwraps each RTX packet, drops a copy of a packet that already
/// arrived and hands every other restored original to the recover callback, once. Times are millisecond ticks
/// passed in; the owner serialises every call.
class IRovaRtxReceiver {
public:
    virtual ~IRovaRtxReceiver() = default;

    /// True when a NACK collection may find something now.
    virtual bool ReceivedRtpPacket(std::span<const uint8_t> data, uint32_t nowMs, uint32_t recvType) = 0;
    virtual NackCollection GetRtxNackSeqs(NackLists& out, uint32_t nowMs) = 0;
    virtual void UpdateRTT(uint32_t rttMs, uint32_t nowMs) = 0;
    virtual uint32_t GetRTT() const = 0;
    virtual void ClearUpTo(uint32_t ssrc, uint16_t seq) = 0;
    virtual void MarkRangeReceived(uint32_t ssrc, uint16_t first, uint16_t last, uint32_t nowMs) = 0;
    virtual void SetMaxRetry(uint16_t retries) = 0;
    virtual void SetExpiration(uint32_t ms) = 0;
    virtual void SetOutOfOrderWait(uint32_t ms) = 0;
    /// A collection of this many numbers or more reports kNackLimitReached.
    virtual void SetMaxSize(uint16_t count) = 0;
    virtual void SetFbInterval(uint32_t ms) = 0;
    virtual void SetIdleSsrcTimeout(uint32_t ms) = 0;
    virtual void EnableIgnoreSingleLoss(uint32_t ssrc, bool enable) = 0;
    virtual void SetIgnoreSingleLossThresholdMs(uint32_t ms) = 0;
    virtual void SetLogPrefix(const std::string& prefix) = 0;
    virtual uint32_t GetExpiration() const = 0;
    /// How late the last restored packet came, by its time values; 0 once that was more than 1000 ms ago.
    virtual uint32_t GetLastRtxDelay(uint32_t nowMs) = 0;
    virtual uint32_t GetIgnoredSingleLossCount() const = 0;
};

class CRovaRtxReceiver final : public IRovaRtxReceiver, public rova::CLogPrefix {
public:
    /// Gets the original packet restored from an RTX packet; `recoveredFlag` is true when FEC rebuilt the RTX
    /// packet. Called inside ReceivedRtpPacket.
    using RecoverCallback =
        std::function<void(void* instance, std::span<const uint8_t> packet, uint32_t nowMs, bool recoveredFlag)>;
    /// Describes a packet; false when it is no RTP packet.
    using ParserCallback = std::function<bool(void* instance, std::span<const uint8_t> packet, RtpPacketInfo& info)>;

    static constexpr uint32_t kRtxDelayLifetimeMs = 1000;
    /// The resilience timestamp counts 100 us.
    static constexpr uint32_t kTimeValueUnitsPerMs = 10;

    CRovaRtxReceiver(void* instance, RecoverCallback recover, ParserCallback parser, uint32_t fbIntervalMs,
                     uint16_t maxRetry, uint16_t maxNackSeqs, uint16_t perSsrcCapacity, uint32_t idleSsrcTimeoutMs,
                     uint32_t generatorKind);

    bool ReceivedRtpPacket(std::span<const uint8_t> data, uint32_t nowMs, uint32_t recvType) override;
    /// Unwraps the original packet out of an RTX payload.
    void HandleRtxRtpPacket(std::span<const uint8_t> data, uint32_t rtxTimeValue100us, uint32_t nowMs,
                            bool recoveredFlag);

    NackCollection GetRtxNackSeqs(NackLists& out, uint32_t nowMs) override
    {
        return m_nackGenerator.GetRtxNackSeqs(out, nowMs);
    }
    void UpdateRTT(uint32_t rttMs, uint32_t nowMs) override { m_nackGenerator.UpdateRtt(rttMs, nowMs); }
    uint32_t GetRTT() const override { return m_nackGenerator.GetRtt(); }
    void ClearUpTo(uint32_t ssrc, uint16_t seq) override { m_nackGenerator.ClearUpTo(ssrc, seq); }
    void MarkRangeReceived(uint32_t ssrc, uint16_t first, uint16_t last, uint32_t nowMs) override
    {
        m_nackGenerator.MarkRangeReceived(ssrc, first, last, nowMs);
    }
    void SetMaxRetry(uint16_t retries) override { m_nackGenerator.SetMaxRetry(retries); }
    void SetExpiration(uint32_t ms) override { m_nackGenerator.SetExpiration(ms); }
    void SetOutOfOrderWait(uint32_t ms) override { m_nackGenerator.SetOutOfOrderWait(ms); }
    void SetMaxSize(uint16_t count) override { m_nackGenerator.SetMaxNackSeqs(count); }
    void SetFbInterval(uint32_t ms) override { m_nackGenerator.SetFbInterval(ms); }
    void SetIdleSsrcTimeout(uint32_t ms) override { m_nackGenerator.SetIdleSsrcTimeout(ms); }
    void EnableIgnoreSingleLoss(uint32_t ssrc, bool enable) override
    {
        m_nackGenerator.EnableIgnoreSingleLoss(ssrc, enable);
    }
    void SetIgnoreSingleLossThresholdMs(uint32_t ms) override { m_nackGenerator.SetIgnoreSingleLossThresholdMs(ms); }
    void SetLogPrefix(const std::string& prefix) override;
    uint32_t GetExpiration() const override { return m_nackGenerator.GetExpiration(); }
    uint32_t GetLastRtxDelay(uint32_t nowMs) override;
    uint32_t GetIgnoredSingleLossCount() const override { return m_nackGenerator.GetIgnoredSingleLossCount(); }

    const MultistreamNackGenerator& GetNackGenerator() const { return m_nackGenerator; }

private:
    void* m_instance;
    RecoverCallback m_recover;
    ParserCallback m_parser;
    MultistreamNackGenerator m_nackGenerator;
    uint32_t m_lastRtxDelay = 0;
    uint32_t m_lastRtxTime = 0;
};

std::unique_ptr<IRovaRtxReceiver> CreateRovaRtxReceiver(void* instance, CRovaRtxReceiver::RecoverCallback recover,
                                                        CRovaRtxReceiver::ParserCallback parser, uint32_t fbIntervalMs,
                                                        uint16_t maxRetry, uint16_t maxNackSeqs,
                                                        uint16_t perSsrcCapacity, uint32_t idleSsrcTimeoutMs,
                                                        uint32_t generatorKind);

} // namespace rtx
