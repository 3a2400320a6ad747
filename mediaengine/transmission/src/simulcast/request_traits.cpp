/*
 * Sizes, writes and reads the policy-specific body of a request block through overloads chosen by
 * trait type. For a given trait and context, the length overload and the write overload must agree
 * byte for byte, since the length is what the reader is later checked against. The version in the
 * context decides which flags, nibbles and views travel, and both directions test it through the
 * same small predicates. Readers take a body reader that spans exactly one policy body, compare
 * its remaining bytes with the expected length, and return false on a mismatch. The functions keep
 * no state between calls.
 */
#include "simulcast/request_traits.h"

#include "base/trace.h"
#include "simulcast/fci_message.h"

#include <algorithm>

namespace qrtp {

namespace {

constexpr uint16_t kCaptureSourceLength = 4;
constexpr uint16_t kActiveSpeakerFixedLength = 4;
/// The active-speaker fields, numSsci, numChannels and selectedGroup.
constexpr uint16_t kActiveSpeakerMultipleFixedLength = 8;
constexpr uint16_t kNamedMediaSourceLength = 4;
constexpr uint16_t kTrivueOutLength = 8;
/// priority, reserved, channel id and capture source id.
constexpr uint16_t kSelectedSourceEntryLength = 8;

// The flag word of the active-speaker policies; bit 15 is the most significant.
constexpr uint16_t kFlagDuplication = 1U << 15;
constexpr uint16_t kFlagReceiverSelected = 1U << 14;
constexpr uint16_t kFlagPreferLiveVideo = 1U << 13;
constexpr uint16_t kFlagNamedMediaSelection = 1U << 12;
constexpr uint16_t kFlagD2 = 1U << 11;
constexpr uint16_t kFlagRSUS2 = 1U << 10;
constexpr uint16_t kFlagIGVU = 1U << 9;
// In the single active-speaker form the low byte of the flag word is the view count; the multiple
// form leaves it zero and writes the count as a byte of its own.
constexpr uint16_t kFlagViewCountMask = 0x00FF;
/// The bits that must be 0 before version 5.
constexpr uint16_t kReservedBeforeVersion4 = 0x3FFF;
// One bit narrower than the mask above, because in version 4 bit 13 carries the prefer-live-video
// flag: a word of 0x2000 is clean here but trips 0x3FFF.
constexpr uint16_t kReservedInVersion4 = 0x1FFF;

constexpr unsigned kGroupingShift = 4;
constexpr uint8_t kScreenIdMask = 0x0F;
constexpr uint32_t kBinocularBit = 0x1;

constexpr bool HasGroupingNibbles(uint8_t version)
{
    return HasVersion3Fields(version);
}
constexpr bool HasPreferLiveVideo(uint8_t version)
{
    return version == 4 || version == 5;
}
// The test is for equality, so any version other than 5 gets the layout without views, both when
// writing and when reading.
constexpr bool HasViews(uint8_t version)
{
    return version == 5;
}

/// Policy 2: the views padded to whole words.
uint16_t PaddedViewsLength(uint8_t count)
{
    // Rounds up to a multiple of four: 0 stays 0, 3 becomes 4, 4 stays 4 and 5 becomes 8. With no
    // views nothing is added to the body.
    return static_cast<uint16_t>((count + 3U) & ~3U);
}

/// Policies 7 and 8: the count byte and the views, padded together to whole words.
uint16_t CountedViewsLength(uint8_t count)
{
    // Adding 4 instead of 3 makes room for the count byte: 0 views take 4 bytes, 3 views still
    // take 4, and 4 views take 8.
    return static_cast<uint16_t>((count + 4U) & ~3U);
}

// Every array access and length on the sending side goes through this limit, so a count larger
// than the array can neither read past it nor make length and content disagree.
uint8_t ViewCount(uint8_t count)
{
    return std::min(count, kMaxRequestViews);
}

// Writes the views and fills up to the given length, which covers views and padding but not a
// count byte. It must be at least the clamped count, or the subtraction for the fill goes below
// zero.
void WriteViews(CCmByteWriter& writer, uint8_t count, const std::array<RequestViewType, kMaxRequestViews>& views,
                uint16_t length)
{
    const uint8_t written = ViewCount(count);
    for (uint8_t i = 0; i < written; ++i)
        writer.WriteU8(views[i]);
    writer.Fill(length - written);
}

// With nibbles, the adjacency id takes the high four bits and the screen id the low four: id 2 and
// screen 3 give 0x23. Id bits above the fourth are lost in the cast. Without nibbles the id has
// the whole byte and the screen id does not travel.
uint8_t GroupingByte(const ActiveSpeakerRequestTrait& trait, uint8_t version)
{
    if (!HasGroupingNibbles(version))
        return trait.groupingAdjacencyId;
    return static_cast<uint8_t>(trait.groupingAdjacencyId << kGroupingShift | (trait.screenId & kScreenIdMask));
}

// Builds only the flags that the version defines, so newer flags set on the trait stay zero for
// older versions. The low byte is left clear for the caller to put a view count in.
uint16_t FlagWord(const ActiveSpeakerRequestTrait& trait, uint8_t version)
{
    uint16_t word = 0;
    word |= trait.duplicationFlag ? kFlagDuplication : 0;
    word |= trait.receiverSelectedFlag ? kFlagReceiverSelected : 0;
    if (HasPreferLiveVideo(version))
        word |= trait.preferLiveVideoFlag ? kFlagPreferLiveVideo : 0;
    if (HasViews(version)) {
        word |= trait.DFlag2 ? kFlagD2 : 0;
        word |= trait.RSUSFlag2 ? kFlagRSUS2 : 0;
        word |= trait.IGVUFlag ? kFlagIGVU : 0;
    }
    return word;
}

// Always returns false, so that a reader can log the bad length and fail in one return statement.
bool WrongPolicyLength(const char* policyName, size_t length, const void* self)
{
    QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid policy info length for "
                    << policyName << ", policyLen = " << length << CCmTraceThis{self});
    return false;
}

// Writes 1 + 2 + 1 + 4 bytes, which must stay equal to kSelectedSourceEntryLength, because the
// lengths of both merged source forms are computed from that constant.
void WriteSelectedSourceEntry(CCmByteWriter& writer, const SelectedSourceRequestTrait& entry)
{
    writer.WriteU8(entry.priority);
    writer.WriteU16(entry.reserved);
    writer.WriteU8(entry.subsessionChannelId);
    writer.WriteU32(entry.captureSourceId);
}

} // namespace

