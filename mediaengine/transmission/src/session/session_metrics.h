#pragma once

#include "base/object_key.h"
#include "base/rtcp_scheduler.h"
#include "qos/network_metrics_record.h"
#include "qrtp/media_data.h"
#include "qrtp/result.h"
#include "qrtp/statistics.h"
#include "resilience/feedback.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qrtp {

class CRTCPHandler;
class CRTPSessionContext;
class CSessionBandwidth;

/// The worst of the last complete second of what the peer reports about this side's sending. Rates in bits per
/// second, times in ms.
struct SendMetricsSummary {
    uint32_t rateBps = 0;
    /// The smaller of the queuing delay and the round trip.
    uint32_t delayMs = 0;
    float lossRatio = 0;
    /// The loss ratio, at most what FEC left.
    float effectiveLossRatio = 0;
    uint32_t rttMs = 0;
};

/// The same of what this side measures of its receiving.
struct RecvMetricsSummary {
    uint32_t rateBps = 0;
    uint32_t delayMs = 0;
    float lossRatio = 0;
    float extraMetric = 0;
};

/// A session's own statistics beside its RTCP handler's: a one-second timer on the "rtcp" thread that traces new
/// SRTP failures, the per-second summaries of the network metrics that feedback brings, and the session statistics
/// record that the engine reads. A summary older than kMetricsLifetimeMs counts as none.
///
/// Thread-safe. Metrics come on the "rtcp" thread and the engine's receive threads, queries on the engine's threads.
/// One mutex guards both metric blocks, so that a reader sees each whole; nothing is called under it.
class CSessionMetrics : public CPartKey {
public:
    struct Hooks {
        /// Whether the session runs; the statistics are refused otherwise.
        std::function<bool()> isRunning;
    };

    static constexpr uint32_t kMetricsLifetimeMs = 3000;
    static constexpr uint32_t kStatisticsPeriodUs = 1000000;
    static constexpr uint32_t kNoMinimum = 0xFFFFFFFF;

    /// `rtcpHandler` is null in a session without RTCP. The bandwidth state must outlive this.
    CSessionMetrics(const CPartKey& owner, std::shared_ptr<CRTPSessionContext> context,
                    std::shared_ptr<CRTCPHandler> rtcpHandler, const CSessionBandwidth& bandwidth, Hooks hooks);
    ~CSessionMetrics();

    CSessionMetrics(const CSessionMetrics&) = delete;
    CSessionMetrics& operator=(const CSessionMetrics&) = delete;

    /// The statistics timer; it needs a user of the "rtcp" thread. Start posts; Stop waits for a tick under way.
    void StartTimer();
    /// The stop's result: 0, or why the "rtcp" thread could not be asked.
    Result StopTimer();
    /// Traces the SRTP failure counters when their sum has changed since the last time.
    void DumpSrtpStatistics();

    // IRTCPHandlerSink.
    void OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs);
    void OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t nowMs);
    /// The peer's report on this side's FEC: what FEC left of the loss, when the FEC encoder takes the report.
    void OnRecvFecFeedback(uint32_t ssrc, const rova::FecFeedbackReport& report, uint32_t nowMs);

    /// QRTP_ERR_FAILED when either summary is older than kMetricsLifetimeMs at `nowMs`.
    Result GetNetworkMetrics(SendMetricsSummary& send, RecvMetricsSummary& recv, uint32_t nowMs) const;
    /// IChannelSession: the loss ratios and round trip of the last second; false when they are too old. The
    /// retransmission flag is left to the caller.
    bool GetTimeSyncInfo(TimeSyncInfo& info, uint32_t nowMs) const;
    /// The receive loss ratio of the last second; false while there is none that is recent.
    bool GetRecvLossRatio(float& ratio) const;

    /// IRTCPStatistic::GetSessionStats: QRTP_ERR_WRONG_STATE while the session does not run, QRTP_ERR_NO_OBJECT
    /// without RTCP, else the RTCP handler's statistics with the session's own added.
    Result GetSessionStatsImp(RTPSessionStats& stats);
    /// From the request to the arrival of the last retransmission; 0 without a retransmission receiver.
    uint32_t GetLastRtxDelay() const;
    /// NACK collections and lone losses left out, of the retransmission receiver; 0 without one.
    void GetRtxReceiveCounters(uint32_t& nackCollections, uint32_t& ignoredSingleLosses) const;

private:
    /// One second of metrics: the least rate and the worst of the rest. Times in ms.
    struct Part {
        uint32_t minRate = 0;
        uint32_t maxDelayMs = 0;
        float maxLossRatio = 0;
        /// The receive block's extra metric; the send block's residual loss.
        float fourth = 0;
        /// The send block only.
        uint32_t maxRttMs = 0;
    };
    struct Block {
        Part last;
        /// The second of `current`, as ms / 1000; 0 while empty.
        uint32_t currentSecond = 0;
        Part current;
    };

    class CRTPStatisticsCountor final : public CRTCPScheduler {
    public:
        explicit CRTPStatisticsCountor(CSessionMetrics& metrics)
            : CRTCPScheduler(kStatisticsPeriodUs), m_metrics(metrics)
        {}
        ~CRTPStatisticsCountor() override { Stop(false); }
        void OnTimer(CCmTimerWrapperID* timer) override;

    private:
        CSessionMetrics& m_metrics;
    };

    /// Under m_metricsMutex.
    void ClearStaleLocked(Block& block, bool sendBlock, uint32_t nowMs) const;
    static void RollLocked(Block& block, bool sendBlock, uint32_t nowMs);
    void FillSendFields(RTPSessionSendStats& send, const Part& last) const;
    void FillRecvFields(RTPSessionRecvStats& recv, const Part& last) const;
    void FillBandwidthFields(RTPSessionSendStats& send) const;
    void FillResilienceFields(RTPSessionStats& stats) const;
    void TraceStatistics(const RTPSessionStats& stats) const;
    static bool IsStale(const Block& block, uint32_t nowMs);

    const std::shared_ptr<CRTPSessionContext> m_context;
    const std::shared_ptr<CRTCPHandler> m_rtcpHandler;
    const CSessionBandwidth& m_bandwidth;
    const Hooks m_hooks;

    mutable std::mutex m_metricsMutex;
    Block m_recv;                 ///< Guarded by m_metricsMutex.
    Block m_send;                 ///< Guarded by m_metricsMutex.
    uint32_t m_fecFeedbackMs = 0; ///< Guarded by m_metricsMutex; 0 before the first FEC feedback.

    /// The "rtcp" thread's.
    uint32_t m_lastSrtpFailureSum = 0;
    CRTPStatisticsCountor m_countor{*this};
};

} // namespace qrtp
