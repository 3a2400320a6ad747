#include "channel/rtp_stream.h"

#include "base/ntp_timestamp.h"
#include "base/random.h"
#include "base/trace.h"
#include "base/vid_sequence_manager.h"
#include "channel/channel_session.h"
#include "channel/rtp_channel.h"
#include "context/session_context.h"
#include "packet/rtp_extension_decoders.h"
#include "qrtp/observers.h"
#include "qrtp/rtp_header.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/rtp_packet_tracer.h"
#include "rtcp/stats/send_stream_stats.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr float kBandwidthShare = 0.9F;
constexpr uint32_t kMaxMarkerFrameDelayMs = 65534;
constexpr uint32_t kElementRoom = 16;
/// The one-byte form takes ids up to its terminator here; the packet refuses the terminator itself.
constexpr uint8_t kOneByteMaxElementId = 15;

uint32_t StreamTransportType(const CRTPSessionContext& context)
{
    const TransportType type = context.GetTransportType();
    if (type == TRANSPORT_TYPE_UNKNOWN)
        return context.GetSessionType() == QRTP_SESSION_SCREEN_SHARE ? TRANSPORT_TYPE_TCP : TRANSPORT_TYPE_UDP;
    return type;
}

} // namespace

struct CRTPStream::RepairPlan {
    /// After SRTP a packet with a priority is not kept.
    static bool KeepsForRtx(bool rtxBeforeSrtp, uint8_t priority) { return rtxBeforeSrtp || priority == 0; }

    std::shared_ptr<CRovaEncoderManager> fec;
    bool fecBeforeSrtp = false;
    std::shared_ptr<CRTXEncoderManager> rtx;
    bool rtxBeforeSrtp = false;
};

CRTPStream::RepairPlan CRTPStream::PlanRepair(uint8_t priority) const
{
    COutboundConfig& outbound = m_context->GetOutboundConfig();
    RepairPlan plan;
    if (m_context->IsFecEnabled()) {
        plan.fec = outbound.GetRovaEncoderManager();
        plan.fecBeforeSrtp = outbound.IsFecBeforeSrtp();
    }
    if (m_context->IsRtxEnabled()) {
        plan.rtxBeforeSrtp = outbound.IsRtxBeforeSrtp();
        if (RepairPlan::KeepsForRtx(plan.rtxBeforeSrtp, priority))
            plan.rtx = outbound.GetRTXEncoderManager();
    }
    return plan;
}

struct CRTPStream::OutgoingPacket {
    OutgoingPacket(const OutputFrameInfo& frameInfo, uint32_t now) : frame(frameInfo), nowMs(now) {}

    const OutputFrameInfo& frame;
    uint32_t nowMs;
    CRTPPacket packet;
    CCmMessageBlockPtr protectedPayload; ///< What SFrame or the cipher made of the payload.
    CCmMessageBlockPtr block;            ///< The packed packet; protected in place by SRTP.
    CCmMessageBlockPtr clearCopy;        ///< Before SRTP, kept for a repair after the send.
    RepairPlan plan;
    bool repairAfterSend = false;
    uint8_t priority = 0;
    RTPPacketSendInfo info;
};

CRTPStream::CRTPStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction)
    : m_sendStats(std::make_shared<CSendStreamStats>()),
      m_recvStats(std::make_shared<CRecvStreamStats>()),
      m_session(session),
      m_context(session.GetSessionContext()),
      m_sequence(FirstSequenceNumber(
          static_cast<uint16_t>(static_cast<uint16_t>(GetStreamPseudoRandomNumber()) % kSequenceStartRange))),
      m_transportType(StreamTransportType(*m_context)),
      m_ssrc(ssrc),
      m_clockRate(clockRate),
      m_direction(direction)
{
    m_captureTickReverter = std::make_shared<CLipSyncCaptureTickReverter>(clockRate, GetStreamTag());
    SetObjectKey("CRTPStream", GetStreamTag());
}

CRTPStream::~CRTPStream() = default;

// Binding.

std::string CRTPStream::GetStreamTag() const
{
    const auto channel = GetChannel();
    std::string tag = channel ? channel->GetTag() : m_context->GetTag();
    tag.append(m_direction == STREAM_OUT ? ".Tx" : ".Rx").append(std::to_string(m_ssrc));
    return tag;
}

