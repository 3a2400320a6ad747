// The channel's receive path: every received RTP packet, from the engine or rebuilt by FEC or RTX.

#include "base/packet_info.h"
#include "base/simple_package.h"
#include "base/trace.h"
#include "channel/rtp_channel.h"
#include "channel/rtp_stream.h"
#include "context/session_context.h"
#include "packet/rtp_extension_decoders.h"
#include "packet/rtp_packet_log.h"
#include "qrtp/media_package.h"
#include "qrtp/rtp_packet_lazy.h"
#include "qrtp/rtp_packet_text.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/rtx_decoder_manager.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "util/clock.h"

namespace qrtp {
namespace {

/// The four orders of SRTP, FEC and RTX that the inbound orders select together.
enum class ReceiveOrder {
    // Packets are unprotected on arrival, so RTX and FEC work on clear packets and what they
    // rebuild is clear already.
    SrtpFirst,  ///< FEC order 1, RTX order 0.
    // RTX and FEC work on protected packets, so what they rebuild still has to be unprotected.
    SrtpLast,   ///< FEC order 0, RTX order 1.
    // FEC works on protected packets and RTX on clear ones: a packet from FEC needs unprotecting,
    // one from RTX does not.
    FecSrtpRtx, ///< FEC order 0, RTX order 0.
    // The reverse: RTX works on protected packets and FEC on clear ones.
    RtxSrtpFec, ///< FEC order 1, RTX order 1.
    None,
};

// The two settings are independent numbers, and a pair other than the four below gives None, for
// which no recovery stage runs.
ReceiveOrder OrderOf(uint32_t fecOrder, uint32_t rtxOrder)
{
    if (fecOrder == 1 && rtxOrder == 0)
        return ReceiveOrder::SrtpFirst;
    if (fecOrder == 0 && rtxOrder == 1)
        return ReceiveOrder::SrtpLast;
    if (fecOrder == 0 && rtxOrder == 0)
        return ReceiveOrder::FecSrtpRtx;
    if (fecOrder == 1 && rtxOrder == 1)
        return ReceiveOrder::RtxSrtpFec;
    return ReceiveOrder::None;
}

/// The FEC header starts this far into a repair payload; its first SSRC entry follows the fixed part.
constexpr uint32_t kMinFecPayloadBytes = 16;
constexpr uint32_t kFecFixedHeaderBytes = 8;
/// The session's own half of the audio NACK switch, which nothing turns off: the media data sink's answer decides.
constexpr bool kAudioNackSwitch = true;

} // namespace

// The pipeline.

Result CRTPChannel::ReceiveRTPData(const uint8_t* data, uint32_t length, bool accountOnly)
{
    SetUsageFlags(kUsageReceived);
    if (data == nullptr || length == 0)
        return QRTP_ERR_PACKET_REFUSED;
    // One copy into a block of our own: the stages change it in place.
    CCmMessageBlockPtr packet = CCmMessageBlock::CopyOf(std::span(data, length));
    return HandleReceivedPacket(*packet, false, false, accountOnly);
}

// Checks state, format, pointer, offset and length before a byte of the package is read, then
// feeds a copy to the same pipeline as ReceiveRTPData, never as account-only.
Result CRTPChannel::ReceiveRTPPacket(qme::IQmeMediaPackage* package)
{
    if (!IsOpen()) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "ReceiveRTPPacket: received an RTP packet but channel is in invalid state: "
                                              << static_cast<uint32_t>(GetState()));
        return QRTP_ERR_WRONG_STATE;
    }
    if (package == nullptr) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "ReceiveRTPPacket recv NULL pointer");
        return QRTP_ERR_NO_OBJECT;
    }
    SetUsageFlags(kUsageReceived);
    PackageFormat format{};
    if (const Result result = package->GetFormatType(format); IsHostFailure(result)) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "ReceiveRTPPacket rtpPackage->GetFormatType failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    if (format != PACKAGE_FORMAT_RTP) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "ReceiveRTPPacket packet type isn't rtp, type = " << format);
        return QRTP_ERR_INVALID_PACKET;
    }
    uint8_t* data = nullptr;
    // Success with a null pointer is refused as well, since the copy below reads through it.
    if (const Result result = package->GetDataPointer(data); IsHostFailure(result) || data == nullptr) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "ReceiveRTPPacket rtpPackage->GetDataPointer failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    uint32_t offset = 0;
    if (const Result result = package->GetDataOffset(offset); IsHostFailure(result)) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "ReceiveRTPPacket rtpPackage->GetDataOffset failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    uint32_t length = 0;
    if (const Result result = package->GetDataLength(length); IsHostFailure(result) || length == 0) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "ReceiveRTPPacket rtpPackage->GetDataLength failed, err: " << result);
        return QRTP_ERR_PACKET_REFUSED;
    }
    // The package holds (length - offset) bytes from data + offset; an offset at or past the end holds none.
    if (offset >= length) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "ReceiveRTPPacket: data offset " << offset << " not below length " << length);
        return QRTP_ERR_PACKET_REFUSED;
    }
    // The length counts from the start of the data, not from the offset: with offset 12 and length
    // 100, 88 bytes are copied.
    CCmMessageBlockPtr packet = CCmMessageBlock::CopyOf(std::span(data + offset, length - offset));
    return HandleReceivedPacket(*packet, false, false, false);
}

