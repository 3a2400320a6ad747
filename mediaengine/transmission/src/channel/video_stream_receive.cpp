// The receiving side of the video stream: accounting and timing, the reorder buffer, frames and units to the channel.

#include "base/trace.h"
#include "channel/channel_session.h"
#include "channel/rtp_channel.h"
#include "channel/video_stream.h"
#include "context/session_context.h"
#include "packet/rtp_extension_codecs.h"
#include "packet/rtp_extension_decoders.h"
#include "qrtp/rtp_packet_text.h"
#include "resilience/rsfec/fec_scheme.h"
#include "rtcp/stats/recv_stream_stats.h"
#include "rtcp/stats/rtp_packet_tracer.h"
#include "rtcp/stats/stream_monitor.h"
#include "util/clock.h"

#include <algorithm>
#include <array>

namespace qrtp {
namespace {

/// The Reed-Solomon scheme, whose largest source block sets the first gap of the reorder buffer.
constexpr uint32_t kReedSolomonScheme = 1;

// Returns a lock that owns nothing when there is no buffer, so callers take the same path either
// way. The mutex is recursive, so a thread that already holds it may lock it again. The lock does
// not keep the buffer alive.
std::unique_lock<std::recursive_mutex> LockIfPresent(const std::shared_ptr<CRTPRecover>& buffer)
{
    return buffer ? std::unique_lock(buffer->Mutex()) : std::unique_lock<std::recursive_mutex>();
}

} // namespace

// Each path returns QRTP_ERR_NOERR, so the caller does not learn from the result that a packet was
// a duplicate, was only accounted or found no buffer to go to.
Result CVideoStream::RecvRTPPacket(RTPPacketPtr& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                                   bool accountOnly)
{
    QRTP_VERBOSE("RecvRTPPacket, ssrc=" << packet->GetSSRC() << ", seq=" << packet->GetSequenceNumber()
                                        << ", ts=" << packet->GetTimestamp() << ", len=" << packet->GetUnpackLength()
                                        << ", plen=" << packet->GetPayloadLength() << ", recovered=" << recovered
                                        << ", retransmitted=" << retransmitted);
    const uint32_t nowMs = NowMs();
    // The local pointer keeps the buffer alive for the whole call, even if StopReorderBuffer
    // empties the member meanwhile.
    const auto buffer = std::atomic_load(&m_reorderBuffer);
    {
        // The reorder buffer's timer reads the arrival map and reaches the frame manager and the depacketizers.
        const auto lock = LockIfPresent(buffer);
        // Only ReportFrameDelay uses these entries up, and it runs under the same setting; without
        // the setting the map would fill for nothing.
        if (Context()->GetOutboundConfig().IsRtcpE2EDReport())
            RememberArrival(packet->GetTimestamp(), nowMs);
        // Must come before the packet is sorted: a change of channel empties the buffer, and this
        // packet belongs to the new binding.
        FollowChannelResetting(channel, buffer.get());
    }
    // Runs ahead of the duplicate check, so duplicates are accounted as well.
    AccountPacket(*packet, channel, recovered, retransmitted, nowMs);
    // A packet that is only accounted is not put to the duplicate check and does not enter the
    // reorder buffer.
    if (accountOnly)
        return QRTP_ERR_NOERR;
    // Has to precede SortPacket, which clears the first-packet flag that this step depends on.
    AdoptFecBlockGap();
    if (IsDuplicate(packet->GetSequenceNumber(), recovered || retransmitted)) {
        uint16_t rovaSequence = 0;
        uint32_t rovaTimestamp = 0;
        DecodeExtensionRovaSeqTimestamp(Context()->GetInboundConfig().GetHeaderExtManager(), *packet, rovaSequence,
                                        rovaTimestamp);
        QRTP_ERROR_EVERY(kRtpTracePeriod,
                         "RecvRTPPacket, duplicate RTP packet, ssrc=" << GetSSRC() << ", rovaSeq=" << rovaSequence
                                                                      << ", seq=" << packet->GetSequenceNumber());
        return QRTP_ERR_NOERR;
    }
    m_recvTracer->TraceRTPPacket(*packet);
    // Without a buffer the packet ends here, accounted and traced but never part of a frame.
    if (buffer)
        SortPacket(*buffer, packet, channel, recovered, retransmitted);
    return QRTP_ERR_NOERR;
}

// Keeps the arrival of the first packet seen for a timestamp, which is where ReportFrameDelay
// starts measuring. The caller holds the reorder buffer's mutex if there is a buffer.
void CVideoStream::RememberArrival(uint32_t rtpTimestamp, uint32_t nowMs)
{
    if (m_arrivalTicks.contains(rtpTimestamp))
        return;
    // Frames that never complete leave their entries behind, so the map needs a limit. The test
    // comes before the insertion, so the map can hold kMaxArrivalEntries + 1 entries; the next new
    // timestamp then empties it, and frames still in progress go without a delay report.
    if (m_arrivalTicks.size() > kMaxArrivalEntries)
        m_arrivalTicks.clear();
    m_arrivalTicks.emplace(rtpTimestamp, nowMs);
}

size_t CVideoStream::GetArrivalEntryCount() const
{
    const auto lock = LockIfPresent(std::atomic_load(&m_reorderBuffer));
    return m_arrivalTicks.size();
}

void CVideoStream::FollowChannelResetting(CRTPChannel& channel, CRTPRecover* buffer)
{
    const uint32_t channelId = channel.GetChannelId();
    // The channel that adopts a stream binds it before its first packet, so the receive state remembers whose
    // packets it holds: what came through another channel belongs to the old binding.
    if (m_receivingChannelId != channelId) {
        // On the first binding there is nothing old to drop. With a first packet through channel 5
        // only the id is stored; a later one through channel 7 empties the stages below, so that
        // packets from both do not end up in one frame.
        if (m_receivingChannelId != kUnbound) {
            if (buffer != nullptr)
                buffer->Clear();
            m_frameManager.Clear();
            m_h264Depacketizer.ClearFUPackets();
        }
        m_receivingChannelId = channelId;
    }
    // Checked for each packet, apart from the id above: the stream may have been bound elsewhere
    // while its packets kept coming through the same channel. The channel must be owned by a
    // shared_ptr, or shared_from_this throws.
    if (!IsBoundTo(channel, channelId))
        SetChannel(channel.shared_from_this());
}

// Prepares the capture time that NotifyVideoUnit later attaches to units, then reports the packet
// to the RTCP side. The order matters: the capture time is learned before the delay is counted and
// before the values for the units are published.
void CVideoStream::AccountPacket(const CRTPPacket& packet, CRTPChannel& channel, bool recovered, bool retransmitted,
                                 uint32_t nowMs)
{
    ReceiveTiming timing;
    timing.timeOffset = DecodeTimeOffset(packet);
    LearnAbsoluteCaptureTime(packet, channel, nowMs, timing);
    CountCaptureDelay(nowMs, timing);
    // The time is stored before its kind, and NotifyVideoUnit loads the kind first. A reader that
    // sees Remote therefore finds the time stored along with it, or a later one.
    m_unitRemoteCaptureTime.store(m_remoteAbsCaptureTime);
    // Without a decoded capture time the units carry none. The experimental form hands on the
    // remote time; otherwise each unit uses the capture tick of its own timestamp.
    m_unitCaptureTime.store(!m_absCaptureDecoded       ? UnitCaptureTime::None
                            : m_absCaptureExperimental ? UnitCaptureTime::Remote
                                                       : UnitCaptureTime::CaptureTick);
    QRTP_VERBOSE("video Calculate NTP delta, m_nNtpDeltaInMS = "
                 << GetNtpDeltaInMS() << ", nowMS = " << nowMs << ", rtt = " << timing.rttMs
                 << ", delay = " << int64_t{nowMs} - timing.captureTimeMs - GetNtpDeltaInMS()
                 << ", absCapInfo.absCaptime = " << timing.captureTimeMs << ", absCapInfo.offset = "
                 << timing.captureOffsetMs << ", recvSrDiffNtpMs = " << timing.recvSrDiffNtpMs << ", isWebRTCAbscap = "
                 << m_absCaptureExperimental << ", m_bIsAbsCapExtDecoded = " << m_absCaptureDecoded);
    // The steps above run even without a handler, because the units need their results; only the
    // packet report depends on it.
    if (!Session().HasRTCPHandler())
        return;
    ReceivedPacketInfo received;
    FillRecvInfo(packet, recovered, retransmitted, received);
    received.info.timeOffset = timing.timeOffset;
    QRTP_VERBOSE("RecvRTPPacket: " << RTPPacketToString(packet));
    // The last argument is the timestamp shifted by the packet's offset, the same sum SortPacket
    // uses: 90000 with an offset of 1800 gives 91800.
    NotifyPacketReceived(received, nowMs, received.info.timestamp + received.info.timeOffset);
}

// Creates a scheme just to read its largest source block, then destroys it. The result is the
// upper bound that OnFECParameterChanged applies. Repeats for each packet that gets here until
// SortPacket has run once.
void CVideoStream::AdoptFecBlockGap()
{
    if (!m_firstPacket || !Context()->GetInboundConfig().GetRovaDecoderManager())
        return;
    rova::IFecScheme* scheme = nullptr;
    // If no scheme can be created, the gap configured before stays in force.
    if (rova::CreateFecScheme(kReedSolomonScheme, &scheme) != 0 || scheme == nullptr)
        return;
    const int32_t largest = scheme->GetMaxSrcSymbolCount();
    rova::DestroyFecScheme(&scheme);
    // Clamped before narrowing: 70000 becomes 65535 instead of wrapping to 4464. Zero or a
    // negative size leaves the gap as it was.
    if (largest > 0)
        m_configuredGap.store(static_cast<uint16_t>(std::min<int32_t>(largest, UINT16_MAX)));
}

void CVideoStream::SortPacket(CRTPRecover& buffer, RTPPacketPtr& packet, CRTPChannel& channel, bool recovered,
                              bool retransmitted)
{
    const bool longDelay = channel.GetLongDelayFlag();
    // The buffer is told only when the flag changes, not for each packet.
    if (longDelay != m_reorderLongDelay) {
        m_reorderLongDelay = longDelay;
        buffer.SetLongDelay(longDelay);
    }
    uint32_t captureTickMs = 0;
    const uint32_t rtpTime = packet->GetTimestamp() + DecodeTimeOffset(*packet);
    // On failure the buffer gets 0 as the tick, whatever the call left in the variable.
    if (!m_captureTickReverter->GetCaptureTick(rtpTime, captureTickMs))
        captureTickMs = 0;
    // The buffer gets the caller's pointer by reference, so neither this method nor RecvRTPPacket
    // reads the packet after this call.
    buffer.SortRTPPacket(packet, captureTickMs, recovered, retransmitted);
    m_firstPacket = false;
}

void CVideoStream::OnFECParameterChanged(uint8_t n, uint8_t k)
{
    QRTP_DETAIL("OnFECParameterChanged: " << GetSSRC() << ": EncSymCount(N)=" << unsigned{n}
                                          << ", SrcSymCount(K)=" << unsigned{k});
    const auto buffer = std::atomic_load(&m_reorderBuffer);
    if (!buffer)
        return;
    // The gap follows the source symbols of a block, limited by the configured gap: k = 10 with a
    // limit of 200 sets 11, and with a limit of 8 sets 9. As k is at most 255, adding one cannot
    // overflow. The value n is only traced.
    const uint16_t gap = std::min<uint16_t>(k, m_configuredGap.load());
    buffer->setMaxOutOfOrderGap(static_cast<uint16_t>(gap + 1));
}

// Reset and release.

void CVideoStream::StopReorderBuffer()
{
    // The exchange lets just one caller stop the buffer; a second one finds null and returns.
    // Packets that arrive from now on see no buffer.
    const auto buffer = std::atomic_exchange(&m_reorderBuffer, std::shared_ptr<CRTPRecover>());
    if (!buffer)
        return;
    {
        // The lock ends with this block, before Stop: if Stop waits for a timer callback that
        // wants the mutex, holding it there would block both.
        const std::lock_guard lock(buffer->Mutex());
        buffer->Clear();
    }
    // After Stop nothing reaches this stream from the buffer's timer.
    buffer->Stop();
}

void CVideoStream::ClearReceiveState()
{
    // Takes no lock itself, although the depacketizer and the arrival map are otherwise used under
    // the reorder buffer's mutex.
    m_h264Depacketizer.ClearFUPackets();
    m_arrivalTicks.clear();
}

// What leaves the reorder buffer, under its mutex.

void CVideoStream::OnRecoveredPacket(RTPPacketPtr& packet)
{
    const uint32_t nowMs = NowMs();
    // The sequence number is read first, because the next line moves the packet away.
    m_recvStats->NotifyReleasedPacket(nowMs, packet->GetSequenceNumber());
    m_frameManager.PushPacket(std::move(packet), nowMs);
}

void CVideoStream::OnFlush(uint32_t nowMs)
{
    m_frameManager.FlushLastFrame(nowMs);
}

void CVideoStream::OnOutOfOrderReport(uint16_t sequenceGap, uint32_t transitDifferenceMs, bool recovered,
                                      bool retransmitted)
{
    // The monitor is optional; without one the report is dropped.
    if (const auto& monitor = Context()->GetStreamMonitor())
        monitor->OnOutOfOrder(sequenceGap, transitDifferenceMs, recovered, retransmitted);
}

void CVideoStream::OnOutOfOrderValue(uint32_t waitMs)
{
    if (const auto& monitor = Context()->GetStreamMonitor())
        monitor->OnReorderHoldTime(waitMs);
}

void CVideoStream::OnFramePopCause(FramePopCause cause)
{
    // HandleRecvFrame reads this value for the frame it gets, so the cause has to be reported
    // before the frame is handed over.
    m_lastPopCause.store(cause);
    if (const auto& monitor = Context()->GetStreamMonitor()) {
        // One copy serves both the empty check and the first element, so a concurrent change of
        // the list cannot come between them.
        const CVidList vids = CopyVidList();
        monitor->AddReleasedFrame(cause != FRAME_POP_COMPLETE,
                                  vids.empty() ? std::nullopt : std::optional<uint8_t>(vids.front()));
    }
}

void CVideoStream::OnPacketsDropped(uint32_t count, PacketDropCause /*cause*/)
{
    m_droppedPackets.fetch_add(count);
    m_recvStats->AddDropped(count);
    if (const auto& monitor = Context()->GetStreamMonitor()) {
        // The monitor counts one packet per call, so a drop of 3 makes three calls, while the
        // statistics take the count at once.
        for (uint32_t i = 0; i < count; ++i)
            monitor->AddDroppedPacket();
    }
}

// Frames.

void CVideoStream::HandleRecvFrame(RecvFramePtr& frame)
{
    if (!frame || frame->Packets().empty())
        return;
    // The first packet stands for the whole frame: its payload type selects the depacketizer and
    // its timestamp finds the arrival entry.
    const CRTPPacket* first = frame->Packets().front()->GetPacket();
    CodecInfo codec;
    // An unknown payload type drops the whole frame, before any delay is reported, so its arrival
    // entry stays in the map.
    if (first == nullptr ||
        !Context()->GetInboundConfig()._QueryCodecInfoByPayloadType(first->GetPayloadType(), codec)) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "HandleRecvFrame: unknown payload type for the RTP packet, pt="
                                              << (first ? unsigned{first->GetPayloadType()} : 0U) << ", "
                                              << (first ? RTPPacketToString(*first) : std::string()));
        return;
    }
    const uint32_t nowMs = NowMs();
    if (Context()->GetOutboundConfig().IsRtcpE2EDReport())
        ReportFrameDelay(*first, nowMs);
    const FramePopCause cause = m_lastPopCause.load();
    // AV1 has its own depacketizer; every other known codec type goes to the H.264 one.
    if (codec.codecType == CODEC_TYPE_AV1) {
        const uint8_t id = Context()->GetInboundConfig().GetHeaderExtManager().GetExtId(RTPEXT_AV1);
        m_av1Depacketizer.HandleRecvFrame(frame->Packets(), id, cause);
        m_av1Depacketizer.FlushVideoUnits();
        return;
    }
    m_h264Depacketizer.HandleRecvFrame(frame->Packets(), cause);
    m_h264Depacketizer.FlushVideoUnits();
    // Fragments left over from this frame must not be continued by packets of the next.
    m_h264Depacketizer.ClearFUPackets();
}

