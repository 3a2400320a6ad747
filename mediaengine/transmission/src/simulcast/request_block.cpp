/*
 * Turns one subsession-channel request into wire bytes and back, and folds single requests into
 * merged ones. A setter or a successful Decode leaves a policy type, the trait slot of that policy
 * and a codec capability behind, and later calls pick the slot by the type. On the wire a block is
 * a header, a trait body and payload infos, and its length field spans all three. The owning
 * message supplies version, merge switch, sequence and policy maps, so these have to be in place
 * before blocks are measured, written or read. IsMergeableWith has to be asked before a candidate
 * is added, since the adding methods do not compare.
 */
#include "simulcast/request_block.h"

#include "base/trace.h"
#include "simulcast/codec_capability.h"
#include "simulcast/fci_message.h"
#include "simulcast/request_message.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace qrtp {

namespace {

// Channel id (1), source id (1), block length (2), bitrate (4), policy id (2) and policy length
// (2) make 12 bytes. The preferred bitrate adds 4 more in the long form.
constexpr uint32_t kShortHeaderLength = 12;
/// With the preferred bitrate.
constexpr uint32_t kLongHeaderLength = 16;
/// The part of the header before the bitrate.
constexpr uint32_t kHeaderStartLength = 4;
// A payload info with an empty body still has its payload type, flags and length: 1 + 1 + 2 = 4
// bytes.
constexpr uint32_t kMinPayloadInfoLength = 4;
/// Policy 0 travels under this id, with no registration.
constexpr uint16_t kNonePolicyId = 0;
// The one version in which a merged request with views can be written. The active-speaker text
// also prints views and flags for this version only.
constexpr uint8_t kViewsVersion = 5;

// HeaderLength, WriteHeader and Decode all ask this one function, so the announced length, the
// written fields and the read fields change together. Versions 3, 4 and 5 have the field.
constexpr bool HasPreferredBitrate(uint8_t version)
{
    return HasVersion3Fields(version);
}

std::string Num(uint64_t value)
{
    return std::to_string(value);
}

/// The trait's name in the trace line of a written block.
const char* EncodeTraceName(RequestPolicyType policyType)
{
    switch (policyType) {
    case POLICY_TYPE_NONE_POLICY: return "NonePolicyRequestTrait";
    case POLICY_RECEIVER_SELECTED_SOURCE: return "SelectedSourceRequestTrait";
    case POLICY_TYPE_NAMED_MEDIA_SOURCE: return "NamedMediaSourceRequestTrait";
    case POLICY_TYPE_TRIVUE_OUT: return "TrivueOutRequestTrait";
    case POLICY_TYPE_GAMESTATE: return "TrivueGamestateRequestTrait";
    default: return "";
    }
}

// The start shared by the texts of all policies. The number printed as vid is the subsession
// channel id.
std::string BaseText(const char* name, uint8_t channel, uint8_t source, uint32_t bitrate)
{
    return std::string(name) + ": vid=" + Num(channel) + ", sourceId=" + Num(source) + ", bitrate=" + Num(bitrate);
}

// Serves the single and the merged active-speaker request, as the merged trait can be passed as
// the single one. What only the merged trait has, its counts and selected group, comes in
// ready-made through `extra`.
std::string ActiveSpeakerText(const ActiveSpeakerRequestTrait& trait, const char* name, uint8_t version,
                              const std::string& extra)
{
    std::string text =
        BaseText(name, trait.subsessionChannelId, trait.sourceId, trait.bitrate) + ", priority=" + Num(trait.priority) +
        ", groupingId=" + Num(trait.groupingAdjacencyId) + ", dupFlag=" + FlagDigit(trait.duplicationFlag) +
        ", rsFlag=" + FlagDigit(trait.receiverSelectedFlag) + ", preferredBitrate=" + Num(trait.preferBitrate) +
        ", preferLiveVideoFlag=" + FlagDigit(trait.preferLiveVideoFlag) + extra + ", version=" + Num(version);
    if (version == kViewsVersion)
        text += ", " + ViewText(trait.requestViewCount, trait.requestViews) + FlagText(trait);
    return text;
}

// Prints the shared fields once and then one section for each merged source, in the order in which
// the sources were added. With no sources the text ends after the preferred bitrate.
std::string SelectedSourcesText(const SelectedSourceMultipleRequestTrait& trait, const char* name, bool views)
{
    std::string text = BaseText(name, trait.subsessionChannelId, trait.sourceId, trait.bitrate) +
                       ", preferredBitrate=" + Num(trait.preferBitrate);
    for (const auto& entry : trait.selectedSources) {
        text += "; priority=" + Num(entry.priority) + ", reserved=" + Num(entry.reserved) +
                ", ssci=" + Num(entry.subsessionChannelId) + " csi=" + Num(entry.captureSourceId);
        if (views)
            text += " views=" + ViewText(entry.requestViewCount, entry.requestViews);
    }
    return text;
}

/// The body fields in the trace line of a written block.
std::string EncodedBodyText(const RequestTraitBase& /*trait*/)
{
    // The fallback for traits without an overload of their own, such as the game-state trait. The
    // overloads below win for their own types, because an exact match beats a conversion to the
    // base.
    return "";
}

std::string EncodedBodyText(const SelectedSourceRequestTrait& trait)
{
    return " trait.captureSourceId " + Num(trait.captureSourceId);
}

std::string EncodedBodyText(const NamedMediaSourceRequestTrait& trait)
{
    return " trait.namedMediaGroupId " + Num(trait.namedMediaGroupId);
}

std::string EncodedBodyText(const TrivueOutRequestTrait& trait)
{
    return " bBinocular " + FlagDigit(trait.bBinocularOutput) + " csi " + Num(trait.uCSI);
}

// A merged block carries these values once for its whole run, so a single difference keeps a
// channel out. The channel id is left out on purpose: it differs within a run, and IsMergeableWith
// checks it against the next expected number.
bool SameActiveSpeakerFields(const ActiveSpeakerRequestTrait& a, const ActiveSpeakerRequestTrait& b)
{
    return a.sourceId == b.sourceId && a.bitrate == b.bitrate && a.preferBitrate == b.preferBitrate &&
           a.priority == b.priority && a.groupingAdjacencyId == b.groupingAdjacencyId && a.screenId == b.screenId &&
           a.duplicationFlag == b.duplicationFlag && a.receiverSelectedFlag == b.receiverSelectedFlag &&
           a.preferLiveVideoFlag == b.preferLiveVideoFlag &&
           ViewListsEqual(a.requestViewCount, a.requestViews, b.requestViewCount, b.requestViews) &&
           a.DFlag2 == b.DFlag2 && a.RSUSFlag2 == b.RSUSFlag2 && a.IGVUFlag == b.IGVUFlag;
}

// Source id, bitrate and preferred bitrate stand in the block header, which all merged entries
// share. Channel id, capture source and priority may differ, since each entry in the list keeps
// its own.
bool SameSource(const SelectedSourceMultipleRequestTrait& merged, const SelectedSourceRequestTrait& candidate)
{
    return merged.sourceId == candidate.sourceId && merged.bitrate == candidate.bitrate &&
           merged.preferBitrate == candidate.preferBitrate;
}

} // namespace