void CRTPStream::SetChannel(const std::shared_ptr<CRTPChannel>& channel)
{
    const std::lock_guard lock(m_mutex);
    const auto old = m_channel.lock();
    const uint32_t oldId = old ? old->GetChannelId() : 0;
    m_channel = channel;
    m_boundChannel = channel.get();
    if (!channel) {
        m_channelId = kUnbound;
        m_csi = kUnbound;
        QRTP_INFO_PLAIN(GetObjectKey() << "::SetChannel, channel is null");
        return;
    }
    m_channelId = channel->GetChannelId();
    m_csi = channel->GetCSI();
    QRTP_INFO_PLAIN(GetObjectKey() << "::SetChannel, channelId=" << m_channelId << ", oldChannelId=" << oldId);
}

std::shared_ptr<CRTPChannel> CRTPStream::GetChannel() const
{
    const std::lock_guard lock(m_mutex);
    return m_channel.lock();
}

uint32_t CRTPStream::GetChannelId() const
{
    const std::lock_guard lock(m_mutex);
    return m_channelId;
}

bool CRTPStream::IsBoundTo(const CRTPChannel& channel, uint32_t channelId) const
{
    const std::lock_guard lock(m_mutex);
    return m_boundChannel == &channel && m_channelId == channelId && !m_channel.expired();
}

uint32_t CRTPStream::GetCSI() const
{
    const std::lock_guard lock(m_mutex);
    return m_csi;
}

void CRTPStream::SetCSI(uint32_t csi)
{
    const std::lock_guard lock(m_mutex);
    m_csi = csi;
}

void CRTPStream::FillChannelIdentity(OutputFrameInfo& frame) const
{
    const std::lock_guard lock(m_mutex);
    frame.channelId = m_channelId;
    frame.csi = m_csi;
}

void CRTPStream::FollowChannel(CRTPChannel& channel)
{
    if (channel.GetChannelId() != GetChannelId())
        SetChannel(channel.shared_from_this());
}

// Settings.

void CRTPStream::SetStreamId(uint16_t id)
{
    m_streamId.store(id);
    QRTP_DETAIL_PLAIN(GetObjectKey() << "::SetStreamId, id=" << id);
}

void CRTPStream::SetResolution(uint32_t resolution)
{
    if (m_resolution.exchange(resolution) == resolution)
        return;
    QRTP_INFO_PLAIN(GetObjectKey() << "::SetResolution, res=" << resolution << " " << (resolution >> 16) << "x"
                                   << (resolution & 0xFFFF));
}

std::shared_ptr<CRecvStreamStats> CRTPStream::GetRecvStreamStats() const
{
    return IsSending() ? nullptr : m_recvStats;
}

std::shared_ptr<CSendStreamStats> CRTPStream::GetSendStreamStats() const
{
    return IsSending() ? m_sendStats : nullptr;
}

std::vector<uint8_t> CRTPStream::GetStreamVids() const
{
    return IsSending() ? GetVidList() : std::vector<uint8_t>();
}

std::vector<uint8_t> CRTPStream::GetVidList() const
{
    const std::lock_guard lock(m_vidMutex);
    return m_vids;
}

CVidList CRTPStream::CopyVidList() const
{
    const std::lock_guard lock(m_vidMutex);
    return CVidList(m_vids);
}

void CRTPStream::SetVidList(std::span<const uint8_t> vids)
{
    const std::lock_guard lock(m_vidMutex);
    m_vids.assign(vids.begin(), vids.end());
}

void CRTPStream::ResetPayloadTypeCache()
{
    // Both caches belong to the stream's own thread; it empties them at its next look-up.
    m_resetCaches.store(true);
}

Result CRTPStream::QueueTelephoneEvent(uint8_t /*event*/, uint16_t /*durationMs*/, uint8_t /*volume*/)
{
    return QRTP_ERR_NOERR;
}

uint32_t CRTPStream::StoreBandwidth(uint32_t bytesPerSecond)
{
    const float shared = static_cast<float>(bytesPerSecond) / kBandwidthShare;
    const uint32_t stored = shared >= static_cast<float>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(shared);
    m_storedBandwidth.store(stored);
    m_sendStats->SetTargetBandwidth(stored);
    return stored;
}

