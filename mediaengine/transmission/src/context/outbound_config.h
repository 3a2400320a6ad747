#pragma once

#include "context/base_config.h"
#include "qos/audio_config.h"
#include "qos/qos_library.h"
#include "qrtp/codec.h"
#include "qrtp/observers.h"
#include "resilience/fec_config.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace qrtp {

class CFecBandwidthProbingContext;
class CRovaEncoderManager;
class CRTXEncoderManager;
class CSmoothSendingScheduler;
class CTokenBucket;
class CVidSequenceManager;

/// The retransmission mode that the newer resilience interface hands the QoS library, with its factor.
struct RtxPair {
    /// 0 off, 1 on, 3 on over TCP.
    uint32_t rtxMode = 0;
    float factor = 1.0F;

    /// As the QoS library takes it: the mode in the low half, the factor's bits in the high half.
    uint64_t Pack() const;
    bool operator==(const RtxPair&) const = default;
};

/// How a session sends: codecs by codec type and by VID, bandwidths, delays, the send-side parts that the session's
/// clients set up (FEC and RTX encoders, pacing scheduler, video token bucket) and the switches of the interface calls.
/// The engine sets it from its threads; the send paths, the bandwidth contact and the encoder managers read it from
/// theirs. Words and switches are atomic; the shared parts are handed out as shared copies under a mutex; the codec
/// map is guarded by the configuration mutex and the VID map by its own. Bandwidths are in bytes per second.
class COutboundConfig : public CBaseConfig {
public:
    static constexpr uint32_t kDefaultInitialBandwidth = 320000;
    /// The maximum session bandwidth while the engine has set none.
    static constexpr uint32_t kMaxSessionBandwidthUnset = 0xFFFFFFFF;
    static constexpr uint32_t kDefaultMaxDelayMs = 800;
    static constexpr int32_t kNoSendingChannel = -1;
    static constexpr uint16_t kFirstTransportWideSequence = 1;

    using VidMap = std::map<int32_t, CodecInfo>;

    COutboundConfig(uint32_t sessionType, std::string tag);
    ~COutboundConfig() override;

    // Bandwidths and delays.
    /// 0 is refused with QRTP_ERR_INVALID_PARAM.
    Result SetInitialBandwidth(uint32_t bandwidth);
    Result GetInitialBandwidth(uint32_t& bandwidth) const;
    uint32_t GetInitialBandwidth() const { return m_initialBandwidth.load(); }
    /// 0 is refused with QRTP_ERR_INVALID_PARAM.
    Result SetMaxSessionBandwidth(uint32_t bandwidth);
    /// 0 and QRTP_ERR_WRONG_STATE while none is set.
    Result GetMaxSessionBandwidth(uint32_t& bandwidth) const;
    /// kMaxSessionBandwidthUnset while none is set.
    uint32_t GetMaxSessionBandwidth() const { return m_maxSessionBandwidth.load(); }
    /// What the session may send: the maximum required bandwidth, or the initial bandwidth while that is 0.
    uint32_t GetSessionBandwidth() const;
    Result SetPacketizationMode(uint32_t mode);
    uint32_t GetPacketizationMode() const { return m_packetizationMode.load(); }
    /// 0 is refused with QRTP_ERR_INVALID_PARAM.
    Result SetMaxDelay(uint32_t ms);
    uint32_t GetMaxDelay() const { return m_maxDelayMs.load(); }

