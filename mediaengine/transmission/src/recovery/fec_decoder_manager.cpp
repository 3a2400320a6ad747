/*
 * Sorts incoming RTP packets into repair and media packets, passes them to the FEC decoders
 * concerned and hands rebuilt packets to the owner's callback. A repair packet creates the decoder
 * for its SSRC and teaches m_groups which media SSRCs feed it; media of an SSRC without a group is
 * not offered. Decoder callbacks queue their results in m_deliveries while m_mutex is held, and
 * ReceivePacket delivers them after releasing it. Methods ending in Locked expect the caller to
 * hold m_mutex. There is no timer here: expiry and feedback collection are driven by arriving
 * packets.
 */
#include "recovery/fec_decoder_manager.h"

#include "base/trace.h"
#include "qrtp/rtp_header.h"
#include "qrtp/rtp_packet_lazy.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "util/clock.h"

#include <algorithm>

namespace qrtp {
namespace {

constexpr char kClassName[] = "CRovaDecoderManager";
constexpr uint32_t kVersionTracePeriod = 1000;
constexpr uint32_t kInvalidRecoveredTracePeriod = 30;
/// The decoders take a packet that retransmission restored as this receive type.
constexpr uint32_t kRecvTypePerRtxMark = rova::RECV_BY_RTX;
constexpr uint64_t kOwnerTag = 0;

bool IsListed(const std::vector<uint32_t>& list, uint32_t id)
{
    return std::find(list.begin(), list.end(), id) != list.end();
}

} // namespace

CRovaDecoderManager::CRovaDecoderManager(const std::weak_ptr<IRecoverySession>& session, const FECInfo& fecInfo,
                                         uint32_t clockRate, RecoveredCallback recovered, FecNoticeCallback notice)
    : CObjectKey(kClassName, ""),
      m_session(session),
      m_recovered(std::move(recovered)),
      m_notice(std::move(notice)),
      m_fecInfo(fecInfo),
      m_fecPayloadType(fecInfo.fecPayloadType),
      m_clockRate(clockRate)
{
    if (const auto context = session.lock())
        SetObjectKey(kClassName, context->GetTag());
    QRTP_INFO("CRovaDecoderManager: fecPayloadType=" << unsigned{fecInfo.fecPayloadType} << " clockRate=" << clockRate);
}

CRovaDecoderManager::~CRovaDecoderManager()
{
    QRTP_VERBOSE("~CRovaDecoderManager");
}

// Existing decoders are kept as they are, since a decoder takes its version from the header of the
// repair packet that created it. The new payload type decides from the next packet on which
// packets count as repair packets.
void CRovaDecoderManager::UpdateFecInfo(const FECInfo& fecInfo, uint32_t clockRate)
{
    const std::lock_guard lock(m_mutex);
    m_fecInfo = fecInfo;
    m_fecPayloadType.store(fecInfo.fecPayloadType, std::memory_order_relaxed);
    m_clockRate = clockRate;
}

size_t CRovaDecoderManager::GetDecoderCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_decoders.size();
}

// Can exceed the number of tracked SSRCs, because a window is opened for a stream before any
// repair packet has named it.
size_t CRovaDecoderManager::GetSequenceWindowCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_windows.size();
}

size_t CRovaDecoderManager::GetTrackedSsrcCount() const
{
    const std::lock_guard lock(m_mutex);
    return m_groups.size();
}

