/*
 * Feeds network metrics with explicit millisecond ticks into the session's metrics and checks the
 * summaries that come out. Records gather in the second they arrive in, and a query shows the
 * second before, so a test has to send a record in a later second before it can see the earlier
 * one. The fixture joins the metrics to a real context and bandwidth object, and to an RTCP
 * handler only where the full statistics need one. Further tests cover the tracing of SRTP
 * failures by call and by timer, and the last runs writers and readers on several threads.
 */
#include "context/session_context.h"
#include "recovery/fec_encoder_manager.h"
#include "rtcp/fake_rtcp_session.h"
#include "security/srtp_statistics.h"
#include "send/token_bucket.h"
#include "session/session_bandwidth.h"
#include "session/session_metrics.h"
#include "session/test_session_key.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qrtp::test {
namespace {

// Builds a record in wire units. The rate is in bytes per second and the times are in tenths of a
// millisecond, so a rate of 3000 is reported as 24000 bit/s and a delay of 200 as 20 ms.
qqos::NetworkMetricsRecord Metrics(uint32_t rate, uint32_t qdelayTenths, float loss, float extra = 0,
                                   uint32_t rttTenths = 0)
{
    return {rate, qdelayTenths, loss, extra, rttTenths};
}

// Owns the parts around one CSessionMetrics. `m_view` has an in-class initializer, so it is
// already there when the constructor body makes the handler.
class SessionMetricsTest : public CVirtualClockTest {
protected:
    explicit SessionMetricsTest(bool withRtcp = false)
    {
        m_context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_VIDEO, 7);
        if (withRtcp)
            m_handler = std::make_shared<CRTCPHandler>(m_view);
        m_bandwidth = std::make_unique<CSessionBandwidth>(test::TestSessionKey(), m_context, nullptr, nullptr,
                                                          CSessionBandwidth::Hooks{});
        // The hook reads `m_running` on each call, so a test can stop and restart the session by
        // setting the flag.
        m_metrics = std::make_unique<CSessionMetrics>(test::TestSessionKey(), m_context, m_handler, *m_bandwidth,
                                                      CSessionMetrics::Hooks{[this] { return m_running.load(); }});
    }
    ~SessionMetricsTest() override
    {
        // The metrics go first because they were built on the handler and the bandwidth object;
        // only then is the handler stopped.
        m_metrics.reset();
        if (m_handler)
            m_handler->Stop();
    }

    std::shared_ptr<CFakeSessionView> m_view = std::make_shared<CFakeSessionView>();
    std::shared_ptr<CRTPSessionContext> m_context;
    std::shared_ptr<CRTCPHandler> m_handler;
    std::atomic<bool> m_running{true};
    std::unique_ptr<CSessionBandwidth> m_bandwidth;
    std::unique_ptr<CSessionMetrics> m_metrics;
};

