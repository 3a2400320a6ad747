/*
 * Sends the session's audio packets and follows each one with the FEC and RTX packets that are
 * waiting, charging the bytes to the session's tokens. SendRTPPacket picks one of two paths. The
 * ordinary path sends waiting repair packets without asking how many tokens are left, while the
 * low-bandwidth path sends a repair packet only if the tokens cover its size. The choice rests on
 * a flag stored by OnNetworkControlledInformation and on the outbound setting for dynamic FEC.
 * Questions about the channels are answered by walking a snapshot of them.
 */
#include "session/rtp_session_client_audio.h"

#include "base/trace.h"
#include "channel/rtp_channel.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "util/clock.h"

namespace qrtp {

namespace {

constexpr const char* kClassName = "CRTPSessionClientAudio";

CRTPPacketMetaInfo FlushDescription(FrameKind kind)
{
    CRTPPacketMetaInfo meta;
    meta.frameKind = kind;
    meta.priority = PACKAGE_PRIORITY_NORMAL;
    return meta;
}

bool Receives(const CRTPChannel& channel)
{
    return (channel.GetUsageFlags() & CRTPChannel::kUsageReceived) != 0;
}

} // namespace

CRTPSessionClientAudio::CRTPSessionClientAudio(const QRTPSessionParams& params) : CRTPSessionClient(params)
{
    SetObjectKey(kClassName, Context()->GetTag());
    QRTP_INFO_PLAIN(QRTP_KEY << "CRTPSessionClientAudio"
                             << " [+ObjLife Constructing+]" << QRTP_THIS);
}

CRTPSessionClientAudio::~CRTPSessionClientAudio()
{
    QRTP_INFO_PLAIN(QRTP_KEY << "~CRTPSessionClientAudio: RTP session for audio is destructed"
                             << " [-ObjLife Destructing-]" << QRTP_THIS);
}

void CRTPSessionClientAudio::OnNetworkControlledInformation(uint32_t state, const qqos::QoSInformationRecord& info,
                                                            uint32_t bandwidth, uint32_t targetRate, bool receiveSide,
                                                            uint8_t lowBandwidth, bool hold)
{
    // The flag keeps its last value while dynamic FEC for audio is off. SendRTPPacket asks for the
    // setting again, so a leftover true doesn't select the low-bandwidth path.
    if (Context()->GetOutboundConfig().IsDynamicFecForAudio())
        m_lowBandwidth.store(lowBandwidth != 0);
    CRTPSessionClient::OnNetworkControlledInformation(state, info, bandwidth, targetRate, receiveSide, lowBandwidth,
                                                      hold);
}

Result CRTPSessionClientAudio::OnRecvASNO(const std::vector<uint32_t>& csis)
{
    return ForwardActiveSpeakers(csis);
}

bool CRTPSessionClientAudio::GetVoIPMetrics(VoIPMetricsRecord& metrics)
{
    // The snapshot shares ownership, so a channel removed during the walk stays alive until the
    // walk ends. A receiving channel that reports nothing is passed over, and the next one is
    // asked.
    for (const auto& channel : ChannelSnapshot())
        if (Receives(*channel) && channel->ReportVoIPMetrics(metrics))
            return true;
    return false;
}

bool CRTPSessionClientAudio::QueryAudioChannelState(uint32_t* state, uint32_t* detail)
{
    // Unlike GetVoIPMetrics, this stops at the first receiving channel even when its answer is
    // false.
    for (const auto& channel : ChannelSnapshot())
        if (Receives(*channel))
            return channel->QueryAudioChannelState(state, detail);
    return false;
}

Result CRTPSessionClientAudio::SendTrivueEyePosition(uint32_t /*mediaSourceId*/, const TrivueEyePosition* /*position*/)
{
    return QRTP_ERR_NOT_APPLICABLE;
}

// ----- Sending -----

Result CRTPSessionClientAudio::SendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                             const RTPPacketSendInfo& info)
{
    if (Context()->GetOutboundConfig().IsDynamicFecForAudio() && m_lowBandwidth.load())
        return SendRTPPacketUnderLowBandwidth(packet, meta, info);
    const Result result = SendRTPPacketCommon(packet, meta, info);
    // Only a successful media send is charged. The repair flush below runs after a failed send
    // too, and its outcome doesn't change the result, which speaks for the media packet alone.
    if (result == QRTP_ERR_NOERR)
        ConsumeSessionTokens(info.length);
    FlushRepairPackets();
    return result;
}

