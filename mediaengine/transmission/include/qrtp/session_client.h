#pragma once

#include "qos/audio_config.h"
#include "qrtp/channel.h"
#include "qrtp/codec.h"
#include "qrtp/feedback.h"
#include "qrtp/qos_control.h"
#include "qrtp/reference_control.h"
#include "qrtp/resilience.h"
#include "qrtp/result.h"
#include "qrtp/session_interfaces.h"
#include "qrtp/simulcast.h"
#include "qrtp/statistics.h"
#include "qrtp/transport.h"
#include "qrtp/types.h"
#include "util/export.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qrtp {

enum RTPExtensionType : uint32_t;

using RTPExtensionUriCallback = std::function<void(const char* uri)>;

/// The kind of ResetLossStats that, with `enable` false, restarts the loss counts.
inline constexpr uint32_t kLossResetCounters = 2;

/// One RTP session: the media of one kind to and from one peer. Made by QRTPCreateRTPSessionClient.
///
/// Set a session up in this order: codecs and header extensions, SRTP, retransmission and FEC, the transport, QoS,
/// channels. Any thread may call it, and settings may change during a call. What a pointer argument points at is copied
/// during the call, unless it is an interface. A null pointer where a value is needed gives QRTP_ERR_INVALID_PARAM.
///
/// Callbacks come on the engine's own threads and on the library's ("rtcp", "smoothsend", a timer's). Never drop the
/// last reference on a session or channel inside one. None comes after the last release has returned.
class QRTP_API IRTPSessionClient : public IRTPReferenceControl,
                                   public IRTPExtensionObserver,
                                   public IRTPPayloadSpecificIndication,
                                   public IQoSControl,
                                   public IRTCPStatistic,
                                   public IIOStatistic,
                                   public IRTPSessionOption,
                                   public IRTPSecurityConfigure,
                                   public IRTPSimulcastRequest {
public:
    // The transport.

    /// Takes a reference; null removes the allocator.
    virtual Result SetMediaPackageAllocator(IQmeMediaPackageAllocator* allocator) = 0;
    /// Not owned; null removes the transport. A send in progress on the old one ends first.
    virtual Result SetMediaTransport(IQmeMediaTransport* transport) = 0;
    /// Takes one package of PACKAGE_FORMAT_RTCP from the network. SRTCP is removed in the package's own bytes; a copy
    /// is then handled on the "rtcp" thread.
    virtual Result ReceiveRTCPPacket(qme::IQmeMediaPackage* package) = 0;
    /// The packets sent or received of type 200 (SR), 201 (RR), 202 (SDES) or 203 (BYE); 0 for any other.
    virtual uint32_t GetRTCPPacketCount(uint8_t packetType, bool sent) = 0;
    /// Null removes the sink.
    virtual void SetSendEventSink(IRTPSendEventSink* sink) = 0;
    virtual Result UnsupportedCall() { return QRTP_ERR_NOT_IMPLEMENTED; }

    // Codecs and header extensions.

    /// Replaces the map from VIDs to outbound codecs. For other VIDs, RegisterCodecInfo holds.
    virtual Result RegisterPayloadType(const VIDCodecInfo* entries, uint8_t count) = 0;
    /// A clock rate of 0 means 48000 in audio sessions and 90000 in others. Only audio can be sent as payload type 0.
    /// QRTP_ERR_NOT_SUPPORTED when an outbound codec's clock rate changes; the new values are kept all the same.
    virtual Result RegisterCodecInfo(CodecType codecType, uint8_t payloadType, uint32_t clockRate,
                                     StreamDirection directions) = 0;
    /// Calls back, before it returns, with each URI that a session of this type can offer.
    virtual Result QuerySupportedRTPHeaderExtensions(QRTPSessionType sessionType,
                                                     const RTPExtensionUriCallback& callback) = 0;
    /// These three change what is offered, not what is sent. The types are added to the offer; an empty list clears it.
    virtual Result TurnOnRTPHeaderExtensions(QRTPSessionType sessionType, const RTPExtensionType* types,
                                             uint8_t count) = 0;
    virtual void EnableAbsCaptureTimeExtension(bool enable) = 0;
    virtual void EnableTransportCCExtensions(bool enable) = 0;

    // FEC, client information and retransmission.

    /// CODEC_TYPE_FEC must be registered for the same directions. With STREAM_BOTH the inbound record serves both, and
    /// only the feedback list is read from the outbound one.
    virtual Result RegisterFECInfo(const FECInfo* inbound, const FECInfo* outbound, StreamDirection directions) = 0;
    /// How this side appears in end-to-end-delay reports: a QmeClientType, and a country of 1 to 6 characters.
    virtual void SetClientInfo(uint32_t nodeType, const char* countryId, uint32_t countryIdLength) = 0;
    /// The name of a QmeClientType's enumerator; empty for an unknown type.
    virtual std::string GetClientTypeName(uint32_t clientType) = 0;
    /// Stored, and never read.
    virtual Result SetSessionFlag(uint8_t flag) = 0;
    virtual Result SetDynamicFecScheme(DynamicFecScheme scheme) = 0;
    virtual Result GetDynamicFecScheme(DynamicFecScheme* scheme) = 0;
    /// Limits the share that FEC may take; 100 at first.
    virtual Result SetMaxFecOverhead(uint32_t percent) = 0;
    /// A negotiated order is replaced only by another negotiated one.
    virtual Result SetSrtpFecOrder(SrtpFecOrder order, StreamDirection directions, bool negotiated) = 0;
    /// CODEC_TYPE_RTX must be registered for the same directions.
    virtual Result RegisterRTXInfo(const RTXInfo* info, StreamDirection directions) = 0;

    // Sizes and rates. The setters refuse 0.

    /// Of a whole RTP packet as it leaves, SRTP's tag included; 1200 at first. A payload has what is left after 16
    /// bytes for the RTP header with its CSRC, 16 for SRTP and 33 for SFrame where they are on, and the block of the
    /// registered header extensions: an audio record longer than that is refused, and a value at or below that
    /// overhead leaves no room. A retransmission carries the whole original packet, and so is larger.
    virtual Result SetMaxPacketSize(uint16_t bytes) = 0;
    virtual Result GetMaxPacketSize(uint16_t* bytes) = 0;
    /// The payload rate while QoS is off or has not decided. The getter gives it with headers: divided by 0.9. Video
    /// is paced at that rate with headers, and at 320000 bytes per second until the first call or QoS's first decision;
    /// each stream has a rate of its own besides (SetStreamId).
    virtual Result SetInitialBandwidth(uint32_t bytesPerSecond) = 0;
    virtual Result GetInitialBandwidth(uint32_t* bytesPerSecond) = 0;
    /// Caps what QoS grants to video. While there is no cap the getter gives 0 and QRTP_ERR_WRONG_STATE.
    virtual Result SetMaxSessionBandwidth(uint32_t bytesPerSecond) = 0;
    virtual Result GetMaxSessionBandwidth(uint32_t* bytesPerSecond) = 0;
    /// The mode at first, PACKETIZATION_MODE_SINGLE_UNIT, never fragments.
    virtual Result SetPacketizationMode(PacketizationMode mode) = 0;

    // Channels, observers and simulcast.

    /// Gives the channel with this identifier, made when there is none; null on failure. No reference is added.
    virtual IRTPChannel* CreateRTPChannel(uint32_t channelId) = 0;
    /// Not owned. The observer hears the current payload size at once.
    virtual Result RegisterConfigObserver(IRTPConfigObserver* observer) = 0;
    virtual Result UnregisterConfigObserver(IRTPConfigObserver* observer) = 0;
    /// Says whether simulcast signalling was negotiated. Switching it off forgets all requests and announcements.
    virtual Result EnableSorvikSCR(bool enable) = 0;
    /// Sends like requests as one block. Only a server understands those; this library does not.
    virtual Result EnableChannelRequestMerge(bool enable) = 0;
    /// The negotiated version of simulcast signalling: 1, 3, 4 or 5. Version 3 is sent but refused on receipt.
    virtual Result SetSorvikSCRVersion(uint8_t version) = 0;
    /// The querier for STREAM_OUT or STREAM_IN packets, else null. It lives as long as the session.
    virtual IRTPPacketQuerier* GetRTPPacketQuerier(StreamDirection direction) = 0;
    /// Call it after changing payload types during a call.
    virtual Result ResetPayloadTypeCache() = 0;

    // Names, streams and records.

    /// Buffers must hold kCNameBufferSize characters. QRTP_ERR_NO_CNAME without RTCP, and for an unknown SSRC, which
    /// a remote source is from its BYE on. A source that has sent no SDES gives QRTP_ERR_NOERR and an empty name. A
    /// name or a BYE counts once the "rtcp" thread has handled its compound, after ReceiveRTCPPacket has returned.
    virtual Result GetRemoteCName(uint32_t ssrc, char* buffer) = 0;
    virtual Result SetCName(const char* name) = 0;
    virtual Result GetCName(char* buffer) = 0;
    /// Sets the rates of a video channel's streams. QoS does not: until told, each is paced at 320000 bytes per second,
    /// beneath the session's rate (SetInitialBandwidth). A host with QoS off sets both.
    virtual Result SetStreamId(const StreamIdAssignment* assignment) = 0;
    virtual Result GetMonitorStatsBlock(LossRunBuckets* buckets) = 0;
    virtual Result GetMonitorStatsBlockEx(ReorderHistograms* histograms) = 0;
    /// The media path has moved to another peer: forgets streams, queued RTCP and the simulcast exchange. Settings and
    /// channels stay. Called from inside the engine's transport, it refuses with QRTP_ERR_CALLED_FROM_SEND.
    virtual Result Failover() = 0;
    /// Video: posts one extra pass of pacing, as when a transport can be written again. Does not wait for it.
    virtual Result RunModeOnSendThread() = 0;
    /// How long video may wait in the send buffer of a stream made from now on; 800 at first, and never 0. Past it the
    /// buffer drops the waiting frames of the upper temporal layers; 250 ms further the waiting base-layer frames too,
    /// and then every new frame up to the next key frame, and asks the engine once for one
    /// (PictureLossIndicationRecord::instant).
    virtual Result SetMaxDelay(uint32_t delayMs) = 0;
    /// The text is only traced, and nothing is written to `root`: toggles come from the configuration store.
    virtual void SetFeatureToggles(const char* toggles) = 0;
    virtual void GetFeatureToggles(void* root) = 0;
    virtual void SetPacketLossRecordToggles(bool enabled) = 0;
    virtual bool IsPacketLossRecordEnabled() = 0;
    /// Takes part in end-to-end-delay reports, and measures the delay of received frames.
    virtual void EnableRtcpE2EDReport(bool enable) = 0;
    /// The CSI of a channel. QRTP_ERR_WRONG_STATE when there is no such channel.
    virtual Result UpdateCSI(uint32_t channelId, uint32_t csi) = 0;
    virtual Result GetCSI(uint32_t channelId, uint32_t* csi) = 0;
    /// In bytes.
    virtual uint32_t GetPacketLossRecordBudget() = 0;
    /// With `enable` false and kLossResetCounters, restarts the loss counts of the received streams. Otherwise `enable`
    /// says whether loss is dealt with elsewhere, in which case the session sends no repairs, as over TCP.
    virtual Result ResetLossStats(bool enable, uint32_t kind) = 0;

    // RTCP feedback. All is off at first except PLI.

    /// Video: asks for key frames by MSync message, in place of PLI and FIR.
    virtual Result EnableMSync(bool enable) = 0;
    virtual bool IsMSyncEnabled() = 0;
    virtual Result EnableFIR(bool enable) = 0;
    virtual Result EnablePLI(bool enable) = 0;
    virtual Result EnableRTCPXR(const RTCPXRConfig* config) = 0;
    /// Ignores the peer's MSync requests.
    virtual Result DisableResponseMSync(bool disable) = 0;
    /// IRTPChannel::SendTelephoneEvent of the channel that sent last; QRTP_ERR_WRONG_STATE when none has sent.
    /// CODEC_TYPE_TELEPHONE_EVENT must be registered.
    virtual Result SendTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume) = 0;
    /// Sends and obeys bit-rate limits (RFC 5104).
    virtual Result EnableTMMBR(bool enable) = 0;

    // Switches of the media path. Each is off at first unless it says otherwise.

    /// Whether streams made from now on write their channel's CSI as a CSRC, in every packet but telephone events.
    /// On at first; a channel makes a sending stream at the first record that needs one.
    virtual Result EnableSendingCSRC(bool enable) = 0;
    /// On at first, and again at each RegisterFECInfo.
    virtual Result EnableFec(bool enable) = 0;
    /// Audio only: FEC also covers retransmissions.
    virtual Result EnableFECForRTX(bool enable) = 0;
    /// FEC packets are retransmitted too.
    virtual Result EnableRTXForFEC(bool enable) = 0;
    /// Audio: FEC follows the loss and the bandwidth even beside retransmission. Set it before registering either.
    virtual Result EnableDynamicFecForAudio(bool enable) = 0;
    /// Stored, and never read: the resilience interface is chosen when the session is created.
    virtual Result EnableRovaFreshAPI(bool enable) = 0;
    /// Video: FEC allows for what retransmission repairs. A screen share over the video pipeline gets retransmission.
    virtual Result EnableHybridResilience(bool enable) = 0;
    /// Video: all of a channel's records of one codec leave under one SSRC, whatever their resolution.
    virtual Result EnableSharedSendStream(bool enable) = 0;
    /// Passed to the QoS layer's bandwidth controller. On at first.
    virtual Result SetBandwidthControllerSwitch(bool enable) = 0;
    /// Whether SetStreamId marks superseded streams by SSRC, or else by resolution. On at first.
    virtual Result CleanOverlappedStreams(bool enable) = 0;
    /// Stops retransmitting, and sends FEC only to probe for bandwidth.
    virtual Result DisableResilience(bool disable) = 0;
    /// Audio: when IRTPConfigObserver::OnDREDRecommendation is called. Set it before RegisterFECInfo and EnableQoS:
    /// a session's FEC controller takes these settings only when it is made, that is at the next change of the FEC
    /// level type, so a change made later reaches it only then.
    virtual Result EnableDRedRecommendationFeatureForAudio(const qqos::DredRecommendationConfig* config) = 0;
    /// Video: sends the position to the source that the channel `mediaSourceId` receives. QRTP_ERR_REFUSED without such
    /// a source or RTCP; QRTP_ERR_NOT_APPLICABLE in other sessions.
    virtual Result SendTrivueEyePosition(uint32_t mediaSourceId, const TrivueEyePosition* position) = 0;

    // SFrame, which protects RTP payloads end to end, and further switches.

    /// Sets this side's sender identifier, which each endpoint needs its own of, and with `add` gives an epoch its
    /// secret. `senderBits`, never 0, is the width of the identifiers. A key that is refused is only traced.
    /// Giving the secret in force again is safe. Never give one that was replaced, purged or refused: its frame
    /// counters would start again under the same keys.
    virtual Result UpdateEpochKey(uint64_t /*epoch*/, const uint8_t* /*key*/, uint32_t /*keyLength*/, bool /*add*/,
                                  uint32_t /*senderId*/, uint16_t /*senderBits*/)
    {
        return QRTP_ERR_NOERR;
    }
    /// The epoch to send with. Give the receivers its key first.
    virtual Result SetUseEpoch(uint64_t /*epoch*/) { return QRTP_ERR_NOERR; }
    /// Switches SFrame on with a new context, which has no keys. `version` is an SframeVersion. After
    /// QRTP_ERR_INVALID_PARAM for the suite or the width, SFrame is on without a context and no media passes.
    virtual Result InitSframe(uint16_t /*cipherSuite*/, uint16_t /*epochBits*/, uint32_t /*version*/)
    {
        return QRTP_ERR_NOERR;
    }
    /// Forgets the keys of all earlier epochs.
    virtual Result PurgeKeyBefore(uint64_t /*epoch*/) { return QRTP_ERR_NOERR; }
    /// The transport has come back: sending goes on in new streams. Called from inside the engine's transport, it
    /// refuses with QRTP_ERR_CALLED_FROM_SEND.
    virtual Result TransportReconnected() { return QRTP_ERR_NOERR; }
    /// For a peer that switches among many SSRCs: a channel keeps up to 300 of its earlier streams.
    virtual Result EnableMultiSSRCforSRTP(bool enable) = 0;
    /// Screen share: allows probing for bandwidth with padding, when the maximum packet size is at least 1200.
    virtual Result EnableRtpPaddingToProbe(bool enable) = 0;
    /// Screen share: two bytes of the engine's that every packet carries in a header extension.
    virtual void SetShareTypeInfo(uint8_t /*shareType*/, uint8_t /*annotation*/) {}
    /// On at first, and again at each RegisterRTXInfo.
    virtual void EnableRtx(bool /*enable*/) {}
    /// Switches SFrame without touching its keys. Before InitSframe it is version 1, suite 4, with 8 epoch bits.
    virtual void EnableSframe(bool /*enable*/) {}
    /// For how many ms a packet that was just retransmitted is not sent again; 0 when that is not configured.
    virtual uint32_t GetRtxDuplicateEliminationThreshold() = 0;

protected:
    ~IRTPSessionClient() override = default;
};

} // namespace qrtp
