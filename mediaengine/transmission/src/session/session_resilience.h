#pragma once

#include "base/object_key.h"
#include "qos/audio_config.h"
#include "qrtp/codec.h"
#include "qrtp/resilience.h"
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "rtcp/sink_gate.h"
#include "util/message_block.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace qrtp {

class CRTPSessionContext;

/// A session's forward error correction and retransmission: the engine's registrations make the encoder managers of
/// the outbound configuration and the decoder managers of the inbound one; the session's type, switches and transport
/// choose the FEC level and whether retransmission runs; packets that the decoders restore re-enter the receive path
/// of their stream's channel, and an RTX packet that FEC rebuilt (or a FEC packet that RTX carried) goes on to the
/// other decoder.
///
/// Thread-safe. Registration and switches come on the engine's threads and are serialised by the registration
/// mutex, which is taken before the managers' own locks and is never held while a packet is handed on. Restored
/// packets come on the receive thread that fed the decoder; NACKs on the "rtcp" thread. The managers may outlive
/// this object in the context: their callbacks pass through a gate that the destructor closes.
class CSessionResilience : public CPartKey {
public:
    struct Hooks {
        /// Send one FEC or RTX packet that a manager made (the session's send path).
        CRovaEncoderManager::OutputCallback sendFecPacket;
        CRTXEncoderManager::OutputCallback sendRtxPacket;
        /// Hands a restored packet to the receive path of the channel of the SSRC's receiving stream; false when no
        /// such stream with a channel exists.
        std::function<bool(uint32_t ssrc, CCmMessageBlock& packet, bool recoveredByFec, bool retransmitted)>
            deliverToStream;
    };

    /// What the session starts with.
    static constexpr uint32_t kDefaultMaxFecOverheadPercent = 100;
    static constexpr uint32_t kDefaultAudioNackExpirationMs = 500;

    CSessionResilience(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context, Hooks hooks);
    virtual ~CSessionResilience();

    CSessionResilience(const CSessionResilience&) = delete;
    CSessionResilience& operator=(const CSessionResilience&) = delete;

    /// From now on no manager's callback (a repair packet to send, a restored packet) reaches the session; waits for
    /// those under way on other threads. For the session's teardown, before the parts that the callbacks use go; the
    /// destructor does it too.
    void CloseCallbacks();

    // Registration.
    /// With STREAM_BOTH the inbound record serves both directions, and the outbound one gives only its feedback list.
    Result RegisterFECInfo(const FECInfo* inbound, const FECInfo* outbound, StreamDirection directions);
    Result RegisterRTXInfo(const RTXInfo* info, StreamDirection directions);
    /// A change of an outbound order empties the encoder manager, whose kept packets were made under the old one.
    Result SetSrtpFecOrder(SrtpFecOrder order, StreamDirection directions, bool negotiated);
    void SetSrtpRTXOrder(uint32_t order, StreamDirection directions);
    Result SetDynamicFecScheme(DynamicFecScheme scheme);
    Result GetDynamicFecScheme(DynamicFecScheme* scheme);
    Result SetMaxFecOverhead(uint32_t percent);

    // Switches.
    Result EnableFec(bool enable);
    void EnableRtx(bool enable);
    Result EnableFECForRTX(bool enable);
    Result EnableRTXForFEC(bool enable);
    Result EnableDynamicFecForAudio(bool enable);
    Result EnableRovaFreshAPI(bool enable);
    Result EnableHybridResilience(bool enable);
    Result DisableResilience(bool disable);
    Result EnableDRedRecommendationFeatureForAudio(const qqos::DredRecommendationConfig* config);
    Result ResetLossStats(bool enable, uint32_t kind);
    uint32_t GetRtxDuplicateEliminationThreshold() const;

    /// Decides the FEC level and whether retransmission runs, and tells the managers. The newer resilience
    /// interface has its own.
    virtual void UpdateResilienceMode();
    /// Make the encoder managers; the newer resilience interface makes its own kinds.
    virtual void InitFecEncoder(const FECInfo& info, const CodecInfo& codec);
    virtual void InitRtxEncoder(const RTXInfo& info, const CodecInfo& codec);

