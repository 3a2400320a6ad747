/*
 * Splits the session's total bandwidth into RTX, FEC and payload shares and passes each decision
 * on to the encoder managers, the observer and the session's token bucket. Controller decisions
 * enter through OnNetworkControlledInformation; an initial value, a QoS shutdown and an external
 * allocation take the shorter way through ResetBandwidth and NotifyPlainState. On both ways the
 * split comes before the notification, because the notifying code reads the figures that the split
 * has stored. m_splitMutex orders the splits, m_sessionMutex guards the token bucket pointer, and
 * the figures are atomics that can be read without a lock.
 */
#include "session/session_bandwidth.h"

#include "base/trace.h"
#include "config/config_keys.h"
#include "context/bandwidth_shares.h"
#include "context/session_context.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "resilience/fec_feedback_handlers.h"
#include "resilience/saturate.h"
#include "rtcp/rtcp_handler.h"
#include "send/group_token_bucket.h"
#include "send/token_bucket.h"
#include "util/clock.h"

#include <algorithm>
#include <utility>

namespace qrtp {
namespace {

using namespace qqos;

/// Video keeps this share of its payload bandwidth; the rest is its headers.
constexpr float kVideoPayloadShare = 0.9F;
/// Below this (single precision, as compared) a screen share over TCP keeps the construction bandwidth.
constexpr float kScreenShareTcpThreshold = 355555.56F;
/// A reported bandwidth this close below the maximum required bandwidth is reported as that maximum.
constexpr uint32_t kReportSnapMargin = 2;
constexpr int32_t kSessionTokenThreshold = 20;

// Unless the decision is on hold, these states make ApplyToTokenBucket reset the bucket's tokens.
constexpr uint32_t kCutStates = BANDWIDTH_DOWN | BANDWIDTH_BLOCK | BANDWIDTH_DRAIN;
// Reaching the maximum counts as an upward state, so it too allows the higher sending floor for a
// screen share.
constexpr uint32_t kUpStates = BANDWIDTH_UP | BANDWIDTH_REACH_MAX;

bool Has(uint32_t state, uint32_t bits)
{
    return (state & bits) != 0;
}

// Used for traces only. Computed in double and saturated, so 600000000 shows as the largest
// uint32_t value instead of a wrapped one.
uint32_t Bits(uint32_t bytesPerSecond)
{
    return rova::SaturateTo<uint32_t>(static_cast<double>(bytesPerSecond) * 8);
}

} // namespace

// The RTCP handler, the observer and each hook may be empty, and the code tests them before use.
// The context is dereferenced without a test, so it must be given.
CSessionBandwidth::CSessionBandwidth(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context,
                                     std::shared_ptr<CRTCPHandler> rtcpHandler, IRTPNetworkStatusObserver* observer,
                                     Hooks hooks)
    : CPartKey(owner),
      m_context(std::move(context)),
      m_rtcpHandler(std::move(rtcpHandler)),
      m_hooks(std::move(hooks)),
      m_observer(observer)
{}

CSessionBandwidth::~CSessionBandwidth() = default;

// Video loses a tenth to headers, so 400000 leaves about 360000. Audio loses a fixed overhead
// instead, but only if something remains: a bandwidth at or below kAudioPacketOverhead is returned
// whole, which also keeps the unsigned subtraction from wrapping.
uint32_t CSessionBandwidth::PayloadAfterHeaders(uint32_t payloadBandwidth) const
{
    if (IsVideoSession(m_context->GetSessionType()))
        return rova::SaturateTo<uint32_t>(static_cast<float>(payloadBandwidth) * kVideoPayloadShare);
    const uint32_t withoutPackets =
        payloadBandwidth > kAudioPacketOverhead ? payloadBandwidth - kAudioPacketOverhead : payloadBandwidth;
    // The extra overhead follows the same rule and is left out when it would use up the rest.
    const uint32_t extra = AudioExtraOverhead(*m_context);
    return extra != 0 && withoutPackets > extra ? withoutPackets - extra : withoutPackets;
}

// With a bandwidth of 100000 and an RTX share of 10000, FEC is calculated from 90000; if it takes
// 20000, the payload is 70000, and a video session ends up with about 63000 allocated after
// headers.
void CSessionBandwidth::ResetBandwidth(uint32_t bandwidth)
{
    const uint32_t rtxShare = CalcRtxBandwidth(*m_context, bandwidth);
    const uint32_t fecShare = CalcFecBandwidth(*m_context, bandwidth > rtxShare ? bandwidth - rtxShare : 0);
    // Added in 64 bits, since two large shares could wrap a 32-bit sum and pass the comparison
    // below.
    const uint64_t shares = uint64_t{rtxShare} + fecShare;
    uint32_t payload = 0;
    // Shares that equal the whole bandwidth also go to the minimum branch, so the payload does not
    // become zero through the subtraction. The header deduction in Split still applies to the
    // minimum.
    if (bandwidth > shares) {
        payload = bandwidth - static_cast<uint32_t>(shares);
    } else {
        payload = m_context->GetOutboundConfig().GetMinMediaBandwidth();
        QRTP_VERBOSE("ResetBandwidth: Total bandwidth is less than FEC and RTX bandwidth. Allocating minimum media "
                     "bandwidth as payloadBandwidth. payloadBandwidth = "
                     << payload << ", bandwidth = " << bandwidth << ", fecBandwidth = " << fecShare
                     << ", rtxBandwidth = " << rtxShare);
    }
    Split(payload, bandwidth, rtxShare, fecShare, false);
}

void CSessionBandwidth::Split(uint32_t payload, uint32_t bandwidth, uint32_t rtxShare, uint32_t fecShare,
                              bool setLastSecond)
{
    // Held for the whole split so that two splits, or a split and ResetPerSecond, cannot
    // interleave the previous and current figures. It does not hold back readers of the atomics.
    const std::scoped_lock lock(m_splitMutex);
    // Saved before it is overwritten: ReportedPayload compares the two values to see whether the
    // allocation rose or fell.
    m_lastAllocated.store(m_allocated.load());
    const uint32_t allocated = PayloadAfterHeaders(payload);
    m_allocated.store(allocated);
    m_evaluated.store(bandwidth);

    const uint32_t maxRequired = m_context->GetOutboundConfig().GetMaxRequiredBandwidth();
    // Capped at 1, and exactly 1 when no maximum is set, which also avoids a division by zero. An
    // allocation of 300000 against a maximum of 400000 gives 0.75.
    const float ratio =
        maxRequired != 0 ? std::min(1.0F, static_cast<float>(allocated) / static_cast<float>(maxRequired)) : 1.0F;
    RollSecond(bandwidth, ratio);
    // Must follow RollSecond, which may have just stored the finished second's minimum in the same
    // field.
    if (setLastSecond)
        m_lastSecondMinEvaluated.store(bandwidth);

    QRTP_VERBOSE("ResetBandwidth, requiredBandwidth="
                 << Bits(maxRequired) << ", m_reportedPayloadBW=" << Bits(m_reportedPayload.load())
                 << ", lastAllocatedBandwidth=" << Bits(m_lastAllocated.load()) << ", allocatedBandwidth="
                 << Bits(allocated) << ", ratio=" << ratio << ", evaluatedBandwidth=" << Bits(bandwidth)
                 << ", rtxBandwidth=" << Bits(rtxShare) << ", fecBandwidth=" << Bits(fecShare));
}

// Keeps the lowest figures of the running second and hands them over when a split falls in another
// one. Splits of 500000 and 300000 in second 100 and one of 450000 in second 101 leave 300000 as
// the last second's minimum and 450000 as the current one. Seconds without a split go unnoticed,
// so the last second is the latest one that had a split.
void CSessionBandwidth::RollSecond(uint32_t evaluated, float ratio)
{
    const uint32_t second = NowMs() / kMsPerSecond;
    // Zero stands for no running second, as after ResetPerSecond, and makes the next split open a
    // new one.
    if (m_currentSecond.load() != 0 && m_currentSecond.load() == second) {
        m_currentSecondMinEvaluated.store(std::min(m_currentSecondMinEvaluated.load(), evaluated));
        m_currentSecondMinRatio.store(std::min(m_currentSecondMinRatio.load(), ratio));
        return;
    }
    m_currentSecond.store(second);
    const uint32_t finished = m_currentSecondMinEvaluated.load();
    // Until a first minimum has been recorded there is no finished value to hand over, so the
    // present one stands in.
    m_lastSecondMinEvaluated.store(finished == kNoMinimum ? evaluated : finished);
    m_currentSecondMinEvaluated.store(evaluated);
    m_lastSecondMinRatio.store(m_currentSecondMinRatio.load());
    m_currentSecondMinRatio.store(ratio);
}

// Puts only the ratio minima back to 1. The evaluated minima stay, and the next split rolls them
// on because the second is now zero.
void CSessionBandwidth::ResetPerSecond()
{
    const std::scoped_lock lock(m_splitMutex);
    m_currentSecond.store(0);
    m_currentSecondMinRatio.store(1.0F);
    m_lastSecondMinRatio.store(1.0F);
}

// Four separate loads without the split lock, so a summary taken during a split can combine old
// and new figures.
CSessionBandwidth::Summary CSessionBandwidth::GetSummary() const
{
    return {m_evaluated.load(), m_allocated.load(), m_lastSecondMinEvaluated.load(), m_lastSecondMinRatio.load()};
}

// Fills in just the state and the bandwidth of the status. The observer gets the allocated payload
// as it stands, without BoundReported, while the hook gets the evaluated total.
void CSessionBandwidth::NotifyPlainState(uint32_t state)
{
    // Loaded once into a local, so the pointer that is tested is also the one that is called, even
    // if m_observer changes in between.
    if (IRTPNetworkStatusObserver* observer = m_observer.load()) {
        NetworkStatus status;
        status.state = state;
        status.bandwidth = m_allocated.load();
        observer->OnBandwidthNotification(status);
    }
    if (m_hooks.onBandwidthStateChanged)
        m_hooks.onBandwidthStateChanged(state, m_evaluated.load());
}

void CSessionBandwidth::SetInitialBandwidthImpl(uint32_t bandwidth)
{
    QRTP_INFO("SetInitialBandwidthImpl, bw=" << bandwidth);
    ResetBandwidth(bandwidth);
    // This stored value is what DisableQoSImpl returns to later.
    m_context->GetOutboundConfig().SetInitialBandwidth(bandwidth);
    if (m_rtcpHandler != nullptr)
        m_rtcpHandler->SetQoSTargetBandwidth(bandwidth);
    NotifyPlainState(BANDWIDTH_HOLD);
}

Result CSessionBandwidth::DisableQoSImpl()
{
    // Unregistering waits for the controller's callbacks under way, which come here: no lock may be held.
    if (m_rtcpHandler != nullptr)
        m_rtcpHandler->ReleaseQoSHandlers();
    // Done after the handlers are released, so no controller callback sets a rate on the bucket
    // while it is being dropped.
    SetTokenBucket(nullptr);
    ResetBandwidth(m_context->GetOutboundConfig().GetInitialBandwidth());
    NotifyPlainState(BANDWIDTH_HOLD);
    QRTP_INFO("[feature: QoS] disabled");
    return QRTP_ERR_NOERR;
}

Result CSessionBandwidth::EnableQoSImpl(const QoSEnableParams& params, uint32_t transportType)
{
    if (m_rtcpHandler == nullptr) {
        QRTP_WARN_PLAIN("CRTPSessionBase::EnableQoSImpl(): RTCP is not enabled." << QRTP_THIS);
        return QRTP_ERR_REFUSED;
    }
    QRTP_INFO("[feature: QoS] enabled, transport type is " << (transportType != TRANSPORT_TYPE_UDP ? "TCP" : "UDP"));
    const Result result = m_rtcpHandler->EnableQoS(params, transportType);
    // Success also leaves here without a group bucket when the peer id is missing or the call
    // concerns the receiving side. On failure the present bucket stays in place.
    if (result != QRTP_ERR_NOERR || params.peerId == nullptr || params.peerIdLength == 0 || params.receiveSide)
        return result;
    SetTokenBucket(GetGroupTokenBucket(MakeGroupKey(params.peerId, params.peerIdLength)));
    return result;
}

bool CSessionBandwidth::HasScreenShareFloor() const
{
    return m_context->GetSessionType() == QRTP_SESSION_SCREEN_SHARE &&
           m_context->GetTransportType() == TRANSPORT_TYPE_TCP &&
           !m_context->GetOutboundConfig().IsSharingOverVideoPipeline();
}

// Dividing the maximum by 0.9 makes up in advance for the header deduction: for a maximum of
// 900000 the result is at least about 1000000. RTX and FEC shares still come off that. A bandwidth
// under the threshold is replaced outright, not raised towards the maximum.
uint32_t CSessionBandwidth::ScreenShareFloor(uint32_t bandwidth) const
{
    if (static_cast<float>(bandwidth) < kScreenShareTcpThreshold)
        return kConstructionBandwidth;
    const float maxRequired = static_cast<float>(m_context->GetOutboundConfig().GetMaxRequiredBandwidth());
    return std::max(bandwidth, rova::SaturateTo<uint32_t>(maxRequired / kVideoPayloadShare));
}

bool CSessionBandwidth::SharesBandwidthWithContent() const
{
    return m_context->GetSessionType() == QRTP_SESSION_VIDEO && m_context->GetOutboundConfig().GetBandwidthShareFlag();
}

// At most one rule applies: a screen share over TCP is raised and returned first, a video session
// that shares bandwidth is capped while reduced to 180p, and other sessions keep the value.
uint32_t CSessionBandwidth::AdjustForSessionType(uint32_t bandwidth) const
{
    const COutboundConfig& outbound = m_context->GetOutboundConfig();
    if (HasScreenShareFloor())
        return ScreenShareFloor(bandwidth);
    if (SharesBandwidthWithContent()) {
        QRTP_VERBOSE_PLAIN("CRTPSessionBase::OnNetworkControlledInformation, BandwidthShare : "
                           << outbound.GetBandwidthShareFlag() << QRTP_THIS);
        if (outbound.IsReducedTo180p()) {
            QRTP_INFO_PLAIN("CRTPSessionBase::OnNetworkControlledInformation, Video Bandwidth Reduced to 180p"
                            << QRTP_THIS);
            // A cap only, so a decision already below it passes unchanged.
            return std::min(bandwidth, kReducedTo180pBandwidth);
        }
    }
    return bandwidth;
}

// Requires a decision that is not on hold, is a cut at the highest level and comes with some loss;
// a cut without loss does not count.
bool CSessionBandwidth::IsFecLevelReached(uint32_t state, float lossRatio, bool hold) const
{
    const bool worstCongestion = !hold && Has(state, BANDWIDTH_HIGHESTLEVEL) &&
                                 Has(state, BANDWIDTH_DOWN | BANDWIDTH_DRAIN | BANDWIDTH_BLOCK) && lossRatio > 0;
    if (!worstCongestion)
        return false;
    const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager();
    // With loss probing under congestion, or with no FEC manager to ask, the level counts as
    // reached. Otherwise the manager has to report that FEC is not taking effect.
    if (Has(state, BANDWIDTH_CONGESTED_LOSSPROBING) || fec == nullptr)
        return true;
    return fec->IsFecTakingEffect() == rova::FEC_EFFECT_NOT_TAKING;
}

// Works on the status in place, RTX before FEC, so FEC sees what the RTX step changed.
void CSessionBandwidth::ApplyToEncoderManagers(NetworkStatus& status, bool hold, bool fecLevelReached)
{
    const COutboundConfig& outbound = m_context->GetOutboundConfig();
    if (const auto rtx = outbound.GetRTXEncoderManager()) {
        rtx->UpdateNetworkStatus(status, fecLevelReached, hold);
        // Removed from the status only. The FEC manager and the observer no longer see the bit,
        // but the caller's own state keeps it for the payload report, the token bucket and the
        // hook.
        if (rtx->IsRtxProbingAllowed())
            status.state &= ~static_cast<uint32_t>(BANDWIDTH_PROBING);
    }
    if (const auto fec = outbound.GetRovaEncoderManager()) {
        const uint32_t rtxShare = CalcRtxBandwidth(*m_context, status.bandwidth);
        // FEC is told what is left after RTX: 100000 with an RTX share of 10000 becomes 90000. The
        // reduced figure does not reach the observer, since the caller puts the reported payload
        // in its place.
        status.bandwidth = status.bandwidth > rtxShare ? status.bandwidth - rtxShare : 0;
        fec->UpdateNetworkStatus(status, hold ? 1 : 0);
    }
}

void CSessionBandwidth::OnNetworkControlledInformation(uint32_t state, const QoSInformationRecord& info,
                                                       uint32_t bandwidth, uint32_t targetRate, bool /*receiveSide*/,
                                                       uint8_t /*lowBandwidth*/, bool hold)
{
    // Kept because the hook may add the probing bit. ReportedPayload tests probing on this copy,
    // so a bit added by the hook does not hold back the reported rate.
    const uint32_t originalState = state;
    // A decision on hold skips the check over UDP but not over TCP.
    if ((!hold || m_context->GetTransportType() == TRANSPORT_TYPE_TCP) && m_hooks.onDowngradingCheck)
        m_hooks.onDowngradingCheck(state);
    bandwidth = AdjustForSessionType(bandwidth);

    // Filled by position, so the order must match the members of NetworkStatus.
    NetworkStatus status{state,      bandwidth,      targetRate,    info.queuingDelayMs,
                         info.rttMs, info.lossRatio, info.sendRate, info.receiveRate};
    ApplyToEncoderManagers(status, hold, IsFecLevelReached(state, info.lossRatio, hold));
    ResetBandwidth(bandwidth);
    // Stored before the state hook at the end, which may lead to code that asks IsUpOrHold for
    // this very decision.
    m_context->GetOutboundConfig().SetUpOrHold(Has(state, kUpStates) || hold);

    if (IRTPNetworkStatusObserver* observer = m_observer.load()) {
        status.bandwidth = ReportedPayload(originalState, state);
        observer->OnBandwidthNotification(status);
        // Depends on the reported payload, so without an observer neither that figure nor the rate
        // discount is updated.
        ApplySendScaling(status.bandwidth);
    } else {
        QRTP_VERBOSE_PLAIN("CRTPSessionBase::OnNetworkControlledInformation: m_networkStatusObserver == nullptr!!!"
                           << QRTP_THIS);
    }
    // The bucket gets the target rate, not a share from the split, and the state as edited by the
    // hook, so a probing bit added there does affect the rate.
    ApplyToTokenBucket(state, AdjustTargetRate(state, targetRate), hold);
    if (m_hooks.onBandwidthStateChanged)
        m_hooks.onBandwidthStateChanged(state, m_evaluated.load());
}

// A rise during probing is reported one step late. If the allocation goes from 300000 to 350000
// and then 400000, with probing and up set both times, the observer gets 300000 and then 350000. A
// fall, or a decision without probing, is reported at once.
uint32_t CSessionBandwidth::ReportedPayload(uint32_t originalState, uint32_t state)
{
    const uint32_t allocated = m_allocated.load();
    const uint32_t lastAllocated = m_lastAllocated.load();
    uint32_t reported = 0;
    // While probing upwards the engine keeps the rate it had until the probe is confirmed.
    if (Has(originalState, BANDWIDTH_PROBING) && allocated >= lastAllocated) {
        if (Has(state, BANDWIDTH_UP))
            m_reportedPayload.store(lastAllocated);
        // Probing without an upward state repeats the last reported payload.
        reported = m_reportedPayload.load();
    } else {
        m_reportedPayload.store(allocated);
        reported = allocated;
    }
    return BoundReported(reported);
}

// With a maximum of 500000, a payload of 499998 is reported as 500000 and 499997 stays. Values
// above the maximum are not cut. The first comparison keeps the subtraction from wrapping.
uint32_t CSessionBandwidth::BoundReported(uint32_t reported) const
{
    const COutboundConfig& outbound = m_context->GetOutboundConfig();
    reported = std::max(reported, outbound.GetMinMediaBandwidth());
    const uint32_t maxRequired = outbound.GetMaxRequiredBandwidth();
    if (reported < maxRequired && maxRequired - reported <= kReportSnapMargin)
        reported = maxRequired;
    return reported;
}

// Applies the rule of ReportedPayload to flags given by the caller instead of state bits, and
// shares m_reportedPayload with it, so the two continue from each other. The unbounded value is
// stored; the bounds affect only the result.
uint32_t CSessionBandwidth::ReportedPayloadOfFreshDecision(bool probing, bool decisionUp)
{
    const uint32_t allocated = m_allocated.load();
    const uint32_t lastAllocated = m_lastAllocated.load();
    uint32_t reported = m_reportedPayload.load();
    if (!probing || allocated < lastAllocated)
        reported = allocated;
    else if (decisionUp)
        reported = lastAllocated;
    m_reportedPayload.store(reported);
    return BoundReported(reported);
}

// The callback runs with m_sessionMutex held, so it must not call methods here that take the same
// mutex. Without a bucket it is not called.
void CSessionBandwidth::WithTokenBucket(const std::function<void(CTokenBucket& bucket)>& change)
{
    const std::scoped_lock lock(m_sessionMutex);
    if (m_tokenBucket != nullptr)
        change(*m_tokenBucket);
}

void CSessionBandwidth::ApplySendScaling(uint32_t reported)
{
    COutboundConfig& outbound = m_context->GetOutboundConfig();
    if (!IsVideoSession(m_context->GetSessionType()) || !outbound.GetTolerateBurst() || !outbound.GetHeaderFlag())
        return;
    const uint32_t maxRequired = outbound.GetMaxRequiredBandwidth();
    // With the discount switched off, the factor goes back to 1 on each pass. With it on, 600000
    // reported against a maximum of 400000 gives 1.5, and a payload at or below the maximum leaves
    // the earlier factor in force.
    if (!outbound.IsRateDiscountEnabled()) {
        outbound.ExchangeStreamRateDiscount(1.0F);
    } else if (maxRequired != 0 && reported > maxRequired) {
        outbound.ExchangeStreamRateDiscount(static_cast<float>(reported) / static_cast<float>(maxRequired));
    }
}

uint32_t CSessionBandwidth::AdjustTargetRate(uint32_t state, uint32_t targetRate) const
{
    if (!Has(state, BANDWIDTH_PROBING))
        return targetRate;
    // The observing flag comes from the context, where the video client's UpdateDowngrading puts
    // it, so both buckets follow the same probing rule.
    return ProbingRate(targetRate, m_context->GetTransportType() == TRANSPORT_TYPE_TCP,
                       m_context->GetObservingDowngrade() != 0);
}

void CSessionBandwidth::ApplyToTokenBucket(uint32_t state, uint32_t targetRate, bool hold)
{
    // Spans the test, the token reset and the new rate, so the bucket cannot be exchanged halfway.
    const std::scoped_lock lock(m_sessionMutex);
    if (m_tokenBucket == nullptr)
        return;
    if (!hold && Has(state, kCutStates))
        m_tokenBucket->ResetTokens();
    // The up-or-hold condition equals the one saved with SetUpOrHold, so the video client's bucket
    // gets its floor on the same decisions as this one.
    if (m_context->GetSessionType() == QRTP_SESSION_SCREEN_SHARE &&
        m_context->GetConfigHelper()
            .GetQmeConfig(qmeStore::kEnableHigherSendingBitrate, qmeStore::QmeConfigGroup::ScreenShare)
            .ToBool() &&
        (Has(state, kUpStates) || hold)) {
        targetRate = std::max(targetRate, kHigherSendingFloor);
        QRTP_VERBOSE_PLAIN("CRTPSessionBase::OnNetworkControlledInformation, total bandwidth= " << Bits(targetRate)
                                                                                                << " bps" << QRTP_THIS);
    }
    m_tokenBucket->SetRateInBytePerSec(targetRate);
}

void CSessionBandwidth::OnAllocatedBandwidth(uint32_t bandwidth)
{
    const uint32_t evaluated = m_evaluated.load();
    // Judged against the previous total, so it has to happen before ResetBandwidth overwrites
    // m_evaluated: 400000 after 500000 is a cut, and an equal value is a hold.
    const uint32_t state = bandwidth > evaluated   ? BANDWIDTH_UP
                           : bandwidth < evaluated ? BANDWIDTH_DOWN
                                                   : BANDWIDTH_HOLD;
    ResetBandwidth(bandwidth);
    NotifyPlainState(state);
}

void CSessionBandwidth::OnStreamBandwidthUpdated(uint32_t ssrc, uint32_t bytesPerSecond)
{
    // A missing hook and a hook that finds no stream end in the same warning.
    if (m_hooks.updateStreamBandwidth && m_hooks.updateStreamBandwidth(ssrc, bytesPerSecond, m_observer.load()))
        return;
    QRTP_WARN_PLAIN(QRTP_KEY << "OnStreamBandwidthUpdated: No active outbound stream for ssrc=" << ssrc);
}

void CSessionBandwidth::OnRecvBandwidthChanged(uint32_t bitsPerSecond)
{
    if (IRTPNetworkStatusObserver* observer = m_observer.load())
        observer->OnReceiveBandwidthChanged(bitsPerSecond);
}

void CSessionBandwidth::OnLossRatioIndication(float lossRatio)
{
    if (m_context->GetTransportType() == TRANSPORT_TYPE_TCP)
        QRTP_VERBOSE_PLAIN("CRTPSessionBase::OnLossRatioIndication, for tcp link, there should not have lossRatio="
                           << lossRatio << QRTP_THIS);
}

// No lock is held at this point, so the hook is free to end in StoreTokenBucket, which takes
// m_sessionMutex itself.
void CSessionBandwidth::SetTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    if (m_hooks.setTokenBucket)
        m_hooks.setTokenBucket(std::move(bucket));
    else
        StoreTokenBucket(std::move(bucket));
}

void CSessionBandwidth::StoreTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    const std::scoped_lock lock(m_sessionMutex);
    m_tokenBucket = std::move(bucket);
}

// Returns a shared copy, which keeps the bucket alive for the caller even if it is replaced right
// afterwards.
std::shared_ptr<CTokenBucket> CSessionBandwidth::GetTokenBucket()
{
    const std::scoped_lock lock(m_sessionMutex);
    return m_tokenBucket;
}

void CSessionBandwidth::ConsumeSessionTokens(uint32_t bytes)
{
    const std::scoped_lock lock(m_sessionMutex);
    if (m_tokenBucket != nullptr)
        m_tokenBucket->ConsumeTokens(bytes);
}

// Zero without a bucket looks the same as a bucket with no tokens available, so callers cannot
// tell the two apart from the result.
int32_t CSessionBandwidth::QuerySessionTokens()
{
    const std::scoped_lock lock(m_sessionMutex);
    return m_tokenBucket != nullptr ? m_tokenBucket->QueryAvailableTokensInByte(false, kSessionTokenThreshold) : 0;
}

} // namespace qrtp