// Takes a packet through logging, recovery and SRTP, payload decryption, the sink's copy, parsing
// and dispatch, in that order. `recovered` marks a packet that FEC rebuilt and `retransmitted` one
// from RTX; the stages use these flags to avoid unprotecting a packet twice or feeding it back to
// the decoder it came from.
Result CRTPChannel::HandleReceivedPacket(CCmMessageBlock& packet, bool recovered, bool retransmitted, bool accountOnly)
{
    // A released channel has left its session and holds no stream: it takes nothing more. A packet that FEC or RTX
    // rebuilt may still come from another channel's receive thread.
    IChannelSession* session = GetSession();
    if (session == nullptr)
        return QRTP_ERR_WRONG_STATE;
    const std::lock_guard receiving(session->ReceiveMutex());
    // The first test ran without the lock, which is reached through the session; the channel may
    // have left it while this thread waited.
    if (GetSession() == nullptr)
        return QRTP_ERR_WRONG_STATE;

    // Logged ahead of the stages, which change the packet in place, so that the log shows it as it
    // arrived.
    LogReceivedPacket(packet);
    bool consumed = false;
    if (const Result result = RunRecoveryStages(packet, recovered, retransmitted, consumed); result != QRTP_ERR_NOERR)
        return result;
    // A repair packet has done its work in the decoders and carries no media for a stream, so it
    // ends here as a success.
    if (consumed)
        return QRTP_ERR_NOERR;
    // A verdict of dropped ends the packet without an error for the caller; other results let it
    // go on. The second decryption does not run when the first one drops the packet.
    if (DecryptPayloadByAES(packet) == QRTP_ERR_PACKET_DROPPED ||
        DecryptPayloadBySFrame(packet) == QRTP_ERR_PACKET_DROPPED)
        return QRTP_ERR_NOERR;
    // The copy is made after decryption and before parsing, so the sink also gets a packet that
    // then fails to parse.
    const bool sinkTakesPackets = CopyToPacketSink(packet);
    RTPPacketPtr parsed;
    if (const Result result = ParsePacket(packet, parsed); result != QRTP_ERR_NOERR)
        return result;
    return DispatchRTPPacket(parsed, recovered, retransmitted, accountOnly, sinkTakesPackets);
}

void CRTPChannel::LogReceivedPacket(const CCmMessageBlock& packet)
{
    if (IsRTPPacketLoggerEnabled())
        LogRTPPacketText(GetRTPPacketLoggerMutex(), packet, /*incoming=*/true, /*isRTP=*/true);
}

