// The session's send path: every RTP packet passes SendRTPPacket; FEC and RTX packets are stamped with the three
// send-time header extensions, kept for repair or fed to FEC and protected in the configured order, then sent.

#include "session/rtp_session_client.h"

#include "base/ntp_timestamp.h"
#include "base/trace.h"
#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_manager.h"
#include "qrtp/rtp_packet_lazy.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "rtcp/stats/session_io_statistics.h"
#include "session/session_transport.h"
#include "util/clock.h"

namespace qrtp {

namespace {

/// The RTX packet kind of a cached FEC packet (rtx::RtxPacketKind).
constexpr uint32_t kRtxKindFec = 1;
/// The resilience element counts time in 100 us.
constexpr uint32_t kHundredUsPerMs = 10;
/// Lines of RTX packets that do not parse come this seldom.
constexpr uint32_t kInvalidRtxTracePeriod = 100;
// FEC and RTX packets share this one priority, whatever priority is set in the description passed
// in with them.
constexpr uint32_t kRepairPriority = PACKAGE_PRIORITY_NORMAL;

// The instances below serve as template arguments, so each extension gets its own instance of
// AddSendTimeExtension. That is how the throttles stay separate: repeated failures of one
// extension do not silence the lines of another.
struct SendTimeExtension {
    RTPExtensionType type;
    const char* buildFailure;
    const char* addFailure;
};

constexpr SendTimeExtension kRovaExtension{RTPEXT_Timestamp100us,
                                           "BuildRovaHeaderExt: Failed to build Rova header extension: extId=",
                                           "BuildRovaHeaderExt: Failed to add Rova header extension: extId="};
constexpr SendTimeExtension kTwccExtension{RTPEXT_TWCC, "BuildTWCCSequenceExt: Failed to build TWCC extension: extId=",
                                           "BuildTWCCSequenceExt: Failed to add TWCC extension: extId="};
constexpr SendTimeExtension kAbsSendTimeExtension{RTPEXT_AbsSendTime,
                                                  "BuildAbsSendTimeExt: Failed to build AbsSendTime extension: extId=",
                                                  "BuildAbsSendTimeExt: Failed to add AbsSendTime extension: extId="};

/// Builds one element over the session's outbound registry and adds it. Each failure text has its own throttle, and
/// its line is the session's.
template <const SendTimeExtension& extension>
bool AddSendTimeExtension(const CRTPSessionClient& session, CRTPPacket& packet, const void* value)
{
    const CRTPHeaderExtManager& manager = session.Context()->GetOutboundConfig().GetHeaderExtManager();
    const RTPHeaderExtHandler* handler = manager.GetExtHandler(extension.type);
    // An extension without a builder is left out quietly. The false result is the only sign, and
    // no warning is traced.
    if (handler == nullptr || handler->build == nullptr)
        return false;
    const uint8_t id = manager.GetExtId(extension.type);
    uint8_t buffer[kRTPExtensionBuilderRoom] = {};
    // The length works both ways: it goes in as the room in the buffer and comes back as the
    // number of bytes the builder wrote.
    uint8_t length = kRTPExtensionBuilderRoom;
    if (handler->build(extension.type, value, buffer, &length) != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN_EVERY(kRtpTracePeriod, TraceKeyOf(&session)
                                                   << extension.buildFailure << id << CCmTraceThis{&session});
        return false;
    }
    // A builder may report success and still write nothing. That counts as a failure to add, and
    // the test comes first so that an empty element never reaches the packet.
    if (length == 0 || packet.AddExtensionElement(id, buffer, length) != QRTP_ERR_NOERR) {
        QRTP_WARN_PLAIN_EVERY(kRtpTracePeriod, TraceKeyOf(&session)
                                                   << extension.addFailure << id << CCmTraceThis{&session});
        return false;
    }
    return true;
}

CRTPPacketMetaInfo RepairDescription(FrameKind kind)
{
    // The description is made afresh and not copied from the one the caller passed, so the
    // transport sees the packet as FEC or RTX and as a single packet, never as the media it
    // repairs.
    CRTPPacketMetaInfo description;
    description.frameKind = kind;
    description.packetCount = 1;
    description.priority = static_cast<PackagePriority>(kRepairPriority);
    return description;
}

} // namespace

// ----- The common step -----

Result CRTPSessionClient::SendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                        const RTPPacketSendInfo& info)
{
    return SendRTPPacketCommon(packet, meta, info);
}