// Readers cast wire bytes to the enum without checking them, so a value outside the three known
// ones can arrive here and falls through to the last return.
const char* RequestViewName(RequestViewType view)
{
    switch (view) {
    case REQUEST_VIEW_DEFAULT: return "defaultView";
    case REQUEST_VIEW_SPEAKER: return "speakerView";
    case REQUEST_VIEW_STEREOSCOPIC: return "stereoscopicView";
    }
    return "errorView";
}

void ClampViews(uint8_t& count)
{
    count = ViewCount(count);
}

uint16_t TraitBodyLength(const NonePolicyRequestTrait& /*trait*/, const TraitContext& /*context*/)
{
    return 0;
}

uint16_t TraitBodyLength(const SelectedSourceRequestTrait& /*trait*/, const TraitContext& /*context*/)
{
    return kCaptureSourceLength;
}

uint16_t TraitBodyLength(const ActiveSpeakerRequestTrait& trait, const TraitContext& context)
{
    if (!HasViews(context.version))
        return kActiveSpeakerFixedLength;
    // Uses the clamped count, as the writer does: 2 views give 4 + 4 = 8 bytes, and no views give
    // just the 4 fixed ones.
    return kActiveSpeakerFixedLength + PaddedViewsLength(ViewCount(trait.requestViewCount));
}

uint16_t TraitBodyLength(const NamedMediaSourceRequestTrait& /*trait*/, const TraitContext& /*context*/)
{
    return kNamedMediaSourceLength;
}

uint16_t TraitBodyLength(const TrivueOutRequestTrait& /*trait*/, const TraitContext& /*context*/)
{
    return kTrivueOutLength;
}

uint16_t TraitBodyLength(const TrivueGamestateRequestTrait& /*trait*/, const TraitContext& /*context*/)
{
    return 0;
}

uint16_t TraitBodyLength(const SelectedSourceMultipleRequestTrait& trait, const TraitContext& /*context*/)
{
    // Three sources give 24 bytes. The result has 16 bits, so it can express at most 8191 entries.
    return static_cast<uint16_t>(kSelectedSourceEntryLength * trait.selectedSources.size());
}

