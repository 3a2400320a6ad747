// The session client's life: construction, Init, Uninit and destruction, the reference count, and the media
// transport with its transport type.

#include "session/rtp_session_client.h"

#include "base/trace.h"
#include "channel/rtp_channel.h"
#include "send/network_indicator.h"
#include "session/session_bandwidth.h"
#include "session/session_metrics.h"
#include "session/session_resilience.h"
#include "session/session_security.h"
#include "session/session_sframe.h"
#include "session/session_statistics.h"
#include "session/session_transport.h"
#include "simulcast/rtp_packet_querier.h"
#include "util/process.h"

namespace qrtp {

namespace {

constexpr const char* kClassName = "CRTPSessionClient";

} // namespace

CRTPSessionClient::CRTPSessionClient(const QRTPSessionParams& params, ResilienceInterface resilience)
    : CRTPSessionBase(params, resilience)
{
    SetObjectKey(kClassName, Context()->GetTag());
    QRTP_DETAIL_PLAIN(QRTP_KEY << "QALO_HOME_DIR=" << get_qalo_home_dir().c_str()
                               << ", PROCESS_NAME=" << get_process_name().c_str());
    BuildParts(params.networkStatusObserver, resilience);
    BuildSimulcastParts();
    const auto& context = Context();
    m_recvQuerier = std::make_shared<CRTPPacketQuerier>(
        STREAM_IN,
        std::shared_ptr<const CRTPHeaderExtManager>(context, &context->GetInboundConfig().GetHeaderExtManager()));
    m_sendQuerier = std::make_shared<CRTPPacketQuerier>(
        STREAM_OUT,
        std::shared_ptr<const CRTPHeaderExtManager>(context, &context->GetOutboundConfig().GetHeaderExtManager()));
    m_bandwidth->SetInitialBandwidthImpl(CSessionBandwidth::kConstructionBandwidth);
    m_metrics->StartTimer();
}

CRTPSessionClient::~CRTPSessionClient()
{
    QRTP_VERBOSE("~CRTPSessionClient");
    if (RTCPHandler())
        RTCPHandler()->Stop();
    // The managers live in the context, which may outlive the session: none of their callbacks may reach it once
    // the parts that they use (a media client's, the channels) start to go.
    m_resilience->CloseCallbacks();
    m_metrics->StopTimer();
    m_transport->SetAllocator(nullptr);
    decltype(m_channels) channels;
    {
        const std::scoped_lock lock(m_channelMapMutex);
        channels.swap(m_channels);
    }
}

Result CRTPSessionClient::Init()
{
    return CNetworkIndicatorImp::Instance().RegisterSessionClient(this) ? QRTP_ERR_NOERR : QRTP_ERR_FAILED;
}

Result CRTPSessionClient::Uninit()
{
    QRTP_INFO("Uninit");
    SetState(State::Stopped);
    CNetworkIndicatorImp::Instance().UnRegisterSessionClient(this);
    m_transport->SetTransport(nullptr);
    if (RTCPHandler())
        RTCPHandler()->Stop();
    // No repair packet leaves and no restored packet enters a channel from now on.
    m_resilience->CloseCallbacks();
    StopSimulcastParts();
    ReleaseSimulcastParts();
    m_metrics->StopTimer();
    ForgetNetworkStatusObserver();
    m_bandwidth->SetNetworkStatusObserver(nullptr);
    m_bandwidth->DisableQoSImpl();
    m_transport->SetAllocator(nullptr);
    Context()->GetOutboundConfig().SetSendEventSink(nullptr);
    // Stopped once more as the last step: its result is the answer.
    const Result stopped = m_metrics->StopTimer();
    ForgetNetworkStatusObserver();
    return stopped;
}

uint32_t CRTPSessionClient::IncreaseReference()
{
    return AddReference();
}

uint32_t CRTPSessionClient::DecreaseReference()
{
    return ReleaseReference();
}

void CRTPSessionClient::OnReferenceDestory()
{
    Uninit();
    delete this;
}

// ----- Transport -----

Result CRTPSessionClient::SetMediaTransport(IQmeMediaTransport* transport)
{
    QRTP_INFO("SetMediaTransport: transport = " << static_cast<const void*>(transport));
    uint64_t order = 0;
    const TransportType type = m_transport->SetTransport(transport, &order);
    ApplyTransportType(type, order);
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::SetMediaPackageAllocator(IQmeMediaPackageAllocator* allocator)
{
    QRTP_INFO("SetMediaPackageAllocator: allocator = " << static_cast<const void*>(allocator));
    m_transport->SetAllocator(allocator);
    return QRTP_ERR_NOERR;
}

void CRTPSessionClient::UpdateTransportType()
{
    uint64_t order = 0;
    const TransportType type = m_transport->QueryTransportType(&order);
    ApplyTransportType(type, order);
}

void CRTPSessionClient::ApplyTransportType(TransportType type, uint64_t order)
{
    // Let go of after the lock: a channel whose last owner this is may send its streams' BYEs as it goes.
    std::vector<std::shared_ptr<CRTPChannel>> channels;
    // The transport was asked before, under its own mutex; nothing here takes that mutex.
    const std::scoped_lock lock(m_transportTypeMutex);
    if (order <= m_appliedTypeOrder)
        return; // a later answer of the transport is applied already
    m_appliedTypeOrder = order;
    Context()->SetTransportType(type);
    const TransportType old = m_transportType.exchange(type);
    if (old == type)
        return;
    QRTP_INFO("UpdateTransportType, oldType=" << static_cast<uint32_t>(old)
                                              << ", newType=" << static_cast<uint32_t>(type));
    if (type == TRANSPORT_TYPE_UNKNOWN)
        return;
    channels = ChannelSnapshot();
    for (const auto& channel : channels)
        if ((channel->GetUsageFlags() & CRTPChannel::kUsageSent) != 0)
            channel->TransportTypeChanged(type);
    UpdateResilienceMode();
}

void CRTPSessionClient::SetSharingOverVideoPipeline(bool overVideoPipeline)
{
    if (m_sharingOverVideoPipeline.exchange(overVideoPipeline) == overVideoPipeline)
        return;
    Context()->GetOutboundConfig().SetSharingOverVideoPipeline(overVideoPipeline);
    for (const auto& channel : ChannelSnapshot()) {
        if ((channel->GetUsageFlags() & CRTPChannel::kUsageSent) != 0) {
            channel->SharingOverVideoPipelineChanged(overVideoPipeline);
            return;
        }
    }
}

void CRTPSessionClient::SetSendEventSink(IRTPSendEventSink* sink)
{
    Context()->GetOutboundConfig().SetSendEventSink(sink);
}

} // namespace qrtp