// Returns 1 when the packet's SSRC has a group, and 0 when the packet is invalid or repeated, when
// no repair packet has named its SSRC yet, or when no FEC payload type is set.
uint32_t CRovaDecoderManager::ReceivePacket(const CCmMessageBlock& packet, uint8_t rtxMark)
{
    // Owns the joined bytes and has to live as long as the span into them is used. If joining
    // fails the span is empty, and ReceiveLocked still sweeps before it returns 0.
    CCmMessageBlockPtr combined;
    std::span<const uint8_t> bytes = packet.Bytes();
    if (packet.GetNext() != nullptr) {
        combined = packet.CombineSingleBuffer();
        bytes = combined ? combined->Bytes() : std::span<const uint8_t>();
    }
    std::vector<Delivery> deliveries;
    uint32_t offered = 0;
    {
        const std::lock_guard lock(m_mutex);
        offered = ReceiveLocked(bytes, rtxMark, NowMs());
        // Swapping with a fresh vector leaves the queue empty, so a nested call from a callback
        // cannot deliver the same entries again.
        deliveries.swap(m_deliveries);
    }
    // Outside the lock: the session feeds rebuilt packets back into the receive path, which may lead here again.
    for (Delivery& delivery : deliveries) {
        if (delivery.isNotice) {
            if (m_notice)
                m_notice(delivery.ssrc, delivery.first, delivery.last);
        } else if (m_recovered) {
            m_recovered(delivery.csi, delivery.ssrc, delivery.first, *delivery.packet);
        }
    }
    return offered;
}

uint32_t CRovaDecoderManager::ReceiveLocked(std::span<const uint8_t> bytes, uint8_t rtxMark, uint32_t nowMs)
{
    // Runs before the packet is examined, so even an unreadable packet moves the timeouts on.
    // After a pause in all traffic longer than the timeout, stale decoders are gone before this
    // packet looks for one.
    SweepLocked(nowMs);
    if (m_feedbackEnabled.load(std::memory_order_relaxed))
        CollectFeedbackLocked(nowMs);

    CCmMessageBlock view = CCmMessageBlock::View(bytes);
    CRTPPacketLazy rtp;
    if (bytes.empty() || rtp.Bind(view) != QRTP_ERR_NOERR) {
        QRTP_VERBOSE("ReceivePacket received invalid rtp packet");
        return 0;
    }
    PacketFields fields;
    fields.ssrc = rtp.GetSSRC();
    fields.seq = rtp.GetSequenceNumber();
    fields.payloadType = rtp.GetPayloadType() & kRtpPayloadTypeMask;
    fields.csi = rtp.GetCSRC(0);
    if (const uint8_t* payload = rtp.GetPayloadData())
        fields.payload = {payload, rtp.GetPayloadLength()};

    if (m_fecInfo.fecPayloadType == 0) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "ReceivePacket can find fec payload type");
        return 0;
    }
    // From here on the packet counts as received, even if no decoder takes it below. The payload
    // type test comes first, so packets that arrive before FEC is set up leave no record.
    if (IsDuplicateLocked(fields, nowMs))
        return 0;
    const uint32_t recvType = rtxMark * kRecvTypePerRtxMark;
    if (fields.payloadType == (m_fecInfo.fecPayloadType & kRtpPayloadTypeMask))
        return ReceiveRepairLocked(fields, recvType, nowMs);
    return ReceiveMediaLocked(fields, bytes, recvType, nowMs);
}

bool CRovaDecoderManager::IsDuplicateLocked(const PacketFields& fields, uint32_t nowMs)
{
    auto window = m_windows.find(fields.ssrc);
    if (window != m_windows.end() && window->second.received.IsSequenceRecorded(fields.seq)) {
        QRTP_WARN_EVERY(kRtpTracePeriod, "ReceivePacket received repeated packet, ssrc="
                                             << fields.ssrc << ", seq=" << fields.seq << ", csi=" << fields.csi
                                             << ", pt=" << unsigned{fields.payloadType});
        return true;
    }
    if (window == m_windows.end()) {
        // Beyond the limit an SSRC goes without a window, so its duplicates reach the decoders, which hold each
        // packet once anyway.
        if (m_windows.size() >= kMaxSequenceWindows)
            return false;
        window = m_windows.emplace(fields.ssrc, SequenceWindow{}).first;
    }
    window->second.received.RecordSequence(fields.seq);
    // Repeated packets return above and do not refresh this time, so a window expires when nothing
    // new arrives.
    window->second.lastPacketMs = nowMs;
    return false;
}