TEST_F(SessionMetricsTest, KeepsTheWorstOfEachSecondForTheNext)
{
    // Second 10: the least rate, the longest delay and the highest ratios; second 11 shows them.
    m_metrics->OnRecvNetworkMetrics(Metrics(5000, 200, 0.1F, 0.2F), 10100);
    // Each field is kept on its own: the summary takes the rate and loss from this record, but the
    // delay and extra metric from the one before.
    m_metrics->OnRecvNetworkMetrics(Metrics(3000, 100, 0.3F, 0.1F), 10500);
    m_metrics->OnSendNetworkMetrics(Metrics(8000, 50, 0.05F, 0, 900), 10200);
    // Of the two send records, this one supplies the delay (400, so 40 ms) and the round trip
    // (1500, so 150 ms), while the lower rate and higher loss come from the other.
    m_metrics->OnSendNetworkMetrics(Metrics(9000, 400, 0.02F, 0, 1500), 10900);
    // The records of second 11 close second 10. Their own values stay hidden until a later second
    // begins.
    m_metrics->OnRecvNetworkMetrics(Metrics(7000, 10, 0.0F), 11200);
    m_metrics->OnSendNetworkMetrics(Metrics(7000, 10, 0.0F), 11300);

    SendMetricsSummary send;
    RecvMetricsSummary recv;
    ASSERT_EQ(m_metrics->GetNetworkMetrics(send, recv, 11400), QRTP_ERR_NOERR);
    EXPECT_EQ(recv.rateBps, 24000U);
    EXPECT_EQ(recv.delayMs, 20U);
    EXPECT_FLOAT_EQ(recv.lossRatio, 0.3F);
    EXPECT_FLOAT_EQ(recv.extraMetric, 0.2F);
    EXPECT_EQ(send.rateBps, 64000U);
    EXPECT_EQ(send.rttMs, 150U);
    // The send delay is the smaller of queuing delay and round trip, here 40 against 150 ms.
    EXPECT_EQ(send.delayMs, 40U) << "the queuing delay, below the round trip";
    EXPECT_FLOAT_EQ(send.lossRatio, 0.05F);
    // Without FEC feedback nothing bounds the loss.
    EXPECT_FLOAT_EQ(send.effectiveLossRatio, 0.05F);

    TimeSyncInfo sync;
    ASSERT_TRUE(m_metrics->GetTimeSyncInfo(sync, 11400));
    EXPECT_FLOAT_EQ(sync.sendLossRatio, 0.05F);
    EXPECT_FLOAT_EQ(sync.recvLossRatio, 0.3F);
    EXPECT_EQ(sync.rttMs, 150U);
    EXPECT_EQ(sync.tick, 11400U);
}

TEST_F(SessionMetricsTest, RefusesMetricsOlderThanThreeSeconds)
{
    SendMetricsSummary send;
    RecvMetricsSummary recv;
    EXPECT_EQ(m_metrics->GetNetworkMetrics(send, recv, 10000), QRTP_ERR_FAILED) << "none yet";
    m_metrics->OnRecvNetworkMetrics(Metrics(5000, 200, 0.1F), 10100);
    m_metrics->OnSendNetworkMetrics(Metrics(5000, 200, 0.1F), 10100);
    EXPECT_EQ(m_metrics->GetNetworkMetrics(send, recv, 13000), QRTP_ERR_NOERR);
    // The records came at 10100, so they are only 2901 ms old here. The age counts from the start
    // of their second: 13000 is exactly 3000 ms after 10000 and passes, 13001 does not.
    EXPECT_EQ(m_metrics->GetNetworkMetrics(send, recv, 13001), QRTP_ERR_FAILED);
    TimeSyncInfo sync;
    EXPECT_FALSE(m_metrics->GetTimeSyncInfo(sync, 13001));

    // A block that went stale starts empty: the old second is not shown as the last one.
    m_metrics->OnRecvNetworkMetrics(Metrics(9000, 0, 0.5F), 20100);
    m_metrics->OnSendNetworkMetrics(Metrics(9000, 0, 0.5F), 20100);
    ASSERT_EQ(m_metrics->GetNetworkMetrics(send, recv, 20200), QRTP_ERR_NOERR);
    // The 9000 and 0.5 just recorded belong to the second still running, and the one before it is
    // empty, so the query succeeds with zeros.
    EXPECT_EQ(recv.rateBps, 0U);
    EXPECT_FLOAT_EQ(recv.lossRatio, 0.0F);
}

