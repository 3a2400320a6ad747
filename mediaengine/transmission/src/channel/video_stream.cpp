#include "channel/video_stream.h"

#include "base/ntp_timestamp.h"
#include "base/random.h"
#include "base/trace.h"
#include "channel/channel_session.h"
#include "config/config_keys.h"
#include "context/bandwidth_shares.h"
#include "context/session_context.h"
#include "packet/rtp_extension_codecs.h"
#include "rtcp/stats/rtp_packet_tracer.h"
#include "rtcp/stats/send_stream_stats.h"
#include "rtcp/stats/stream_monitor.h"
#include "rtcp/stats/vid_stats.h"
#include "send/pacing_context.h"
#include "util/clock.h"

#include <algorithm>
#include <cstdint>

namespace qrtp {
namespace {

constexpr uint8_t kH264NalTypeSps = 7;
constexpr uint8_t kH264NalTypePps = 8;
constexpr uint32_t kParameterSetTracePeriod = 100;
constexpr uint32_t kKeyFrameTracePeriod = 100;
constexpr uint32_t kTenthsOfMsPerMs = 10;
constexpr uint32_t kMinAv1Budget = 2;
/// What a record without a data block gives when it must leave without a copy.
constexpr Result kNoDataBlockResult = 0xFFFFFFFE;
constexpr int32_t kNoDataBlockError = -2;
/// The group type of the screen-share named media group list.
constexpr uint8_t kScreenShareGroupType = 3;

bool IsScreenShareSession(const CRTPSessionContext& context)
{
    return context.GetSessionType() == QRTP_SESSION_SCREEN_SHARE;
}

} // namespace

CVideoStream::CVideoStream(IChannelSession& session, uint32_t ssrc, uint32_t clockRate, StreamDirection direction)
    : CRTPStream(session, ssrc, clockRate, direction),
      m_pools(Context()->GetVideoUnitPools()),
      m_sharingOverVideoPipeline(Context()->GetOutboundConfig().IsSharingOverVideoPipeline())
{
    SetObjectKey("CVideoStream", GetStreamTag());
    QRTP_INFO("CVideoStream: construct a new RTP stream, ssrc=" << ssrc << ", clockrate=" << clockRate << ", direction="
                                                                << direction << " [+ObjLife Constructing+]");
    if (IsSending())
        CreateSendController();
    m_sendTracer = std::make_unique<CRTPPacketTracer>(ssrc, kTracerInterval, GetStreamTag());
    m_recvTracer = std::make_unique<CRTPPacketTracer>(ssrc, kTracerInterval, GetStreamTag());
    m_fecTracker = std::make_unique<CFECParameterTracker>(this, NowMs());
    if ((direction & STREAM_IN) != 0)
        m_reorderBuffer = std::make_shared<CRTPRecover>(Context(), GetStreamTag(), this);
    m_frameManager.SetFrameCallback([this](RecvFramePtr& frame) { HandleRecvFrame(frame); });
    m_frameManager.SetFramePopCauseCallback([this](FramePopCause cause) { OnFramePopCause(cause); });
    m_frameManager.SetDropCallback([this](uint32_t count, PacketDropCause cause) { OnPacketsDropped(count, cause); });
    m_h264Depacketizer.SetUnitCallback([this](CVideoUnit& unit, bool last) { NotifyVideoUnit(unit, last); });
    m_h264Depacketizer.SetDropCallback(
        [this](uint32_t count, PacketDropCause cause) { m_frameManager.NotifyPacketDrop(count, cause); });
    m_av1Depacketizer.SetOutputCallback([this](CVideoUnit& unit, bool last) { NotifyVideoUnit(unit, last); });
}

CVideoStream::~CVideoStream()
{
    std::atomic_store(&m_sendingControl, std::shared_ptr<ISendingControl>());
    SetASSendController(nullptr);
    StopReorderBuffer();
    ClearReceiveState();
    QRTP_INFO("~CVideoStream: an video RTP stream is destroyed [-ObjLife Destructing-]");
    m_frameUnit.reset();
}

void CVideoStream::Reset()
{
    std::atomic_store(&m_sendingControl, std::shared_ptr<ISendingControl>());
    SetASSendController(nullptr);
    StopReorderBuffer();
    ClearReceiveState();
}

// Controllers.

bool CVideoStream::UsesVideoPipeline() const
{
    return !IsScreenShareSession(*Context()) || m_sharingOverVideoPipeline.load();
}

void CVideoStream::CreateSendController()
{
    QRTP_INFO("CreateSendController: transportType=" << GetTransportType());
    const bool videoPipeline = UsesVideoPipeline();
    auto controller = std::make_shared<CSendController>(this, Context()->GetSessionType(), GetTransportType(),
                                                        m_sharingOverVideoPipeline.load(), GetStreamTag(),
                                                        Session().GetPacingContext());
    if (const uint32_t result = controller->Init(); result != 0) {
        QRTP_WARN("CreateSendController: failed to initialize send controller, err: " << result);
        return;
    }
    COutboundConfig& outbound = Context()->GetOutboundConfig();
    controller->SetTokenBucket(outbound.GetVideoTokenBucket());
    controller->SetMaxDelay(outbound.GetMaxDelay());
    controller->SetMaxPacketSize(outbound.GetMaxPacketSize());
    if (const uint32_t stored = GetStoredBandwidth(); stored != 0)
        controller->UpdateBandwidth(stored);
    controller->SetProbing(m_sendBufferMode.load());
    if (videoPipeline)
        std::atomic_store(&m_sendingControl, std::shared_ptr<ISendingControl>(controller));
    else
        SetASSendController(controller);
    ReportEmptySendBuffer();
}

void CVideoStream::ConfigureController(ISendingControl& controller)
{
    controller.SetMaxDelay(Context()->GetOutboundConfig().GetMaxDelay());
    if (const uint32_t stored = GetStoredBandwidth(); stored != 0)
        controller.UpdateBandwidth(stored);
    controller.SetProbing(m_sendBufferMode.load());
}

void CVideoStream::ReportEmptySendBuffer()
{
    OnSendBufferStatus(GetChannelId(), 0, 0, 0);
}

void CVideoStream::UpdateBandwidth(uint32_t bytesPerSecond)
{
    const uint32_t stored = StoreBandwidth(bytesPerSecond);
    QRTP_DETAIL("UpdateBandwidth: bandwidthInBitPerSec=" << uint64_t{bytesPerSecond} * 8
                                                         << ", m_evaluateBandwidth=" << uint64_t{stored} * 8);
    if (const auto control = GetSendingControl()) {
        uint32_t paced = stored;
        if (Context()->IsDowngrading()) {
            paced = static_cast<uint32_t>(static_cast<float>(stored) * kDowngradedShare);
        } else if (IsScreenShareSession(*Context()) && Context()->GetOutboundConfig().IsUpOrHold() &&
                   Context()
                       ->GetConfigHelper()
                       .GetQmeConfig(qmeStore::kEnableHigherSendingBitrate, qmeStore::QmeConfigGroup::ScreenShare)
                       .ToBool()) {
            paced = std::max(stored, kHigherSendingFloor);
            QRTP_VERBOSE("CVideoStream::UpdateBandwidth, ssrc=" << GetSSRC() << ", bw= " << uint64_t{paced} * 8
                                                                << " bps");
        }
        control->UpdateBandwidth(paced);
    }
    if (const auto stats = DidStats())
        stats->SetTargetBandwidth(stored);
}

void CVideoStream::RefreshSendBandwidth()
{
    if (const auto control = GetSendingControl())
        control->UpdateBandwidth(GetStoredBandwidth());
}

void CVideoStream::SetSendBufferMode(uint8_t mode)
{
    m_sendBufferMode.store(mode);
    if (const auto control = GetSendingControl())
        control->SetProbing(mode);
}

void CVideoStream::TransportTypeChanged(TransportType type)
{
    const uint32_t old = GetTransportType();
    if (old == type)
        return;
    QRTP_INFO("TransportTypeChanged: oldType=" << old << ", newType=" << type);
    SetTransportType(type);
    if (const auto control = GetSendingControl())
        control->SetTransportType(type);
    ReportEmptySendBuffer();
}

bool CVideoStream::SetFrameCounter(uint16_t counter)
{
    return m_frameCounter.exchange(counter) != counter;
}

uint8_t CVideoStream::NextFrameCounter()
{
    uint16_t counter = m_frameCounter.load();
    counter = counter < kUnsetFrameCounter ? static_cast<uint16_t>(counter + 1)
                                           : static_cast<uint16_t>(GetStreamPseudoRandomNumber());
    counter = static_cast<uint16_t>(counter % kFrameCounterModulo);
    m_frameCounter.store(counter);
    return static_cast<uint8_t>(counter);
}

void CVideoStream::ClearSendBuffer()
{
    if (!IsSending())
        return;
    if (const auto control = GetSendingControl())
        control->Reset();
}

void CVideoStream::SetDidStatsManager(std::shared_ptr<CVideoDidStreamSendStatsManager> manager)
{
    std::atomic_store(&m_didStatsManager, std::move(manager));
}

uint32_t CVideoStream::DidStatsKey() const
{
    const uint32_t resolution = GetResolution();
    return resolution != kNoResolution ? resolution : GetStreamId();
}

std::shared_ptr<CVideoDidStreamSendStats> CVideoStream::DidStats() const
{
    const auto manager = std::atomic_load(&m_didStatsManager);
    return manager ? manager->GetOrCreate(DidStatsKey()) : nullptr;
}

uint32_t CVideoStream::PayloadBudget() const
{
    const auto maximum = static_cast<uint16_t>(Context()->GetOutboundConfig().GetMaxPayloadSize());
    return maximum > kBudgetReserveAbove ? maximum - kBudgetReserve : maximum;
}

// Sending a record.

Result CVideoStream::CheckRecord(const MediaDataRecord& record) const
{
    if (record.type != MEDIA_TYPE_VIDEO) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "SendMediaData: invalid media type md->type = "
                                              << record.type << ", expected type = " << MEDIA_TYPE_VIDEO);
        return QRTP_ERR_INVALID_PARAM;
    }
    if (record.data == nullptr || record.size == 0) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "SendMediaData: invalid data size.");
        return QRTP_ERR_INVALID_PARAM;
    }
    return QRTP_ERR_NOERR;
}

