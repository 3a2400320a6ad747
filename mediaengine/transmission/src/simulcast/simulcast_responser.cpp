/*
 * Takes the peer's channel requests, passes them to the engine and sends back the announcement
 * that answers them. HandleSCR decodes and orders a request, and DoRequest hands its records to
 * the engine, whose decision comes back through Announce and leaves by SendSCA. m_handledScrSeq
 * links the two halves: it filters old requests and is written into each announcement as the
 * request being answered. Channel ids and the change observer have a lock of their own,
 * m_channelMutex, apart from m_mutex, which guards the message and the callbacks. An announcement
 * that asks for an acknowledgement is given to the retransmitter until HandleSCAAck sees its
 * number.
 */
#include "simulcast/simulcast_responser.h"

#include "base/trace.h"
#include "simulcast/request_traits.h"
#include "simulcast/simulcast_requester.h"
#include "util/clock.h"

#include <algorithm>

namespace qrtp {

namespace {

/// The maximum channel count is kept, as announced, in its low byte.
constexpr uint16_t kAnnouncedChannelsMask = 0xFF;

// The policy type has to be set first: the visitor uses it to choose which trait of the record to
// fill, and the trait's type in turn chooses what is read from the block.
SubsessionChannelRequest ToRecord(const CSubsessionChannelRequestMsgBlock& block)
{
    SubsessionChannelRequest record;
    record.policyType = block.GetPolicyType();
    VisitRequestTrait(record, [&](auto& trait) { trait = block.TraitOf<std::remove_cvref_t<decltype(trait)>>(); });
    record.codecCapability = block.GetCodecCapability();
    return record;
}

uint8_t ChannelOf(const SubsessionChannelRequest& record)
{
    // Stays kNoSubsessionChannel when the record's policy has no trait to visit.
    uint8_t channel = kNoSubsessionChannel;
    VisitRequestTrait(record, [&](const auto& trait) { channel = trait.subsessionChannelId; });
    return channel;
}

} // namespace

CSimulcastResponser::CSimulcastResponser(std::string_view tag)
    : CObjectKey("CSimulcastResponser", tag),
      m_sca(std::make_shared<CSubsessionChannelAnnounceMsg>()),
      m_retransmitter(std::make_shared<CSimulcastRetransmitter>(CSimulcastRetransmitter::Kind::Announce, tag))
{}

CSimulcastResponser::~CSimulcastResponser()
{
    m_retransmitter->Stop(false);
}

void CSimulcastResponser::SetTransport(std::weak_ptr<ISimulcastRequestTransport> transport)
{
    const std::lock_guard lock(m_mutex);
    m_transport = std::move(transport);
}

void CSimulcastResponser::SetCallback(std::weak_ptr<IRTPSimulcastResponseCallback> callback)
{
    const std::lock_guard lock(m_mutex);
    m_callback = std::move(callback);
}

void CSimulcastResponser::SetCodecRegistry(std::weak_ptr<ISimulcastCodecRegistry> codecs)
{
    const std::lock_guard lock(m_mutex);
    m_codecRegistry = std::move(codecs);
}

void CSimulcastResponser::SetChangeObserver(ChangeObserver observer)
{
    const std::lock_guard lock(m_channelMutex);
    m_changeObserver = std::move(observer);
}

Result CSimulcastResponser::SetMaxChannels(uint16_t count)
{
    QRTP_VERBOSE("SetMaxChannels: " << count);
    const std::lock_guard lock(m_mutex);
    // This value lasts until the next Announce, which overwrites it with the engine's own number.
    m_sca->SetAvailableSubsessions(count & kAnnouncedChannelsMask);
    return QRTP_ERR_NOERR;
}

Result CSimulcastResponser::RegisterPolicyId(uint8_t sourceId, int32_t policyType, uint16_t policyId)
{
    QRTP_VERBOSE("RegisterPolicyId: sourceId=" << sourceId << ", policyType=" << policyType
                                               << ", policyId=" << policyId);
    const std::lock_guard lock(m_mutex);
    // Keyed by id, the reverse of the requester's map, because a received request has to be led
    // back from its policy id to a type. Registering an id again for the same source replaces its
    // type.
    m_policyTypeMap[sourceId][policyId] = static_cast<uint32_t>(policyType);
    return QRTP_ERR_NOERR;
}

uint32_t CSimulcastResponser::GetMessageCount(uint32_t index)
{
    switch (index) {
    case kRequestCount: return m_scrsReceived.load();
    case kAnnounceCount: return m_scasSent.load();
    case kAckCount: return m_scaAcksReceived.load();
    default: return 0;
    }
}

Result CSimulcastResponser::EnableSorvikSCR(bool enable)
{
    if (enable)
        return QRTP_ERR_NOERR;
    const std::lock_guard lock(m_mutex);
    m_handledScrSeq = 0;
    m_sca = std::make_shared<CSubsessionChannelAnnounceMsg>();
    // The new message starts without the agreed version, so it is set again from the atomic.
    m_sca->SetVersion(m_scrVersion.load());
    return QRTP_ERR_NOERR;
}

void CSimulcastResponser::StopRetransmitter()
{
    m_retransmitter->Stop(true);
}

void CSimulcastResponser::ResetSCR()
{
    QRTP_INFO("ResetSCR");
    const std::lock_guard lock(m_mutex);
    // 0 stands for no request handled yet. HandleSCR then skips both sequence checks, so the
    // peer's next request is accepted whatever its number.
    m_handledScrSeq = 0;
    m_sca->SetSequence(0);
    m_retransmitter->ClearCopy();
}

void CSimulcastResponser::SetSCRVersion(uint8_t version)
{
    m_scrVersion = version;
    const std::lock_guard lock(m_mutex);
    m_sca->SetVersion(version);
}

// Sorts a request by its number: with 5 handled, 4 is refused, 5 is a repetition and 6 is new. A
// repetition is either answered again from the stored announcement or, if that refused something,
// passed to the engine once more like a new request.
Result CSimulcastResponser::HandleSCR(const uint8_t* fci, uint16_t length)
{
    const uint8_t version = m_scrVersion.load();
    if (version == 0) {
        QRTP_WARN("HandleSCR, m_scrVersion is 0, don't receive SDP answer from peer, drop it.");
        return QRTP_ERR_SCR_NOT_NEGOTIATED;
    }
    std::unique_ptr<CSubsessionChannelRequestMsg> request;
    {
        // The policy map must not change during the decode.
        const std::lock_guard lock(m_mutex);
        request = std::make_unique<CSubsessionChannelRequestMsg>(&m_policyTypeMap, m_codecRegistry);
        uint16_t consumed = length;
        if (const Result result = request->DecodeFrom(fci, consumed); result != QRTP_ERR_NOERR)
            return result;
    }
    // Follows a peer with a lower version and never raises ours: 3 here and 2 in the request gives
    // 2, which the announcements then use as well.
    if (request->GetVersion() < version) {
        QRTP_INFO_PLAIN("HandleSCR, change version from m_scrVersion from " << version << " to "
                                                                            << request->GetVersion());
        SetSCRVersion(request->GetVersion());
    }
    QRTP_INFO("HandleSCR: "
              << "@MultiStream " << request->ToString());
    const uint16_t current = request->GetSequence();
    {
        std::unique_lock lock(m_mutex);
        const uint16_t handled = m_handledScrSeq;
        if (handled != 0 && FciSequencePrecedes(current, handled)) {
            lock.unlock();
            QRTP_WARN("HandleSCR: out-of-order SCR, curSeq=" << current << ", handledSeq=" << handled << " "
                                                             << request->ToString());
            return QRTP_ERR_OUT_OF_ORDER;
        }
        if (handled != 0 && current == handled) {
            // Read while the lock is held, then the lock is released, because SendSCA calls the
            // transport and that must not happen under m_mutex.
            const bool refusedAny = !m_sca->InvalidRequests().empty();
            lock.unlock();
            QRTP_WARN("HandleSCR: retransmitted SCR, curSeq=" << current << ", handledSeq=" << handled << " "
                                                              << request->ToString());
            // The answer was lost: send it again, unless it refused requests, which the engine may now grant.
            if (!refusedAny)
                return SendSCA();
            lock.lock();
        }
        // Set before the engine is called, so that an Announce made from within OnSubscribe
        // already names this request as the one it answers.
        m_handledScrSeq = current;
        ++m_scrsReceived;
        if (m_callback.expired())
            return QRTP_ERR_NO_OBJECT;
    }
    Blocks blocks;
    for (const auto& [channel, block] : request->Requests())
        blocks.push_back(block);
    return DoRequest(blocks);
}

Result CSimulcastResponser::DoRequest(const Blocks& blocks)
{
    std::vector<SubsessionChannelRequest> records;
    // The engine gets the count in a byte, so at most 255 records are passed on; of 300 blocks the
    // last 45 are left out.
    const size_t count = std::min(blocks.size(), kMaxDeliveredRecords);
    records.reserve(count);
    for (size_t i = 0; i < count; ++i)
        records.push_back(ToRecord(*blocks[i]));
    // Must come before the callback: the engine may call Announce from inside OnSubscribe, and
    // UpdateGrantedIds works out the granted channels from these ids.
    SetRequestedIds(records);
    std::shared_ptr<IRTPSimulcastResponseCallback> callback;
    {
        const std::lock_guard lock(m_mutex);
        callback = m_callback.lock();
    }
    if (!callback)
        return QRTP_ERR_NO_OBJECT;
    // A request without any channels still reaches the engine, as null with a count of 0, so it
    // learns that the peer no longer wants anything.
    const Result result =
        callback->OnSubscribe(records.empty() ? nullptr : records.data(), static_cast<uint8_t>(records.size()));
    if (result != QRTP_ERR_NOERR) {
        QRTP_ERROR("DoRequest: Failed to call OnSubscribe(), "
                   << "ret: " << result);
        return result;
    }
    return QRTP_ERR_NOERR;
}

void CSimulcastResponser::SetRequestedIds(const std::vector<SubsessionChannelRequest>& records)
{
    std::vector<uint8_t> ids;
    ids.reserve(records.size());
    for (const auto& record : records)
        ids.push_back(ChannelOf(record));
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::sort(ids.begin(), ids.end());
    const std::lock_guard lock(m_channelMutex);
    m_requestedIds = std::move(ids);
}

std::vector<uint8_t> CSimulcastResponser::GetRequestedIds() const
{
    const std::lock_guard lock(m_channelMutex);
    return m_requestedIds;
}

std::vector<uint8_t> CSimulcastResponser::GetGrantedIds() const
{
    const std::lock_guard lock(m_channelMutex);
    return m_grantedIds;
}

// Granted means requested and not refused: with 1, 2 and 3 requested and 2 refused, 1 and 3 are
// granted. Refused ids that were not requested have no effect. The observer hears only of a
// changed list, so announcing the same decision again does not disturb the channels.
void CSimulcastResponser::UpdateGrantedIds(const std::vector<uint8_t>& refused)
{
    std::vector<uint8_t> granted;
    ChangeObserver observer;
    {
        const std::lock_guard lock(m_channelMutex);
        granted = m_requestedIds;
        for (const uint8_t vid : refused)
            granted.erase(std::remove(granted.begin(), granted.end(), vid), granted.end());
        std::sort(granted.begin(), granted.end());
        if (granted == m_grantedIds)
            return;
        m_grantedIds = granted;
        observer = m_changeObserver;
    }
    // The observer walks the session's channels, so it runs under no lock of ours.
    if (observer)
        observer(granted.data(), static_cast<uint8_t>(std::min(granted.size(), kMaxDeliveredRecords)));
}

Result CSimulcastResponser::Announce(const SubsessionAnnounceInfo& info, bool ack)
{
    std::vector<SubsessionInvalidRequest> invalid;
    // Null means that nothing is refused, whatever the count says. The entries are copied because
    // the message keeps them for later sends, after the caller's array may be gone.
    if (info.invalidRequests != nullptr)
        invalid.assign(info.invalidRequests, info.invalidRequests + info.invalidRequestCount);
    std::vector<uint8_t> refused;
    for (const auto& entry : invalid)
        refused.push_back(entry.vid);
    // Done before sending, so the observer has been told of the new channels by the time the
    // announcement goes out. It also has to precede the move of `invalid` only in so far as
    // `refused` was built from it.
    UpdateGrantedIds(refused);
    {
        const std::lock_guard lock(m_mutex);
        m_sca->SetAvailableSubsessions(info.availableSubsessions);
        m_sca->SetMaxAdjs(info.maxAdjs);
        m_sca->SetAck(ack);
        m_sca->SetLiveSourcesAvailable(info.liveSourcesAvailable);
        m_sca->InvalidRequests() = std::move(invalid);
        m_sca->SetSecondarySources(info.secondarySourceCount, info.secondarySources);
    }
    return SendSCA();
}

// Sends the stored announcement, either newly filled by Announce or unchanged when a request was
// repeated.
Result CSimulcastResponser::SendSCA()
{
    std::shared_ptr<ISimulcastRequestTransport> transport;
    std::vector<uint8_t> buffer;
    std::string text;
    bool ack = false;
    Result result = QRTP_ERR_NOERR;
    {
        const std::lock_guard lock(m_mutex);
        transport = m_transport.lock();
        if (!transport)
            return QRTP_ERR_NO_OBJECT;
        m_sca->SetVersion(m_scrVersion.load());
        // Each call takes a new number, even for unchanged content. The requester refuses a number
        // it has already handled, so an answer sent again under the old one could be dropped
        // there.
        m_sca->AdvanceSequence();
        // Before any request was handled this is 0, which the requester reads as answering no
        // request: it delivers the announcement but keeps resending its own request.
        m_sca->SetRequestSeq(m_handledScrSeq);
        ack = m_sca->GetAck();
        buffer.resize(m_sca->GetLength());
        auto length = static_cast<uint16_t>(buffer.size());
        result = m_sca->EncodeTo(buffer.data(), length);
        buffer.resize(length);
        text = m_sca->ToString();
        if (ack)
            m_scaSendTimeMs = NowMs();
    }
    if (result == QRTP_ERR_NOERR) {
        QRTP_INFO("SendSCA: "
                  << "@MultiStream " << text);
        result = transport->SendRTCP_PSFB_AFB(buffer.data(), static_cast<uint16_t>(buffer.size()));
    }
    // Only an announcement that wants an acknowledgement is repeated. One that does not must still
    // stop the retransmitter, or an older announcement with outdated content would go on being
    // sent.
    if (ack)
        m_retransmitter->Start(buffer.data(), static_cast<uint16_t>(buffer.size()), transport);
    else
        m_retransmitter->Stop(false);
    if (result == QRTP_ERR_NOERR)
        ++m_scasSent;
    return result;
}

Result CSimulcastResponser::HandleSCAAck(const uint8_t* fci, uint16_t length)
{
    CSubsessionChannelAnnounceAckMsg ackMessage;
    uint16_t consumed = length;
    if (const Result result = ackMessage.DecodeFrom(fci, consumed); result != QRTP_ERR_NOERR)
        return result;
    QRTP_INFO("HandleSCAAck: "
              << "@MultiStream " << ackMessage.ToString());
    const uint16_t acked = ackMessage.GetSequence();
    uint16_t expected = 0;
    uint32_t sentMs = 0;
    {
        const std::lock_guard lock(m_mutex);
        expected = m_sca->GetSequence();
        // The send time is taken and cleared in one locked step, so a second acknowledgement of
        // the same number logs no interval.
        if (acked == expected && m_sca->GetAck()) {
            sentMs = m_scaSendTimeMs;
            m_scaSendTimeMs = 0;
        }
    }
    // Only the newest announcement can be acknowledged: if 9 was sent last, an acknowledgement of
    // 8 is refused and the repeating of 9 continues.
    if (acked != expected) {
        QRTP_WARN("HandleSCAAck: out-of-order SCA, seq=" << acked << ", expectedSeq=" << expected);
        return QRTP_ERR_OUT_OF_ORDER;
    }
    m_retransmitter->Stop(false);
    if (sentMs != 0)
        QRTP_INFO("HandleSCAAck: SCA-SCAAck response interval=" << NowMs() - sentMs << "ms, scaSeq=" << expected
                                                                << ", scaackSeq=" << acked);
    ++m_scaAcksReceived;
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
