// Key-frame requests: received PLI, FIR and MSync become one picture-loss indication to the session; the session's
// own requests leave as PLI, FIR or MSync on the thread that asks; a dropped base-layer frame asks the local engine.

#include "base/trace.h"
#include "rtcp/rtcp_handler.h"

#include <array>

namespace qrtp {
namespace {

/// What HandleT0FrameDropped gives without a sink.
constexpr uint32_t kT0DropNoSink = 0xFFFFFFFF;

PictureLossIndicationRecord FirRequest()
{
    PictureLossIndicationRecord record;
    record.bFir = true;
    return record;
}

// Any non-zero m_bit makes the request mandatory: 0 gives false, 1 gives true. The RTP timestamp
// goes along so that the session learns which point of the stream the request refers to.
PictureLossIndicationRecord MSyncRequest(const MSyncMessageRecord& message)
{
    PictureLossIndicationRecord record;
    record.bMandatory = message.m_bit != 0;
    record.rtpTimestamp = message.rtpTimestamp;
    return record;
}

// Of the records built here, this is the one with `instant` set, so the sink can tell a local
// frame drop from a peer's request.
PictureLossIndicationRecord FrameDropRequest()
{
    PictureLossIndicationRecord record;
    record.instant = true;
    return record;
}

} // namespace

Result CRTCPHandler::HandlePSFBPacketPLI(CPSFBPacket& packet)
{
    QRTP_VERBOSE("HandlePSFBPacketPLI: received a PLI message, packet sender: "
                 << packet.senderSsrc << ", media source: " << packet.mediaSsrc);
    // Counted before the sink is looked up, so the figure also includes requests that find no sink
    // and end in QRTP_ERR_WRONG_STATE.
    m_keyFrameRequestsReceived.fetch_add(1, std::memory_order_relaxed);
    auto sink = AccessSink();
    if (!sink) {
        QRTP_WARN("HandlePSFBPacketPLI: m_sink is NULL");
        return QRTP_ERR_WRONG_STATE;
    }
    return sink->OnPictureLossIndication(packet.mediaSsrc, PictureLossIndicationRecord{});
}

Result CRTCPHandler::HandlePSFBPacketFIR(CPSFBPacket& packet)
{
    std::vector<FIREntry> entries;
    // A FIR names its target streams in its entries, so one without entries asks nothing of
    // anybody. It is refused here, before the counter moves.
    if (!DecodeFIRFci(packet, entries) || entries.empty())
        return QRTP_ERR_INVALID_PACKET;
    QRTP_VERBOSE("HandlePSFBPacketFIR: received a FIR message, packet sender: "
                 << packet.senderSsrc << ", media source: " << packet.mediaSsrc);
    // Counts packets, not entries: a FIR with three entries adds 1, though it may lead to three
    // indications.
    m_keyFrameRequestsReceived.fetch_add(1, std::memory_order_relaxed);
    auto sink = AccessSink();
    if (!sink) {
        QRTP_WARN("HandlePSFBPacketFIR: m_sink is NULL");
        return QRTP_ERR_WRONG_STATE;
    }
    // A repeated number is the same request again; repeats are told apart per stream, whoever asks.
    for (const FIREntry& entry : entries) {
        // The sequence number is taken only once a sink is in hand. Taken earlier, a FIR that
        // arrived without a sink would use up its number, and its repetition would then be skipped
        // as already seen. The stream is the entry's SSRC, not the packet's media source.
        if (m_session->TakeFirSequence(entry.ssrc, entry.sequenceNumber))
            sink->OnPictureLossIndication(entry.ssrc, FirRequest());
    }
    return QRTP_ERR_NOERR;
}

Result CRTCPHandler::HandlePSFBPacketMSync(CPSFBPacket& packet)
{
    MSyncMessageRecord message;
    // DecodeMSyncMessage reads a whole message from plain bytes, while the dispatcher hands over a
    // parsed packet. The packet is therefore encoded again into a block of exactly its own length.
    CCmMessageBlock wire(packet.GetLength());
    CCmByteStreamT stream(wire);
    if (!packet.Encode(stream) || !DecodeMSyncMessage(message, wire.Bytes())) {
        QRTP_WARN("HandlePSFBPacketMSync, failed to decode MSYNC, ssrcPacketSender="
                  << packet.senderSsrc << ", ssrcMediaSource=" << packet.mediaSsrc);
        return QRTP_ERR_INVALID_PACKET;
    }
    QRTP_VERBOSE("HandlePSFBPacketMSync: received a MSYNC message, packet sender: "
                 << packet.senderSsrc << ", media source: " << packet.mediaSsrc
                 << ", rtpTimestamp: " << message.rtpTimestamp << ", m_bit: " << message.m_bit);
    m_msyncRequestsReceived.fetch_add(1, std::memory_order_relaxed);
    // With responses disabled the message still counts as received and gives QRTP_ERR_NOERR, so
    // the caller sees a handled packet and not an invalid one.
    if (m_msyncResponseDisabled.load(std::memory_order_relaxed))
        return QRTP_ERR_NOERR;
    auto sink = AccessSink();
    // Unlike PLI and FIR, a missing sink is no error here.
    return sink ? sink->OnPictureLossIndication(packet.mediaSsrc, MSyncRequest(message)) : QRTP_ERR_NOERR;
}

uint32_t CRTCPHandler::HandleT0FrameDropped(uint32_t ssrc)
{
    QRTP_INFO("HandleT0FrameDropped: generate a PLI message, packet sender: " << m_ownSsrc
                                                                              << ", media source: " << ssrc);
    // A quick test on the sending thread, which takes no pass through the sink gate. It only
    // spares a useless task; the state may change before the task runs, so PostTask and AccessSink
    // test again there.
    if (m_sink.load(std::memory_order_acquire) == nullptr || IsStopped()) {
        QRTP_WARN("HandleT0FrameDropped: m_sink is NULL");
        return kT0DropNoSink;
    }
    PostTask([ssrc](CRTCPHandler& self) {
        if (auto sink = self.AccessSink())
            sink->OnPictureLossIndication(ssrc, FrameDropRequest());
    });
    return QRTP_ERR_NOERR;
}

void CRTCPHandler::SendPLIFeedback(uint32_t mediaSsrc)
{
    CPSFBPacket packet;
    packet.SetMessageType(PSFB_PLI);
    packet.senderSsrc = m_ownSsrc;
    packet.mediaSsrc = mediaSsrc;
    SendFeedbackPacket(packet);
}

void CRTCPHandler::SendFIRFeedback(uint32_t mediaSsrc)
{
    // The number comes from the session, per media SSRC, because the receiver recognises a
    // repeated FIR by it. Without a number nothing is sent.
    const std::optional<uint8_t> sequence = m_session->NextFirSequence(mediaSsrc);
    if (!sequence.has_value()) {
        QRTP_WARN("SendFIRFeedback, get FIR seq failed, ssrcSrc=" << mediaSsrc);
        return;
    }
    CPSFBPacket packet;
    const std::array<FIREntry, 1> entries{{{mediaSsrc, *sequence}}};
    if (EncodeFIRFeedback(m_ownSsrc, entries, packet))
        SendFeedbackPacket(packet);
}

int32_t CRTCPHandler::SendMSyncFeedback(uint32_t mediaSsrc, uint32_t rtpTimestamp)
{
    constexpr int32_t kAlwaysSent = 1;
    MSyncMessageRecord record;
    record.mediaSsrc = mediaSsrc;
    record.senderSsrc = m_ownSsrc;
    record.rtpTimestamp = rtpTimestamp;
    CCmMessageBlockPtr block = NewSendBlock(kMSyncFixedSize);
    // The message is written straight into the block's free space, so the write pointer must be
    // advanced by `length` afterwards; until then the block counts as empty. An encoder result of
    // 0 skips the send.
    const uint32_t length = EncodeMSyncMessage(record, block->Space().first(kMSyncFixedSize));
    if (length != 0 && block->AdvanceTopLevelWritePtr(length) == CM_OK)
        SendRTCPPacket(*block);
    m_msyncRequestsSent.fetch_add(1, std::memory_order_relaxed);
    return kAlwaysSent;
}

void CRTCPHandler::SetDisableResponseMSync(bool disable)
{
    // Relaxed order is enough: the flag stands alone and publishes no other data.
    m_msyncResponseDisabled.store(disable, std::memory_order_relaxed);
    QRTP_INFO("DisableResponseMSync=" << disable);
}

void CRTCPHandler::SetMSyncEnabled(bool enabled)
{
    m_msyncEnabled.store(enabled, std::memory_order_relaxed);
}

Result CRTCPHandler::SendFeedbackPacket(CRTCPPacket& packet)
{
    // NewSendBlock leaves room behind the packet for the SRTCP trailer, which SendRTCPPacket needs
    // because it protects the block in place. A block of just the packet's length would not do.
    CCmMessageBlockPtr block = NewSendBlock(packet.GetLength());
    CCmByteStreamT stream(*block);
    if (!packet.Encode(stream))
        return QRTP_ERR_FAILED;
    return SendRTCPPacket(*block);
}

} // namespace qrtp
