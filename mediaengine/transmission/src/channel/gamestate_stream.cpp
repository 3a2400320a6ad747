/*
 * Sends each game-state record as a single RTP packet and passes received packets to the channel
 * as audio-typed records. SendMediaData checks a record and updates the stream's VID list and
 * input count, then SendMediaDataByPacket describes it for SendThroughDirectSend.
 * BuildRTPHeaderExtensions adds the VIDs, a time stamp and the transport-wide extensions to an
 * outgoing packet. On the receiving side, a packet is accounted for first, then checked for
 * duplication, and only then delivered.
 */
#include "channel/gamestate_stream.h"

#include "base/trace.h"
#include "channel/channel_session.h"
#include "channel/rtp_channel.h"
#include "context/session_context.h"
#include "packet/rtp_extension_codecs.h"
#include "qrtp/rtp_packet_text.h"
#include "rtcp/stats/rtp_packet_tracer.h"
#include "util/clock.h"

#include <array>

namespace qrtp {
namespace {

// Converts the ms tick to the 100 µs unit of the time stamp extension: 1234 ms becomes 12340.
constexpr uint32_t kTenthsOfMsPerMs = 10;

} // namespace

CGamestateStream::CGamestateStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate,
                                   StreamDirection direction)
    : CRTPStream(session, ssrc, clockRate, direction)
{
    SetObjectKey("CGamestateStream", GetStreamTag());
    QRTP_INFO("CGamestateStream: construct a new RTP stream, ssrc="
              << ssrc << ", clockrate=" << clockRate << ", direction=" << direction << " [+ObjLife Constructing+]");
    // The direction is tested as a bit mask. A stream without the out bit keeps an empty sending
    // control. CDirectSend gets a plain pointer and so does not keep the stream alive.
    if ((direction & STREAM_OUT) != 0)
        m_sendingControl = std::make_shared<CDirectSend>(this);
    // Both tracers are built whatever the direction, so RecvRTPPacket can use its tracer without a
    // null check.
    m_recvTracer = std::make_unique<CRTPPacketTracer>(ssrc, kTracerInterval, GetStreamTag());
    m_sendTracer = std::make_unique<CRTPPacketTracer>(ssrc, kTracerInterval, GetStreamTag());
    m_fecTracker = std::make_unique<CFECParameterTracker>(this, NowMs());
}

CGamestateStream::~CGamestateStream()
{
    Reset();
    QRTP_INFO("~CGamestateStream: an gamestate RTP stream is destroyed [-ObjLife Destructing-]");
}

void CGamestateStream::Reset()
{
    // Swapped atomically, so a thread that loads the pointer atomically gets either the old
    // control or none. A control still held elsewhere lives until that reference goes.
    std::atomic_store(&m_sendingControl, std::shared_ptr<ISendingControl>());
}

Result CGamestateStream::SendMediaData(MediaDataRecord& record)
{
    // Comes before the checks, so it also takes effect when the record is refused.
    ClearPending();
    if (record.type != MEDIA_TYPE_GAMESTATE) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "SendMediaData: invalid media type md->type = "
                                              << record.type << ", expected type = " << MEDIA_TYPE_GAMESTATE);
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record.data == nullptr || record.size == 0) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "SendMediaData: invalid data size.");
        return QRTP_ERR_INVALID_PARAM;
    }
    // Cut to 16 bits, a larger record would leave as another one.
    if (record.size > kMaxRecordBytes) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "SendMediaData: invalid data size, md->size = " << record.size);
        return QRTP_ERR_INVALID_PARAM;
    }
    // Reached only by a record that passed every check, so a refused one changes neither the VID
    // list nor the input count. The bytes count as input even if the send below fails.
    SetVidList(record.Vids());
    CountInputBytes(record.size, NowMs());
    return SendMediaDataByPacket(record);
}

Result CGamestateStream::SendMediaDataByPacket(const MediaDataRecord& record)
{
    CCmMessageBlock payload = CCmMessageBlock::View(record.Content());

    CRTPPacketMetaInfo meta;
    meta.frameKind = FRAME_KIND_GAMESTATE;
    meta.captureTick = record.captureTick;
    meta.rtpTimestamp = record.rtpTimestamp;
    meta.enqueueTick = NowMs();
    meta.clockRate = GetClockRate();
    // A record is not split: it has to fit one packet.
    meta.packetCount = 1;
    meta.priority = PACKAGE_PRIORITY_NORMAL;

    // Game state travels as the audio media type; its packets never carry the marker.
    OutputFrameInfo frame;
    frame.type = MEDIA_TYPE_AUDIO;
    frame.captureTick = record.captureTick;
    frame.rtpTimestamp = record.rtpTimestamp;
    frame.codecType = record.codecType;
    frame.clockRate = GetClockRate();
    frame.payloadType = GetPayloadTypeToSendPacket(record.codecType, record.Vids());
    frame.marker = record.marker;
    FillChannelIdentity(frame);
    frame.vids = CVidList(record.Vids());
    return SendThroughDirectSend(payload, meta, frame);
}

