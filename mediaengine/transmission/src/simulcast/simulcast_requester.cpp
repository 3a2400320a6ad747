/*
 * Collects the engine's channel requests in one message, sends it through the transport and hands
 * it to the retransmitter until a matching announcement arrives. Adding a request only changes the
 * message; SendSCR numbers, encodes and sends it. An incoming announcement passes through
 * HandleSCA in a fixed order: version check, decode, acknowledgement, staleness check, match
 * against the current request, delivery to the engine. The sequence numbers in m_scr and m_lastSca
 * tie the two directions together. State is read or changed under m_mutex, while the transport and
 * the engine's callback are reached through pointers locked there and used after it is released.
 */
#include "simulcast/simulcast_requester.h"

#include "base/trace.h"
#include "simulcast/request_traits.h"
#include "util/clock.h"

#include <algorithm>
#include <vector>

namespace qrtp {

namespace {

/// The forms that only merging makes; an engine cannot ask for them.
bool IsMergedPolicy(uint32_t policyType)
{
    return policyType == POLICY_RECEIVER_SELECTED_SOURCE_MULTIPLE ||
           policyType == POLICY_TYPE_ACTIVE_SPEAKER_MULTIPLE ||
           policyType == POLICY_RECEIVER_SELECTED_MULTIPLE_WITH_VIEWS;
}

/// The longest piece of a request's text in one trace line.
constexpr size_t kTracePieceLength = 600;

} // namespace

// m_policyIdMap is declared before m_scr, so it already exists when its address is passed here and
// is destroyed only after m_scr. Keep that order in the class.
CSimulcastRequester::CSimulcastRequester(std::string_view tag)
    : CObjectKey("CSimulcastRequester", tag),
      m_scr(std::make_shared<CSubsessionChannelRequestMsg>(&m_policyIdMap)),
      m_retransmitter(std::make_shared<CSimulcastRetransmitter>(CSimulcastRetransmitter::Kind::Request, tag))
{}

CSimulcastRequester::~CSimulcastRequester()
{
    m_retransmitter->Stop(false);
}

void CSimulcastRequester::SetTransport(std::weak_ptr<ISimulcastRequestTransport> transport)
{
    const std::lock_guard lock(m_mutex);
    m_transport = std::move(transport);
}

void CSimulcastRequester::SetCallback(std::weak_ptr<IRTPSimulcastRequestCallback> callback)
{
    const std::lock_guard lock(m_mutex);
    m_simulcastRequestCallback = std::move(callback);
}

Result CSimulcastRequester::SetMaxChannels(uint16_t count)
{
    QRTP_VERBOSE("SetMaxChannels: " << count);
    const std::lock_guard lock(m_mutex);
    m_maxChannels = count;
    return QRTP_ERR_NOERR;
}

uint16_t CSimulcastRequester::GetMaxChannels() const
{
    const std::lock_guard lock(m_mutex);
    return m_maxChannels;
}

// The map leads from source and policy type to the id, the direction needed for building requests;
// the responser keeps the reverse. Registering the same source and type again replaces the id. An
// id must be registered before a request with that policy is added, or AddRequest refuses it.
Result CSimulcastRequester::RegisterPolicyId(uint8_t sourceId, int32_t policyType, uint16_t policyId)
{
    QRTP_VERBOSE("RegisterPolicyId: sourceId=" << sourceId << ", policyType=" << policyType
                                               << ", policyId=" << policyId);
    const std::lock_guard lock(m_mutex);
    m_policyIdMap[sourceId][static_cast<uint32_t>(policyType)] = policyId;
    return QRTP_ERR_NOERR;
}

// Common path of the AddChannelRequest overloads, which differ only in the policy type they pass.
// It replaces the channel's request, checks the policy, adds the new request and proves by a trial
// encoding that the whole message can still be sent.
template <class Trait>
Result CSimulcastRequester::AddRequest(const Trait& trait, const RequestCodecCapability& capability,
                                       RequestPolicyType policyType)
{
    const std::lock_guard lock(m_mutex);
    // A channel has one request at a time, so the earlier one is dropped first. This happens
    // before the checks: if the new request is then refused, the channel is left with none.
    m_scr->RemoveChannelRequest(trait.subsessionChannelId);
    // A request without a policy needs no id. Any other type must be registered for this very
    // source: a type registered for source 1 does not serve a request for source 2.
    if (policyType != POLICY_TYPE_NONE_POLICY) {
        const auto source = m_policyIdMap.find(trait.sourceId);
        if (source == m_policyIdMap.end() || !source->second.contains(policyType))
            return QRTP_ERR_POLICY_NOT_REGISTERED;
    }
    if (const Result result = m_scr->AddChannelRequest(trait, capability); result != QRTP_ERR_NOERR)
        return result;
    // A request that could not be sent would stop every later request of the session from going out.
    std::vector<uint8_t> trial;
    // The trial covers the requests added before as well, since they share one message. Its bytes
    // are thrown away and the sequence is not advanced, so a trial uses up no number.
    if (const Result result = EncodeLocked(trial); result != QRTP_ERR_NOERR) {
        m_scr->RemoveChannelRequest(trait.subsessionChannelId);
        QRTP_WARN("AddChannelRequest: the request cannot be encoded, subsessionChannelId="
                  << unsigned{trait.subsessionChannelId} << ", policyType=" << policyType << ", err=" << result);
        return result;
    }
    return QRTP_ERR_NOERR;
}

Result CSimulcastRequester::EncodeLocked(std::vector<uint8_t>& buffer)
{
    m_scr->MergeChannelRequest();
    // The size is asked for after merging, because merging can change what is encoded. `length`
    // goes into EncodeTo as the room available and comes back as the bytes used, to which the
    // buffer is then cut.
    buffer.resize(m_scr->GetLength());
    auto length = static_cast<uint16_t>(buffer.size());
    const Result result = m_scr->EncodeTo(buffer.data(), length);
    buffer.resize(length);
    return result;
}

Result CSimulcastRequester::AddChannelRequest(const TrivueGamestateRequestTrait& trait,
                                              const RequestCodecCapability& capability)
{
    return AddRequest(trait, capability, POLICY_TYPE_GAMESTATE);
}

Result CSimulcastRequester::AddChannelRequest(const TrivueOutRequestTrait& trait,
                                              const RequestCodecCapability& capability)
{
    return AddRequest(trait, capability, POLICY_TYPE_TRIVUE_OUT);
}

Result CSimulcastRequester::AddChannelRequest(const NonePolicyRequestTrait& trait,
                                              const RequestCodecCapability& capability)
{
    return AddRequest(trait, capability, POLICY_TYPE_NONE_POLICY);
}

Result CSimulcastRequester::AddChannelRequest(const NamedMediaSourceRequestTrait& trait,
                                              const RequestCodecCapability& capability)
{
    return AddRequest(trait, capability, POLICY_TYPE_NAMED_MEDIA_SOURCE);
}

Result CSimulcastRequester::AddChannelRequest(const ActiveSpeakerRequestTrait& trait,
                                              const RequestCodecCapability& capability)
{
    return AddRequest(trait, capability, POLICY_TYPE_ACTIVE_SPEAKER);
}

Result CSimulcastRequester::AddChannelRequest(const SelectedSourceRequestTrait& trait,
                                              const RequestCodecCapability& capability)
{
    return AddRequest(trait, capability, POLICY_RECEIVER_SELECTED_SOURCE);
}

Result CSimulcastRequester::RemoveChannelRequest(uint8_t subsessionChannelId)
{
    const std::lock_guard lock(m_mutex);
    m_scr->RemoveChannelRequest(subsessionChannelId);
    return QRTP_ERR_NOERR;
}

Result CSimulcastRequester::RemoveAllChannelRequests()
{
    const std::lock_guard lock(m_mutex);
    m_scr->RemoveAllChannelRequest();
    return QRTP_ERR_NOERR;
}

Result CSimulcastRequester::SendRequests()
{
    return SendSCR();
}

uint32_t CSimulcastRequester::GetMessageCount(uint32_t index)
{
    switch (index) {
    case kRequestCount: return m_scrsSent.load();
    case kAnnounceCount: return m_scasReceived.load();
    case kAckCount: return m_scaAcksSent.load();
    default: return 0;
    }
}

Result CSimulcastRequester::EnableSorvikSCR(bool enable)
{
    // Turning it on changes nothing. Only turning it off has an effect, by replacing the request
    // message.
    if (enable)
        return QRTP_ERR_NOERR;
    const std::lock_guard lock(m_mutex);
    m_lastSca.reset();
    m_scr = std::make_shared<CSubsessionChannelRequestMsg>(&m_policyIdMap);
    // A new message does not know the negotiated version, so it is copied over from the atomic.
    // Registered policy ids survive, as the map itself is not cleared.
    m_scr->SetVersion(m_scrVersion.load());
    return QRTP_ERR_NOERR;
}

Result CSimulcastRequester::EnableChannelRequestMerge(bool enable)
{
    const std::lock_guard lock(m_mutex);
    m_mergeSwitch = enable;
    m_scr->SetMergeSwitch(enable);
    return QRTP_ERR_NOERR;
}

Result CSimulcastRequester::Subscribe(const SubsessionChannelRequest* requests, uint8_t count)
{
    // Null is allowed with a count of 0: that clears all requests and sends a message without any,
    // which is how everything is unsubscribed.
    if (requests == nullptr && count != 0)
        return QRTP_ERR_INVALID_PARAM;
    if (const Result result = RemoveAllChannelRequests(); result != QRTP_ERR_NOERR)
        return result;
    Result result = QRTP_ERR_NOERR;
    // The first failure ends the loop and nothing is sent. Requests added before it stay in the
    // message, so with a failure at index 2 those at 0 and 1 remain until they are removed or
    // replaced.
    for (uint8_t i = 0; i < count && result == QRTP_ERR_NOERR; ++i) {
        const auto& request = requests[i];
        // The visitor calls the lambda with the trait that belongs to the policy type, and
        // overload resolution then picks the matching AddChannelRequest. Where there is no such
        // trait, `result` stays as it was and the loop goes on.
        const bool added = VisitRequestTrait(
            request, [&](const auto& trait) { result = AddChannelRequest(trait, request.codecCapability); });
        if (!added && IsMergedPolicy(request.policyType))
            QRTP_WARN_PLAIN(
                "CSimulcastRequester::Subscribe() unsupport policyType for upperlayer=" << request.policyType);
    }
    if (result == QRTP_ERR_NOERR)
        return SendRequests();
    QRTP_ERROR("Subscribe: Failed to subscribe sub-session channel request block(s), requestCount=" << count);
    return result;
}

// Everything that needs the lock is gathered first: the transport, the encoded bytes and the trace
// text. Sending and starting the retransmitter then work on these local copies, so another thread
// can change the requests meanwhile without affecting the bytes being sent.
Result CSimulcastRequester::SendSCR()
{
    std::shared_ptr<ISimulcastRequestTransport> transport;
    std::vector<uint8_t> buffer;
    std::string text;
    Result encoded = QRTP_ERR_NOERR;
    {
        const std::lock_guard lock(m_mutex);
        transport = m_transport.lock();
        if (!transport)
            return QRTP_ERR_NO_OBJECT;
        // The number is advanced before encoding because it is part of the encoded message. If the
        // last request had number 7, this one is encoded as 8; should that fail, 7 is put back and
        // the next attempt is 8 again.
        const uint16_t lastSequence = m_scr->GetSequence();
        m_scr->AdvanceSequence();
        encoded = EncodeLocked(buffer);
        if (encoded != QRTP_ERR_NOERR)
            m_scr->SetSequence(lastSequence); // only a request that goes out takes a number
        text = m_scr->ToString();
    }
    if (encoded != QRTP_ERR_NOERR) {
        // The request still resent no longer says what the engine wants.
        m_retransmitter->Stop(false);
        QRTP_WARN("SendSCR: Failed to encode, err=" << encoded);
        return encoded;
    }
    const auto length = static_cast<uint16_t>(buffer.size());
    const Result result = transport->SendRTCP_PSFB_AFB(buffer.data(), length);
    {
        const std::lock_guard lock(m_mutex);
        m_scrSendTimeMs = NowMs();
    }
    // Started whatever the first send returned, so a request that the transport failed to take
    // still gets its repetitions.
    m_retransmitter->Start(buffer.data(), length, transport);
    // A text of 1300 characters gives pieces 0, 1 and 2 with 600, 600 and 100 characters. The test
    // for piece 0 makes an empty text still produce one line.
    for (size_t piece = 0; piece * kTracePieceLength < text.size() || piece == 0; ++piece)
        QRTP_INFO("SendSCR: "
                  << "@MultiStream "
                  << ", "
                  << "idx"
                  << "=" << piece << ", "
                  << std::string_view(text).substr(piece * kTracePieceLength, kTracePieceLength));
    ++m_scrsSent;
    return result;
}

Result CSimulcastRequester::SendSCAAck(uint16_t sequence)
{
    std::shared_ptr<ISimulcastRequestTransport> transport;
    {
        const std::lock_guard lock(m_mutex);
        transport = m_transport.lock();
    }
    if (!transport)
        return QRTP_ERR_NO_OBJECT;
    CSubsessionChannelAnnounceAckMsg ack;
    ack.SetSequence(sequence);
    ack.SetVersion(m_scrVersion.load());
    // An acknowledgement is encoded into a buffer of just the FCI header's length, so no heap
    // buffer is needed.
    uint8_t buffer[kFciHeaderLength] = {};
    uint16_t length = kFciHeaderLength;
    if (const Result result = ack.EncodeTo(buffer, length); result != QRTP_ERR_NOERR)
        return result;
    if (const Result result = transport->SendRTCP_PSFB_AFB(buffer, length); result != QRTP_ERR_NOERR)
        return result;
    ++m_scaAcksSent;
    QRTP_INFO("SendSCAAck: "
              << "@MultiStream " << ack.ToString());
    return QRTP_ERR_NOERR;
}

void CSimulcastRequester::StopRetransmitter()
{
    m_retransmitter->Stop(true);
}

void CSimulcastRequester::ResetSCA()
{
    QRTP_VERBOSE("ResetSCA");
    const std::lock_guard lock(m_mutex);
    // No announcement may have arrived yet, so m_lastSca can be null, while m_scr exists from
    // construction on.
    if (m_lastSca)
        m_lastSca->SetSequence(0);
    m_scr->SetSequence(0);
    m_retransmitter->ClearCopy();
}

void CSimulcastRequester::SetSCRVersion(uint8_t version)
{
    // The atomic lets HandleSCA and SendSCAAck read the version without the lock. The messages
    // hold their own copy, so both must be updated with it.
    m_scrVersion = version;
    const std::lock_guard lock(m_mutex);
    if (m_lastSca)
        m_lastSca->SetVersion(version);
    m_scr->SetVersion(version);
}

// Compares the announcement with the last one delivered. Before the first delivery, or after
// EnableSorvikSCR(false), there is nothing to compare with and any number is accepted.
Result CSimulcastRequester::RefuseStale(const CSubsessionChannelAnnounceMsg& announce)
{
    uint16_t handled = 0;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_lastSca)
            return QRTP_ERR_NOERR;
        handled = m_lastSca->GetSequence();
    }
    const uint16_t current = announce.GetSequence();
    // With 9 handled, 8 is refused as late and a second 9 as a repetition, while 10 goes on. Both
    // refusals return the same code and differ only in the trace.
    if (FciSequencePrecedes(current, handled)) {
        QRTP_WARN("HandleSCA: out-of-order SCA, curSeq=" << current << ", handledSeq=" << handled);
        return QRTP_ERR_OUT_OF_ORDER;
    }
    if (current == handled) {
        QRTP_WARN("HandleSCA: retransmitted SCA, curSeq=" << current << ", handledSeq=" << handled);
        return QRTP_ERR_OUT_OF_ORDER;
    }
    return QRTP_ERR_NOERR;
}

