#pragma once

#include "resilience/log.h"
#include "resilience/ring_buffer.h"
#include "resilience/rtx_sender_reporter.h"
#include "resilience/sequence.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace rtx {

/// What became of one number of a NACK.
enum RtxResult : uint32_t {
    kRtxSent = 0,             ///< At least one copy went out.
    kRtxMissing = 3,          ///< Within the history, but never kept or already dropped.
    kRtxOutOfRange = 4,       ///< Before or after the history, which may be empty.
    kRtxTooOld = 5,           ///< Older than the maximum cache time.
    kRtxRetriesExhausted = 6, ///< Served the maximum number of times.
    kRtxSentInRtt = 7,        ///< A copy went out less than a round trip ago.
    kRtxNoBudget = 8,         ///< The byte budget paid for no copy.
    kRtxNoSender = 9,         ///< Nothing can send copies.
};

/// What PutRtpPacket did with a packet.
enum PutResult : int32_t {
    kPacketCached = 0,
    kPacketRefused = 2,
};

/// The policy bit that keeps packets which are still being repaired when the history is full.
inline constexpr uint32_t kLongDelayTolerantPolicy = 1;

/// Keeps the packets that one SSRC sent lately, so that a NACK can be answered and idle capacity filled with
/// copies for probing. It decides what may be resent, how often and at what cost; the send callback turns the
/// kept packet into a retransmission. `Packet` is shared with the caller, never copied or changed.
///
/// Times are millisecond ticks passed in. Not thread-safe: the owner serialises every call.
template <class Packet>
class RtpPacketHistory : public rova::CLogPrefix {
public:
    using PacketPtr = std::shared_ptr<Packet>;
    using ReportCallback = std::function<ReportResult(uint64_t bytes, uint32_t nowMs)>;
    using SendCallback = std::function<void(PacketPtr packet)>;

    static constexpr uint32_t kDefaultMaxCacheTimeMs = 1000;
    static constexpr uint32_t kDefaultCapacity = 1000;
    static constexpr uint32_t kDefaultLongDelayGuardMs = 100;
    static constexpr uint16_t kDefaultMaxRetries = 10;
    static constexpr uint16_t kDefaultMaxRetriesPerNack = 1;
    static constexpr uint32_t kDefaultIdleTimeoutMs = 2000;
    static constexpr uint32_t kDefaultRtxOverheadBytes = 24;

    void SetSSRC(uint32_t ssrc)
    {
        m_ssrc = ssrc;
        RTX_LOG(Debug, "RtpPacketHistory::SetSSRC, ssrc=" << ssrc);
    }
    uint32_t GetSSRC() const { return m_ssrc; }

    void SetMaxCacheTimeMs(uint32_t ms) { m_maxCacheTimeMs = ms; }
    void SetCapacity(uint32_t packets) { m_capacity = packets; }
    void SetRtxPolicy(uint32_t policy) { m_rtxPolicy = policy; }
    void SetLongDelayGuardMs(uint32_t ms) { m_longDelayGuardMs = ms; }
    void SetRtt(uint32_t ms) { m_rttMs = ms; }
    void SetExtraCopies(uint16_t copies) { m_extraCopies = copies; }
    void SetMaxRetries(uint16_t retries) { m_maxRetries = retries; }
    void SetMaxRetriesPerNack(uint16_t copies) { m_maxRetriesPerNack = copies; }
    void SetIdleTimeoutMs(uint32_t ms) { m_idleTimeoutMs = ms; }
    void SetRtxOverhead(uint32_t bytes) { m_rtxOverheadBytes = bytes; }
    void SetReportCallback(ReportCallback callback) { m_reportCallback = std::move(callback); }
    void SetSendCallback(SendCallback callback) { m_sendCallback = std::move(callback); }

    uint32_t GetIdleTimeoutMs() const { return m_idleTimeoutMs; }
    bool Empty() const { return m_records.empty(); }
    /// Records, holes included.
    size_t Size() const { return m_records.size(); }
    /// When the newest record was cached; 0 for an empty history.
    uint32_t NewestCachedMs() const { return m_records.empty() ? 0 : m_records.back().cachedMs; }

    /// Keeps a packet. Refused only by a full long-delay history whose oldest packet is still being repaired.
    PutResult PutRtpPacket(uint16_t seq, PacketPtr packet, uint32_t size, uint32_t nowMs, uint32_t tag)
    {
        if (IsLongDelayFull(nowMs))
            return kPacketRefused;
        EvictFront(nowMs);

        int32_t position = GetIndex(seq);
        if (position <= -static_cast<int64_t>(m_capacity) || position >= 2 * static_cast<int64_t>(m_capacity)) {
            Clear();
            position = GetIndex(seq);
        }
        if (IsStored(position)) {
            RTX_LOG(Debug, "RtpPacketHistory::PutRtpPacket"
                               << ", Duplicate packet inserted"
                               << ", ssrc=" << m_ssrc << ", seq=" << seq);
            RemoveAt(position);
            position = GetIndex(seq);
        }
        for (; position < 0; ++position)
            m_records.push_front({});
        while (static_cast<int64_t>(m_records.size()) <= position)
            m_records.push_back({});

        m_records[static_cast<size_t>(position)] = {
            .seq = seq, .packet = std::move(packet), .size = size, .cachedMs = nowMs, .tag = tag};
        return kPacketCached;
    }

