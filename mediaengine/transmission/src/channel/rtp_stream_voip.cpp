/*
 * Carries audio between media records and RTP packets, one record to one packet in both
 * directions. Outgoing records pass the checks in SendMediaData, may give way to a telephone
 * event, and leave through SendMediaDataByPacket, which describes the packet in a meta and a frame
 * structure; BuildRTPHeaderExtensions reads the same two types. Arriving packets run through
 * RecvRTPPacket in a fixed order: accounting, duplicate check, clock sync, telephone events,
 * delivery. A ReceiveTiming filled during accounting carries the timing results on to delivery.
 * The extension builders keep their packet counters and last-seen values in plain members, so they
 * count on being called from one thread.
 */
#include "channel/rtp_stream_voip.h"

#include "base/ntp_timestamp.h"
#include "base/trace.h"
#include "channel/channel_session.h"
#include "channel/rtp_channel.h"
#include "context/session_context.h"
#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_decoders.h"
#include "qrtp/rtp_packet_text.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/rtp_packet_tracer.h"
#include "rtcp/stats/send_stream_stats.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

#include <algorithm>

namespace qrtp {
namespace {

// The Timestamp100us extension counts in units of 100 microseconds, so 25 ms is sent as 250.
constexpr uint32_t kTenthsOfMsPerMs = 10;

/// The marks of a record to send. Marks left at the default read as the resolution word's "none"; they say no voice
/// at the lowest level, -127 dBov, rather than voice.
AudioMarks SentAudioMarks(const MediaDataRecord& record)
{
    if (record.resolution != kNoResolution)
        return record.audio;
    AudioMarks unset{};
    // The masked level is the quietest one, so the receiver sees silence with the voice flag off.
    unset.SetLevel(false, AudioMarks::kLevelMask);
    return unset;
}

} // namespace

CRTPStreamVoIP::CRTPStreamVoIP(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction)
    : CRTPStream(session, ssrc, clockRate, direction)
{
    // The direction is a bit mask: only a stream with STREAM_OUT gets a direct sender, and only
    // one with STREAM_IN looks up the telephone-event payload type. Both tracers and the DTMF
    // handler exist either way, so the other methods use them without a null check.
    SetObjectKey("CRTPStreamVoIP", GetStreamTag());
    if ((direction & STREAM_OUT) != 0)
        m_sendingControl = std::make_shared<CDirectSend>(this);
    QRTP_INFO("CRTPStreamVoIP: construct a new RTP stream, ssrc="
              << ssrc << ", clockrate=" << clockRate << ", direction=" << direction << " [+ObjLife Constructing+]");
    m_recvTracer = std::make_unique<CRTPPacketTracer>(ssrc, kTracerInterval, GetStreamTag());
    m_sendTracer = std::make_unique<CRTPPacketTracer>(ssrc, kTracerInterval, GetStreamTag());
    // The handler calls back through the privately inherited IDtmfStream, a conversion that only
    // code inside this class can make.
    m_dtmf = std::make_unique<CDtmfHandle>(static_cast<IDtmfStream*>(this), clockRate);
    uint8_t eventPayloadType = 0;
    if ((direction & STREAM_IN) != 0 && Context()->GetInboundConfig().QueryTelephoneEventPayloadType(eventPayloadType))
        m_dtmf->SetPayloadType(eventPayloadType);
}

CRTPStreamVoIP::~CRTPStreamVoIP()
{
    QRTP_INFO("~CRTPStreamVoIP: an audio RTP stream is destroyed [-ObjLife Destructing-]");
    // The sender and the DTMF handler were both built on this object, so they are let go while it
    // is still a whole CRTPStreamVoIP. The atomic store lets a thread that loads the pointer
    // atomically see either the old sender or null, never a half-written pointer.
    std::atomic_store(&m_sendingControl, std::shared_ptr<ISendingControl>());
    m_dtmf.reset();
}

// Sending.

Result CRTPStreamVoIP::SendMediaData(MediaDataRecord& record)
{
    if (record.type != MEDIA_TYPE_AUDIO) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "SendMediaData: invalid media type md->type = "
                                              << record.type << ", expected type = " << MEDIA_TYPE_AUDIO);
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record.data == nullptr || record.size == 0) {
        QRTP_ERROR("SendMediaData: invalid data size.");
        return QRTP_ERR_INVALID_PARAM;
    }
    // The VID list and the input byte count are updated before the telephone-event check, so a
    // record whose audio gives way to an event still counts as input.
    SetVidList(record.Vids());
    CountInputBytes(record.size, NowMs());
    // True means the handler has used this record's time slot for an event. The audio is then
    // dropped and the caller still gets success.
    if (m_dtmf->Process(record.rtpTimestamp))
        return QRTP_ERR_NOERR;
    return SendMediaDataByPacket(record);
}