Result CVideoStream::SendMediaData(MediaDataRecord& record)
{
    ClearPending();
    if (const Result result = CheckRecord(record); result != QRTP_ERR_NOERR)
        return result;
    SetStreamId(record.did);
    SetResolution(record.resolution);
    CountRecord(record, NowMs());
    TraceParameterSets(record);

    if (Context()->GetOutboundConfig().GetPacketizationMode() == 1) {
        const uint32_t budget = PayloadBudget();
        if (record.codecType == CODEC_TYPE_AV1) {
            // An AV1 payload needs its aggregation header and a byte: a smaller budget would hold the OBU for ever.
            if (budget < kMinAv1Budget) {
                QRTP_WARN("SendMediaData: AV1, payload budget too small, budget=" << budget);
                return QRTP_ERR_INVALID_PARAM;
            }
            if (!m_obuAggregator)
                m_obuAggregator = std::make_unique<CVideoOBUAggregator>(this);
            return m_obuAggregator->TrySendWithAggregation(record, nullptr, budget);
        }
        if (!m_nalAggregator)
            m_nalAggregator = std::make_unique<CVideoNALAggregator>(this);
        return m_nalAggregator->TrySendWithAggregation(record, GetPacketizationOperator(record.codecType), budget);
    }
    if (record.codecType == CODEC_TYPE_AV1) {
        QRTP_WARN("SendMediaData: AV1, unsupport pack mode 0 now");
        return QRTP_ERR_NOT_SUPPORTED;
    }
    return SendMediaDataByFrameUnit(record, 0, nullptr);
}