void CRTPStream::UpdateBandwidth(uint32_t bytesPerSecond)
{
    const uint32_t stored = StoreBandwidth(bytesPerSecond);
    if (const auto control = GetSendingControl())
        control->UpdateBandwidth(stored);
}

void CRTPStream::SetMaxPacketSize(uint16_t bytes)
{
    if (const auto control = GetSendingControl())
        control->SetMaxPacketSize(bytes);
}

std::shared_ptr<ISendingControl> CRTPStream::GetSendingControl() const
{
    return std::atomic_load(&m_sendingControl);
}

bool CRTPStream::ReusesRefusedNumbers() const
{
    return IsVideoSession(m_context->GetSessionType()) && m_transportType.load() == TRANSPORT_TYPE_TCP;
}

Result CRTPStream::UpdateSRInfo(NTPTimestamp ntp, uint32_t rtpTimestamp)
{
    if (ntp.ToMs() == 0 || rtpTimestamp == 0)
        return QRTP_ERR_NOERR;
    if (const auto channel = GetChannel())
        channel->ForwardSRInfo(m_ssrc, ntp.ToU64(), rtpTimestamp, m_clockRate);
    m_captureTickReverter->UpdateTimeSyncInfo(ntp, rtpTimestamp, false);
    return QRTP_ERR_NOERR;
}

void CRTPStream::OnBandwidthUpdated(uint32_t bytesPerSecond, IRTPNetworkStatusObserver* observer)
{
    if (observer == nullptr)
        return;
    const std::vector<uint8_t> vids = GetVidList();
    StreamIdentityRecord identity;
    identity.trackLabel = GetChannelId();
    identity.did = static_cast<uint8_t>(GetStreamId());
    identity.vids = vids.empty() ? nullptr : vids.data();
    identity.vidCount = static_cast<uint8_t>(std::min<size_t>(vids.size(), UINT8_MAX));
    QRTP_INFO("OnBandwidthUpdated, TrackLabel = " << identity.trackLabel << ", ssrc = " << m_ssrc
                                                  << ", DID = " << unsigned{identity.did}
                                                  << ", BwInBitPerSec = " << uint64_t{bytesPerSecond} * 8);
    observer->OnStreamBandwidthNotification(identity, bytesPerSecond);
}

// Caches and extensions.

uint8_t CRTPStream::GetPayloadTypeToSendPacket(CodecType codecType, std::span<const uint8_t> vids)
{
    if (m_resetCaches.exchange(false)) {
        m_sendCacheCodec = m_recvCacheCodec = CODEC_TYPE_NONE;
        m_sendCachePayloadType = m_recvCachePayloadType = 0xFF;
    }
    COutboundConfig& outbound = m_context->GetOutboundConfig();
    CodecInfo info;
    if (codecType == CODEC_TYPE_TELEPHONE_EVENT)
        return outbound._QueryCodecInfoByCodecType(codecType, info) == QRTP_ERR_NOERR ? info.payloadType : 0;
    if (codecType == m_sendCacheCodec && m_sendCachePayloadType != 0xFF)
        return m_sendCachePayloadType;
    m_sendCacheCodec = codecType;
    const Result found = codecType == CODEC_TYPE_AV1
                             ? outbound._QueryCodecInfoByCodecType(codecType, info)
                             : outbound._QueryCodecInfoByVid(vids.empty() ? -1 : vids.front(), codecType, info);
    if (found != QRTP_ERR_NOERR) {
        m_sendCachePayloadType = 0xFF;
        QRTP_ERROR_EVERY(kRtpTracePeriod, "GetPayloadTypeToSendPacket: Get payload type fail! codecType=" << codecType);
        return 0;
    }
    m_sendCachePayloadType = info.payloadType;
    return info.payloadType;
}

