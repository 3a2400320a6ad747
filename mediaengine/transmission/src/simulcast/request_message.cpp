/*
 * Builds, merges, serialises and parses the message that carries subsession-channel requests.
 * Requests go into a map keyed by channel id; merging derives a second list from it, in which one
 * block can stand for several selected-source or active-speaker requests. Length, encoding and
 * text all read both containers, so on the sending side MergeChannelRequest belongs after the last
 * add or remove and before them. Decoding fills only the map. Each block points back to its
 * message for the version, the merge switch and the policy maps.
 */
#include "simulcast/request_message.h"

#include "base/trace.h"
#include "simulcast/codec_capability.h"

#include <utility>

namespace qrtp {

namespace {

// Compared for equality when a merged block is opened, so any other version, higher ones included,
// gets the policy without views.
constexpr uint8_t kViewsVersion = 5;

// Fallback for traits without a view count. Overload resolution prefers the non-template versions
// below for the two traits that have one.
template <class Trait>
void ClampTrait(Trait& /*trait*/)
{}

void ClampTrait(SelectedSourceRequestTrait& trait)
{
    ClampViews(trait.requestViewCount);
}

void ClampTrait(ActiveSpeakerRequestTrait& trait)
{
    ClampViews(trait.requestViewCount);
}

} // namespace

// Requester side: the map turns a policy type into the id to send. Only the pointer is kept, so
// the map has to outlive the message's use of it.
CSubsessionChannelRequestMsg::CSubsessionChannelRequestMsg(const PolicyIdMap* policyIds)
    : CRTCPFciBaseMsg(FciMessageType::Request, kDefaultVersion), m_policyIdMap(policyIds)
{}

// Responder side: the map leads back from a received policy id to its type. The weak pointer does
// not keep the codec registry alive.
CSubsessionChannelRequestMsg::CSubsessionChannelRequestMsg(const PolicyTypeMap* policyTypes,
                                                           std::weak_ptr<ISimulcastCodecRegistry> codecs)
    : CRTCPFciBaseMsg(FciMessageType::Request, kDefaultVersion),
      m_policyTypeMap(policyTypes),
      m_codecRegistry(std::move(codecs))
{}

CSubsessionChannelRequestMsg::~CSubsessionChannelRequestMsg()
{
    RemoveAllChannelRequest();
}

// Shared body of the AddChannelRequest overloads. It clamps copies, because the caller's trait and
// capability are const, and stores the result as a block of its own; merged blocks are not updated
// here.
template <class Trait>
Result CSubsessionChannelRequestMsg::Add(const Trait& trait, const RequestCodecCapability& capability)
{
    Trait clampedTrait = trait;
    ClampTrait(clampedTrait);
    RequestCodecCapability clampedCapability = capability;
    ClampCodecCapability(clampedCapability);
    // The block keeps a raw pointer to this message. Sharing the block does not extend the
    // message's life, so a block must not be used after its message is gone.
    auto block = std::make_shared<CSubsessionChannelRequestMsgBlock>(this);
    block->SetChannelRequest(clampedTrait, clampedCapability);
    // try_emplace leaves an earlier request for the same channel in place; replacing one takes a
    // RemoveChannelRequest first.
    m_sendRequestInfoMap.try_emplace(clampedTrait.subsessionChannelId, block);
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::AddChannelRequest: " << block->ToString() << QRTP_THIS);
    return QRTP_ERR_NOERR;
}

Result CSubsessionChannelRequestMsg::AddChannelRequest(const ActiveSpeakerRequestTrait& trait,
                                                       const RequestCodecCapability& capability)
{
    return Add(trait, capability);
}

Result CSubsessionChannelRequestMsg::AddChannelRequest(const SelectedSourceRequestTrait& trait,
                                                       const RequestCodecCapability& capability)
{
    return Add(trait, capability);
}

Result CSubsessionChannelRequestMsg::AddChannelRequest(const NonePolicyRequestTrait& trait,
                                                       const RequestCodecCapability& capability)
{
    return Add(trait, capability);
}

Result CSubsessionChannelRequestMsg::AddChannelRequest(const NamedMediaSourceRequestTrait& trait,
                                                       const RequestCodecCapability& capability)
{
    return Add(trait, capability);
}

Result CSubsessionChannelRequestMsg::AddChannelRequest(const TrivueOutRequestTrait& trait,
                                                       const RequestCodecCapability& capability)
{
    return Add(trait, capability);
}

Result CSubsessionChannelRequestMsg::AddChannelRequest(const TrivueGamestateRequestTrait& trait,
                                                       const RequestCodecCapability& capability)
{
    return Add(trait, capability);
}

// Touches only the single requests. A merged block built earlier still includes the removed one
// until MergeChannelRequest runs again.
void CSubsessionChannelRequestMsg::RemoveChannelRequest(uint8_t subsessionChannelId)
{
    const size_t erased = m_sendRequestInfoMap.erase(subsessionChannelId);
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::RemoveChannelRequest: subsessionChanneldId="
                       << subsessionChannelId << ", count=" << erased << QRTP_THIS);
}