TEST_F(SessionMetricsTest, FecFeedbackBoundsTheLossWhileItIsRecent)
{
    auto fec = std::make_shared<CRovaEncoderManager>(m_context, FECInfo{}, 90000,
                                                     [](RTPPacketPtr&, CRTPPacketMetaInfo&) { return 0; });
    // The encoder must be in the outbound configuration, as feedback counts only when it carries
    // that encoder's FEC SSRC.
    m_context->GetOutboundConfig().SetRovaEncoderManager(fec);
    rova::FecFeedbackReport report;
    report.rtpPkt = 100;
    // The loss is a fraction of 255, and 51 / 255 is 0.2.
    report.afterLoss = 51; // 0.2
    // A report of another stream is not this encoder's.
    m_metrics->OnRecvFecFeedback(fec->GetFecSSRC() + 1, report, 10050);
    m_metrics->OnSendNetworkMetrics(Metrics(8000, 50, 0.3F), 10100);
    m_metrics->OnSendNetworkMetrics(Metrics(8000, 50, 0.3F), 11100);
    m_metrics->OnRecvNetworkMetrics(Metrics(8000, 50, 0.3F), 11100);
    SendMetricsSummary send;
    RecvMetricsSummary recv;
    ASSERT_EQ(m_metrics->GetNetworkMetrics(send, recv, 11200), QRTP_ERR_NOERR);
    EXPECT_FLOAT_EQ(send.effectiveLossRatio, 0.3F);

    // Falls in second 11, whose loss is 0.3. Once the records at 12100 close that second, the
    // effective loss is the smaller value, 0.2.
    m_metrics->OnRecvFecFeedback(fec->GetFecSSRC(), report, 11150);
    m_metrics->OnSendNetworkMetrics(Metrics(8000, 50, 0.3F), 12100);
    m_metrics->OnRecvNetworkMetrics(Metrics(8000, 50, 0.3F), 12100);
    ASSERT_EQ(m_metrics->GetNetworkMetrics(send, recv, 12200), QRTP_ERR_NOERR);
    EXPECT_FLOAT_EQ(send.effectiveLossRatio, 0.2F);

    // More than three seconds after the feedback, the loss is no longer bounded.
    m_metrics->OnSendNetworkMetrics(Metrics(8000, 50, 0.3F), 14200);
    // The record at 14200 came 3050 ms after the feedback at 11150, just past the limit. This one
    // closes second 14, so that the unbounded 0.3 can be read.
    m_metrics->OnSendNetworkMetrics(Metrics(8000, 50, 0.3F), 15100);
    m_metrics->OnRecvNetworkMetrics(Metrics(8000, 50, 0.3F), 15100);
    ASSERT_EQ(m_metrics->GetNetworkMetrics(send, recv, 15200), QRTP_ERR_NOERR);
    EXPECT_FLOAT_EQ(send.effectiveLossRatio, 0.3F);
}

TEST_F(SessionMetricsTest, TracesSrtpFailuresOnlyWhenThereAreNewOnes)
{
    const CTraceCapture capture;
    m_metrics->DumpSrtpStatistics();
    EXPECT_FALSE(capture.Contains("DumpSrtpStatistics"));
    const auto& statistics = m_context->GetCryptoSuite().GetStatistics();
    statistics->Count(SECURITY_PACKET_RTP, SRTPFailureReason::Replay);
    statistics->Count(SECURITY_PACKET_RTCP, SRTPFailureReason::Authentication);
    m_metrics->DumpSrtpStatistics();
    // The first dump has already reported both failures, so this one must add no line.
    m_metrics->DumpSrtpStatistics();
    const auto lines = capture.Texts("DumpSrtpStatistics: ");
    ASSERT_EQ(lines.size(), 1U);
    // The two failures differ in both packet kind and reason, so a mix-up of either would put a 1
    // in the wrong field.
    EXPECT_NE(lines[0].find("rtpAuthFail=0, rtcpAuthFail=1, rtpCipherFail=0, rtcpCipherFail=0, rtpReplay=1, "
                            "rtcpReplay=0, rtpUnknownFail=0, rtcpUnknownFail=0"),
              std::string::npos)
        << lines[0];
}

