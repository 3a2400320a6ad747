/*
 * Turns sent packets into retransmissions and sets how much bandwidth those may use.
 * CacheOrigPacket puts each packet into the sender's history; a NACK or a probing pass then makes
 * the sender hand originals to OnSendRtx, which wraps them and queues them. The send path drains
 * the queue through GetRtxPacket or SendNextRtxPacket, and only there does a copy get its RTX
 * header. Network status runs the other way: the control turns it and the last sender report into
 * a rate budget, and the round trip goes to the sender. Whoever needs both mutexes takes the
 * sender's first and the queue's second.
 */
#include "recovery/rtx_encoder_manager.h"

#include "base/random.h"
#include "base/trace.h"
#include "qos/bandwidth_state.h"
#include "qrtp/ssrc.h"
#include "recovery/seq_list_text.h"
#include "resilience/byte_io.h"
#include "resilience/saturate.h"
#include "resilience/sequence.h"
#include "util/clock.h"

#include <algorithm>
#include <array>

namespace qrtp {
namespace {

constexpr char kClassName[] = "CRTXEncoderManager";
// The token bucket keeps this rate until ApplyRttLocked derives one from the session bandwidth,
// which it does for audio sessions only.
constexpr uint32_t kUnlimitedRate = 0x7FFFFFFF;
// Also passed as the age limit of a probing pass, to lift that bound as well.
constexpr uint32_t kUnlimitedBudget = 0xFFFFFFFF;
constexpr float kMaxRtxRatio = 1.0f;
constexpr uint32_t kLongDelayGuardMs = 100;
constexpr uint32_t kNormalCacheTimeMs = 1000;
constexpr uint16_t kNormalMaxRetry = 3;
constexpr uint16_t kNormalMaxRetryPerNack = 3;
constexpr uint16_t kLongDelayMaxRetry = 20;
constexpr uint16_t kLongDelayMaxRetryPerNack = 1;
constexpr uint16_t kAudioMaxRetry = 20;
constexpr uint32_t kLongDelayPolicy = rtx::kLongDelayTolerantPolicy;
/// An audio NACK may spend what the bucket holds, borrowing down to this many bytes of the parent's.
constexpr int32_t kAudioBudgetThresholdBytes = 20;
constexpr uint32_t kProbingMaxAgeMs = 50;
/// A probing copy shorter than this gets padding, so that probing fills its budget faster.
constexpr uint32_t kProbingPaddingBelowBytes = 850;
// RTP states the padding length in one octet, so a packet can carry at most 255 bytes of it.
constexpr uint8_t kProbingPaddingBytes = 250;
// The payload type has seven bits in an RTP header; the eighth bit of that byte is the marker.
constexpr uint8_t kPayloadTypeMask = 0x7F;
constexpr uint32_t kDynamicFecMode = 1;
/// With the dynamic FEC mode, each NACK round gets this many extra copies on a long or lossy path.
constexpr uint16_t kHardPathExtraCopies = 2;
constexpr uint32_t kHardPathRttMs = 150;
constexpr float kHardPathLoss = 0.4f;
constexpr uint32_t kBitsPerByte = 8;
constexpr size_t kRtpFixedHeaderBytes = 12;

/// The SSRC in the high and the sequence number in the low 16 bits; 0 for a packet too short to have them.
uint64_t OriginalKeyOf(const CCmMessageBlock& original)
{
    std::array<uint8_t, kRtpFixedHeaderBytes> header{};
    if (original.Peek(header.data(), static_cast<uint32_t>(header.size())) != CM_OK)
        return 0;
    rova::CByteReader reader(header);
    // Skips the flags and the payload type; the second skip passes over the timestamp, which lies
    // between the sequence number and the SSRC.
    reader.Skip(2);
    const uint16_t seq = reader.ReadU16();
    reader.Skip(4);
    const uint32_t ssrc = reader.ReadU32();
    // The SSRC is widened before the shift, or its upper half would be lost. SSRC 0x1234 with
    // number 5 gives 0x12340005. The callers take 0 as "no key" and never treat such a packet as a
    // duplicate.
    return uint64_t{ssrc} << 16 | seq;
}

} // namespace

CRTXEncoderManager::CRTXEncoderManager(const std::weak_ptr<IRecoverySession>& session, const RTXInfo& rtxInfo,
                                       uint32_t clockRate, OutputCallback output)
    : CObjectKey(kClassName, ""),
      m_session(session),
      m_rtxSsrc(GenerateSSRC()),
      m_rtxSeq(FirstSequenceNumber(static_cast<uint16_t>(GenerateRandNumber()))),
      m_rtxClock(clockRate),
      m_rtxInfo(rtxInfo),
      m_clockRate(clockRate),
      m_output(std::move(output)),
      m_tokenBucket(kUnlimitedRate)
{
    // The sender gets a plain function and a raw pointer to the manager. That holds because the
    // manager owns the sender.
    m_sender = std::make_unique<Sender>(
        this,
        [](void* instance, CCmMessageBlock& original) {
            static_cast<CRTXEncoderManager*>(instance)->OnSendRtx(original);
        },
        rtxInfo.maxBufTimeInMs, 0);
    m_rtxCtrl = rtx::CreateRovaRtxCtrl(kMaxRtxRatio);
    // When the session is already gone, the sender keeps its own defaults for the settings below
    // and the manager counts as one without audio.
    if (const auto context = session.lock()) {
        const std::string tag = context->GetTag();
        SetObjectKey(kClassName, tag);
        context->SetRtxCacheTimeMs(rtxInfo.maxBufTimeInMs);
        m_sender->SetLongDelayGuardMs(kLongDelayGuardMs);
        m_sender->SetLogPrefix(tag);
        // A long-delay-tolerant session starts in the normal state, so the registered buffer time
        // is replaced by 1000 ms. UpdateLongDelayState cannot do this later, because it ignores a
        // call that repeats the current state.
        if (context->IsRtxLongDelayTolerant()) {
            m_sender->SetMaxPktCacheTimeMs(kNormalCacheTimeMs);
            context->SetRtxCacheTimeMs(kNormalCacheTimeMs);
        }
        m_sender->SetMaxRetry(kNormalMaxRetry);
        m_sender->SetMaxRetryPerNACK(kNormalMaxRetryPerNack);
        m_audioSession = IsAudioSession(context->GetSessionType());
        m_rtxCtrl->SetLogPrefix(tag);
    }
    const uint32_t nowMs = NowMs();
    // The product needs 64 bits: at 90000 Hz, a tick of 60000 ms gives 5,400,000,000, which is
    // beyond 32 bits, and then 5,400,000 after the division. Cutting the result to 32 bits matches
    // the way RTP timestamps wrap.
    m_rtxClock.ResetConvertBase(nowMs, static_cast<uint32_t>(uint64_t{nowMs} * clockRate / 1000));
}

CRTXEncoderManager::~CRTXEncoderManager()
{
    QRTP_INFO("~CRTXEncoderManager");
    ClearAllRtxPacketsLocked();
    RemoveSSRC(m_rtxSsrc);
}

// Queued copies are affected too, since the payload type and the timestamp are filled in when a
// copy leaves the queue. The SSRC and the numbering go on unchanged. A new buffer time is read
// only when UpdateLongDelayState next enters the long-delay state.
void CRTXEncoderManager::UpdateRtxInfo(const RTXInfo& rtxInfo, uint32_t clockRate)
{
    const std::lock_guard lock(m_queueMutex);
    m_rtxInfo = rtxInfo;
    m_clockRate = clockRate;
    m_rtxClock.UpdateClockRate(clockRate);
}

// Probing needs a history to copy from even while retransmission is off, so either reason turns
// caching on. It reads only atomics, so callers can test it before they wait for the sender mutex.
bool CRTXEncoderManager::IsCachingOn() const
{
    return m_rtxEnabled.load() || (m_bandwidthProbing.load() && m_rtxProbingAllowed.load());
}

void CRTXEncoderManager::OnSendRtx(CCmMessageBlock& original)
{
    const uint64_t key = OriginalKeyOf(original);
    const std::lock_guard lock(m_queueMutex);
    const uint32_t nowMs = NowMs();
    const uint32_t thresholdMs = m_duplicateThresholdMs.load();
    // Applies only while the queue is backed up, judged by its oldest entry, and compares with the
    // newest entry alone. With a threshold of 100 ms and an oldest entry of 150 ms, a second copy
    // of the packet queued last is dropped. Copies with others between them are left to
    // RemoveDuplicatesLocked.
    if (thresholdMs > 0 && !m_queue.empty() && nowMs - m_queue.front().queuedMs > thresholdMs && key != 0 &&
        key == m_queue.back().originalKey)
        return;
    auto packet = std::make_unique<CRTPPacket>();
    // The payload takes one block, and a kept packet may be a chain.
    if (original.GetNext() != nullptr)
        packet->SetPayload(*original.CombineSingleBuffer());
    else
        packet->SetPayload(original);
    if (m_queue.size() == kMaxQueuedPackets)
        m_queue.pop_front();
    m_queue.push_back({nowMs, std::move(packet), key});
}

void CRTXEncoderManager::RemoveDuplicatesLocked(uint32_t nowMs)
{
    const uint32_t thresholdMs = m_duplicateThresholdMs.load();
    if (thresholdMs == 0 || m_queue.size() <= 1 || nowMs - m_queue.front().queuedMs < thresholdMs)
        return;
    m_seen.clear();
    // The oldest copy of each packet stays in its place, so A B A C becomes A B C. Entries without
    // a key are all kept.
    std::erase_if(m_queue, [&](const QueuedRtx& entry) {
        return entry.originalKey != 0 && !m_seen.insert(entry.originalKey).second;
    });
}

// The sequence number is given here and not when the copy is queued, so copies that are dropped
// from the queue as duplicates, expired or cleared leave no gaps in the RTX stream. With an empty
// queue, `packet` is null and `meta` stays untouched.
void CRTXEncoderManager::GetRtxPacket(std::unique_ptr<CRTPPacket>& packet, CRTPPacketMetaInfo& meta)
{
    const std::lock_guard lock(m_queueMutex);
    const uint32_t nowMs = NowMs();
    packet.reset();
    if (m_queue.empty())
        return;
    packet = std::move(m_queue.front().packet);
    m_queue.pop_front();
    packet->SetPayloadType(m_rtxInfo.payloadType & kPayloadTypeMask);
    packet->SetSequenceNumber(++m_rtxSeq);
    packet->SetSSRC(m_rtxSsrc);
    packet->SetTimestamp(m_rtxClock.ConvertTickToRTPTime(nowMs, false));
    meta.clockRate = m_clockRate;
    meta.isRtx = true;
    meta.captureTick = nowMs;
    meta.enqueueTick = nowMs;
}

int32_t CRTXEncoderManager::SendNextRtxPacket(bool forProbing)
{
    {
        // The mutex is released again before GetRtxPacket, which takes it itself, and it is not
        // held while the output callback runs.
        const std::lock_guard lock(m_queueMutex);
        RemoveDuplicatesLocked(NowMs());
    }
    CRTPPacketMetaInfo meta;
    meta.frameKind = FRAME_KIND_FEC;
    meta.priority = PACKAGE_PRIORITY_NORMAL;
    std::unique_ptr<CRTPPacket> packet;
    GetRtxPacket(packet, meta);
    if (!packet || !m_output)
        return 0;
    // A probing copy of 600 bytes gets 250 bytes of padding; one of 850 bytes goes out as it is.
    if (forProbing && packet->CalcPacketLength() < kProbingPaddingBelowBytes)
        packet->SetPadding(kProbingPaddingBytes);
    const int32_t sent = m_output(*packet, meta);
    const auto session = m_session.lock();
    if (sent == 0 && session && session->GetTransportType() == TRANSPORT_TYPE_TCP) {
        // The number was not used on a link that loses nothing.
        const std::lock_guard lock(m_queueMutex);
        --m_rtxSeq;
    }
    return sent;
}

// An estimate made before the header exists: a payload of 1200 bytes gives 1224. Probing padding
// is not counted, and another thread may take the packet before the caller acts on the size.
int32_t CRTXEncoderManager::GetNextRtxPacketSize()
{
    const std::lock_guard lock(m_queueMutex);
    if (m_queue.empty())
        return 0;
    return static_cast<int32_t>(m_queue.front().packet->GetPayloadLength()) + kRtxHeaderBytes;
}

int32_t CRTXEncoderManager::GetRtxPacketCount()
{
    const std::lock_guard lock(m_queueMutex);
    return static_cast<int32_t>(m_queue.size());
}

void CRTXEncoderManager::ClearAllRtxPackets()
{
    ClearAllRtxPacketsLocked();
}

void CRTXEncoderManager::ClearAll()
{
    // Held over both steps, so that no NACK can queue a copy from the old history between them.
    const std::lock_guard lock(m_senderMutex);
    if (m_sender)
        m_sender->ClearAllHistories();
    ClearAllRtxPacketsLocked();
}

void CRTXEncoderManager::RemoveExpiredRtxPackets(uint32_t nowMs, uint32_t lifetimeMs)
{
    const std::lock_guard lock(m_queueMutex);
    // A copy queued after the caller read its tick is young, not 49 days old.
    std::erase_if(m_queue,
                  [&](const QueuedRtx& entry) { return rova::TickDistance(nowMs, entry.queuedMs) > lifetimeMs; });
}

// Despite its name it takes the queue mutex itself. That mutex is not recursive, so a caller must
// not hold it; holding the sender mutex is fine.
void CRTXEncoderManager::ClearAllRtxPacketsLocked()
{
    const std::lock_guard lock(m_queueMutex);
    QRTP_INFO("ClearAllRtxPackets, dropped count=" << m_queue.size());
    m_queue.clear();
}

void CRTXEncoderManager::FetchSenderReportLocked(uint32_t nowMs)
{
    // Cleared first, so that without a reporter the control works from an empty report and not
    // from an old one.
    m_senderReport = {};
    if (const rtx::IRovaRtxSenderReporter* reporter = m_sender->GetReporter())
        reporter->GetSenderReport(m_senderReport, nowMs);
}

std::shared_ptr<CCmMessageBlock> CRTXEncoderManager::CopyForHistory(const CCmMessageBlock& packet)
{
    const uint32_t length = packet.GetChainedLength();
    // The block and its count are one allocation from the recycler.
    auto copy = std::allocate_shared<CCmMessageBlock>(CCmRecyclingAllocator<CCmMessageBlock>(), length);
    if (packet.Peek(copy->Space().data(), length) != CM_OK)
        return nullptr;
    // Peek wrote straight into the block's free space, so the block must be told how much of it is
    // now readable.
    copy->AdvanceTopLevelWritePtr(length);
    return copy;
}

Result CRTXEncoderManager::CacheOrigPacket(uint32_t ssrc, uint16_t seq, const CCmMessageBlock& packet, uint32_t tag,
                                           uint32_t kind)
{
    // Not caching counts as success, so the caller goes on and sends the packet.
    if (!m_sender || !IsCachingOn())
        return QRTP_ERR_NOERR;
    // The count of the shared duplicate comes from the recycler too, not from the heap.
    std::shared_ptr<CCmMessageBlock> duplicate(packet.DuplicateChained().release(),
                                               std::default_delete<CCmMessageBlock>(),
                                               CCmRecyclingAllocator<CCmMessageBlock>());
    return KeepInHistory(ssrc, seq, std::move(duplicate), tag, kind);
}

Result CRTXEncoderManager::CacheOrigPacket(uint32_t ssrc, uint16_t seq, std::shared_ptr<CCmMessageBlock> packet,
                                           uint32_t tag, uint32_t kind)
{
    if (!m_sender || !IsCachingOn())
        return QRTP_ERR_NOERR;
    return KeepInHistory(ssrc, seq, std::move(packet), tag, kind);
}

Result CRTXEncoderManager::KeepInHistory(uint32_t ssrc, uint16_t seq, std::shared_ptr<CCmMessageBlock> packet,
                                         uint32_t tag, uint32_t kind)
{
    // Taken before the call below, because the pointer is moved into that same call and the order
    // in which arguments are evaluated is not fixed.
    const uint32_t length = packet ? packet->GetChainedLength() : 0;
    const std::lock_guard lock(m_senderMutex);
    const uint32_t nowMs = NowMs();
    const int32_t result = m_sender->CacheOrigPacket(ssrc, seq, std::move(packet), length, nowMs, tag, kind);
    if (result == Sender::kCacheRefused)
        return kRtxHistoryRefused;
    // The report is kept until UpdateNetworkStatus hands it to the control.
    if (result == rtx::kReportDue)
        FetchSenderReportLocked(nowMs);
    return QRTP_ERR_NOERR;
}

bool CRTXEncoderManager::IsLongDelayFull(uint32_t ssrc)
{
    if (!m_sender || !IsCachingOn())
        return false;
    const std::lock_guard lock(m_senderMutex);
    const uint32_t nowMs = NowMs();
    return m_sender->IsLongDelayFull(ssrc, nowMs);
}

void CRTXEncoderManager::FeedbackReceived(uint32_t ssrc, std::span<const uint16_t> seqs)
{
    // Stricter than IsCachingOn: a history that is kept for probing alone does not answer NACKs.
    if (!m_sender || !m_rtxEnabled.load())
        return;
    QRTP_VERBOSE("FeedbackReceived: ssrc=" << ssrc << ", rtxSeqs=" << SeqListText(seqs));
    const std::lock_guard lock(m_senderMutex);
    const uint32_t nowMs = NowMs();
    uint32_t budget = kUnlimitedBudget;
    // The bucket may be overdrawn, and a negative number cast to unsigned would become a budget of
    // about 4 GB, so it is cut to 0 first.
    if (m_audioSession)
        budget = static_cast<uint32_t>(
            std::max(m_tokenBucket.QueryAvailableTokensInByte(false, kAudioBudgetThresholdBytes), int32_t{0}));
    const uint32_t startBudget = budget;
    std::vector<uint32_t> results;
    const rtx::ReportResult report = m_sender->FeedbackReceived(ssrc, seqs, nowMs, budget, results);
    // The sender lowers `budget` by what it spends, and only that is charged: 3000 bytes before
    // and 800 after take 2200 from the bucket.
    if (m_audioSession)
        m_tokenBucket.ConsumeTokens(startBudget - budget);
    if (report == rtx::kReportDue)
        FetchSenderReportLocked(nowMs);
}

void CRTXEncoderManager::GenerateRtxForProbing(uint32_t tokens)
{
    if (!m_sender || !IsCachingOn())
        return;
    const std::lock_guard lock(m_senderMutex);
    const uint32_t nowMs = NowMs();
    uint32_t budget = tokens;
    // The first pass takes packets of up to 50 ms, or of any age under the long-delay policy. An
    // untouched budget means that it found nothing, and then the second pass drops the age limit.
    // With 3000 tokens, 3000 left starts the second pass, while 1800 left ends the work with those
    // unspent.
    m_sender->GenerateRtxForProbing(nowMs, budget, m_rtxPolicy != 0 ? kUnlimitedBudget : kProbingMaxAgeMs);
    if (tokens != 0 && budget == tokens)
        m_sender->GenerateRtxForProbing(nowMs, budget, kUnlimitedBudget);
    if (budget != tokens)
        QRTP_VERBOSE("GenerateRtxForProbing: tokens=" << tokens << ", left tokens=" << budget);
}

void CRTXEncoderManager::OnFecPacketSent(uint32_t bytes, uint32_t nowMs)
{
    const std::lock_guard lock(m_senderMutex);
    if (m_sender && m_sender->GetReporter())
        m_sender->ReportSentPacket(bytes, rtx::kFecPacket, m_fecTick.Take(nowMs));
}

void CRTXEncoderManager::ApplyRttLocked(uint32_t rttMs, uint32_t nowMs)
{
    m_sender->UpdateRTT(rttMs, nowMs);
    const auto session = m_session.lock();
    if (!session)
        return;
    // GetMaxRtxRatio is virtual and may lock the sender mutex again, which works because that
    // mutex is recursive.
    if (m_audioSession)
        m_tokenBucket.SetRateInBytePerSec(
            rova::SaturateTo<uint32_t>(static_cast<double>(session->GetSessionBandwidth()) * GetMaxRtxRatio()));
    // Passes on the sender's own value, read back after the update, and leaves the session's last
    // one in place while it is 0.
    if (m_sender->GetRTT() != 0)
        session->SetRtxRoundTripMs(m_sender->GetRTT());
}

void CRTXEncoderManager::UpdateNetworkStatus(const NetworkStatus& status, bool reset, bool keepDowngrading)
{
    m_bandwidthProbing.store((status.state & qqos::BANDWIDTH_PROBING) != 0);
    const std::lock_guard lock(m_senderMutex);
    const uint32_t nowMs = NowMs();
    if (m_rtxCtrl) {
        // The status counts bytes and the control bits. The product is formed in 64 bits and
        // capped: 600,000,000 bytes per second would be 4,800,000,000 bits, so 4,294,967,295 is
        // passed. The budget is turned back into bytes below.
        const rova::AdaptationFeedback feedback{
            .rttMs = status.rttMs,
            .qdelayMs = status.queuingDelayMs,
            .lossRatio = status.lossRatio,
            .bandwidthBps =
                static_cast<uint32_t>(std::min<uint64_t>(uint64_t{status.bandwidth} * kBitsPerByte, UINT32_MAX)),
            .state = status.state,
        };
        const uint32_t budgetBps =
            m_rtxCtrl->UpdateRtxRateBudget(m_senderReport, feedback, reset, nowMs, keepDowngrading);
        m_rtxRateBudget.store(budgetBps / kBitsPerByte);
    }
    if (!m_sender)
        return;
    ApplyRttLocked(status.rttMs, nowMs);
    const auto session = m_session.lock();
    if (session && session->GetDynamicFecMode() == kDynamicFecMode) {
        // Either condition is enough, and both limits are exclusive: 151 ms without loss is a hard
        // path, 150 ms with a loss of 0.4 is not.
        const bool hardPath = status.rttMs > kHardPathRttMs || status.lossRatio > kHardPathLoss;
        m_sender->SetExtraCopies(hardPath ? kHardPathExtraCopies : 0);
    }
    if (reset) {
        // Under the long-delay policy the histories survive a reset, so later NACKs can still be
        // answered from them; the queued copies go in either case.
        if (m_rtxPolicy == 0)
            m_sender->ClearAllHistories();
        ClearAllRtxPacketsLocked();
    }
}

void CRTXEncoderManager::SetEnabled(bool enable, bool tellControl)
{
    // Under the lock, so that two callers cannot leave the switch and the control apart.
    const std::lock_guard lock(m_senderMutex);
    // A call that changes nothing ends here, so repeating it neither empties the histories nor
    // tells the control again.
    if (m_rtxEnabled.exchange(enable) == enable)
        return;
    QRTP_INFO("EnableRtx"
              << ", "
              << "enable"
              << "=" << enable);
    if (m_rtxCtrl && tellControl)
        m_rtxCtrl->EnableRtx(enable);
    if (!enable && m_sender)
        m_sender->ClearAllHistories();
}

void CRTXEncoderManager::EnableRtx(bool enable)
{
    SetEnabled(enable, true);
}

bool CRTXEncoderManager::IsRtxDowngrading()
{
    const std::lock_guard lock(m_senderMutex);
    return m_rtxCtrl && m_rtxCtrl->IsDowngrading();
}

float CRTXEncoderManager::GetMaxRtxRatio()
{
    const std::lock_guard lock(m_senderMutex);
    return m_rtxCtrl ? m_rtxCtrl->GetMaxRtxRatio() : kMaxRtxRatio;
}

void CRTXEncoderManager::SetRtxConfig(uint32_t, uint32_t, bool, uint8_t, uint8_t, uint8_t) {}

void CRTXEncoderManager::UpdateLongDelayState(bool longDelay)
{
    const auto session = m_session.lock();
    if (!session || !session->IsRtxLongDelayTolerant() || !m_sender)
        return;
    // Read in a scope of its own, so that the queue mutex is free again before the sender mutex is
    // taken. Nesting them this way round could deadlock with a thread that holds the sender mutex
    // and is about to queue a copy.
    uint32_t maxBufTimeMs = 0;
    {
        const std::lock_guard lock(m_queueMutex);
        maxBufTimeMs = m_rtxInfo.maxBufTimeInMs;
    }
    const std::lock_guard lock(m_senderMutex);
    if (longDelay == m_longDelay)
        return;
    m_longDelay = longDelay;
    m_rtxPolicy = longDelay ? kLongDelayPolicy : 0;
    m_sender->SetRovaRtxPolicy(m_rtxPolicy);
    const uint32_t cacheTimeMs = longDelay ? maxBufTimeMs : kNormalCacheTimeMs;
    m_sender->SetMaxPktCacheTimeMs(cacheTimeMs);
    session->SetRtxCacheTimeMs(cacheTimeMs);
    // Long delay allows 20 retries but one per NACK; the normal state allows 3 and 3. Each change
    // of state replaces limits set by SetAudioMaxRetry or SetRtxConfig.
    m_sender->SetMaxRetry(longDelay ? kLongDelayMaxRetry : kNormalMaxRetry);
    m_sender->SetMaxRetryPerNACK(longDelay ? kLongDelayMaxRetryPerNack : kNormalMaxRetryPerNack);
}

void CRTXEncoderManager::SetAudioMaxRetry()
{
    const std::lock_guard lock(m_senderMutex);
    m_sender->SetMaxRetry(kAudioMaxRetry);
}

void CRTXEncoderManager::ClearRtxHistory(uint32_t ssrc)
{
    const std::lock_guard lock(m_senderMutex);
    m_sender->ClearHistory(ssrc);
}

CRTXEncoderManagerFreshAPI::CRTXEncoderManagerFreshAPI(const std::weak_ptr<IRecoverySession>& session,
                                                       const RTXInfo& rtxInfo, uint32_t clockRate,
                                                       OutputCallback output)
    : CRTXEncoderManager(session, rtxInfo, clockRate, std::move(output))
{
    QRTP_INFO("CRTXEncoderManagerFreshAPI created.");
}

CRTXEncoderManagerFreshAPI::~CRTXEncoderManagerFreshAPI()
{
    QRTP_INFO("~CRTXEncoderManagerFreshAPI");
}

void CRTXEncoderManagerFreshAPI::EnableRtx(bool enable)
{
    // The control is left out because this class takes its budget from SetRtxConfig and ignores
    // the network status that would feed the control.
    SetEnabled(enable, false);
}

void CRTXEncoderManagerFreshAPI::SetRtxConfig(uint32_t rateBudgetBps, uint32_t rttMs, bool probing, uint8_t maxRetries,
                                              uint8_t extraCopies, uint8_t maxRetriesPerNack)
{
    m_bandwidthProbing.store(probing);
    // From bits to whole bytes: 1,000,000 becomes 125,000.
    m_rtxRateBudget.store(rateBudgetBps / kBitsPerByte);
    if (!m_sender)
        return;
    // One lock covers the round trip and the three limits, so a NACK is answered with either the
    // old set or the new one, not a mixture.
    const std::lock_guard lock(m_senderMutex);
    ApplyRttLocked(rttMs, NowMs());
    m_sender->SetMaxRetry(maxRetries);
    m_sender->SetExtraCopies(extraCopies);
    m_sender->SetMaxRetryPerNACK(maxRetriesPerNack);
}

} // namespace qrtp
