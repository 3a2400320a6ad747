#pragma once

#include "qrtp/result.h"
#include "qrtp/simulcast_codec.h"
#include "util/export.h"

#include <array>
#include <cstdint>

// A receiver asks for subsession channels in a request (SCR): each names what is to fill it, at what rate and in which
// codec. The sender answers with an announcement (SCA), and marks the media of each channel with the channel's
// identifier, its VID. The messages travel in RTCP as "MSTR" feedback, which standard peers do not understand.

namespace qrtp {

/// Counts beyond these are cut.
inline constexpr uint8_t kMaxRequestViews = 8;
inline constexpr uint8_t kMaxSecondarySources = 8;

/// How the sender is to fill a subsession channel.
enum RequestPolicyType : uint32_t {
    POLICY_TYPE_NONE_POLICY = 0,
    POLICY_RECEIVER_SELECTED_SOURCE = 1,
    POLICY_TYPE_ACTIVE_SPEAKER = 2,
    POLICY_TYPE_NAMED_MEDIA_SOURCE = 3,
    POLICY_TYPE_TRIVUE_OUT = 4,
    POLICY_TYPE_GAMESTATE = 5,
    /// The last three are made by merging requests. They need policy identifiers, but cannot be subscribed to, and this
    /// library refuses them on receipt.
    POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE = 6,
    POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE = 7,
    POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS = 8,
};

enum RequestViewType : uint8_t {
    REQUEST_VIEW_DEFAULT = 0,
    REQUEST_VIEW_SPEAKER = 1,
    REQUEST_VIEW_STEREOSCOPIC = 2,
};

/// What every request begins with.
struct RequestTraitBase {
    /// The VID that the channel's media will carry.
    uint8_t subsessionChannelId = 0;
    /// With the policy type, selects the policy identifier given to RegisterPolicyId.
    uint8_t sourceId = 0;
    /// Received requests: the sequence number of the message that brought it.
    uint16_t requestSeq = 0;
    /// In bits per second. The preferred rate travels from protocol version 3 on.
    uint32_t bitrate = 0;
    uint32_t preferBitrate = 0;
};

/// Whatever the sender has.
struct NonePolicyRequestTrait : RequestTraitBase {};

/// One source, named by its CSI. The priority, `reserved` and the views travel only in merged requests.
struct SelectedSourceRequestTrait : RequestTraitBase {
    uint8_t priority = 0;
    uint16_t reserved = 0;
    uint32_t captureSourceId = 0;
    uint8_t requestViewCount = 0;
    std::array<RequestViewType, kMaxRequestViews> requestViews{};
};

/// Whoever is speaking. The library carries these fields to the sender's engine and acts on none of them.
struct ActiveSpeakerRequestTrait : RequestTraitBase {
    uint8_t priority = 0;
    /// From protocol version 3 on these two have 4 bits each; before, screenId does not travel.
    uint8_t groupingAdjacencyId = 0;
    uint8_t screenId = 0;
    bool duplicationFlag = false;
    bool receiverSelectedFlag = false;
    /// Travels from version 4 on.
    bool preferLiveVideoFlag = false;
    /// The rest travels in version 5.
    uint8_t requestViewCount = 0;
    std::array<RequestViewType, kMaxRequestViews> requestViews{};
    bool DFlag2 = false;
    bool RSUSFlag2 = false;
    bool IGVUFlag = false;
};

/// The sources of a named media group.
struct NamedMediaSourceRequestTrait : RequestTraitBase {
    uint32_t namedMediaGroupId = 0;
};

/// The stereo video of one source.
struct TrivueOutRequestTrait : RequestTraitBase {
    /// A picture for each eye.
    bool bBinocularOutput = false;
    uint32_t uCSI = 0;
};

/// Game state.
struct TrivueGamestateRequestTrait : RequestTraitBase {};

/// One request. Only the trait of its policy counts.
struct SubsessionChannelRequest {
    RequestPolicyType policyType = POLICY_TYPE_NONE_POLICY;
    ActiveSpeakerRequestTrait activeSpeakerTrait;
    SelectedSourceRequestTrait selectedSourceTrait;
    NonePolicyRequestTrait nonePolicyTrait;
    NamedMediaSourceRequestTrait namedMediaSourceTrait;
    TrivueOutRequestTrait trivueOutTrait;
    TrivueGamestateRequestTrait trivueGamestateTrait;
    RequestCodecCapability codecCapability;
};

/// A request that the sender refuses.
struct SubsessionInvalidRequest {
    uint8_t vid = 0;
    /// The engine's own reason.
    uint8_t errorCode = 0;
    bool hasCsi = false;
    uint32_t csi = 0;

    bool operator==(const SubsessionInvalidRequest&) const = default;
};

/// How many further sources the sender has of one view.
struct SubsessionSecondarySource {
    RequestViewType view = REQUEST_VIEW_DEFAULT;
    uint16_t count = 0;