// Repeats the data check of SendMediaData because the DTMF handler comes here directly with
// records of its own.
Result CRTPStreamVoIP::SendMediaDataByPacket(const MediaDataRecord& record)
{
    const uint16_t maxPayload = Context()->GetOutboundConfig().GetMaxPayloadSize();
    // Audio is not split over packets: a record of exactly maxPayload bytes goes out, one byte
    // more is refused.
    if (record.size > maxPayload) {
        QRTP_ERROR("SendMediaDataByPacket: media data out of size, md->size = " << record.size
                                                                                << ", curPacketSize = " << maxPayload);
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record.data == nullptr)
        return QRTP_ERR_INVALID_PARAM;
    CCmMessageBlock payload = CCmMessageBlock::View(record.Content());

    CRTPPacketMetaInfo meta;
    meta.frameKind = FRAME_KIND_AUDIO;
    meta.captureTick = record.captureTick;
    meta.rtpTimestamp = record.rtpTimestamp;
    // The capture tick comes from the record but the enqueue tick is read here, so the time
    // between the two is what the audio spent before reaching this point.
    meta.enqueueTick = NowMs();
    meta.clockRate = GetClockRate();
    meta.marker = record.marker;
    meta.packetCount = 1;
    // Audio goes at high priority at least; the record can only raise it.
    meta.priority = record.highestPriority ? PACKAGE_PRIORITY_HIGHEST : PACKAGE_PRIORITY_HIGH;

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
    // Goes through SentAudioMarks so that a record without marks is sent as silence instead of as
    // voice.
    const AudioMarks marks = SentAudioMarks(record);
    frame.voiceActive = marks.VoiceActive();
    frame.audioLevel = marks.Level();
    frame.namedMediaGroup = record.namedMediaGroup;
    frame.colocatedSync = record.colocatedSync;
    return SendThroughDirectSend(payload, meta, frame);
}

Result CRTPStreamVoIP::QueueTelephoneEvent(uint8_t event, uint16_t durationMs, uint8_t volume)
{
    // The handler's own error code is not passed on: every nonzero result becomes kSendRefused.
    return m_dtmf->QueueEvent(event, durationMs, volume) == 0 ? QRTP_ERR_NOERR : static_cast<Result>(kSendRefused);
}

void CRTPStreamVoIP::CountTelephoneEventPacket()
{
    // The context may have no monitor, in which case the packet goes uncounted.
    if (const auto& monitor = Context()->GetStreamMonitor())
        monitor->AddDtmfEvent();
}

void CRTPStreamVoIP::BuildRTPHeaderExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta,
                                              const OutputFrameInfo& frame, uint32_t nowMs, uint16_t& twccSequence)
{
    // The extension info takes a plain pointer and an 8-bit count, so the VIDs are copied to a
    // local array that lives until the call returns. The list must hold at most 255 entries to fit
    // both.
    std::array<uint8_t, UINT8_MAX> vids{};
    std::copy(frame.vids.begin(), frame.vids.end(), vids.begin());
    const RTPHeaderExtVidInfo vidInfo{vids.data(), static_cast<uint8_t>(frame.vids.size())};
    // A false result does not stop the packet. It is worth a warning only with SCR enabled;
    // otherwise a session without the VID extension is normal.
    if (!BuildRTPHeaderExtension(packet, RTPEXT_VID, &vidInfo) && Context()->IsSorvikSCREnabled())
        QRTP_WARN_EVERY(kRtpTracePeriod,
                        "BuildRTPHeaderExtensions: SCR is enabled, but the VID header extension is not registered");

    const RTPHeaderExtAudioLevelInfo level{static_cast<uint8_t>(frame.voiceActive ? 1 : 0),
                                           static_cast<uint8_t>(frame.audioLevel & AudioMarks::kLevelMask)};
    BuildRTPHeaderExtension(packet, RTPEXT_AudioLevel, &level);

    // The product is 32-bit and wraps after 429496729 ms, just under five days, so a reader of the
    // stamp can only compare it modulo 2^32. NextVidSequence runs for every packet, before it is
    // known whether the extension can be written.
    const RTPHeaderExtTimestamp100usInfo stamp{NextVidSequence(frame, packet.GetSequenceNumber()),
                                               nowMs * kTenthsOfMsPerMs};
    // The transmission offset is only the fallback: a packet that carries the 100 microsecond
    // stamp does not get it.
    if (!BuildRTPHeaderExtension(packet, RTPEXT_Timestamp100us, &stamp)) {
        const int32_t offset = TransmissionOffsetOf(nowMs - frame.captureTick, GetClockRate());
        BuildRTPHeaderExtension(packet, RTPEXT_TOffset, &offset);
    }
    BuildTimeExtensions(packet, meta, nowMs);
    if (frame.namedMediaGroup != 0)
        BuildRTPHeaderExtension(packet, RTPEXT_NamedMediaGroup, &frame.namedMediaGroup);
    BuildColocatedSync(packet, frame.colocatedSync);
    BuildTransportWideExtensions(packet, nowMs, twccSequence);
}

