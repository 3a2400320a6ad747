// The parts that the session client owns, how they are built, and the operations that the client only hands on to
// them: the transport, the bandwidth state, the statistics and SFrame.

#include "session/rtp_session_client.h"

#include "base/ssrc_registry.h"
#include "base/trace.h"
#include "channel/rtp_channel.h"
#include "channel/rtp_stream.h"
#include "send/smooth_send_scheduler.h"
#include "session/session_bandwidth.h"
#include "session/session_metrics.h"
#include "session/session_resilience.h"
#include "session/session_resilience_fresh.h"
#include "session/session_sframe.h"
#include "session/session_transport.h"
#include "util/thread.h"

namespace qrtp {

// Wires the client to its parts: BuildParts gives the parts callbacks that lead back into the
// client, and most later methods hand their arguments to one part and return its answer unchanged.
// Packets that resilience restores come back through DeliverRestoredPacket to a channel, while
// repair packets leave through TrySendFecPacket and TrySendRtxPacket. The forwarding methods use
// their part without a null test, so BuildParts has to run before them. The RTCP handler may be
// absent, and the methods here that call it directly test for it first. The methods near the end
// reach the RTCP thread or the sending thread and cope with there being none.
void CRTPSessionClient::BuildParts(IRTPNetworkStatusObserver* observer, ResilienceInterface resilience)
{
    // The parts trace as the session, under the key that the most derived client gives it.
    const CPartKey key(*this, this);
    const auto context = Context();
    // The hooks given to the transport, bandwidth, metrics and resilience parts capture a bare
    // client pointer, so they are valid only while the client lives. The client owns these parts
    // through its own members, and a hook must not be kept anywhere that outlives it.
    m_transport = std::make_unique<CSessionTransport>(
        key, GetSessionType(),
        CSessionTransport::Hooks{[this] { return IsRunning(); },
                                 [this](CCmMessageBlock& compound) { return HandleRecvedRTCPPacket(compound); }});
    CSessionBandwidth::Hooks bandwidthHooks;
    // The bucket makes a round trip: the bandwidth part calls this hook, and SetTokenBucket gives
    // the bucket back through m_bandwidth. That member is still unset while CSessionBandwidth is
    // being constructed, so the hook can only be used once the assignment below is done.
    bandwidthHooks.setTokenBucket = [this](std::shared_ptr<CTokenBucket> bucket) { SetTokenBucket(std::move(bucket)); };
    bandwidthHooks.onDowngradingCheck = [this](uint32_t& state) { OnDowngradingCheck(state); };
    bandwidthHooks.onBandwidthStateChanged = [this](uint32_t state, uint32_t evaluatedBandwidth) {
        OnBandwidthStateChanged(state, evaluatedBandwidth);
    };
    // The answer tells the bandwidth part whether a local stream with this SSRC exists, not
    // whether the stream made use of the new figure. An unknown SSRC is therefore no error, just
    // false.
    bandwidthHooks.updateStreamBandwidth = [this](uint32_t ssrc, uint32_t bytesPerSecond,
                                                  IRTPNetworkStatusObserver* statusObserver) {
        const auto stream = GetLocalStream(ssrc);
        if (stream)
            stream->OnBandwidthUpdated(bytesPerSecond, statusObserver);
        return stream != nullptr;
    };
    m_bandwidth = std::make_unique<CSessionBandwidth>(key, context, RTCPHandler(), observer, std::move(bandwidthHooks));
    // The metrics part takes a reference to the bandwidth part, so m_bandwidth must be built
    // before this line and must not be replaced while m_metrics is in use.
    m_metrics = std::make_unique<CSessionMetrics>(key, context, RTCPHandler(), *m_bandwidth,
                                                  CSessionMetrics::Hooks{[this] { return IsRunning(); }});
    CSessionResilience::Hooks resilienceHooks;
    // Both send hooks answer with the number of bytes sent, and 0 stands for a packet that did not
    // go out.
    resilienceHooks.sendFecPacket = [this](RTPPacketPtr& packet, CRTPPacketMetaInfo& meta) {
        return TrySendFecPacket(packet, meta);
    };
    resilienceHooks.sendRtxPacket = [this](CRTPPacket& packet, CRTPPacketMetaInfo& meta) {
        return TrySendRtxPacket(packet, meta);
    };
    resilienceHooks.deliverToStream = [this](uint32_t ssrc, CCmMessageBlock& packet, bool recoveredByFec,
                                             bool retransmitted) {
        return DeliverRestoredPacket(ssrc, packet, recoveredByFec, retransmitted);
    };
    // The cast yields an empty pointer when there is no RTCP handler or when it is of another
    // kind, and the fresh part is then built with that empty pointer. The choice between the two
    // classes is made once, here; both are used through m_resilience afterwards.
    if (resilience == ResilienceInterface::Fresh)
        m_resilience = std::make_unique<CSessionResilienceFreshAPI>(
            key, context, std::move(resilienceHooks), std::dynamic_pointer_cast<CRTCPHandlerFreshAPI>(RTCPHandler()));
    else
        m_resilience = std::make_unique<CSessionResilience>(key, context, std::move(resilienceHooks));
    // Comes after the resilience part because the security part built in there gets a hook that
    // calls m_resilience.
    BuildQueryParts();
    // This callback captures the context and not the client, so switching SFrame in the outbound
    // configuration does not go through the session object.
    m_sframe = std::make_unique<CSessionSframe>(
        key, [context](bool enabled) { context->GetOutboundConfig().EnableSFrame(enabled); });
}

void CRTPSessionClient::SetTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    m_bandwidth->StoreTokenBucket(std::move(bucket));
}