void CVideoStream::ReportFrameDelay(const CRTPPacket& first, uint32_t nowMs)
{
    const auto found = m_arrivalTicks.find(first.GetTimestamp());
    if (found == m_arrivalTicks.end())
        return;
    // The signed difference survives a wrap of the clock: arrival at 4294967290 and now at 10
    // gives 16 ms. A clock reading before the arrival counts as 0.
    const auto elapsed = static_cast<int32_t>(nowMs - found->second);
    const uint32_t delayMs = elapsed > 0 ? static_cast<uint32_t>(elapsed) : 0;
    RTPHeaderExtFrameMarkingInfo marking;
    // The marking is read only if it was decoded. The field tested here is the one that reaches
    // the engine as the key-frame byte.
    const bool keyFrame =
        DecodeExtensionFrameMarking(Context()->GetInboundConfig().GetHeaderExtManager(), first, marking) &&
        marking.temporalLayerId == 1;
    m_recvStats->UpdateFrameDelay(delayMs, keyFrame, nowMs);
    // Each entry is reported once; a second frame with this timestamp finds nothing unless another
    // packet has entered it again.
    m_arrivalTicks.erase(found);
}

void CVideoStream::NotifyVideoUnit(CVideoUnit& unit, bool last)
{
    const auto channel = GetChannel();
    const CRTPPacket* packet = unit.GetPacket();
    if (!channel || packet == nullptr)
        return;
    const PacketRange range{unit.GetSequence(), unit.GetPacketCount()};
    ParseRapidSyncHeaderExtension(*packet);

    MediaDataRecord record;
    // This array and the vid copy below are locals of the whole method, so they last until
    // OnRecvMediaData returns.
    std::array<uint32_t, kMaxCsrcs> csrcs{};
    // The record gets a copy: the receive thread may change the stream's list while the timer delivers.
    const CVidList vids = CopyVidList();
    FillReceivedRecord(*packet, record, csrcs, vids);
    record.type = MEDIA_TYPE_VIDEO;
    uint32_t captureTick = 0;
    // Uses the plain timestamp, unlike SortPacket, which adds the packet's time offset first.
    record.captureTickValid = m_captureTickReverter->GetCaptureTick(packet->GetTimestamp(), captureTick);
    record.captureTick = captureTick;
    record.marker = unit.HasMarker();
    record.size = unit.GetLength();
    record.data = unit.GetData();
    record.popCause = unit.GetPopCause();
    record.ntpDeltaMs = GetNtpDeltaInMS();
    // The timer may deliver while the receive thread accounts the next packet: read what it left for the units.
    switch (m_unitCaptureTime.load()) {
    case UnitCaptureTime::Remote: record.absCaptureTime = m_unitRemoteCaptureTime.load(); break;
    case UnitCaptureTime::CaptureTick: record.absCaptureTime = captureTick; break;
    case UnitCaptureTime::None: break;
    }
    record.lastUnit = last;
    const uint32_t nowMs = NowMs();
    QRTP_VERBOSE("NotifyVideoUnit, m_nNtpDeltaInMS = " << record.ntpDeltaMs << ", capture = " << captureTick
                                                       << ", nowMS = " << nowMs << ", delay = "
                                                       << int64_t{nowMs} - record.ntpDeltaMs - captureTick);
    ParseRTPHeaderExtensionForEngine(*packet, record);

    // Counts units up to the marker, so a frame of four units is traced with nalCount=4. If the
    // unit with the marker never arrives, the count runs on into the next frame.
    ++m_recvNalCount;
    if (record.marker) {
        ++m_recvFrameIndex;
        QRTP_VERBOSE("NotifyMediaData: frame end arrived, frameIndex="
                     << record.rtpTimestamp << ":" << captureTick << ", counterIndex=" << m_recvFrameIndex
                     << ", nalCount=" << m_recvNalCount << ", startSequence=" << range.firstSequence
                     << ", packetCount=" << range.packetCount);
        m_recvNalCount = 0;
    }
    channel->OnRecvMediaData(record, range);
}