// The block keeps only a pointer to its owner, so the owner must outlive it. Without an owner the
// version is 0, merging counts as off and policy lookups fail, which leaves the none policy as the
// only one that can be written.
CSubsessionChannelRequestMsgBlock::CSubsessionChannelRequestMsgBlock(const CSubsessionChannelRequestMsg* owner)
    : m_owner(owner)
{}

// Asked anew on each call, not stored. A version change on the owner therefore changes the layout
// of its blocks at once, and must not happen between measuring a block and writing it.
uint8_t CSubsessionChannelRequestMsgBlock::Version() const
{
    return m_owner != nullptr ? m_owner->GetVersion() : 0;
}

// With merging on, single selected-source and active-speaker blocks are left out of the message,
// since merged blocks are meant to carry them. GetLength and Encode both ask this, so a left-out
// block counts 0 bytes and writes 0 bytes. Blocks of the other policies are not affected.
bool CSubsessionChannelRequestMsgBlock::IsMergedAway() const
{
    return m_owner != nullptr && m_owner->IsMergeOn() &&
           (m_policyType == POLICY_RECEIVER_SELECTED_SOURCE || m_policyType == POLICY_TYPE_ACTIVE_SPEAKER);
}

// Includes the policy id and policy length, although WriteHeader does not write these two;
// EncodeWithPolicy adds them after it.
uint32_t CSubsessionChannelRequestMsgBlock::HeaderLength() const
{
    return HasPreferredBitrate(Version()) ? kLongHeaderLength : kShortHeaderLength;
}

// Measures the trait body alone, because the 4 bytes of policy id and policy length before it
// already count as header. A new policy needs a case here as well as in EncodeTrait, or its block
// would announce too short a length.
uint16_t CSubsessionChannelRequestMsgBlock::TraitLength() const
{
    const TraitContext context{Version(), this};
    switch (m_policyType) {
    case POLICY_TYPE_NONE_POLICY: return TraitBodyLength(m_nonePolicyTrait, context);
    case POLICY_RECEIVER_SELECTED_SOURCE: return TraitBodyLength(m_selectedSourceTrait, context);
    case POLICY_TYPE_ACTIVE_SPEAKER: return TraitBodyLength(m_activeSpeakerTrait, context);
    case POLICY_TYPE_NAMED_MEDIA_SOURCE: return TraitBodyLength(m_namedMediaSourceTrait, context);
    case POLICY_TYPE_TRIVUE_OUT: return TraitBodyLength(m_trivueOutTrait, context);
    case POLICY_TYPE_GAMESTATE: return TraitBodyLength(m_trivueGamestateTrait, context);
    case POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE: return TraitBodyLength(m_selectedSourceMultipleTrait, context);
    case POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE: return TraitBodyLength(m_activeSpeakerMultipleTrait, context);
    case POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS:
        return TraitBodyLength(m_selectedMultipleWithViewsTrait, context);
    }
    return 0;
}