uint32_t CRovaDecoderManager::ReceiveRepairLocked(const PacketFields& fields, uint32_t recvType, uint32_t nowMs)
{
    rova::CRsFecHeader header;
    if (header.Read(fields.payload) == 0) {
        QRTP_VERBOSE("ReceivePacket received invalid fec packet");
        return 0;
    }
    if (header.GetVersion() > m_fecInfo.fecVersion)
        QRTP_WARN_EVERY(kVersionTracePeriod, "ReceivePacket: ROVA FEC version=" << unsigned{m_fecInfo.fecVersion}
                                                                                << ", version in FEC packet="
                                                                                << unsigned{header.GetVersion()});

    const uint32_t groupId = fields.ssrc;
    auto decoder = m_decoders.find(groupId);
    DecoderEntry& entry = decoder != m_decoders.end()
                              ? decoder->second
                              : CreateDecoderLocked(groupId, header.GetVersion(), fields, nowMs);
    // Has to run before the list is read below, as it puts the group's own id there. The entry
    // reference stays valid meanwhile, because std::map does not move its elements.
    LearnGroupLocked(groupId, header, entry);
    entry.lastRepairMs = nowMs;

    // A copy: a decoder's list may not change while the decoders run, but the loop must not depend on that.
    const std::vector<uint32_t> groupIds = m_groups[groupId];
    for (const uint32_t id : groupIds) {
        const auto target = m_decoders.find(id);
        if (target == m_decoders.end()) {
            QRTP_ERROR_EVERY(kRtpTracePeriod, "ReceivePacket 1 has group info, but no decoder, groupId=" << id);
            continue;
        }
        target->second.lastUseMs = nowMs;
        // A repair packet goes in as its payload, without the RTP header. ReceiveMediaLocked
        // passes the whole packet instead, since OnRecovered expects a rebuilt packet to come back
        // complete with its header.
        target->second.decoder->receiveInd(fields.ssrc, fields.seq, fields.payload.data(), fields.payload.size(), true,
                                           nowMs, recvType);
    }
    return 1;
}

uint32_t CRovaDecoderManager::ReceiveMediaLocked(const PacketFields& fields, std::span<const uint8_t> packet,
                                                 uint32_t recvType, uint32_t nowMs)
{
    const auto group = m_groups.find(fields.ssrc);
    if (group == m_groups.end()) {
        QRTP_VERBOSE("ReceivePacket no group info, waiting fec packet");
        return 0;
    }
    const std::vector<uint32_t> groupIds = group->second;
    for (const uint32_t id : groupIds) {
        const auto target = m_decoders.find(id);
        if (target == m_decoders.end()) {
            QRTP_ERROR_EVERY(kRtpTracePeriod, "ReceivePacket 2 has group info, but no decoder"
                                                  << ", groupId=" << id << ", ssrc=" << fields.ssrc);
            continue;
        }
        target->second.lastUseMs = nowMs;
        target->second.decoder->receiveInd(fields.ssrc, fields.seq, packet.data(), packet.size(), false, nowMs,
                                           recvType);
    }
    return 1;
}

