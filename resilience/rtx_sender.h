#pragma once

#include "resilience/log.h"
#include "resilience/rtp_packet_history.h"
#include "resilience/rtx_sender_reporter.h"
#include "resilience/trend_estimator.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace rtx {

/// The sending side of retransmission: one packet history per SSRC, a reporter of what is sent, and a round-trip
/// estimate that spaces the copies of one packet. It answers NACKs and spends probing budgets through the histories;
/// each copy goes to the send callback, which wraps the kept original as a retransmission packet.
///
/// Histories appear with the first packet of their SSRC and go when their newest packet is older than their idle
/// timeout (2000 ms), found at most every 3000 ms. Times are millisecond ticks passed in; byte counts are of the
/// original packet. Not thread-safe: the owner serialises every call.
template <class Packet>
class RovaRtxSender : public rova::CLogPrefix {
public:
    using History = RtpPacketHistory<Packet>;
    using PacketPtr = typename History::PacketPtr;
    /// Sends one retransmission of `packet`. Called inside FeedbackReceived and GenerateRtxForProbing.
    using SendCallback = std::function<void(void* instance, Packet& packet)>;

    static constexpr uint32_t kCapacity = 3000;
    static constexpr uint32_t kReportIntervalMs = 1000;
    static constexpr uint32_t kSweepIntervalMs = 3000;
    static constexpr uint32_t kMinRttMs = 20;
    static constexpr uint32_t kMaxRttMs = 1000;

    /// Results of CacheOrigPacket besides kReportNotDue and kReportDue.
    static constexpr int32_t kCacheRefused = kPacketRefused;
    static constexpr int32_t kCacheNullPacket = 3;

    RovaRtxSender(void* instance, SendCallback sendCallback, uint32_t maxPktCacheTimeMs, uint32_t rtxPolicy)
        : m_instance(instance),
          m_sendCallback(std::move(sendCallback)),
          m_maxPktCacheTimeMs(maxPktCacheTimeMs),
          m_rtxPolicy(rtxPolicy)
    {
        m_rttEstimator.SetBounds(kMinRttMs, kMaxRttMs);
        RTX_LOG(Info, "RovaRtxSender::RovaRtxSender, instance="
                          << instance << ", maxPktCacheTimeMs=" << maxPktCacheTimeMs
                          << ", maxCapacityInPkts=" << kCapacity << ", eRovaRtxPolicy=" << rtxPolicy);
    }

    ~RovaRtxSender() override { ClearAllHistories(); }

    RovaRtxSender(const RovaRtxSender&) = delete;
    RovaRtxSender& operator=(const RovaRtxSender&) = delete;

    /// Keeps a sent packet for `ssrc` and counts it. The packet is shared, not copied: whoever changes its bytes
    /// afterwards must hand over a copy. `kind` is an RtxPacketKind; a retransmission is neither kept nor counted.
    /// Gives kReportNotDue or kReportDue, kCacheRefused when the history refused it, kCacheNullPacket for none.
    int32_t CacheOrigPacket(uint32_t ssrc, uint16_t seq, PacketPtr packet, uint32_t bytes, uint32_t nowMs, uint32_t tag,
                            uint32_t kind)
    {
        if (kind == kRtxPacket)
            return kReportNotDue;
        if (!packet)
            return kCacheNullPacket;
        RemoveIdleHistories(nowMs);
        History& history = GetOrCreateHistory(ssrc);
        RTX_LOG(Debug, "RovaRtxSender::CacheOrigPacket"
                           << ", ssrc = " << ssrc << ", seq = " << seq);
        if (history.PutRtpPacket(seq, std::move(packet), bytes, nowMs, tag) == kPacketRefused)
            return kCacheRefused;
        return ReportSentPacket(bytes, kind, nowMs);
    }

    /// Whether the history of `ssrc` would refuse a packet now; false for an SSRC without one.
    bool IsLongDelayFull(uint32_t ssrc, uint32_t nowMs) const
    {
        const auto found = m_histories.find(ssrc);
        return found != m_histories.end() && found->second->IsLongDelayFull(nowMs);
    }