void CVideoStream::CountRecord(const MediaDataRecord& record, uint32_t nowMs)
{
    SetVidList(record.Vids());
    CountInputBytes(record.size, nowMs);
    const auto stats = DidStats();
    if (!stats)
        return;
    stats->SetSourceInfo(GetSSRC(), record.vidArray, record.vidArray != nullptr ? record.vidCount : 0);
    stats->AddInputData(record.size, nowMs);
    if (const auto& monitor = Context()->GetStreamMonitor(); monitor && !record.Vids().empty())
        monitor->NotifyLocalCurrentSourceInfo(record.Vids().front(), GetSSRC(), record.did);
}

void CVideoStream::TraceParameterSets(const MediaDataRecord& record) const
{
    if (record.codecType == CODEC_TYPE_AV1) {
        if (record.keyFrame != 0)
            QRTP_INFO_EVERY(kParameterSetTracePeriod,
                            "SendMediaData: AV1, IDR, timestamp=" << record.rtpTimestamp << ", size=" << record.size);
        return;
    }
    const uint8_t nalType = h264::NalType(record.data[0]);
    if (nalType == kH264NalTypeSps)
        QRTP_INFO_EVERY(kParameterSetTracePeriod, "SendMediaData: SPS, type=" << unsigned{nalType}
                                                                              << ", timestamp=" << record.rtpTimestamp
                                                                              << ", size=" << record.size);
    else if (nalType == kH264NalTypePps)
        QRTP_INFO_EVERY(kParameterSetTracePeriod, "SendMediaData: PPS, type=" << unsigned{nalType}
                                                                              << ", timestamp=" << record.rtpTimestamp
                                                                              << ", size=" << record.size);
}