CRovaDecoderManager::DecoderEntry& CRovaDecoderManager::CreateDecoderLocked(uint32_t groupId, uint8_t version,
                                                                            const PacketFields& fields, uint32_t nowMs)
{
    if (m_decoders.size() >= kMaxDecoders) {
        // Ages are compared rather than times, since unsigned subtraction survives the wrap of the
        // 32-bit clock: at nowMs = 5 a time of 4294967290 is 11 ms old. Media does not count here,
        // so a decoder that still receives media can be the one to go.
        const auto longestWithoutRepair =
            std::max_element(m_decoders.begin(), m_decoders.end(), [nowMs](const auto& a, const auto& b) {
                return nowMs - a.second.lastRepairMs < nowMs - b.second.lastRepairMs;
            });
        QRTP_WARN_EVERY(kRtpTracePeriod, "ReceivePacket: too many FEC streams, delete FEC decoder, groupId="
                                             << longestWithoutRepair->first);
        RemoveDecoderLocked(longestWithoutRepair);
    }
    DecoderEntry entry;
    // The callbacks capture this, so the manager must stay at its address and outlive the decoder,
    // which m_decoders owns. They fill m_deliveries without locking, so the decoder has to call
    // them while m_mutex is held, from within receiveInd.
    entry.decoder = std::make_unique<rova::CRovaRSRecoveryDecoder>(
        kOwnerTag, [this](uint64_t, const uint8_t* bytes, uint64_t length) { OnRecovered(bytes, length); }, version);
    const auto context = m_session.lock();
    if (context) {
        entry.decoder->SetLogPrefix(context->GetTag());
        // Decided once, at creation: a later change of the session's setting does not reach this
        // decoder.
        if (context->IsRtxForFecEnabled())
            entry.decoder->SetBlockDoneCallback([this](uint64_t, uint32_t fecSsrc, uint16_t first, uint16_t last) {
                OnBlockDone(fecSsrc, first, last);
            });
    }
    entry.decoder->SetCheckMediaSequence(false);
    entry.decoder->SetFecExpiration(m_fecExpirationMs);
    entry.lastUseMs = nowMs;
    DecoderEntry& created = m_decoders.emplace(groupId, std::move(entry)).first->second;
    QRTP_INFO("Create FEC decoder for groupId=" << groupId << ", fec-ssrc=" << fields.ssrc << ", csi=" << fields.csi
                                                << ", seqNum=" << fields.seq << ", fecVersion=" << unsigned{version}
                                                << ", count=" << m_decoders.size());
    return created;
}

void CRovaDecoderManager::LearnGroupLocked(uint32_t groupId, const rova::CRsFecHeader& header, DecoderEntry& entry)
{
    // Must be read before m_groups[groupId] below, which inserts the entry and would make the
    // answer true for a new group as well.
    const bool knownGroup = m_groups.contains(groupId);
    // A FEC stream's own SSRC always leads to its decoder, also when another stream's header listed it first.
    std::vector<uint32_t>& own = m_groups[groupId];
    if (!IsListed(own, groupId))
        own.push_back(groupId);
    // For a new group its id is added to the list of each SSRC in the header, so one media stream
    // can feed several decoders; for a known group, SSRCs that already have a list are left alone.
    // If group 900 names SSRC 100 and group 901 then starts and names it too, m_groups[100] is
    // {900, 901}. When 900 later names 101, which is new, m_groups[101] becomes {900}.
    for (const rova::RsFecSsrcEntry& listed : header.GetEntries()) {
        const uint32_t ssrc = listed.m_StreamNoSSRC;
        auto group = m_groups.find(ssrc);
        if (knownGroup) {
            if (group != m_groups.end())
                continue;
            m_groups[ssrc] = {groupId};
            QRTP_INFO("Create FEC decoder 2 for groupId=" << groupId << ", ssrc=" << ssrc);
        } else {
            QRTP_INFO("Create FEC decoder for groupId=" << groupId << ", ssrc=" << ssrc);
            std::vector<uint32_t>& ids = m_groups[ssrc];
            if (IsListed(ids, groupId))
                continue;
            ids.push_back(groupId);
        }
        ListProtectedLocked(groupId, ssrc, entry);
    }
}

void CRovaDecoderManager::ListProtectedLocked(uint32_t groupId, uint32_t ssrc, DecoderEntry& entry)
{
    if (ssrc == groupId)
        return;
    // Keeps the SSRCs in the order they were learned. One more than kMaxProtectedSsrcs pushes out
    // the first, which bounds what changing headers can make m_groups hold.
    entry.protectedSsrcs.push_back(ssrc);
    if (entry.protectedSsrcs.size() <= kMaxProtectedSsrcs)
        return;
    const uint32_t oldest = entry.protectedSsrcs.front();
    entry.protectedSsrcs.pop_front();
    QRTP_WARN_EVERY(kRtpTracePeriod,
                    "ReceivePacket: too many SSRCs for groupId=" << groupId << ", ssrc=" << oldest << " is forgotten");
    UnlistLocked(oldest, groupId);
}