uint16_t TraitBodyLength(const ActiveSpeakerMultipleRequestTrait& trait, const TraitContext& context)
{
    if (!HasViews(context.version))
        return kActiveSpeakerMultipleFixedLength;
    // The count byte is present even without views, so version 5 takes at least 8 + 4 = 12 bytes;
    // 5 views take 8 + 8 = 16.
    return kActiveSpeakerMultipleFixedLength + CountedViewsLength(ViewCount(trait.requestViewCount));
}

uint16_t TraitBodyLength(const SelectedMultipleWithViewsRequestTrait& trait, const TraitContext& /*context*/)
{
    uint32_t length = 0;
    // Each entry is padded on its own, so the total is a sum and not a multiple: a source with 2
    // views takes 8 + 4 bytes and one with 4 views takes 8 + 8, together 28.
    for (const auto& entry : trait.selectedSources)
        length += kSelectedSourceEntryLength + CountedViewsLength(ViewCount(entry.requestViewCount));
    return static_cast<uint16_t>(length);
}

void WriteTraitBody(CCmByteWriter& /*writer*/, const NonePolicyRequestTrait& /*trait*/, const TraitContext& /*context*/)
{}

void WriteTraitBody(CCmByteWriter& writer, const SelectedSourceRequestTrait& trait, const TraitContext& /*context*/)
{
    writer.WriteU32(trait.captureSourceId);
}

void WriteTraitBody(CCmByteWriter& writer, const ActiveSpeakerRequestTrait& trait, const TraitContext& context)
{
    // Clamped once and used for the word, the bytes and the padding, so the three agree. The limit
    // also keeps the count inside the low byte, clear of the flags: duplication with 2 views gives
    // 0x8002.
    const uint8_t views = ViewCount(trait.requestViewCount);
    writer.WriteU8(trait.priority);
    writer.WriteU8(GroupingByte(trait, context.version));
    uint16_t word = FlagWord(trait, context.version);
    if (HasViews(context.version))
        word |= views;
    writer.WriteU16(word);
    if (HasViews(context.version))
        WriteViews(writer, views, trait.requestViews, PaddedViewsLength(views));
}

void WriteTraitBody(CCmByteWriter& writer, const NamedMediaSourceRequestTrait& trait, const TraitContext& /*context*/)
{
    writer.WriteU32(trait.namedMediaGroupId);
}

void WriteTraitBody(CCmByteWriter& writer, const TrivueOutRequestTrait& trait, const TraitContext& /*context*/)
{
    // The flag occupies a whole 32-bit word with only bit 0 in use, which keeps the body at 8
    // bytes.
    writer.WriteU32(trait.bBinocularOutput ? kBinocularBit : 0);
    writer.WriteU32(trait.uCSI);
}

void WriteTraitBody(CCmByteWriter& /*writer*/, const TrivueGamestateRequestTrait& /*trait*/,
                    const TraitContext& /*context*/)
{}

void WriteTraitBody(CCmByteWriter& writer, const SelectedSourceMultipleRequestTrait& trait,
                    const TraitContext& /*context*/)
{
    for (const auto& entry : trait.selectedSources)
        WriteSelectedSourceEntry(writer, entry);
}

void WriteTraitBody(CCmByteWriter& writer, const ActiveSpeakerMultipleRequestTrait& trait, const TraitContext& context)
{
    writer.WriteU8(trait.priority);
    writer.WriteU8(GroupingByte(trait, context.version));
    uint16_t word = FlagWord(trait, context.version);
    // Set here because FlagWord takes the base trait, which lacks this field. It does not depend
    // on the version.
    word |= trait.namedMediaSelectionFlag ? kFlagNamedMediaSelection : 0;
    writer.WriteU16(word);
    writer.WriteU8(trait.numSsci);
    writer.WriteU8(trait.numChannels);
    writer.WriteU16(trait.selectedGroup);
    if (HasViews(context.version)) {
        const uint8_t views = ViewCount(trait.requestViewCount);
        writer.WriteU8(views);
        // The count byte is already written, so it comes off the length: 3 views leave 3 bytes and
        // no padding, 4 views leave 7 bytes, 3 of them padding.
        WriteViews(writer, views, trait.requestViews, CountedViewsLength(views) - 1);
    }
}