// Runs SRTP, RTX and FEC in the configured order and sets `consumed` for a repair packet. An error
// comes from SRTP alone and ends the packet. The rule in all orders: a decoder is fed packets in
// the form, protected or clear, that its place before or after SRTP implies, and a rebuilt packet
// is unprotected just when its decoder sits ahead of SRTP.
Result CRTPChannel::RunRecoveryStages(CCmMessageBlock& packet, bool recovered, bool retransmitted, bool& consumed)
{
    const CInboundConfig& inbound = m_context->GetInboundConfig();
    const RepairDecoders decoders{inbound.GetRovaDecoderManager(), inbound.GetRTXDecoderManager()};
    switch (OrderOf(inbound.GetSrtpFecOrder(), inbound.GetSrtpRTXOrder())) {
    case ReceiveOrder::SrtpFirst:
        // Rebuilt packets were made from clear ones here; unprotecting them would treat clear
        // bytes as protected.
        if (!recovered && !retransmitted) {
            if (const Result result = DoSRTPUnprotect(packet); result != QRTP_ERR_NOERR)
                return result;
        }
        consumed = DoRTXRecover(packet, recovered, retransmitted, decoders);
        // The call stands left of the || on purpose: FEC must see the packet even when RTX has
        // consumed it, because FEC may protect RTX packets too. With the operands swapped, the
        // call would be skipped.
        consumed = DoFECRecover(packet, recovered, retransmitted, decoders) || consumed;
        return QRTP_ERR_NOERR;
    case ReceiveOrder::SrtpLast:
        consumed = DoRTXRecover(packet, recovered, retransmitted, decoders);
        consumed = DoFECRecover(packet, recovered, retransmitted, decoders) || consumed;
        // A consumed packet is not unprotected: its content went to a decoder and nothing reads it
        // after this.
        if (consumed) {
            QRTP_VERBOSE("HandleReceivedPacket: rtx or fec stops here");
            return QRTP_ERR_NOERR;
        }
        // Reached by rebuilt packets too, which are still protected in this order.
        return DoSRTPUnprotect(packet);
    case ReceiveOrder::FecSrtpRtx:
        // A packet from RTX is clear already in this order, so it skips both FEC, which takes
        // protected packets, and SRTP. One from FEC goes in: DoFECRecover returns false for it at
        // once, and it is then unprotected.
        if (!retransmitted) {
            consumed = DoFECRecover(packet, recovered, false, decoders);
            if (!consumed) {
                if (const Result result = DoSRTPUnprotect(packet); result != QRTP_ERR_NOERR)
                    return result;
            }
        }
        consumed = DoRTXRecover(packet, recovered, retransmitted, decoders) || consumed;
        return QRTP_ERR_NOERR;
    case ReceiveOrder::RtxSrtpFec:
        consumed = DoRTXRecover(packet, recovered, retransmitted, decoders);
        // Leaves out just the packet that FEC rebuilt, which is clear already. With (recovered,
        // retransmitted) as (false, false), (false, true) or (true, true) the packet is
        // unprotected; with (true, false) it is not.
        if (!consumed && !(recovered && !retransmitted)) {
            if (const Result result = DoSRTPUnprotect(packet); result != QRTP_ERR_NOERR)
                return result;
        }
        consumed = DoFECRecover(packet, recovered, retransmitted, decoders) || consumed;
        return QRTP_ERR_NOERR;
    case ReceiveOrder::None: break;
    }
    return QRTP_ERR_NOERR;
}

Result CRTPChannel::DoSRTPUnprotect(CCmMessageBlock& packet)
{
    const Result result = m_context->GetCryptoSuite().UnprotectRTP(packet);
    if (result != QRTP_ERR_NOERR)
        QRTP_VERBOSE("DoSRTPUnprotect: Failed to unprotect the RTP packet, err: " << result);
    return result;
}