    /// Answers a NACK for `ssrc` (see RtpPacketHistory::FeedbackReceived). An SSRC without a history gets
    /// kRtxOutOfRange for every number and leaves nothing behind.
    ReportResult FeedbackReceived(uint32_t ssrc, std::span<const uint16_t> seqs, uint32_t nowMs, uint32_t& budgetBytes,
                                  std::vector<uint32_t>& results)
    {
        if (!m_sendCallback) {
            RTX_LOG(Debug, "RovaRtxSender::FeedbackReceived, m_sendRtxCb is NULL!");
            results.assign(seqs.size(), kRtxNoSender);
            return kReportNotDue;
        }
        const auto found = m_histories.find(ssrc);
        if (found == m_histories.end()) {
            results.assign(seqs.size(), kRtxOutOfRange);
            return kReportNotDue;
        }
        uint32_t missed = 0;
        return found->second->FeedbackReceived(seqs, nowMs, missed, budgetBytes, results);
    }

    /// Spends `budgetBytes` on copies of packets younger than `maxAgeMs`, pass after pass over the histories, so
    /// that one packet may go out several times.
    void GenerateRtxForProbing(uint32_t nowMs, uint32_t& budgetBytes, uint32_t maxAgeMs)
    {
        if (!m_sendCallback)
            return;
        const uint32_t startBytes = budgetBytes;
        for (uint32_t passStart = 0; budgetBytes != 0 && budgetBytes != passStart;) {
            passStart = budgetBytes;
            for (auto& [ssrc, history] : m_histories) {
                history->GenerateRtxForProbing(nowMs, budgetBytes, maxAgeMs);
                if (budgetBytes == 0)
                    break;
            }
        }
        if (startBytes == 0 || budgetBytes == startBytes)
            RTX_LOG(Debug,
                    "RovaRtxSender::GenerateRtxForProbing, no packets for probing, tokensInByte = " << budgetBytes);
    }

    /// A sample of 0 is ignored. The histories get the estimate, 20 to 1000 ms.
    void UpdateRTT(uint32_t rttMs, uint32_t nowMs)
    {
        if (rttMs == 0)
            return;
        m_rttEstimator.Update(rttMs, nowMs);
        m_rttMs = m_rttEstimator.CalculateEstimated(nowMs);
        ForEachHistory([&](History& history) { history.SetRtt(m_rttMs); });
        RTX_LOG(Debug, "RovaRtxSender::UpdateRTT, m_rtt=" << m_rttMs << ", rtt=" << rttMs);
    }

    void SetMaxPktCacheTimeMs(uint32_t ms)
    {
        if (ms == m_maxPktCacheTimeMs)
            return;
        RTX_LOG(Info, "RovaRtxSender::SetMaxPktCacheTimeMs, maxPktCacheTimeMs=" << ms);
        m_maxPktCacheTimeMs = ms;
        ForEachHistory([&](History& history) { history.SetMaxCacheTimeMs(ms); });
    }

    void SetRovaRtxPolicy(uint32_t policy)
    {
        if (policy == m_rtxPolicy)
            return;
        RTX_LOG(Info, "RovaRtxSender::SetRovaRtxPolicy, m_eRovaRtxPolicy=" << policy);
        m_rtxPolicy = policy;
        ForEachHistory([&](History& history) { history.SetRtxPolicy(policy); });
    }

    void SetMaxRetry(uint16_t retries)
    {
        if (retries == m_maxRetries)
            return;
        RTX_LOG(Info, "RovaRtxSender::SetMaxRetry, m_maxRetry=" << retries);
        m_maxRetries = retries;
        ForEachHistory([&](History& history) { history.SetMaxRetries(retries); });
    }

    void SetMaxRetryPerNACK(uint16_t copies)
    {
        if (copies == m_maxRetriesPerNack)
            return;
        RTX_LOG(Info, "RovaRtxSender::SetMaxRetryPerNACK, m_maxRetryPerNACK=" << copies);
        m_maxRetriesPerNack = copies;
        ForEachHistory([&](History& history) { history.SetMaxRetriesPerNack(copies); });
    }

    void SetExtraCopies(uint16_t copies)
    {
        m_extraCopies = copies;
        ForEachHistory([&](History& history) { history.SetExtraCopies(copies); });
    }

    void SetLongDelayGuardMs(uint32_t ms)
    {
        m_longDelayGuardMs = ms;
        ForEachHistory([&](History& history) { history.SetLongDelayGuardMs(ms); });
    }

