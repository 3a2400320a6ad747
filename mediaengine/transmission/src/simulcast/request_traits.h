#pragma once

#include "qrtp/simulcast.h"
#include "util/byte_io.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// The policy-specific part of a request block: the body that follows the block header, whose length the header gives.
// The three multiple traits are built only by merging, and only sent.

namespace qrtp {

/// Active speakers on the consecutive channels subsessionChannelId to subsessionChannelId + numSsci - 1.
struct ActiveSpeakerMultipleRequestTrait : ActiveSpeakerRequestTrait {
    bool namedMediaSelectionFlag = false;
    uint8_t numSsci = 0;
    uint8_t numChannels = 0;
    uint16_t selectedGroup = 0;
};

/// Selected sources that share a source id, rates and codec capability.
struct SelectedSourceMultipleRequestTrait {
    uint8_t subsessionChannelId = 0;
    uint8_t sourceId = 0;
    uint16_t reserved = 0;
    uint32_t bitrate = 0;
    uint32_t preferBitrate = 0;
    /// In the order in which they were merged.
    std::vector<SelectedSourceRequestTrait> selectedSources;
};

/// The same, for sources that also share a list of views. Version 5 only.
struct SelectedMultipleWithViewsRequestTrait : SelectedSourceMultipleRequestTrait {
    uint8_t requestViewCount = 0;
    std::array<RequestViewType, kMaxRequestViews> requestViews{};
};

/// Where a trait body is read or written. `self` is the block, for trace lines.
struct TraitContext {
    uint8_t version = 0;
    const void* self = nullptr;
};

/// Cuts the engine's view counts to the arrays that hold them.
void ClampViews(uint8_t& count);

/// The bodies' lengths, which the policy-length field carries.
uint16_t TraitBodyLength(const NonePolicyRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const SelectedSourceRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const ActiveSpeakerRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const NamedMediaSourceRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const TrivueOutRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const TrivueGamestateRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const SelectedSourceMultipleRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const ActiveSpeakerMultipleRequestTrait& trait, const TraitContext& context);
uint16_t TraitBodyLength(const SelectedMultipleWithViewsRequestTrait& trait, const TraitContext& context);

void WriteTraitBody(CCmByteWriter& writer, const NonePolicyRequestTrait& trait, const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const SelectedSourceRequestTrait& trait, const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const ActiveSpeakerRequestTrait& trait, const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const NamedMediaSourceRequestTrait& trait, const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const TrivueOutRequestTrait& trait, const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const TrivueGamestateRequestTrait& trait, const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const SelectedSourceMultipleRequestTrait& trait,
                    const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const ActiveSpeakerMultipleRequestTrait& trait, const TraitContext& context);
void WriteTraitBody(CCmByteWriter& writer, const SelectedMultipleWithViewsRequestTrait& trait,
                    const TraitContext& context);

/// Each reads a body from a reader over exactly its policy length, and fails when that length is wrong.
bool ReadTraitBody(CCmByteReader& body, SelectedSourceRequestTrait& trait, const TraitContext& context);
bool ReadTraitBody(CCmByteReader& body, ActiveSpeakerRequestTrait& trait, const TraitContext& context);
bool ReadTraitBody(CCmByteReader& body, NamedMediaSourceRequestTrait& trait, const TraitContext& context);
bool ReadTraitBody(CCmByteReader& body, TrivueOutRequestTrait& trait, const TraitContext& context);
bool ReadTraitBody(CCmByteReader& body, TrivueGamestateRequestTrait& trait, const TraitContext& context);

/// "defaultView", "speakerView", "stereoscopicView" or "errorView".
const char* RequestViewName(RequestViewType view);
/// " RequestViews[speakerView,...]".
std::string ViewText(uint8_t count, const std::array<RequestViewType, kMaxRequestViews>& views);
/// ", DFlag2=0, RSUSFlag2=0, IGVUFlag=0".
std::string FlagText(const ActiveSpeakerRequestTrait& trait);
bool ViewListsEqual(uint8_t countA, const std::array<RequestViewType, kMaxRequestViews>& a, uint8_t countB,
                    const std::array<RequestViewType, kMaxRequestViews>& b);

/// Calls `visit` with the trait of the record's own policy, the one slot that means something. False, with nothing
/// called, for a policy that has no slot in the record: the merged forms and unknown values.
template <class Record, class Visit>
requires std::is_same_v<std::remove_const_t<Record>, SubsessionChannelRequest>
bool VisitRequestTrait(Record& record, Visit&& visit)
{
    switch (record.policyType) {
    case POLICY_TYPE_NONE_POLICY: visit(record.nonePolicyTrait); return true;
    case POLICY_RECEIVER_SELECTED_SOURCE: visit(record.selectedSourceTrait); return true;
    case POLICY_TYPE_ACTIVE_SPEAKER: visit(record.activeSpeakerTrait); return true;
    case POLICY_TYPE_NAMED_MEDIA_SOURCE: visit(record.namedMediaSourceTrait); return true;
    case POLICY_TYPE_TRIVUE_OUT: visit(record.trivueOutTrait); return true;
    case POLICY_TYPE_GAMESTATE: visit(record.trivueGamestateTrait); return true;
    default: return false;
    }
}

} // namespace qrtp
