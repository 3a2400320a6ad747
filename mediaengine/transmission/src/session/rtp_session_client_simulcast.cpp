// Simulcast signalling through the session, the recovery calls (failover, reconnection, a pass of pacing) and the
// engine's QoS requests.

#include "session/rtp_session_client.h"

#include "base/trace.h"
#include "base/transport_call.h"

#include "channel/rtp_channel.h"
#include "send/smooth_send_scheduler.h"
#include "session/session_bandwidth.h"
#include "simulcast/simulcast_callback_wrappers.h"
#include "simulcast/simulcast_requester.h"
#include "simulcast/simulcast_responser.h"
#include <algorithm>
#include <iterator>

namespace qrtp {

namespace {

// Runs simulcast signalling through a requester and a responser, and restores the session after
// transport changes. BuildSimulcastParts creates both with a callback wrapper each, and
// LinkSimulcastParts joins them to the RTCP handler and the context. Requests then go to the
// requester, announcements to the responser and the shared switches to both, without a null test,
// so these calls belong between building and releasing the parts. Failover and
// TransportReconnected clear streams and refuse to run inside the transport's own send. The QoS
// calls go to the bandwidth part or the RTCP handler.
constexpr uint8_t kKnownScrVersions[] = {1, 3, 4, 5};

bool IsKnownScrVersion(uint8_t version)
{
    return std::find(std::begin(kKnownScrVersions), std::end(kKnownScrVersions), version) !=
           std::end(kKnownScrVersions);
}

/// A trait and capability must both be given.
template <class Trait>
Result AddRequest(CSimulcastRequester& requester, const Trait* trait, const RequestCodecCapability* capability)
{
    if (trait == nullptr || capability == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return requester.AddChannelRequest(*trait, *capability);
}

} // namespace

void CRTPSessionClient::BuildSimulcastParts()
{
    // Both parts carry the tag of the session's context.
    const std::string tag = Context()->GetTag();
    m_requester = std::make_shared<CSimulcastRequester>(tag);
    m_responser = std::make_shared<CSimulcastResponser>(tag);
    m_requestCallback = std::make_shared<CRTPSimulcastRequestCallbackWrapper>();
    m_responseCallback = std::make_shared<CRTPSimulcastResponseCallbackWrapper>();
    LinkSimulcastParts();
}

void CRTPSessionClient::LinkSimulcastParts()
{
    m_requester->SetCallback(m_requestCallback);
    m_responser->SetCallback(m_responseCallback);
    m_responser->SetCodecRegistry(Context());
    // Without an RTCP handler the parts get no transport here, but they are still linked to their
    // callbacks and to the context.
    if (const auto& handler = RTCPHandler()) {
        m_requester->SetTransport(handler);
        m_responser->SetTransport(handler);
        handler->SetSimulcastResponser(m_responser);
        // The requester is given twice because one object fills both roles that the handler asks
        // for.
        handler->SetSimulcastRequester(m_requester, m_requester);
    }
    Context()->SetSimulcastRequester(m_requester);
    Context()->SetSimulcastResponser(m_responser);
}

void CRTPSessionClient::StopSimulcastParts()
{
    // The tests allow a stop before the parts are built or after they were released. Stopping
    // leaves the parts in place, so they can still be called.
    if (m_requester)
        m_requester->StopRetransmitter();
    if (m_responser)
        m_responser->StopRetransmitter();
}

void CRTPSessionClient::ReleaseSimulcastParts()
{
    // Gives up the client's own references, after which no call that forwards to the requester or
    // responser may follow. The context and the RTCP handler were also given these parts, and
    // nothing here takes them back.
    m_requester.reset();
    m_responser.reset();
    m_requestCallback.reset();
    m_responseCallback.reset();
}

// ----- IRTPSimulcastRequest -----

Result CRTPSessionClient::RegisterPolicyId(uint8_t sourceId, RequestPolicyType policyType, uint16_t policyId,
                                           uint8_t targets)
{
    Result result = QRTP_ERR_NOERR;
    // The targets are bits, so one call can address both sides. The requester comes first and its
    // failure ends the call with the responser untouched, whereas a failure of the responser
    // leaves the requester's registration in force. With neither bit set the call does nothing and
    // succeeds.
    if ((targets & kPolicyForRequester) != 0) {
        result = m_requester->RegisterPolicyId(sourceId, policyType, policyId);
        if (result != QRTP_ERR_NOERR)
            return result;
    }
    if ((targets & kPolicyForResponser) != 0)
        result = m_responser->RegisterPolicyId(sourceId, policyType, policyId);
    return result;
}

Result CRTPSessionClient::SetMaxChannels(uint8_t count, uint8_t targets)
{
    // Only the requester can refuse the count, and then the responser keeps its old limit.
    if ((targets & kMaxChannelsForRequester) != 0)
        if (const Result result = m_requester->SetMaxChannels(count); result != QRTP_ERR_NOERR)
            return result;
    if ((targets & kMaxChannelsForResponser) != 0)
        m_responser->SetMaxChannels(count);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::Subscribe(const SubsessionChannelRequest* requests, uint8_t count)
{
    return m_requester->Subscribe(requests, count);
}

Result CRTPSessionClient::AddTrivueGamestateRequest(const TrivueGamestateRequestTrait* trait,
                                                    const RequestCodecCapability* capability)
{
    return AddRequest(*m_requester, trait, capability);
}

Result CRTPSessionClient::AddTrivueOutRequest(const TrivueOutRequestTrait* trait,
                                              const RequestCodecCapability* capability)
{
    return AddRequest(*m_requester, trait, capability);
}

Result CRTPSessionClient::AddNamedMediaSourceRequest(const NamedMediaSourceRequestTrait* trait,
                                                     const RequestCodecCapability* capability)
{
    return AddRequest(*m_requester, trait, capability);
}

Result CRTPSessionClient::AddNonePolicyRequest(const NonePolicyRequestTrait* trait,
                                               const RequestCodecCapability* capability)
{
    return AddRequest(*m_requester, trait, capability);
}

Result CRTPSessionClient::AddActiveSpeakerRequest(const ActiveSpeakerRequestTrait* trait,
                                                  const RequestCodecCapability* capability)
{
    return AddRequest(*m_requester, trait, capability);
}

Result CRTPSessionClient::AddSelectedSourceRequest(const SelectedSourceRequestTrait* trait,
                                                   const RequestCodecCapability* capability)
{
    return AddRequest(*m_requester, trait, capability);
}

Result CRTPSessionClient::RemoveChannelRequest(uint8_t subsessionChannelId)
{
    return m_requester->RemoveChannelRequest(subsessionChannelId);
}

Result CRTPSessionClient::RemoveAllChannelRequests()
{
    return m_requester->RemoveAllChannelRequests();
}

Result CRTPSessionClient::SendRequests()
{
    return m_requester->SendRequests();
}

Result CRTPSessionClient::Announce(const SubsessionAnnounceInfo* info, bool needsAck)
{
    if (info == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    return m_responser->Announce(*info, needsAck);
}

Result CRTPSessionClient::SetRequestCallback(IRTPSimulcastRequestCallback* callback)
{
    // Only the target inside the wrapper changes. The requester keeps the wrapper it was linked
    // to, so the engine can set its callback without linking the parts again.
    m_requestCallback->SetCallback(callback);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SetResponseCallback(IRTPSimulcastResponseCallback* callback)
{
    m_responseCallback->SetCallback(callback);
    return QRTP_ERR_NOERR;
}

// ----- The switches of simulcast signalling -----

Result CRTPSessionClient::EnableSorvikSCR(bool enable)
{
    // The switch lives in three places that have to agree: the requester, the responser and the
    // context. The result returned is the context's.
    m_requester->EnableSorvikSCR(enable);
    m_responser->EnableSorvikSCR(enable);
    return Context()->EnableSorvikSCR(enable);
}

Result CRTPSessionClient::EnableChannelRequestMerge(bool enable)
{
    return m_requester->EnableChannelRequestMerge(enable);
}

Result CRTPSessionClient::SetSorvikSCRVersion(uint8_t version)
{
    QRTP_INFO("SetSorvikSCRVersion: version = " << version);
    if (!IsKnownScrVersion(version))
        QRTP_ASSERT_FAILED("QRTP_ERR_NOERR == res");
    m_requester->SetSCRVersion(version);
    m_responser->SetSCRVersion(version);
    return QRTP_ERR_NOERR;
}

// ----- Recovery -----

Result CRTPSessionClient::Failover()
{
    // The test stands before the first change, so a refused call leaves the streams and the
    // signalling state as they were. The streams must not be cleared while a send further up the
    // same call chain may still be using them.
    if (CTransportCallScope::IsOpen()) {
        QRTP_WARN("Failover: refused from inside the transport's send");
        return QRTP_ERR_CALLED_FROM_SEND;
    }
    QRTP_INFO("---------------Failover---------------");
    // Signalling state is reset on both sides before the streams go, and RTCP packets still
    // waiting are dropped after them, so the new path does not begin with packets queued for the
    // old one.
    m_responser->ResetSCR();
    m_requester->ResetSCA();
    ClearStreams(STREAM_BOTH);
    if (RTCPHandler())
        RTCPHandler()->ClearPendingRTCPPackets();
    ArmFirstPacketTrace();
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::TransportReconnected()
{
    if (CTransportCallScope::IsOpen()) {
        QRTP_WARN("TransportReconnected: refused from inside the transport's send");
        return QRTP_ERR_CALLED_FROM_SEND;
    }
    QRTP_INFO("CRTPSessionClient::TransportReconnected ");
    // A reconnection drops only the outbound streams, where Failover drops both directions and
    // resets the signalling as well.
    ClearStreams(STREAM_OUT);
    // Only a screen-sharing session that does not run over the video pipeline goes on to tell its
    // channels. For all others, clearing the streams was the whole job.
    if (GetSessionType() != QRTP_SESSION_SCREEN_SHARE || m_sharingOverVideoPipeline.load())
        return QRTP_ERR_NOERR;
    for (const auto& channel : ChannelSnapshot())
        if ((channel->GetUsageFlags() & CRTPChannel::kUsageSent) != 0)
            channel->OnTransportReconnected();
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::RunModeOnSendThread()
{
    const auto scheduler = Context()->GetOutboundConfig().GetScheduler();
    if (!scheduler)
        return QRTP_ERR_INVALID_PARAM;
    // The pass is only posted to the scheduler, so success does not mean that it has already run.
    scheduler->PostTick();
    return QRTP_ERR_NOERR;
}

// ----- QoS -----

Result CRTPSessionClient::EnableQoS(const QoSEnableParams* params)
{
    if (params == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    TransportType type = GetTransportType();
    // An unknown transport does not stop QoS from being enabled; it is treated as UDP. The
    // substitute is local to this call and does not alter the session's transport type.
    if (type == TRANSPORT_TYPE_UNKNOWN) {
        QRTP_WARN("EnableQoS: transport type is unknown");
        type = TRANSPORT_TYPE_UDP;
    }
    return m_bandwidth->EnableQoSImpl(*params, type);
}

Result CRTPSessionClient::DisableQoS()
{
    return m_bandwidth->DisableQoSImpl();
}

Result CRTPSessionClient::ResetQoS(bool receiveSide)
{
    // The per-second state of the bandwidth part is reset even when there is no RTCP handler to
    // reset.
    m_bandwidth->ResetPerSecond();
    if (RTCPHandler())
        RTCPHandler()->ResetQoS(receiveSide);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::RestartQoS(bool receiveSide)
{
    // Without an RTCP handler nothing is restarted, and the call still reports success.
    if (RTCPHandler())
        RTCPHandler()->RestartQoS(receiveSide);
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