    bool operator==(const SubsessionSecondarySource&) const = default;
};

/// The sender's answer. Before protocol version 5 only the low 8 bits of its counts travel.
struct SubsessionAnnounceInfo {
    uint16_t availableSubsessions = 0;
    /// How many adjacent channels the sender can group.
    uint8_t maxAdjs = 0;
    uint8_t invalidRequestCount = 0;
    /// Null when there are none. Read only during the call that is given this record.
    const SubsessionInvalidRequest* invalidRequests = nullptr;
    /// Travels from version 4 on.
    uint16_t liveSourcesAvailable = 0;
    /// Travel in version 5.
    uint8_t secondarySourceCount = 0;
    std::array<SubsessionSecondarySource, kMaxSecondarySources> secondarySources{};
};

/// Learns the peer's answers, on the "rtcp" thread and under a lock that SetRequestCallback takes.
class QRTP_API IRTPSimulcastRequestCallback {
public:
    virtual void OnAnnounce(const SubsessionAnnounceInfo* info) = 0;
    virtual ~IRTPSimulcastRequestCallback() = default;
};

/// Learns the peer's requests, on the "rtcp" thread and under a lock that SetResponseCallback takes.
class QRTP_API IRTPSimulcastResponseCallback {
public:
    /// The requests replace all earlier ones, and are valid during the call; null when there are none. Answer with
    /// IRTPSimulcastRequest::Announce, now or later.
    virtual Result OnSubscribe(const SubsessionChannelRequest* requests, uint8_t count) = 0;
    virtual ~IRTPSimulcastResponseCallback() = default;
};

/// Both roles of a session in simulcast signalling. Messages from the peer are dropped until SetSorvikSCRVersion has
/// been called. Any thread.
class QRTP_API IRTPSimulcastRequest {
public:
    /// The target bits of RegisterPolicyId.
    static constexpr uint8_t kPolicyForRequester = 1;
    static constexpr uint8_t kPolicyForResponser = 2;
    /// Those of SetMaxChannels, which run the other way.
    static constexpr uint8_t kMaxChannelsForResponser = 1;
    static constexpr uint8_t kMaxChannelsForRequester = 2;

    /// Gives the negotiated number, never 0, by which messages name a policy of a source. POLICY_TYPE_NONE_POLICY needs
    /// none; a request under any other unregistered policy fails with QRTP_ERR_POLICY_NOT_REGISTERED.
    virtual Result RegisterPolicyId(uint8_t sourceId, RequestPolicyType policyType, uint16_t policyId,
                                    uint8_t targets) = 0;
    /// The responser announces this many subsessions until Announce says otherwise.
    virtual Result SetMaxChannels(uint8_t count, uint8_t targets) = 0;

    /// Replaces all requests, and sends them.
    virtual Result Subscribe(const SubsessionChannelRequest* requests, uint8_t count) = 0;
    /// Each of these replaces the request for its trait's channel. Nothing is sent before SendRequests.
    virtual Result AddTrivueGamestateRequest(const TrivueGamestateRequestTrait* trait,
                                             const RequestCodecCapability* capability) = 0;
    virtual Result AddTrivueOutRequest(const TrivueOutRequestTrait* trait,
                                       const RequestCodecCapability* capability) = 0;
    virtual Result AddNamedMediaSourceRequest(const NamedMediaSourceRequestTrait* trait,
                                              const RequestCodecCapability* capability) = 0;
    virtual Result AddNonePolicyRequest(const NonePolicyRequestTrait* trait,
                                        const RequestCodecCapability* capability) = 0;
    virtual Result AddActiveSpeakerRequest(const ActiveSpeakerRequestTrait* trait,
                                           const RequestCodecCapability* capability) = 0;
    virtual Result AddSelectedSourceRequest(const SelectedSourceRequestTrait* trait,
                                            const RequestCodecCapability* capability) = 0;
    virtual Result RemoveChannelRequest(uint8_t subsessionChannelId) = 0;
    virtual Result RemoveAllChannelRequests() = 0;
    /// Sends all current requests, and repeats them until the peer answers.
    virtual Result SendRequests() = 0;

    /// Answers the peer's last request. With `needsAck` it is repeated until the peer acknowledges it.
    virtual Result Announce(const SubsessionAnnounceInfo* info, bool needsAck) = 0;

    /// The callbacks are not owned; null removes one. A call in progress ends first.
    virtual Result SetRequestCallback(IRTPSimulcastRequestCallback* callback) = 0;
    virtual Result SetResponseCallback(IRTPSimulcastResponseCallback* callback) = 0;

protected:
    virtual ~IRTPSimulcastRequest() = default;
};

/// Reads from a raw RTP packet, protected or not, what an engine needs to choose its channel. For one thread at a time.
class QRTP_API IRTPPacketQuerier {
public:
    /// The bytes are not copied, and must outlive the queries. On failure the previous packet stays.
    virtual Result SetPacket(const uint8_t* packet, uint16_t length) = 0;

    virtual uint32_t GetVIDCount() = 0;
    /// QRTP_ERR_EXT_NOT_NEGOTIATED while the VID header extension has no identifier.
    virtual Result GetVID(uint16_t index, uint8_t& vid) = 0;
    /// `count` holds the room at `vids`, then the number copied.
    virtual Result GetVIDList(uint8_t* vids, uint16_t& count) = 0;

    virtual uint32_t GetCSRCCount() = 0;
    /// QRTP_ERR_INVALID_PARAM beyond the count, and for a CSRC of 0.
    virtual Result GetCSRC(uint8_t index, uint32_t& csrc) = 0;
    virtual Result GetCSRCList(uint32_t* csrcs, uint16_t& count) = 0;

    /// 0 without a packet.
    virtual uint32_t GetSSRC() = 0;

protected:
    virtual ~IRTPPacketQuerier() = default;
};

} // namespace qrtp
