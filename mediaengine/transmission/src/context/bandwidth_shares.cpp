#include "context/bandwidth_shares.h"

#include "context/session_context.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "resilience/encoder_fec_control.h"
#include "resilience/saturate.h"

#include <algorithm>
#include <limits>

namespace qrtp {
namespace {

/// FEC's share of an audio bandwidth at the static and the loss-driven levels.
constexpr double kAudioFecShare = 0.6;
/// What FEC adds to an audio payload when the ratio does not follow the loss.
constexpr double kAudioFecAddition = 1.5;

uint32_t SaturatingAdd(uint32_t a, uint32_t b)
{
    return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

/// b × r / (r + 1), the part of a total that a ratio r to the rest takes; 0 for a total of 0.
template <typename Real>
uint32_t ShareOf(uint32_t bandwidth, Real ratio)
{
    if (bandwidth == 0)
        return 0;
    return rova::SaturateTo<uint32_t>(static_cast<Real>(bandwidth) * ratio / (ratio + 1));
}

/// The smaller of a share and its cap; the cap alone stands for a share of 0.
uint32_t CappedShare(uint32_t share, uint32_t cap)
{
    return share == 0 ? cap : std::min(share, cap);
}

bool IsDynamicAudioFec(const CRTPSessionContext& context, int32_t levelType)
{
    return context.GetOutboundConfig().IsDynamicFecForAudio() && levelType == rova::FEC_LEVEL_DYNAMIC_AUDIO;
}

bool IsAudioLossDrivenLevel(int32_t levelType)
{
    return levelType == rova::FEC_LEVEL_DYNAMIC_AUDIO || levelType == rova::FEC_LEVEL_HYBRID_AUDIO;
}

} // namespace

uint32_t AudioExtraOverhead(const CRTPSessionContext& context)
{
    const COutboundConfig& outbound = context.GetOutboundConfig();
    if (!outbound.GetAdaptiveAudioConfig().enabled)
        return 0;
    return outbound.IsSRTPEnabled() ? kAudioOverheadWithSrtp : kAudioOverheadWithoutSrtp;
}

uint32_t ProbingRate(uint32_t rate, bool streamTransport, bool observingDowngrade)
{
    if (!streamTransport)
        return rova::SaturateTo<uint32_t>(rate * kProbingFactor);
    return observingDowngrade ? rate : rova::SaturateTo<uint32_t>(rate * kTcpProbingFactor);
}

uint32_t CalcRtxBandwidth(const CRTPSessionContext& context, uint32_t bandwidth)
{
    const auto rtx = context.GetOutboundConfig().GetRTXEncoderManager();
    if (rtx == nullptr)
        return 0;
    return CappedShare(ShareOf(bandwidth, rtx->GetMaxRtxRatio()), rtx->GetRtxRateBudget());
}

uint32_t CalcFecBandwidth(const CRTPSessionContext& context, uint32_t bandwidth)
{
    const auto fec = context.GetOutboundConfig().GetRovaEncoderManager();
    if (fec == nullptr)
        return 0;
    // Video reserves what FEC may take at most, within the controller's budget; audio follows the current ratio.
    if (IsVideoSession(context.GetSessionType()))
        return CappedShare(ShareOf(bandwidth, fec->GetMaxFecToRtpRatio()), fec->GetFecBudgetBytes());

    const double ratio = fec->GetFecToRtpRatio();
    const int32_t levelType = fec->GetFecLevelType();
    if (IsDynamicAudioFec(context, levelType))
        return ratio > 0 ? ShareOf(bandwidth, ratio) : 0;
    if (IsAudioLossDrivenLevel(levelType))
        return ratio > 0 ? rova::SaturateTo<uint32_t>(bandwidth * kAudioFecShare) : 0;
    return levelType == rova::FEC_LEVEL_STATIC_AUDIO ? rova::SaturateTo<uint32_t>(bandwidth * kAudioFecShare) : 0;
}

uint32_t CalcFecAddition(const CRTPSessionContext& context, uint32_t bandwidth)
{
    const auto fec = context.GetOutboundConfig().GetRovaEncoderManager();
    if (fec == nullptr)
        return 0;
    const int32_t levelType = fec->GetFecLevelType();
    const double ratio = fec->GetFecToRtpRatio();
    const bool dynamicAudio = IsDynamicAudioFec(context, levelType);
    const bool adds =
        ((IsAudioLossDrivenLevel(levelType) || dynamicAudio) && ratio > 0) || levelType == rova::FEC_LEVEL_STATIC_AUDIO;
    if (!adds)
        return 0;
    return rova::SaturateTo<uint32_t>(bandwidth * (dynamicAudio ? ratio : kAudioFecAddition));
}

uint32_t CalcRequiredBandwidth(const CRTPSessionContext& context, uint32_t payloadBandwidth)
{
    const uint32_t withHeaders =
        SaturatingAdd(SaturatingAdd(payloadBandwidth, kAudioPacketOverhead), AudioExtraOverhead(context));
    const uint32_t total = SaturatingAdd(withHeaders, CalcFecAddition(context, withHeaders));
    return SaturatingAdd(total, CalcRtxBandwidth(context, total));
}

} // namespace qrtp