    /// Empties the history of `ssrc`, if it has one.
    void ClearHistory(uint32_t ssrc)
    {
        if (const auto found = m_histories.find(ssrc); found != m_histories.end())
            found->second->Clear();
    }

    /// Empties every history; they stay.
    void ClearAllHistories()
    {
        ForEachHistory([](History& history) { history.Clear(); });
    }

    void SetLogPrefix(const std::string& prefix) override
    {
        rova::CLogPrefix::SetLogPrefix(prefix);
        m_rttEstimator.SetLogPrefix(prefix);
        ForEachHistory([&](History& history) { history.SetLogPrefix(prefix); });
    }

    /// Null until the first packet was counted.
    IRovaRtxSenderReporter* GetReporter() const { return m_reporter.get(); }
    /// Counts a packet that did not pass CacheOrigPacket, such as an FEC packet.
    ReportResult ReportSentPacket(uint64_t bytes, uint32_t kind, uint32_t nowMs)
    {
        if (!m_reporter)
            m_reporter = CreateRovaRtxSenderReporter(kReportIntervalMs);
        if (kind == kRtxPacket)
            bytes += m_rtxOverheadBytes;
        return m_reporter->OnPacketSent(bytes, kind, nowMs);
    }

    uint32_t GetRTT() const { return m_rttMs; }
    uint32_t GetMaxPktCacheTimeMs() const { return m_maxPktCacheTimeMs; }
    size_t HistoryCount() const { return m_histories.size(); }

private:
    template <class Change>
    void ForEachHistory(Change change)
    {
        for (auto& [ssrc, history] : m_histories)
            change(*history);
    }

    History& GetOrCreateHistory(uint32_t ssrc)
    {
        auto& history = m_histories[ssrc];
        if (history)
            return *history;
        history = std::make_unique<History>();
        history->SetReportCallback([this](uint64_t bytes, uint32_t nowMs) { return OnRtxPacketSent(bytes, nowMs); });
        history->SetSendCallback([this](PacketPtr packet) { SendRtx(std::move(packet)); });
        history->SetLogPrefix(m_logPrefix);
        history->SetSSRC(ssrc);
        history->SetMaxCacheTimeMs(m_maxPktCacheTimeMs);
        history->SetCapacity(m_capacity);
        history->SetRtxPolicy(m_rtxPolicy);
        history->SetLongDelayGuardMs(m_longDelayGuardMs);
        history->SetMaxRetriesPerNack(m_maxRetriesPerNack);
        history->SetExtraCopies(m_extraCopies);
        history->SetMaxRetries(m_maxRetries);
        history->SetRtt(m_rttMs);
        history->SetRtxOverhead(m_rtxOverheadBytes);
        return *history;
    }

    void RemoveIdleHistories(uint32_t nowMs)
    {
        if (nowMs - m_lastSweepMs < kSweepIntervalMs)
            return;
        m_lastSweepMs = nowMs;
        std::erase_if(m_histories, [&](const auto& entry) {
            const History& history = *entry.second;
            return history.Empty() || nowMs - history.NewestCachedMs() >= history.GetIdleTimeoutMs();
        });
    }

    ReportResult OnRtxPacketSent(uint64_t bytes, uint32_t nowMs) { return ReportSentPacket(bytes, kRtxPacket, nowMs); }

    void SendRtx(PacketPtr packet)
    {
        if (packet)
            m_sendCallback(m_instance, *packet);
    }

    std::unique_ptr<IRovaRtxSenderReporter> m_reporter;
    uint32_t m_lastSweepMs = 0;
    void* m_instance;
    SendCallback m_sendCallback;
    uint32_t m_maxPktCacheTimeMs;
    uint32_t m_capacity = kCapacity;
    uint32_t m_rttMs = 0;
    uint16_t m_extraCopies = 0;
    uint16_t m_maxRetries = History::kDefaultMaxRetries;
    uint16_t m_maxRetriesPerNack = History::kDefaultMaxRetriesPerNack;
    uint32_t m_rtxPolicy;
    uint32_t m_longDelayGuardMs = History::kDefaultLongDelayGuardMs;
    CRovaLSMTrendEstimator m_rttEstimator;
    std::unordered_map<uint32_t, std::unique_ptr<History>> m_histories;
    uint32_t m_rtxOverheadBytes = History::kDefaultRtxOverheadBytes;
};

} // namespace rtx