// 0 means that no payload info would be written, and Encode then refuses the block.
uint32_t CSubsessionChannelRequestMsgBlock::CodecLength() const
{
    return CodecCapabilityLength(m_codecCapability, {Version(), this});
}

// A version 4 block with an 8-byte trait body and one empty payload info has 16 + 8 + 4 = 28
// bytes. The same number goes into the block's length field, so a change to what is written must
// be matched here.
uint32_t CSubsessionChannelRequestMsgBlock::GetLength() const
{
    if (IsMergedAway())
        return 0;
    return HeaderLength() + TraitLength() + CodecLength();
}

uint8_t CSubsessionChannelRequestMsgBlock::GetSubsessionChannelId() const
{
    // Decode may fail after it has filled a trait slot. This check keeps the channel id of such a
    // half-read block from being reported.
    if (m_valid == 0)
        return kNoSubsessionChannel;
    switch (m_policyType) {
    case POLICY_TYPE_NONE_POLICY: return m_nonePolicyTrait.subsessionChannelId;
    case POLICY_RECEIVER_SELECTED_SOURCE: return m_selectedSourceTrait.subsessionChannelId;
    case POLICY_TYPE_ACTIVE_SPEAKER: return m_activeSpeakerTrait.subsessionChannelId;
    case POLICY_TYPE_NAMED_MEDIA_SOURCE: return m_namedMediaSourceTrait.subsessionChannelId;
    case POLICY_TYPE_TRIVUE_OUT: return m_trivueOutTrait.subsessionChannelId;
    case POLICY_TYPE_GAMESTATE: return m_trivueGamestateTrait.subsessionChannelId;
    case POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE: return m_selectedSourceMultipleTrait.subsessionChannelId;
    case POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE: return m_activeSpeakerMultipleTrait.subsessionChannelId;
    case POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS: return m_selectedMultipleWithViewsTrait.subsessionChannelId;
    }
    return kNoSubsessionChannel;
}

// Policy ids are registered per source, so the lookup goes first by source and then by policy
// type. On false, which also covers a missing owner or map, `policyId` keeps its value.
bool CSubsessionChannelRequestMsgBlock::QueryPolicyId(uint8_t sourceId, uint32_t policyType, uint16_t& policyId) const
{
    const PolicyIdMap* map = m_owner != nullptr ? m_owner->PolicyIds() : nullptr;
    if (map == nullptr)
        return false;
    const auto source = map->find(sourceId);
    if (source == map->end())
        return false;
    const auto entry = source->second.find(policyType);
    if (entry == source->second.end())
        return false;
    policyId = entry->second;
    return true;
}

// The reverse lookup, for received blocks. The same id may stand for different policies under
// different sources, so an id has no meaning without its source. On false `policyType` is
// unchanged.
bool CSubsessionChannelRequestMsgBlock::QueryPolicyType(uint8_t sourceId, uint16_t policyId, uint32_t& policyType) const
{
    const PolicyTypeMap* map = m_owner != nullptr ? m_owner->PolicyTypes() : nullptr;
    if (map == nullptr)
        return false;
    const auto source = map->find(sourceId);
    if (source == map->end())
        return false;
    const auto entry = source->second.find(policyId);
    if (entry == source->second.end())
        return false;
    policyType = entry->second;
    return true;
}

// Fills one slot and makes it the current one. The other slots keep what they held before, so a
// slot may be read only when the policy type names it. Setting a block again replaces the earlier
// request, codec capability included.
template <class Trait>
void CSubsessionChannelRequestMsgBlock::Store(RequestPolicyType policyType, Trait& slot, const Trait& trait,
                                              const RequestCodecCapability& capability)
{
    m_policyType = policyType;
    slot = trait;
    m_codecCapability = capability;
    m_valid = 1;
}

// The overloads choose the policy type from the type of the trait, so type and slot cannot get out
// of step. They check no values and report success in every case; an unregistered policy shows up
// only when the block is encoded.
Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const NonePolicyRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_TYPE_NONE_POLICY, m_nonePolicyTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const SelectedSourceRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_RECEIVER_SELECTED_SOURCE, m_selectedSourceTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const ActiveSpeakerRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_TYPE_ACTIVE_SPEAKER, m_activeSpeakerTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const NamedMediaSourceRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_TYPE_NAMED_MEDIA_SOURCE, m_namedMediaSourceTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const TrivueOutRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_TYPE_TRIVUE_OUT, m_trivueOutTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const TrivueGamestateRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_TYPE_GAMESTATE, m_trivueGamestateTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