// Decides whether the announcement answers the request now in force. With request 8 out, an
// announcement naming 7 is refused and 8 goes on being resent; one naming 8 ends the resending.
Result CSimulcastRequester::MatchRequest(const CSubsessionChannelAnnounceMsg& announce)
{
    if (announce.GetRequestSeq() == 0)
        return QRTP_ERR_NOERR; // Answers no request, so the request is still resent.
    uint16_t requestSeq = 0;
    uint32_t sentMs = 0;
    {
        const std::lock_guard lock(m_mutex);
        requestSeq = m_scr->GetSequence();
        if (announce.GetRequestSeq() == requestSeq) {
            // Taking the time and clearing it in one locked step makes the response interval
            // appear once per request; 0 means there is nothing to measure.
            sentMs = m_scrSendTimeMs;
            m_scrSendTimeMs = 0;
        }
    }
    if (announce.GetRequestSeq() != requestSeq) {
        QRTP_WARN_PLAIN("HandleSCA: SCA doesn't ack current request, scrSeq=" << requestSeq << " "
                                                                              << announce.ToString());
        return QRTP_ERR_OUT_OF_ORDER;
    }
    m_retransmitter->Stop(false);
    if (sentMs != 0)
        QRTP_INFO("HandleSCA: SCR-SCA response interval=" << NowMs() - sentMs << "ms, scrSeq=" << requestSeq
                                                          << ", scaSeq=" << announce.GetSequence());
    return QRTP_ERR_NOERR;
}