    /// Answers a NACK: `results` gets one RtxResult per number, except for a number repeated within
    /// kRepeatedNackMs, which gets none. `missed` counts the numbers that were not served. `budgetBytes` pays for the
    /// copies and is charged for them. Gives kReportDue when a copy made a sender report due.
    ReportResult FeedbackReceived(std::span<const uint16_t> seqs, uint32_t nowMs, uint32_t& missed,
                                  uint32_t& budgetBytes, std::vector<uint32_t>& results)
    {
        if (!m_sendCallback) {
            results.assign(seqs.size(), kRtxNoSender);
            return kReportNotDue;
        }
        results.clear();
        missed = 0;
        size_t served = 0;
        ReportResult report = kReportNotDue;
        for (const uint16_t seq : seqs) {
            if (const auto result = Answer(seq, nowMs, budgetBytes, served, report))
                results.push_back(*result);
        }
        if (served < seqs.size()) {
            missed = static_cast<uint32_t>(seqs.size() - served);
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived"
                               << ", missedSeqs=" << missed << ", cachedSeqs=" << served);
        }
        return report;
    }

    /// Spends `budgetBytes` on copies of the newest packets younger than `maxAgeMs`, newest first. The last copy may
    /// overspend by up to half its cost; the budget then ends at 0. Changes no record.
    void GenerateRtxForProbing(uint32_t nowMs, uint32_t& budgetBytes, uint32_t maxAgeMs)
    {
        if (!m_sendCallback)
            return;
        for (size_t index = m_records.size(); index-- > 0;) {
            const Record& record = m_records[index];
            if (!record.packet)
                continue;
            const uint32_t ageMs = nowMs - record.cachedMs;
            if (ageMs >= m_maxCacheTimeMs || record.retransmissions >= m_maxRetries)
                continue;
            if (ageMs >= maxAgeMs)
                return;
            const uint64_t cost = CopyCost(record);
            if (budgetBytes < cost) {
                if (budgetBytes > cost / 2)
                    m_sendCallback(record.packet);
                budgetBytes = 0;
                return;
            }
            m_sendCallback(record.packet);
            budgetBytes -= static_cast<uint32_t>(cost);
        }
    }

    /// Whether the history is full and may not drop its oldest packet, which was resent less than a round trip
    /// (plus a guard) ago.
    bool IsLongDelayFull(uint32_t nowMs) const
    {
        if (m_records.empty() || m_records.size() < m_capacity || (m_rtxPolicy & kLongDelayTolerantPolicy) == 0)
            return false;
        const Record& front = m_records.front();
        if (front.retransmissions == 0 || nowMs - front.lastRtxMs >= uint64_t{m_rttMs} + m_longDelayGuardMs)
            return false;
        RTX_LOG(Debug, "RtpPacketHistory::IsLongDelayFull, "
                           << ", ssrc = " << m_ssrc << ", seq = " << front.seq);
        return true;
    }

    /// Steps from the oldest record to `seq`; 0 for an empty history.
    int32_t GetIndex(uint16_t seq) const
    {
        return m_records.empty() ? 0 : rova::SeqDistance(seq, m_records.front().seq);
    }

    /// Drops the packet at `position`; at the front, also the holes behind it.
    void RemoveAt(int32_t position)
    {
        m_records[static_cast<size_t>(position)] = {};
        if (position != 0)
            return;
        while (!m_records.empty() && !m_records.front().packet)
            m_records.pop_front();
    }

    void Clear() { m_records.clear(); }