// Starts a merged request, which AddSelectedSource then extends. Entries that are already in the
// trait's list are kept.
Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const SelectedSourceMultipleRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE, m_selectedSourceMultipleTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

// Starts a run of active-speaker channels. The channel id and counts in the trait are the state
// that IsMergeableWith and AddActiveSpeaker go on from.
Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const ActiveSpeakerMultipleRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE, m_activeSpeakerMultipleTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

Result CSubsessionChannelRequestMsgBlock::SetChannelRequest(const SelectedMultipleWithViewsRequestTrait& trait,
                                                            const RequestCodecCapability& capability)
{
    Store(POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS, m_selectedMultipleWithViewsTrait, trait, capability);
    return QRTP_ERR_NOERR;
}

// Appends without comparing source, bitrate or codecs and without looking for duplicates, so
// IsMergeableWith has to be true beforehand. The source ends up in the list of whichever merged
// policy is current; for any other policy nothing changes and an error is returned.
Result CSubsessionChannelRequestMsgBlock::AddSelectedSource(const SelectedSourceRequestTrait& trait)
{
    if (m_policyType == POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE)
        m_selectedSourceMultipleTrait.selectedSources.push_back(trait);
    else if (m_policyType == POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS)
        m_selectedMultipleWithViewsTrait.selectedSources.push_back(trait);
    else
        return QRTP_ERR_INVALID_PARAM;
    return QRTP_ERR_NOERR;
}

// A run is stored as its lowest channel id and a count, not as a list. Adding channel 7 to a run
// from 5 with numSsci 2 keeps 5 and makes the count 3. The policy type is not checked here, and a
// full count would wrap to 0, so IsMergeableWith must have accepted the channel first.
Result CSubsessionChannelRequestMsgBlock::AddActiveSpeaker(const ActiveSpeakerRequestTrait& trait)
{
    auto& merged = m_activeSpeakerMultipleTrait;
    merged.subsessionChannelId = std::min(merged.subsessionChannelId, trait.subsessionChannelId);
    ++merged.numChannels;
    ++merged.numSsci;
    return QRTP_ERR_NOERR;
}

// Asks whether this merged block can take in a single request; the two roles cannot be swapped.
// Codec capabilities are compared first for every policy, because a merged block has just one
// capability for all its channels.
bool CSubsessionChannelRequestMsgBlock::IsMergeableWith(const CSubsessionChannelRequestMsgBlock& candidate) const
{
    if (!CodecCapabilitiesEqual(m_codecCapability, candidate.m_codecCapability))
        return false;
    switch (m_policyType) {
    case POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE: {
        if (candidate.m_policyType != POLICY_TYPE_ACTIVE_SPEAKER)
            return false;
        const auto& merged = m_activeSpeakerMultipleTrait;
        const auto& next = candidate.m_activeSpeakerTrait;
        // A run that fills its count byte takes no further channel.
        if (merged.numSsci == std::numeric_limits<decltype(merged.numSsci)>::max())
            return false;
        // Only the channel right after the run fits: a run from 5 with 2 channels covers 5 and 6
        // and expects 7. The sum is not cut to 8 bits, so a run from 250 with 6 channels expects
        // 256, which no channel id equals, and channel 0 is not taken for its continuation.
        const uint32_t expected = uint32_t{merged.subsessionChannelId} + merged.numSsci;
        return next.subsessionChannelId == expected && SameActiveSpeakerFields(merged, next);
    }
    // Sources need not have neighbouring channel ids, unlike active speakers, since each one is
    // listed with its own id.
    case POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE:
        return candidate.m_policyType == POLICY_RECEIVER_SELECTED_SOURCE &&
               SameSource(m_selectedSourceMultipleTrait, candidate.m_selectedSourceTrait);
    case POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS: {
        if (candidate.m_policyType != POLICY_RECEIVER_SELECTED_SOURCE)
            return false;
        const auto& merged = m_selectedMultipleWithViewsTrait;
        const auto& next = candidate.m_selectedSourceTrait;
        // The views must match too, so requests with different view lists end up in separate
        // blocks.
        return SameSource(merged, next) &&
               ViewListsEqual(next.requestViewCount, next.requestViews, merged.requestViewCount, merged.requestViews);
    }
    // A block with a single-request policy takes in nothing, not even an equal request. It has to
    // be set up as a merged one first.
    default: return false;
    }
}