Result CRTPSessionClient::SendRTPPacketCommon(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                              const RTPPacketSendInfo& info)
{
    if (!IsRunning())
        return QRTP_ERR_WRONG_STATE;
    const Result result = m_transport->SendDataByMediaTransport(packet, info.captureTick, true, &meta);
    // The difference is what the packet carries beyond its payload: 1200 bytes with a payload of
    // 1160 give an overhead of 40. It is recorded whether or not the transport accepted the
    // packet.
    Context()->GetOutboundConfig().SetMediaPacketOverhead(info.length - info.payloadLength);
    QRTP_VERBOSE("SendRTPPacket, ssrc=" << info.ssrc << ", seq=" << info.sequence << ", timestamp=" << info.rtpTimestamp
                                        << ", ret=" << result);
    // Only packets that the transport accepted count towards the send speed.
    if (result != QRTP_ERR_NOERR)
        return result;
    // The lock guards m_sendSpeed alone and is taken after the transport call, so a slow send does
    // not hold up other users of the speed figure.
    const std::scoped_lock lock(m_sendSpeedMutex);
    m_sendSpeed.AddData(info.length, NowMs());
    return QRTP_ERR_NOERR;
}

Result CRTPSessionClient::LogAndSendRTPPacket(CCmMessageBlock& packet, const CRTPPacketMetaInfo& meta,
                                              const RTPPacketSendInfo& info)
{
    // The log entry is written before the send, so it also covers packets that are then refused
    // because the session is not running or that the transport fails to send.
    CSessionTransport::LogSentRtpPacket(packet);
    return SendRTPPacket(packet, meta, info);
}

// ----- Send-time header extensions -----

void CRTPSessionClient::BuildRovaHeaderExt(uint16_t sequence, uint32_t nowMs, CRTPPacket& packet)
{
    // Milliseconds become units of 100 us, so 5000 ms is stored as 50000. The product is a 32-bit
    // unsigned value and wraps once nowMs passes 429,496,729, a little under five days, so readers
    // must compare such times modulo 2^32.
    const RTPHeaderExtTimestamp100usInfo value{sequence, nowMs * kHundredUsPerMs};
    AddSendTimeExtension<kRovaExtension>(*this, packet, &value);
}

bool CRTPSessionClient::BuildTWCCSequenceExt(CRTPPacket& packet, uint16_t transportSequence)
{
    return AddSendTimeExtension<kTwccExtension>(*this, packet, &transportSequence);
}

// Takes microseconds, unlike BuildRovaHeaderExt, which takes milliseconds.
bool CRTPSessionClient::BuildAbsSendTimeExt(CRTPPacket& packet, uint64_t nowUs)
{
    const uint32_t sendTime = MicroTimestamp{nowUs}.ToAbsSendTime();
    return AddSendTimeExtension<kAbsSendTimeExtension>(*this, packet, &sendTime);
}

// ----- FEC and RTX packets -----