void CRTPStreamVoIP::BuildTimeExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta, uint32_t nowMs)
{
    // The capture tick travels as the NTP time: on the marker packet and every tenth after it.
    if (meta.marker)
        m_ntpPacketCounter = 0;
    // The counter is tested before it is incremented. With a marker on packet 0 the time goes on
    // packets 0, 10 and 20; a new marker on packet 13 moves the series to 13, 23, 33.
    if (m_ntpPacketCounter++ % kTimeExtensionPeriod == 0) {
        const NTPTimestamp capture = NTPTimestamp::FromMs(meta.captureTick);
        BuildRTPHeaderExtension(packet, RTPEXT_NTP64, &capture);
    }

    // The absolute capture time on packets 1, 11, 21, ... whatever the markers.
    const uint32_t offset = nowMs - meta.captureTick;
    // The counter is on the left of the test, so it advances for every packet, and a slot lost to
    // a too large offset is not made up until ten packets later. The subtraction is unsigned: a
    // capture tick 5 ms ahead of now gives 4294967291, not -5.
    if (m_absCapturePacketCounter++ % kTimeExtensionPeriod != 0 || offset >= kMaxCountedDelayMs)
        return;
    // Raw milliseconds, as the peers of this system read them; the experimental form carries no offset.
    const bool experimental = Context()->GetOutboundConfig().GetHeaderExtManager().IsAbsCaptureTimeExperimental();
    // The standard form tells the receiver how long the audio waited before sending;
    // LearnAbsoluteCaptureTime subtracts that offset when it works out the clock delta.
    const RTPHeaderExtAbsCaptureTimeInfo capture{meta.captureTick, experimental ? 0 : int64_t{offset}};
    if (experimental) {
        const RTPHeaderExtAbsCaptureTimeExpInfo element{static_cast<int64_t>(capture.absCaptime), 0};
        BuildRTPHeaderExtension(packet, RTPEXT_AbsCaptureTimeExperimental, &element);
    } else {
        BuildRTPHeaderExtension(packet, RTPEXT_AbsCaptureTime, &capture);
    }
    // Takes a single offset as the sample, not an average, and only from packets that got this
    // far. The unsigned difference stays right when the tick wraps.
    if (nowMs - m_captureDelaySampleTickMs >= kDelayReportIntervalMs) {
        m_sendStats->SetCaptureToSendDelay(offset);
        m_captureDelaySampleTickMs = nowMs;
    }
    QRTP_VERBOSE("BuildRTPHeaderExtension nowMS = "
                 << nowMs << ", offset = " << offset << ", capturetick = " << meta.captureTick
                 << ", absCapInfo.absCaptime = " << capture.absCaptime << ", absCapInfo.offset = " << capture.offset
                 << ", timeOffset = " << uint64_t{GetClockRate()} * offset / 1000);
}