void CRovaDecoderManager::UnlistLocked(uint32_t ssrc, uint32_t groupId)
{
    const auto group = m_groups.find(ssrc);
    if (group == m_groups.end())
        return;
    std::erase(group->second, groupId);
    if (!group->second.empty())
        return;
    // No decoder wants this SSRC any more, so its window goes too, and its sequence numbers start
    // afresh if it returns. A FEC stream's SSRC that another header listed stays while its own
    // decoder lives, since its list still holds its own id.
    m_groups.erase(group);
    m_windows.erase(ssrc);
}

void CRovaDecoderManager::RemoveDecoderLocked(std::map<uint32_t, DecoderEntry>::iterator decoder)
{
    const uint32_t groupId = decoder->first;
    // All lists are searched, not just those of protectedSsrcs, because the decoder's own SSRC is
    // left out of protectedSsrcs.
    for (auto group = m_groups.begin(); group != m_groups.end();) {
        std::erase(group->second, groupId);
        if (group->second.empty()) {
            m_windows.erase(group->first);
            group = m_groups.erase(group);
        } else {
            ++group;
        }
    }
    m_decoders.erase(decoder);
}

void CRovaDecoderManager::SweepLocked(uint32_t nowMs)
{
    if (!m_lastSweepMs) {
        m_lastSweepMs = nowMs;
        return;
    }
    // A sweep comes at most once per timeout and removes what has been idle for longer than the
    // timeout, so under steady traffic an unused decoder can last about two timeouts. The first
    // call merely sets the starting time.
    if (nowMs - *m_lastSweepMs <= kIdleTimeoutMs)
        return;
    m_lastSweepMs = nowMs;
    for (auto decoder = m_decoders.begin(); decoder != m_decoders.end();) {
        const uint32_t idleMs = nowMs - decoder->second.lastUseMs;
        // Taken before the removal, which invalidates this iterator; the others in a std::map stay
        // valid.
        auto next = std::next(decoder);
        if (idleMs > kIdleTimeoutMs) {
            const uint32_t groupId = decoder->first;
            RemoveDecoderLocked(decoder);
            QRTP_INFO("Delete FEC decoder, groupId=" << groupId << ", diff=" << idleMs
                                                     << ", count=" << m_decoders.size());
        }
        decoder = next;
    }
    // Covers SSRCs that no group lists, and streams that fell silent while their decoder is in
    // use. The entry in m_groups stays, so such a stream reaches its decoder again when it
    // resumes.
    for (auto window = m_windows.begin(); window != m_windows.end();) {
        const uint32_t idleMs = nowMs - window->second.lastPacketMs;
        if (idleMs <= kIdleTimeoutMs) {
            ++window;
            continue;
        }
        const uint32_t ssrc = window->first;
        window = m_windows.erase(window);
        QRTP_DETAIL("checkTimeoutSSRC Delete Timeout SSRC =" << ssrc << ", diff=" << idleMs
                                                             << ", count=" << m_windows.size());
    }
}

void CRovaDecoderManager::CollectFeedbackLocked(uint32_t nowMs)
{
    if (!m_lastFeedbackMs) {
        m_lastFeedbackMs = nowMs;
        return;
    }
    if (nowMs - *m_lastFeedbackMs <= kFeedbackIntervalMs)
        return;
    m_lastFeedbackMs = nowMs;
    // Taken while m_mutex is held. TakeFeedbackReports takes this one alone, so the two cannot be
    // locked in opposite orders there, and its caller does not wait for decoding.
    const std::lock_guard lock(m_feedbackMutex);
    // Reports that nobody fetched are dropped in favour of the new round.
    m_pendingFeedback.clear();
    for (auto& [groupId, entry] : m_decoders) {
        rova::FecFeedbackReport report;
        if (entry.decoder->report(report))
            m_pendingFeedback.push_back({groupId, report});
    }
}