int32_t CRTPSessionClient::TrySendFecPacket(RTPPacketPtr& packet, CRTPPacketMetaInfo& meta)
{
    // Returns the bytes sent, or 0 when nothing was sent; an empty pointer is treated like a
    // failed send.
    if (!packet)
        return 0;
    COutboundConfig& outbound = Context()->GetOutboundConfig();
    const uint32_t nowMs = NowMs();
    // With FEC first, the repair data was computed over unprotected packets, so the FEC packet
    // needs SRTP itself. In the other order it is sent just as it was packed.
    const bool protect = outbound.GetSrtpFecOrder() == SRTP_FEC_ORDER_FEC_FIRST;
    // Stamping must come before Pack, since the extensions have to be among the packed bytes and,
    // where SRTP follows, under its protection.
    const std::optional<uint16_t> transportSequence = StampRepairPacket(*packet, nowMs, protect);
    CCmMessageBlock block;
    if (packet->Pack(block) != QRTP_ERR_NOERR) {
        QRTP_ASSERT_FAILED("QRTP_ERR_NOERR == ret");
        return 0;
    }
    const auto rtx = outbound.GetRTXEncoderManager();
    const bool rtxFirst = outbound.GetSrtpRTXOrder() == SRTP_RTX_ORDER_RTX_FIRST;
    const auto keepForRtx = [&](const CCmMessageBlock& bytes, bool changedAfterwards) {
        if (!rtx)
            return;
        // When FEC packets are not to be retransmitted, the RTX side learns only their size and
        // time, and nothing is put into the history.
        if (!Context()->IsRtxForFecEnabled()) {
            rtx->OnFecPacketSent(bytes.GetChainedLength(), nowMs);
            return;
        }
        // The history shares the bytes it is given, and SRTP changes these in place.
        auto copy = changedAfterwards ? CRTXEncoderManager::CopyForHistory(bytes) : nullptr;
        if (copy)
            rtx->CacheOrigPacket(packet->GetSSRC(), packet->GetSequenceNumber(), std::move(copy),
                                 packet->GetTimestamp(), kRtxKindFec);
        else
            rtx->CacheOrigPacket(packet->GetSSRC(), packet->GetSequenceNumber(), bytes, packet->GetTimestamp(),
                                 kRtxKindFec);
    };
    // With RTX first the history must hold the packet as it was before SRTP. The second argument
    // asks for a private copy exactly when protection is about to change the bytes.
    if (rtxFirst)
        keepForRtx(block, protect);
    if (protect) {
        // A packet that cannot be protected is given up here, so it does not go out in the clear.
        if (const Result result = Context()->GetCryptoSuite().ProtectRTP(block); result != QRTP_ERR_NOERR) {
            QRTP_WARN_EVERY(kRtpTracePeriod, "TrySendFecPacket: Failed to protect the RTP packet, "
                                                 << "err: " << result);
            return 0;
        }
    }
    // At this point the bytes are final. The history can share them without a copy, and it holds
    // the protected form if SRTP was applied above.
    if (!rtxFirst)
        keepForRtx(block, false);
    return SendRepairPacket(block, *packet, meta, {nowMs, transportSequence, true});
}

int32_t CRTPSessionClient::TrySendRtxPacket(CRTPPacket& packet, CRTPPacketMetaInfo& meta)
{
    COutboundConfig& outbound = Context()->GetOutboundConfig();
    const uint32_t nowMs = NowMs();
    // The RTX order decides here, where TrySendFecPacket looks at the FEC order. With RTX first
    // the packet was built from unprotected media and gets its own SRTP protection now.
    const bool protect = outbound.GetSrtpRTXOrder() == SRTP_RTX_ORDER_RTX_FIRST;
    const std::optional<uint16_t> transportSequence = StampRepairPacket(packet, nowMs, protect);
    CCmMessageBlock block;
    if (packet.Pack(block) != QRTP_ERR_NOERR) {
        QRTP_ASSERT_FAILED("QRTP_ERR_NOERR == ret");
        return 0;
    }
    if (get_external_trace_mask() >= kTraceVerbose && !TraceRtxPayload(packet))
        return 0;
    // With FEC for RTX switched off the pointer is empty, and protectWithFec then does nothing in
    // either place.
    const auto fec = Context()->IsFECForRTXEnabled() ? outbound.GetRovaEncoderManager() : nullptr;
    const bool fecFirst = outbound.GetSrtpFecOrder() == SRTP_FEC_ORDER_FEC_FIRST;
    const auto protectWithFec = [&](const CCmMessageBlock& bytes) {
        // The contributing source is read only if the packet lists one, and 0 stands in otherwise.
        if (fec)
            fec->AddMediaPacket(packet.GetCSRCCount() != 0 ? packet.GetCSRC(0) : 0, packet.GetSSRC(),
                                packet.GetSequenceNumber(), bytes, true, 0);
    };
    // The two calls exclude each other, so the encoder sees the packet once: before SRTP when FEC
    // comes first, and in its final form when it comes second.
    if (fecFirst)
        protectWithFec(block);
    if (protect) {
        if (const Result result = Context()->GetCryptoSuite().ProtectRTP(block); result != QRTP_ERR_NOERR) {
            QRTP_WARN_EVERY(kRtpTracePeriod, "TrySendRtxPacket: Failed to protect the RTX packet, "
                                                 << "err: " << result);
            return 0;
        }
    }
    if (!fecFirst)
        protectWithFec(block);
    return SendRepairPacket(block, packet, meta, {nowMs, transportSequence, false});
}