CodecType CRTPStream::GetCodecTypeByPayloadType(uint8_t payloadType)
{
    if (m_resetCaches.exchange(false)) {
        m_sendCacheCodec = m_recvCacheCodec = CODEC_TYPE_NONE;
        m_sendCachePayloadType = m_recvCachePayloadType = 0xFF;
    }
    if (payloadType == m_recvCachePayloadType && m_recvCacheCodec != CODEC_TYPE_NONE)
        return m_recvCacheCodec;
    CodecInfo info;
    if (!m_context->GetInboundConfig()._QueryCodecInfoByPayloadType(payloadType, info)) {
        QRTP_ERROR_EVERY(kRtpTracePeriod,
                         "GetCodecTypeByPayloadType: failed to get codec type by RTP payload type: payload type = "
                             << unsigned{payloadType} << ", err: " << QRTP_ERR_UNKNOWN_PAYLOAD_TYPE);
        return CODEC_TYPE_UNKNOWN;
    }
    m_recvCachePayloadType = payloadType;
    m_recvCacheCodec = info.codecType;
    return info.codecType;
}

bool CRTPStream::BuildRTPHeaderExtension(CRTPPacket& packet, RTPExtensionType type, const void* value)
{
    const CRTPHeaderExtManager& manager = m_context->GetOutboundConfig().GetHeaderExtManager();
    const RTPHeaderExtHandler* handler = manager.GetExtHandler(type);
    if (handler == nullptr || handler->build == nullptr)
        return false;
    const uint8_t id = manager.GetExtId(type);
    uint8_t element[kElementRoom] = {};
    uint8_t length = kElementRoom;
    if (handler->build(type, value, element, &length) != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN_EVERY(kRtpTracePeriod, GetObjectKey()
                                                   << "::BuildRTPHeaderExtension: Failed to build RTP header "
                                                      "extension: extType="
                                                   << type << ", extId=" << unsigned{id}
                                                   << ", extName=" << manager.GetExtUri(type));
        return false;
    }
    if (length == 0)
        return true;
    const RTPExtensionForm form = FormOf(packet.GetExtensionProfileID());
    if (form == RTPExtensionForm::OneByte && (id > kOneByteMaxElementId || length > kOneByteMaxLength))
        return true;
    if (form == RTPExtensionForm::Unknown)
        return true;
    // A packet holding its thirteen elements refuses the rest, which is no failure here.
    (void)packet.AddExtensionElement(id, element, length);
    return true;
}

uint16_t CRTPStream::NextVidSequence(const OutputFrameInfo& frame, uint16_t packetSequence)
{
    if (frame.vids.empty())
        return packetSequence;
    return m_context->GetOutboundConfig().GetVidSequenceManager()->Next(frame.vids.front());
}

void CRTPStream::BuildTransportWideExtensions(CRTPPacket& packet, uint32_t nowMs, uint16_t& twccSequence)
{
    const CRTPHeaderExtManager& manager = m_context->GetOutboundConfig().GetHeaderExtManager();
    if (manager.GetExtId(RTPEXT_TWCC) != 0) {
        const uint16_t sequence = m_context->GetOutboundConfig().NextTransportWideSequence();
        if (BuildRTPHeaderExtension(packet, RTPEXT_TWCC, &sequence))
            twccSequence = sequence;
    }
    const uint32_t absSendTime = MicroTimestamp{uint64_t{nowMs} * kUsPerMs}.ToAbsSendTime();
    BuildRTPHeaderExtension(packet, RTPEXT_AbsSendTime, &absSendTime);
}

int32_t CRTPStream::TransmissionOffsetOf(uint32_t elapsedMs, uint32_t clockRate)
{
    constexpr double kMsPerSecond = 1000.0;
    const double units = static_cast<double>(elapsedMs) * clockRate / kMsPerSecond;
    return static_cast<int32_t>(std::clamp<double>(units, INT32_MIN, INT32_MAX));
}

void CRTPStream::CountInputBytes(uint32_t bytes, uint32_t nowMs)
{
    if (const auto& monitor = m_context->GetStreamMonitor())
        monitor->AddInputData(bytes, nowMs);
    m_sendStats->AddInputData(bytes, nowMs);
}

// IFECParameterTracker.

void CRTPStream::TrackFECParameter(uint8_t n, uint8_t k, uint32_t nowMs)
{
    if (m_fecTracker)
        m_fecTracker->TrackFECParameter(n, k, nowMs);
}

uint8_t CRTPStream::GetCurrentN() const
{
    return m_fecTracker ? m_fecTracker->GetCurrentN() : 0;
}

uint8_t CRTPStream::GetCurrentK() const
{
    return m_fecTracker ? m_fecTracker->GetCurrentK() : 0;
}

// ISendingControlSink.