private:
    /// Repeats of one number within this time come from one loss and get no answer.
    static constexpr uint32_t kRepeatedNackMs = 10;
    /// Below this round trip, copies for one NACK are spaced further apart...
    static constexpr uint32_t kShortRttMs = 50;
    /// ...by half the round trip, at most by this much.
    static constexpr uint32_t kShortRttMarginMs = 20;

    struct Record {
        uint16_t seq = 0;
        PacketPtr packet; ///< Null for a hole.
        uint32_t size = 0;
        uint32_t cachedMs = 0;
        uint32_t retransmissions = 0; ///< NACK rounds that served the packet.
        uint32_t firstRtxMs = 0;
        uint32_t lastRtxMs = 0;
        uint32_t tag = 0;
        uint32_t copiesSent = 0; ///< For NACKs.
        uint32_t lastCopyMs = 0;
    };

    bool IsStored(int32_t position) const
    {
        return position >= 0 && position < static_cast<int64_t>(m_records.size()) &&
               m_records[static_cast<size_t>(position)].packet;
    }

    uint64_t CopyCost(const Record& record) const { return uint64_t{m_rtxOverheadBytes} + record.size; }

    void EvictFront(uint32_t nowMs)
    {
        while (!m_records.empty()) {
            const Record& front = m_records.front();
            if (m_records.size() < m_capacity && nowMs - front.cachedMs < m_maxCacheTimeMs &&
                front.retransmissions < m_maxRetries)
                return;
            RemoveAt(0);
        }
    }

    uint32_t CopySpacingMs() const
    {
        if (m_maxRetriesPerNack < 2 || m_rttMs >= kShortRttMs)
            return m_rttMs;
        return std::min(static_cast<uint32_t>(static_cast<float>(m_rttMs) * 1.5f), m_rttMs + kShortRttMarginMs);
    }

    /// The result for one number, or none for a repeat.
    std::optional<RtxResult> Answer(uint16_t seq, uint32_t nowMs, uint32_t& budgetBytes, size_t& served,
                                    ReportResult& report)
    {
        const int32_t position = GetIndex(seq);
        if (position < 0 || position >= static_cast<int64_t>(m_records.size())) {
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived"
                               << ", out of range, ssrc=" << m_ssrc << ", seq=" << seq);
            return kRtxOutOfRange;
        }
        Record& record = m_records[static_cast<size_t>(position)];
        if (!record.packet || record.seq != seq) {
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived"
                               << ", nullpacket or missing, ssrc=" << m_ssrc << ", seq=" << seq);
            return kRtxMissing;
        }
        const uint32_t ageMs = nowMs - record.cachedMs;
        if (ageMs >= m_maxCacheTimeMs) {
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived"
                               << ", beyond max cache time, ssrc=" << m_ssrc << ", seq=" << seq
                               << ", cacheTimeInMs=" << ageMs << ", rtxTimes=" << record.retransmissions);
            return kRtxTooOld;
        }
        if (record.retransmissions >= m_maxRetries) {
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived"
                               << ", beyond max retry times, ssrc=" << m_ssrc << ", seq=" << seq
                               << ", cacheTimeInMs=" << ageMs << ", rtxTimes=" << record.retransmissions);
            return kRtxRetriesExhausted;
        }
        if (const uint32_t sinceCopyMs = nowMs - record.lastCopyMs;
            record.copiesSent != 0 && sinceCopyMs < CopySpacingMs()) {
            if (sinceCopyMs < kRepeatedNackMs)
                return std::nullopt;
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived"
                               << ", IsSentInRTT ssrc=" << m_ssrc << ", seq=" << seq << ", m_rtt=" << m_rttMs);
            return kRtxSentInRtt;
        }

        ++served;
        if (record.retransmissions == 0)
            record.firstRtxMs = nowMs;
        record.lastRtxMs = nowMs;
        ++record.retransmissions;

        const uint64_t cost = CopyCost(record);
        uint64_t copies = std::min(static_cast<uint16_t>(m_extraCopies + record.retransmissions), m_maxRetriesPerNack);
        if (copies * cost > budgetBytes) {
            const uint64_t affordable = budgetBytes / cost;
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived, tokensInByte is not enough,ssrc = "
                               << m_ssrc << ", seq = " << seq << ", reqRtx = " << copies
                               << ", availableRtx = " << affordable);
            copies = affordable;
        }
        for (uint64_t copy = 0; copy < copies; ++copy) {
            m_sendCallback(record.packet);
            record.lastCopyMs = nowMs;
            ++record.copiesSent;
            RTX_LOG(Debug, "RtpPacketHistory::FeedbackReceived"
                               << ", send RTX packet"
                               << ", ssrc = " << m_ssrc << ", seq = " << seq);
            if (m_reportCallback(record.size, nowMs) == kReportDue)
                report = kReportDue;
        }
        budgetBytes -= static_cast<uint32_t>(copies * cost);
        return copies > 0 ? kRtxSent : kRtxNoBudget;
    }

    uint32_t m_ssrc = 0;
    uint32_t m_maxCacheTimeMs = kDefaultMaxCacheTimeMs;
    uint32_t m_capacity = kDefaultCapacity;
    uint32_t m_rtxPolicy = 0;
    uint32_t m_longDelayGuardMs = kDefaultLongDelayGuardMs;
    rova::CRingBuffer<Record> m_records; ///< The front is the oldest number.
    uint32_t m_rttMs = 0;
    uint16_t m_extraCopies = 0;
    uint16_t m_maxRetries = kDefaultMaxRetries;
    uint16_t m_maxRetriesPerNack = kDefaultMaxRetriesPerNack;
    uint32_t m_idleTimeoutMs = kDefaultIdleTimeoutMs;
    ReportCallback m_reportCallback;
    SendCallback m_sendCallback;
    uint32_t m_rtxOverheadBytes = kDefaultRtxOverheadBytes;
};

} // namespace rtx