// Writes the fields up to the bitrates, in the order in which Decode reads them. Policy id and
// policy length, the last 4 bytes of the header, are left to EncodeWithPolicy, which has to look
// the id up.
template <class Trait>
void CSubsessionChannelRequestMsgBlock::WriteHeader(CCmByteWriter& writer, const Trait& trait) const
{
    writer.WriteU8(trait.subsessionChannelId);
    writer.WriteU8(trait.sourceId);
    // The length counts from the channel id to the end of the last payload info, so it is known
    // before trait and codecs are written. It also includes the 4 bytes up to and including
    // itself.
    writer.WriteU16(static_cast<uint16_t>(GetLength()));
    writer.WriteU32(trait.bitrate);
    if (HasPreferredBitrate(Version()))
        writer.WriteU32(trait.preferBitrate);
}

// The branch is chosen at compile time, since each one names members that the other traits lack.
// Both active-speaker traits also derive from the common base, so their exact tests must come
// before the base test, which would otherwise catch them.
template <class Trait>
void CSubsessionChannelRequestMsgBlock::TraceEncoded(const Trait& trait, uint16_t policyId) const
{
    const uint8_t version = Version();
    if constexpr (std::is_same_v<Trait, ActiveSpeakerMultipleRequestTrait>) {
        QRTP_INFO_PLAIN(
            "CSubsessionChannelRequestMsgBlock::Encode ActiveSpeakerMultipleRequestTrait "
            "trait.subsessionChannelId="
            << trait.subsessionChannelId << " trait.sourceId=" << trait.sourceId << " policyId=" << policyId
            << " trait.priority=" << trait.priority << " trait.groupingAdjacencyId=" << trait.groupingAdjacencyId
            << " trait.namedMediaSelectionFlag=" << trait.namedMediaSelectionFlag << " trait.numSsci=" << trait.numSsci
            << " trait.numChannels=" << trait.numChannels << " trait.selectedGroup=" << trait.selectedGroup
            << " version=" << version << ViewText(trait.requestViewCount, trait.requestViews) << FlagText(trait)
            << CCmTraceThis{this});
    } else if constexpr (std::is_same_v<Trait, ActiveSpeakerRequestTrait>) {
        QRTP_INFO_PLAIN("CSubsessionChannelRequestMsgBlock::Encode ActiveSpeakerRequestTrait trait.subsessionChannelId"
                        << trait.subsessionChannelId << " trait.sourceId " << trait.sourceId << " policyId " << policyId
                        << " trait.priority " << trait.priority << " trait.groupingAdjacencyId "
                        << trait.groupingAdjacencyId << " trait.duplicationFlag " << trait.duplicationFlag
                        << " trait.receiverSelectedFlag " << trait.receiverSelectedFlag << " trait.preferLiveVideoFlag "
                        << trait.preferLiveVideoFlag << " version=" << version
                        << ViewText(trait.requestViewCount, trait.requestViews) << FlagText(trait)
                        << CCmTraceThis{this});
    } else if constexpr (std::is_same_v<Trait, NonePolicyRequestTrait>) {
        QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Encode NonePolicyRequestTrait trait.subsessionChannelId"
                           << trait.subsessionChannelId << " trait.sourceId " << trait.sourceId << " length "
                           << GetLength() << " trait.bitrate " << trait.bitrate << CCmTraceThis{this});
    } else if constexpr (std::is_base_of_v<RequestTraitBase, Trait>) {
        // For the two merged selected-source policies the name is empty, and the line shows just
        // the shared fields.
        QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Encode "
                           << EncodeTraceName(m_policyType) << " trait.subsessionChannelId" << trait.subsessionChannelId
                           << " trait.sourceId " << trait.sourceId << " length " << GetLength() << " trait.bitrate "
                           << trait.bitrate << " policyId " << policyId << EncodedBodyText(trait)
                           << CCmTraceThis{this});
    }
}

// Writes everything before the payload infos. When the policy id is not registered the header is
// already in the writer, so after false the output must be dropped as a whole;
// CRTCPFciBaseMsg::EncodeTo does so by reporting length 0.
template <class Trait>
bool CSubsessionChannelRequestMsgBlock::EncodeWithPolicy(CCmByteWriter& writer, const Trait& trait,
                                                         const char* failureText) const
{
    WriteHeader(writer, trait);
    uint16_t policyId = kNonePolicyId;
    // The none policy skips the lookup and goes out with id 0, so it works for a source that has
    // nothing registered. The failure text is not used in that case.
    if (m_policyType != POLICY_TYPE_NONE_POLICY && !QueryPolicyId(trait.sourceId, m_policyType, policyId)) {
        QRTP_WARN_PLAIN(failureText << trait.sourceId << CCmTraceThis{this});
        return false;
    }
    const TraitContext context{Version(), this};
    writer.WriteU16(policyId);
    // The receiver cuts the policy body off by this number, so it must equal what WriteTraitBody
    // writes for the same context.
    writer.WriteU16(TraitBodyLength(trait, context));
    WriteTraitBody(writer, trait, context);
    TraceEncoded(trait, policyId);
    return writer.IsGood();
}

