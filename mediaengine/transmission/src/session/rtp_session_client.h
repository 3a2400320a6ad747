#pragma once

#include "base/packet_meta_info.h"
#include "base/speed_measure.h"
#include "packet/rtp_packet_ptr.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/session_client.h"
#include "session/rtp_session_base.h"
#include "util/reference_control.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qrtp {

class CRTPChannel;
class CRTPPacketQuerier;
class CRTPSimulcastRequestCallbackWrapper;
class CRTPSimulcastResponseCallbackWrapper;
class CSessionBandwidth;
class CSessionMetrics;
class CSessionResilience;
class CSessionSecurity;
class CSessionStatistics;
class CSessionSframe;
class CSessionTransport;
class CSimulcastRequester;
class CSimulcastResponser;
class CTokenBucket;

/// The session object that the engine holds, seen through IRTPSessionClient and its secondary interfaces. A thin
/// front: the transport, the bandwidth state, the resilience set-up, the security state and the statistics each live in
/// a class of their own that the client owns and calls; the client keeps the reference count, the channel map, the
/// switches of the configuration calls and the send path of FEC and RTX packets.
///
/// The media clients derive from it virtually. Locks are taken in the order that docs/architecture.md gives: no channel
/// is called under the channel-map mutex, and nothing of the session is called under the transport mutex.
class CRTPSessionClient : public CRTPSessionBase,
                          public IRTPSessionClient,
                          private CCmReferenceControlT<CCmMutexThread> {
public:
    /// How long an FEC or RTX packet may wait while audio sends under its low-bandwidth rule.
    static constexpr uint32_t kLowBandwidthPacketLifetimeMs = 100;

    explicit CRTPSessionClient(const QRTPSessionParams& params,
                               ResilienceInterface resilience = ResilienceInterface::Plain);
    ~CRTPSessionClient() override;

    /// Registers the session with the network indicator; the factory's last step. Gives 0 when it was added.
    virtual Result Init();
    /// Ends the session's work on the library's threads: called once by the last release, before the object goes.
    virtual Result Uninit();

    // IRTPReferenceControl.
    uint32_t IncreaseReference() override;
    uint32_t DecreaseReference() override;

    // Transport.
    Result SetMediaPackageAllocator(IQmeMediaPackageAllocator* allocator) override;
    Result SetMediaTransport(IQmeMediaTransport* transport) override;
    Result ReceiveRTCPPacket(qme::IQmeMediaPackage* package) override;
    uint32_t GetRTCPPacketCount(uint8_t packetType, bool sent) override;
    void SetSendEventSink(IRTPSendEventSink* sink) override;
    TransportType GetTransportType() const { return m_transportType.load(); }
    /// Asks the transport for its kind and tells the sending channels of a change.
    virtual void UpdateTransportType();
    void SetSharingOverVideoPipeline(bool overVideoPipeline);

    // Codecs and header extensions.
    Result RegisterPayloadType(const VIDCodecInfo* entries, uint8_t count) override;
    Result RegisterCodecInfo(CodecType codecType, uint8_t payloadType, uint32_t clockRate,
                             StreamDirection directions) override;
    Result QuerySupportedRTPHeaderExtensions(QRTPSessionType sessionType,
                                             const RTPExtensionUriCallback& callback) override;
    Result TurnOnRTPHeaderExtensions(QRTPSessionType sessionType, const RTPExtensionType* types,
                                     uint8_t count) override;
    void EnableAbsCaptureTimeExtension(bool enable) override;
    void EnableTransportCCExtensions(bool enable) override;
    Result RegisterRTPExtensionId(const char* uri, uint8_t id, StreamDirection directions) override;
    Result QueryExtentionByRTPPacket(const char* uri, StreamDirection directions, uint8_t* id) override;
    Result RegisterDefaultPayloadType(uint8_t vid, CodecType codecType) override;

    // Client information, sizes and rates.
    void SetClientInfo(uint32_t nodeType, const char* countryId, uint32_t countryIdLength) override;
    std::string GetClientTypeName(uint32_t clientType) override;
    Result SetSessionFlag(uint8_t flag) override;
    Result SetMaxPacketSize(uint16_t bytes) override;
    Result GetMaxPacketSize(uint16_t* bytes) override;
    Result SetInitialBandwidth(uint32_t bytesPerSecond) override;
    Result GetInitialBandwidth(uint32_t* bytesPerSecond) override;
    Result SetMaxSessionBandwidth(uint32_t bytesPerSecond) override;
    Result GetMaxSessionBandwidth(uint32_t* bytesPerSecond) override;
    Result SetPacketizationMode(PacketizationMode mode) override;
    Result SetMaxDelay(uint32_t delayMs) override;

    // Channels, observers and queriers.
    IRTPChannel* CreateRTPChannel(uint32_t channelId) override;
    void RemoveChannel(CRTPChannel& channel) override;
    std::shared_ptr<CRTPChannel> GetChannel(uint32_t channelId) const;
    /// A copy of the channel map, in identifier order, to walk without its mutex.
    std::vector<std::shared_ptr<CRTPChannel>> ChannelSnapshot() const;
    /// STREAM_OUT drops the sending streams of every channel; STREAM_IN makes each drop its receiving ones.
    void ClearStreams(StreamDirection directions);
    /// The media records that the channels received since the last call, added up; each channel's count starts again.
    uint32_t CollectChannelCounters() const;
    std::shared_ptr<CRTPStream> GetStream(uint32_t ssrc, StreamDirection directions) const;
    Result RegisterConfigObserver(IRTPConfigObserver* observer) override;
    Result UnregisterConfigObserver(IRTPConfigObserver* observer) override;
    IRTPPacketQuerier* GetRTPPacketQuerier(StreamDirection direction) override;
    Result ResetPayloadTypeCache() override;
    Result SetStreamId(const StreamIdAssignment* assignment) override;
    Result UpdateCSI(uint32_t channelId, uint32_t csi) override;
    Result GetCSI(uint32_t channelId, uint32_t* csi) override;
    Result SendTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume) override;
    void SetPayloadSpecificIndicationSink(IRTPPayloadSpecificIndicationSink* sink) override;
    IRTPPayloadSpecificIndicationSink* PayloadSpecificIndicationSink() const { return m_psSink.load(); }

    // Names, toggles and RTCP switches.
    Result GetRemoteCName(uint32_t ssrc, char* buffer) override;
    Result SetCName(const char* name) override;
    Result GetCName(char* buffer) override;
    void SetFeatureToggles(const char* toggles) override;
    void GetFeatureToggles(void* root) override;
    void SetPacketLossRecordToggles(bool enabled) override;
    bool IsPacketLossRecordEnabled() override;
    uint32_t GetPacketLossRecordBudget() override;
    void EnableRtcpE2EDReport(bool enable) override;
    Result EnableMSync(bool enable) override;
    bool IsMSyncEnabled() override { return m_msyncEnabled.load(); }
    Result EnableFIR(bool enable) override;
    Result EnablePLI(bool enable) override;
    /// What the video client's key-frame requests read.
    bool IsFIREnabled() const { return m_firEnabled.load(); }
    bool IsPLIEnabled() const { return m_pliEnabled.load(); }
    Result EnableRTCPXR(const RTCPXRConfig* config) override;
    Result DisableResponseMSync(bool disable) override;
    Result EnableTMMBR(bool enable) override;
    Result EnableSendingCSRC(bool enable) override;
    Result EnableSharedSendStream(bool enable) override;
    Result SetBandwidthControllerSwitch(bool enable) override;
    Result CleanOverlappedStreams(bool enable) override;
    Result EnableRtpPaddingToProbe(bool enable) override;
    void SetShareTypeInfo(uint8_t shareType, uint8_t annotation) override;

    // Key-frame requests: only video sessions send them.
    Result IndicatePictureLoss(uint32_t mediaSourceId, uint32_t ssrc, uint32_t rtpTimestamp, bool bFir,
                               bool* usedMSync) override;
    Result IndicateSlot2() override { return QRTP_ERR_NOERR; }

    // Simulcast signalling, recovery and QoS.
    Result RegisterPolicyId(uint8_t sourceId, RequestPolicyType policyType, uint16_t policyId,
                            uint8_t targets) override;
    Result SetMaxChannels(uint8_t count, uint8_t targets) override;
    Result Subscribe(const SubsessionChannelRequest* requests, uint8_t count) override;
    Result AddTrivueGamestateRequest(const TrivueGamestateRequestTrait* trait,
                                     const RequestCodecCapability* capability) override;
    Result AddTrivueOutRequest(const TrivueOutRequestTrait* trait, const RequestCodecCapability* capability) override;
    Result AddNamedMediaSourceRequest(const NamedMediaSourceRequestTrait* trait,
                                      const RequestCodecCapability* capability) override;
    Result AddNonePolicyRequest(const NonePolicyRequestTrait* trait, const RequestCodecCapability* capability) override;
    Result AddActiveSpeakerRequest(const ActiveSpeakerRequestTrait* trait,
                                   const RequestCodecCapability* capability) override;
    Result AddSelectedSourceRequest(const SelectedSourceRequestTrait* trait,
                                    const RequestCodecCapability* capability) override;
    Result RemoveChannelRequest(uint8_t subsessionChannelId) override;
    Result RemoveAllChannelRequests() override;
    Result SendRequests() override;
    Result Announce(const SubsessionAnnounceInfo* info, bool needsAck) override;
    Result SetRequestCallback(IRTPSimulcastRequestCallback* callback) override;
    Result SetResponseCallback(IRTPSimulcastResponseCallback* callback) override;
    Result EnableSorvikSCR(bool enable) override;
    Result EnableChannelRequestMerge(bool enable) override;
    Result SetSorvikSCRVersion(uint8_t version) override;
    Result Failover() override;
    Result TransportReconnected() override;
    Result RunModeOnSendThread() override;
    Result EnableQoS(const QoSEnableParams* params) override;
    Result DisableQoS() override;
    Result ResetQoS(bool receiveSide) override;
    Result RestartQoS(bool receiveSide) override;

    // Session options.
    Result SetOption(uint32_t scope, QRTPOption option, const void* value, uint32_t size) override;
    Result GetOption(uint32_t scope, QRTPOption option, void* value, uint32_t* size) override;

    // IRTCPHandlerSink: what the parts answer.
    Result SendRTCPData(CCmMessageBlock& compound) override;
    Result OnRecvASNO(const std::vector<uint32_t>& /*csis*/) override { return QRTP_ERR_NOERR; }
    void OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info, uint32_t bandwidth,
                                        uint32_t targetRate, bool receiveSide, uint8_t lowBandwidth,
                                        bool hold) override;
    void OnLossRatioIndication(float lossRatio) override;
    void OnStreamBandwidthUpdated(uint32_t ssrc, uint32_t bytesPerSecond) override;
    void OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs) override;
    void OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs) override;
    Result OnRecvBYE(uint32_t ssrc) override;
    void OnRecvFecFeedback(uint32_t ssrc, const rova::FecFeedbackReport& report, uint32_t nowMs) override;
    bool GetVoIPMetrics(VoIPMetricsRecord& /*metrics*/) override { return false; }
    void OnRecvBandwidthChanged(uint32_t bitsPerSecond) override;

    // FEC and retransmission.
    Result RegisterFECInfo(const FECInfo* inbound, const FECInfo* outbound, StreamDirection directions) override;
    Result RegisterRTXInfo(const RTXInfo* info, StreamDirection directions) override;
    Result SetSrtpFecOrder(SrtpFecOrder order, StreamDirection directions, bool negotiated) override;
    Result SetDynamicFecScheme(DynamicFecScheme scheme) override;
    Result GetDynamicFecScheme(DynamicFecScheme* scheme) override;
    Result SetMaxFecOverhead(uint32_t percent) override;
    Result EnableFec(bool enable) override;
    void EnableRtx(bool enable) override;
    Result EnableFECForRTX(bool enable) override;
    Result EnableRTXForFEC(bool enable) override;
    Result EnableDynamicFecForAudio(bool enable) override;
    Result EnableRovaFreshAPI(bool enable) override;
    Result EnableHybridResilience(bool enable) override;
    Result DisableResilience(bool disable) override;
    Result EnableDRedRecommendationFeatureForAudio(const qqos::DredRecommendationConfig* config) override;
    Result ResetLossStats(bool enable, uint32_t kind) override;
    uint32_t GetRtxDuplicateEliminationThreshold() override;
    Result OnRecvGenericNACK(uint32_t ssrc, const std::vector<uint16_t>& sequences) override;
    /// Chooses the FEC level and whether retransmission runs, for the session's type, switches and transport.
    void UpdateResilienceMode();

    // Statistics.
    Result GetSessionStats(RTPSessionStats& stats) override;
    Result GetLocalStats(LocalVidStatsRecord* records, uint32_t* count, bool byDid) override;
    Result GetRemoteStats(RemoteVidStatsRecord* records, uint32_t* count) override;
    Result GetIOStatistics(uint32_t* bytesSent, uint32_t* bytesReceived, uint32_t* packetsSent,
                           uint32_t* packetsReceived) override;
    Result GetMonitorStatsBlock(LossRunBuckets* buckets) override;
    Result GetMonitorStatsBlockEx(ReorderHistograms* histograms) override;
    Result GetRemoteStatistics(uint32_t ssrc, RemoteVidStatsRecord& record) override;
    Result GetRemoteRtt(uint32_t ssrc, uint32_t& rttMs) override;
    Result GetLocalStatistics(LocalVidStatsRecord* records, uint32_t& count, bool byDid) override;

    // SRTP.
    Result SetOutboundSecurityConfiguration(const CryptoConfiguration* config) override;
    Result SetInboundSecurityConfiguration(const CryptoConfiguration* config) override;
    Result GetSecurityConfiguration(SecurityState* state) override;
    Result EnableMultiSSRCforSRTP(bool enable) override;

    // SFrame.
    Result UpdateEpochKey(uint64_t epoch, const uint8_t* key, uint32_t keyLength, bool add, uint32_t senderId,
                          uint16_t senderBits) override;
    Result SetUseEpoch(uint64_t epoch) override;
    Result InitSframe(uint16_t cipherSuite, uint16_t epochBits, uint32_t version) override;
    Result PurgeKeyBefore(uint64_t epoch) override;
    void EnableSframe(bool enable) override;

    // IChannelSession, beside the base's.
    bool GetRecvLossRatio(float& ratio) const override;
    bool GetTimeSyncInfo(TimeSyncInfo& info, uint32_t nowMs) const override;
    bool IsSFrameEnabled() const override;
    std::span<uint8_t> EncryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output) override;
    std::span<uint8_t> DecryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output) override;
    void AddChannelUser() override { IncreaseReference(); }
    void ReleaseChannelUser() override { DecreaseReference(); }
    Result LogAndSendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                               const RTPPacketSendInfo& info) override;
    uint32_t HandleT0FrameDropped(uint32_t ssrc) override;
    uint32_t OnSendBufferMaxDelay(uint32_t ssrc) override;
    bool PostToSendingThread(std::function<void()> task) override;
    void WaitForSendingThread() override;
    bool IsVoIPMetricsReportEnabled() const override;

    // The send path.

    /// Every RTP packet of the session passes here: media, FEC and RTX. The media clients add their own rules.
    virtual Result SendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                 const RTPPacketSendInfo& info);
    /// Stamps, protects and sends one FEC packet: the bytes sent, 0 when none were. The caller holds the repair
    /// orders (COutboundConfig::HoldRepairOrders) from before it took the packet out of its manager.
    int32_t TrySendFecPacket(RTPPacketPtr& packet, CRTPPacketMetaInfo& meta);
    /// The same for one RTX packet.
    int32_t TrySendRtxPacket(CRTPPacket& packet, CRTPPacketMetaInfo& meta);
    void BuildRovaHeaderExt(uint16_t sequence, uint32_t nowMs, CRTPPacket& packet);
    bool BuildTWCCSequenceExt(CRTPPacket& packet, uint16_t transportSequence);
    bool BuildAbsSendTimeExt(CRTPPacket& packet, uint64_t nowUs);

