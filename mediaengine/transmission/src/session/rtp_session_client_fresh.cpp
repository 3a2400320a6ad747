#include "session/rtp_session_client_fresh.h"

#include "base/trace.h"
#include "config/config_keys.h"
#include "context/bandwidth_shares.h"
#include "context/session_context.h"
#include "qos/bandwidth_state.h"
#include "recovery/rtx_encoder_manager.h"
#include "resilience/fec_config.h"
#include "resilience/saturate.h"
#include "send/token_bucket.h"
#include "session/session_bandwidth.h"
#include "session/session_resilience_fresh.h"

#include <algorithm>
#include <cstring>

namespace qrtp {
namespace {

constexpr uint32_t kBitsPerByte = 8;

/// For the trace lines.
uint64_t Bits(uint32_t bytesPerSecond)
{
    return uint64_t{bytesPerSecond} * kBitsPerByte;
}

bool IsUpOrHold(uint32_t decision)
{
    return decision == qqos::RovaBandwidthEvent::DECISION_UP || decision == qqos::RovaBandwidthEvent::DECISION_HOLD;
}

/// What stays of `total` after the shares; 0 when they take it all.
uint32_t Remainder(uint32_t total, uint32_t fec, uint32_t rtx)
{
    const uint64_t shares = uint64_t{fec} + rtx;
    return total > shares ? static_cast<uint32_t>(total - shares) : 0;
}

} // namespace

CRTPSessionClientFreshAPI::CRTPSessionClientFreshAPI(const QRTPSessionParams& params)
    : CRTPSessionClient(params, ResilienceInterface::Fresh)
{
    // The common client has built the RTCP handler and the resilience part of this interface.
    if (RTCPHandler()) {
        Bandwidth().SetInitialBandwidthImpl(CSessionBandwidth::kConstructionBandwidth);
        Context()->GetOutboundConfig().SetMaxSessionBandwidth(kFreshMaxSessionBandwidth);
    }
    SetObjectKey("CRTPSessionClientFreshAPI", Context()->GetTag());
    QRTP_INFO_PLAIN(QRTP_KEY << "CRTPSessionClientFreshAPI"
                             << " [+ObjLife Constructing+]" << QRTP_THIS);
}

CRTPSessionClientFreshAPI::~CRTPSessionClientFreshAPI()
{
    QRTP_INFO_PLAIN(QRTP_KEY << "~CRTPSessionClientFreshAPI is destructed"
                             << " [-ObjLife Destructing-]" << QRTP_THIS);
}

Result CRTPSessionClientFreshAPI::RestartQoS(bool receiveSide)
{
    m_firstEvent.store(true);
    return CRTPSessionClient::RestartQoS(receiveSide);
}

// ---- The controller's decisions ----

void CRTPSessionClientFreshAPI::OnRovaBandwidthEvent(const qqos::RovaBandwidthEvent& event, const uint32_t* totalBps,
                                                     const qqos::RovaFecConfigRecord& fec,
                                                     const qqos::RovaRtxConfigRecord& rtx, uint32_t nowMs,
                                                     uint32_t rttMs)
{
    if (totalBps == nullptr) {
        QRTP_INFO_PLAIN("CRTPSessionClientFreshAPI:OnRovaBandwidthEvent totalBandwidth is 0." << QRTP_THIS);
        return;
    }
    Shares shares{event.mediaBandwidth / kBitsPerByte, event.sessionBandwidth / kBitsPerByte,
                  event.fecBandwidth / kBitsPerByte, event.rtxBandwidth / kBitsPerByte, *totalBps / kBitsPerByte};
    QRTP_INFO_PLAIN("CRTPSessionClientFreshAPI:OnRovaBandwidthEvent sessionType="
                    << GetSessionType() << " totalBandwidth is (in bps) " << *totalBps << ", uSessionBandwidth is "
                    << Bits(shares.session) << ", uMediaBandwidth is " << Bits(shares.media) << QRTP_THIS);

    ApplyScreenShareFloor(shares);
    ApplyBandwidthShare(shares);
    Bandwidth().Split(shares.media, shares.session, shares.rtx, shares.fec, m_firstEvent.exchange(false));
    COutboundConfig& outbound = Context()->GetOutboundConfig();
    outbound.SetUpOrHold(IsUpOrHold(event.decision));
    NotifyObserver(event, shares);
    ApplyToEncoderManagers(event, fec, rtx, nowMs, rttMs);
    if (event.probing)
        shares.total = ProbingRate(shares.total, Context()->GetTransportType() == TRANSPORT_TYPE_TCP,
                                   Context()->GetObservingDowngrade() != 0);
    ApplyToTokenBucket(event.decision, shares.total);

    // The state bits that the decision gives the session's bandwidth state hook.
    OnBandwidthStateChanged(event.probing ? qqos::BANDWIDTH_PROBING : qqos::BANDWIDTH_REACH_MAX, shares.session);
    QRTP_INFO_PLAIN("CRTPSessionClientFreshAPI:OnRovaBandwidthEvent set session bucket to uSessionBandwidth "
                    << Bits(shares.session) << QRTP_THIS);
}

void CRTPSessionClientFreshAPI::ApplyScreenShareFloor(Shares& shares) const
{
    if (!Bandwidth().HasScreenShareFloor())
        return;
    shares.session = Bandwidth().ScreenShareFloor(shares.session);
    shares.media = Remainder(shares.session, shares.fec, shares.rtx);
}

void CRTPSessionClientFreshAPI::ApplyBandwidthShare(Shares& shares) const
{
    const COutboundConfig& outbound = Context()->GetOutboundConfig();
    if (!Bandwidth().SharesBandwidthWithContent())
        return;
    QRTP_DETAIL_PLAIN("CRTPSessionBase::OnRovaBandwidthEvent, BandwidthShare : " << outbound.GetBandwidthShareFlag()
                                                                                 << QRTP_THIS);
    if (!outbound.IsReducedTo180p())
        return;
    shares.media = std::min(shares.media, CSessionBandwidth::kReducedTo180pBandwidth);
    QRTP_INFO_PLAIN("CRTPSessionBase::OnRovaBandwidthEvent, Video Bandwidth Reduced to 180p due to congestion seen on "
                    "content share, Setting uSessionBandwidth : "
                    << Bits(shares.media) << QRTP_THIS);
}

void CRTPSessionClientFreshAPI::NotifyObserver(const qqos::RovaBandwidthEvent& event, const Shares& shares)
{
    IRTPNetworkStatusObserver* observer = NetworkStatusObserver();
    if (observer == nullptr) {
        QRTP_VERBOSE_PLAIN("CRTPSessionClientFreshAPI::OnRovaBandwidthEvent: m_networkStatusObserver == nullptr!!!"
                           << QRTP_THIS);
        return;
    }
    NetworkStatus status;
    status.state = 0;
    status.bandwidth = Bandwidth().ReportedPayloadOfFreshDecision(
        event.probing, event.decision == qqos::RovaBandwidthEvent::DECISION_UP);
    status.targetRate = shares.total;
    observer->OnBandwidthNotification(status);
}

void CRTPSessionClientFreshAPI::ApplyToEncoderManagers(const qqos::RovaBandwidthEvent& event,
                                                       const qqos::RovaFecConfigRecord& fec,
                                                       const qqos::RovaRtxConfigRecord& rtx, uint32_t nowMs,
                                                       uint32_t rttMs)
{
    const COutboundConfig& outbound = Context()->GetOutboundConfig();
    if (const auto rtxEncoder = outbound.GetRTXEncoderManager(); rtxEncoder && rtx.present) {
        rtxEncoder->EnableRtx(event.rtxOn);
        rtxEncoder->SetRtxConfig(event.rtxBandwidth, rttMs, event.probing, rtx.retryLimit, rtx.allSsrcSwitch,
                                 rtx.perNackRetryLimit);
    }
    const auto fecEncoder = outbound.GetRovaEncoderManager();
    if (!fecEncoder)
        return;
    if (fec.present) {
        fecEncoder->EnableFec(event.fecOn);
        rova::FecConfig config;
        static_assert(sizeof(config) <= qqos::RovaFecConfigRecord::kConfigBytes);
        std::memcpy(&config, fec.config.data(), sizeof(config));
        fecEncoder->OnFecConfigChange(config, nowMs);
    }
    ApplyDredRecommendation(*fecEncoder, static_cast<uint8_t>(event.dredRecommended));
}

void CRTPSessionClientFreshAPI::ApplyDredRecommendation(CRovaEncoderManager& fec, uint8_t recommendation)
{
    if (recommendation == fec.GetDredRecommendation())
        return;
    // A refusal leaves the manager's value, so that the next decision asks the observers again.
    if (const Result result = Context()->GetOutboundConfig().NotifyDREDRecommendation(recommendation);
        result != QRTP_ERR_NOERR) {
        QRTP_ERROR(
            "CRTPSessionClientFreshAPI::OnRovaBandwidthEvent:  OnDREDRecommendation failed. Return value = " << result);
        return;
    }
    fec.SetDredRecommendation(recommendation);
    QRTP_DETAIL("CRTPSessionClientFreshAPI::OnRovaBandwidthEvent:  OnDREDRecommendation success. Recommendation = "
                << unsigned{recommendation});
}

void CRTPSessionClientFreshAPI::ApplyToTokenBucket(uint32_t decision, uint32_t total)
{
    const bool screenShare = GetSessionType() == QRTP_SESSION_SCREEN_SHARE;
    Bandwidth().WithTokenBucket([&](CTokenBucket& bucket) {
        if (decision == qqos::RovaBandwidthEvent::DECISION_DOWN)
            bucket.ResetTokens();
        if (screenShare && IsUpOrHold(decision) &&
            Context()
                ->GetConfigHelper()
                .GetQmeConfig(qmeStore::kEnableHigherSendingBitrate, qmeStore::QmeConfigGroup::ScreenShare)
                .ToBool()) {
            total = std::max(total, kHigherSendingFloor);
            QRTP_VERBOSE_PLAIN("CRTPSessionClientFreshAPI::OnRovaBandwidthEvent, total bandwidth= "
                               << Bits(total) << " bps" << QRTP_THIS);
        }
        bucket.SetRateInBytePerSec(total);
        QRTP_INFO_PLAIN("CRTPSessionClientFreshAPI:OnRovaBandwidthEvent set total bucket to uTotalBandwidth "
                        << Bits(total) << QRTP_THIS);
    });
}

// ---- Audio ----

CRTPSessionClientAudioFreshAPI::CRTPSessionClientAudioFreshAPI(const QRTPSessionParams& params)
    : CRTPSessionClient(params, ResilienceInterface::Fresh),
      CRTPSessionClientAudio(params),
      CRTPSessionClientFreshAPI(params)
{
    SetObjectKey("CRTPSessionClientAudioFreshAPI", Context()->GetTag());
    SetLowBandwidth(true);
    QRTP_INFO_PLAIN(QRTP_KEY << "CRTPSessionClientAudioFreshAPI"
                             << " [+ObjLife Constructing+]" << QRTP_THIS);
}

CRTPSessionClientAudioFreshAPI::~CRTPSessionClientAudioFreshAPI()
{
    QRTP_INFO_PLAIN(QRTP_KEY << "~CRTPSessionClientAudioFreshAPI: RTP session for audio fresh api is destructed"
                             << " [-ObjLife Destructing-]" << QRTP_THIS);
}

// ---- Video and screen share ----

CRTPSessionClientVideoFreshAPI::CRTPSessionClientVideoFreshAPI(const QRTPSessionParams& params)
    : CRTPSessionClient(params, ResilienceInterface::Fresh),
      CRTPSessionClientVideo(params),
      CRTPSessionClientFreshAPI(params)
{
    SetObjectKey("CRTPSessionClientVideoFreshAPI", Context()->GetTag());
    QRTP_INFO_PLAIN(QRTP_KEY << "CRTPSessionClientVideoFreshAPI"
                             << " [+ObjLife Constructing+]" << QRTP_THIS);
}

CRTPSessionClientVideoFreshAPI::~CRTPSessionClientVideoFreshAPI()
{
    QRTP_INFO_PLAIN(QRTP_KEY << "~CRTPSessionClientVideoFreshAPI: RTP session for video fresh api is destructed"
                             << " [-ObjLife Destructing-]" << QRTP_THIS);
}

// ---- Game state ----

CRTPSessionClientGamestateFreshAPI::CRTPSessionClientGamestateFreshAPI(const QRTPSessionParams& params)
    : CRTPSessionClient(params, ResilienceInterface::Fresh),
      CRTPSessionClientGamestate(params),
      CRTPSessionClientFreshAPI(params)
{
    SetObjectKey("CRTPSessionClientGamestateFreshAPI", Context()->GetTag());
    QRTP_INFO_PLAIN(QRTP_KEY << "CRTPSessionClientGamestateFreshAPI"
                             << " [+ObjLife Constructing+]" << QRTP_THIS);
}

CRTPSessionClientGamestateFreshAPI::~CRTPSessionClientGamestateFreshAPI() = default;

} // namespace qrtp
