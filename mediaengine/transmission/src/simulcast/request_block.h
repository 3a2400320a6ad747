#pragma once

#include "qrtp/result.h"
#include "qrtp/simulcast.h"
#include "simulcast/request_traits.h"
#include "util/byte_io.h"

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>

// One request of a subsession-channel request, big-endian:
//
//     channel id (1) | source id (1) | block length (2) | bitrate (4) | preferred bitrate (4, versions 3 to 5)
//     policy id (2) | policy length (2) | trait body (policy length) | payload infos (the rest of the block)

namespace qrtp {

class CSubsessionChannelRequestMsg;

/// The requester's registrations: source id, policy type, policy id.
using PolicyIdMap = std::map<uint8_t, std::map<uint32_t, uint16_t>>;
/// The responser's: source id, policy id, policy type.
using PolicyTypeMap = std::map<uint8_t, std::map<uint16_t, uint32_t>>;

/// The channel id of a block that holds no request.
inline constexpr uint8_t kNoSubsessionChannel = 255;

/// A request of one message, which gives it the version, the merge switch and the policy maps. Used under the lock
/// of its message's owner.
class CSubsessionChannelRequestMsgBlock {
public:
    /// `owner` may be null: a version below 3, no merging and no policy maps.
    explicit CSubsessionChannelRequestMsgBlock(const CSubsessionChannelRequestMsg* owner);

    bool Encode(CCmByteWriter& writer) const;
    /// Reads one block from a reader over the rest of the message.
    bool Decode(CCmByteReader& reader);
    std::string ToString() const;
    /// The value of the length field; 0 for a request that a merged block stands for.
    uint32_t GetLength() const;
    uint8_t GetSubsessionChannelId() const;

    bool QueryPolicyId(uint8_t sourceId, uint32_t policyType, uint16_t& policyId) const;
    bool QueryPolicyType(uint8_t sourceId, uint16_t policyId, uint32_t& policyType) const;

    Result SetChannelRequest(const NonePolicyRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const SelectedSourceRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const ActiveSpeakerRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const NamedMediaSourceRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const TrivueOutRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const TrivueGamestateRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const SelectedSourceMultipleRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const ActiveSpeakerMultipleRequestTrait& trait, const RequestCodecCapability& capability);
    Result SetChannelRequest(const SelectedMultipleWithViewsRequestTrait& trait,
                             const RequestCodecCapability& capability);

    /// Grows a merged block: a selected source joins a policy 6 or 8 block, the next active speaker a policy 7 one.
    Result AddSelectedSource(const SelectedSourceRequestTrait& trait);
    Result AddActiveSpeaker(const ActiveSpeakerRequestTrait& trait);
    /// Called on a merged block.
    bool IsMergeableWith(const CSubsessionChannelRequestMsgBlock& candidate) const;

    bool IsValid() const { return m_valid != 0; }
    RequestPolicyType GetPolicyType() const { return m_policyType; }
    const RequestCodecCapability& GetCodecCapability() const { return m_codecCapability; }
    const ActiveSpeakerRequestTrait& ActiveSpeaker() const { return m_activeSpeakerTrait; }
    const SelectedSourceRequestTrait& SelectedSource() const { return m_selectedSourceTrait; }
    const NonePolicyRequestTrait& NonePolicy() const { return m_nonePolicyTrait; }
    const NamedMediaSourceRequestTrait& NamedMediaSource() const { return m_namedMediaSourceTrait; }
    const TrivueOutRequestTrait& TrivueOut() const { return m_trivueOutTrait; }
    const TrivueGamestateRequestTrait& TrivueGamestate() const { return m_trivueGamestateTrait; }
    const ActiveSpeakerMultipleRequestTrait& ActiveSpeakerMultiple() const { return m_activeSpeakerMultipleTrait; }
    const SelectedSourceMultipleRequestTrait& SelectedSourceMultiple() const { return m_selectedSourceMultipleTrait; }
    const SelectedMultipleWithViewsRequestTrait& SelectedMultipleWithViews() const
    {
        return m_selectedMultipleWithViewsTrait;
    }
    /// The trait of one of the six policies that an engine can ask for, by its type.
    template <class Trait>
    const Trait& TraitOf() const;

private:
    uint8_t Version() const;
    bool IsMergedAway() const;
    uint32_t HeaderLength() const;
    uint16_t TraitLength() const;
    uint32_t CodecLength() const;
    bool EncodeTrait(CCmByteWriter& writer) const;
    template <class Trait>
    bool EncodeWithPolicy(CCmByteWriter& writer, const Trait& trait, const char* failureText) const;
    template <class Trait>
    void TraceEncoded(const Trait& trait, uint16_t policyId) const;
    template <class Trait>
    void WriteHeader(CCmByteWriter& writer, const Trait& trait) const;
    bool DecodeTrait(CCmByteReader& policy, uint16_t policyId, const RequestTraitBase& header);
    template <class Trait>
    void Store(RequestPolicyType policyType, Trait& slot, const Trait& trait, const RequestCodecCapability& capability);
    std::string TraitText() const;

    const CSubsessionChannelRequestMsg* m_owner;
    uint8_t m_valid = 0;
    RequestPolicyType m_policyType = POLICY_RECEIVER_SELECTED_SOURCE;
    ActiveSpeakerRequestTrait m_activeSpeakerTrait;
    SelectedSourceRequestTrait m_selectedSourceTrait;
    NonePolicyRequestTrait m_nonePolicyTrait;
    NamedMediaSourceRequestTrait m_namedMediaSourceTrait;
    TrivueOutRequestTrait m_trivueOutTrait;
    TrivueGamestateRequestTrait m_trivueGamestateTrait;
    ActiveSpeakerMultipleRequestTrait m_activeSpeakerMultipleTrait;
    SelectedSourceMultipleRequestTrait m_selectedSourceMultipleTrait;
    SelectedMultipleWithViewsRequestTrait m_selectedMultipleWithViewsTrait;
    RequestCodecCapability m_codecCapability;
};

template <class Trait>
const Trait& CSubsessionChannelRequestMsgBlock::TraitOf() const
{
    if constexpr (std::is_same_v<Trait, NonePolicyRequestTrait>)
        return m_nonePolicyTrait;
    else if constexpr (std::is_same_v<Trait, SelectedSourceRequestTrait>)
        return m_selectedSourceTrait;
    else if constexpr (std::is_same_v<Trait, ActiveSpeakerRequestTrait>)
        return m_activeSpeakerTrait;
    else if constexpr (std::is_same_v<Trait, NamedMediaSourceRequestTrait>)
        return m_namedMediaSourceTrait;
    else if constexpr (std::is_same_v<Trait, TrivueOutRequestTrait>)
        return m_trivueOutTrait;
    else
        return m_trivueGamestateTrait;
}

} // namespace qrtp