    // Codecs.
    /// Stores the record under its codec type. False when the codec type was registered with another clock rate;
    /// the new record is stored all the same.
    bool _RegisterCodecInfo(const CodecInfo& info);
    /// QRTP_ERR_UNKNOWN_CODEC_TYPE when the codec type has no record.
    Result _QueryCodecInfoByCodecType(CodecType codecType, CodecInfo& info) const;
    /// The output is 0 when the codec type has no record.
    Result QueryPayloadTypeByCodecType(CodecType codecType, uint8_t& payloadType) const;
    Result QueryClockRateByCodecType(CodecType codecType, uint32_t& clockRate) const;
    /// The codec type of the lowest one registered with the payload type; false when none is.
    bool QueryCodecTypeByPayloadType(uint8_t payloadType, CodecType& codecType) const;
    /// The VID's record, or else the codec type's.
    Result _QueryCodecInfoByVid(int32_t vid, CodecType codecType, CodecInfo& info) const;
    /// QRTP_ERR_UNKNOWN_CODEC_TYPE when neither the VID nor the codec type has a record.
    Result QueryPayloadTypeByVid(int32_t vid, CodecType codecType, uint8_t& payloadType) const;
    /// Swaps the content of the VID map with `vids`. Gives 0.
    Result ReplaceVidMap(VidMap& vids);

    // The parts that the session's clients set up; null while they have none.
    /// Replacing an encoder manager that is held traces an assertion; the new one is taken in any case.
    void SetRovaEncoderManager(std::shared_ptr<CRovaEncoderManager> manager);
    std::shared_ptr<CRovaEncoderManager> GetRovaEncoderManager() const;
    void SetRTXEncoderManager(std::shared_ptr<CRTXEncoderManager> manager);
    std::shared_ptr<CRTXEncoderManager> GetRTXEncoderManager() const;
    void SetScheduler(std::shared_ptr<CSmoothSendingScheduler> scheduler);
    std::shared_ptr<CSmoothSendingScheduler> GetScheduler() const;
    void SetVideoTokenBucket(std::shared_ptr<CTokenBucket> bucket);
    std::shared_ptr<CTokenBucket> GetVideoTokenBucket() const;
    /// Always present.
    const std::shared_ptr<CFecBandwidthProbingContext>& GetFecBandwidthProbingContext() const { return m_fecProbing; }
    const std::shared_ptr<CVidSequenceManager>& GetVidSequenceManager() const { return m_vidSequences; }
    void SetSendEventSink(IRTPSendEventSink* sink) { m_sendEventSink.store(sink); }
    IRTPSendEventSink* GetSendEventSink() const { return m_sendEventSink.load(); }

    // Repair against SRTP.
    /// The orders of SRTP against FEC and RTX stand still while this is held. A stream holds it where it keeps a
    /// packet for repair, and the session where it takes a repair packet out and sends it; a change of the orders,
    /// with the emptying of the repair managers that goes with it, takes it alone. So nothing that is kept or taken out
    /// under one order leaves under the other, in the clear. Never taken under an encoder manager's lock.
    [[nodiscard]] std::shared_lock<std::shared_mutex> HoldRepairOrders() const
    {
        return std::shared_lock(m_repairOrderMutex);
    }
    [[nodiscard]] std::unique_lock<std::shared_mutex> LockRepairOrdersForChange()
    {
        return std::unique_lock(m_repairOrderMutex);
    }
    /// FEC protects packets before SRTP does (SRTP_FEC_ORDER_FEC_FIRST); RTX keeps them before SRTP
    /// (SRTP_RTX_ORDER_RTX_FIRST).
    bool IsFecBeforeSrtp() const { return GetSrtpFecOrder() == SRTP_FEC_ORDER_FEC_FIRST; }
    bool IsRtxBeforeSrtp() const { return GetSrtpRTXOrder() == SRTP_RTX_ORDER_RTX_FIRST; }

    /// The next transport-wide sequence number; every packet that carries one takes its own.
    uint16_t NextTransportWideSequence() { return m_transportWideSequence.fetch_add(1); }