Result CVideoStream::OnAggregatedUnit(const MediaDataRecord& record, uint8_t aggregated, CCmDataBlock* extension)
{
    return SendMediaDataByFrameUnit(record, aggregated, extension);
}

IPacketizationOperator* CVideoStream::GetPacketizationOperator(CodecType codecType)
{
    if (codecType == CODEC_TYPE_AV1)
        return nullptr;
    if (m_packetizer && m_packetizer->IsSupportedCodec(codecType))
        return m_packetizer.get();
    if (m_packetizer)
        QRTP_INFO("GetPacketizationOperator: Switching codec type to " << codecType);
    if (IsH264Codec(codecType)) {
        m_packetizer = std::make_unique<CH264Packetizer>();
        return m_packetizer.get();
    }
    m_packetizer.reset();
    QRTP_WARN("GetPacketizationOperator: Unsupported Codec, codecType=" << codecType);
    return nullptr;
}

// Frame units.

bool CVideoStream::OpenFrameUnit(const MediaDataRecord& record, uint32_t nowMs)
{
    if (m_frameUnit)
        return false;
    m_frameUnit = m_pools.GetFrameUnit(Context());
    m_frameUnit->SetStreamInfo(GetSSRC(), GetClockRate(), nowMs);
    OutputFrameInfo& info = m_frameUnit->MediaInfo();
    info = OutputFrameInfo{};
    info.type = MEDIA_TYPE_VIDEO;
    info.captureTick = record.captureTick;
    info.rtpTimestamp = record.rtpTimestamp;
    info.codecType = record.codecType;
    info.clockRate = GetClockRate();
    info.payloadType = GetPayloadTypeToSendPacket(record.codecType, record.Vids());
    info.marker = record.marker;
    FillChannelIdentity(info);
    info.vids = CVidList(record.Vids());
    info.frameMarking = record.frameMarking;
    info.temporalSwitch = record.temporalSwitch;
    info.keyFrame = record.keyFrame;
    info.did = record.did;
    info.tid = record.tid;
    info.maxTid = record.maxTid;
    info.maxDid = record.maxDid;
    info.resolution = GetResolution();
    info.orientationPresent = record.orientationPresent;
    info.orientation = record.orientation;
    m_frameUnit->SetDidStats(DidStats());
    return true;
}