protected:
    /// The common step of every SendRTPPacket.
    Result SendRTPPacketCommon(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta, const RTPPacketSendInfo& info);
    /// What the session's token bucket may spend now; 0 without one.
    int32_t QuerySessionTokens();
    void ConsumeSessionTokens(uint32_t bytes);

    /// The peer's active speakers, to the engine's payload-specific indication sink.
    Result ForwardActiveSpeakers(const std::vector<uint32_t>& csis);
    /// The session's token bucket; the video client also hands it to its pacing.
    virtual void SetTokenBucket(std::shared_ptr<CTokenBucket> bucket);
    /// Before a QoS decision is used: a media client may add bits to `state`. Nothing here.
    virtual void OnDowngradingCheck(uint32_t& /*state*/) {}
    /// After every bandwidth decision, with the evaluated total in bytes per second. Nothing here.
    virtual void OnBandwidthStateChanged(uint32_t /*state*/, uint32_t /*evaluatedBandwidth*/) {}

    /// The flag that IsMSyncEnabled answers; only the video client's EnableMSync sets it.
    void StoreMSyncEnabled(bool enable) { m_msyncEnabled.store(enable); }
    /// Null once Uninit has run.
    const std::shared_ptr<CSimulcastResponser>& Responser() const { return m_responser; }

    /// The parts, for the variant of the newer resilience interface.
    CSessionBandwidth& Bandwidth() const { return *m_bandwidth; }
    CSessionResilience& Resilience() const { return *m_resilience; }

