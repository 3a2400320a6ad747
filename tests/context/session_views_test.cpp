/*
 * Checks the session context as seen by bandwidth control and by RTCP, and the two bandwidth
 * calculations that work beside it. Values are set on the context, its outbound configuration, its
 * encoder managers or its streams, and read back through the view, or the other way round. The FEC
 * and RTX managers are installed in the outbound configuration first, because the shares the view
 * hands out are null without them.
 */
#include "context/bandwidth_shares.h"
#include "context/session_context.h"
#include "context_test_support.h"
#include "recovery/fec_encoder_manager.h"
#include "recovery/rtx_encoder_manager.h"

#include <gtest/gtest.h>

#include <memory>

namespace qrtp::test {
namespace {

constexpr uint32_t kCallId = 7400;
// The two constants together are what the required bandwidth adds to an audio payload while SRTP
// is off and no encoder manager is installed.
constexpr uint32_t kAudioPacketOverhead = 1600;
constexpr uint32_t kAudioOverheadWithoutSrtp = 1800;

// The context must live in a shared pointer here: the encoder managers are built with it, and the
// RTCP view returns it as a shared QoS session.
std::shared_ptr<CRTPSessionContext> MakeContext(uint32_t sessionType = QRTP_SESSION_AUDIO)
{
    return std::make_shared<CRTPSessionContext>(sessionType, kCallId);
}

TEST(QoSSession, ReadsAndWritesTheOutboundConfiguration)
{
    const auto context = MakeContext();
    IQoSSession& session = *context;
    COutboundConfig& outbound = context->GetOutboundConfig();

    EXPECT_EQ(session.SessionType(), QRTP_SESSION_AUDIO);
    // Until a maximum is set, the session answers with the marker for an unset value.
    EXPECT_EQ(session.MaxSessionBandwidth(), kSessionBandwidthUnset);
    outbound.SetMaxSessionBandwidth(50000);
    EXPECT_EQ(session.MaxSessionBandwidth(), 50000U);
    outbound.EnableSRTP(true);
    outbound.EnableDynamicFecForAudio(true);
    outbound.SetSharingOverVideoPipeline(true);
    EXPECT_TRUE(session.SrtpEnabled());
    EXPECT_TRUE(session.DynamicAudioFecEnabled());
    EXPECT_TRUE(session.SharingOverVideoPipeline());
    EXPECT_TRUE(session.BandwidthControllerSwitch());
    // This switch belongs to the context itself, unlike the outbound settings around it.
    context->SetBandwidthControllerSwitch(false);
    EXPECT_FALSE(session.BandwidthControllerSwitch());

    session.SetMaxRequiredBandwidth(30000);
    session.SetMinMediaBandwidth(8000);
    session.SetMinSessionBandwidth(9000);
    session.SetBandwidthShareFlag(true);
    EXPECT_EQ(outbound.GetMaxRequiredBandwidth(), 30000U);
    EXPECT_EQ(outbound.GetMinMediaBandwidth(), 8000U);
    EXPECT_EQ(outbound.GetMinSessionBandwidth(), 9000U);
    EXPECT_TRUE(outbound.GetBandwidthShareFlag());
    // The call returns the former value and stores its argument. The first one gives the initial
    // true, the second the false that was just stored.
    EXPECT_TRUE(session.ExchangeRateDiscountEnabled(false));
    EXPECT_FALSE(session.ExchangeRateDiscountEnabled(false));

    qqos::AdaptiveAudioBWConfig audio;
    audio.enabled = false;
    audio.bandwidthLevels = {1, 2, 3};
    session.SetAdaptiveAudioConfig(audio);
    // The value is read both from the configuration and through the session, so a setter that kept
    // it in only one place would fail.
    EXPECT_EQ(outbound.GetAdaptiveAudioConfig(), audio);
    EXPECT_EQ(session.AdaptiveAudioConfig(), audio);
}

TEST(QoSSession, HandsOnTheResilienceRecordsOfTheNewerInterface)
{
    const auto context = MakeContext();
    const IQoSSession& session = *context;
    EXPECT_EQ(session.ResilienceMode(), qqos::ResilienceModeRecord{});
    // The pair packs the factor's float bits into the upper 32 bits and the mode into the lower
    // 32. 1.0 is 0x3F800000, so mode 0 gives 0x3F80000000000000 and mode 1 ends in 1.
    EXPECT_EQ(session.RtxPair(), 0x3F80000000000000ULL); // mode 0, factor 1.0
    qqos::ResilienceModeRecord record{};
    record[0] = 3;
    record[4] = 1;
    context->GetOutboundConfig().SetResilienceMode(record, {1, 1.0F});
    EXPECT_EQ(session.ResilienceMode(), record);
    EXPECT_EQ(session.RtxPair(), 0x3F80000000000001ULL);

    // Without a DRED configuration the session returns a default record; afterwards it carries
    // over the four values in order.
    EXPECT_EQ(session.DredConfig(), qqos::DredRecommendationConfig{});
    context->GetOutboundConfig().SetDredConfig({true, 0.25F, 12.0F, 3});
    EXPECT_EQ(session.DredConfig(), (qqos::DredRecommendationConfig{true, 0.25F, 12.0F, 3}));
}

TEST(QoSSession, SharesTheEncoderManagersWhileTheSessionHasThem)
{
    const auto context = MakeContext();
    IQoSSession& session = *context;
    EXPECT_EQ(session.FecEncoder(), nullptr);
    EXPECT_EQ(session.RtxEncoder(), nullptr);
    // Without managers only the headers are added to a payload.
    EXPECT_EQ(session.CalcRtxBandwidth(10000), 0U);
    // 10000 + 1600 + 1800 = 13400. The missing managers add no FEC or RTX share.
    EXPECT_EQ(session.CalcRequiredBandwidth(10000), 10000 + kAudioPacketOverhead + kAudioOverheadWithoutSrtp);

    // The send callback just returns 0, as no packet is sent in this test.
    auto rtx = std::make_shared<CRTXEncoderManager>(context, RTXInfo{}, 48000,
                                                    [](CRTPPacket&, CRTPPacketMetaInfo&) { return 0; });
    auto fec = std::make_shared<CRovaEncoderManager>(context, FECInfo{}, 48000,
                                                     [](RTPPacketPtr&, CRTPPacketMetaInfo&) { return 0; });
    // The level type must be set for the share to report static audio FEC below.
    fec->UpdateFecLevelType(rova::FEC_LEVEL_STATIC_AUDIO);
    context->GetOutboundConfig().SetRTXEncoderManager(rtx);
    context->GetOutboundConfig().SetRovaEncoderManager(fec);

    const auto rtxShare = session.RtxEncoder();
    ASSERT_NE(rtxShare, nullptr);
    // Toggled after the share was taken, in both directions, to show that the share asks the
    // manager each time and holds no snapshot.
    rtx->EnableRtx(true);
    EXPECT_TRUE(rtxShare->RtxEnabled());
    rtx->EnableRtx(false);
    EXPECT_FALSE(rtxShare->RtxEnabled());
    EXPECT_EQ(rtxShare->RtxBandwidthLimit(), rtx->GetRtxRateBudget());
    EXPECT_EQ(rtxShare->RtxRatio(100000, 1), rtx->GetMaxRtxRatio());
    // A share of 0 gives the manager's budget.
    EXPECT_EQ(session.CalcRtxBandwidth(0), rtx->GetRtxRateBudget());

    const auto fecShare = session.FecEncoder();
    ASSERT_NE(fecShare, nullptr);
    EXPECT_EQ(fecShare->LevelType(), IQoSFecShare::STATIC_AUDIO_FEC);
    EXPECT_EQ(fecShare->FecToMediaRatio(), fec->GetFecToRtpRatio());
    // Also changed after the share was taken, so the new limit has to show through it.
    fec->SetMaxFecOverheadRatio(0.5);
    EXPECT_EQ(fecShare->MaxFecToMediaRatio(), fec->GetMaxFecToRtpRatio());
    EXPECT_TRUE(fecShare->HasRecoveryEncoder());
    fecShare->SetMaxProbeFecRate(64000);

    // A share keeps its manager alive after the session let go of it.
    context->GetOutboundConfig().SetRTXEncoderManager(nullptr);
    // Once the configuration and the local pointer have let go, the share is the owner that
    // remains. The session itself offers no RTX encoder any more.
    const std::weak_ptr<CRTXEncoderManager> watched = rtx;
    rtx.reset();
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(session.RtxEncoder(), nullptr);
}

// Uses the maximum ratio and the granted budget, not the ratio in use. With the current 0.25 a
// total of 100000 would give 100000 x 0.25 / 1.25 = 20000, while the limit of one to one gives
// 50000.
TEST(QoSSession, VideoFecShareIsTheMostThatItsControllerMayAddWithinTheBudget)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    auto fec = std::make_shared<CRovaEncoderManager>(context, FECInfo{}, 90000,
                                                     [](RTPPacketPtr&, CRTPPacketMetaInfo&) { return 0; });
    fec->UpdateFecLevelType(rova::FEC_LEVEL_STATIC_VIDEO);
    context->GetOutboundConfig().SetRovaEncoderManager(fec);
    // At most one FEC byte per media byte, while the controller currently adds one per four.
    fec->SetMaxFecOverheadRatio(0.5);
    rova::MediaConfig media;
    media.fecToRtpRatio = 0.25;
    fec->OnMediaConfigChange(media, 0);
    rova::FecConfig granted;
    // The budget is in bits per second and the shares are in bytes: 480000 / 8 = 60000. For a
    // total of 200000 the half would be 100000, so the budget decides.
    granted.fecBudgetBps = 480000;
    fec->OnFecConfigChange(granted, 0);

