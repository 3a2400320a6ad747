#pragma once

#include "base/object_pool.h"
#include "context/base_config.h"
#include "qrtp/codec.h"
#include "qrtp/rtp_packet.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace qrtp {

class CRovaDecoderManager;
class CRTXDecoderManager;

/// How a session receives: the payload types that the engine registered, the FEC and RTX decoders, and the pool of
/// received packets. Thread-safe; the decoders are handed out as shared copies.
class CInboundConfig : public CBaseConfig {
public:
    /// Pooled received packets of audio, audio-slide and game-state sessions, and of the others.
    static constexpr int32_t kSmallPacketPoolCapacity = 50;
    static constexpr int32_t kLargePacketPoolCapacity = 256;

    CInboundConfig(uint32_t sessionType, std::string tag);
    ~CInboundConfig() override;

    /// Inserts or replaces the record of its payload type; always succeeds.
    Result _RegisterCodecInfo(const CodecInfo& info);
    /// False, with a trace, when the payload type has no record.
    bool _QueryCodecInfoByPayloadType(uint8_t payloadType, CodecInfo& info) const;
    /// 0 and QRTP_ERR_UNKNOWN_PAYLOAD_TYPE when the payload type has no record.
    Result QueryCodecTypeByPayloadType(uint8_t payloadType, CodecType& codecType) const;
    /// The lowest payload type registered for telephone events; false when there is none.
    bool QueryTelephoneEventPayloadType(uint8_t& payloadType) const;

    /// Replacing a decoder manager that is held traces an assertion; the new one is taken in any case.
    void SetRovaDecoderManager(std::shared_ptr<CRovaDecoderManager> manager);
    std::shared_ptr<CRovaDecoderManager> GetRovaDecoderManager() const;
    void SetRTXDecoderManager(std::shared_ptr<CRTXDecoderManager> manager);
    std::shared_ptr<CRTXDecoderManager> GetRTXDecoderManager() const;
    /// Whether a retransmission decoder is set, without its lock: asked for every received record.
    bool HasRTXDecoderManager() const { return m_hasRtxDecoderManager.load(std::memory_order_acquire); }

    MMObjectManager<CRTPPacket>& GetPacketPool() { return m_packetPool; }
    /// Audio retransmission requests are always allowed here; the channel's own switch decides.
    static constexpr bool IsAudioNackEnabled() { return true; }

private:
    std::map<uint8_t, CodecInfo> m_codecInfos; ///< By payload type; guarded by the configuration mutex.
    mutable std::mutex m_managerMutex;         ///< Guards the two decoder managers.
    std::shared_ptr<CRovaDecoderManager> m_rovaDecoderManager;
    MMObjectManager<CRTPPacket> m_packetPool;
    std::shared_ptr<CRTXDecoderManager> m_rtxDecoderManager;
    std::atomic<bool> m_hasRtxDecoderManager{false}; ///< Whether m_rtxDecoderManager is set; written with it.
};

} // namespace qrtp