// Pairs each policy type with its slot and its failure text. EncodeWithPolicy looks the id up by
// the current type, not by the trait it is given, so a wrong pair would send one policy's id with
// another's body.
bool CSubsessionChannelRequestMsgBlock::EncodeTrait(CCmByteWriter& writer) const
{
    switch (m_policyType) {
    case POLICY_TYPE_NONE_POLICY: return EncodeWithPolicy(writer, m_nonePolicyTrait, "");
    case POLICY_RECEIVER_SELECTED_SOURCE:
        return EncodeWithPolicy(writer, m_selectedSourceTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode, failed to query policy Id of "
                                "POLICY_RECEIVER_SELECTED_SOURCE, sourceId = ");
    case POLICY_TYPE_ACTIVE_SPEAKER:
        return EncodeWithPolicy(writer, m_activeSpeakerTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode ActiveSpeakerRequestTrait, failed to query "
                                "policy Id of POLICY_TYPE_ACTIVE_SPEAKER, sourceId = ");
    case POLICY_TYPE_NAMED_MEDIA_SOURCE:
        return EncodeWithPolicy(writer, m_namedMediaSourceTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode NamedMediaSourceRequestTrait, failed to "
                                "query policy Id of POLICY_TYPE_NAMED_MEDIA_SOURCE, sourceId = ");
    case POLICY_TYPE_TRIVUE_OUT:
        return EncodeWithPolicy(writer, m_trivueOutTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode TrivueOutRequestTrait, failed to query "
                                "policy Id of POLICY_TYPE_TRIVUE_OUT, sourceId = ");
    case POLICY_TYPE_GAMESTATE:
        return EncodeWithPolicy(writer, m_trivueGamestateTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode TrivueGamestateRequestTrait, failed to "
                                "query policy Id of POLICY_TYPE_GAMESTATE, sourceId = ");
    case POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE:
        return EncodeWithPolicy(writer, m_selectedSourceMultipleTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode, failed to query policy Id of "
                                "POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE, sourceId = ");
    case POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE:
        return EncodeWithPolicy(writer, m_activeSpeakerMultipleTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode ActiveSpeakerMultipleRequestTrait, failed "
                                "to query policy Id of POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE, sourceId = ");
    case POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS:
        // Checked before the header is written, so with another version the block fails without
        // leaving bytes in the writer.
        if (Version() != kViewsVersion)
            return false;
        return EncodeWithPolicy(writer, m_selectedMultipleWithViewsTrait,
                                "CSubsessionChannelRequestMsgBlock::Encode, failed to query policy Id of "
                                "POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS, sourceId = ");
    }
    return false;
}

bool CSubsessionChannelRequestMsgBlock::Encode(CCmByteWriter& writer) const
{
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Encode first of all m_policyType"
                       << m_policyType << " m_codecCapability.type " << m_codecCapability.type << CCmTraceThis{this});
    // Success with nothing written. This comes before the codec check, so a left-out block cannot
    // fail the message over its codecs.
    if (IsMergedAway())
        return true;
    // Measured up front, so a block without a usable codec is refused before its first byte is
    // written.
    const uint32_t codecLength = CodecLength();
    // A game-state request has exactly one empty payload info; any block at least one payload info.
    if (codecLength == 0 || (m_policyType == POLICY_TYPE_GAMESTATE && codecLength != kMinPayloadInfoLength)) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Encode: no valid payload info, codec type = "
                        << m_codecCapability.type << CCmTraceThis{this});
        return false;
    }
    if (!EncodeTrait(writer))
        return false;
    // Payload infos must come last: they have no count of their own, and the receiver takes the
    // rest of the block for them.
    return EncodeCodecCapability(m_codecCapability, {Version(), this}, writer) && writer.IsGood();
}