// Feeds the RTX decoder with media and repair packets alike, and returns true for a repair packet
// only, which ends its way through the pipeline. False covers both a media packet and a stage that
// does not apply.
bool CRTPChannel::DoRTXRecover(CCmMessageBlock& packet, bool recovered, bool retransmitted,
                               const RepairDecoders& decoders)
{
    const auto& rtx = decoders.rtx;
    // A packet that came out of RTX is not offered to it again.
    if (retransmitted || !rtx || !m_context->IsRtxEnabled())
        return false;
    CRTPPacketLazy view;
    if (const Result result = view.Bind(packet); result != QRTP_ERR_NOERR) {
        QRTP_ERROR_EVERY(kRtpTracePeriod,
                         "DoRTXRecover: received an RTP packet but failed to unpack it, err: " << result);
        // Not consumed: the later stages and the parser decide what becomes of a packet that
        // cannot be read here.
        return false;
    }
    const auto& fec = decoders.fec;
    // FEC repair packets have a payload type of their own and stay away from the RTX decoder
    // unless RTX is set to cover them.
    if (!m_context->IsRtxForFecEnabled() && fec && view.GetPayloadType() == fec->GetFecPayloadType())
        return false;
    const uint32_t nowMs = NowMs();
    // While the hold time has run out, the decoder gets neither media nor repair packets of an
    // audio session. The call also records the time of loss, so it has to run for the packets that
    // come by here.
    if (IsAudioSession(m_context->GetSessionType()) && IsAudioRtxExpired(nowMs))
        return false;

    if (view.GetPayloadType() == rtx->GetRtxPayloadType()) {
        rtx->ReceivedRtpPacket(packet, recovered ? rtx::kRecvRecoveredByFec : rtx::kRecvOrdinary);
        // A consumed packet never reaches a stream, so the session's receive statistics have to
        // learn of it here.
        ReportRepairPacket(view, packet, rtx->GetClockRate(), /*isFec=*/false);
        return true;
    }
    OfferMediaToRtx(view, packet, recovered, *rtx);
    return false;
}

// Shows the decoder a media packet, from which it can tell what is missing, after updating the
// long-delay state that decides whether a screen share takes part.
void CRTPChannel::OfferMediaToRtx(const CRTPPacketLazy& view, CCmMessageBlock& packet, bool recovered,
                                  CRTXDecoderManager& rtx)
{
    // Elsewhere extension type 1 is the audio level.
    RTPHeaderExtFrameMarkingInfo marking;
    if (IsVideoSession(m_context->GetSessionType()) &&
        DecodeExtensionFrameMarking(m_context->GetInboundConfig().GetHeaderExtManager(), view, marking)) {
        // Frame marking is positional here: its third field is the long-delay flag.
        m_longDelay.store(marking.independent != 0);
        rtx.UpdateLongDelayState(marking.independent != 0);
    }
    // A screen share uses RTX with its switch on or in long delay. The flag outlives the packet,
    // so packets without the marking follow the last one that had it.
    if (m_context->GetSessionType() == QRTP_SESSION_SCREEN_SHARE && !m_context->IsRtxForHfpsShareEnabled() &&
        !m_longDelay.load())
        return;
    rtx.ReceivedRtpPacket(packet, recovered ? rtx::kRecvRecoveredByFec : rtx::kRecvOrdinary);
    if (IsAudioSession(m_context->GetSessionType()))
        ApplyAudioNackAnswers(rtx);
}

// Runs after the decoder has taken the packet, so the clear point also applies to what that packet
// brought. The lock is held throughout, so that the sink in use stays the one that was tested.
void CRTPChannel::ApplyAudioNackAnswers(CRTXDecoderManager& rtx)
{
    const std::lock_guard lock(m_mediaDataSinkMutex);
    if (m_mediaDataSink == nullptr)
        return;
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    if (m_mediaDataSink->QueryNackClearPoint(ssrc, sequence) == QRTP_ERR_NOERR)
        rtx.ClearUpTo(ssrc, sequence);
    bool ignoreSingleLoss = false;
    // `ssrc` carries over from the query above: both answers are applied to the SSRC that the
    // variable holds at the time.
    if (m_mediaDataSink->QueryNackSwitch(ssrc, ignoreSingleLoss) == QRTP_ERR_NOERR)
        rtx.EnableIgnoreSingleLoss(ssrc, ignoreSingleLoss && kAudioNackSwitch);
}

