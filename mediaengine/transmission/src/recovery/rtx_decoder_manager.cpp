/*
 * Wraps the retransmission receiver with a lock, a clock and the session's settings. A received
 * packet goes into the receiver, which calls back to have packets parsed and to hand over the ones
 * it restored; these collect in m_restored and leave through the output callback once the lock is
 * released. Separately, callers fetch the sequence numbers to request again, report what has
 * arrived or is no longer wanted, and tune retries, waits and expiry. The session is held weakly,
 * and packets are refused once it is gone.
 */
#include "recovery/rtx_decoder_manager.h"

#include "base/trace.h"
#include "packet/rtp_extension_decoders.h"
#include "packet/rtp_extension_manager.h"
#include "qrtp/rtp_packet_lazy.h"
#include "recovery/seq_list_text.h"
#include "util/clock.h"

namespace qrtp {
namespace {

constexpr char kClassName[] = "CRTXDecoderManager";
/// Invalid packets are traced once per so many.
constexpr uint32_t kInvalidTracePeriod = 100;
constexpr uint8_t kPayloadTypeMask = 0x7F;

struct ReceiverSettings {
    uint16_t maxRetry;
    uint32_t outOfOrderWaitMs;
    uint16_t maxNackSeqs;
    uint32_t idleSsrcTimeoutMs;
};
// The long delay set doubles each value of the normal one. The expiration is kept apart because
// its long delay value comes from the RTX registration.
constexpr ReceiverSettings kNormalSettings = {10, 10, 1000, 180'000};
constexpr ReceiverSettings kLongDelaySettings = {20, 20, 2000, 360'000};
constexpr uint32_t kNormalExpirationMs = 1000;

uint32_t ChooseGeneratorKind(const qmeStore::QmeConfigHelper& config)
{
    // The toggle is read only with a call identifier; without one the ring generator is used.
    const bool mapBased = config.GetCallId() != qmeStore::kNoCallId &&
                          config.GetFeatureToggle(qmeStore::QmeFeatureToggleID::MapBasedNackGenerator).ToBool();
    return mapBased ? rtx::kMapNackGenerator : rtx::kRingNackGenerator;
}

uint32_t CallIdOf(const std::shared_ptr<IRecoverySession>& session)
{
    return session ? session->GetCallId() : qmeStore::kNoCallId;
}

} // namespace

// The configuration base is built before m_session, so the call identifier has to come from the
// parameter, which may be null.
CRTXDecoderManager::CRTXDecoderManager(const std::shared_ptr<IRecoverySession>& session, const RTXInfo& rtxInfo,
                                       uint32_t clockRate, OutputCallback output)
    : qmeStore::QmeConfigHelper(CallIdOf(session)),
      CObjectKey(kClassName, ""),
      m_session(session),
      m_rtxInfo(rtxInfo),
      m_rtxPayloadType(rtxInfo.payloadType),
      m_clockRate(clockRate),
      m_output(std::move(output))
{
    // The callbacks capture nothing and get this object back as a raw instance pointer, so the
    // manager must stay at its address while the receiver can call it.
    m_receiver = rtx::CreateRovaRtxReceiver(
        this,
        [](void* instance, std::span<const uint8_t> bytes, uint32_t, bool recoveredFlag) {
            static_cast<CRTXDecoderManager*>(instance)->KeepRestored(bytes, recoveredFlag);
        },
        [](void* instance, std::span<const uint8_t> bytes, rtx::RtpPacketInfo& info) {
            return static_cast<CRTXDecoderManager*>(instance)->ParsePacket(bytes, info);
        },
        kFbIntervalMs, kMaxRetry, kMaxNackSeqs, kPerSsrcCapacity, kIdleSsrcTimeoutMs, ChooseGeneratorKind(*this));
    if (session) {
        SetObjectKey(kClassName, session->GetTag());
        m_receiver->SetLogPrefix(session->GetTag());
    }
}

CRTXDecoderManager::~CRTXDecoderManager()
{
    QRTP_INFO("~CRTXDecoderManager");
}

// A new payload type counts from the next parsed packet, but a new maxBufTimeInMs reaches the
// receiver only at the next switch to long delay.
void CRTXDecoderManager::UpdateRtxInfo(const RTXInfo& rtxInfo, uint32_t clockRate)
{
    const std::lock_guard lock(m_mutex);
    m_rtxInfo = rtxInfo;
    m_rtxPayloadType.store(rtxInfo.payloadType, std::memory_order_relaxed);
    m_clockRate = clockRate;
}

// Reads m_rtxInfo without locking, so it relies on the caller holding m_mutex, as
// ReceivedRtpPacket does around the receiver. Locking here as well would take the mutex twice on
// one thread.
bool CRTXDecoderManager::ParsePacket(std::span<const uint8_t> bytes, rtx::RtpPacketInfo& info)
{
    if (bytes.empty())
        return false;
    CCmMessageBlock view = CCmMessageBlock::View(bytes);
    CRTPPacketLazy packet;
    if (const Result rv = packet.Bind(view); rv != QRTP_ERR_NOERR) {
        QRTP_WARN_EVERY(kInvalidTracePeriod, "RTPPacketParser, invalid packet, rv=" << rv);
        return false;
    }
    const auto session = m_session.lock();
    if (!session)
        return false;

    uint16_t rovaSeq = 0;
    uint32_t rovaTimestamp = 0;
    // With the transport-wide extensions on for all media, decoding is skipped and the time value
    // handed to the receiver stays 0. Otherwise a packet without a decodable extension is refused.
    if (!session->IsTransportWideForAllMedia() &&
        !DecodeExtensionRovaSeqTimestamp(session->GetInboundExtensions(), packet, rovaSeq, rovaTimestamp)) {
        QRTP_WARN_EVERY(kInvalidTracePeriod, "RTPPacketParser, invalid rova ext");
        return false;
    }
    info.ssrc = packet.GetSSRC();
    info.seq = packet.GetSequenceNumber();
    // The mask removes the top bit before comparing: 0xE1 becomes 0x61, or 97.
    info.isRtx = (packet.GetPayloadType() & kPayloadTypeMask) == m_rtxInfo.payloadType;
    info.timeValue100us = rovaTimestamp;
    const uint8_t* payload = packet.GetPayloadData();
    info.payload = payload ? std::span(payload, packet.GetPayloadLength()) : std::span<const uint8_t>();
    return true;
}

void CRTXDecoderManager::KeepRestored(std::span<const uint8_t> bytes, bool recoveredFlag)
{
    // The bytes are copied because the packet is delivered only after the receiver's call has
    // returned. A failed copy takes the same path as an invalid packet.
    CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(bytes);
    CRTPPacketLazy packet;
    const Result rv = block ? packet.Bind(*block) : QRTP_ERR_INVALID_PACKET;
    if (rv != QRTP_ERR_NOERR) {
        QRTP_WARN_EVERY(kInvalidTracePeriod, "RetransmittedPacketHandle, invalid packet, rv=" << rv);
        return;
    }
    const uint32_t ssrc = packet.GetSSRC();
    QRTP_VERBOSE("RetransmittedPacketHandle, ssrc=" << ssrc << ", seq=" << packet.GetSequenceNumber()
                                                    << ", p_type=" << unsigned{packet.GetPayloadType()});
    // The parsed view refers to the block, so it is released before the block moves into the list;
    // the SSRC was read beforehand for the same reason.
    packet.Reset();
    m_restored.push_back({ssrc, std::move(block), recoveredFlag});
}

bool CRTXDecoderManager::ReceivedRtpPacket(CCmMessageBlock& packet, uint32_t recvType)
{
    std::vector<Restored> restored;
    bool feedbackDue = false;
    {
        const std::lock_guard lock(m_mutex);
        // The clock is read under the lock, as in the other calls that pass a time, so a thread
        // that had to wait does not hand in a stale one.
        feedbackDue = m_receiver->ReceivedRtpPacket(packet.Bytes(), NowMs(), recvType);
        // Swapping under the same lock leaves m_restored empty for the next caller, so a restored
        // packet is delivered once.
        restored.swap(m_restored);
    }
    // Outside the lock: the callback leads on into locks that others hold while they ask the manager.
    if (m_output) {
        for (Restored& entry : restored)
            m_output(entry.ssrc, *entry.packet, entry.recoveredFlag);
    }
    return feedbackDue;
}

bool CRTXDecoderManager::GetRtxNackSeqs(std::map<uint32_t, std::vector<uint16_t>>& out)
{
    const std::lock_guard lock(m_mutex);
    if (m_receiver->GetRtxNackSeqs(out, NowMs()) != rtx::kNacksCollected)
        return false;
    // Counts the SSRC entries in the map, not the calls: a map with three SSRCs adds 3.
    m_nackCollections += static_cast<uint32_t>(out.size());
    for (const auto& [ssrc, seqs] : out) {
        if (!seqs.empty())
            QRTP_VERBOSE("GetRtxNackSeqs: ssrc=" << ssrc << ", rtxSeqs=" << SeqListText(seqs));
    }
    return true;
}

void CRTXDecoderManager::ClearUpTo(uint32_t ssrc, uint16_t seq)
{
    QRTP_VERBOSE_PLAIN("CRTXDecoderManager::ClearUpTo, ssrc=" << ssrc << ", seq = " << seq << QRTP_THIS);
    const std::lock_guard lock(m_mutex);
    m_receiver->ClearUpTo(ssrc, seq);
}

void CRTXDecoderManager::MarkRangeReceived(uint32_t ssrc, uint16_t first, uint16_t last)
{
    const std::lock_guard lock(m_mutex);
    m_receiver->MarkRangeReceived(ssrc, first, last, NowMs());
}

void CRTXDecoderManager::EnableIgnoreSingleLoss(uint32_t ssrc, bool enable)
{
    const std::lock_guard lock(m_mutex);
    m_receiver->EnableIgnoreSingleLoss(ssrc, enable);
}

void CRTXDecoderManager::UpdateRTT(uint32_t rttMs)
{
    const std::lock_guard lock(m_mutex);
    m_receiver->UpdateRTT(rttMs, NowMs());
}

uint32_t CRTXDecoderManager::GetLastRtxDelay()
{
    const std::lock_guard lock(m_mutex);
    return m_receiver->GetLastRtxDelay(NowMs());
}

void CRTXDecoderManager::GetNackStats(uint32_t& collections, uint32_t& ignoredSingleLosses)
{
    const std::lock_guard lock(m_mutex);
    collections = m_nackCollections;
    ignoredSingleLosses = m_receiver->GetIgnoredSingleLossCount();
}

uint32_t CRTXDecoderManager::GetNackExpirationMs()
{
    const std::lock_guard lock(m_mutex);
    // Caps only the answer; the receiver itself keeps a larger expiration if one was set.
    return std::min(m_receiver->GetExpiration(), kMaxNackExpirationMs);
}

void CRTXDecoderManager::SetAudioFbInterval()
{
    const std::lock_guard lock(m_mutex);
    m_receiver->SetFbInterval(kAudioFbIntervalMs);
}

void CRTXDecoderManager::DisableOutOfOrderWait()
{
    const std::lock_guard lock(m_mutex);
    m_receiver->SetOutOfOrderWait(0);
}

void CRTXDecoderManager::SetNackExpiration(uint32_t ms)
{
    const std::lock_guard lock(m_mutex);
    m_receiver->SetExpiration(ms);
}

void CRTXDecoderManager::SetAudioMaxRetry()
{
    const std::lock_guard lock(m_mutex);
    m_receiver->SetMaxRetry(kAudioMaxRetry);
}

void CRTXDecoderManager::UpdateLongDelayState(bool longDelay)
{
    const auto session = m_session.lock();
    if (!session || !session->IsRtxLongDelayTolerant())
        return;
    const std::lock_guard lock(m_mutex);
    const uint32_t nowMs = NowMs();
    // A change within the hold time, its last millisecond included, is dropped and not remembered,
    // so the caller has to report the state again later. While m_lastLongDelayMs is 0 there is no
    // hold.
    if (longDelay == m_longDelay || (m_lastLongDelayMs != 0 && nowMs - m_lastLongDelayMs <= kLongDelayHoldMs))
        return;
    m_longDelay = longDelay;
    m_lastLongDelayMs = nowMs;

    // The whole set is applied at a switch and replaces values set singly before, such as the
    // audio retry limit, an out-of-order wait of 0 or an expiration from SetNackExpiration.
    const ReceiverSettings& settings = longDelay ? kLongDelaySettings : kNormalSettings;
    m_receiver->SetMaxRetry(settings.maxRetry);
    m_receiver->SetExpiration(longDelay ? m_rtxInfo.maxBufTimeInMs : kNormalExpirationMs);
    m_receiver->SetOutOfOrderWait(settings.outOfOrderWaitMs);
    m_receiver->SetMaxSize(settings.maxNackSeqs);
    m_receiver->SetIdleSsrcTimeout(settings.idleSsrcTimeoutMs);
}

uint32_t CRTXDecoderManager::GetClockRate()
{
    const std::lock_guard lock(m_mutex);
    return m_clockRate;
}

} // namespace qrtp