uint32_t CRTPStream::OnFrameSent(uint32_t /*channelId*/)
{
    m_sendStats->OnFrameSent(NowMs());
    return QRTP_ERR_NOERR;
}

uint32_t CRTPStream::OnT0FrameDropped(uint32_t ssrc)
{
    return m_session.HandleT0FrameDropped(ssrc);
}

uint32_t CRTPStream::OnMaxDelayReached(uint32_t ssrc)
{
    return m_session.OnSendBufferMaxDelay(ssrc);
}

void CRTPStream::OnFrameAdapted(uint32_t channelId, uint32_t /*captureTickMs*/, FrameDecision decision,
                                uint32_t remainingMediaLength, uint8_t /*priority*/, const AdaptedFrameRecord* record,
                                uint32_t /*reserved*/)
{
    if (IRTPSendEventSink* sink = m_context->GetOutboundConfig().GetSendEventSink()) {
        StreamIdentityRecord identity;
        identity.trackLabel = channelId;
        identity.did = static_cast<uint8_t>(GetStreamId());
        FrameSendInfo info;
        if (record != nullptr)
            info = {record->rtpTimestamp, record->captureTickMs, record->did, record->priority,
                    record->remainingMediaLength};
        sink->OnFrameSendEvent(identity, static_cast<FrameSendDecision>(decision), remainingMediaLength, &info,
                               sizeof(info));
    }
    if (decision != FRAME_SEND) {
        m_sendStats->AddSendingControlDrop();
        if (const auto& monitor = m_context->GetStreamMonitor())
            monitor->AddSendingControlDrop();
    }
}

void CRTPStream::OnSendBufferStatus(uint32_t channelId, uint32_t bufferedBytes, uint32_t frameCount, uint32_t maxBytes)
{
    IRTPSendEventSink* sink = m_context->GetOutboundConfig().GetSendEventSink();
    if (sink == nullptr)
        return;
    StreamIdentityRecord identity;
    identity.trackLabel = channelId;
    identity.did = static_cast<uint8_t>(GetStreamId());
    sink->OnSendBufferStatus(identity, bufferedBytes, frameCount, maxBytes);
}

Result CRTPStream::SendThroughDirectSend(CCmMessageBlock& payload, CRTPPacketMetaInfo& meta,
                                         const OutputFrameInfo& frame)
{
    const auto control = GetSendingControl();
    if (!control)
        return QRTP_ERR_WRONG_STATE;
    m_directFrame = &frame;
    const Result result = static_cast<Result>(control->SendRTPPacket(payload, meta, nullptr));
    m_directFrame = nullptr;
    return result;
}

// The output stage.

uint32_t CRTPStream::OnOutputData(CCmMessageBlock& payload, FramePacketSendInfo& meta, const CFrameUnit* frame)
{
    if (frame == nullptr && m_directFrame == nullptr)
        return static_cast<uint32_t>(QRTP_ERR_WRONG_STATE);
    OutgoingPacket out(frame != nullptr ? frame->MediaInfo() : *m_directFrame, NowMs());
    out.priority = out.frame.Priority();
    out.plan = PlanRepair(out.priority);
    out.repairAfterSend = ReusesRefusedNumbers();

    if (const Result refused = RefuseWhenHistoryFull(out.plan); refused != QRTP_ERR_NOERR)
        return static_cast<uint32_t>(refused);
    NumberPacket(out, meta);
    if (const Result result = ProtectPayload(out, payload); result != QRTP_ERR_NOERR)
        return static_cast<uint32_t>(result);
    if (const Result result = PackPacket(out, meta); result != QRTP_ERR_NOERR)
        return static_cast<uint32_t>(result);
    KeepBeforeSrtp(out);
    if (const Result result = ProtectWithSrtp(out); result != QRTP_ERR_NOERR)
        return static_cast<uint32_t>(result);
    KeepAfterSrtp(out);
    const Result sent = Transmit(out, meta);
    if (sent == QRTP_ERR_NOERR)
        KeepAfterSend(out);
    Account(out, sent);
    if (sent != QRTP_ERR_NOERR && out.repairAfterSend)
        GiveBackNumbers(out.frame);
    return static_cast<uint32_t>(sent);
}