Result CVideoStream::SendMediaDataByFrameUnit(const MediaDataRecord& record, uint8_t noFragmentation,
                                              CCmDataBlock* extension)
{
    const bool startedFrame = OpenFrameUnit(record, NowMs());
    CVideoDataUnit* unit = m_frameUnit->AddDataUnit();
    if (unit == nullptr)
        return QRTP_ERR_WRONG_STATE;
    unit->SetMediaSize(record.size);

    const uint32_t budget = PayloadBudget();
    IPacketizationOperator* op = GetPacketizationOperator(record.codecType);
    const bool fragmentable =
        op != nullptr && Context()->GetOutboundConfig().GetPacketizationMode() == 1 && noFragmentation == 0;
    uint32_t fragmentSize = budget;
    // A frame of one unit always leaves in at least two fragments.
    if (startedFrame && record.marker && record.size <= budget)
        fragmentSize = record.size - 1;

    const Result added = fragmentable && fragmentSize < record.size
                             ? FragmentRecord(record, *unit, *op, fragmentSize, startedFrame)
                             : AddWholeRecord(record, *unit, extension, budget);
    if (added != QRTP_ERR_NOERR) {
        // A frame that cannot be finished must not hand its timestamp to the next one, and a unit that could not be
        // filled must not go: a recycled fragment would send the bytes of its last use.
        if (record.marker) {
            m_frameUnit.reset();
            m_nalCount = 0;
        } else {
            m_frameUnit->RemoveLastDataUnit();
        }
        return added;
    }
    ++m_nalCount;
    if (!record.marker)
        return QRTP_ERR_NOERR;
    return FinishFrame(record, *unit);
}

Result CVideoStream::FragmentRecord(const MediaDataRecord& record, CVideoDataUnit& unit, IPacketizationOperator& op,
                                    uint32_t fragmentSize, bool startedFrame)
{
    const uint32_t count = op.GetFragmentCount(record.size, fragmentSize);
    if (count == 0) {
        QRTP_ERROR("SendMediaDataByFrameUnit, invalid parameters, count=" << count << ", size=" << record.size
                                                                          << ", MTU=" << fragmentSize);
        return QRTP_ERR_INVALID_PARAM;
    }
    FragmentVector& fragments = unit.AllocateFragments(count, fragmentSize, m_pools, /*allocateBlock=*/true);
    m_fragmentTable.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        CCmMessageBlock* block = fragments[i]->GetPayloadBlock();
        m_fragmentTable[i] = {block->GetTopLevelSpace(), 0, block->GetTopLevelWritePtr()};
    }
    if (const Result result = op.FragmentFUA(record.data, record.size, m_fragmentTable.data(), count);
        result != QRTP_ERR_NOERR)
        return result;
    for (uint32_t i = 0; i < count; ++i)
        fragments[i]->GetPayloadBlock()->AdvanceTopLevelWritePtr(m_fragmentTable[i].length);
    if (startedFrame && record.startFlag != 0)
        fragments.front()->SetStartFlag(record.startFlag);
    return QRTP_ERR_NOERR;
}