int32_t CRTPSessionClient::QuerySessionTokens()
{
    return m_bandwidth->QuerySessionTokens();
}

void CRTPSessionClient::ConsumeSessionTokens(uint32_t bytes)
{
    m_bandwidth->ConsumeSessionTokens(bytes);
}

// ----- Transport -----

Result CRTPSessionClient::ReceiveRTCPPacket(qme::IQmeMediaPackage* package)
{
    return m_transport->ReceiveRTCPPacket(package);
}

Result CRTPSessionClient::SendRTCPData(CCmMessageBlock& compound)
{
    return m_transport->SendRTCPData(compound);
}

// A count of 0 can mean that no such packet was seen or that the session has no RTCP handler; the
// caller cannot tell these apart.
uint32_t CRTPSessionClient::GetRTCPPacketCount(uint8_t packetType, bool sent)
{
    return RTCPHandler() ? RTCPHandler()->GetRTCPPacketCount(packetType, sent) : 0;
}

Result CRTPSessionClient::OnRecvBYE(uint32_t ssrc)
{
    // The stream goes first and its inbound crypto state second, both under the same SSRC. Only
    // the outcome of the crypto step is returned, so an error here does not mean that the stream
    // is still in place.
    RemoveStream(ssrc, STREAM_IN, StreamRemovalReason::Bye);
    return Context()->GetCryptoSuite().RemoveStream(ssrc, STREAM_IN);
}

// ----- Bandwidth -----

void CRTPSessionClient::OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info,
                                                       uint32_t bandwidth, uint32_t targetRate, bool receiveSide,
                                                       uint8_t lowBandwidth, bool hold)
{
    m_bandwidth->OnNetworkControlledInformation(state, info, bandwidth, targetRate, receiveSide, lowBandwidth, hold);
}

void CRTPSessionClient::OnLossRatioIndication(float lossRatio)
{
    m_bandwidth->OnLossRatioIndication(lossRatio);
}

void CRTPSessionClient::OnStreamBandwidthUpdated(uint32_t ssrc, uint32_t bytesPerSecond)
{
    m_bandwidth->OnStreamBandwidthUpdated(ssrc, bytesPerSecond);
}

// This figure is in bits per second, whereas OnStreamBandwidthUpdated takes bytes per second.
// Nothing is converted on the way, so a rate of 1,000,000 here corresponds to 125,000 there, and
// mixing them up is an error by a factor of eight.
void CRTPSessionClient::OnRecvBandwidthChanged(uint32_t bitsPerSecond)
{
    m_bandwidth->OnRecvBandwidthChanged(bitsPerSecond);
}

// ----- Resilience -----

bool CRTPSessionClient::DeliverRestoredPacket(uint32_t ssrc, CCmMessageBlock& packet, bool recoveredByFec,
                                              bool retransmitted)
{
    // A known remote stream decides the channel by itself. Only when no stream exists for the SSRC
    // is a receiving channel looked up, which lets a restored packet be the first one of its
    // stream. A stream that has no channel does not fall back to that lookup, and the packet is
    // then reported as undelivered.
    const auto stream = GetRemoteStream(ssrc);
    const auto channel = stream ? stream->GetChannel() : FindReceivingChannel(ssrc);
    if (!channel)
        return false;
    channel->HandleReceivedPacket(packet, recoveredByFec, retransmitted, false);
    // True means that a channel was found and given the packet; what the channel did with it is
    // not reported back.
    return true;
}