Result CSimulcastRequester::Deliver(const std::shared_ptr<CSubsessionChannelAnnounceMsg>& announce)
{
    std::shared_ptr<IRTPSimulcastRequestCallback> callback;
    {
        const std::lock_guard lock(m_mutex);
        // Recorded before the callback is looked up, so the announcement counts as handled even
        // when there is no engine to take it, and a repetition of it is refused by RefuseStale.
        m_lastSca = announce;
        ++m_scasReceived;
        callback = m_simulcastRequestCallback.lock();
    }
    if (!callback) {
        QRTP_WARN("HandleSCA: m_simulcastRequestCallback is NULL!!!");
        return QRTP_ERR_WRONG_STATE;
    }
    const auto& invalid = announce->InvalidRequests();
    // The count handed over is a byte, so the list is cut to fit: of 300 refused requests the
    // first 255 are delivered. The copy lives until the callback returns, which keeps the pointer
    // in `info` valid during the call.
    const std::vector<SubsessionInvalidRequest> invalidCopy(
        invalid.begin(), invalid.begin() + static_cast<ptrdiff_t>(std::min(invalid.size(), kMaxDeliveredRecords)));
    SubsessionAnnounceInfo info;
    info.availableSubsessions = announce->GetAvailableSubsessions();
    info.maxAdjs = announce->GetMaxAdjs();
    info.liveSourcesAvailable = announce->GetLiveSourcesAvailable();
    info.invalidRequestCount = static_cast<uint8_t>(invalidCopy.size());
    info.invalidRequests = invalidCopy.empty() ? nullptr : invalidCopy.data();
    info.secondarySourceCount = announce->GetSecondarySourceCount();
    info.secondarySources = announce->GetSecondarySources();
    callback->OnAnnounce(&info);
    return QRTP_ERR_NOERR;
}