Result CVideoStream::AddWholeRecord(const MediaDataRecord& record, CVideoDataUnit& unit, CCmDataBlock* extension,
                                    uint32_t budget)
{
    if (record.size > budget)
        QRTP_WARN("SendMediaDataByFrameUnit: RTP payload size overflow, media size="
                  << record.size << ", max payload size=" << budget);
    const CCmDataBlock* block = record.dataBlock;
    // The content may lie anywhere inside the engine's block; the fragment is a view of exactly its bytes.
    const uint8_t* base = block != nullptr ? block->GetBasePtr() : nullptr;
    const bool inside = base != nullptr && record.data >= base && record.data - base <= block->GetCapacity();
    if (!inside) {
        QRTP_WARN("SendMediaDataByFrameUnit: Failed to copy data into CFragementUnit!!! err: " << kNoDataBlockError);
        return kNoDataBlockResult;
    }
    FragmentVector& fragments = unit.AllocateFragments(1, record.size, m_pools, /*allocateBlock=*/false);
    CFragmentUnit& fragment = *fragments.front();
    if (const Result result =
            fragment.SetPayload(record.dataBlock, record.size, static_cast<uint32_t>(record.data - base));
        result != QRTP_ERR_NOERR) {
        QRTP_WARN("SendMediaDataByFrameUnit: Failed to copy data into CFragementUnit!!! err: " << kNoDataBlockError);
        return kNoDataBlockResult;
    }
    if (record.codecType == CODEC_TYPE_AV1)
        fragment.SetExtensionBlock(extension);
    return QRTP_ERR_NOERR;
}

Result CVideoStream::FinishFrame(const MediaDataRecord& record, CVideoDataUnit& unit)
{
    ++m_frameIndex;
    QRTP_VERBOSE("SendMediaDataByFrameUnit: frame is end, frameIndex=" << m_frameIndex << ", counterIndex="
                                                                       << m_frameIndex << ", nalCount=" << m_nalCount);
    m_nalCount = 0;
    unit.SetLastFragmentMarker(1);
    if (record.keyFrame == 1)
        QRTP_INFO_EVERY(kKeyFrameTracePeriod,
                        "SendMediaDataByFrameUnit: video key frame with rtp timestamp: " << record.rtpTimestamp);
    FrameHolder frame = std::move(m_frameUnit);
    const auto control = GetSendingControl();
    if (!control)
        return QRTP_ERR_WRONG_STATE;
    control->SendFrame(std::move(frame));
    return QRTP_ERR_NOERR;
}

// Header extensions.

void CVideoStream::BuildRTPHeaderExtensions(CRTPPacket& packet, const CRTPPacketMetaInfo& meta,
                                            const OutputFrameInfo& frame, uint32_t nowMs, uint16_t& twccSequence)
{
    const CRTPSessionContext& context = *Context();
    COutboundConfig& outbound = Context()->GetOutboundConfig();
    const bool screenShare = IsScreenShareSession(context);

    std::vector<uint8_t> vids(frame.vids.begin(), frame.vids.end());
    const RTPHeaderExtVidInfo vidInfo{vids.data(), static_cast<uint8_t>(vids.size())};
    if (!BuildRTPHeaderExtension(packet, RTPEXT_VID, &vidInfo) && context.IsSorvikSCREnabled())
        QRTP_WARN_EVERY(kRtpTracePeriod,
                        "BuildRTPHeaderExtensions: SCR is enabled, but the VID header extension is not registered");

    const bool longDelay = outbound.GetRTXEncoderManager() && screenShare && !outbound.IsSharingOverVideoPipeline();
    const RTPHeaderExtFrameMarkingInfo marking{frame.frameMarking, meta.startFlag, static_cast<uint8_t>(longDelay),
                                               frame.tid, frame.keyFrame};
    BuildRTPHeaderExtension(packet, RTPEXT_FrameMarking, &marking);
    BuildRTPHeaderExtension(packet, RTPEXT_Priority, &frame.tid);

    const RTPHeaderExtTimestamp100usInfo resilience{NextVidSequence(frame, packet.GetSequenceNumber()),
                                                    nowMs * kTenthsOfMsPerMs};
    BuildRTPHeaderExtension(packet, RTPEXT_Timestamp100us, &resilience);
    const int32_t offset = TransmissionOffsetOf(nowMs - frame.captureTick, frame.clockRate);
    BuildRTPHeaderExtension(packet, RTPEXT_TOffset, &offset);
    if (meta.packetIndex % kNtpExtensionPeriod == 0) {
        const NTPTimestamp ntp = NTPTimestamp::FromMs(frame.captureTick);
        BuildRTPHeaderExtension(packet, RTPEXT_NTP64, &ntp);
    }
    BuildCaptureTimeExtension(packet, frame, nowMs);
    if (frame.codecType == CODEC_TYPE_AV1)
        BuildAV1Descriptor(packet, meta);
    if (screenShare) {
        const RTPHeaderExtNamedMediaGroupListInfo group{kScreenShareGroupType, outbound.GetShareType(),
                                                        outbound.GetAnnotation()};
        BuildRTPHeaderExtension(packet, RTPEXT_NamedMediaGroupList, &group);
    }
    BuildTransportWideExtensions(packet, nowMs, twccSequence);
}