void CSubsessionChannelRequestMsg::RemoveAllChannelRequest()
{
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::RemoveAllChannelRequest: count=" << m_sendRequestInfoMap.size()
                                                                                       << QRTP_THIS);
    m_sendRequestInfoMap.clear();
    m_asmRsmInfo.clear();
}

// Rebuilds the merged list from scratch, so repeated calls do not add a source twice. The single
// requests stay in the map as the input for the next run, and policies other than the two handled
// here remain single.
int32_t CSubsessionChannelRequestMsg::MergeChannelRequest()
{
    // Merged blocks from before the switch went off must not travel beside the single ones.
    m_asmRsmInfo.clear();
    if (!IsMergeOn())
        return 0;
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest begin request size="
                       << m_sendRequestInfoMap.size() << QRTP_THIS);
    for (const auto& [channel, request] : m_sendRequestInfoMap) {
        if (request->GetPolicyType() == POLICY_RECEIVER_SELECTED_SOURCE)
            MergeSelectedSource(*request);
        else if (request->GetPolicyType() == POLICY_TYPE_ACTIVE_SPEAKER)
            MergeActiveSpeaker(*request);
    }
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest end" << QRTP_THIS);
    return 0;
}

// Returns the first merged block that accepts the request, or null, which tells the caller to open
// a new one.
std::shared_ptr<CSubsessionChannelRequestMsgBlock>
CSubsessionChannelRequestMsg::FindMergeable(const CSubsessionChannelRequestMsgBlock& request) const
{
    for (const auto& merged : m_asmRsmInfo) {
        if (merged->IsMergeableWith(request))
            return merged;
    }
    return nullptr;
}

void CSubsessionChannelRequestMsg::MergeSelectedSource(const CSubsessionChannelRequestMsgBlock& request)
{
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest rs: " << request.ToString() << QRTP_THIS);
    const auto& source = request.SelectedSource();
    if (const auto merged = FindMergeable(request)) {
        merged->AddSelectedSource(source);
        QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest modify rsm: " << merged->ToString()
                                                                                            << QRTP_THIS);
        return;
    }
    auto block = std::make_shared<CSubsessionChannelRequestMsgBlock>(this);
    // Takes the base type so that both kinds of merged trait can be filled. The channel id and
    // bitrates are those of the request that opens the block; later ones join through
    // AddSelectedSource.
    const auto fillCommon = [&](SelectedSourceMultipleRequestTrait& trait) {
        trait.subsessionChannelId = source.subsessionChannelId;
        trait.sourceId = source.sourceId;
        trait.bitrate = source.bitrate;
        trait.preferBitrate = source.preferBitrate;
        trait.selectedSources = {source};
    };
    // At version 5 a source with 2 views opens a block with views; with 0 views, or at version 4
    // with 2, it opens a plain one.
    if (GetVersion() == kViewsVersion && source.requestViewCount != 0) {
        SelectedMultipleWithViewsRequestTrait trait;
        fillCommon(trait);
        trait.requestViewCount = source.requestViewCount;
        trait.requestViews = source.requestViews;
        block->SetChannelRequest(trait, request.GetCodecCapability());
    } else {
        SelectedSourceMultipleRequestTrait trait;
        fillCommon(trait);
        block->SetChannelRequest(trait, request.GetCodecCapability());
    }
    m_asmRsmInfo.push_back(block);
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest add rsm: " << block->ToString() << QRTP_THIS);
}