// True once an audio session has gone longer than the hold time without loss. A positive loss
// ratio restarts the time, so new loss brings RTX back with the same packet.
bool CRTPChannel::IsAudioRtxExpired(uint32_t nowMs)
{
    IChannelSession* session = GetSession();
    float lossRatio = 0;
    // Without the session's statistics retransmission stays in use.
    if (session == nullptr || !session->GetRecvLossRatio(lossRatio))
        return false;
    if (lossRatio > 0.0F)
        m_audioLossTickMs.store(nowMs);
    const uint32_t lossTick = m_audioLossTickMs.load();
    // Tick 0 stands for no loss so far, which keeps RTX in use. The unsigned difference survives a
    // wrap of the clock: a loss at 4294967290 and a time of 10 give 16 ms.
    return lossTick != 0 && nowMs - lossTick > kAudioRtxHoldMs;
}

// The counterpart of DoRTXRecover for FEC: media and repair packets both feed the decoder, and
// true is returned for a repair packet only.
bool CRTPChannel::DoFECRecover(CCmMessageBlock& packet, bool recovered, bool retransmitted,
                               const RepairDecoders& decoders)
{
    const auto& fec = decoders.fec;
    // A packet that FEC rebuilt does not go back into the decoder it came from.
    if (recovered || !fec || !m_context->IsFecEnabled())
        return false;
    CRTPPacketLazy view;
    if (const Result result = view.Bind(packet); result != QRTP_ERR_NOERR) {
        QRTP_ERROR_EVERY(kRtpTracePeriod,
                         "DoFECRecover: received an RTP packet but failed to unpack it, err: " << result);
        return false;
    }
    const auto& rtx = decoders.rtx;
    if (!m_context->IsFECForRTXEnabled() && rtx && view.GetPayloadType() == rtx->GetRtxPayloadType())
        return false;
    // Comes before the payload type test because the decoder needs the media packets as well: a
    // lost one is rebuilt from those that arrived together with the repair data.
    fec->ReceivePacket(packet, retransmitted ? 1 : 0);
    if (view.GetPayloadType() != fec->GetFecPayloadType())
        return false;
    QRTP_VERBOSE("DoFECRecover, csi=" << view.GetCSRC(0) << ", cc=" << unsigned{view.GetCSRCCount()}
                                      << ", ssrc=" << view.GetSSRC() << ", seq=" << view.GetSequenceNumber()
                                      << ", timestamp=" << view.GetTimestamp() << ", timeoffset=0, len="
                                      << packet.GetChainedLength() << ", pt=" << unsigned{view.GetPayloadType()});
    TrackFECParameters(view, fec->GetFecVersion());
    ReportRepairPacket(view, packet, fec->GetClockRate(), /*isFec=*/true);
    return true;
}

// Passes the symbol counts of a repair packet to the stream named in its FEC header. The minimum
// of 16 bytes leaves at least 8 for the first SSRC entry behind the fixed part.
void CRTPChannel::TrackFECParameters(const CRTPPacketLazy& view, uint8_t fecVersion)
{
    const uint8_t* payload = view.GetPayloadData();
    const uint32_t length = view.GetPayloadLength();
    if (payload == nullptr || length < kMinFecPayloadBytes)
        return;
    const std::span<const uint8_t> header(payload, length);
    rova::RsFecSsrcEntry entry;
    if (rova::CRsFecHeader::ReadSSRCEntryFromHeader(entry, header.subspan(kFecFixedHeaderBytes), fecVersion) == 0)
        return;
    // Looked up by the SSRC in the header entry, not by the one in the RTP header. If no such
    // remote stream exists, the counts are dropped and none is created.
    const auto stream = m_context->GetRemoteStreamMap().FindStreamAs<CRTPStream>(entry.m_StreamNoSSRC);
    if (stream)
        stream->TrackFECParameter(rova::CRsFecHeader::GetEncSymCountFromHeader(header),
                                  rova::CRsFecHeader::GetSrcSymCountFromHeader(header), NowMs());
}