void CRTPStreamVoIP::BuildColocatedSync(CRTPPacket& packet, const ColocatedSourceSyncInfo& sync)
{
    // Forgetting the last values makes the next valid sync information count as new, so it is
    // traced again even if nothing in it changed.
    if (!sync.valid) {
        m_lastSyncGroup = -1;
        m_lastSyncLeader = false;
        m_lastSyncToken = -1;
        return;
    }
    const int32_t token = sync.wallClockSet ? sync.tokenSequence : -1;
    // The remembered values decide only whether to trace. With the wall clock set, group 3 with
    // token 7 twice in a row is traced once, and token 8 is traced again.
    if (m_lastSyncGroup < 0 || m_lastSyncToken < 0 || m_lastSyncGroup != sync.groupId ||
        m_lastSyncLeader != sync.leader || (sync.wallClockSet && m_lastSyncToken != token)) {
        QRTP_INFO("BuildRTPHeaderExtension COLOCATED_SRC_SYNC_INFO, group_id = "
                  << unsigned{sync.groupId} << ", leader = " << sync.leader
                  << ", audio quality = " << unsigned{sync.audioQuality}
                  << ", remote activity  = " << sync.remoteActivity << ", us_wallclock_set  = " << sync.wallClockSet
                  << ", us_token_seq_number  = " << unsigned{sync.tokenSequence}
                  << ", us_time_since_rcv_4ms  = " << unsigned{sync.timeSinceRecv4ms});
    }
    // Written on every packet with valid sync information, whether or not it was traced.
    BuildRTPHeaderExtension(packet, RTPEXT_CSSync, &sync);
    m_lastSyncGroup = sync.groupId;
    m_lastSyncLeader = sync.leader;
    m_lastSyncToken = token;
}

// Receiving.

Result CRTPStreamVoIP::RecvRTPPacket(RTPPacketPtr& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                                     bool accountOnly)
{
    FollowChannel(channel);
    // One reading of the clock serves accounting and delivery, so the receive tick in the record
    // matches the one in the statistics.
    const uint32_t nowMs = NowMs();
    ReceiveTiming timing;
    // Runs before the duplicate check, so duplicates are accounted too. Without an RTCP handler
    // the timing keeps its defaults.
    if (Session().HasRTCPHandler())
        AccountPacket(*packet, channel, recovered, retransmitted, nowMs, timing);
    // Leaves before IsDuplicate, so that an account-only packet is not checked against the
    // sequence numbers of the media.
    if (accountOnly)
        return QRTP_ERR_NOERR;
    // Also an original that its retransmitted or rebuilt copy overtook.
    if (IsDuplicate(packet->GetSequenceNumber(), recovered || retransmitted)) {
        uint16_t rovaSequence = 0;
        uint32_t rovaTimestamp = 0;
        DecodeExtensionRovaSeqTimestamp(Context()->GetInboundConfig().GetHeaderExtManager(), *packet, rovaSequence,
                                        rovaTimestamp);
        QRTP_INFO_EVERY(kRtpTracePeriod,
                        "RecvRTPPacket, duplicate RTP packet, ssrc=" << GetSSRC() << ", rovaSeq=" << rovaSequence
                                                                     << ", seq=" << packet->GetSequenceNumber());
        return QRTP_ERR_NOERR;
    }
    // Comes before delivery because DeliverMedia asks the reverter for a capture tick, which can
    // then rest on this packet's own NTP time. Telephone-event packets refresh the reference as
    // well.
    ParseRapidSyncHeaderExtension(*packet);
    if (TakeTelephoneEvent(*packet, channel))
        return QRTP_ERR_NOERR;
    DeliverMedia(*packet, channel, retransmitted, nowMs, timing);
    return QRTP_ERR_NOERR;
}

void CRTPStreamVoIP::AccountPacket(const CRTPPacket& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                                   uint32_t nowMs, ReceiveTiming& timing)
{
    ReceivedPacketInfo received;
    FillRecvInfo(packet, recovered, retransmitted, received);
    timing.timeOffset = DecodeTimeOffset(packet);
    received.info.timeOffset = timing.timeOffset;
    // The order matters: this call stores the NTP delta and sets captureDecoded, and
    // CountCaptureDelay and the trace below read both.
    LearnAbsoluteCaptureTime(packet, channel, nowMs, timing);
    CountCaptureDelay(nowMs, timing);
    TraceReceiveTiming(nowMs, timing);
    QRTP_VERBOSE("RecvRTPPacket: " << RTPPacketToString(packet));
    NotifyPacketReceived(received, nowMs, received.info.timestamp + received.info.timeOffset);
}