void CVideoStream::BuildCaptureTimeExtension(CRTPPacket& packet, const OutputFrameInfo& frame, uint32_t nowMs)
{
    const uint32_t offset = nowMs - frame.captureTick;
    const bool carries = m_frameIndex % kAbsCaptureFramePeriod == 1 || IsScreenShareSession(*Context());
    if (!carries || offset >= kMaxCaptureOffsetMs)
        return;
    if (Context()->GetOutboundConfig().GetHeaderExtManager().IsAbsCaptureTimeExperimental()) {
        const RTPHeaderExtAbsCaptureTimeExpInfo capture{frame.captureTick, 0};
        BuildRTPHeaderExtension(packet, RTPEXT_AbsCaptureTimeExperimental, &capture);
    } else {
        const RTPHeaderExtAbsCaptureTimeInfo capture{frame.captureTick, offset};
        BuildRTPHeaderExtension(packet, RTPEXT_AbsCaptureTime, &capture);
    }
    if (nowMs - m_captureDelaySampleTickMs >= kCaptureDelaySampleMs) {
        m_sendStats->SetCaptureToSendDelay(offset);
        m_captureDelaySampleTickMs = nowMs;
    }
    QRTP_INFO_EVERY(kRtpTracePeriod,
                    "BuildRTPHeaderExtension nowMS = " << nowMs << ", absCapInfo.absCaptime = " << frame.captureTick
                                                       << ", absCapInfo.offset = " << offset
                                                       << ", m_frameCounter = " << m_frameIndex);
}

void CVideoStream::BuildAV1Descriptor(CRTPPacket& packet, const CRTPPacketMetaInfo& meta)
{
    if (meta.extensionBlock == nullptr || meta.extensionBlock->GetTopLevelLength() == 0)
        return;
    const uint8_t id = Context()->GetOutboundConfig().GetHeaderExtManager().GetExtId(RTPEXT_AV1);
    const RTPExtensionForm form = FormOf(packet.GetExtensionProfileID());
    const uint32_t length = meta.extensionBlock->GetTopLevelLength();
    if (id == 0 || form == RTPExtensionForm::Unknown || length > CRTPPacket::kMaxElementBytes)
        return;
    // A packet that holds its thirteen elements refuses this one, which is no failure here.
    (void)packet.AddExtensionElement(id, meta.extensionBlock->GetTopLevelReadPtr(), static_cast<uint8_t>(length));
}

// Sent packets.

void CVideoStream::OnRTPPacketSent(RTPPacketSendInfo& info, uint32_t tickMs, bool failed)
{
    const auto manager = std::atomic_load(&m_didStatsManager);
    if (!manager)
        return;
    // The stream's resolution is its last record's; a packet of an earlier frame must not move it back.
    info.resolution = GetResolution();
    const uint32_t key = DidStatsKey();
    if (const auto stats = manager->GetOrCreate(key))
        stats->NotifyRTPPacketSent(info, tickMs, failed);
    manager->BindDid(static_cast<uint8_t>(info.did), key);
}

} // namespace qrtp
