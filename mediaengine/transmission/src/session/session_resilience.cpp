/*
 * Sets up and steers a session's two ways to repair loss, FEC and retransmission. Registration
 * looks up the codec, makes or updates the encoder and decoder managers in the context's
 * configurations, sets the SRTP order and ends in UpdateResilienceMode, which derives the FEC
 * level and the RTX switch from the stored settings. Several setters store a value and run that
 * method again. Restored packets come back through gated callbacks and go to a stream or, failing
 * that, crosswise into the other decoder. Where both locks are needed, the repair orders come
 * first, then m_registrationMutex.
 */
#include "session/session_resilience.h"

#include "base/trace.h"
#include "context/session_context.h"
#include "context/session_stream.h"
#include "qrtp/rtp_packet_lazy.h"
#include "qrtp/session_client.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/rtx_decoder_manager.h"
#include "resilience/encoder_fec_control.h"
#include "resilience/rtx_receiver.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "util/clock.h"

#include <algorithm>
#include <string>
#include <utility>

namespace qrtp {
namespace {

// The highest order number the setters accept: 0 and 1 pass, 2 is refused.
constexpr uint32_t kMaxOrder = 1;
// Being a double, it keeps the division from truncating: 25 percent becomes 0.25, where integer
// division would give 0.
constexpr double kPercent = 100.0;
// Thins out the traces of the two restore paths, which could otherwise write a line for each
// packet.
constexpr uint32_t kRecoveredTracePeriod = 500;
/// The FEC header's only code.
constexpr uint32_t kReedSolomon = FEC_TYPE_REED_SOLOMON;

// Directions are a bit set: a value with both bits answers true for STREAM_IN and for STREAM_OUT.
// That is why callers test the two in separate ifs, not with an else.
bool HasDirection(StreamDirection directions, StreamDirection direction)
{
    return (directions & direction) != 0;
}

/// The registration as its trace lines show it; the line of a failed lookup names no version.
std::string DescribeFecInfo(uint32_t type, StreamDirection directions, const FECInfo& record, bool withVersion)
{
    const std::string version = withVersion ? ", fecVersion=" + std::to_string(record.fecVersion) : "";
    return "sessionType=" + std::to_string(type) + ", direction=" + std::to_string(directions) + version +
           ", fecType=" + std::to_string(record.fecType) + ", fecPayloadType=" + std::to_string(record.fecPayloadType) +
           " extraInfo: , multiSsrc=" + std::to_string(record.multiSsrc) + ", m=" + std::to_string(record.m) +
           ", maxN=" + std::to_string(record.maxN) + ", maxEsel=" + std::to_string(record.maxEsel);
}

rova::DredConfig ToDredConfig(const qqos::DredRecommendationConfig& config)
{
    // Filled by position, so the four values must stay in the field order of rova::DredConfig.
    return {config.enabled, config.lossThreshold, config.windowLength, config.minLossyReports};
}

} // namespace

CSessionResilience::CSessionResilience(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context, Hooks hooks)
    : CPartKey(owner), m_context(std::move(context)), m_hooks(std::move(hooks))
{}

// The decoder managers are shared through the context and can outlive this object, while their
// callbacks hold a raw `this`. Closing the gate before the members go keeps a later callback from
// reaching them.
CSessionResilience::~CSessionResilience()
{
    CloseCallbacks();
}

void CSessionResilience::CloseCallbacks()
{
    m_gate->Close();
}

CRovaEncoderManager::OutputCallback CSessionResilience::FecOutput() const
{
    // Captures copies of the gate and the hook, not `this`, so the encoder may keep the function
    // after this object is gone. The pass is a local and is therefore held until the hook has
    // returned. Without a pass, or with an empty hook, nothing is sent and the result is 0.
    return [gate = m_gate, send = m_hooks.sendFecPacket](RTPPacketPtr& packet, CRTPPacketMetaInfo& meta) -> int32_t {
        const auto pass = gate->Enter();
        return pass && send ? send(packet, meta) : 0;
    };
}

CRTXEncoderManager::OutputCallback CSessionResilience::RtxOutput() const
{
    return [gate = m_gate, send = m_hooks.sendRtxPacket](CRTPPacket& packet, CRTPPacketMetaInfo& meta) -> int32_t {
        const auto pass = gate->Enter();
        return pass && send ? send(packet, meta) : 0;
    };
}

// ---- Orders, scheme and overhead ----

std::unique_lock<std::shared_mutex> CSessionResilience::LockOrdersForChange(StreamDirection directions)
{
    // A purely inbound change gets an empty lock that owns nothing, so it does not wait for the
    // sender. Otherwise the caller must keep the returned lock for its whole change; the pacing
    // side takes HoldRepairOrders of the same configuration around its sends.
    if (!HasDirection(directions, STREAM_OUT))
        return {};
    return m_context->GetOutboundConfig().LockRepairOrdersForChange();
}

Result CSessionResilience::SetSrtpFecOrder(SrtpFecOrder order, StreamDirection directions, bool negotiated)
{
    // A std::shared_mutex must not be locked twice by one thread, hence the two forms: this one
    // locks, while the Locked one expects the lock to be held already, as it is in
    // RegisterFECInfo.
    const auto change = LockOrdersForChange(directions);
    return SetSrtpFecOrderLocked(order, directions, negotiated);
}

Result CSessionResilience::SetSrtpFecOrderLocked(SrtpFecOrder order, StreamDirection directions, bool negotiated)
{
    if (order > kMaxOrder) {
        QRTP_ERROR("SetSrtpFecOrder got invalid SRTPFecOrder=" << order);
        return QRTP_ERR_INVALID_PARAM;
    }
    if (HasDirection(directions, STREAM_IN))
        m_context->GetInboundConfig().SetSrtpFecOrder(order, negotiated);
    if (HasDirection(directions, STREAM_OUT)) {
        COutboundConfig& outbound = m_context->GetOutboundConfig();
        // Read before the store and compared afterwards with what the configuration then holds,
        // not with the argument. Going from 0 to 1 throws the waiting parity away; if the stored
        // order stays as it was, the parity stays too.
        const uint32_t before = outbound.GetSrtpFecOrder();
        outbound.SetSrtpFecOrder(order, negotiated);
        // Parity made over the packets of the old order would leave with the wrong protection.
        if (outbound.GetSrtpFecOrder() != before)
            if (const auto fec = outbound.GetRovaEncoderManager())
                fec->DiscardAll();
    }
    return QRTP_ERR_NOERR;
}

void CSessionResilience::SetSrtpRTXOrder(uint32_t order, StreamDirection directions)
{
    const auto change = LockOrdersForChange(directions);
    SetSrtpRTXOrderLocked(order, directions);
}

void CSessionResilience::SetSrtpRTXOrderLocked(uint32_t order, StreamDirection directions)
{
    // There is no result to return: an order of 2 only leaves a trace, and both configurations
    // keep what they had.
    if (order > kMaxOrder) {
        QRTP_ERROR("SetSrtpRTXOrder, invalid SRTPRTXOrder=" << order);
        return;
    }
    if (HasDirection(directions, STREAM_IN))
        m_context->GetInboundConfig().SetSrtpRTXOrder(order);
    if (HasDirection(directions, STREAM_OUT)) {
        COutboundConfig& outbound = m_context->GetOutboundConfig();
        // Needed for the comparison below: setting 1 over 1 keeps the stored packets, while a
        // change from 0 to 1 empties the encoder, and packets sent before it can no longer be sent
        // again from there.
        const uint32_t before = outbound.GetSrtpRTXOrder();
        outbound.SetSrtpRTXOrder(order);
        // Packets kept under the old order would be sent again with the wrong protection, or in the clear.
        if (order != before)
            if (const auto rtx = outbound.GetRTXEncoderManager())
                rtx->ClearAll();
    }
}

// The level depends on the session type as well as the scheme, so the scheme is stored as given
// and mapped afresh on each mode update. An unknown scheme is traced and means no FEC.
int32_t CSessionResilience::MapDynamicFecScheme(uint32_t scheme) const
{
    const bool audio = IsAudioSession(m_context->GetSessionType());
    switch (scheme) {
    case DYNAMIC_FEC_SCHEME_STATIC: return audio ? rova::FEC_LEVEL_STATIC_AUDIO : rova::FEC_LEVEL_STATIC_VIDEO;
    case DYNAMIC_FEC_SCHEME_ADAPTIVE: return audio ? rova::FEC_LEVEL_DYNAMIC_AUDIO : rova::FEC_LEVEL_DYNAMIC_VIDEO;
    default: QRTP_ERROR("Unsupported Dynamic FEC Scheme"); return rova::FEC_LEVEL_NO_FEC;
    }
}

Result CSessionResilience::SetDynamicFecScheme(DynamicFecScheme scheme)
{
    if (scheme > DYNAMIC_FEC_SCHEME_ADAPTIVE) {
        QRTP_ERROR("SetDynamicFecScheme got invalid dynamic fec level scheme id=" << scheme);
        return QRTP_ERR_INVALID_PARAM;
    }
    QRTP_INFO("SetDynamicFecScheme dynamic fec level scheme id=" << scheme);
    // Must come before the update, which reads the stored scheme back.
    m_dynamicFecScheme.store(scheme);
    UpdateResilienceMode();
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::GetDynamicFecScheme(DynamicFecScheme* scheme)
{
    if (scheme == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    *scheme = static_cast<DynamicFecScheme>(m_dynamicFecScheme.load());
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::SetMaxFecOverhead(uint32_t percent)
{
    QRTP_INFO("SetMaxFecOverhead fecOverhead=" << percent << "%");
    // Stored even while there is no encoder: InitFecEncoder reads it, so a limit set before
    // registration still takes effect. A value of 30 reaches the encoder as the ratio 0.3.
    m_maxFecOverheadPercent.store(percent);
    if (const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
        fec->SetMaxFecOverheadRatio(percent / kPercent);
    return QRTP_ERR_NOERR;
}

// ---- The resilience mode ----

void CSessionResilience::UpdateResilienceMode()
{
    // The registration methods call this with the mutex already held, so it has to be a recursive
    // one. The mode is worked out from scratch on each call and does not depend on the result of
    // the previous one.
    const std::scoped_lock lock(m_registrationMutex);
    const QRTPSessionType type = m_context->GetSessionType();
    COutboundConfig& outbound = m_context->GetOutboundConfig();
    const auto fec = outbound.GetRovaEncoderManager();
    const auto rtx = outbound.GetRTXEncoderManager();
    const bool overVideo = outbound.IsSharingOverVideoPipeline();
    const bool hasRtxEncoder = rtx != nullptr;

    // Only the starting point: the blocks below override it in turn, and the last one that applies
    // wins. With resilience disabled on a TCP transport, for example, the level first becomes
    // FEC_LEVEL_PROBING and then, given an RTX encoder that may fill probes, ends as
    // FEC_LEVEL_NO_FEC.
    int32_t level = MapDynamicFecScheme(m_dynamicFecScheme.load());
    bool rtxOn = true;
    // Whether retransmission may fill bandwidth probes.
    bool rtxForProbing = true;
    if (type == QRTP_SESSION_SCREEN_SHARE) {
        // Outside the video pipeline, a screen share with an RTX encoder relies on retransmission
        // and drops FEC; without that encoder, FEC keeps the scheme's level. Over the video
        // pipeline the two work together only while IsRtxForHfpsShareEnabled holds, otherwise FEC
        // works alone.
        if (!overVideo && hasRtxEncoder) {
            level = rova::FEC_LEVEL_NO_FEC;
        } else if (!overVideo || !m_context->IsRtxForHfpsShareEnabled()) {
            rtxForProbing = false;
            rtxOn = false;
        }
    } else if (IsAudioSession(type) && hasRtxEncoder && !outbound.IsDynamicFecForAudio() &&
               level == rova::FEC_LEVEL_DYNAMIC_AUDIO) {
        // Beside retransmission, loss-driven audio FEC becomes the hybrid kind.
        level = rova::FEC_LEVEL_HYBRID_AUDIO;
    }
    if (m_resilienceDisabled.load()) {
        level = rova::FEC_LEVEL_PROBING;
        rtxOn = false;
    }
    // Retransmission is switched off, but rtxForProbing is left as it is, so stored packets may
    // still fill probes. FEC gets the probing level only where RTX cannot do that job.
    if (m_context->GetTransportType() == TRANSPORT_TYPE_TCP || m_lossHandledElsewhere.load()) {
        level = hasRtxEncoder && rtxForProbing ? rova::FEC_LEVEL_NO_FEC : rova::FEC_LEVEL_PROBING;
        rtxOn = false;
    }

    if (fec != nullptr) {
        fec->UpdateFecLevelType(level);
        // Puts the mode back to 0 on every pass; the last step of this method sets it again where
        // it applies. Without this, the mode of an earlier pass would survive a change of level.
        fec->SetDynamicFecMode(0);
    }
    if (rtx != nullptr) {
        rtx->EnableRtx(rtxOn);
        if (type == QRTP_SESSION_SCREEN_SHARE)
            rtx->UpdateLongDelayState(!overVideo);
        if (IsAudioSession(type)) {
            if (const auto decoder = m_context->GetInboundConfig().GetRTXDecoderManager()) {
                decoder->DisableOutOfOrderWait();
                decoder->SetAudioMaxRetry();
                decoder->SetNackExpiration(m_audioNackExpirationMs.load());
                decoder->SetAudioFbInterval();
            }
            rtx->SetAudioMaxRetry();
            // For audio, retransmissions do not fill probes, whatever the cases above have chosen.
            rtxForProbing = false;
        }
        rtx->SetRtxProbingAllowed(rtxForProbing);
    }
    // Has to follow UpdateFecLevelType, because it asks the manager for its level. The mode for
    // FEC beside RTX is used only with dynamic video FEC and retransmission switched on; otherwise
    // the 0 from above stands.
    if (fec != nullptr && fec->GetFecLevelType() == rova::FEC_LEVEL_DYNAMIC_VIDEO && rtx != nullptr && rtxOn)
        fec->SetDynamicFecMode(m_context->GetDynamicFecModeWithRTX());
}

// ---- Registration ----

Result CSessionResilience::RegisterFECInfo(const FECInfo* inbound, const FECInfo* outbound, StreamDirection directions)
{
    // Only a call for STREAM_OUT alone takes the outbound record. With both directions the inbound
    // record configures encoder and decoder alike, and the outbound one is read just for its
    // feedback types.
    const FECInfo* record = directions == STREAM_OUT ? outbound : inbound;
    if (record == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    const uint32_t type = m_context->GetSessionType();
    if (record->fecType != kReedSolomon) {
        QRTP_WARN("CRTPSessionClient::RegisterFECInfo("
                  << GetObjectKey() << "): unsupported fec type, register failed, sessionType=" << type
                  << ", direction=" << static_cast<uint32_t>(directions) << ", fecType=" << record->fecType);
        return QRTP_ERR_NOT_SUPPORTED;
    }
    // An inbound-only call may come without an outbound record: then the peer takes no feedback.
    const bool feedback = outbound != nullptr &&
                          std::find(outbound->feedbackTypes.begin(), outbound->feedbackTypes.end(), kFecFeedbackRova) !=
                              outbound->feedbackTypes.end();
    QRTP_INFO("CRTPSessionClient::RegisterFECInfo("
              << GetObjectKey() << "): " << DescribeFecInfo(type, directions, *record, true)
              << ", srtpFecOrder=" << record->srtpFecOrder << ", feedback=" << feedback);

    // The repair orders are locked before the mutex, as in RegisterRTXInfo; if one of the two did
    // it the other way round, they could deadlock. Both locks last until the return, so no paced
    // repair send falls between a new encoder and its order.
    const auto change = LockOrdersForChange(directions);
    const std::scoped_lock lock(m_registrationMutex);
    CodecInfo codec;
    Result result = QRTP_ERR_NOERR;
    // Each direction finds its codec in its own way: inbound by payload type, outbound by the FEC
    // codec type. A failed inbound lookup skips the outbound one. Both come before the first
    // change, so a failure leaves the managers and the FEC switch as they were.
    if (HasDirection(directions, STREAM_IN) &&
        !m_context->GetInboundConfig()._QueryCodecInfoByPayloadType(record->fecPayloadType, codec))
        result = QRTP_ERR_UNKNOWN_PAYLOAD_TYPE;
    if (result == QRTP_ERR_NOERR && HasDirection(directions, STREAM_OUT))
        result = m_context->GetOutboundConfig()._QueryCodecInfoByCodecType(CODEC_TYPE_FEC, codec);
    if (result != QRTP_ERR_NOERR) {
        QRTP_ERROR("CRTPSessionConfigurate::RegisterFECInfo("
                   << GetObjectKey() << "): query codec info failed, CRTPSessionClient::RegisterFECInfo("
                   << GetObjectKey() << "): " << DescribeFecInfo(type, directions, *record, false)
                   << " rv = " << result);
        return result;
    }

    m_context->EnableFec(true);
    // Registering again is allowed: a manager that is already there is updated in place, so it
    // keeps its callbacks, and holders of its shared pointer go on with the same object.
    if (HasDirection(directions, STREAM_OUT)) {
        if (const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
            fec->UpdateFecInfo(*record, codec.clockRate);
        else
            InitFecEncoder(*record, codec);
    }
    if (HasDirection(directions, STREAM_IN)) {
        if (const auto fec = m_context->GetInboundConfig().GetRovaDecoderManager())
            fec->UpdateFecInfo(*record, codec.clockRate);
        else
            MakeFecDecoder(*record, codec.clockRate, feedback);
    }
    // The Locked form, since the orders are already locked here. This and the mode update come
    // after the managers are in place, because both look them up in the configuration.
    SetSrtpFecOrderLocked(record->srtpFecOrder, directions, true);
    UpdateResilienceMode();
    return QRTP_ERR_NOERR;
}

void CSessionResilience::MakeFecDecoder(const FECInfo& info, uint32_t clockRate, bool feedback)
{
    // Both callbacks need a pass from the gate before they touch this object. Restored packets go
    // to RecoveredPacket, ranges of sequence numbers to OnFecPacketNotice.
    auto decoder = std::make_shared<CRovaDecoderManager>(
        m_context, info, clockRate,
        [this, gate = m_gate](uint32_t csi, uint32_t ssrc, uint16_t seq, CCmMessageBlock& packet) {
            if (const auto pass = gate->Enter())
                RecoveredPacket(csi, ssrc, seq, packet);
        },
        [this, gate = m_gate](uint32_t ssrc, uint16_t first, uint16_t last) {
            if (const auto pass = gate->Enter())
                OnFecPacketNotice(ssrc, first, last);
        });
    if (feedback)
        decoder->EnableFecFeedback(true);
    // The FEC expiry follows the NACK expiry of the RTX decoder. Whichever decoder is made second
    // creates the link: here when RTX came first, in MakeRtxDecoder when FEC did.
    if (const auto rtx = m_context->GetInboundConfig().GetRTXDecoderManager())
        decoder->SetFecExpiration(rtx->GetNackExpirationMs());
    // Comes last: once the decoder is in the configuration, other threads can reach it, so
    // feedback and expiry have to be set by then.
    m_context->GetInboundConfig().SetRovaDecoderManager(std::move(decoder));
}

void CSessionResilience::InitFecEncoder(const FECInfo& info, const CodecInfo& codec)
{
    auto encoder = std::make_shared<CRovaEncoderManager>(m_context, info, codec.clockRate, FecOutput());
    encoder->SetMaxFecOverheadRatio(m_maxFecOverheadPercent.load() / kPercent);
    m_context->GetOutboundConfig().SetRovaEncoderManager(std::move(encoder));
}

Result CSessionResilience::RegisterRTXInfo(const RTXInfo* info, StreamDirection directions)
{
    if (info == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    QRTP_INFO("CRTPSessionClient::RegisterRTXInfo, direction="
              << directions << ", version=" << static_cast<uint32_t>(info->version)
              << ", payloadType=" << static_cast<uint32_t>(info->payloadType) << ", srtpRTXOrder=" << info->srtpRTXOrder
              << ", maxBufTimeInMs=" << info->maxBufTimeInMs);
    const auto change = LockOrdersForChange(directions);
    const std::scoped_lock lock(m_registrationMutex);
    m_context->EnableRtx(true);

    if (HasDirection(directions, STREAM_OUT)) {
        CodecInfo codec;
        if (const Result result = m_context->GetOutboundConfig()._QueryCodecInfoByCodecType(CODEC_TYPE_RTX, codec);
            result != QRTP_ERR_NOERR) {
            QRTP_ERROR("CRTPSessionClient::RegisterRTXInfo, query codec info failed, , direction="
                       << directions << ", codecType=" << CODEC_TYPE_RTX << ", rv = " << result);
            return result;
        }
        if (const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager())
            rtx->UpdateRtxInfo(*info, codec.clockRate);
        else
            InitRtxEncoder(*info, codec);
    }
    if (HasDirection(directions, STREAM_IN)) {
        CodecInfo codec;
        if (!m_context->GetInboundConfig()._QueryCodecInfoByPayloadType(info->payloadType, codec)) {
            QRTP_ERROR("CRTPSessionClient::RegisterRTXInfo, query codec info failed, , direction="
                       << directions << ", rv = " << QRTP_ERR_UNKNOWN_PAYLOAD_TYPE);
            return QRTP_ERR_UNKNOWN_PAYLOAD_TYPE;
        }
        if (const auto rtx = m_context->GetInboundConfig().GetRTXDecoderManager())
            rtx->UpdateRtxInfo(*info, codec.clockRate);
        else
            MakeRtxDecoder(*info, codec.clockRate);
    }
    // Must precede UpdateResilienceMode, which hands it to the RTX decoder of an audio session: a
    // registration with 200 here gives a NACK expiration of 200.
    m_audioNackExpirationMs.store(info->maxBufTimeInMs);
    SetSrtpRTXOrderLocked(info->srtpRTXOrder, directions);
    UpdateResilienceMode();
    return QRTP_ERR_NOERR;
}

void CSessionResilience::MakeRtxDecoder(const RTXInfo& info, uint32_t clockRate)
{
    auto decoder = std::make_shared<CRTXDecoderManager>(
        m_context, info, clockRate, [this, gate = m_gate](uint32_t ssrc, CCmMessageBlock& packet, bool recovered) {
            if (const auto pass = gate->Enter())
                RetransmittedPacket(ssrc, packet, recovered);
        });
    if (const auto fec = m_context->GetInboundConfig().GetRovaDecoderManager())
        fec->SetFecExpiration(decoder->GetNackExpirationMs());
    m_context->GetInboundConfig().SetRTXDecoderManager(std::move(decoder));
}

void CSessionResilience::InitRtxEncoder(const RTXInfo& info, const CodecInfo& codec)
{
    auto encoder = std::make_shared<CRTXEncoderManager>(m_context, info, codec.clockRate, RtxOutput());
    const uint32_t thresholdMs = m_context->GetRtxDuplicateEliminationThreshold();
    // Handed over even when it is 0; only the trace is left out then.
    encoder->SetDuplicateEliminationThreshold(thresholdMs);
    if (thresholdMs > 0)
        QRTP_INFO("InitRtxEncoder: EnableDuplicateElimination("
                  << thresholdMs << "ms) for session type=" << m_context->GetSessionType());
    m_context->GetOutboundConfig().SetRTXEncoderManager(std::move(encoder));
}

// ---- Switches ----

Result CSessionResilience::EnableFec(bool enable)
{
    // The context keeps the switch for the session, and an encoder, if there is one, is told as
    // well. The FEC level is not touched; that remains the work of UpdateResilienceMode.
    m_context->EnableFec(enable);
    if (const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
        fec->EnableFec(enable);
    return QRTP_ERR_NOERR;
}

void CSessionResilience::EnableRtx(bool enable)
{
    // Sets only the context's flag, which RecoveredPacket checks. The encoder's own switch is set
    // by UpdateResilienceMode.
    m_context->EnableRtx(enable);
}

Result CSessionResilience::EnableFECForRTX(bool enable)
{
    return m_context->EnableFECForRTX(enable);
}

Result CSessionResilience::EnableRTXForFEC(bool enable)
{
    m_context->EnableRTXForFEC(enable);
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::EnableDynamicFecForAudio(bool enable)
{
    // For other session types this is a successful no-op. For audio the flag is only stored here;
    // when UpdateResilienceMode next runs, a set flag keeps dynamic audio FEC from becoming the
    // hybrid kind beside RTX.
    if (!IsAudioSession(m_context->GetSessionType()))
        return QRTP_ERR_NOERR;
    QRTP_INFO("CRTPSessionClient::EnableDynamicFecForAudio enable = " << enable);
    m_context->GetOutboundConfig().EnableDynamicFecForAudio(enable);
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::EnableRovaFreshAPI(bool enable)
{
    QRTP_INFO("CRTPSessionClient::EnableRovaFreshAPI enable = " << enable);
    m_context->GetOutboundConfig().EnableRovaFreshAPI(enable);
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::EnableHybridResilience(bool enable)
{
    QRTP_INFO("CRTPSessionClient::EnableHybridResilience enable = " << enable);
    // Kept as 1 or 0 in the context. The last step of UpdateResilienceMode passes it to the FEC
    // encoder when that method next runs.
    m_context->SetDynamicFecModeWithRTX(enable ? 1 : 0);
    if (m_context->GetSessionType() == QRTP_SESSION_SCREEN_SHARE)
        m_context->EnableRTXForHfpsShare(enable);
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::DisableResilience(bool disable)
{
    m_resilienceDisabled.store(disable);
    if (const auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
        fec->SetDredStartTime(NowMs());
    UpdateResilienceMode();
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::EnableDRedRecommendationFeatureForAudio(const qqos::DredRecommendationConfig* config)
{
    // The session type is checked before the pointer, so a null config is an error only in an
    // audio session.
    if (!IsAudioSession(m_context->GetSessionType()))
        return QRTP_ERR_NOERR;
    if (config == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    QRTP_DETAIL("CRTPSessionClient::EnableDRedRecommendationFeatureForAudio enable = " << config->enabled);
    m_context->GetOutboundConfig().SetDredConfig(ToDredConfig(*config));
    return QRTP_ERR_NOERR;
}

Result CSessionResilience::ResetLossStats(bool enable, uint32_t kind)
{
    // Two jobs share this method. Only kLossResetCounters with `enable` false clears the counters,
    // and it leaves the mode alone; every other combination, kLossResetCounters with `enable` true
    // included, sets the flag that drives the mode.
    if (kind == kLossResetCounters && !enable) {
        std::vector<CRTPStreamMap::StreamRef> streams;
        m_context->GetRemoteStreamMap().GetStreams(streams);
        // The references are weak: a stream that has gone meanwhile fails to lock and is skipped,
        // as is one without receive statistics.
        for (const auto& weak : streams)
            if (const auto stream = weak.lock())
                if (const auto stats = stream->GetRecvStreamStats())
                    stats->ResetLossStats();
        return QRTP_ERR_NOERR;
    }
    m_lossHandledElsewhere.store(enable);
    UpdateResilienceMode();
    return QRTP_ERR_NOERR;
}

uint32_t CSessionResilience::GetRtxDuplicateEliminationThreshold() const
{
    return m_context->GetRtxDuplicateEliminationThreshold();
}

bool CSessionResilience::HasFecDecoder() const
{
    return m_context->GetInboundConfig().GetRovaDecoderManager() != nullptr;
}

bool CSessionResilience::HasFecEncoder() const
{
    return m_context->GetOutboundConfig().GetRovaEncoderManager() != nullptr;
}

bool CSessionResilience::HasRtxDecoder() const
{
    return m_context->GetInboundConfig().GetRTXDecoderManager() != nullptr;
}

bool CSessionResilience::HasRtxEncoder() const
{
    return m_context->GetOutboundConfig().GetRTXEncoderManager() != nullptr;
}

// ---- Feedback and restored packets ----

Result CSessionResilience::OnRecvGenericNACK(uint32_t ssrc, const std::vector<uint16_t>& sequences)
{
    // A NACK is about packets this side has sent, so it goes to the encoder. Without one it is
    // ignored and still reported as handled.
    if (const auto rtx = m_context->GetOutboundConfig().GetRTXEncoderManager())
        rtx->FeedbackReceived(ssrc, sequences);
    return QRTP_ERR_NOERR;
}

void CSessionResilience::OnFecPacketNotice(uint32_t ssrc, uint16_t first, uint16_t last)
{
    // Links the FEC decoder to the RTX decoder: the latter is told to count the sequence numbers
    // from `first` to `last` as received. Without an RTX decoder the notice is dropped.
    if (const auto rtx = m_context->GetInboundConfig().GetRTXDecoderManager())
        rtx->MarkRangeReceived(ssrc, first, last);
}

bool CSessionResilience::PayloadTypeOf(CCmMessageBlock& packet, uint8_t& payloadType, Result& bindResult)
{
    CRTPPacketLazy view;
    // On failure `payloadType` stays untouched and `bindResult` holds the reason, which the
    // callers put in their trace before they drop the packet.
    bindResult = view.Bind(packet);
    if (bindResult != QRTP_ERR_NOERR)
        return false;
    payloadType = view.GetPayloadType();
    return true;
}

bool CSessionResilience::Unprotect(CCmMessageBlock& packet, const char* failureText)
{
    // Works on the packet itself, which the callers pass on afterwards. On false they must drop
    // it.
    const Result result = m_context->GetCryptoSuite().UnprotectRTP(packet);
    if (result == QRTP_ERR_NOERR)
        return true;
    QRTP_WARN(failureText << result);
    return false;
}

void CSessionResilience::RecoveredPacket(uint32_t /*csi*/, uint32_t ssrc, uint16_t seq, CCmMessageBlock& packet)
{
    QRTP_VERBOSE("RecoveredPacket: ssrc=" << ssrc << ", seq=" << seq);
    // The last two arguments say how the packet came back: restored by FEC, not by retransmission.
    // An empty hook counts as not delivered, so the packet goes on to the RTX check.
    if (m_hooks.deliverToStream && m_hooks.deliverToStream(ssrc, packet, true, false))
        return;

    // No stream of that SSRC: it may be a retransmission that FEC rebuilt.
    const auto rtx = m_context->GetInboundConfig().GetRTXDecoderManager();
    if (rtx == nullptr || !m_context->IsRtxEnabled())
        return;
    uint8_t payloadType = 0;
    Result bindResult = QRTP_ERR_NOERR;
    if (!PayloadTypeOf(packet, payloadType, bindResult)) {
        QRTP_ERROR_EVERY(kRecoveredTracePeriod,
                         "RecoveredPacket: failed to unpack the recovered rtx, bindRv=err: " << bindResult);
        return;
    }
    // With another payload type the packet belongs neither to a known stream nor to RTX and is
    // dropped without a trace.
    if (payloadType != rtx->GetRtxPayloadType())
        return;
    if (!m_context->IsFECForRTXEnabled()) {
        QRTP_WARN_EVERY(kRecoveredTracePeriod,
                        "RecoveredPacket: recovered a rtx, but fec is not enabled for rtx, should not happen");
        return;
    }
    // Only one pair of orders needs the extra step: FEC made over SRTP packets while RTX comes
    // before SRTP. With every other pair the packet goes on just as FEC restored it.
    const CInboundConfig& inbound = m_context->GetInboundConfig();
    // FEC covered the protected packet; retransmission expects it in the clear.
    if (inbound.GetSrtpFecOrder() == SRTP_FEC_ORDER_SRTP_FIRST &&
        inbound.GetSrtpRTXOrder() == SRTP_RTX_ORDER_RTX_FIRST &&
        !Unprotect(packet, "RecoveredPacket: UnprotectRTP fail, ret="))
        return;
    // The RTX decoder can now hand the packet inside to RetransmittedPacket, so one packet may
    // pass through both repairs in turn.
    rtx->ReceivedRtpPacket(packet, rtx::kRecvRecoveredByFec);
}

void CSessionResilience::RetransmittedPacket(uint32_t ssrc, CCmMessageBlock& packet, bool recoveredByFec)
{
    // The hook and Unprotect get this copy, so whatever they change does not reach the packet that
    // the RTX decoder passed in.
    const CCmMessageBlockPtr copy = CCmMessageBlock::CopyOf(packet.Bytes());
    QRTP_VERBOSE("RetransmittedPacket: ssrc=" << ssrc);
    // Here the last argument is true for a retransmission, and the one before it passes on whether
    // FEC had to restore that retransmission first.
    if (m_hooks.deliverToStream && m_hooks.deliverToStream(ssrc, *copy, recoveredByFec, true))
        return;

    // No stream of that SSRC: it may be a FEC packet that was retransmitted.
    const auto fec = m_context->GetInboundConfig().GetRovaDecoderManager();
    if (fec == nullptr)
        return;
    uint8_t payloadType = 0;
    Result bindResult = QRTP_ERR_NOERR;
    if (!PayloadTypeOf(*copy, payloadType, bindResult)) {
        QRTP_ERROR_EVERY(kRecoveredTracePeriod,
                         "RetransmittedPacket: recovered a fec, but failed to unpack it, bindRv=err: " << bindResult);
        return;
    }
    // The counterpart of the check in RecoveredPacket: only the registered FEC payload type goes
    // on, anything else without a stream is dropped.
    if (payloadType != fec->GetFecPayloadType())
        return;
    if (!m_context->IsRtxForFecEnabled()) {
        QRTP_WARN_EVERY(kRecoveredTracePeriod,
                        "RetransmittedPacket: recovered a fec, but rtx is not enabled for fec, should not happen");
        return;
    }
    // The mirror image of the case in RecoveredPacket: RTX carried the protected packet, while FEC
    // comes before SRTP and works on clear ones. The copy is therefore unprotected before the FEC
    // decoder gets it; other pairs of orders skip this.
    const CInboundConfig& inbound = m_context->GetInboundConfig();
    if (inbound.GetSrtpFecOrder() == SRTP_FEC_ORDER_FEC_FIRST &&
        inbound.GetSrtpRTXOrder() == SRTP_RTX_ORDER_SRTP_FIRST &&
        !Unprotect(*copy, "RetransmittedPacket: recovered a fec, but UnprotectRTP fail, ret="))
        return;
    fec->ReceivePacket(*copy, 1);
}

} // namespace qrtp