    // Words of the send path and the encoder managers.
    void SetMediaPacketOverhead(uint32_t bytes) { m_mediaPacketOverhead.store(bytes); }
    uint32_t GetMediaPacketOverhead() const { return m_mediaPacketOverhead.load(); }
    /// The wire bytes of the last FEC packet sent less its payload.
    void SetFecPacketOverhead(uint32_t bytes) { m_fecPacketOverhead.store(bytes); }
    uint32_t GetFecPacketOverhead() const { return m_fecPacketOverhead.load(); }
    void SetRtxRoundTripMs(uint32_t ms) { m_rtxRoundTripMs.store(ms); }
    uint32_t GetRtxRoundTripMs() const { return m_rtxRoundTripMs.load(); }
    void SetRtxCacheTimeMs(uint32_t ms) { m_rtxCacheTimeMs.store(ms); }
    uint32_t GetRtxCacheTimeMs() const { return m_rtxCacheTimeMs.load(); }
    void SetLastSendingChannelId(int32_t channelId) { m_lastSendingChannelId.store(channelId); }
    int32_t GetLastSendingChannelId() const { return m_lastSendingChannelId.load(); }

    // What the bandwidth contact and the session's bandwidth control write and read.
    void SetMaxRequiredBandwidth(uint32_t bandwidth) { m_maxRequiredBandwidth.store(bandwidth); }
    uint32_t GetMaxRequiredBandwidth() const { return m_maxRequiredBandwidth.load(); }
    void SetMinMediaBandwidth(uint32_t bandwidth) { m_minMediaBandwidth.store(bandwidth); }
    uint32_t GetMinMediaBandwidth() const { return m_minMediaBandwidth.load(); }
    void SetMinSessionBandwidth(uint32_t bandwidth) { m_minSessionBandwidth.store(bandwidth); }
    uint32_t GetMinSessionBandwidth() const { return m_minSessionBandwidth.load(); }
    void SetAdaptiveAudioConfig(const qqos::AdaptiveAudioBWConfig& config);
    qqos::AdaptiveAudioBWConfig GetAdaptiveAudioConfig() const;
    /// Traced when it changes.
    void SetBandwidthShareFlag(bool share);
    bool GetBandwidthShareFlag() const { return m_bandwidthShareFlag.load(); }
    void SetReducedTo180p(bool reduced) { m_reducedTo180p.store(reduced); }
    bool IsReducedTo180p() const { return m_reducedTo180p.load(); }
    void SetUpOrHold(bool upOrHold) { m_upOrHold.store(upOrHold); }
    bool IsUpOrHold() const { return m_upOrHold.load(); }
    void SetTolerateBurst(bool tolerate) { m_tolerateBurst.store(tolerate); }
    bool GetTolerateBurst() const { return m_tolerateBurst.load(); }
    /// Gives the former value.
    bool ExchangeRateDiscountEnabled(bool enabled) { return m_rateDiscountEnabled.exchange(enabled); }
    bool IsRateDiscountEnabled() const { return m_rateDiscountEnabled.load(); }
    /// Gives the former value.
    float ExchangeStreamRateDiscount(float ratio) { return m_streamRateDiscount.exchange(ratio); }
    float GetStreamRateDiscount() const { return m_streamRateDiscount.load(); }

    // Switches of the interface calls.
    void SetSharingOverVideoPipeline(bool on) { m_sharingOverVideoPipeline.store(on); }
    bool IsSharingOverVideoPipeline() const { return m_sharingOverVideoPipeline.load(); }
    void EnableSharedSendStream(bool on) { m_sharedSendStream.store(on); }
    bool IsSharedSendStream() const { return m_sharedSendStream.load(); }
    void EnableDynamicFecForAudio(bool on) { m_dynamicFecForAudio.store(on); }
    bool IsDynamicFecForAudio() const { return m_dynamicFecForAudio.load(); }
    void EnableRovaFreshAPI(bool on) { m_rovaFreshApi.store(on); }
    bool IsRovaFreshAPI() const { return m_rovaFreshApi.load(); }
    void EnableRtpPaddingToProbe(bool on) { m_rtpPaddingToProbe.store(on); }
    bool IsRtpPaddingToProbe() const { return m_rtpPaddingToProbe.load(); }
    void SetShareTypeInfo(uint8_t shareType, uint8_t annotation);
    uint8_t GetShareType() const { return m_shareType.load(); }
    uint8_t GetAnnotation() const { return m_annotation.load(); }
    void EnableRtcpE2EDReport(bool on) { m_e2edReport.store(on); }
    bool IsRtcpE2EDReport() const { return m_e2edReport.load(); }
    void SetCleanOverlappedStreams(bool on) { m_cleanOverlappedStreams.store(on); }
    bool GetCleanOverlappedStreams() const { return m_cleanOverlappedStreams.load(); }
    void SetDredConfig(const rova::DredConfig& config);
    rova::DredConfig GetDredConfig() const;