// Reports a repair packet to the session under its own SSRC, sequence number and clock rate,
// flagged as either FEC or RTX, never both.
void CRTPChannel::ReportRepairPacket(const CRTPPacketLazy& view, const CCmMessageBlock& packet, uint32_t clockRate,
                                     bool isFec)
{
    IChannelSession* session = GetSession();
    if (session == nullptr)
        return;
    const CRTPHeaderExtManager& extensions = m_context->GetInboundConfig().GetHeaderExtManager();
    RTPPacketRecvInfo info;
    info.ssrc = view.GetSSRC();
    info.sequence = view.GetSequenceNumber();
    // The results of the extension decoders are ignored on purpose: a packet without these
    // extensions is still reported.
    DecodeExtensionTWCCSequence(extensions, view, info.twccSeq);
    DecodeExtensionABSSendTime(extensions, view, info.absSendTime);
    info.length = packet.GetChainedLength();
    info.timestamp = view.GetTimestamp();
    info.clockRate = clockRate;
    info.fecFlag = isFec;
    info.rtxFlag = !isFec;
    // Taken at the time of the report, after the decoder has handled the packet, so it lies a
    // little behind the arrival.
    info.recvTickUs = NowUs();
    DecodeExtensionRovaSeqTimestamp(extensions, view, info.rovaSequence, info.rovaTimestamp);
    session->NotifyRTPPacketReceived(info, NowMs(), 0);
}

// GCC follows the package's last release into the deleting destructor of its reference-count base and takes that for
// a delete at an offset into the object; the destructor is virtual and frees the whole package.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
// Hands the sink a package with a duplicate of the packet and returns whether the sink takes the
// packets over, in which case dispatch stops short of the stream.
bool CRTPChannel::CopyToPacketSink(const CCmMessageBlock& packet)
{
    const std::lock_guard lock(m_packetSinkMutex);
    // Copies and takeover are separate settings: without a copy the flag still counts and is
    // returned as it stands.
    if (m_packetSink == nullptr || m_noPacketCopies)
        return m_sinkTakesPackets;
    const CSimpleQmePackage::Ptr package = CSimpleQmePackage::Create(PACKAGE_FORMAT_RTP, packet.DuplicateChained());
    if (package)
        m_packetSink->OnRecvRTPPackage(package.get());
    // Read after the copy: the sink may have asked for the packets from within it.
    return m_sinkTakesPackets;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Result CRTPChannel::ParsePacket(const CCmMessageBlock& packet, RTPPacketPtr& parsed)
{
    // The packet object is large: take a recycled one, which unpacking sets whole.
    parsed = m_context->GetInboundConfig().GetPacketPool().Get();
    // The unpacking error goes to the trace; callers get the one code for an invalid packet.
    if (const Result result = parsed->Unpack(packet); result != QRTP_ERR_NOERR) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "HandleReceivedPacket: failed to unpack RTP data, ret=err: " << result);
        return QRTP_ERR_INVALID_PACKET;
    }
    return QRTP_ERR_NOERR;
}

// Dispatch.

Result CRTPChannel::DispatchRTPPacket(RTPPacketPtr& packet, bool recovered, bool retransmitted, bool accountOnly,
                                      bool sinkTakesPackets)
{
    // The exchange makes a request count once. It is served here, under the receive mutex, and
    // before the SSRC test, so that this packet already builds a new stream even if its SSRC is
    // unchanged.
    if (m_clearReceivedStreams.exchange(false))
        ClearReceivedStreams();

    const uint32_t ssrc = packet->GetSSRC();
    // Two streams are remembered, so that packets alternating between two SSRCs need no session
    // lookup. With A current and B previous, a packet of B swaps the two; a packet of a new SSRC C
    // makes C current and A previous, and B is kept aside or released.
    if (!(m_currentRecvStream && m_currentRecvStream->GetSSRC() == ssrc)) {
        if (m_previousRecvStream && m_previousRecvStream->GetSSRC() == ssrc) {
            std::swap(m_currentRecvStream, m_previousRecvStream);
            m_currentRecvSsrc = ssrc;
        } else if (const Result result = AdoptNewStream(*packet); result != QRTP_ERR_NOERR) {
            return result;
        }
    }
    // Tested after the stream is chosen, so streams are still built and switched while the sink
    // takes the packets.
    if (sinkTakesPackets)
        return QRTP_ERR_NOERR;
    return m_currentRecvStream->RecvRTPPacket(packet, *this, recovered, retransmitted, accountOnly);
}

