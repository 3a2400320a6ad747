/*
 * Creates the RTP streams of a session, tracks their SSRCs until they end, and passes packet
 * accounting and received RTCP to the session context and an optional RTCP handler. BuildStream
 * enters a new stream in the remote map, the local map or both. An entry goes by explicit removal
 * or when the stream's last owner lets go, and both paths end in the same give-back helpers, so
 * either may come first. The custom deleter finds the session through a shared link, which the
 * destructor cuts before it takes anything else apart.
 */
#include "session/rtp_session_base.h"

#include "base/ssrc_registry.h"
#include "base/trace.h"
#include "channel/as_stream.h"
#include "channel/gamestate_stream.h"
#include "channel/rtp_stream.h"
#include "channel/rtp_stream_voip.h"
#include "channel/video_stream.h"
#include "qrtp/ssrc.h"
#include "recovery/fec_encoder_manager.h"
#include "rtcp/stats/session_io_statistics.h"

namespace qrtp {

CRTPSessionBase::CRTPSessionBase(const QRTPSessionParams& params, ResilienceInterface resilience)
    : qmeStore::QmeConfigHelper(params.configId),
      m_sessionType(params.sessionType),
      m_context(std::make_shared<CRTPSessionContext>(params.sessionType, params.configId)),
      m_networkStatusObserver(params.networkStatusObserver)
{
    // Set before any stream can be built, since each stream's deleter takes a null session here to
    // mean that the session has gone.
    m_streamLink->session = this;
    // Without RTCP the handler stays null for the session's whole life, so each use of it below is
    // guarded.
    if (params.enableRTCP) {
        if (resilience == ResilienceInterface::Fresh)
            m_rtcpHandler = std::make_shared<CRTCPHandlerFreshAPI>(m_context);
        else
            m_rtcpHandler = std::make_shared<CRTCPHandler>(m_context);
        m_rtcpHandler->SetSink(this);
    }
}

CRTPSessionBase::~CRTPSessionBase()
{
    {
        // Taking the mutex waits for a deleter that is inside OnStreamReleased on another thread.
        // That call uses the handler and the context, so the link must be cut before either is
        // reset.
        const std::scoped_lock lock(m_streamLink->mutex);
        m_streamLink->session = nullptr;
    }
    // The handler has this object as its sink, so it is stopped before the members that the sink
    // operations read are let go.
    if (m_rtcpHandler)
        m_rtcpHandler->Stop();
    m_rtcpHandler.reset();
    m_context.reset();
}

// ----- Streams -----

std::shared_ptr<CRTPStream> CRTPSessionBase::MakeStream(uint32_t ssrc, uint32_t clockRate, StreamDirection direction)
{
    // A raw pointer at first, because make_shared cannot attach the custom deleter.
    CRTPStream* stream = nullptr;
    switch (m_context->GetSessionType()) {
    case QRTP_SESSION_AUDIO:
    case QRTP_SESSION_AUDIO_SLIDE: stream = new CRTPStreamVoIP(*this, ssrc, clockRate, direction); break;
    case QRTP_SESSION_VIDEO: stream = new CVideoStream(*this, ssrc, clockRate, direction); break;
    case QRTP_SESSION_SCREEN_SHARE: stream = new CASStream(*this, ssrc, clockRate, direction); break;
    case QRTP_SESSION_GAMESTATE: stream = new CGamestateStream(*this, ssrc, clockRate, direction); break;
    // An unknown session type gives null, and BuildStream then returns before it has registered
    // anything.
    default: return nullptr;
    }
    return std::shared_ptr<CRTPStream>(stream, StreamDeleter{m_streamLink});
}

std::shared_ptr<CRTPStream> CRTPSessionBase::BuildStream(uint32_t ssrc, uint32_t clockRate, StreamDirection direction)
{
    std::shared_ptr<CRTPStream> stream = MakeStream(ssrc, clockRate, direction);
    if (!stream)
        return nullptr;
    stream->SetAddCsrc(m_sendingCsrc.load());
    if ((direction & STREAM_IN) != 0) {
        // The entry and the SSRC together: an older stream's release sees both or neither.
        m_remoteSsrcs.Register(ssrc,
                               [this, ssrc, &stream] { m_context->GetRemoteStreamMap().AddStream(ssrc, stream); });
    }
    // The direction is a set of bits: a stream with both STREAM_IN and STREAM_OUT gets an entry in
    // each map.
    if ((direction & STREAM_OUT) != 0)
        m_context->GetLocalStreamMap().AddStream(ssrc, stream);
    // Told last, when the maps can already answer for the SSRC: OnRecvSenderReport looks the
    // stream up there.
    if (m_rtcpHandler)
        m_rtcpHandler->OnStreamCreated(ssrc, m_context->GetSessionType(), direction);
    return stream;
}

std::shared_ptr<CRTPStream> CRTPSessionBase::BuildRemoteStream(uint32_t ssrc, const CodecInfo& codec)
{
    bool created = false;
    return BuildRemoteStream(ssrc, codec, created);
}

std::shared_ptr<CRTPStream> CRTPSessionBase::BuildRemoteStream(uint32_t ssrc, const CodecInfo& codec, bool& created)
{
    created = false;
    // An existing stream is returned as it is. If it was built at 48000 and the codec now says
    // 16000, the new rate is not applied, and created stays false.
    if (auto existing = GetRemoteStream(ssrc))
        return existing;
    // A collision is only logged: the two directions have separate maps, so both streams can exist
    // side by side.
    if (GetLocalStream(ssrc))
        QRTP_WARN_PLAIN(QRTP_KEY << "BuildRemoteStream, local and remote SSRC collision!!! ssrc=" << ssrc);
    auto stream = BuildStream(ssrc, codec.clockRate, STREAM_IN);
    created = stream != nullptr;
    return stream;
}

void CRTPSessionBase::RemoveStream(uint32_t ssrc, StreamDirection direction, StreamRemovalReason reason)
{
    const auto reasonCode = static_cast<int32_t>(reason);
    if ((direction & STREAM_IN) != 0) {
        CRTPStreamMap& streams = m_context->GetRemoteStreamMap();
        const size_t count = streams.RemoveStream(ssrc);
        // Must follow the removal: the check inside looks for a live entry in the map, and this
        // stream's own entry would keep the SSRC registered.
        UnregisterRemoteSsrc(streams, ssrc);
        QRTP_INFO("RemoveStream, STREAM_IN, ssrc=" << ssrc << ", reason=" << reasonCode << ", count=" << count);
    }
    if ((direction & STREAM_OUT) != 0) {
        // Only the live stream's SSRC goes back: a stream already gone, or on its way, gives back its own.
        CRTPStreamMap& streams = m_context->GetLocalStreamMap();
        // Looked up before the removal, which takes away the only way from the SSRC to the stream.
        // The reference also keeps the stream alive until its SSRC has been claimed, so if this is
        // the last owner, the deleter finds nothing left to give back.
        const std::shared_ptr<CRTPStream> stream = streams.FindStreamAs<CRTPStream>(ssrc);
        const size_t count = streams.RemoveStream(ssrc);
        if (stream)
            GiveBackLocalSsrc(*stream);
        QRTP_INFO("RemoveStream, STREAM_OUT, ssrc=" << ssrc << ", reason=" << reasonCode << ", count=" << count);
    }
}

std::shared_ptr<CRTPStream> CRTPSessionBase::GetLocalStream(uint32_t ssrc) const
{
    return m_context->GetLocalStreamMap().FindStreamAs<CRTPStream>(ssrc);
}

std::shared_ptr<CRTPStream> CRTPSessionBase::GetRemoteStream(uint32_t ssrc) const
{
    return m_context->GetRemoteStreamMap().FindStreamAs<CRTPStream>(ssrc);
}

void CRTPSessionBase::StreamDeleter::operator()(CRTPStream* stream) const
{
    // The link can be gone altogether, or still be held by another deleter with its session
    // already null; both cases fall through to the code below.
    if (auto shared = link.lock()) {
        // Held through the deletion as well, because the stream was constructed with a reference
        // to the session and its destructor must run while the session exists. The lock is
        // declared after the shared pointer, so the mutex is released before the link can be
        // freed.
        const std::scoped_lock lock(shared->mutex);
        if (shared->session != nullptr) {
            shared->session->OnStreamReleased(*stream);
            delete stream;
            return;
        }
    }
    FreeStreamSSRC(*stream);
    delete stream;
}

void CRTPSessionBase::RemoveReceiveStream(const CRTPStream& stream, StreamRemovalReason reason)
{
    EraseReceiveEntry(stream, reason);
}

void CRTPSessionBase::OnStreamReleased(CRTPStream& stream)
{
    const StreamDirection direction = stream.GetDirection();
    // Reported before a sending SSRC goes back, after which the generator could hand it to another
    // stream.
    if (m_rtcpHandler)
        m_rtcpHandler->OnStreamStateChanged(stream.GetSSRC(), direction);
    if ((direction & STREAM_IN) != 0)
        EraseReceiveEntry(stream, StreamRemovalReason::Released);
    if ((direction & STREAM_OUT) != 0)
        EraseSendEntry(stream, StreamRemovalReason::Released);
}

// A newer stream may have taken the SSRC after a BYE or a failover: its entry and its SSRC stay.
void CRTPSessionBase::EraseReceiveEntry(const CRTPStream& stream, StreamRemovalReason reason)
{
    const uint32_t ssrc = stream.GetSSRC();
    CRTPStreamMap& streams = m_context->GetRemoteStreamMap();
    // Passing the stream limits the removal to its own entry. If stream A had SSRC 7 and stream B
    // has since replaced it, releasing A removes nothing, and the live entry of B keeps 7
    // registered until B goes.
    const size_t count = streams.RemoveStream(ssrc, &stream);
    UnregisterRemoteSsrc(streams, ssrc);
    QRTP_INFO("RemoveStream, STREAM_IN, ssrc=" << ssrc << ", reason=" << static_cast<int32_t>(reason)
                                               << ", count=" << count);
}

void CRTPSessionBase::EraseSendEntry(CRTPStream& stream, StreamRemovalReason reason)
{
    const uint32_t ssrc = stream.GetSSRC();
    CRTPStreamMap& streams = m_context->GetLocalStreamMap();
    const size_t count = streams.RemoveStream(ssrc, &stream);
    // On release the stream's own weak entry has already expired, so a live entry here can only
    // belong to a newer stream, which then gives the SSRC back when it ends.
    if (streams.FindStream(ssrc).expired())
        GiveBackLocalSsrc(stream);
    QRTP_INFO("RemoveStream, STREAM_OUT, ssrc=" << ssrc << ", reason=" << static_cast<int32_t>(reason)
                                                << ", count=" << count);
}

void CRTPSessionBase::UnregisterRemoteSsrc(const CRTPStreamMap& streams, uint32_t ssrc)
{
    // Checked under the registry's lock: a stream of the SSRC built meanwhile on another thread keeps it in use.
    m_remoteSsrcs.Unregister(ssrc, [&streams, ssrc] { return !streams.FindStream(ssrc).expired(); });
}

void CRTPSessionBase::RetireLocalSsrc(uint32_t ssrc)
{
    // Outbound SRTP refuses the SSRC from now on: while it does, GenerateSSRC must not hand it out again.
    if (!m_context->GetCryptoSuite().RetireOutboundSsrc(ssrc))
        RemoveSSRC(ssrc);
}

void CRTPSessionBase::GiveBackLocalSsrc(CRTPStream& stream)
{
    // The claim succeeds once per stream. RemoveStream and the later deleter both arrive here, and
    // a second give-back could free an SSRC that another stream had received in between.
    if (stream.ClaimSsrcGiveBack())
        RetireLocalSsrc(stream.GetSSRC());
}

void CRTPSessionBase::FreeStreamSSRC(CRTPStream& stream)
{
    // The direction is tested first, so a stream that only receives never makes a claim. With no
    // session there is no crypto suite to consult, and the SSRC goes straight back.
    if ((stream.GetDirection() & STREAM_OUT) != 0 && stream.ClaimSsrcGiveBack())
        RemoveSSRC(stream.GetSSRC());
}

// ----- Packets -----

void CRTPSessionBase::NotifyRTPPacketReceived(const RTPPacketRecvInfo& info, uint32_t nowMs, uint32_t captureTick)
{
    // The exchange tests and clears the flag in one atomic step, so when two threads bring packets
    // at once, only one of them traces.
    if (m_firstPacketTraceArmed.exchange(false))
        QRTP_INFO("Session starting to receive RTP packet. Session info: ssrc = "
                  << info.ssrc << ", seq = " << info.sequence << ", timestamp = " << info.timestamp
                  << ", length = " << info.length << ", timeOffset = " << info.timeOffset << ", rovaTimestamp_100us = "
                  << info.rovaTimestamp << ", clockRate = " << info.clockRate << ", bFec = " << info.fecFlag);
    m_context->GetIOStatistics().NotifyRTPPacketRecv(info);
    if (m_rtcpHandler)
        m_rtcpHandler->NotifyRTPPacketRecv(info, nowMs, captureTick);
}

void CRTPSessionBase::NotifyRTPPacketSent(const RTPPacketSendInfo& info, uint32_t tickMs, bool failed)
{
    // Failed sends count too: the engine reads what was offered to its transport.
    m_context->GetIOStatistics().NotifyRTPPacketSend(info);
    // Only a retransmission that really left spends probing budget: one of length 1200 that failed
    // is counted in the statistics above but consumes nothing here.
    if (info.isRtx && !failed)
        if (auto fec = m_context->GetOutboundConfig().GetRovaEncoderManager())
            fec->ConsumeProbingBudget(info.length);
    if (m_rtcpHandler)
        m_rtcpHandler->NotifyRTPPacketSend(info, tickMs, failed, false);
}

Result CRTPSessionBase::HandleRecvedRTCPPacket(CCmMessageBlock& compound)
{
    // Runs before the handler sees the packet, which would otherwise parse protected bytes. On
    // failure the packet stops here and the caller gets the crypto error.
    if (const Result result = m_context->GetCryptoSuite().UnprotectRTCP(compound); result != QRTP_ERR_NOERR) {
        QRTP_VERBOSE_PLAIN("CRTPSessionBase::HandleRecvedRTCPPacket: Failed to unprotect the RTCP packet, "
                           << "err: " << result);
        return result;
    }
    if (m_rtcpHandler)
        return m_rtcpHandler->ReceiveRTCPPacket(compound);
    QRTP_WARN_PLAIN("CRTPSessionBase::HandleRecvedRTCPPacket: receiving an RTCP packet, but RTCP module isn't "
                    "enabled.");
    return QRTP_ERR_NOT_SUPPORTED;
}

// ----- Sink -----

Result CRTPSessionBase::OnPictureLossIndication(uint32_t /*ssrc*/, const PictureLossIndicationRecord& /*request*/)
{
    QRTP_WARN_PLAIN("CRTPSessionBase::OnPictureLossIndication: PLI not supported, "
                    << "err: " << QRTP_ERR_NOT_SUPPORTED);
    return QRTP_ERR_NOT_SUPPORTED;
}

void CRTPSessionBase::OnRecvSenderReport(uint32_t ssrc, NTPTimestamp ntp, uint32_t rtpTimestamp)
{
    // A report for an SSRC with no live stream is ignored. The shared pointer keeps the stream
    // alive during the update even if its channel drops it meanwhile, in which case its deleter
    // runs on this thread.
    if (auto stream = GetRemoteStream(ssrc))
        stream->UpdateSRInfo(ntp, rtpTimestamp);
}

} // namespace qrtp