private:
    /// Called when the reference count reaches 0.
    void OnReferenceDestory() override;

    /// Adds the send-time elements to an FEC or RTX packet; gives the transport-wide number it took. A packet that
    /// leaves outside SRTP while SRTP authenticates takes none: the peer cannot tell it from a stranger's, counts it
    /// for its statistics only and never reports it, so that a number on it would read as a loss.
    std::optional<uint16_t> StampRepairPacket(CRTPPacket& packet, uint32_t nowMs, bool underSrtp);
    /// Traces the packet inside an RTX packet; false when it does not parse.
    bool TraceRtxPayload(const CRTPPacket& packet);
    struct RepairSend {
        uint32_t nowMs;
        std::optional<uint16_t> transportSequence;
        bool isFec;
    };
    /// Sends one packed FEC or RTX packet and reports it.
    int32_t SendRepairPacket(CCmMessageBlock& block, const CRTPPacket& packet, const CRTPPacketMetaInfo& meta,
                             const RepairSend& send);
    /// Stores the type and tells the channels of a change, under the transport-type mutex; an answer older than
    /// the last one applied (by `order`, from the transport part) is dropped.
    void ApplyTransportType(TransportType type, uint64_t order);
    /// A packet that FEC or RTX restored enters the receive path of its stream's channel. A source that said BYE
    /// and goes on sending has no stream in the map, while a channel still takes its media on the stream it kept:
    /// the restored packet goes to that channel, as its media does.
    bool DeliverRestoredPacket(uint32_t ssrc, CCmMessageBlock& packet, bool recoveredByFec, bool retransmitted);
    /// The first channel, in identifier order, whose current receiving stream has the SSRC; null when none has.
    std::shared_ptr<CRTPChannel> FindReceivingChannel(uint32_t ssrc) const;

    std::atomic<TransportType> m_transportType{TRANSPORT_TYPE_UNKNOWN};
    /// Held through the application of one transport type, to the last channel told and the resilience mode, so
    /// that updates on two threads apply one at a time and in the order of the transport's answers. The transport is
    /// asked before it is taken, never under it. Recursive, should an engine callback under it ask for an update.
    std::recursive_mutex m_transportTypeMutex;
    uint64_t m_appliedTypeOrder = 0; ///< Guarded by m_transportTypeMutex: the order of the answer applied last.

    /// Guards m_channels. No channel is called under it, but for its current receiving SSRC, an atomic read.
    mutable std::recursive_mutex m_channelMapMutex;
    std::map<uint32_t, std::shared_ptr<CRTPChannel>> m_channels;

    // The parts, built in this order after the base and released the other way.
    std::unique_ptr<CSessionTransport> m_transport;
    std::unique_ptr<CSessionBandwidth> m_bandwidth;
    std::unique_ptr<CSessionMetrics> m_metrics;
    std::unique_ptr<CSessionResilience> m_resilience;
    std::unique_ptr<CSessionSframe> m_sframe;
    std::unique_ptr<CSessionSecurity> m_security;
    std::unique_ptr<CSessionStatistics> m_statistics;
    void BuildParts(IRTPNetworkStatusObserver* observer, ResilienceInterface resilience);
    void BuildQueryParts();
    /// The channel that sent last, when it still exists and has sent media.
    std::shared_ptr<CRTPChannel> LastSendingChannel() const;

    void BuildSimulcastParts();
    void LinkSimulcastParts();
    /// Waits for the retransmitters' timers.
    void StopSimulcastParts();
    void ReleaseSimulcastParts();
    std::shared_ptr<CSimulcastRequester> m_requester;
    std::shared_ptr<CSimulcastResponser> m_responser;
    std::shared_ptr<CRTPSimulcastRequestCallbackWrapper> m_requestCallback;
    std::shared_ptr<CRTPSimulcastResponseCallbackWrapper> m_responseCallback;

    std::shared_ptr<CRTPPacketQuerier> m_recvQuerier;
    std::shared_ptr<CRTPPacketQuerier> m_sendQuerier;
    std::atomic<IRTPPayloadSpecificIndicationSink*> m_psSink{nullptr};

    std::atomic<uint8_t> m_sessionFlag{1};
    std::atomic<bool> m_msyncEnabled{false};
    std::atomic<bool> m_firEnabled{false};
    std::atomic<bool> m_pliEnabled{true};
    std::atomic<bool> m_sharingOverVideoPipeline{false};
    /// What EnableRTCPXR last gave the RTCP handler for VoIP metrics.
    std::atomic<bool> m_xrVoipMetrics{false};

    std::mutex m_sendSpeedMutex; ///< Guards m_sendSpeed.
    CSpeedMeasure m_sendSpeed;
};

} // namespace qrtp