Result CSimulcastRequester::HandleSCA(const uint8_t* fci, uint16_t length)
{
    const uint8_t version = m_scrVersion.load();
    // 0 means that no version has been agreed, so the announcement is dropped before it is
    // decoded.
    if (version == 0) {
        QRTP_WARN("HandleSCA, m_scrVersion is 0, don't receive SDP answer from peer, drop it.");
        return QRTP_ERR_SCR_NOT_NEGOTIATED;
    }
    auto announce = std::make_shared<CSubsessionChannelAnnounceMsg>();
    uint16_t consumed = length;
    if (const Result result = announce->DecodeFrom(fci, consumed); result != QRTP_ERR_NOERR)
        return result;
    // The version only goes down here: with 3 set locally, an announcement of version 2 lowers it
    // to 2, and one of version 4 leaves it at 3.
    if (announce->GetVersion() < version) {
        QRTP_INFO_PLAIN("HandleSCA, change version from m_scrVersion from " << version << " to "
                                                                            << announce->GetVersion());
        SetSCRVersion(announce->GetVersion());
    }
    QRTP_INFO("HandleSCA: "
              << "@MultiStream " << announce->ToString());
    // Acknowledged before the staleness check on purpose. A repeated announcement can mean that
    // our acknowledgement was lost; if it were refused first, the peer would get no answer and
    // keep repeating it.
    if (announce->GetAck())
        SendSCAAck(announce->GetSequence());
    // Both checks come before Deliver, which replaces m_lastSca. A refused announcement therefore
    // leaves the last handled number unchanged.
    if (const Result result = RefuseStale(*announce); result != QRTP_ERR_NOERR)
        return result;
    if (const Result result = MatchRequest(*announce); result != QRTP_ERR_NOERR)
        return result;
    return Deliver(announce);
}

} // namespace qrtp