TEST_F(SessionMetricsTest, TheTimerDumpsEverySecondOnTheRtcpThread)
{
    const CTraceCapture capture;
    // Lives for the whole test so that the timer has the RTCP thread to run on; the timer is
    // stopped before this goes out of scope.
    const CRTCPThreadUser user;
    m_metrics->StartTimer();
    m_context->GetCryptoSuite().GetStatistics()->Count(SECURITY_PACKET_RTP, SRTPFailureReason::Cipher);
    // Long enough for the tick at one second but not for a second one.
    AdvanceMs(1100);
    EXPECT_EQ(capture.Count("DumpSrtpStatistics: "), 1U);
    m_metrics->StopTimer();
    // A fresh failure gives a timer that is still running something to trace. Without it, the
    // unchanged count after two more seconds would prove nothing.
    m_context->GetCryptoSuite().GetStatistics()->Count(SECURITY_PACKET_RTP, SRTPFailureReason::Cipher);
    AdvanceMs(2000);
    EXPECT_EQ(capture.Count("DumpSrtpStatistics: "), 1U);
}

TEST_F(SessionMetricsTest, StatisticsNeedARunningSessionWithRtcp)
{
    RTPSessionStats stats;
    m_running = false;
    // The running state is checked before the handler: this fixture has no handler either, yet a
    // stopped session answers with the wrong state.
    EXPECT_EQ(m_metrics->GetSessionStatsImp(stats), QRTP_ERR_WRONG_STATE);
    m_running = true;
    EXPECT_EQ(m_metrics->GetSessionStatsImp(stats), QRTP_ERR_NO_OBJECT);
}

// The same fixture with an RTCP handler over the fake view, without which GetSessionStatsImp gives
// no statistics.
class SessionMetricsWithRtcpTest : public SessionMetricsTest {
protected:
    SessionMetricsWithRtcpTest() : SessionMetricsTest(true) {}
};

TEST_F(SessionMetricsWithRtcpTest, StatisticsCarryTheSessionsOwnFields)
{
    m_context->GetOutboundConfig().SetMinSessionBandwidth(10000);
    m_bandwidth->ResetBandwidth(100000);
    m_metrics->OnSendNetworkMetrics(Metrics(8000, 300, 0.25F, 0, 200), NowMs());
    m_metrics->OnRecvNetworkMetrics(Metrics(6000, 500, 0.125F, 0.5F), NowMs());
    // A full second puts the next records in the following second wherever the clock stood, and so
    // closes the one with the values checked below.
    AdvanceMs(1000);
    // Raises the bandwidth only in the new second, so the minimum of the last one stays 100000
    // bytes per second, reported as 800000 bit/s.
    m_bandwidth->ResetBandwidth(200000);
    m_metrics->OnSendNetworkMetrics(Metrics(9000, 0, 0.0F), NowMs());
    m_metrics->OnRecvNetworkMetrics(Metrics(9000, 0, 0.0F), NowMs());

    RTPSessionStats stats;
    ASSERT_EQ(m_metrics->GetSessionStatsImp(stats), QRTP_ERR_NOERR);
    EXPECT_EQ(stats.send.networkBitRate, 64000U);
    // The round trip of 200 tenths is 20 ms and the queuing delay of 300 is 30 ms; the smaller is
    // shown.
    EXPECT_EQ(stats.send.networkDelayMs, 20U) << "the round trip, below the queuing delay";
    EXPECT_EQ(stats.send.networkRttMs, 20U);
    EXPECT_FLOAT_EQ(stats.send.networkLossRatio, 0.25F);
    EXPECT_FLOAT_EQ(stats.send.effectiveLossRatio, 0.25F);
    EXPECT_EQ(stats.recv.networkBitRate, 48000U);
    EXPECT_EQ(stats.recv.networkDelayMs, 50U) << "no RTCP round trip is known";
    EXPECT_FLOAT_EQ(stats.recv.networkLossRatio, 0.125F);
    EXPECT_FLOAT_EQ(stats.recv.networkExtraMetric, 0.5F);
    EXPECT_EQ(stats.send.minSessionBitRate, 80000U);
    EXPECT_EQ(stats.send.minEvaluatedBitRate, 800000U);
    EXPECT_FLOAT_EQ(stats.send.minAllocationRatio, 1.0F);
    EXPECT_FALSE(stats.send.fecSendEnabled);
    EXPECT_FALSE(stats.recv.rtxRecvEnabled);
    EXPECT_EQ(stats.recv.lastRtxDelayMs, 0U);

    // Read more than three seconds after the last metrics, both directions are empty.
    AdvanceMs(3001);
    // A new structure, so that the zeros below cannot be confused with values from the first read.
    // Stale metrics do not fail this call, unlike GetNetworkMetrics; they only leave the network
    // fields empty.
    RTPSessionStats later;
    ASSERT_EQ(m_metrics->GetSessionStatsImp(later), QRTP_ERR_NOERR);
    EXPECT_EQ(later.send.networkBitRate, 0U);
    EXPECT_FLOAT_EQ(later.send.networkLossRatio, 0.0F);
    EXPECT_FLOAT_EQ(later.send.effectiveLossRatio, 0.0F);
    EXPECT_FLOAT_EQ(later.recv.networkLossRatio, 0.0F);
}

} // namespace
} // namespace qrtp::test