// Fills the slot that the policy id selects. `policy` spans exactly the policy body, and `header`
// holds the fields that were read before it.
bool CSubsessionChannelRequestMsgBlock::DecodeTrait(CCmByteReader& policy, uint16_t policyId,
                                                    const RequestTraitBase& header)
{
    const TraitContext context{Version(), this};
    // The assignment through the base sets only the shared fields, and ReadTraitBody then reads
    // the policy's own. The type changes before the body is read, so a failed read leaves the new
    // type behind while Decode keeps the block marked as not valid.
    const auto fill = [&](auto& slot, RequestPolicyType type) {
        static_cast<RequestTraitBase&>(slot) = header;
        m_policyType = type;
        return ReadTraitBody(policy, slot, context);
    };
    // Id 0 is handled before the map is asked, so a source without any registration can still send
    // this policy. It has no body, and a policy length other than 0 is refused.
    if (policyId == kNonePolicyId) {
        if (policy.Remaining() != 0) {
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid policy info length for "
                            "POLICY_TYPE_NONE_POLICY, policyLen = "
                            << policy.Remaining() << CCmTraceThis{this});
            return false;
        }
        static_cast<RequestTraitBase&>(m_nonePolicyTrait) = header;
        m_policyType = POLICY_TYPE_NONE_POLICY;
        QRTP_VERBOSE_PLAIN(" --- "
                           << " m_policyType None POLICY " << CCmTraceThis{this});
        return true;
    }
    uint32_t policyType = 0;
    if (!QueryPolicyType(header.sourceId, policyId, policyType)) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid policy id, sourceId = "
                        << header.sourceId << ", policyId = " << policyId << CCmTraceThis{this});
        return false;
    }
    // Only the single-request policies and the game state are read. A merged policy falls to the
    // default even when its id is registered, so merged blocks are written here but not read back.
    switch (policyType) {
    case POLICY_RECEIVER_SELECTED_SOURCE: return fill(m_selectedSourceTrait, POLICY_RECEIVER_SELECTED_SOURCE);
    case POLICY_TYPE_ACTIVE_SPEAKER: return fill(m_activeSpeakerTrait, POLICY_TYPE_ACTIVE_SPEAKER);
    case POLICY_TYPE_NAMED_MEDIA_SOURCE: return fill(m_namedMediaSourceTrait, POLICY_TYPE_NAMED_MEDIA_SOURCE);
    case POLICY_TYPE_TRIVUE_OUT: return fill(m_trivueOutTrait, POLICY_TYPE_TRIVUE_OUT);
    case POLICY_TYPE_GAMESTATE: return fill(m_trivueGamestateTrait, POLICY_TYPE_GAMESTATE);
    default:
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: Unmatched policy type, sourceId = "
                        << header.sourceId << ", policyId = " << policyId << ", policyType = " << policyType
                        << CCmTraceThis{this});
        return false;
    }
}

// Reads one block and moves the reader past it. Each length is checked before it is used to cut
// out bytes, first the block against the message, then the policy against the block. The owner's
// version must already be known, since it decides the header's layout.
bool CSubsessionChannelRequestMsgBlock::Decode(CCmByteReader& reader)
{
    // Cleared first, so every early return leaves a block without a channel id, even one that held
    // a good request before.
    m_valid = 0;
    RequestTraitBase header;
    header.subsessionChannelId = reader.ReadU8();
    header.sourceId = reader.ReadU8();
    const uint16_t length = reader.ReadU16();
    if (!reader.IsGood()) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: is.Is NOT Good()!!! " << CCmTraceThis{this});
        return false;
    }
    const uint32_t headerLength = HeaderLength();
    // Version 1 needs at least 12 + 4 = 16 bytes and version 4 at least 16 + 4 = 20. This also
    // keeps the subtraction of the 4 bytes already read from going below 0, and makes sure that
    // the fixed fields below are there.
    if (length < headerLength + kMinPayloadInfoLength) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: length = " << length << ", should at least "
                                                                               << headerLength + kMinPayloadInfoLength
                                                                               << CCmTraceThis{this});
        return false;
    }
    // The length counts the 4 bytes already read, so a block of 28 needs 24 more. Without this
    // check a block could claim bytes that the message does not have.
    if (length - kHeaderStartLength > reader.Remaining()) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: length = "
                        << length << " passes the message, remaining = " << reader.Remaining() << CCmTraceThis{this});
        return false;
    }
    // The block is read inside its length, so that whatever it holds cannot spill into the next one.
    CCmByteReader block(reader.ReadBytes(length - kHeaderStartLength));
    header.bitrate = block.ReadU32();
    // Versions without the field get 0, so no older value remains in the trait.
    header.preferBitrate = HasPreferredBitrate(Version()) ? block.ReadU32() : 0;
    // Ties the request to the message that brought it. The owner must have read its own header by
    // now, or the number would be a stale one.
    header.requestSeq = m_owner != nullptr ? m_owner->GetSequence() : 0;
    const uint16_t policyId = block.ReadU16();
    const uint16_t policyLength = block.ReadU16();
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsgBlock::Decode:"
                       << " subsessionChannelId " << header.subsessionChannelId << " sourceId " << header.sourceId
                       << " length " << length << " bitrate " << header.bitrate << " preferbitrate "
                       << header.preferBitrate << " policyId " << policyId << " policyLen " << policyLength
                       << CCmTraceThis{this});
    // Leaves room for at least one payload info after the policy. In version 4 a block of 28 bytes
    // allows a policy of at most 28 - 16 - 4 = 8 bytes.
    if (length < headerLength + kMinPayloadInfoLength + policyLength) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: length = "
                        << length << ",add policyLen, should at least "
                        << headerLength + kMinPayloadInfoLength + policyLength << CCmTraceThis{this});
        return false;
    }
    // The policy gets a reader of its own, so a trait body cannot run on into the payload infos.
    // It also leaves `block` at the first payload info, however much of the body is read.
    CCmByteReader policy(block.ReadBytes(policyLength));
    if (!DecodeTrait(policy, policyId, header))
        return false;
    // The registry is held weakly, so it is locked for the time of the decoding and may turn out
    // to be null, which DecodeCodecCapability accepts.
    const auto registry = m_owner != nullptr ? m_owner->LockCodecRegistry() : nullptr;
    // The game-state flag comes from the type that DecodeTrait has just set, so the trait has to
    // be decoded before the codecs.
    if (!DecodeCodecCapability(m_codecCapability, {Version(), this}, registry.get(),
                               m_policyType == POLICY_TYPE_GAMESTATE, block)) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: no valid payload info" << CCmTraceThis{this});
        return false;
    }
    QRTP_VERBOSE_PLAIN(" --- "
                       << " payloadType " << m_codecCapability.commonCodecCap.payloadType << " codecType "
                       << m_codecCapability.type << " payloadTypeCount " << m_codecCapability.payloadTypeCount
                       << CCmTraceThis{this});
    // Set only after header, trait and codecs have all been accepted; from here on
    // GetSubsessionChannelId reports the channel.
    m_valid = 1;
    return reader.IsGood();
}

