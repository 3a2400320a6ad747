/*
 * Tests how a session turns a total bandwidth into the share for media and what it tells the
 * engine about it. Most tests build one session without RTCP, feed it decisions of the bandwidth
 * controller, and read the result from three places: the summary, the statuses logged by the
 * observer, and the token bucket. The settings that shape the split, such as SRTP, FEC and the
 * limits, sit in the outbound configuration of the shared context and have to be set before the
 * decision they should affect. The last test uses two sessions with RTCP handlers to check the
 * sharing of a bucket.
 */
#include "context/bandwidth_shares.h"
#include "context/session_context.h"
#include "qrtp/rtp_packet.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "resilience/rtx_sender.h"
#include "rtcp/rtcp_handler.h"
#include "send/token_bucket.h"
#include "session/session_bandwidth.h"
#include "session/test_session_key.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qrtp::test {
namespace {

using namespace qqos;

// Keeps each status in order, so that tests can check how many were sent as well as the last one.
class CStatusLog final : public IRTPNetworkStatusObserver {
public:
    void OnBandwidthNotification(const NetworkStatus& status) override { statuses.push_back(status); }
    void OnReceiveBandwidthChanged(uint32_t bitsPerSecond) override { receiveBandwidth = bitsPerSecond; }

    std::vector<NetworkStatus> statuses;
    uint32_t receiveBandwidth = 0;
};

/// A session's bandwidth state without RTCP, on the virtual clock.
class SessionBandwidthTest : public CVirtualClockTest {
protected:
    // Builds a fresh context and bandwidth object and may be called again within a test. The
    // status log and the list of state changes are not cleared by it.
    void Make(QRTPSessionType type)
    {
        m_context = std::make_shared<CRTPSessionContext>(type, 7);
        CSessionBandwidth::Hooks hooks;
        hooks.onBandwidthStateChanged = [this](uint32_t state, uint32_t evaluated) {
            m_stateChanges.emplace_back(state, evaluated);
        };
        m_bandwidth = std::make_unique<CSessionBandwidth>(test::TestSessionKey(), m_context, nullptr, &m_log, hooks);
    }
    COutboundConfig& Outbound() { return m_context->GetOutboundConfig(); }
    uint32_t Allocated() const { return m_bandwidth->GetSummary().allocatedBandwidth; }
    // Needs at least one status in the log, since back() on an empty vector is undefined.
    uint32_t Reported() const { return m_log.statuses.back().bandwidth; }
    // Passes an empty QoS record, so these decisions carry no loss. Tests that need loss call the
    // method directly.
    void Decide(uint32_t state, uint32_t bandwidth, uint32_t targetRate = 0, bool hold = false)
    {
        m_bandwidth->OnNetworkControlledInformation(state, {}, bandwidth, targetRate, false, 0, hold);
    }
    // Replaces an encoder that was set earlier. The packet callback does nothing, as only the
    // share that FEC takes matters here.
    std::shared_ptr<CRovaEncoderManager> AddFecEncoder(rova::FecLevelType level)
    {
        auto manager = std::make_shared<CRovaEncoderManager>(m_context, FECInfo{}, 48000,
                                                             [](RTPPacketPtr&, CRTPPacketMetaInfo&) { return 0; });
        manager->UpdateFecLevelType(level);
        Outbound().SetRovaEncoderManager(manager);
        return manager;
    }