    // What the newer resilience interface stores for the QoS library.
    void SetResilienceMode(const qqos::ResilienceModeRecord& record, const RtxPair& pair);
    qqos::ResilienceModeRecord GetResilienceModeRecord() const;
    RtxPair GetRtxPair() const;

private:
    std::atomic<uint32_t> m_initialBandwidth{kDefaultInitialBandwidth};
    std::atomic<uint32_t> m_maxSessionBandwidth{kMaxSessionBandwidthUnset};
    std::atomic<uint32_t> m_mediaPacketOverhead{0};
    std::atomic<uint32_t> m_fecPacketOverhead{0};
    std::atomic<uint32_t> m_packetizationMode{PACKETIZATION_MODE_SINGLE_UNIT};
    std::atomic<bool> m_sharingOverVideoPipeline{false};
    std::map<CodecType, CodecInfo> m_codecInfos; ///< Guarded by the configuration mutex.
    VidMap m_vidMap;                             ///< Guarded by m_vidMapMutex.
    mutable std::recursive_mutex m_vidMapMutex;
    /// Guards the shared parts, the audio configuration, the DRED record and the resilience mode.
    mutable std::mutex m_partsMutex;
    std::shared_ptr<CRovaEncoderManager> m_rovaEncoderManager;
    mutable std::shared_mutex m_repairOrderMutex;
    std::atomic<IRTPSendEventSink*> m_sendEventSink{nullptr};
    std::shared_ptr<CSmoothSendingScheduler> m_scheduler;
    std::shared_ptr<CTokenBucket> m_videoTokenBucket;
    const std::shared_ptr<CFecBandwidthProbingContext> m_fecProbing;
    const std::shared_ptr<CVidSequenceManager> m_vidSequences;
    std::atomic<uint32_t> m_maxDelayMs{kDefaultMaxDelayMs};
    std::shared_ptr<CRTXEncoderManager> m_rtxEncoderManager;
    std::atomic<uint32_t> m_rtxRoundTripMs{0};
    std::atomic<int32_t> m_lastSendingChannelId{kNoSendingChannel};
    std::atomic<uint32_t> m_maxRequiredBandwidth{0};
    std::atomic<uint32_t> m_minMediaBandwidth{0};
    std::atomic<uint32_t> m_minSessionBandwidth{0};
    qqos::AdaptiveAudioBWConfig m_adaptiveAudioConfig;
    std::atomic<bool> m_sharedSendStream{false};
    std::atomic<bool> m_dynamicFecForAudio{false};
    std::atomic<bool> m_rovaFreshApi{false};
    std::atomic<uint32_t> m_rtxCacheTimeMs{0};
    std::atomic<bool> m_bandwidthShareFlag{false};
    std::atomic<bool> m_reducedTo180p{false};
    std::atomic<bool> m_rtpPaddingToProbe{false};
    std::atomic<bool> m_upOrHold{false};
    std::atomic<uint8_t> m_shareType{0};
    std::atomic<uint8_t> m_annotation{0};
    std::atomic<bool> m_e2edReport{false};
    qqos::ResilienceModeRecord m_resilienceMode{};
    RtxPair m_rtxPair;
    std::atomic<bool> m_cleanOverlappedStreams{true};
    rova::DredConfig m_dredConfig;
    std::atomic<uint16_t> m_transportWideSequence{kFirstTransportWideSequence};
    std::atomic<bool> m_tolerateBurst{false};
    std::atomic<bool> m_rateDiscountEnabled{true};
    std::atomic<float> m_streamRateDiscount{1.0F};
};

} // namespace qrtp