void CVideoStream::ParseRTPHeaderExtensionForEngine(const CRTPPacket& packet, MediaDataRecord& record)
{
    const CRTPHeaderExtManager& extensions = Context()->GetInboundConfig().GetHeaderExtManager();
    const uint8_t markingId = extensions.GetExtId(RTPEXT_FrameMarking);
    const uint8_t* data = nullptr;
    uint8_t length = 0;
    // Looks for the element first, so the warning below appears only for a marking that is present
    // but cannot be decoded.
    if (markingId != 0 && packet.GetExtensionElement(markingId, data, length) == QRTP_ERR_NOERR) {
        RTPHeaderExtFrameMarkingInfo marking;
        if (DecodeExtensionFrameMarking(extensions, packet, marking)) {
            // Positional: the engine's flag, the start flag, the long-delay flag, the layer and the key-frame byte.
            record.frameMarkingPresent = true;
            record.frameMarking = marking.startOfFrame;
            // Matching these fields by name would change what the engine receives: the start flag
            // comes from endOfFrame and the key-frame byte from temporalLayerId.
            record.startFlag = marking.endOfFrame;
            record.longDelay = marking.independent;
            record.tid = marking.discardableAndBase;
            record.keyFrame = marking.temporalLayerId;
        } else {
            QRTP_WARN("ParseRTPHeaderExtensionForEngine: Failed to parse RTP header extension: extType="
                      << RTPEXT_FrameMarking << ", extId=" << unsigned{markingId}
                      << ", extName=" << extensions.GetExtUri(RTPEXT_FrameMarking));
        }
    }
    RTPHeaderExtCVOInfo orientation;
    if (DecodeExtensionCVO(extensions, packet, orientation)) {
        record.orientationPresent = true;
        record.orientation = orientation.orientation;
    }
}

} // namespace qrtp