Result CRTPStream::RefuseWhenHistoryFull(const RepairPlan& plan) const
{
    // A refused packet must use up no number, or the gap could never be repaired.
    if (plan.rtx && plan.rtx->IsLongDelayFull(m_ssrc))
        return QRTP_ERR_PACKET_NOT_SENT;
    return QRTP_ERR_NOERR;
}

void CRTPStream::NumberPacket(OutgoingPacket& out, const CRTPPacketMetaInfo& meta)
{
    CRTPPacket& packet = out.packet;
    packet.SetSequenceNumber(++m_sequence);
    if (meta.marker) {
        packet.SetMarker(true);
        if (out.nowMs - out.frame.captureTick <= kMaxMarkerFrameDelayMs)
            m_markerFrameDelayMs = out.nowMs - out.frame.captureTick;
        if (meta.enqueueTick != 0 && static_cast<int32_t>(out.nowMs - meta.enqueueTick) >= 0) {
            out.info.frameSendTime = out.nowMs - meta.enqueueTick;
            out.info.frameIsIdr = meta.frameKind == FRAME_KIND_KEY;
        }
    }
    packet.SetTimestamp(out.frame.rtpTimestamp);
    if (m_addCsrc.load() && out.frame.codecType != CODEC_TYPE_TELEPHONE_EVENT && packet.GetCSRCCount() < kMaxCsrcs)
        packet.AddCSRC(GetCSI());
    packet.SetPayloadType(out.frame.payloadType);
    packet.SetSSRC(m_ssrc);
}

Result CRTPStream::ProtectPayload(OutgoingPacket& out, CCmMessageBlock& payload)
{
    const auto channel = GetChannel();
    IChannelSession* session = channel ? channel->GetSession() : nullptr;
    // Without its channel or session a stream cannot tell whether the payload must be protected: it sends nothing.
    if (!channel || session == nullptr)
        return QRTP_ERR_WRONG_STATE;

    CCmMessageBlockPtr sframe;
    if (const Result result = channel->EncryptPayloadBySFrame(payload, sframe); result != QRTP_ERR_NOERR) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "OnOutputData: Failed to protect the RTP payload by Sframe err: " << result);
        return result;
    }
    if (sframe) {
        CCmMessageBlockPtr ciphered;
        if (const Result result = channel->EncryptRtpPayload(*sframe, ciphered); result != QRTP_ERR_NOERR) {
            QRTP_WARN_EVERY(kRtpTracePeriod, "OnOutputData: Failed to protect the RTP payload by aeserr: " << result);
            return result;
        }
        out.protectedPayload = ciphered ? std::move(ciphered) : std::move(sframe);
    } else if (session->IsSFrameEnabled()) {
        // SFrame on but nothing protected: never send the payload as it came.
        return QRTP_ERR_PACKET_DROPPED;
    }
    // The packet lives only while this packet is sent, and the payload outlives it.
    out.packet.BorrowPayload(out.protectedPayload ? *out.protectedPayload : payload);
    return QRTP_ERR_NOERR;
}

Result CRTPStream::PackPacket(OutgoingPacket& out, const CRTPPacketMetaInfo& meta)
{
    BuildRTPHeaderExtensions(out.packet, meta, out.frame, out.nowMs, out.info.twccSeq);
    if (m_sendTracer)
        m_sendTracer->TraceRTPPacket(out.packet);
    // Packing into a block without storage leaves room behind the packet for the SRTP tag.
    out.block = std::make_unique<CCmMessageBlock>();
    return out.packet.Pack(*out.block);
}

void CRTPStream::KeepBeforeSrtp(OutgoingPacket& out)
{
    const bool fec = out.plan.fec && out.plan.fecBeforeSrtp;
    const bool rtx = out.plan.rtx && out.plan.rtxBeforeSrtp;
    if (!fec && !rtx)
        return;
    if (out.repairAfterSend) {
        // A real copy: SRTP changes the block in place.
        out.clearCopy = out.block->CombineSingleBuffer();
        return;
    }
    KeepForRepair(out, *out.block, /*afterSrtp=*/false);
}

void CRTPStream::KeepAfterSrtp(OutgoingPacket& out)
{
    if (!out.repairAfterSend)
        KeepForRepair(out, *out.block, /*afterSrtp=*/true);
}

