#pragma once

#include "base/object_key.h"
#include "config/config_helper.h"
#include "context/inbound_config.h"
#include "context/outbound_config.h"
#include "context/rtp_stream_map.h"
#include "qrtp/crypto.h"
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "recovery/recovery_session.h"
#include "rtcp/rtcp_session_view.h"
#include "rtcp/stats/monitored_streams.h"
#include "rtcp/stats/session_io_statistics.h"
#include "security/crypto_suite.h"
#include "send/qos_session.h"
#include "simulcast/codec_registry.h"
#include "video/frame_unit_context.h"
#include "video/video_units.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace qrtp {

class CBuiltinRTPHeaderExtManager;
class CSimulcastRequester;
class CSimulcastResponser;
class CStreamMonitor;

/// The state that one session shares with its channels, its streams and the parts of its send and receive paths: the
/// two direction configurations, SRTP, the statistics hubs, the stream maps, the video unit pools, the header
/// extensions that the session offers, and the switches that the engine's configuration calls set. The session builds
/// it first and holds it by shared pointer, and so does everything that uses it; it has no thread of its own.
///
/// Thread-safe: switches and words are atomic, and the rest guards itself. It answers the lower floors' questions of
/// their session from this state.
class CRTPSessionContext : public CObjectKey,
                           public std::enable_shared_from_this<CRTPSessionContext>,
                           public IRecoverySession,
                           public IFrameUnitContext,
                           public IMonitoredStreams,
                           public ISimulcastCodecRegistry,
                           public IQoSSession,
                           public IRTCPSessionView {
public:
    /// Where the receive stream statistics keep the loss records that the engine may ask for, in bytes.
    static constexpr uint32_t kPacketLossRecordBudget = 5000;
    /// The duplicate-elimination threshold when a toggle turns the elimination on and the store has no value, in ms.
    static constexpr int32_t kDefaultRtxDuplicateEliminationThresholdMs = 200;

    /// `sessionType` is a QRTPSessionType; `configId` names the engine's configuration in the store.
    CRTPSessionContext(uint32_t sessionType, uint32_t configId);
    ~CRTPSessionContext() override;
    CRTPSessionContext(const CRTPSessionContext&) = delete;
    CRTPSessionContext& operator=(const CRTPSessionContext&) = delete;

    // Identity.
    QRTPSessionType GetSessionType() const override { return m_sessionType; }
    uint32_t GetConfigId() const override { return m_configId; }
    /// The session's tag, as built at creation or by the last RebuildTag.
    std::string GetTag() const override;
    /// Builds the tag again from the current time; the object name keeps the old one.
    void RebuildTag();
    /// Unknown until the session learns it from its media transport.
    TransportType GetTransportType() const override { return m_transportType.load(); }
    void SetTransportType(TransportType type) { m_transportType.store(type); }

    // Parts.
    CInboundConfig& GetInboundConfig() { return *m_inboundConfig; }
    const CInboundConfig& GetInboundConfig() const { return *m_inboundConfig; }
    COutboundConfig& GetOutboundConfig() { return *m_outboundConfig; }
    const COutboundConfig& GetOutboundConfig() const { return *m_outboundConfig; }
    CCryptoSuite& GetCryptoSuite() { return *m_cryptoSuite; }
    /// The same suite, as a const context and the RTCP handler get it.
    std::shared_ptr<CCryptoSuite> GetCryptoSuite() const override { return m_cryptoSuite; }
    CRTPSessionIOStatistics& GetIOStatistics() { return m_ioStatistics; }
    std::shared_ptr<CStreamMonitor> GetStreamMonitor() const override { return m_streamMonitor; }
    /// Receiving streams.
    CRTPStreamMap& GetRemoteStreamMap() { return m_remoteStreams; }
    const CRTPStreamMap& GetRemoteStreamMap() const { return m_remoteStreams; }
    /// Sending streams.
    CRTPStreamMap& GetLocalStreamMap() { return m_localStreams; }
    const CRTPStreamMap& GetLocalStreamMap() const { return m_localStreams; }
    CVideoUnitPools& GetVideoUnitPools() { return m_videoUnitPools; }
    std::shared_ptr<CBuiltinRTPHeaderExtManager> GetBuiltinRTPHeaderExtManager() const { return m_builtinExtManager; }
    const qmeStore::QmeConfigHelper& GetConfigHelper() const { return m_configHelper; }
    void SetSimulcastResponser(const std::weak_ptr<CSimulcastResponser>& responser);
    std::weak_ptr<CSimulcastResponser> GetSimulcastResponser() const;
    void SetSimulcastRequester(const std::weak_ptr<CSimulcastRequester>& requester);
    std::weak_ptr<CSimulcastRequester> GetSimulcastRequester() const;

    // Security.
    /// Configures the crypto suite's outbound direction; on success SRTP is on for sending unless the suite is none.
    /// The suite's failure comes back unchanged.
    Result SetOutboundSecurityConfiguration(const CryptoConfiguration& configuration);
    Result SetInboundSecurityConfiguration(const CryptoConfiguration& configuration);
    /// Whether SRTP is on in either direction, and the counters of refused packets. Gives 0.
    Result GetSecurityConfiguration(SecurityState& state) const;
    /// Each received SSRC has an SRTP stream of its own.
    void EnableMultiSSRCforSRTP(bool enabled) { m_multiSsrcSrtp.store(enabled); }
    bool IsMultiSSRCforSRTP() const { return m_multiSsrcSrtp.load(); }

    // Switches of the configuration calls. Each gives 0 unless it says otherwise.
    /// Audio and audio-slide sessions only; the others get QRTP_ERR_NOT_SUPPORTED.
    Result EnableFECForRTX(bool enabled);
    bool IsFECForRTXEnabled() const { return m_fecForRtx.load(); }
    void SetDynamicFecModeWithRTX(uint32_t mode);
    uint32_t GetDynamicFecModeWithRTX() const { return m_dynamicFecModeWithRtx.load(); }
    Result EnableRTXForFEC(bool enabled);
    bool IsRtxForFecEnabled() const override { return m_rtxForFec.load(); }
    Result EnableRTXForHfpsShare(bool enabled);
    bool IsRtxForHfpsShareEnabled() const override { return m_rtxForHfpsShare.load(); }
    Result EnableRTXLongDelayTolerantOptmization(bool enabled);
    bool IsRtxLongDelayTolerant() const override { return m_rtxLongDelayTolerant.load(); }
    /// Only traces the text; null is let through.
    Result SetFeatureToggles(const char* featureToggles);
    Result EnableSorvikSCR(bool enabled);
    bool IsSorvikSCREnabled() const { return m_sorvikScr.load(); }
    void SetBandwidthControllerSwitch(bool on) { m_bandwidthControllerSwitch.store(on); }
    bool GetBandwidthControllerSwitch() const { return m_bandwidthControllerSwitch.load(); }
    void EnableFec(bool enabled) { m_fecEnabled.store(enabled); }
    bool IsFecEnabled() const override { return m_fecEnabled.load(); }
    void EnableRtx(bool enabled) { m_rtxEnabled.store(enabled); }
    bool IsRtxEnabled() const override { return m_rtxEnabled.load(); }
    /// In ms; 0 unless a toggle turned the elimination on.
    uint32_t GetRtxDuplicateEliminationThreshold() const { return m_rtxDuplicateEliminationThresholdMs.load(); }
    /// Whether any of the duplicate-elimination toggles is on in the store now.
    bool IsRtxDuplicateEliminationToggleOn() const;

    // Video downgrading and simulcast.
    /// While set, the video session halves the bandwidth that it hands on.
    void SetDowngrading(bool downgrading) { m_downgrading.store(downgrading); }
    bool IsDowngrading() const { return m_downgrading.load(); }
    /// Set while the video session observes whether it should downgrade.
    void SetObservingDowngrade(uint8_t observing) { m_observingDowngrade.store(observing); }
    uint8_t GetObservingDowngrade() const { return m_observingDowngrade.load(); }
    void SetSubscription(uint8_t subscription) { m_subscription.store(subscription); }
    uint8_t GetSubscription() const { return m_subscription.load(); }

    // Packet-loss records, kept by the stream monitor.
    uint32_t GetPacketLossRecordBudget() const { return m_packetLossRecordBudget; }
    bool IsPacketLossRecordEnabled() const;
    uint32_t GetPacketLossRecordLimit() const;

    // IRecoverySession.
    uint32_t GetCallId() const override { return m_configId; }
    const CRTPHeaderExtManager& GetInboundExtensions() const override;
    bool IsTransportWideForAllMedia() const override;
    uint32_t GetSessionBandwidth() const override;
    uint32_t GetDynamicFecMode() const override { return GetDynamicFecModeWithRTX(); }
    void SetRtxCacheTimeMs(uint32_t ms) override;
    void SetRtxRoundTripMs(uint32_t ms) override;
    uint32_t GetFecPacketOverhead() const override;
    uint32_t GetRtxRoundTripMs() const override;
    uint32_t GetRtxCacheTimeMs() const override;
    bool IsDynamicFecForAudio() const override;
    rova::DredConfig GetDredConfig() const override;
    int32_t NotifyDREDRecommendation(uint8_t recommendation) override;

    // IFrameUnitContext: what a sent video packet adds to its payload.
    uint32_t GetPacketOverhead() const override;

    // IMonitoredStreams.
    std::vector<RemoteStream> RemoteStreams() const override;
    std::vector<LocalStream> LocalStreams() const override;
    std::shared_ptr<CRecvStreamStats> FindRemoteStream(uint32_t ssrc) const override;
    std::shared_ptr<CSendStreamStats> FindLocalStream(uint32_t ssrc) const override;

    // ISimulcastCodecRegistry, from the outbound codecs.
    uint8_t GetPayloadTypeByCodecType(CodecType codecType) const override;
    CodecType GetCodecTypeByPayloadType(uint8_t payloadType) const override;

    // IQoSSession, for the QoS handler and the bandwidth contact.
    QRTPSessionType SessionType() const override { return m_sessionType; }
    uint32_t MaxSessionBandwidth() const override;
    bool SrtpEnabled() const override;
    bool DynamicAudioFecEnabled() const override;
    bool SharingOverVideoPipeline() const override;
    std::shared_ptr<IQoSFecShare> FecEncoder() const override;
    std::shared_ptr<IQoSRtxShare> RtxEncoder() const override;
    qqos::AdaptiveAudioBWConfig AdaptiveAudioConfig() const override;
    void SetAdaptiveAudioConfig(const qqos::AdaptiveAudioBWConfig& config) override;
    void SetMaxRequiredBandwidth(uint32_t bandwidth) override;
    void SetMinMediaBandwidth(uint32_t bandwidth) override;
    void SetMinSessionBandwidth(uint32_t bandwidth) override;
    void SetBandwidthShareFlag(bool share) override;
    bool ExchangeRateDiscountEnabled(bool enabled) override;
    uint32_t CalcRtxBandwidth(uint32_t bandwidth) override;
    uint32_t CalcRequiredBandwidth(uint32_t bandwidth) override;
    bool BandwidthControllerSwitch() const override { return GetBandwidthControllerSwitch(); }
    qqos::ResilienceModeRecord ResilienceMode() const override;
    uint64_t RtxPair() const override;
    qqos::DredRecommendationConfig DredConfig() const override;

    // IRTCPSessionView, for the RTCP handler.
    const IMonitoredStreams& GetMonitoredStreams() const override { return *this; }
    /// Null when the context is not held by a shared pointer.
    std::shared_ptr<IQoSSession> GetQoSSession() const override;
    std::shared_ptr<CRTXDecoderManager> GetRtxDecoderManager() const override;
    std::shared_ptr<CRovaDecoderManager> GetFecDecoderManager() const override;
    bool IsFecForRtxEnabled() const override { return IsFECForRTXEnabled(); }
    bool IsE2EDReportEnabled() const override;
    std::optional<uint8_t> NextFirSequence(uint32_t remoteSsrc) override;
    bool TakeFirSequence(uint32_t localSsrc, uint8_t sequence) override;

private:
    uint32_t ReadRtxDuplicateEliminationThreshold() const;

    const QRTPSessionType m_sessionType;
    std::atomic<TransportType> m_transportType{TRANSPORT_TYPE_UNKNOWN};
    std::atomic<bool> m_sorvikScr{false};
    std::atomic<uint8_t> m_subscription{0};
    const uint32_t m_packetLossRecordBudget = kPacketLossRecordBudget;
    std::atomic<bool> m_downgrading{false};
    std::atomic<uint8_t> m_observingDowngrade{0};
    std::atomic<bool> m_rtxLongDelayTolerant{false};
    std::atomic<uint32_t> m_rtxDuplicateEliminationThresholdMs{0};
    std::atomic<bool> m_rtxForHfpsShare{false};
    std::atomic<bool> m_rtxForFec{false};
    std::atomic<bool> m_bandwidthControllerSwitch{true};
    std::atomic<bool> m_fecForRtx{false};
    std::atomic<uint32_t> m_dynamicFecModeWithRtx{0};
    std::atomic<bool> m_multiSsrcSrtp{false};
    const uint32_t m_configId;
    std::atomic<bool> m_fecEnabled{true};
    std::atomic<bool> m_rtxEnabled{true};

    // Built in this order, and released in the reverse one.
    mutable std::mutex m_tagMutex; ///< Guards the tag and the simulcast references.
    std::string m_tag;
    std::unique_ptr<CInboundConfig> m_inboundConfig;
    std::unique_ptr<COutboundConfig> m_outboundConfig;
    std::weak_ptr<CSimulcastResponser> m_simulcastResponser;
    std::weak_ptr<CSimulcastRequester> m_simulcastRequester;
    std::shared_ptr<CCryptoSuite> m_cryptoSuite;
    CRTPSessionIOStatistics m_ioStatistics;
    std::shared_ptr<CStreamMonitor> m_streamMonitor;
    CRTPStreamMap m_remoteStreams;
    CRTPStreamMap m_localStreams;
    CVideoUnitPools m_videoUnitPools;
    std::shared_ptr<CBuiltinRTPHeaderExtManager> m_builtinExtManager;
    qmeStore::QmeConfigHelper m_configHelper;
};

} // namespace qrtp