void CRTPSessionClient::UpdateResilienceMode()
{
    m_resilience->UpdateResilienceMode();
}

Result CRTPSessionClient::RegisterFECInfo(const FECInfo* inbound, const FECInfo* outbound, StreamDirection directions)
{
    return m_resilience->RegisterFECInfo(inbound, outbound, directions);
}

Result CRTPSessionClient::RegisterRTXInfo(const RTXInfo* info, StreamDirection directions)
{
    return m_resilience->RegisterRTXInfo(info, directions);
}

// The same operation of the resilience part is also reached by the security part through its
// setSrtpFecOrder hook, so the order can be changed by this call and from the security side alike.
Result CRTPSessionClient::SetSrtpFecOrder(SrtpFecOrder order, StreamDirection directions, bool negotiated)
{
    return m_resilience->SetSrtpFecOrder(order, directions, negotiated);
}

Result CRTPSessionClient::SetDynamicFecScheme(DynamicFecScheme scheme)
{
    return m_resilience->SetDynamicFecScheme(scheme);
}

Result CRTPSessionClient::GetDynamicFecScheme(DynamicFecScheme* scheme)
{
    return m_resilience->GetDynamicFecScheme(scheme);
}

// The percentage is not limited here. Whether a value is acceptable is for the resilience part to
// decide, and its result is what the caller sees.
Result CRTPSessionClient::SetMaxFecOverhead(uint32_t percent)
{
    return m_resilience->SetMaxFecOverhead(percent);
}

Result CRTPSessionClient::EnableFec(bool enable)
{
    return m_resilience->EnableFec(enable);
}

void CRTPSessionClient::EnableRtx(bool enable)
{
    m_resilience->EnableRtx(enable);
}

Result CRTPSessionClient::EnableFECForRTX(bool enable)
{
    return m_resilience->EnableFECForRTX(enable);
}

Result CRTPSessionClient::EnableRTXForFEC(bool enable)
{
    return m_resilience->EnableRTXForFEC(enable);
}

Result CRTPSessionClient::EnableDynamicFecForAudio(bool enable)
{
    return m_resilience->EnableDynamicFecForAudio(enable);
}

Result CRTPSessionClient::EnableRovaFreshAPI(bool enable)
{
    return m_resilience->EnableRovaFreshAPI(enable);
}

Result CRTPSessionClient::EnableHybridResilience(bool enable)
{
    return m_resilience->EnableHybridResilience(enable);
}

Result CRTPSessionClient::DisableResilience(bool disable)
{
    return m_resilience->DisableResilience(disable);
}

Result CRTPSessionClient::EnableDRedRecommendationFeatureForAudio(const qqos::DredRecommendationConfig* config)
{
    return m_resilience->EnableDRedRecommendationFeatureForAudio(config);
}

Result CRTPSessionClient::ResetLossStats(bool enable, uint32_t kind)
{
    return m_resilience->ResetLossStats(enable, kind);
}

uint32_t CRTPSessionClient::GetRtxDuplicateEliminationThreshold()
{
    return m_resilience->GetRtxDuplicateEliminationThreshold();
}

Result CRTPSessionClient::OnRecvGenericNACK(uint32_t ssrc, const std::vector<uint16_t>& sequences)
{
    return m_resilience->OnRecvGenericNACK(ssrc, sequences);
}

// ----- Statistics -----

void CRTPSessionClient::OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs)
{
    m_metrics->OnRecvNetworkMetrics(metrics, nowMs);
}

void CRTPSessionClient::OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs)
{
    m_metrics->OnSendNetworkMetrics(metrics, nowMs);
}

void CRTPSessionClient::OnRecvFecFeedback(uint32_t ssrc, const rova::FecFeedbackReport& report, uint32_t nowMs)
{
    m_metrics->OnRecvFecFeedback(ssrc, report, nowMs);
}

bool CRTPSessionClient::GetRecvLossRatio(float& ratio) const
{
    return m_metrics->GetRecvLossRatio(ratio);
}

bool CRTPSessionClient::GetTimeSyncInfo(TimeSyncInfo& info, uint32_t nowMs) const
{
    return m_metrics->GetTimeSyncInfo(info, nowMs);
}

Result CRTPSessionClient::GetSessionStats(RTPSessionStats& stats)
{
    return m_metrics->GetSessionStatsImp(stats);
}

// ----- SFrame -----

bool CRTPSessionClient::IsSFrameEnabled() const
{
    return m_sframe->IsSFrameEnabled();
}