    std::shared_ptr<CRTPSessionContext> m_context;
    CStatusLog m_log;
    std::vector<std::pair<uint32_t, uint32_t>> m_stateChanges;
    // Declared last and so destroyed first: the log and the list that it reports to still exist at
    // that moment.
    std::unique_ptr<CSessionBandwidth> m_bandwidth;
};

TEST_F(SessionBandwidthTest, AudioDeductsPacketAndSrtpOverheads)
{
    // First 1600 goes, then 800 with SRTP or 1800 without it, the second part only with the switch
    // on. A part is taken only if more than that is left: 3400 - 1600 = 1800, which is not above
    // 1800 and stays. From 1601, 1 remains, and 800 no longer fits. From 1500 with SRTP, 1600 does
    // not fit but 800 does, which leaves 700.
    const struct {
        bool srtp;
        bool overheadSwitch;
        uint32_t bandwidth;
        uint32_t allocated;
    } cases[] = {
        {true, true, 20000, 17600},   {false, true, 20000, 16600}, {true, true, 1500, 700},   {false, true, 1500, 1500},
        {false, false, 20000, 18400}, {true, true, 1601, 1},       {false, true, 3400, 1800},
    };
    for (const auto& row : cases) {
        Make(QRTP_SESSION_AUDIO);
        Outbound().EnableSRTP(row.srtp);
        qqos::AdaptiveAudioBWConfig audio;
        audio.enabled = row.overheadSwitch;
        Outbound().SetAdaptiveAudioConfig(audio);
        m_bandwidth->ResetBandwidth(row.bandwidth);
        EXPECT_EQ(Allocated(), row.allocated) << row.srtp << " " << row.overheadSwitch << " " << row.bandwidth;
        // The evaluated figure stays the full total, before anything is deducted.
        EXPECT_EQ(m_bandwidth->GetSummary().evaluatedBandwidth, row.bandwidth);
    }
}

TEST_F(SessionBandwidthTest, VideoKeepsNineTenthsInSinglePrecision)
{
    Make(QRTP_SESSION_VIDEO);
    m_bandwidth->SetInitialBandwidthImpl(CSessionBandwidth::kConstructionBandwidth);
    EXPECT_EQ(Allocated(), 319999U);
    EXPECT_EQ(Outbound().GetInitialBandwidth(), CSessionBandwidth::kConstructionBandwidth);
    ASSERT_EQ(m_log.statuses.size(), 1U);
    EXPECT_EQ(m_log.statuses[0].state, BANDWIDTH_HOLD);
    EXPECT_EQ(m_log.statuses[0].bandwidth, 319999U);
    EXPECT_EQ(m_log.statuses[0].targetRate, 0U);
    ASSERT_EQ(m_stateChanges.size(), 1U);
    // The hook gets the full total, while the observer's status above carries the media share.
    EXPECT_EQ(m_stateChanges[0], std::make_pair(0U, CSessionBandwidth::kConstructionBandwidth));

    // 0.9F lies slightly below 0.9. The product, about 89999.998, rounds to 90000 in single
    // precision; the same factor multiplied in double precision and cut to an integer would give
    // 89999.
    m_bandwidth->ResetBandwidth(100000);
    EXPECT_EQ(Allocated(), 90000U);
}

TEST_F(SessionBandwidthTest, AudioFecTakesItsShareAndTheRequiredBandwidthAddsIt)
{
    Make(QRTP_SESSION_AUDIO);
    AddFecEncoder(rova::FEC_LEVEL_STATIC_AUDIO);
    // FEC takes 0.6 of 20000; 8000 less 1600 and 1800 of headers remain.
    EXPECT_EQ(CalcFecBandwidth(*m_context, 20000), 12000U);
    m_bandwidth->ResetBandwidth(20000);
    EXPECT_EQ(Allocated(), 4600U);
    // 10000 + 1600 + 1800 = 13400, and static audio FEC adds 1.5 times that.
    EXPECT_EQ(CalcFecAddition(*m_context, 13400), 20100U);
    // 13400 + 20100 = 33500. This fits the share above: 0.6 of 33500 is 20100, which leaves the
    // 13400 again.
    EXPECT_EQ(CalcRequiredBandwidth(*m_context, 10000), 33500U);
    EXPECT_EQ(CalcRtxBandwidth(*m_context, 20000), 0U);

    // Levels that follow the loss take nothing while there is none.
    AddFecEncoder(rova::FEC_LEVEL_HYBRID_AUDIO);
    EXPECT_EQ(CalcFecBandwidth(*m_context, 20000), 0U);
    // With no FEC to add, just the 10000 of media and the 3400 of headers remain.
    EXPECT_EQ(CalcRequiredBandwidth(*m_context, 10000), 13400U);
}

TEST_F(SessionBandwidthTest, VideoFecTakesItsMaximumRatioWithinTheBudget)
{
    Make(QRTP_SESSION_VIDEO);
    const auto fec = AddFecEncoder(rova::FEC_LEVEL_STATIC_VIDEO);
    // At most 20% of the total: 0.25 FEC bytes for each media byte. The ratio applied now is larger.
    fec->SetMaxFecOverheadRatio(0.2);
    // 0.5 is twice what the maximum allows, so a calculation from the current ratio would miss the
    // 20000 expected below.
    fec->OnMediaConfigChange({.fecToRtpRatio = 0.5}, NowMs());
    rova::FecConfig config;
    // The budget is in bits and the shares are in bytes: 800000 bits are 100000 bytes, far above
    // the share, so it does not limit anything yet.
    config.fecBudgetBps = 800000;
    fec->OnFecConfigChange(config, NowMs());
    EXPECT_EQ(CalcFecBandwidth(*m_context, 100000), 20000U);
    m_bandwidth->ResetBandwidth(100000);
    // 100000 less 20000 for FEC leaves 80000, and video keeps nine tenths of that.
    EXPECT_EQ(Allocated(), 72000U);

    // The budget caps the share, and stands for it when the total is 0.
    config.fecBudgetBps = 80000;
    fec->OnFecConfigChange(config, NowMs());
    EXPECT_EQ(CalcFecBandwidth(*m_context, 100000), 10000U);
    EXPECT_EQ(CalcFecBandwidth(*m_context, 0), 10000U);
}

TEST_F(SessionBandwidthTest, ATotalTooSmallForTheSharesGivesTheMinimumMediaBandwidth)
{
    Make(QRTP_SESSION_AUDIO);
    // The minimum takes the place of the media share before the headers come off, so 1600 is left
    // of the 5000.
    Outbound().SetMinMediaBandwidth(5000);
    m_bandwidth->ResetBandwidth(0);
    EXPECT_EQ(Allocated(), 5000U - 1600U - 1800U);
    EXPECT_EQ(m_bandwidth->GetSummary().evaluatedBandwidth, 0U);
}

TEST_F(SessionBandwidthTest, KeepsTheLeastOfEachSecond)
{
    Make(QRTP_SESSION_VIDEO);
    // The ratio is the allocated bandwidth over this figure: a total of 50000 allocates 45000,
    // which gives 0.45.
    Outbound().SetMaxRequiredBandwidth(100000);
    m_bandwidth->ResetBandwidth(100000);
    m_bandwidth->ResetBandwidth(50000);
    // Before a second has ended, the last second reads the first decision.
    EXPECT_EQ(m_bandwidth->GetSummary().lastSecondMinEvaluated, 100000U);
    EXPECT_FLOAT_EQ(m_bandwidth->GetSummary().lastSecondMinRatio, 1.0F);
    m_bandwidth->ResetBandwidth(200000);

    // The decision after this step closes the first second, whose least total was 50000, and opens
    // the next one with its own 80000. The 80000 is seen only after another second and another
    // decision.
    AdvanceMs(1000);
    m_bandwidth->ResetBandwidth(80000);
    EXPECT_EQ(m_bandwidth->GetSummary().lastSecondMinEvaluated, 50000U);
    EXPECT_FLOAT_EQ(m_bandwidth->GetSummary().lastSecondMinRatio, 0.45F);

    AdvanceMs(1000);
    m_bandwidth->ResetBandwidth(300000);
    EXPECT_EQ(m_bandwidth->GetSummary().lastSecondMinEvaluated, 80000U);
    EXPECT_FLOAT_EQ(m_bandwidth->GetSummary().lastSecondMinRatio, 0.72F);

    // A split that is told to sets the last second's minimum at once.
    m_bandwidth->Split(150000, 160000, 5000, 5000, true);
    EXPECT_EQ(m_bandwidth->GetSummary().lastSecondMinEvaluated, 160000U);
    // Nine tenths of the first argument, 150000. The second argument, 160000, became the minimum
    // above, although it is larger than the 80000 held until then.
    EXPECT_EQ(Allocated(), 135000U);
}

TEST_F(SessionBandwidthTest, AProbeUpwardsReportsTheRateHeldBeforeIt)
{
    Make(QRTP_SESSION_VIDEO);
    Decide(BANDWIDTH_HOLD, 100000);
    EXPECT_EQ(Reported(), 90000U);
    Decide(BANDWIDTH_PROBING | BANDWIDTH_UP, 200000);
    // The allocation follows the probe at once; only the reported rate stays at 90000.
    EXPECT_EQ(Allocated(), 180000U);
    EXPECT_EQ(Reported(), 90000U);
    // A probing state without the up flag keeps reporting 90000 as well, while 270000 is now
    // allocated.
    Decide(BANDWIDTH_PROBING, 300000);
    EXPECT_EQ(Reported(), 90000U);
    Decide(BANDWIDTH_PROBING | BANDWIDTH_UP, 400000);
    EXPECT_EQ(Reported(), 270000U) << "the last allocation before this one";
    // A probe that brings less reports what is allocated.
    Decide(BANDWIDTH_PROBING | BANDWIDTH_UP, 100000);
    EXPECT_EQ(Reported(), 90000U);
    // Leaving the probe ends the holding back, and the report equals the allocation again.
    Decide(BANDWIDTH_HOLD, 300000);
    EXPECT_EQ(Reported(), 270000U);
    EXPECT_EQ(m_log.statuses.back().state, BANDWIDTH_HOLD);
}

TEST_F(SessionBandwidthTest, ReportsAtLeastTheMinimumAndSnapsToTheMaximumRequired)
{
    Make(QRTP_SESSION_VIDEO);
    // With 100000 in total, 90000 is allocated. A maximum up to 2 above that is reported in its
    // place, so 90002 is taken and 90003 is not. A maximum below the allocation does not lower the
    // report, and a minimum above it raises the report.
    const struct {
        uint32_t minMedia;
        uint32_t maxRequired;
        uint32_t reported;
    } cases[] = {
        {0, 90001, 90001}, {0, 90002, 90002}, {0, 90003, 90000}, {0, 80000, 90000}, {95000, 0, 95000},
    };
    for (const auto& row : cases) {
        // Both limits are written for each row, because the configuration carries over from one
        // row to the next.
        Outbound().SetMinMediaBandwidth(row.minMedia);
        Outbound().SetMaxRequiredBandwidth(row.maxRequired);
        Decide(BANDWIDTH_HOLD, 100000);
        EXPECT_EQ(Reported(), row.reported) << row.minMedia << " " << row.maxRequired;
    }
    // The hold decisions above leave this false; the decision with BANDWIDTH_REACH_MAX turns it
    // on.
    EXPECT_TRUE(Outbound().IsUpOrHold() == false);
    Decide(BANDWIDTH_REACH_MAX, 100000);
    EXPECT_TRUE(Outbound().IsUpOrHold());
}

TEST_F(SessionBandwidthTest, AScreenShareOnTcpNeverGetsLessThanItsFloor)
{
    Make(QRTP_SESSION_SCREEN_SHARE);
    m_context->SetTransportType(TRANSPORT_TYPE_TCP);
    Decide(BANDWIDTH_DOWN, 100000);
    EXPECT_EQ(m_bandwidth->GetSummary().evaluatedBandwidth, 355555U);
    Outbound().SetMaxRequiredBandwidth(450000);
    Decide(BANDWIDTH_DOWN, 400000);
    // 450000 / 0.9 = 500000, so nine tenths of the new floor just cover the required bandwidth.
    // The decision's 400000 was above the first floor, which shows that the requirement raised it.
    EXPECT_EQ(m_bandwidth->GetSummary().evaluatedBandwidth, 500000U);

    // Sharing over the video pipeline lifts the floor, and the decision counts as it is.
    Outbound().SetSharingOverVideoPipeline(true);
    Decide(BANDWIDTH_DOWN, 100000);
    EXPECT_EQ(m_bandwidth->GetSummary().evaluatedBandwidth, 100000U);
}

TEST_F(SessionBandwidthTest, VideoWithASharedBandwidthReducedTo180pGetsAtMost16000)
{
    Make(QRTP_SESSION_VIDEO);
    Outbound().SetBandwidthShareFlag(true);
    Outbound().SetReducedTo180p(true);
    Decide(BANDWIDTH_HOLD, 100000);
    // The cap applies to the evaluated total itself, not just to the media share taken from it.
    EXPECT_EQ(m_bandwidth->GetSummary().evaluatedBandwidth, 16000U);
}

TEST_F(SessionBandwidthTest, TheTokenBucketFollowsTheTargetRate)
{
    Make(QRTP_SESSION_VIDEO);
    auto bucket = std::make_shared<CTokenBucket>(1000);
    m_bandwidth->StoreTokenBucket(bucket);
    // The rate comes from the target of 100000, not from the bandwidth of 200000. A probe adds 5%
    // on UDP and on an unknown transport, and 10% on TCP, but nothing on TCP while a downgrade is
    // being observed.
    const struct {
        TransportType transport;
        uint8_t observing;
        uint32_t state;
        uint32_t rate;
    } cases[] = {
        {TRANSPORT_TYPE_UDP, 0, BANDWIDTH_HOLD, 100000},        {TRANSPORT_TYPE_UDP, 0, BANDWIDTH_PROBING, 105000},
        {TRANSPORT_TYPE_TCP, 0, BANDWIDTH_PROBING, 110000},     {TRANSPORT_TYPE_TCP, 1, BANDWIDTH_PROBING, 100000},
        {TRANSPORT_TYPE_UNKNOWN, 0, BANDWIDTH_PROBING, 105000},
    };
    for (const auto& row : cases) {
        m_context->SetTransportType(row.transport);
        m_context->SetObservingDowngrade(row.observing);
        Decide(row.state, 200000, 100000);
        EXPECT_EQ(bucket->GetRateInBytePerSec(), row.rate) << row.transport << " " << int{row.observing};
    }
    // A cut trims the bucket's tokens to its initial burst: 20 ms of the rate.
    m_context->SetTransportType(TRANSPORT_TYPE_UDP);
    // The last row left 105000, so the rate is set again to give round numbers.
    bucket->SetRateInBytePerSec(100000);
    AdvanceMs(500);
    bucket->ConsumeTokens(0);
    // 500 ms at this rate would be 50000 bytes, yet the bucket holds just 4000, which is 40 ms of
    // the rate.
    EXPECT_EQ(bucket->QueryAvailableTokensInByte(false, CTokenBucket::kNoBorrowThreshold), 4000);
    Decide(BANDWIDTH_DOWN, 200000, 100000);
    EXPECT_EQ(bucket->QueryAvailableTokensInByte(false, CTokenBucket::kNoBorrowThreshold), 2000);

    m_bandwidth->ConsumeSessionTokens(500);
    // The session's tokens are those of the stored bucket: 2000 less the 500 just consumed.
    EXPECT_EQ(m_bandwidth->QuerySessionTokens(), 1500);
}

TEST_F(SessionBandwidthTest, ABurstTolerantVideoSessionScalesItsSendingToTheRequiredBandwidth)
{
    Make(QRTP_SESSION_VIDEO);
    Outbound().SetTolerateBurst(true);
    Outbound().SetMaxRequiredBandwidth(50000);
    Decide(BANDWIDTH_HOLD, 100000);
    // The report of 90000 over the required 50000 gives 1.8.
    EXPECT_FLOAT_EQ(Outbound().GetStreamRateDiscount(), 1.8F);
    // This decision reports 45000, less than the 50000 required, so no new factor is worked out.
    Decide(BANDWIDTH_HOLD, 50000);
    EXPECT_FLOAT_EQ(Outbound().GetStreamRateDiscount(), 1.8F) << "kept while the report stays below";
    Outbound().ExchangeRateDiscountEnabled(false);
    Decide(BANDWIDTH_HOLD, 100000);
    // Switching the discount off returns the factor to 1 with the next decision, although the
    // numbers would give 1.8 again.
    EXPECT_FLOAT_EQ(Outbound().GetStreamRateDiscount(), 1.0F);
}

TEST_F(SessionBandwidthTest, TheWorstCongestionWithLossEmptiesTheRetransmissionQueue)
{
    Make(QRTP_SESSION_VIDEO);
    auto rtx = std::make_shared<CRTXEncoderManager>(m_context, RTXInfo{.payloadType = 97, .maxBufTimeInMs = 1000},
                                                    90000, [](CRTPPacket&, CRTPPacketMetaInfo&) { return 100; });
    Outbound().SetRTXEncoderManager(rtx);
    rtx->EnableRtx(true);
    CRTPPacket media;
    media.SetSSRC(0x1234);
    media.SetPayloadType(96);
    const uint8_t payload[] = {1, 2, 3};
    media.SetPayload(payload, sizeof(payload));
    uint16_t seq = 1;
    // Caches a packet and then reports it as lost, which places one retransmission in the queue.
    // The assertion inside ends only the lambda, so the count is checked again after the call.
    const auto cacheAndNack = [&] {
        media.SetSequenceNumber(seq);
        CCmMessageBlock block;
        ASSERT_EQ(media.Pack(block), QRTP_ERR_NOERR);
        rtx->CacheOrigPacket(0x1234, seq, block, 0, rtx::kMediaPacket);
        rtx->FeedbackReceived(0x1234, std::vector<uint16_t>{seq++});
    };
    qqos::QoSInformationRecord lossy;
    lossy.lossRatio = 0.1F;
    // Both flags together make up the worst state. The queue is emptied only if there is also loss
    // and the decision is not held, so the first two calls below each miss one of these
    // conditions.
    const uint32_t worst = BANDWIDTH_DOWN | BANDWIDTH_HIGHESTLEVEL;

    cacheAndNack();
    ASSERT_EQ(rtx->GetRtxPacketCount(), 1);
    // Held, or without loss, the queue stays.
    m_bandwidth->OnNetworkControlledInformation(worst, lossy, 100000, 100000, false, 0, true);
    m_bandwidth->OnNetworkControlledInformation(worst, {}, 100000, 100000, false, 0, false);
    EXPECT_EQ(rtx->GetRtxPacketCount(), 1);
    m_bandwidth->OnNetworkControlledInformation(worst, lossy, 100000, 100000, false, 0, false);
    EXPECT_EQ(rtx->GetRtxPacketCount(), 0);

    // While retransmission may fill probes, the engine is not told of the probe.
    rtx->SetRtxProbingAllowed(true);
    // The probing flag is taken out of the status, and the up flag remains.
    Decide(BANDWIDTH_PROBING | BANDWIDTH_UP, 100000);
    EXPECT_EQ(m_log.statuses.back().state, static_cast<uint32_t>(BANDWIDTH_UP));
    rtx->SetRtxProbingAllowed(false);
    Decide(BANDWIDTH_PROBING | BANDWIDTH_UP, 100000);
    EXPECT_EQ(m_log.statuses.back().state, static_cast<uint32_t>(BANDWIDTH_PROBING | BANDWIDTH_UP));
}

TEST_F(SessionBandwidthTest, AllocatedBandwidthReportsItsDirection)
{
    Make(QRTP_SESSION_VIDEO);
    // Gives the later calls a total to compare with. It sends no status, as the count of 3 below
    // confirms.
    m_bandwidth->ResetBandwidth(100000);
    m_bandwidth->OnAllocatedBandwidth(200000);
    m_bandwidth->OnAllocatedBandwidth(100000);
    // The same total a second time is reported as a hold.
    m_bandwidth->OnAllocatedBandwidth(100000);
    ASSERT_EQ(m_log.statuses.size(), 3U);
    EXPECT_EQ(m_log.statuses[0].state, BANDWIDTH_UP);
    EXPECT_EQ(m_log.statuses[0].bandwidth, 180000U);
    EXPECT_EQ(m_log.statuses[1].state, BANDWIDTH_DOWN);
    EXPECT_EQ(m_log.statuses[2].state, BANDWIDTH_HOLD);
    EXPECT_EQ(m_stateChanges.back(), std::make_pair(0U, 100000U));
}

TEST_F(SessionBandwidthTest, QoSNeedsRtcpAndDisablingReturnsToTheInitialBandwidth)
{
    const CTraceCapture capture;
    Make(QRTP_SESSION_AUDIO);
    QoSEnableParams params;
    // Make passes no RTCP handler, which is the reason for the refusal.
    EXPECT_EQ(m_bandwidth->EnableQoSImpl(params, TRANSPORT_TYPE_UDP), QRTP_ERR_REFUSED);
    EXPECT_TRUE(capture.Contains(kTraceWarning, "CRTPSessionBase::EnableQoSImpl(): RTCP is not enabled."));

    m_bandwidth->StoreTokenBucket(std::make_shared<CTokenBucket>(1000));
    Outbound().SetInitialBandwidth(20000);
    // Moves the total away from the initial 20000, so that the return to it can be seen.
    m_bandwidth->ResetBandwidth(50000);
    EXPECT_EQ(m_bandwidth->DisableQoSImpl(), QRTP_ERR_NOERR);
    EXPECT_EQ(m_bandwidth->GetTokenBucket(), nullptr);
    EXPECT_EQ(m_bandwidth->GetSummary().evaluatedBandwidth, 20000U);
    // 20000 less 1600 and 1800, the deductions for audio without SRTP.
    EXPECT_EQ(m_log.statuses.back().bandwidth, 16600U);
    // Without a bucket the session answers 0 tokens.
    EXPECT_EQ(m_bandwidth->QuerySessionTokens(), 0);
}

TEST_F(SessionBandwidthTest, PassesReceiveBandwidthAndStreamLimitsOn)
{
    const CTraceCapture capture;
    Make(QRTP_SESSION_VIDEO);
    m_bandwidth->OnRecvBandwidthChanged(123456);
    EXPECT_EQ(m_log.receiveBandwidth, 123456U);
    // This context has no outbound streams, so the update ends in a warning. The trace writes the
    // SSRC in decimal: 0x1234 is 4660.
    m_bandwidth->OnStreamBandwidthUpdated(0x1234, 5000);
    EXPECT_TRUE(capture.Contains(kTraceWarning, "OnStreamBandwidthUpdated: No active outbound stream for ssrc=4660"));
}

} // namespace
} // namespace qrtp::test

