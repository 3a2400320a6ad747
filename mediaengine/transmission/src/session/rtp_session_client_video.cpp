/*
 * Turns each bandwidth decision into sending behaviour for video and screen share. A decision is
 * first shown to UpdateDowngrading, which may edit its state bits, and afterwards reaches
 * UpdateBandwidth, which sets buffer modes and the video bucket's rate. The two are tied by
 * m_observing and the context's downgrading flag: the first writes them, the second reads them.
 * The paced-send scheduler is published through the outbound config by the constructor and
 * withdrawn by StopScheduler. Key-frame requests and eye positions share one lookup from a media
 * source to the SSRC it receives.
 */
#include "session/rtp_session_client_video.h"

#include "base/trace.h"
#include "channel/rtp_channel.h"
#include "channel/rtp_stream.h"
#include "context/bandwidth_shares.h"
#include "packet/rtcp_feedback.h"
#include "packet/rtcp_packet.h"
#include "qos/bandwidth_state.h"
#include "recovery/rtx_encoder_manager.h"
#include "send/send_window.h"
#include "send/smooth_send_scheduler.h"
#include "send/token_bucket.h"
#include "session/session_pacing.h"
#include "simulcast/simulcast_responser.h"
#include "util/clock.h"
#include "util/thread.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qrtp {

using namespace qqos;