void CRTPStream::KeepAfterSend(OutgoingPacket& out)
{
    if (!out.repairAfterSend)
        return;
    if (out.clearCopy)
        KeepForRepair(out, *out.clearCopy, /*afterSrtp=*/false);
    KeepForRepair(out, *out.block, /*afterSrtp=*/true);
}

void CRTPStream::KeepForRepair(OutgoingPacket& out, const CCmMessageBlock& packet, bool afterSrtp)
{
    // The orders may have changed since the plan, and the managers been emptied: a packet is kept only as the order
    // in force says, which cannot change before it is in.
    const COutboundConfig& outbound = m_context->GetOutboundConfig();
    const auto hold = outbound.HoldRepairOrders();
    const bool fecBeforeSrtp = outbound.IsFecBeforeSrtp();
    const bool rtxBeforeSrtp = outbound.IsRtxBeforeSrtp();
    const uint16_t sequence = out.packet.GetSequenceNumber();
    if (out.plan.fec && fecBeforeSrtp != afterSrtp) {
        bool marker = out.packet.HasMarker();
        if (IsAudioSession(m_context->GetSessionType()))
            marker = true;
        else
            StripAwayMarkerForLowVideoStream(marker);
        out.plan.fec->AddMediaPacket(out.packet.GetCSRC(0), m_ssrc, sequence, packet, marker, out.priority);
    }
    if (out.plan.rtx && rtxBeforeSrtp != afterSrtp && RepairPlan::KeepsForRtx(rtxBeforeSrtp, out.priority)) {
        // The history shares the bytes it is given, and SRTP will change these in place.
        std::shared_ptr<CCmMessageBlock> copy =
            afterSrtp || out.repairAfterSend ? nullptr : CRTXEncoderManager::CopyForHistory(packet);
        // The history was asked before the packet was numbered; a refusal now keeps the packet from repair only.
        CRTXEncoderManager& rtx = *out.plan.rtx;
        if (copy)
            (void)rtx.CacheOrigPacket(m_ssrc, sequence, std::move(copy), out.frame.rtpTimestamp, 0);
        else
            (void)rtx.CacheOrigPacket(m_ssrc, sequence, packet, out.frame.rtpTimestamp, 0);
    }
}

void CRTPStream::StripAwayMarkerForLowVideoStream(bool& marker) const
{
    const uint32_t probingSsrc = m_context->GetOutboundConfig().GetFecBandwidthProbingContext()->GetSsrc();
    if (probingSsrc == CFecBandwidthProbingContext::kNoSsrc || probingSsrc == m_ssrc)
        return;
    marker = false;
    QRTP_VERBOSE("StripAwayMarkerForLowVideoStream: ssrc=" << m_ssrc << ", ssrc for probing=" << probingSsrc);
}

Result CRTPStream::ProtectWithSrtp(OutgoingPacket& out)
{
    const Result result = m_context->GetCryptoSuite().ProtectRTP(*out.block);
    if (result != QRTP_ERR_NOERR)
        QRTP_WARN_EVERY(kRtpTracePeriod, "OnOutputData: Failed to protect the RTP packet, err: " << result);
    return result;
}

Result CRTPStream::Transmit(OutgoingPacket& out, const CRTPPacketMetaInfo& meta)
{
    RTPPacketSendInfo& info = out.info;
    info.ssrc = m_ssrc;
    info.csi = GetCSI();
    info.did = meta.did;
    info.sequence = out.packet.GetSequenceNumber();
    info.length = out.block->GetChainedLength();
    info.payloadLength = out.packet.GetPayloadLength();
    info.rtpTimestamp = out.frame.rtpTimestamp;
    info.captureTick = out.frame.captureTick;
    info.enqueueTick = meta.enqueueTick;
    info.sendTick = out.nowMs;
    info.clockRate = meta.clockRate;
    info.sendingTickUs = NowUs();
    info.localDelay = static_cast<uint16_t>(std::min<uint32_t>(m_markerFrameDelayMs, UINT16_MAX));
    return m_session.LogAndSendRTPPacket(*out.block, meta, info);
}