    bool HasFecDecoder() const;
    bool HasFecEncoder() const;
    bool HasRtxDecoder() const;
    bool HasRtxEncoder() const;

    // What the RTCP handler and the decoder managers call.
    Result OnRecvGenericNACK(uint32_t ssrc, const std::vector<uint16_t>& sequences);
    /// A packet that FEC rebuilt.
    void RecoveredPacket(uint32_t csi, uint32_t ssrc, uint16_t seq, CCmMessageBlock& packet);
    /// FEC covers these sequence numbers of the SSRC: retransmission need not ask for them.
    void OnFecPacketNotice(uint32_t ssrc, uint16_t first, uint16_t last);
    /// A packet that retransmission restored; `recoveredByFec` when FEC had rebuilt the retransmission.
    void RetransmittedPacket(uint32_t ssrc, CCmMessageBlock& packet, bool recoveredByFec);

protected:
    /// The callbacks that a new manager gets; each passes the gate first.
    CRovaEncoderManager::OutputCallback FecOutput() const;
    CRTXEncoderManager::OutputCallback RtxOutput() const;
    uint32_t GetMaxFecOverhead() const { return m_maxFecOverheadPercent.load(); }
    /// The FEC level type of the session's dynamic FEC scheme.
    int32_t SchemeFecLevel() const { return MapDynamicFecScheme(m_dynamicFecScheme.load()); }
    bool IsResilienceDisabled() const { return m_resilienceDisabled.load(); }
    uint32_t GetAudioNackExpirationMs() const { return m_audioNackExpirationMs.load(); }

    const std::shared_ptr<CRTPSessionContext> m_context;
    const Hooks m_hooks;
    /// Taken by registration and by the resilience mode; recursive, as registration ends with the mode.
    std::recursive_mutex m_registrationMutex;

private:
    /// The FEC level type of the session's scheme; 0 for a scheme that is not known.
    int32_t MapDynamicFecScheme(uint32_t scheme) const;
    void MakeFecDecoder(const FECInfo& info, uint32_t clockRate, bool feedback);
    void MakeRtxDecoder(const RTXInfo& info, uint32_t clockRate);
    /// Unprotects a restored packet; false, with the trace, when SRTP refuses it.
    bool Unprotect(CCmMessageBlock& packet, const char* failureText);
    /// The payload type of a packet, through a view; false when it does not bind.
    static bool PayloadTypeOf(CCmMessageBlock& packet, uint8_t& payloadType, Result& bindResult);
    /// The outbound repair orders locked for a change when `directions` has STREAM_OUT, and nothing locked otherwise.
    /// Taken before the registration mutex, which a repair packet's send may take under the orders' hold: a transport
    /// may ask for a transport-type update from inside that send.
    std::unique_lock<std::shared_mutex> LockOrdersForChange(StreamDirection directions);
    /// SetSrtpFecOrder and SetSrtpRTXOrder with the orders locked for `directions`.
    Result SetSrtpFecOrderLocked(SrtpFecOrder order, StreamDirection directions, bool negotiated);
    void SetSrtpRTXOrderLocked(uint32_t order, StreamDirection directions);

    const std::shared_ptr<CSinkGate> m_gate = std::make_shared<CSinkGate>();
    std::atomic<uint32_t> m_dynamicFecScheme{DYNAMIC_FEC_SCHEME_ADAPTIVE};
    std::atomic<uint32_t> m_maxFecOverheadPercent{kDefaultMaxFecOverheadPercent};
    std::atomic<uint32_t> m_audioNackExpirationMs{kDefaultAudioNackExpirationMs};
    std::atomic<bool> m_resilienceDisabled{false};
    std::atomic<bool> m_lossHandledElsewhere{false};
};

} // namespace qrtp