void CRTPStreamVoIP::TraceReceiveTiming(uint32_t nowMs, const ReceiveTiming& timing) const
{
    if (!timing.captureDecoded)
        return;
    const int64_t ntpDeltaMs = GetNtpDeltaInMS();
    QRTP_VERBOSE("audio Calculate NTP delta, m_nNtpDeltaInMS = "
                 << ntpDeltaMs << ", nowMS = " << nowMs << ", rtt = " << timing.rttMs << ", capturetick = "
                 << timing.captureTickMs << ", delay = " << int64_t{nowMs} - timing.captureTimeMs - ntpDeltaMs
                 << ", remote ntp = " << m_remoteAbsCaptureTime << ", absCapInfo.absCaptime = " << timing.captureTimeMs
                 << ", absCapInfo.offset = " << timing.captureOffsetMs << ", recvSrDiffNtpMs = "
                 << timing.recvSrDiffNtpMs << ", isWebRTCAbscap = " << m_absCaptureExperimental
                 << ", m_bIsAbsCapExtDecoded = " << m_absCaptureDecoded);
}

bool CRTPStreamVoIP::TakeTelephoneEvent(const CRTPPacket& packet, CRTPChannel& channel)
{
    // From here on the packet counts as taken, even if ReceivePacket has nothing to report, so
    // event payload never reaches the engine as audio.
    if (!m_dtmf->IsPayloadTypeSet() || packet.GetPayloadType() != m_dtmf->GetPayloadType())
        return false;
    if (m_dtmf->ReceivePacket(packet.GetPayloadData(), packet.GetPayloadLength(), packet.GetTimestamp(),
                              packet.HasMarker())) {
        const DtmfEvent& event = m_dtmf->LastReceivedEvent();
        channel.OnTelephoneEventReceived(event.code, event.duration, event.volume);
    }
    return true;
}

void CRTPStreamVoIP::DeliverMedia(const CRTPPacket& packet, CRTPChannel& channel, bool retransmitted, uint32_t nowMs,
                                  const ReceiveTiming& timing)
{
    MediaDataRecord record;
    // The arrays are locals of this call: whatever in the record refers to them is valid only
    // until OnRecvMediaData returns.
    std::array<uint32_t, kMaxCsrcs> csrcs{};
    const std::vector<uint8_t> vids = GetVidList();
    FillReceivedRecord(packet, record, csrcs, vids);
    record.type = MEDIA_TYPE_AUDIO;
    uint32_t captureTick = 0;
    // The tick counts only when captureTickValid is set; a 0 by itself does not mean a capture at
    // tick 0.
    record.captureTickValid = m_captureTickReverter->GetCaptureTick(packet.GetTimestamp(), captureTick);
    record.captureTick = captureTick;
    record.sequence = packet.GetSequenceNumber();
    record.receiveTick = nowMs;
    record.retransmitted = retransmitted;
    record.ntpDeltaMs = GetNtpDeltaInMS();
    record.absCaptureTime = ReceivedAbsCaptureTime(timing);
    ParseRTPHeaderExtensionForEngine(packet, record);
    // Depends on the retransmitted flag alone, so a rebuilt packet without that flag still counts
    // as a first transmission.
    record.audio.firstTransmission = !retransmitted;
    channel.OnRecvMediaData(record, PacketRange{packet.GetSequenceNumber(), 1});
    m_recvTracer->TraceRTPPacket(packet);
}

void CRTPStreamVoIP::ParseRTPHeaderExtensionForEngine(const CRTPPacket& packet, MediaDataRecord& record)
{
    const CRTPHeaderExtManager& extensions = Context()->GetInboundConfig().GetHeaderExtManager();
    const RTPHeaderExtHandler* handler = extensions.GetExtHandler(RTPEXT_AudioLevel);
    const uint8_t id = extensions.GetExtId(RTPEXT_AudioLevel);
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    // The level is optional. With no handler, no id or no such element in the packet, the record
    // keeps its default marks and audioLevelPresent is left alone.
    if (handler == nullptr || handler->parse == nullptr || id == 0 ||
        packet.GetExtensionElement(id, data, length) != QRTP_ERR_NOERR)
        return;
    RTPHeaderExtAudioLevelInfo level;
    if (handler->parse(RTPEXT_AudioLevel, &level, data, length) != QRTP_ERR_NOERR) {
        QRTP_WARN("ParseRTPHeaderExtensionForEngine: Failed to parse RTP header extension: extType="
                  << RTPEXT_AudioLevel << ", extId=" << unsigned{id}
                  << ", extName=" << extensions.GetExtUri(RTPEXT_AudioLevel));
        return;
    }
    record.audioLevelPresent = true;
    record.audio.SetLevel(level.voiceActivity != 0, level.level);
}

} // namespace qrtp