namespace qrtp::test {
namespace {

/// Decisions and metrics come on the "rtcp" thread and the receive thread while the engine reads and sets.
TEST(SessionPartsThreadsTest, DecisionsMetricsAndReadsRunTogether)
{
    const auto context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_VIDEO, 7);
    // Declared before the metrics that use it, so it is destroyed after them.
    CSessionBandwidth bandwidth(test::TestSessionKey(), context, nullptr, nullptr, {});
    CSessionMetrics metrics(test::TestSessionKey(), context, nullptr, bandwidth, {});
    // Stored before the threads start, so that the first rounds already have a bucket to draw
    // from.
    bandwidth.StoreTokenBucket(std::make_shared<CTokenBucket>(100000));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            bandwidth.OnNetworkControlledInformation(i % 2 != 0 ? qqos::BANDWIDTH_DOWN : qqos::BANDWIDTH_UP, {},
                                                     100000 + i % 1000, 200000, false, 0, false);
            // The tick moves 1 ms per pass, so every 1000 passes begin a new second while the main
            // thread is reading.
            metrics.OnSendNetworkMetrics(Metrics(8000 + i % 100, 50, 0.1F), 10000 + i);
        }
    });
    threads.emplace_back([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            bandwidth.OnAllocatedBandwidth(50000 + i % 1000);
            metrics.OnRecvNetworkMetrics(Metrics(6000, 40, 0.2F), 10000 + i);
        }
    });
    for (int round = 0; round < 2000; ++round) {
        bandwidth.SetInitialBandwidthImpl(300000);
        bandwidth.ConsumeSessionTokens(100);
        bandwidth.QuerySessionTokens();
        SendMetricsSummary send;
        RecvMetricsSummary recv;
        // The result is ignored: the reader's tick runs apart from the writers' ticks, so whether
        // the metrics are fresh depends on scheduling.
        metrics.GetNetworkMetrics(send, recv, 10000 + round);
        const CSessionBandwidth::Summary summary = bandwidth.GetSummary();
        // The one value that holds under any interleaving: an allocation ratio never exceeds 1.
        EXPECT_LE(summary.lastSecondMinRatio, 1.0F);
        // Swaps the bucket in rounds 0, 500, 1000 and 1500 while the other threads keep delivering
        // decisions and allocations.
        if (round % 500 == 0)
            bandwidth.StoreTokenBucket(std::make_shared<CTokenBucket>(100000));
    }
    // The loops end only on this flag, so it must be set before the joins, and the joins must
    // finish before the shared objects are destroyed.
    stop = true;
    for (auto& thread : threads)
        thread.join();
}

} // namespace
} // namespace qrtp::test