    const struct {
        uint32_t bandwidth;
        uint32_t share;
    } cases[] = {
        {100000, 50000}, // half of the total
        {200000, 60000}, // the budget of 480000 bps caps it
        {0, 60000},      // no share gives the budget
    };
    for (const auto& row : cases)
        EXPECT_EQ(CalcFecBandwidth(*context, row.bandwidth), row.share) << row.bandwidth;
}

// The rate grows by 5 percent, or by 10 percent on a stream transport. 4200000000 x 1.05 and
// 4000000000 x 1.1 both exceed 4294967295, so the result stays at the largest 32-bit value instead
// of wrapping to a small rate.
TEST(BandwidthShares, AProbingRateGrowsByTheTransportsFactorAndSaturates)
{
    struct Case {
        uint32_t rate;
        bool streamTransport;
        bool observingDowngrade;
        uint32_t expected;
    };
    const Case cases[] = {
        {100000, false, false, 105000},
        {100000, false, true, 105000}, // the observation holds the rate on a stream transport only
        {100000, true, false, 110000},
        {100000, true, true, 100000},
        {4'200'000'000U, false, false, UINT32_MAX},
        {4'000'000'000U, true, false, UINT32_MAX},
        {UINT32_MAX, true, true, UINT32_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProbingRate(c.rate, c.streamTransport, c.observingDowngrade), c.expected)
            << c.rate << " " << c.streamTransport << c.observingDowngrade;
}

TEST(RTCPSessionView, SharesTheContextsParts)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    const IRTCPSessionView& view = *context;
    EXPECT_EQ(view.GetTag(), context->GetTag());
    EXPECT_EQ(view.GetConfigId(), kCallId);
    EXPECT_EQ(view.GetSessionType(), QRTP_SESSION_VIDEO);
    EXPECT_EQ(view.GetStreamMonitor(), context->GetStreamMonitor());
    // The context implements several interfaces, each with its own subobject, so the cast picks
    // the matching address for the comparison.
    EXPECT_EQ(&view.GetMonitoredStreams(), static_cast<const IMonitoredStreams*>(context.get()));
    EXPECT_EQ(view.GetCryptoSuite().get(), &context->GetCryptoSuite());
    EXPECT_EQ(view.GetQoSSession(), std::static_pointer_cast<IQoSSession>(context));
    // No decoder managers were given to this session, so the view returns null and its users must
    // expect that.
    EXPECT_EQ(view.GetRtxDecoderManager(), nullptr);
    EXPECT_EQ(view.GetFecDecoderManager(), nullptr);

    EXPECT_FALSE(view.IsE2EDReportEnabled());
    context->GetOutboundConfig().EnableRtcpE2EDReport(true);
    EXPECT_TRUE(view.IsE2EDReportEnabled());
    // Switching FEC off must leave RTX on, since the two are separate switches.
    context->EnableFec(false);
    EXPECT_FALSE(view.IsFecEnabled());
    EXPECT_TRUE(view.IsRtxEnabled());
    EXPECT_FALSE(view.IsFecForRtxEnabled());
}

TEST(RTCPSessionView, AContextOutsideASharedPointerHasNoQoSSession)
{
    // On the stack there is no shared owner, so the context cannot hand out a shared pointer to
    // itself. The view answers with null.
    const CRTPSessionContext context(QRTP_SESSION_AUDIO, kCallId);
    EXPECT_EQ(context.GetQoSSession(), nullptr);
}

TEST(RTCPSessionView, KeepsFirSequencesInTheStreams)
{
    const auto context = MakeContext(QRTP_SESSION_VIDEO);
    IRTCPSessionView& view = *context;
    const auto remote = FakeStream::Receiving(100);
    const auto local = FakeStream::Sending(200, {0});
    context->GetRemoteStreamMap().AddStream(100, remote);
    context->GetLocalStreamMap().AddStream(200, local);

    // The counter is kept in the stream, so consecutive requests for the same SSRC give 1 and then
    // 2.
    EXPECT_EQ(view.NextFirSequence(100), 1);
    EXPECT_EQ(view.NextFirSequence(100), 2);
    // Only receiving streams are asked for; a sending SSRC or an unknown one has none.
    EXPECT_EQ(view.NextFirSequence(200), std::nullopt);
    EXPECT_EQ(view.NextFirSequence(300), std::nullopt);

    // Received requests concern streams that are sent, so they are matched against the local map.
    // A repeated number gives false, and the next new one gives true again.
    EXPECT_TRUE(view.TakeFirSequence(200, 7));
    EXPECT_FALSE(view.TakeFirSequence(200, 7));
    EXPECT_TRUE(view.TakeFirSequence(200, 8));
    // A receiving stream or an unknown SSRC also gives false, so that result alone does not mean a
    // repeat.
    EXPECT_FALSE(view.TakeFirSequence(100, 9));
    EXPECT_FALSE(view.TakeFirSequence(300, 9));
    // The refused 9 never reached the receiving stream, which still has its initial value.
    EXPECT_EQ(remote->firReceived, 0xFFFF);
}

} // namespace
} // namespace qrtp::test