void CRTPChannel::ClearReceivedStreams()
{
    QRTP_INFO("DispatchRTPPacket, clear all received streams");
    IChannelSession* session = GetSession();
    for (auto* stream : {&m_currentRecvStream, &m_previousRecvStream}) {
        // The session has to be told before the pointer is reset, as it needs the stream itself. A
        // channel without a session just drops its references.
        if (*stream && session != nullptr)
            session->RemoveReceiveStream(**stream, StreamRemovalReason::Released);
        stream->reset();
    }
    m_currentRecvSsrc = 0;
}

// Builds the stream for an SSRC that is neither current nor previous and moves the current one
// back a place.
Result CRTPChannel::AdoptNewStream(const CRTPPacket& packet)
{
    const uint32_t ssrc = packet.GetSSRC();
    std::shared_ptr<CRTPStream> stream;
    if (IChannelSession* session = GetSession()) {
        CodecInfo codec;
        // Checked before any stream is moved, so a packet of an unknown payload type leaves the
        // current and previous streams as they were.
        if (!m_context->GetInboundConfig()._QueryCodecInfoByPayloadType(packet.GetPayloadType(), codec)) {
            QRTP_ERROR_EVERY(kRtpTracePeriod, "DispatchRTPPacket: unknown payload type for the RTP packet, pt="
                                                  << unsigned{packet.GetPayloadType()} << ", "
                                                  << RTPPacketToString(packet));
            return QRTP_ERR_UNKNOWN_PAYLOAD_TYPE;
        }
        stream = session->BuildRemoteStream(ssrc, codec);
        // Must run before the move below, which overwrites the previous stream.
        KeepOrReleasePrevious(ssrc);
    }
    m_previousRecvStream = std::move(m_currentRecvStream);
    m_currentRecvStream = std::move(stream);
    // The old stream is the previous one by now, so its next packet swaps it back in although no
    // new stream could be had.
    if (!m_currentRecvStream) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "DispatchRTPPacket: No RTP stream to receive the packet, ssrc=" << ssrc);
        return QRTP_ERR_WRONG_STATE;
    }
    m_currentRecvStream->SetChannel(shared_from_this());
    m_currentRecvSsrc = ssrc;
    return QRTP_ERR_NOERR;
}

// Decides what happens to the stream that is about to lose its place. Storing it in the map keeps
// it alive; otherwise nothing is done here, and the caller's move gives up the channel's
// reference.
void CRTPChannel::KeepOrReleasePrevious(uint32_t newSsrc)
{
    if (!m_previousRecvStream) {
        QRTP_INFO_PLAIN(GetObjectKey() << "::DispatchRTPPacket, use new stream, ssrc=" << newSsrc);
        return;
    }
    const uint32_t previousSsrc = m_previousRecvStream->GetSSRC();
    const std::lock_guard lock(m_keptStreamsMutex);
    // Applies with several SSRCs under SRTP and while the map has room; once it is full, further
    // streams are released. Emplacing an SSRC that is already kept changes nothing.
    if (m_context->IsMultiSSRCforSRTP() && m_keptStreams.size() < kMaxKeptStreams) {
        m_keptStreams.emplace(previousSsrc, m_previousRecvStream);
        QRTP_INFO_PLAIN(GetObjectKey() << "::DispatchRTPPacket, use new stream, ssrc=" << newSsrc
                                       << ", keep prev stream for sip call, ssrc=" << previousSsrc);
        return;
    }
    QRTP_INFO_PLAIN(GetObjectKey() << "::DispatchRTPPacket, use new stream, ssrc=" << newSsrc
                                   << ", release prev stream, ssrc=" << previousSsrc);
}

} // namespace qrtp