void CRTPStream::Account(OutgoingPacket& out, Result sendResult)
{
    const bool failed = sendResult != QRTP_ERR_NOERR;
    const uint32_t tickMs = NowMs();
    out.info.sendTick = tickMs;
    if (!failed) {
        if (const auto control = GetSendingControl())
            control->AddToSendWindow(m_ssrc, out.info.sequence, out.info.length);
    }
    m_sendStats->NotifyRTPPacketSent(out.info, tickMs, failed);
    m_session.NotifyRTPPacketSent(out.info, tickMs, failed);
    OnRTPPacketSent(out.info, tickMs, failed);
}

void CRTPStream::GiveBackNumbers(const OutputFrameInfo& frame)
{
    --m_sequence;
    if (!frame.vids.empty())
        m_context->GetOutboundConfig().GetVidSequenceManager()->Revert(frame.vids.front());
}

// The receive side.

void CRTPStream::FillRecvInfo(const CRTPPacket& packet, bool recovered, bool retransmitted,
                              ReceivedPacketInfo& received)
{
    const CRTPHeaderExtManager& extensions = m_context->GetInboundConfig().GetHeaderExtManager();
    RTPPacketRecvInfo& info = received.info;
    info.ssrc = packet.GetSSRC();
    info.sequence = packet.GetSequenceNumber();
    DecodeExtensionTWCCSequence(extensions, packet, info.twccSeq);
    DecodeExtensionABSSendTime(extensions, packet, info.absSendTime);
    info.length = packet.GetUnpackLength();
    info.timestamp = packet.GetTimestamp();
    info.clockRate = m_clockRate;
    info.recovered = recovered;
    info.retransmitted = retransmitted;
    info.recvTickUs = NowUs();
    DecodeExtensionRovaSeqTimestamp(extensions, packet, info.rovaSequence, info.rovaTimestamp);
    RTPHeaderExtVidInfo vids{received.vids.data(), static_cast<uint8_t>(received.vids.size())};
    if (DecodeExtensionVidArray(extensions, packet, vids)) {
        info.vids = std::span<const uint8_t>(received.vids.data(), vids.vidCount);
        SetVidList(info.vids);
    }
    const uint8_t csrcCount = std::min<uint8_t>(packet.GetCSRCCount(), kMaxCsrcs);
    for (uint8_t i = 0; i < csrcCount; ++i)
        received.csrcs[i] = packet.GetCSRC(i);
    info.csrcs = std::span<const uint32_t>(received.csrcs.data(), csrcCount);
}

void CRTPStream::NotifyPacketReceived(ReceivedPacketInfo& received, uint32_t nowMs, uint32_t rtpTime)
{
    const auto& monitor = m_context->GetStreamMonitor();
    m_recvStats->NotifyRTPPacketRecv(received.info, nowMs, monitor.get(), m_context->IsFECForRTXEnabled());
    // 0 until a sender report gives the time base.
    const uint32_t captureTick = m_recvStats->ConvertRTPTimeToTick(rtpTime);
    m_session.NotifyRTPPacketReceived(received.info, nowMs, captureTick);
}

void CRTPStream::FillReceivedRecord(const CRTPPacket& packet, MediaDataRecord& record,
                                    std::array<uint32_t, kMaxCsrcs>& csrcs, std::span<const uint8_t> vids)
{
    record.rtpTimestamp = packet.GetTimestamp();
    record.codecType = GetCodecTypeByPayloadType(packet.GetPayloadType());
    record.marker = packet.HasMarker();
    record.size = packet.GetPayloadLength();
    record.data = packet.GetPayloadData();
    record.csrcCount = std::min<uint8_t>(packet.GetCSRCCount(), kMaxCsrcs);
    for (uint8_t i = 0; i < record.csrcCount; ++i)
        csrcs[i] = packet.GetCSRC(i);
    record.csrcArray = csrcs.data();
    record.ssrc = m_ssrc;
    record.vidCount = static_cast<uint8_t>(std::min<size_t>(vids.size(), UINT8_MAX));
    record.vidArray = vids.empty() ? nullptr : vids.data();
}

bool CRTPStream::IsDuplicate(uint16_t sequence, bool repaired)
{
    // An original whose repair came first is one SRTP never saw, so it may come long after the window has moved on.
    if (m_received.IsSequenceRecorded(sequence) || m_repaired.IsRepaired(sequence))
        return true;
    m_received.RecordSequence(sequence);
    m_repaired.RecordSequence(sequence, repaired);
    return false;
}

} // namespace qrtp