void CSubsessionChannelRequestMsg::MergeActiveSpeaker(const CSubsessionChannelRequestMsgBlock& request)
{
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest as: " << request.ToString() << QRTP_THIS);
    if (const auto merged = FindMergeable(request)) {
        merged->AddActiveSpeaker(request.ActiveSpeaker());
        QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest modify asm: " << merged->ToString()
                                                                                            << QRTP_THIS);
        return;
    }
    ActiveSpeakerMultipleRequestTrait trait;
    // Assigns only the base part, which leaves the two counters of the derived trait to be set
    // below. They start at 1 for this request, and later ones go through AddActiveSpeaker.
    static_cast<ActiveSpeakerRequestTrait&>(trait) = request.ActiveSpeaker();
    trait.numSsci = 1;
    trait.numChannels = 1;
    auto block = std::make_shared<CSubsessionChannelRequestMsgBlock>(this);
    block->SetChannelRequest(trait, request.GetCodecCapability());
    m_asmRsmInfo.push_back(block);
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::MergeChannelRequest add asm: " << block->ToString() << QRTP_THIS);
}

uint16_t CSubsessionChannelRequestMsg::GetLength() const
{
    uint32_t length = kFciHeaderLength;
    // A request that a merged block stands for reports length 0, so its bytes are not counted
    // twice.
    for (const auto& [channel, request] : m_sendRequestInfoMap)
        length += request->GetLength();
    for (const auto& merged : m_asmRsmInfo)
        length += merged->GetLength();
    return static_cast<uint16_t>(length);
}

// Writes the common header, then single requests, then merged blocks. The first block that fails
// ends the call, with whatever was written before it still in the writer.
bool CSubsessionChannelRequestMsg::Encode(CCmByteWriter& writer)
{
    CRTCPFciBaseMsg::Encode(writer);
    QRTP_VERBOSE_PLAIN("CSubsessionChannelRequestMsg::Encode m_sendRequestInfoMap size is "
                       << m_sendRequestInfoMap.size() << " m_asmRsmInfo size is " << m_asmRsmInfo.size() << QRTP_THIS);
    for (const auto& [channel, request] : m_sendRequestInfoMap) {
        if (!request->Encode(writer))
            return false;
    }
    for (const auto& merged : m_asmRsmInfo) {
        if (!merged->Encode(writer))
            return false;
    }
    if (!writer.IsGood()) {
        QRTP_WARN_PLAIN("CSubsessionChannelRequestMsg::Encode(): os.IsGood() == FALSE");
        return false;
    }
    return true;
}

// Replaces the earlier single requests. If a later block fails to parse, those read before it stay
// in the map, so the contents count only when this returns true.
bool CSubsessionChannelRequestMsg::Decode(CCmByteReader& reader)
{
    m_sendRequestInfoMap.clear();
    if (!CRTCPFciBaseMsg::Decode(reader))
        return false;
    while (reader.IsGood() && reader.Remaining() > 0) {
        auto block = std::make_shared<CSubsessionChannelRequestMsgBlock>(this);
        if (!block->Decode(reader))
            return false;
        // std::move is only a cast here and the id is returned by value, so the id is read before
        // the pointer can be moved from. If a channel id repeats, the first block wins.
        m_sendRequestInfoMap.try_emplace(block->GetSubsessionChannelId(), std::move(block));
    }
    if (!reader.IsGood()) {
        QRTP_WARN_PLAIN("CRTCPSCRFCI::Decode(): is.IsGood() == FALSE");
        return false;
    }
    return true;
}

// The blocks that ToString shows. The raw pointers are borrowed from the two containers and hold
// only until those change.
std::vector<const CSubsessionChannelRequestMsgBlock*> CSubsessionChannelRequestMsg::ListedBlocks() const
{
    std::vector<const CSubsessionChannelRequestMsgBlock*> blocks;
    for (const auto& [channel, request] : m_sendRequestInfoMap) {
        const auto policy = request->GetPolicyType();
        // With merging on, requests of these two policies are represented by merged blocks alone,
        // so they do not appear before MergeChannelRequest has run.
        if (IsMergeOn() && (policy == POLICY_RECEIVER_SELECTED_SOURCE || policy == POLICY_TYPE_ACTIVE_SPEAKER))
            continue;
        blocks.push_back(request.get());
    }
    for (const auto& merged : m_asmRsmInfo)
        blocks.push_back(merged.get());
    return blocks;
}

std::string CSubsessionChannelRequestMsg::ToString() const
{
    const auto blocks = ListedBlocks();
    // requestCount is the number of listed blocks, not of channels: three selected sources merged
    // into one block plus one request of no policy give 2.
    std::string text = "SCR: seq=" + std::to_string(GetSequence()) + ", requestCount=" + std::to_string(blocks.size()) +
                       ", version=" + std::to_string(GetVersion()) + " {";
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i != 0)
            text += '\n';
        text += "#" + std::to_string(i) + " [" + blocks[i]->ToString() + " ]";
    }
    return text + "}";
}

} // namespace qrtp