void WriteTraitBody(CCmByteWriter& writer, const SelectedMultipleWithViewsRequestTrait& trait,
                    const TraitContext& /*context*/)
{
    for (const auto& entry : trait.selectedSources) {
        WriteSelectedSourceEntry(writer, entry);
        // The count and views come from each entry, not from the shared list of the merged trait,
        // and TraitBodyLength sums the same entry fields.
        const uint8_t views = ViewCount(entry.requestViewCount);
        writer.WriteU8(views);
        WriteViews(writer, views, entry.requestViews, CountedViewsLength(views) - 1);
    }
}

bool ReadTraitBody(CCmByteReader& body, SelectedSourceRequestTrait& trait, const TraitContext& context)
{
    if (body.Remaining() != kCaptureSourceLength)
        return WrongPolicyLength("POLICY_RECEIVER_SELECTED_SOURCE", body.Remaining(), context.self);
    trait.captureSourceId = body.ReadU32();
    QRTP_VERBOSE_PLAIN(" --- "
                       << " m_policyType  POLICY_TYPE_SELECTED_SOURCE "
                       << " m_selectedSourceTrait.captureSourceId " << trait.captureSourceId
                       << CCmTraceThis{context.self});
    return body.IsGood();
}

// Checks the length in two steps: first that the fixed 4 bytes are there, then, once the flag word
// is known, that the total is exact. Fields are stored as they are read, so after a false return
// the trait may be partly filled.
bool ReadTraitBody(CCmByteReader& body, ActiveSpeakerRequestTrait& trait, const TraitContext& context)
{
    const size_t policyLength = body.Remaining();
    if (policyLength < kActiveSpeakerFixedLength)
        return WrongPolicyLength("POLICY_TYPE_ACTIVE_SPEAKER", policyLength, context.self);
    trait.priority = body.ReadU8();
    const uint8_t grouping = body.ReadU8();
    // Reverses GroupingByte: 0x23 becomes id 2 and screen 3. Without nibbles the whole byte is the
    // id and the screen id is set to 0.
    trait.groupingAdjacencyId = HasGroupingNibbles(context.version) ? grouping >> kGroupingShift : grouping;
    trait.screenId = HasGroupingNibbles(context.version) ? grouping & kScreenIdMask : 0;
    const uint16_t word = body.ReadU16();
    trait.duplicationFlag = (word & kFlagDuplication) != 0;
    trait.receiverSelectedFlag = (word & kFlagReceiverSelected) != 0;
    // For other versions the flag keeps the value it had in the trait, and the bit falls under the
    // reserved check below.
    if (HasPreferLiveVideo(context.version))
        trait.preferLiveVideoFlag = (word & kFlagPreferLiveVideo) != 0;
    if (!HasViews(context.version)) {
        if (policyLength != kActiveSpeakerFixedLength)
            return WrongPolicyLength("POLICY_TYPE_ACTIVE_SPEAKER", policyLength, context.self);
        const uint16_t reserved = context.version == 4 ? kReservedInVersion4 : kReservedBeforeVersion4;
        // Reserved bits that are set only cause a warning; the body is still accepted and the
        // fields read so far stand.
        if ((word & reserved) != 0)
            QRTP_WARN_PLAIN("CSubsessionChannelRequestMsgBlock::Decode: invalid reserved field of Active Speaker "
                            "policy, reserved = "
                            << word << " on version = " << context.version << CCmTraceThis{context.self});
        return body.IsGood();
    }
    trait.DFlag2 = (word & kFlagD2) != 0;
    trait.RSUSFlag2 = (word & kFlagRSUS2) != 0;
    trait.IGVUFlag = (word & kFlagIGVU) != 0;
    // The count as sent, up to 255, not clamped: the length check and the read must cover all the
    // views the sender listed, even those that will not be kept.
    const auto declared = static_cast<uint8_t>(word & kFlagViewCountMask);
    if (policyLength != size_t{kActiveSpeakerFixedLength} + PaddedViewsLength(declared))
        return WrongPolicyLength("POLICY_TYPE_ACTIVE_SPEAKER", policyLength, context.self);
    // The views in order, each once, at most eight; the count is that of the views kept.
    trait.requestViewCount = 0;
    // Takes the padding too, so the body is read to its end; the loop below stops at the declared
    // count and never treats padding as views.
    const auto bytes = body.ReadBytes(PaddedViewsLength(declared));
    for (size_t i = 0; i < declared && i < bytes.size() && trait.requestViewCount < kMaxRequestViews; ++i) {
        const auto view = static_cast<RequestViewType>(bytes[i]);
        // The end of the views kept so far. The search stops there because later slots hold
        // leftover or default values that would pass for duplicates. Three declared bytes 1, 1, 0
        // end as two views, 1 and 0.
        const auto kept = trait.requestViews.begin() + trait.requestViewCount;
        if (std::find(trait.requestViews.begin(), kept, view) == kept)
            trait.requestViews[trait.requestViewCount++] = view;
    }
    QRTP_VERBOSE_PLAIN(" --- "
                       << " m_policyType  POLICY_TYPE_ACTIVE_SPEAKER "
                       << " m_activeSpeakerTrait.priority " << trait.priority
                       << " m_activeSpeakerTrait.groupingAdjacencyId " << trait.groupingAdjacencyId
                       << " m_activeSpeakerTrait.requestViewCount " << trait.requestViewCount
                       << CCmTraceThis{context.self});
    return body.IsGood();
}