bool CRovaDecoderManager::TakeFeedbackReports(std::vector<FeedbackEntry>& out)
{
    const std::lock_guard lock(m_feedbackMutex);
    // Pass an empty vector: what it holds changes places with the pending reports and would be
    // returned by a later call unless a new collection clears it first.
    out.swap(m_pendingFeedback);
    return !out.empty();
}

void CRovaDecoderManager::SetFecExpiration(uint32_t ms)
{
    // A screen share session without that retransmission option keeps its present value. If the
    // session is gone, the value is applied.
    const auto context = m_session.lock();
    if (context && context->GetSessionType() == QRTP_SESSION_SCREEN_SHARE && !context->IsRtxForHfpsShareEnabled())
        return;
    const std::lock_guard lock(m_mutex);
    m_fecExpirationMs = ms;
    for (auto& [groupId, entry] : m_decoders)
        entry.decoder->SetFecExpiration(ms);
}

void CRovaDecoderManager::OnRecovered(const uint8_t* bytes, uint64_t length)
{
    CCmMessageBlockPtr block = CCmMessageBlock::CopyOf({bytes, length});
    if (!block || block->GetTopLevelLength() != length) {
        QRTP_ERROR_EVERY(kRtpTracePeriod, "recoveredPacketHandle msgblock write failed");
        return;
    }
    CRTPPacketLazy rtp;
    if (const Result rv = rtp.Bind(*block); rv != QRTP_ERR_NOERR) {
        QRTP_WARN_EVERY(kInvalidRecoveredTracePeriod, "recoveredPacketHandle rtpacket is invalid, rv=" << rv);
        return;
    }
    Delivery delivery;
    delivery.csi = rtp.GetCSRC(0);
    delivery.ssrc = rtp.GetSSRC();
    delivery.first = rtp.GetSequenceNumber();
    // The view is released before the block that it points into is moved away.
    rtp.Reset();
    if (!TakeRebuiltLocked(delivery.ssrc, delivery.first)) {
        QRTP_INFO_EVERY(kRtpTracePeriod, "recoveredPacketHandle packet received or rebuilt already, ssrc="
                                             << delivery.ssrc << ", seq=" << delivery.first);
        return;
    }
    m_recoveredCount.fetch_add(1, std::memory_order_relaxed);
    delivery.packet = std::move(block);
    m_deliveries.push_back(std::move(delivery));
}

// Rebuilt numbers are kept apart from received ones, because IsDuplicateLocked looks at the
// received ones alone: if decoders 900 and 901 both rebuild sequence number 105, the second copy
// is refused, yet 105 still reaches the decoders when it arrives itself. Without a window nothing
// can be checked and the packet passes.
bool CRovaDecoderManager::TakeRebuiltLocked(uint32_t ssrc, uint16_t seq)
{
    const auto window = m_windows.find(ssrc);
    if (window == m_windows.end())
        return true;
    SequenceWindow& packets = window->second;
    if (packets.received.IsSequenceRecorded(seq) || packets.rebuilt.IsSequenceRecorded(seq))
        return false;
    packets.rebuilt.RecordSequence(seq);
    return true;
}

// Shares the queue with rebuilt packets, so notices and packets are delivered in the order in
// which the decoders produced them.
void CRovaDecoderManager::OnBlockDone(uint32_t fecSsrc, uint16_t first, uint16_t last)
{
    Delivery notice;
    notice.isNotice = true;
    notice.ssrc = fecSsrc;
    notice.first = first;
    notice.last = last;
    m_deliveries.push_back(std::move(notice));
}

// Gives the configured version; a repair packet may carry another, which is the one its decoder is
// created with.
uint8_t CRovaDecoderManager::GetFecVersion() const
{
    const std::lock_guard lock(m_mutex);
    return m_fecInfo.fecVersion;
}

uint32_t CRovaDecoderManager::GetClockRate() const
{
    const std::lock_guard lock(m_mutex);
    return m_clockRate;
}

} // namespace qrtp