namespace {

constexpr const char* kClassName = "CRTPSessionClientVideo";

/// Decisions with one of these start the observation, unless they also carry one of kObservationBlockers.
constexpr uint32_t kObservationBlockers = BANDWIDTH_HIGHESTLEVEL | ROLLBACK_TRIGGER;
/// Decisions with one of these stop it.
constexpr uint32_t kObservationEnders = BANDWIDTH_UP | BANDWIDTH_ROLLBACK;
constexpr uint32_t kMsPerSecond = 1000;

// Applied by UpdateBandwidth while the context is downgrading, so a rate of 400000 becomes 200000.
constexpr double kDowngradedShare = 0.5;

// Each name carries its own trailing bar, so BandwidthStateToString can append entries without
// separator logic and cut one character at the end.
struct StateName {
    uint32_t bit;
    const char* name;
};

/// In the order in which the text names them.
constexpr std::array<StateName, 17> kStateNames{{
    {BANDWIDTH_UP, "BANDWIDTH_UP|"},
    {BANDWIDTH_DOWN, "BANDWIDTH_DOWN|"},
    {BANDWIDTH_BLOCK, "BANDWIDTH_BLOCK|"},
    {BANDWIDTH_REALLOC, "BANDWIDTH_REALLOC|"},
    {BANDWIDTH_REACH_MAX, "BANDWIDTH_REACH_MAX|"},
    {BANDWIDTH_LOW_SENDRATE, "BANDWIDTH_LOW_SENDRATE|"},
    {BANDWIDTH_HIGHESTLEVEL, "BANDWIDTH_HIGHESTLEVEL|"},
    {BANDWIDTH_LOSS_RATE_INC, "BANDWIDTH_LOSS_RATE_INC|"},
    {BANDWIDTH_RTT_INC, "BANDWIDTH_RTT_INC|"},
    {BANDWIDTH_ROLLBACK, "BANDWIDTH_ROLLBACK|"},
    {BANDWIDTH_PROBING, "BANDWIDTH_PROBING|"},
    {ROLLBACK_TRIGGER, "ROLLBACK_TRIGGER|"},
    {LOSS_TRIGGER, "LOSS_TRIGGER|"},
    {DELAY_TRIGGER, "DELAY_TRIGGER|"},
    {BANDWIDTH_CONGESTED_LOSSPROBING, "BANDWIDTH_CONGESTED_LOSSPROBING|"},
    {BANDWIDTH_DRAIN, "BANDWIDTH_DRAIN|"},
    {BANDWIDTH_BACKOFF_DELAY_CONTROLLER, "BANDWIDTH_BACKOFF_DELAY_CONTROLLER|"},
}};

constexpr CRTPSessionClientVideo::SourceLookupTexts kPictureLossLookup{
    "IndicatePictureLoss: cannot find the channel with mediaSourceId == ",
    "IndicatePictureLoss: cannot find the ssrc from channel with mediaSourceId == "};
constexpr CRTPSessionClientVideo::SourceLookupTexts kEyePositionLookup{
    "SendTrivueEyePosition: cannot find the channel with mediaSourceId == ",
    "SendTrivueEyePosition: cannot find the ssrc from channel with mediaSourceId == "};

// One common bit is enough; callers pass masks of several bits and do not ask for all of them.
bool HasAny(uint32_t state, uint32_t bits)
{
    return (state & bits) != 0;
}

// Fractions are dropped, so 333333 at 0.5 gives 166666. The upper limit is tested before the cast
// because converting a double outside the range of uint32_t is undefined behaviour.
uint32_t Scale(uint32_t bandwidth, double factor)
{
    const double scaled = static_cast<double>(bandwidth) * factor;
    return scaled >= static_cast<double>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

/// Every live stream of the session's sending map.
template <class Visit>
void ForEachLocalStream(CRTPSessionContext& context, Visit&& visit)
{
    // The map hands out weak references. Locking each one skips a stream that has gone meanwhile
    // and keeps the others alive for the length of their visit.
    std::vector<CRTPStreamMap::StreamRef> streams;
    context.GetLocalStreamMap().GetStreams(streams);
    for (const auto& weak : streams)
        if (const auto stream = std::static_pointer_cast<CRTPStream>(weak.lock()))
            visit(*stream);
}

} // namespace

// Names follow the table order, not the bit order: up together with probing gives
// "BANDWIDTH_UP|BANDWIDTH_PROBING". Bits without a table entry are dropped, so a state made only
// of such bits yields an empty string.
std::string BandwidthStateToString(uint32_t state)
{
    if (state == BANDWIDTH_HOLD)
        return "BANDWIDTH_HOLD";
    std::string text;
    for (const StateName& entry : kStateNames)
        if (HasAny(state, entry.bit))
            text += entry.name;
    // The test is needed because pop_back on an empty string is undefined.
    if (!text.empty())
        text.pop_back();
    return text;
}

// The bucket pointer is const, so the same bucket serves for the object's whole life; later only
// its rate and its parent change.
CRTPSessionClientVideo::CRTPSessionClientVideo(const QRTPSessionParams& params)
    : CRTPSessionClient(params), m_videoTokenBucket(std::make_shared<CTokenBucket>(kInitialVideoRate))
{
    SetObjectKey(kClassName, Context()->GetTag());
    QRTP_INFO_PLAIN(QRTP_KEY << "CRTPSessionClientVideo"
                             << " [+ObjLife Constructing+]" << QRTP_THIS);
    COutboundConfig& outbound = Context()->GetOutboundConfig();
    m_scheduler =
        std::make_shared<CSmoothSendingScheduler>(outbound.GetFecBandwidthProbingContext(), kPacingIntervalUs);
    if (m_scheduler->Start(IsScreenShare() ? "smoothsend_s" : "smoothsend", false, kThreadTypeSmoothSend) !=
        QRTP_ERR_NOERR)
        QRTP_ERROR("CRTPSessionClientVideo: the paced-send thread did not start");
    // Published after the start attempt, so code that fetches the scheduler from the config does
    // not meet one on which Start is still to be called.
    outbound.SetScheduler(m_scheduler);
    outbound.SetVideoTokenBucket(m_videoTokenBucket);
    m_pacing = std::make_shared<CSessionPacingContext>(Context());
    // The lambda captures a bare this pointer, which is why Uninit takes the observer off again.
    if (const auto& responser = Responser())
        responser->SetChangeObserver([this](const uint8_t* vids, uint8_t count) { OnActiveVIDsChanged(vids, count); });
    // Without the toggle the config keeps the value it already has. The setting is one of the
    // conditions that ApplySendScaling in the session bandwidth code tests before it touches the
    // stream rate discount.
    if (HaveFeatureToggle(qmeStore::QmeFeatureToggleID::TolerateBurst)) {
        const bool tolerate = GetFeatureToggle(qmeStore::QmeFeatureToggleID::TolerateBurst).ToBool();
        outbound.SetTolerateBurst(tolerate);
        QRTP_INFO("CRTPSessionClientVideo::CRTPSessionClientVideo TolerateBurst = " << tolerate);
    }
}

CRTPSessionClientVideo::~CRTPSessionClientVideo()
{
    QRTP_INFO_PLAIN(QRTP_KEY << "~CRTPSessionClientVideo: RTP session for video is destructed"
                             << " [-ObjLife Destructing-]" << QRTP_THIS);
    // Covers an object destroyed without Uninit. After Uninit the call finds no scheduler and only
    // clears the config entry again.
    StopScheduler();
}

// May be called repeatedly: the exchange leaves m_scheduler null, so Stop runs at most once per
// scheduler.
void CRTPSessionClientVideo::StopScheduler()
{
    // Stopped first: until its last tick has run, a buffer destroyed on another thread must still find it.
    if (const auto scheduler = std::exchange(m_scheduler, nullptr))
        scheduler->Stop();
    Context()->GetOutboundConfig().SetScheduler(nullptr);
}

// The sending thread and the observer callback are taken away before the base class is shut down,
// so neither works on a base that is already torn down.
Result CRTPSessionClientVideo::Uninit()
{
    StopScheduler();
    if (const auto& responser = Responser())
        responser->SetChangeObserver(nullptr);
    return CRTPSessionClient::Uninit();
}

std::shared_ptr<IPacingContext> CRTPSessionClientVideo::GetPacingContext() const
{
    return m_pacing;
}

// The base gets a copy and the video bucket gets the moved original. The order matters, since
// after the move the argument is empty. A null bucket is passed on in the same way and becomes the
// parent.
void CRTPSessionClientVideo::SetTokenBucket(std::shared_ptr<CTokenBucket> bucket)
{
    CRTPSessionClient::SetTokenBucket(bucket);
    m_videoTokenBucket->SetParentBucket(std::move(bucket));
}

// ----- The downgrading observation -----

uint32_t CRTPSessionClientVideo::ObservedSeconds(uint32_t nowMs) const
{
    // Unsigned subtraction stays right when the millisecond counter wraps: a start at 4294967000
    // and a reading of 704 give 1000 ms, hence 1. The division truncates, so 35999 ms counts as 35
    // and does not reach the limit of 36.
    return (nowMs - m_observationStartMs.load()) / kMsPerSecond;
}

void CRTPSessionClientVideo::StartObserving(uint32_t state, uint32_t nowMs)
{
    // Stored before m_observing is raised, so a thread that sees the flag also sees the new start
    // time and not that of an earlier observation.
    m_observationStartMs.store(nowMs);
    QRTP_INFO("UpdateDowngrading, Observing started"
              << ", state=" << BandwidthStateToString(state));
    m_observing.store(true);
}

void CRTPSessionClientVideo::StopObserving(uint32_t state, uint32_t elapsedSeconds)
{
    QRTP_INFO("UpdateDowngrading, Observing stopped"
              << ", state=" << BandwidthStateToString(state) << ", elapsedSec=" << elapsedSeconds);
    m_observing.store(false);
    // Cleared here whichever condition ended the observation, so the UpdateBandwidth call that
    // follows for the same decision no longer halves the rate.
    Context()->SetDowngrading(false);
    // Runs after the flags are cleared, so streams that consult the context during the refresh
    // find the downgrade ended.
    if (GetTransportType() == TRANSPORT_TYPE_TCP)
        ForEachLocalStream(*Context(), [](CRTPStream& stream) { stream.RefreshSendBandwidth(); });
}

// A typical TCP run: a cut without blockers starts the observation and adds the probing bit; a
// later cut at the highest level sets the downgrading flag, which replaces probing by the halved
// rate; a decision with an ender bit, such as BANDWIDTH_UP, clears everything. On UDP the
// observation runs too, but the downgrading flag is not raised here.
void CRTPSessionClientVideo::UpdateDowngrading(uint32_t& state)
{
    const uint32_t nowMs = NowMs();
    const bool cut = HasAny(state, kBandwidthCutStates);
    const bool tcp = GetTransportType() == TRANSPORT_TYPE_TCP;
    // Further plain cuts leave the start time alone, so the time counts from the first one. They
    // also skip the time limit, which is tested only in the other branch: a plain cut after 40
    // seconds keeps observing, and the next decision of another kind ends it.
    if (cut && !HasAny(state, kObservationBlockers)) {
        if (!m_observing.load())
            StartObserving(state, nowMs);
    } else if (m_observing.load()) {
        const uint32_t elapsed = ObservedSeconds(nowMs);
        // A rollback trigger rules this out even at the highest level, and a flag already set is
        // not set or traced again.
        if (cut && !HasAny(state, ROLLBACK_TRIGGER) && HasAny(state, BANDWIDTH_HIGHESTLEVEL) && tcp &&
            !Context()->IsDowngrading()) {
            QRTP_INFO("UpdateDowngrading, start to release socket buffer"
                      << ", state=" << BandwidthStateToString(state) << ", elapsedSec=" << elapsed);
            Context()->SetDowngrading(true);
        }
        // Tested after the flag may have been raised, so a highest-level cut arriving at 36
        // seconds or later raises and clears it within one call.
        if (elapsed >= kObservationSeconds || HasAny(state, kObservationEnders))
            StopObserving(state, elapsed);
    }
    // Read afresh because the branches above may have changed it. The copy in the context is what
    // AdjustTargetRate uses for the session bucket's rate.
    const bool observing = m_observing.load();
    Context()->SetObservingDowngrade(observing ? 1 : 0);
    // Over UDP the probing bit comes from the RTX manager's own downgrading, not from this
    // observation, and only for a share that does not use the video pipeline.
    if (IsScreenShare() && !Context()->GetOutboundConfig().IsSharingOverVideoPipeline() &&
        GetTransportType() == TRANSPORT_TYPE_UDP) {
        const auto rtx = Context()->GetOutboundConfig().GetRTXEncoderManager();
        if (rtx && rtx->IsRtxDowngrading())
            state |= BANDWIDTH_PROBING;
    }
    // Probing and downgrading exclude each other here: the bit is added only until the flag is
    // raised. A probing bit that the decision brought along is left in place.
    if (tcp && observing && !Context()->IsDowngrading())
        state |= BANDWIDTH_PROBING;
}

// ----- Applying a decision -----

void CRTPSessionClientVideo::UpdateBandwidth(uint32_t state, uint32_t bandwidth)
{
    const bool probing = HasAny(state, BANDWIDTH_PROBING);
    // Sent with every decision, not just on a change, so the streams fall back to mode 0 as soon
    // as a decision comes without probing.
    ForEachLocalStream(*Context(), [probing](CRTPStream& stream) { stream.SetSendBufferMode(probing ? 1 : 0); });
    // The order of the three adjustments counts: probing rate, then the downgraded share, then the
    // screen-share floor. AdjustTargetRate uses the same ProbingRate rule for the session's
    // bucket.
    if (probing)
        bandwidth = ProbingRate(bandwidth, GetTransportType() == TRANSPORT_TYPE_TCP, m_observing.load());
    if (Context()->IsDowngrading())
        bandwidth = Scale(bandwidth, kDowngradedShare);
    // Comes last, so the floor can lift a rate that was just halved. IsUpOrHold reflects the
    // current decision only because the session bandwidth code stores it before it calls the state
    // hook.
    if (IsScreenShare() && Context()->GetOutboundConfig().IsUpOrHold() &&
        GetQmeConfig(qmeStore::kEnableHigherSendingBitrate, qmeStore::QmeConfigGroup::ScreenShare).ToBool()) {
        bandwidth = std::max(bandwidth, kHigherSendingFloor);
        // Widened before the multiplication, since 600000000 bytes per second times 8 no longer
        // fits in 32 bits.
        QRTP_VERBOSE("CRTPSessionClientVideo::UpdateBandwidth: session bandwidth= " << uint64_t{bandwidth} * 8
                                                                                    << " bps, state=" << state);
    }
    if (m_videoTokenBucket->GetRateInBytePerSec() != bandwidth)
        m_videoTokenBucket->SetRateInBytePerSec(bandwidth);
}

// ----- Key-frame requests -----

Result CRTPSessionClientVideo::OnPictureLossIndication(uint32_t ssrc, const PictureLossIndicationRecord& request)
{
    // Here the SSRC names a stream that we send, unlike in IndicatePictureLoss, where it names one
    // that we receive.
    const auto stream = GetLocalStream(ssrc);
    if (!stream) {
        QRTP_WARN("OnPictureLossIndication: cannot find the channel owning SSRC = "
                  << ssrc << ", rtp session type = " << static_cast<uint32_t>(GetSessionType()));
        return QRTP_ERR_WRONG_STATE;
    }
    // The request is const, so a copy takes the stream's present resolution; the other fields go
    // to the sink as they came.
    PictureLossIndicationRecord record = request;
    const uint32_t channelId = stream->GetChannelId();
    const uint32_t streamId = stream->GetStreamId();
    record.resolution = stream->GetResolution();
    QRTP_VERBOSE("OnPictureLossIndication: received request, SSRC = "
                 << ssrc << ", channel id = " << channelId << ", stream id = " << streamId << ", bFir = " << record.bFir
                 << ", instant = " << record.instant << ", rtpTimestamp = " << record.rtpTimestamp
                 << ", bMandatory = " << record.bMandatory);
    IRTPPayloadSpecificIndicationSink* sink = PayloadSpecificIndicationSink();
    if (sink == nullptr) {
        QRTP_ERROR("OnPictureLossIndication: PS message sink is NULL");
        return QRTP_ERR_WRONG_STATE;
    }
    return sink->OnPictureLossIndication(channelId, streamId, record);
}

// Zero is returned both for a missing channel and for a channel that has no SSRC yet; `found`
// tells success from failure, and the trace texts tell the two failures apart.
uint32_t CRTPSessionClientVideo::ReceivedSsrcOfSource(const SourceLookupTexts& texts, uint32_t mediaSourceId,
                                                      bool& found)
{
    found = false;
    const auto channel = GetChannel(mediaSourceId);
    if (!channel) {
        QRTP_WARN(texts.noChannel << mediaSourceId);
        return 0;
    }
    const uint32_t ssrc = channel->GetCurrentRecvSSRC();
    if (ssrc == 0) {
        QRTP_WARN(texts.noSsrc << mediaSourceId);
        return 0;
    }
    found = true;
    return ssrc;
}

Result CRTPSessionClientVideo::IndicatePictureLoss(uint32_t mediaSourceId, uint32_t ssrc, uint32_t rtpTimestamp,
                                                   bool bFir, bool* usedMSync)
{
    // Cleared before the first exit, so a refused request leaves false in the caller's variable.
    if (usedMSync != nullptr)
        *usedMSync = false;
    const bool msync = IsMSyncEnabled();
    const bool fallback = m_msyncFallback.load();
    QRTP_VERBOSE("IndicatePictureLoss: ssrc=" << ssrc << ", bFir=" << bFir << ", sourceId=" << mediaSourceId
                                              << ", bEnableMSync=" << msync << ", bMSyncFallback=" << fallback
                                              << ", timestamp=" << rtpTimestamp);
    // Zero means that the caller leaves the choice to the source's channel. A nonzero SSRC is used
    // as given, without looking up the channel.
    if (ssrc == 0) {
        bool found = false;
        ssrc = ReceivedSsrcOfSource(kPictureLossLookup, mediaSourceId, found);
        if (!found)
            return QRTP_ERR_REFUSED;
        QRTP_INFO("IndicatePictureLoss: using SSRC from channel: " << ssrc);
    }
    const auto& handler = RTCPHandler();
    if (!handler) {
        QRTP_WARN("IndicatePictureLoss: RTCP handler is NULL.");
        return QRTP_ERR_REFUSED;
    }
    // MSync outranks both other kinds, whatever bFir says, and is the only one that uses the
    // timestamp.
    if (msync && !fallback) {
        handler->SendMSyncFeedback(ssrc, rtpTimestamp);
        if (usedMSync != nullptr)
            *usedMSync = true;
    } else if (IsFIREnabled() && bFir) {
        // With both kinds enabled, bFir decides: true gives FIR, false falls through to PLI.
        handler->SendFIRFeedback(ssrc);
    } else if (IsPLIEnabled() || !IsFIREnabled()) {
        // PLI is also the fallback when neither kind is enabled, even if bFir is true. What
        // remains for the last branch is FIR enabled, PLI disabled and bFir false, where FIR is
        // sent all the same.
        handler->SendPLIFeedback(ssrc);
    } else {
        handler->SendFIRFeedback(ssrc);
    }
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClientVideo::EnableMSync(bool enable)
{
    StoreMSyncEnabled(enable);
    if (RTCPHandler())
        RTCPHandler()->SetMSyncEnabled(enable);
    if (enable) {
        m_msyncEnableCnt.fetch_add(1);
        // The exchange clears the flag and returns its old value in one step, so a reset is
        // counted only if a fallback was in force. Disabling MSync leaves the flag and both
        // counters alone.
        if (m_msyncFallback.exchange(false))
            m_msyncFallbackResetCnt.fetch_add(1);
    }
    QRTP_INFO("CRTPSessionClientVideo::EnableMSync=" << enable << ", m_msyncEnableCnt=" << m_msyncEnableCnt.load()
                                                     << ", m_msyncFallbackResetCnt=" << m_msyncFallbackResetCnt.load());
    return QRTP_ERR_NOERR;
}

// ----- Transport, reports and the peer's notices -----

Result CRTPSessionClientVideo::SetMediaTransport(IQmeMediaTransport* transport)
{
    CRTPSessionClient::SetMediaTransport(transport);
    // Detaching, with a null transport, leaves the window as it is; the reset waits until a new
    // transport is attached.
    if (IsScreenShare() && m_sendWindow && transport != nullptr) {
        QRTP_DETAIL("SetMediaTransport: Reset the send window");
        m_sendWindow->ResetSendWindow();
    }
    return QRTP_ERR_NOERR;
}

void CRTPSessionClientVideo::OnRecvReportBlock(uint32_t ssrc, uint32_t extendedHighestSequence)
{
    if (m_sendWindow)
        m_sendWindow->OnSendWindowUpdate(ssrc, extendedHighestSequence);
}

Result CRTPSessionClientVideo::OnRecvASNO(const std::vector<uint32_t>& csis)
{
    return ForwardActiveSpeakers(csis);
}

void CRTPSessionClientVideo::OnActiveVIDsChanged(const uint8_t* vids, uint8_t count)
{
    // A snapshot: no channel is called under the channel-map mutex.
    for (const auto& channel : ChannelSnapshot())
        if ((channel->GetUsageFlags() & CRTPChannel::kUsageSent) != 0)
            channel->UpdateSendingVids(vids, count);
}

Result CRTPSessionClientVideo::SendTrivueEyePosition(uint32_t mediaSourceId, const TrivueEyePosition* position)
{
    QRTP_VERBOSE("SendTrivueEyePosition, mediaSourceID=" << mediaSourceId);
    if (position == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    bool found = false;
    const uint32_t ssrc = ReceivedSsrcOfSource(kEyePositionLookup, mediaSourceId, found);
    if (!found)
        return QRTP_ERR_REFUSED;
    QRTP_DETAIL("SendTrivueEyePosition: using SSRC from channel: " << ssrc);
    const auto& handler = RTCPHandler();
    if (!handler)
        return QRTP_ERR_REFUSED;
    CPSFBPacket packet;
    // A zero from the encoder ends the call with nothing sent and with the no-error result.
    if (EncodeTrivueEyePositionFeedback(ssrc, *position, packet) == 0)
        return QRTP_ERR_NOERR;
    // The block is larger than the packet so that SRTCP can append its trailer without another
    // allocation.
    CCmMessageBlockPtr block = CCmMessageBlock::Create(packet.GetLength() + CRTCPHandler::kSrtcpTrailerRoom);
    CCmByteStreamT stream(*block);
    if (packet.Encode(stream))
        handler->SendRTCPPacket(*block);
    return QRTP_ERR_NOERR;
}

// ----- Sending -----

Result CRTPSessionClientVideo::SendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                             const RTPPacketSendInfo& info)
{
    // TCP delivers in order, so RTCP that is still pending has to be written before the media
    // packet if it is not to queue behind it.
    if (GetTransportType() == TRANSPORT_TYPE_TCP && RTCPHandler())
        RTCPHandler()->FlushPendingRTCPPackets();
    return SendRTPPacketCommon(packet, meta, info);
}

} // namespace qrtp