// Describes the slot that the current policy type names, and gives an empty string for a type
// without a case. Valid or not makes no difference here, so a block whose decoding failed can
// still be printed, with whatever its slot then holds.
std::string CSubsessionChannelRequestMsgBlock::TraitText() const
{
    const uint8_t version = Version();
    switch (m_policyType) {
    case POLICY_TYPE_NONE_POLICY: {
        const auto& trait = m_nonePolicyTrait;
        return BaseText("NONE_POLICY", trait.subsessionChannelId, trait.sourceId, trait.bitrate) +
               ", preferredBitrate=" + Num(trait.preferBitrate);
    }
    case POLICY_RECEIVER_SELECTED_SOURCE: {
        const auto& trait = m_selectedSourceTrait;
        return BaseText("SELECTED_SOURCE", trait.subsessionChannelId, trait.sourceId, trait.bitrate) +
               ", csi=" + Num(trait.captureSourceId) + ", preferredBitrate=" + Num(trait.preferBitrate);
    }
    case POLICY_TYPE_ACTIVE_SPEAKER: return ActiveSpeakerText(m_activeSpeakerTrait, "ACTIVE_SPEAKER", version, "");
    case POLICY_TYPE_NAMED_MEDIA_SOURCE: {
        const auto& trait = m_namedMediaSourceTrait;
        return BaseText("NAMED_MEDIA_SOURCE", trait.subsessionChannelId, trait.sourceId, trait.bitrate) +
               ", preferredBitrate=" + Num(trait.preferBitrate) +
               ", namedmediagroupid =" + Num(trait.namedMediaGroupId);
    }
    case POLICY_TYPE_TRIVUE_OUT: {
        const auto& trait = m_trivueOutTrait;
        return BaseText("TRIVUE_OUT", trait.subsessionChannelId, trait.sourceId, trait.bitrate) +
               ", preferredBitrate=" + Num(trait.preferBitrate) +
               ", bBinocularOutput=" + FlagDigit(trait.bBinocularOutput) + ", csi=" + Num(trait.uCSI);
    }
    case POLICY_TYPE_GAMESTATE: {
        const auto& trait = m_trivueGamestateTrait;
        return BaseText("TRIVUE_GAMESTATE", trait.subsessionChannelId, trait.sourceId, trait.bitrate) +
               ", preferredBitrate=" + Num(trait.preferBitrate);
    }
    case POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE:
        return SelectedSourcesText(m_selectedSourceMultipleTrait, "SELECTED_SOURCE_MULTIPLE", false);
    // The counts go in through `extra`, so they stand before the version and the views, and both
    // active-speaker texts keep the same order.
    case POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE: {
        const auto& trait = m_activeSpeakerMultipleTrait;
        return ActiveSpeakerText(trait, "ACTIVE_SPEAKER_MULTIPLE", version,
                                 ", numSsci=" + Num(trait.numSsci) + ", numChannels=" + Num(trait.numChannels) +
                                     ", selectedGroup=" + Num(trait.selectedGroup));
    }
    case POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS:
        return SelectedSourcesText(m_selectedMultipleWithViewsTrait, "RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS", true);
    }
    return "";
}

// Joins the request and its codecs into one line. The version is passed on because the codec text
// may depend on it, as the trait text does.
std::string CSubsessionChannelRequestMsgBlock::ToString() const
{
    return TraitText() + "; " + CodecCapabilityText(m_codecCapability, Version());
}

} // namespace qrtp
