/*
 * Turns outgoing media into Reed-Solomon repair packets and keeps them queued until the sender
 * asks for one. AddMediaPacket feeds the encoder, which calls back into OnRepairPacket to queue
 * its output; SendNextFecPacket later pops, stamps and hands over one packet. Feedback, encoder
 * statistics and network status go to m_control, and the configurations that come back set the
 * encoder's budget and decide what ClearAllFecPackets keeps. m_queueMutex guards the queue, the
 * last packet and the sequence number, while m_configMutex guards the two configurations. The
 * derived class at the end stores the level type itself and passes feedback and statistics to a
 * sink instead of m_control.
 */
#include "recovery/fec_encoder_manager.h"

#include "base/random.h"
#include "base/trace.h"
#include "qrtp/rtp_header.h"
#include "qrtp/ssrc.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "util/clock.h"

#include <algorithm>
#include <cmath>

namespace qrtp {
namespace {

constexpr char kClassName[] = "CRovaEncoderManager";
constexpr uint32_t kAddTracePeriod = 200;
constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kMsPerSecond = 1000;
constexpr uint32_t kWrongSsrcTracePeriod = 300;

bool IsVideoLike(QRTPSessionType type)
{
    return type == QRTP_SESSION_VIDEO || type == QRTP_SESSION_SCREEN_SHARE;
}

// An expired session gives the default configuration's window, so the constructor has a usable
// value either way.
float DredHoldSecondsOf(const std::weak_ptr<IRecoverySession>& session)
{
    const auto context = session.lock();
    return context ? context->GetDredConfig().windowLength : rova::DredConfig{}.windowLength;
}

rova::FecNetworkStatus ToFecNetworkStatus(const NetworkStatus& status)
{
    rova::FecNetworkStatus fecStatus;
    fecStatus.state = status.state;
    // The names shift here: the session's bandwidth becomes the allocated one, and its target rate
    // becomes the plain bandwidth.
    fecStatus.allocatedBandwidthBytesPerSec = status.bandwidth;
    fecStatus.bandwidthBytesPerSec = status.targetRate;
    fecStatus.qdelayMs = status.queuingDelayMs;
    fecStatus.rttMs = status.rttMs;
    fecStatus.lossRatio = status.lossRatio;
    return fecStatus;
}

/// The media packet's bytes as the stream hands them over: the first block of a chain.
std::span<const uint8_t> FirstBlockOf(const CCmMessageBlock& packet)
{
    return packet.Bytes();
}

} // namespace

// m_control receives this object in three roles while m_encoder does not exist yet, so its
// constructor must not call back into methods that use the encoder, such as OnFecConfigChange.
CRovaEncoderManager::CRovaEncoderManager(const std::weak_ptr<IRecoverySession>& session, const FECInfo& fecInfo,
                                         uint32_t clockRate, OutputCallback output)
    : CObjectKey(kClassName, ""),
      m_session(session),
      m_fecSsrc(GenerateSSRC()),
      m_output(std::move(output)),
      m_clockRate(clockRate),
      m_fecInfo(fecInfo),
      m_fecSeq(FirstSequenceNumber(static_cast<uint16_t>(GetStreamPseudoRandomNumber()))),
      m_rtpClock(clockRate),
      m_control(*this, *this, *this, m_fecSsrc, DredHoldSecondsOf(session))
{
    // The encoder holds a raw pointer to this object and gives it back as `owner`; the captureless
    // lambdas cast it to reach the members. The encoder must therefore not outlive the manager.
    m_encoder = std::make_unique<rova::CRovaRSRecoveryEncoder>(
        this,
        [](void* owner, const uint8_t* bytes, uint64_t length, uint16_t, uint32_t) {
            static_cast<CRovaEncoderManager*>(owner)->OnRepairPacket(bytes, length);
        },
        [](void* owner, const rova::FecEncoderStats& stats, uint32_t nowMs) {
            static_cast<CRovaEncoderManager*>(owner)->UpdateFecEncoderStats(stats, nowMs);
        },
        fecInfo.multiSsrc, fecInfo.fecVersion, kMaxFecPacketSize, 0);
    if (const auto context = session.lock()) {
        m_encoder->SetLogPrefix(context->GetTag());
        // Video and screen share take their budget from RateBudgetBits; for other session types,
        // or when the session has expired, no such callback is set.
        if (IsVideoLike(context->GetSessionType()))
            m_encoder->SetExternalBudgetCallback([this] { return RateBudgetBits(); });
        SetObjectKey(kClassName, context->GetTag());
    }
    m_encoder->SetMaxAccumulativeBudgetInMs(kMaxAccumulativeBudgetMs);
    const uint32_t nowMs = NowMs();
    // Ties the current tick to an RTP time. With a clock rate of 90000 there are 90 ticks per
    // millisecond, so at nowMs = 2000 the base is 180000. The 32-bit product may wrap, as RTP
    // timestamps do.
    m_rtpClock.ResetConvertBase(nowMs, clockRate / kMsPerSecond * nowMs);
    QRTP_INFO("CRovaEncoderManager: payloadType = " << unsigned{fecInfo.fecPayloadType}
                                                    << ", clockRate = " << clockRate);
}

CRovaEncoderManager::~CRovaEncoderManager()
{
    QRTP_VERBOSE("~CRovaEncoderManager");
    // Gives up the SSRC that the constructor generated.
    RemoveSSRC(m_fecSsrc);
}

// Packets already queued are affected too: they get their payload type and clock rate only when
// stamped, so they leave with the new registration.
void CRovaEncoderManager::UpdateFecInfo(const FECInfo& fecInfo, uint32_t clockRate)
{
    m_rtpClock.UpdateClockRate(clockRate);
    m_clockRate.store(clockRate, std::memory_order_relaxed);
    m_encoder->SetFecVersion(fecInfo.fecVersion);
    const std::lock_guard lock(m_queueMutex);
    m_fecInfo = fecInfo;
}

uint32_t CRovaEncoderManager::RateBudgetBits() const
{
    const uint32_t bytes = m_pacedByteBudget.load(std::memory_order_relaxed);
    // Saturates instead of wrapping: 536870911 bytes still give 4294967288 bits, while one byte
    // more gives UINT32_MAX.
    return bytes > UINT32_MAX / kBitsPerByte ? UINT32_MAX : bytes * kBitsPerByte;
}

// With FEC off the packet counts as accepted, so false can come only from the encoder.
bool CRovaEncoderManager::AddMediaPacket(uint32_t csi, uint32_t ssrc, uint16_t seq, const CCmMessageBlock& packet,
                                         bool marker, uint8_t priority)
{
    if (!IsFecEnabled())
        return true;
    // fetch_add gives the old count, so the first packet is traced, then the 201st, the 401st and
    // so on.
    if (m_addCount.fetch_add(1, std::memory_order_relaxed) % kAddTracePeriod == 0)
        QRTP_VERBOSE("AddMediaPacket: csi=" << csi << ", ssrc=" << ssrc << ", seq=" << seq << ", marker=" << marker
                                            << ", priority=" << unsigned{priority});
    // Kept for StampLocked, which lists it as a CSRC of repair packets. It is the latest media
    // packet's value at stamping time, not necessarily that of the block being repaired.
    m_lastMediaCsi.store(csi, std::memory_order_relaxed);
    const std::span<const uint8_t> bytes = FirstBlockOf(packet);
    return m_encoder->addMediaPacket(ssrc, seq, bytes.data(), bytes.size(), marker, NowMs(), 0);
}

// The encoder's output path. The header is parsed only to learn the source block number, which
// ClearAllFecPackets needs later; a repair packet whose header can't be read is dropped.
void CRovaEncoderManager::OnRepairPacket(const uint8_t* bytes, uint64_t length)
{
    const std::span<const uint8_t> repair(bytes, length);
    rova::CRsFecHeader header;
    if (header.Read(repair) == 0)
        return;
    RTPPacketPtr packet(new CRTPPacket(kRtpOneByteProfile));
    // Only the payload is set here. The RTP header fields wait until the packet leaves, so packets
    // dropped from the queue use up no sequence numbers.
    packet->SetPayload(bytes, static_cast<uint32_t>(length));

    const std::lock_guard lock(m_queueMutex);
    // The oldest packet makes room for the new one, so the queue never grows beyond
    // kMaxQueuedPackets.
    if (m_queue.size() >= kMaxQueuedPackets) {
        m_queue.pop_front();
        QRTP_WARN_EVERY(kRtpTracePeriod, "OnRepairPacket: queue full, the oldest FEC packet is dropped");
    }
    m_queue.push_back({header.GetSourceBlockNumber(), NowMs(), std::move(packet)});
}

// Call with m_queueMutex held: it reads m_fecInfo and advances m_fecSeq.
void CRovaEncoderManager::StampLocked(CRTPPacket& packet, CRTPPacketMetaInfo& meta, uint32_t nowMs)
{
    packet.SetPayloadType(m_fecInfo.fecPayloadType & kRtpPayloadTypeMask);
    // Incremented before use: with m_fecSeq at 100 the packet carries 101. If
    // RevertFecSequenceNumber then restores 100, the next packet carries 101 again.
    packet.SetSequenceNumber(++m_fecSeq);
    packet.SetSSRC(m_fecSsrc);
    packet.SetTimestamp(m_rtpClock.ConvertTickToRTPTime(nowMs, true));
    if (packet.GetCSRCCount() < kRtpMaxCsrcCount)
        packet.AddCSRC(m_lastMediaCsi.load(std::memory_order_relaxed));
    meta.clockRate = m_clockRate.load(std::memory_order_relaxed);
    meta.isFec = true;
    // Both ticks are the stamping time, so the time spent in the queue does not show in them.
    meta.captureTick = nowMs;
    meta.enqueueTick = nowMs;
}

// Leaves `packet` null and `meta` untouched when the queue is empty.
void CRovaEncoderManager::GetFecPacket(RTPPacketPtr& packet, CRTPPacketMetaInfo& meta)
{
    packet.reset();
    const std::lock_guard lock(m_queueMutex);
    const uint32_t nowMs = NowMs();
    if (m_queue.empty())
        return;
    QueuedFec head = std::move(m_queue.front());
    m_queue.pop_front();
    // Marks the block whose packets are now being sent; ClearAllFecPackets may spare the rest of
    // it.
    m_lastSourceBlock = head.sourceBlock;
    // The copy is taken before stamping, so a probe made from it starts without the CSRC that
    // StampLocked adds.
    if (!m_lastPacket)
        m_lastPacket = RTPPacketPtr(new CRTPPacket(kRtpOneByteProfile));
    *m_lastPacket = *head.packet;
    packet = std::move(head.packet);
    StampLocked(*packet, meta, nowMs);
}

// Returns 0 both for an empty queue and for a packet the output did not take. In the second case
// the packet is already off the queue and is not put back.
int32_t CRovaEncoderManager::SendNextFecPacket()
{
    RTPPacketPtr packet;
    CRTPPacketMetaInfo meta;
    GetFecPacket(packet, meta);
    if (!packet)
        return 0;
    // Called after GetFecPacket has released m_queueMutex, so the output may call back into
    // methods that take it.
    const int32_t sent = m_output ? m_output(packet, meta) : 0;
    if (sent == 0)
        RevertFecSequenceNumber();
    return sent;
}

// Repeats the payload of the last dequeued repair packet under a new sequence number and
// timestamp, leaving the queue alone. Gives 0 while no packet has been dequeued, or none since
// DiscardAll.
int32_t CRovaEncoderManager::GenerateProbingFecPacket()
{
    RTPPacketPtr packet;
    CRTPPacketMetaInfo meta;
    {
        const std::lock_guard lock(m_queueMutex);
        const uint32_t nowMs = NowMs();
        if (!m_lastPacket)
            return 0;
        // Stamps a copy, so that m_lastPacket stays unstamped for the next probe.
        packet = RTPPacketPtr(new CRTPPacket(*m_lastPacket));
        StampLocked(*packet, meta, nowMs);
    }
    const int32_t sent = m_output ? m_output(packet, meta) : 0;
    if (sent == 0)
        RevertFecSequenceNumber();
    return sent;
}

// Takes back the number of an unsent packet on TCP only; on other transports, or once the session
// is gone, the number stays used. It steps the counter back by one without looking at the packet,
// so it relies on no other packet having been stamped in between.
void CRovaEncoderManager::RevertFecSequenceNumber()
{
    const auto context = m_session.lock();
    if (!context || context->GetTransportType() != TRANSPORT_TYPE_TCP)
        return;
    const std::lock_guard lock(m_queueMutex);
    --m_fecSeq;
}

uint32_t CRovaEncoderManager::GetFecPacketCount() const
{
    const std::lock_guard lock(m_queueMutex);
    return static_cast<uint32_t>(m_queue.size());
}

uint32_t CRovaEncoderManager::FecPacketOverhead() const
{
    const auto context = m_session.lock();
    return context ? context->GetFecPacketOverhead() : 0;
}

int32_t CRovaEncoderManager::GetNextFecPacketSize() const
{
    // Fetched before locking, so the session is not called with m_queueMutex held.
    const uint32_t overhead = FecPacketOverhead();
    const std::lock_guard lock(m_queueMutex);
    if (m_queue.empty())
        return 0;
    // With a 1000-byte payload and an overhead of 40 the result is 1040; 0 means that nothing is
    // queued.
    return static_cast<int32_t>(m_queue.front().packet->GetPayloadLength() + overhead);
}

// The size that a probing packet would have, since GenerateProbingFecPacket repeats m_lastPacket.
int32_t CRovaEncoderManager::GetLastFecPacketSize() const
{
    const uint32_t overhead = FecPacketOverhead();
    const std::lock_guard lock(m_queueMutex);
    if (!m_lastPacket)
        return 0;
    return static_cast<int32_t>(m_lastPacket->GetPayloadLength() + overhead);
}

// While FEC is still wanted, the rest of the block being sent survives. With blocks 7, 7, 8, 8
// queued and 7 sent last, a ratio of 0.2 drops both 8s; a ratio of 0 drops all four.
void CRovaEncoderManager::ClearAllFecPackets()
{
    // A NaN ratio counts as wanting FEC.
    const bool keepBlockInFlight = !(GetFecToRtpRatio() == 0.0);
    size_t total = 0;
    size_t dropped = 0;
    {
        const std::lock_guard lock(m_queueMutex);
        total = m_queue.size();
        dropped = std::erase_if(m_queue, [&](const QueuedFec& entry) {
            return !(keepBlockInFlight && entry.sourceBlock == m_lastSourceBlock);
        });
    }
    if (dropped != 0)
        QRTP_INFO("ClearAllFecPackets, total count=" << total << ", dropped count=" << dropped);
}

void CRovaEncoderManager::DiscardAll()
{
    // Open blocks go first, or the encoder could still queue repair packets from them after the
    // queue was emptied. m_queueMutex is not held yet because OnRepairPacket, the encoder's
    // callback, takes it.
    m_encoder->DiscardOpenBlocks();
    const std::lock_guard lock(m_queueMutex);
    QRTP_INFO("DiscardAll, dropped count=" << m_queue.size());
    m_queue.clear();
    // Stops probing until another repair packet has been dequeued.
    m_lastPacket.reset();
}

// Affects only the encoder's source packets; repair packets already queued stay.
void CRovaEncoderManager::RemoveSourcePackets(uint32_t ssrc)
{
    m_encoder->RemoveSourcePackets(ssrc, rova::CRovaRSRecoveryEncoder::kAllPackets);
}

void CRovaEncoderManager::RemoveExpiredFecPackets()
{
    const std::lock_guard lock(m_queueMutex);
    // Read under the mutex: if read earlier, a packet queued meanwhile could be newer than nowMs,
    // and its unsigned age would wrap to a huge value and expire it at once.
    const uint32_t nowMs = NowMs();
    // The unsigned difference survives a wrap of the tick: queued at 4294967290 and checked at 4,
    // a packet is 10 ms old. One exactly kFecPacketLifetimeMs old stays.
    std::erase_if(m_queue, [&](const QueuedFec& entry) { return nowMs - entry.enqueuedMs > kFecPacketLifetimeMs; });
}

void CRovaEncoderManager::ConsumeProbingBudget(uint32_t bytes)
{
    m_encoder->ConsumeProbingBudget(bytes);
}

void CRovaEncoderManager::OnMediaConfigChange(const rova::MediaConfig& config, uint32_t)
{
    const std::lock_guard lock(m_configMutex);
    m_mediaConfig = config;
}

// The encoder gets only kEncoderBudgetShare of the budget, while m_fecConfig keeps the full figure
// that GetFecBudgetBytes reports.
void CRovaEncoderManager::OnFecConfigChange(const rova::FecConfig& config, uint32_t nowMs)
{
    rova::FecConfig scaled = config;
    scaled.fecBudgetBps = static_cast<uint32_t>(config.fecBudgetBps * kEncoderBudgetShare);
    m_encoder->OnFecConfigChange(scaled, nowMs);
    {
        const std::lock_guard lock(m_configMutex);
        m_fecConfig = config;
    }
    // Only the two dynamic level types refresh the encoder's header size. This reads the stored
    // level type, which is why UpdateFecLevelType must store it before calling the controller.
    const int32_t levelType = GetFecLevelType();
    if (levelType != rova::FEC_LEVEL_DYNAMIC_VIDEO && levelType != rova::FEC_LEVEL_DYNAMIC_AUDIO)
        return;
    if (const auto context = m_session.lock())
        m_encoder->SetRtpHeaderSizeInByte(context->GetFecPacketOverhead());
}

double CRovaEncoderManager::GetFecToRtpRatio() const
{
    const std::lock_guard lock(m_configMutex);
    return m_mediaConfig.fecToRtpRatio;
}

uint32_t CRovaEncoderManager::GetFecBudgetBytes() const
{
    const std::lock_guard lock(m_configMutex);
    // Bits to bytes, rounded down: 800000 bps gives 100000 bytes per second.
    return m_fecConfig.fecBudgetBps / kBitsPerByte;
}

void CRovaEncoderManager::UpdateFecLevelType(int32_t levelType)
{
    // Stored first: the controller's first answer reads it.
    StoreFecLevelType(levelType);
    m_control.UpdateFecLevelType(levelType, NowMs());
}

bool CRovaEncoderManager::UpdateFecFeedback(uint32_t fecSsrc, const rova::FecFeedbackReport& report)
{
    return m_control.UpdateFecFeedback(fecSsrc, report, NowMs());
}

void CRovaEncoderManager::UpdateFecEncoderStats(const rova::FecEncoderStats& stats, uint32_t nowMs)
{
    m_control.UpdateFecEncoderStats(stats, nowMs);
}

void CRovaEncoderManager::UpdateNetworkStatus(const NetworkStatus& status, uint8_t flag)
{
    m_control.UpdateNetworkStatus(ToFecNetworkStatus(status), flag, NowMs());
}

void CRovaEncoderManager::SetMaxFecOverheadRatio(double overhead)
{
    m_control.SetMaxFecOverheadRatio(overhead);
}

void CRovaEncoderManager::SetDynamicFecMode(uint32_t mode)
{
    m_control.SetDynamicFecMode(mode);
}

void CRovaEncoderManager::SetDredStartTime(uint32_t nowMs)
{
    m_control.SetDredStartTime(nowMs);
}

bool CRovaEncoderManager::IsTraceOn(rova::LogLevel level) const
{
    // The mask acts as a threshold: a line is on when its library level is at or below it.
    return get_external_trace_mask() >= rova::ToLibraryTraceLevel(level);
}

void CRovaEncoderManager::Trace(rova::LogLevel level, const rova::CLogStream& line, bool keyed)
{
    if (keyed)
        QRTP_TRACE(rova::ToLibraryTraceLevel(level), line.Text());
    else
        QRTP_TRACE_PLAIN(rova::ToLibraryTraceLevel(level), line.Text());
}

// Reads the settings afresh from the session at each call; nullopt means that the session is gone.
std::optional<rova::FecSessionSettings> CRovaEncoderManager::GetSessionSettings()
{
    const auto context = m_session.lock();
    if (!context)
        return std::nullopt;
    rova::FecSessionSettings settings;
    settings.tag = context->GetTag();
    settings.isAudio = IsAudioSession(context->GetSessionType());
    settings.dynamicFecForAudio = context->IsDynamicFecForAudio();
    settings.rtxRoundTripMs = context->GetRtxRoundTripMs();
    settings.rtxDelayBudgetMs = context->GetRtxCacheTimeMs();
    settings.dredConfig = context->GetDredConfig();
    return settings;
}

// An expired session gives 0 without notifying anyone.
int32_t CRovaEncoderManager::NotifyDREDRecommendation(bool recommended)
{
    const auto context = m_session.lock();
    return context ? context->NotifyDREDRecommendation(recommended ? 1 : 0) : 0;
}

void CRovaEncoderManager::SetMaxCachedSrcInMs(uint32_t ms)
{
    m_encoder->SetMaxCachedSrcInMs(ms);
}

CRovaEncoderManagerFreshAPI::CRovaEncoderManagerFreshAPI(const std::weak_ptr<IRecoverySession>& session,
                                                         const FECInfo& fecInfo, uint32_t clockRate,
                                                         OutputCallback output)
    : CRovaEncoderManager(session, fecInfo, clockRate, std::move(output))
{
    QRTP_INFO("CRovaEncoderManagerFreshAPI created.");
}

CRovaEncoderManagerFreshAPI::~CRovaEncoderManagerFreshAPI()
{
    QRTP_INFO("~CRovaEncoderManagerFreshAPI");
}

void CRovaEncoderManagerFreshAPI::UpdateFecLevelType(int32_t levelType)
{
    const int32_t old = GetFecLevelType();
    // An unchanged level is neither stored nor traced again.
    if (levelType == old)
        return;
    QRTP_INFO("CRovaEncoderManagerFreshAPI::UpdateFecLevelType: " << rova::FecLevelTypeToString(old) << " -> "
                                                                  << rova::FecLevelTypeToString(levelType));
    StoreFecLevelType(levelType);
}

// True only when the report names this manager's FEC stream, a sink is set and that sink returns
// 0.
bool CRovaEncoderManagerFreshAPI::UpdateFecFeedback(uint32_t fecSsrc, const rova::FecFeedbackReport& report)
{
    QRTP_VERBOSE("CRovaEncoderManagerFreshAPI::UpdateFecFeedback: fecSsrc="
                 << fecSsrc << ", feedback: rtpPkt=" << report.rtpPkt << ", fecPkt=" << report.fecPkt
                 << ", maxBurst=" << unsigned{report.maxBurst} << ", 90%Protect=" << unsigned{report.protect90}
                 << ", beforeLoss=" << rova::FecFeedbackReport::LossFraction(report.beforeLoss)
                 << ", afterLoss=" << rova::FecFeedbackReport::LossFraction(report.afterLoss) << ", fecLoss="
                 << rova::FecFeedbackReport::LossFraction(report.fecLoss) << ", fecCorrupt=" << report.fecCorrupt);
    if (fecSsrc != GetFecSSRC()) {
        // Traces the first mismatch and then every 300th after it, so a peer that keeps sending a
        // foreign SSRC does not flood the log.
        if (m_wrongSsrcCount.fetch_add(1, std::memory_order_relaxed) % kWrongSsrcTracePeriod == 0)
            QRTP_INFO("CRovaEncoderManagerFreshAPI::UpdateFecFeedback: wrong fec ssrc=" << fecSsrc
                                                                                        << ", ssrc=" << GetFecSSRC());
        return false;
    }
    return m_sink != nullptr && m_sink->OnFecFeedback(report) == 0;
}

void CRovaEncoderManagerFreshAPI::UpdateFecEncoderStats(const rova::FecEncoderStats& stats, uint32_t)
{
    // Without a sink the statistics are dropped.
    if (m_sink != nullptr)
        m_sink->OnFecEncoderStats(stats);
}

} // namespace qrtp