void CGamestateStream::BuildRTPHeaderExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& /*meta*/,
                                                const OutputFrameInfo& frame, uint32_t nowMs, uint16_t& twccSequence)
{
    // Holds 255 VIDs, the most that the 8-bit count in vidInfo can express, so the frame's list
    // must not be longer. vidInfo points into this local array and is valid only within this call.
    std::array<uint8_t, UINT8_MAX> vids{};
    std::copy(frame.vids.begin(), frame.vids.end(), vids.begin());
    const RTPHeaderExtVidInfo vidInfo{vids.data(), static_cast<uint8_t>(frame.vids.size())};
    // A VID extension that cannot be built does not stop the packet. It is worth a warning only
    // when SCR is enabled.
    if (!BuildRTPHeaderExtension(packet, RTPEXT_VID, &vidInfo) && Context()->IsSorvikSCREnabled())
        QRTP_WARN_EVERY(kRtpTracePeriod,
                        "BuildRTPHeaderExtensions: SCR is enabled, but the VID header extension is not registered");
    const RTPHeaderExtTimestamp100usInfo stamp{NextVidSequence(frame, packet.GetSequenceNumber()),
                                               nowMs * kTenthsOfMsPerMs};
    BuildRTPHeaderExtension(packet, RTPEXT_Timestamp100us, &stamp);
    // The sequence number goes back to the caller through the reference.
    BuildTransportWideExtensions(packet, nowMs, twccSequence);
}

Result CGamestateStream::RecvRTPPacket(RTPPacketPtr& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                                       bool accountOnly)
{
    QRTP_VERBOSE("RecvRTPPacket, ssrc=" << packet->GetSSRC() << ", seq=" << packet->GetSequenceNumber()
                                        << ", ts=" << packet->GetTimestamp() << ", len=" << packet->GetUnpackLength()
                                        << ", plen=" << packet->GetPayloadLength() << ", recovered=" << recovered
                                        << ", retransmitted=" << retransmitted);
    FollowChannel(channel);
    const uint32_t nowMs = NowMs();
    ReceivedPacketInfo received;
    FillRecvInfo(*packet, recovered, retransmitted, received);
    QRTP_VERBOSE("RecvRTPPacket: " << RTPPacketToString(*packet));
    // Duplicates are included in the accounting, because this comes before the duplicate check. An
    // account-only packet stops right after it and reaches neither that check nor the channel.
    NotifyPacketReceived(received, nowMs, received.info.timestamp);
    if (accountOnly)
        return QRTP_ERR_NOERR;
    // Also an original that its retransmitted or rebuilt copy overtook.
    if (IsDuplicate(packet->GetSequenceNumber(), recovered || retransmitted)) {
        QRTP_INFO_EVERY(kRtpTracePeriod, "RecvRTPPacket, duplicate RTP packet, ssrc="
                                             << GetSSRC() << ", rovaSeq=" << received.info.rovaSequence
                                             << ", seq=" << packet->GetSequenceNumber());
        // A duplicate is an expected event, not a failure, so the caller sees success.
        return QRTP_ERR_NOERR;
    }
    MediaDataRecord record;
    // The CSRC array and the VID list are locals of this method, so they outlive the
    // OnRecvMediaData call that takes the record.
    std::array<uint32_t, kMaxCsrcs> csrcs{};
    const std::vector<uint8_t> vids = GetVidList();
    FillReceivedRecord(*packet, record, csrcs, vids);
    record.type = MEDIA_TYPE_AUDIO;
    // The channel turns it into a capture tick.
    record.captureTick = packet->GetTimestamp();
    // Until that conversion the field holds a raw RTP timestamp in clock-rate units, and this flag
    // keeps it from passing for a tick.
    record.captureTickValid = false;
    // The range covers one sequence number, since every packet is a complete record and nothing is
    // reassembled.
    channel.OnRecvMediaData(record, PacketRange{packet->GetSequenceNumber(), 1});
    // Only delivered packets are traced; duplicates and account-only packets have returned by now.
    m_recvTracer->TraceRTPPacket(*packet);
    return QRTP_ERR_NOERR;
}

} // namespace qrtp