namespace qrtp::test {
namespace {

// Gives the same 100000 to each kind of query and leaves the audio configuration untouched.
class CFixedFilter final : public IMediaSessionFilter {
public:
    Result BandwidthFilterQuery(BandwidthQueryKind /*kind*/, uint32_t* answer,
                                qqos::AdaptiveAudioBWConfig* /*audioConfig*/) override
    {
        *answer = 100000;
        return QRTP_ERR_NOERR;
    }
};

/// Two sessions of one QoS group, with RTCP, share the group's token bucket until QoS is disabled.
TEST(SessionBandwidthQoSTest, SessionsOfOneGroupShareItsTokenBucket)
{
    CFixedFilter filter;
    const uint8_t key[] = {'p', 'a', 't', 'h'};
    // The parameters hold plain pointers to the filter and the key. Both are declared before the
    // sessions and therefore outlive them.
    QoSEnableParams params;
    params.mediaSessionFilter = &filter;
    params.peerId = key;
    params.peerIdLength = sizeof(key);
    // The order of the members matters: the handler is built from the context, and the bandwidth
    // object from both. The destructor stops the handler while all three still exist.
    struct Session {
        std::shared_ptr<CRTPSessionContext> context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_VIDEO, 7);
        std::shared_ptr<CRTCPHandler> handler = std::make_shared<CRTCPHandler>(context);
        CSessionBandwidth bandwidth{test::TestSessionKey(), context, handler, nullptr, {}};
        ~Session() { handler->Stop(); }
    };
    Session first;
    Session second;
    ASSERT_EQ(first.bandwidth.EnableQoSImpl(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    ASSERT_EQ(second.bandwidth.EnableQoSImpl(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    ASSERT_NE(first.bandwidth.GetTokenBucket(), nullptr);
    // Compares the pointers: both sessions passed the same peer id and hold one bucket, not two
    // equal ones.
    EXPECT_EQ(first.bandwidth.GetTokenBucket(), second.bandwidth.GetTokenBucket());
    EXPECT_NE(first.handler->GetQoSHandler(false), nullptr);

    // Disabling one session drops its own hold on the bucket and its QoS handler; the other
    // session keeps the bucket until it is disabled too.
    EXPECT_EQ(first.bandwidth.DisableQoSImpl(), QRTP_ERR_NOERR);
    EXPECT_EQ(first.bandwidth.GetTokenBucket(), nullptr);
    EXPECT_EQ(first.handler->GetQoSHandler(false), nullptr);
    EXPECT_NE(second.bandwidth.GetTokenBucket(), nullptr);
    EXPECT_EQ(second.bandwidth.DisableQoSImpl(), QRTP_ERR_NOERR);

    // The receive side's controller takes no bucket.
    params.receiveSide = true;
    params.sideFlags = QOS_SIDE_RECEIVING;
    first.bandwidth.EnableQoSImpl(params, TRANSPORT_TYPE_UDP);
    EXPECT_EQ(first.bandwidth.GetTokenBucket(), nullptr);
}

} // namespace
} // namespace qrtp::test