void CRTPSessionClientAudio::FlushRepairPackets()
{
    const COutboundConfig& outbound = Context()->GetOutboundConfig();
    if (const auto fec = outbound.GetRovaEncoderManager()) {
        for (;;) {
            const std::optional<int32_t> sent = SendWaitingFecPacket(*fec);
            // An empty result means nothing was waiting. A value below 1 also ends the loop, so
            // the cast below sees positive sizes only. Sends of 120 and 80 bytes followed by an
            // empty result charge 200.
            if (!sent || *sent < 1)
                break;
            ConsumeSessionTokens(static_cast<uint32_t>(*sent));
        }
    }
    // RTX gets its turn however the FEC loop ended, including after a failed FEC send.
    if (const auto rtx = outbound.GetRTXEncoderManager()) {
        for (;;) {
            const std::optional<int32_t> sent = SendWaitingRtxPacket(*rtx);
            if (!sent || *sent < 1)
                break;
            ConsumeSessionTokens(static_cast<uint32_t>(*sent));
        }
    }
}

std::optional<int32_t> CRTPSessionClientAudio::SendWaitingFecPacket(CRovaEncoderManager& fec)
{
    // Nothing reads this variable; it counts by its lifetime. It lasts until the function returns,
    // so taking the packet out and sending it happen under one hold.
    const auto hold = Context()->GetOutboundConfig().HoldRepairOrders();
    RTPPacketPtr packet;
    CRTPPacketMetaInfo meta = FlushDescription(FRAME_KIND_FEC);
    fec.GetFecPacket(packet, meta);
    if (!packet)
        return std::nullopt;
    return TrySendFecPacket(packet, meta);
}

std::optional<int32_t> CRTPSessionClientAudio::SendWaitingRtxPacket(CRTXEncoderManager& rtx)
{
    const auto hold = Context()->GetOutboundConfig().HoldRepairOrders();
    std::unique_ptr<CRTPPacket> packet;
    CRTPPacketMetaInfo meta = FlushDescription(FRAME_KIND_RTX);
    rtx.GetRtxPacket(packet, meta);
    if (!packet)
        return std::nullopt;
    return TrySendRtxPacket(*packet, meta);
}

Result CRTPSessionClientAudio::SendRTPPacketUnderLowBandwidth(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                                              const RTPPacketSendInfo& info)
{
    QRTP_VERBOSE("CRTPSessionClientAudio::SendRTPPacket availableToken = " << QuerySessionTokens()
                                                                           << ", packetLength = " << info.length);
    // The media packet goes out without a token test. Being charged first, it leaves the repair
    // packets only what remains, and FEC draws on that before RTX.
    const Result result = SendRTPPacketCommon(packet, meta, info);
    if (result == QRTP_ERR_NOERR)
        ConsumeSessionTokens(info.length);
    SendFecPacketsUnderLowBandwidth();
    SendRtxPacketsUnderLowBandwidth();
    return result;
}

uint32_t CRTPSessionClientAudio::SendFecPacketsUnderLowBandwidth()
{
    uint32_t total = 0;
    if (const auto fec = Context()->GetOutboundConfig().GetRovaEncoderManager()) {
        // Expired packets go first, so that they neither use up tokens nor stand in front of
        // fresher ones.
        fec->RemoveExpiredFecPackets();
        while (fec->GetFecPacketCount() != 0) {
            // A packet that doesn't fit stays queued for a later call. With 300 tokens, no refill
            // and three packets of 120, two are sent, 60 tokens remain and the function returns
            // 240.
            if (fec->GetNextFecPacketSize() > QuerySessionTokens())
                return total;
            const std::optional<int32_t> result = SendWaitingFecPacket(*fec);
            if (!result)
                break;
            // A failed send counts as 0 bytes and the loop goes on, where FlushRepairPackets would
            // stop. It still advances, because the packet has already been taken out of the queue.
            const auto sent = static_cast<uint32_t>(std::max(*result, 0));
            ConsumeSessionTokens(sent);
            total += sent;
        }
    }
    QRTP_VERBOSE("CRTPSessionClientAudio::SendFecPacketsUnderLowBandwidth len = " << total);
    return total;
}

uint32_t CRTPSessionClientAudio::SendRtxPacketsUnderLowBandwidth()
{
    uint32_t total = 0;
    if (const auto rtx = Context()->GetOutboundConfig().GetRTXEncoderManager()) {
        // RTX expiry is judged here from the current time and a lifetime given by this class,
        // while the FEC manager is passed neither.
        rtx->RemoveExpiredRtxPackets(NowMs(), kLowBandwidthPacketLifetimeMs);
        while (rtx->GetRtxPacketCount() != 0) {
            if (rtx->GetNextRtxPacketSize() > QuerySessionTokens())
                return total;
            const std::optional<int32_t> result = SendWaitingRtxPacket(*rtx);
            if (!result)
                break;
            const auto sent = static_cast<uint32_t>(std::max(*result, 0));
            ConsumeSessionTokens(sent);
            total += sent;
        }
    }
    QRTP_VERBOSE("CRTPSessionClientAudio::SendRtxPacketsUnderLowBandwidth len = " << total);
    return total;
}

} // namespace qrtp