std::optional<uint16_t> CRTPSessionClient::StampRepairPacket(CRTPPacket& packet, uint32_t nowMs, bool underSrtp)
{
    BuildRovaHeaderExt(packet.GetSequenceNumber(), nowMs, packet);
    std::optional<uint16_t> transportSequence;
    // A packet that will not go through SRTP, in a session that authenticates its outbound RTP,
    // gets no transport-wide number. The number is drawn inside the branch, so such a packet uses
    // none up, and the empty result tells SendRepairPacket so.
    if (underSrtp || !Context()->GetCryptoSuite().AuthenticatesOutboundRTP()) {
        transportSequence = Context()->GetOutboundConfig().NextTransportWideSequence();
        BuildTWCCSequenceExt(packet, *transportSequence);
    }
    BuildAbsSendTimeExt(packet, NowUs());
    return transportSequence;
}

bool CRTPSessionClient::TraceRtxPayload(const CRTPPacket& packet)
{
    // Bound as a block, so that an empty payload reads as a null pointer. A packet's payload is one top-level block,
    // never a chain.
    CCmMessageBlock payload = CCmMessageBlock::View({packet.GetPayloadData(), packet.GetPayloadLength()});
    // The payload of the RTX packet is read as an RTP packet in its own right, which is how the
    // trace can name the stream and sequence number being repeated beside those of the RTX stream.
    CRTPPacketLazy inner;
    const Result result = inner.Bind(payload);
    if (result != QRTP_ERR_NOERR) {
        QRTP_WARN_EVERY(kInvalidRtxTracePeriod, "CRTPSessionClient::TrySendRtxPacket, invalid packet, rv=" << result);
        return false;
    }
    // The mask keeps the low seven bits of the payload type, so a value of 224, which is 96 with
    // the top bit set, is printed as 96.
    QRTP_VERBOSE("CRTPSessionClient::TrySendRtxPacket, rtxssrc="
                 << packet.GetSSRC() << ", rtxseq=" << packet.GetSequenceNumber() << ", ssrc=" << inner.GetSSRC()
                 << ", seq=" << inner.GetSequenceNumber() << ", p_type=" << (inner.GetPayloadType() & 0x7F));
    return true;
}

int32_t CRTPSessionClient::SendRepairPacket(CCmMessageBlock& block, const CRTPPacket& packet,
                                            const CRTPPacketMetaInfo& meta, const RepairSend& send)
{
    const bool isFec = send.isFec;
    const uint32_t nowMs = send.nowMs;
    // Measured before the block is handed over. It includes the header, the extensions and
    // whatever SRTP added.
    const uint32_t length = block.GetChainedLength();
    const CRTPPacketMetaInfo description = RepairDescription(isFec ? FRAME_KIND_FEC : FRAME_KIND_RTX);
    // Repair packets go straight to the transport and not through SendRTPPacketCommon, so its
    // running check does not apply to them and they do not add to m_sendSpeed.
    const Result result = m_transport->SendDataByMediaTransport(block, meta.captureTick, true, &description);
    const bool failed = result != QRTP_ERR_NOERR;

    RTPPacketSendInfo info;
    info.ssrc = packet.GetSSRC();
    info.sequence = packet.GetSequenceNumber();
    // A sequence number of 0 is also a valid one, so readers must look at transportWide to know
    // whether the packet carries a number at all.
    info.twccSeq = send.transportSequence.value_or(0);
    info.transportWide = send.transportSequence.has_value();
    info.length = length;
    info.payloadLength = packet.GetPayloadLength();
    info.rtpTimestamp = packet.GetTimestamp();
    info.captureTick = meta.captureTick;
    info.enqueueTick = meta.enqueueTick;
    info.clockRate = meta.clockRate;
    // This is the time at which the packet was stamped, before packing and protection, while the
    // microsecond value next to it is read after the transport call.
    info.sendTick = nowMs;
    info.sendingTickUs = NowUs();
    info.isFec = isFec;
    info.isRtx = !isFec;
    // The test keeps the unsigned subtraction from wrapping: 1000 less 1040 would give 4294967256.
    // In the normal case 1200 bytes with a payload of 1150 record an overhead of 50. RTX packets
    // leave the figure alone.
    if (isFec && length >= info.payloadLength)
        Context()->GetOutboundConfig().SetFecPacketOverhead(length - info.payloadLength);
    // The notice goes out for failed sends too, with the flag telling the two apart.
    NotifyRTPPacketSent(info, nowMs, failed);
    return failed ? 0 : static_cast<int32_t>(length);
}

} // namespace qrtp