std::span<uint8_t> CRTPSessionClient::EncryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output)
{
    return m_sframe->EncryptFrame(payload, output);
}

std::span<uint8_t> CRTPSessionClient::DecryptFrame(std::span<const uint8_t> payload, std::span<uint8_t> output)
{
    return m_sframe->DecryptFrame(payload, output);
}

// The key travels as a bare pointer with its length, and neither is examined here, so the buffer
// must stay readable for at least the duration of the call.
Result CRTPSessionClient::UpdateEpochKey(uint64_t epoch, const uint8_t* key, uint32_t keyLength, bool add,
                                         uint32_t senderId, uint16_t senderBits)
{
    return m_sframe->UpdateEpochKey(epoch, key, keyLength, add, senderId, senderBits);
}

Result CRTPSessionClient::SetUseEpoch(uint64_t epoch)
{
    return m_sframe->SetUseEpoch(epoch);
}

Result CRTPSessionClient::InitSframe(uint16_t cipherSuite, uint16_t epochBits, uint32_t version)
{
    return m_sframe->InitSframe(cipherSuite, epochBits, version);
}

Result CRTPSessionClient::PurgeKeyBefore(uint64_t epoch)
{
    return m_sframe->PurgeKeyBefore(epoch);
}

void CRTPSessionClient::EnableSframe(bool enable)
{
    m_sframe->EnableSframe(enable);
}

// ----- The sending threads' notices -----

uint32_t CRTPSessionClient::HandleT0FrameDropped(uint32_t ssrc)
{
    return RTCPHandler() ? RTCPHandler()->HandleT0FrameDropped(ssrc) : kSendRefused;
}

// The SSRC plays no part because the notice goes to a QoS handler of the whole RTCP handler and
// not to one stream.
uint32_t CRTPSessionClient::OnSendBufferMaxDelay(uint32_t /*ssrc*/)
{
    if (!RTCPHandler())
        return kSendRefused;
    // The task may run later on another thread, so it holds the RTCP handler weakly. A queued
    // notice then neither prolongs the handler's life nor touches it once it is gone; it simply
    // does nothing.
    const auto tell = [handler = std::weak_ptr<CRTCPHandler>(RTCPHandler())] {
        if (const auto live = handler.lock())
            if (const auto qos = live->GetQoSHandler(false))
                qos->OnMaxDelayReached();
    };
    // With an RTCP thread the notice is handed over to it, and without one it runs at once on the
    // caller's thread.
    if (const auto thread = GetRTCPThread())
        RunInCmThread(thread, tell);
    else
        tell();
    // Success means that the notice was passed on. The result of handing it to the thread is not
    // looked at, and a missing QoS handler is not reported either.
    return QRTP_ERR_NOERR;
}

bool CRTPSessionClient::PostToSendingThread(std::function<void()> task)
{
    // A missing scheduler, a scheduler without a thread and a failed hand-over all give false. The
    // task is never run on the caller's thread as a substitute, so a caller that gets false must
    // deal with the work itself.
    const auto scheduler = Context()->GetOutboundConfig().GetScheduler();
    const CCmThreadPtr thread = scheduler ? scheduler->Thread() : nullptr;
    return thread && RunInCmThread(thread, std::move(task)) == CM_OK;
}

void CRTPSessionClient::WaitForSendingThread()
{
    const auto scheduler = Context()->GetOutboundConfig().GetScheduler();
    // The empty task has no effect of its own. Dispatching it with Send, unlike the plain
    // hand-over in PostToSendingThread, is what makes the caller wait for the thread. With no
    // scheduler or thread there is nothing to wait for and the method returns at once.
    if (const CCmThreadPtr thread = scheduler ? scheduler->Thread() : nullptr)
        RunInCmThread(
            thread, [] {}, Dispatch::Send);
}

bool CRTPSessionClient::IsVoIPMetricsReportEnabled() const
{
    // The switch alone is not enough: with the flag set but no RTCP handler the answer is still
    // false.
    return RTCPHandler() && m_xrVoipMetrics.load();
}

Result CRTPSessionClient::ForwardActiveSpeakers(const std::vector<uint32_t>& csis)
{
    // The sink is read once into a local, so the null test and the call below are sure to use the
    // same pointer.
    IRTPPayloadSpecificIndicationSink* sink = PayloadSpecificIndicationSink();
    if (sink == nullptr) {
        QRTP_ERROR("OnActiveSpeakerIndication: PS message sink is NULL");
        return QRTP_ERR_WRONG_STATE;
    }
    return sink->OnActiveSpeakerIndication(csis);
}

} // namespace qrtp