bool ReadTraitBody(CCmByteReader& body, NamedMediaSourceRequestTrait& trait, const TraitContext& context)
{
    if (body.Remaining() != kNamedMediaSourceLength)
        return WrongPolicyLength("POLICY_TYPE_NAMED_MEDIA_SOURCE", body.Remaining(), context.self);
    trait.namedMediaGroupId = body.ReadU32();
    QRTP_VERBOSE_PLAIN(" --- "
                       << " m_policyType  POLICY_TYPE_NAMED_MEDIA_SOURCE "
                       << " m_namedMediaSourceTrait.namedMediaGroupId " << trait.namedMediaGroupId
                       << CCmTraceThis{context.self});
    return body.IsGood();
}

bool ReadTraitBody(CCmByteReader& body, TrivueOutRequestTrait& trait, const TraitContext& context)
{
    if (body.Remaining() != kTrivueOutLength)
        return WrongPolicyLength("POLICY_TYPE_TRIVUE_OUT", body.Remaining(), context.self);
    // Only bit 0 counts; other bits set in the word are ignored without a warning.
    trait.bBinocularOutput = (body.ReadU32() & kBinocularBit) != 0;
    trait.uCSI = body.ReadU32();
    QRTP_VERBOSE_PLAIN(" --- "
                       << " m_policyType  POLICY_TYPE_TRIVUE_OUT "
                       << " m_trivueOutTrait.bBinocularOutput " << trait.bBinocularOutput << " m_trivueOutTrait.uCSI "
                       << trait.uCSI << CCmTraceThis{context.self});
    return body.IsGood();
}

// This policy has no fields, so an empty body is the one valid form and there is no read that
// could fail.
bool ReadTraitBody(CCmByteReader& body, TrivueGamestateRequestTrait& /*trait*/, const TraitContext& context)
{
    if (body.Remaining() != 0)
        return WrongPolicyLength("POLICY_TYPE_GAMESTATE", body.Remaining(), context.self);
    QRTP_VERBOSE_PLAIN(" --- "
                       << " m_policyType  POLICY_TYPE_GAMESTATE " << CCmTraceThis{context.self});
    return true;
}

// Clamps the count before indexing, so it can be used on traits that have not been through
// ClampViews.
std::string ViewText(uint8_t count, const std::array<RequestViewType, kMaxRequestViews>& views)
{
    std::string text = " RequestViews[";
    for (uint8_t i = 0; i < ViewCount(count); ++i)
        text.append(RequestViewName(views[i])).append(",");
    return text + "]";
}

std::string FlagText(const ActiveSpeakerRequestTrait& trait)
{
    return std::string(", DFlag2=") + (trait.DFlag2 ? "1" : "0") + ", RSUSFlag2=" + (trait.RSUSFlag2 ? "1" : "0") +
           ", IGVUFlag=" + (trait.IGVUFlag ? "1" : "0");
}

// Order matters, and entries past the count are ignored. The limit is tested before std::equal so
// that the range stays inside the arrays; two lists with the same count above the limit therefore
// compare as different.
bool ViewListsEqual(uint8_t countA, const std::array<RequestViewType, kMaxRequestViews>& a, uint8_t countB,
                    const std::array<RequestViewType, kMaxRequestViews>& b)
{
    return countA == countB && countA <= kMaxRequestViews && std::equal(a.begin(), a.begin() + countA, b.begin());
}

} // namespace qrtp
