/*
 * Checks how the bandwidth contact turns a filter's answers into minimum and maximum bandwidths.
 * Fake sessions and a fake filter hold the inputs as plain fields, and the contact writes results
 * back into the session, so a test sets fields, calls the contact, then reads both the return
 * value and the session. The contact looks at the session again on later calls, which lets a test
 * change the session type or limit halfway. Results remembered from earlier calls matter as well,
 * so the order of calls within a test is significant.
 */
#include "qos_session_fakes.h"
#include "send/media_session_bandwidth_contact.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

namespace qrtp::test {
namespace {

class BandwidthContactTest : public ::testing::Test {
protected:
    // Builds the contact on first use, so a test can fill in the session first. Later calls return
    // the same object, which keeps the values it has cached.
    CMediaSessionBandwidthContact& Contact()
    {
        if (!m_contact)
            m_contact = std::make_unique<CMediaSessionBandwidthContact>(m_session, &m_filter, true);
        return *m_contact;
    }

    std::shared_ptr<FakeQoSSession> m_session = std::make_shared<FakeQoSSession>();
    FakeFilter m_filter;
    // Declared last and therefore destroyed first, while the filter it was given a pointer to
    // still exists.
    std::unique_ptr<CMediaSessionBandwidthContact> m_contact;
};

TEST_F(BandwidthContactTest, AudioMinimumAddsTheOverheadAndTheFecShare)
{
    struct Case {
        bool adaptive;
        bool srtp;
        uint32_t level; // 0: no FEC manager
        bool dynamicFlag;
        double ratio;
        uint32_t expected;
    };
    // A dynamic ratio q becomes the share r = q / (1 + q), and the sum is divided by 1 - r: q =
    // 1.0 gives r = 0.5 and 6400 / 0.5 = 12800. For the hybrid row that formula alone would give
    // 9600 at q = 0.5, yet the expected value is the 16000 of the static level.
    const Case cases[] = {
        {true, true, 0, false, 0, 6400},                                 // 4000 + 1600 + 800
        {true, false, 0, false, 0, 7400},                                // 4000 + 1600 + 1800
        {false, true, 0, false, 0, 5600},                                // 4000 + 1600
        {true, true, IQoSFecShare::STATIC_AUDIO_FEC, false, 0, 16000},   // 6400 / 0.4
        {true, true, IQoSFecShare::DYNAMIC_AUDIO_FEC, true, 1.0, 12800}, // r = 0.5
        {true, true, IQoSFecShare::DYNAMIC_AUDIO_FEC, true, 0.0, 6400},
        {true, true, IQoSFecShare::HYBRID_AUDIO_FEC, false, 0.5, 16000},
        {true, true, IQoSFecShare::DYNAMIC_AUDIO_FEC, true, 1e300, 0xFFFFFFFF}, // saturates
    };
    for (const Case& c : cases) {
        // Each row gets its own session and contact, so no FEC manager or cached value carries
        // over from the row before.
        auto session = std::make_shared<FakeQoSSession>();
        session->type = QRTP_SESSION_AUDIO;
        session->audioConfig.enabled = c.adaptive;
        session->srtp = c.srtp;
        session->dynamicAudioFec = c.dynamicFlag;
        if (c.level != 0) {
            session->fec = std::make_shared<FakeFecShare>();
            session->fec->level = c.level;
            session->fec->ratio = c.ratio;
        }
        m_filter.answers[QUERY_MIN_BW] = 4000;
        CMediaSessionBandwidthContact contact(session, &m_filter, false);
        EXPECT_EQ(contact.GetMinBandwidth(), c.expected) << c.level << " " << c.ratio;
        // The session receives two figures: the filter's bare answer, and the total with overhead
        // and FEC.
        EXPECT_EQ(session->minMedia, 4000U);
        EXPECT_EQ(session->minSession, c.expected);
        // The same sum without the FEC division, for example 4000 + 1600 + 800 = 6400 in the row
        // whose full minimum is 16000.
        const uint32_t withoutFec = 4000 + 1600 + (c.adaptive ? (c.srtp ? 800 : 1800) : 0);
        EXPECT_EQ(contact.GetMinMediaBandwidth(), withoutFec);
    }
}

TEST_F(BandwidthContactTest, VideoMaximumIsTheMediaShareWithinTheSessionMaximum)
{
    m_filter.answers[QUERY_MAX_BW] = 900000;
    // The filter's 900000 is nine tenths of the 1000000 returned. The required uplink figure below
    // stays at the bare 900000.
    EXPECT_EQ(Contact().GetMaxBandwidth(0, 1.0F, false), 1000000U);
    EXPECT_EQ(Contact().GetLastMaxBandwidth(), 1000000U);
    EXPECT_EQ(Contact().GetMaxRequiredUplinkConstrainedBW(), 900000U);
    EXPECT_EQ(m_session->maxRequired, 900000U);

    // Lowering the session maximum limits the returned value, while the remembered last maximum
    // keeps the unlimited 1000000.
    m_session->maxSessionBandwidth = 500000;
    EXPECT_EQ(Contact().GetMaxBandwidth(0, 1.0F, false), 500000U);
    EXPECT_EQ(Contact().GetLastMaxBandwidth(), 1000000U);
}

TEST_F(BandwidthContactTest, VideoMaximumAddsRtxAndFecSharesCappedAtTwiceTheMedia)
{
    m_filter.answers[QUERY_MAX_BW] = 900000;
    m_session->rtx = std::make_shared<FakeRtxShare>();
    m_session->rtx->limit = 50000;
    m_session->rtx->ratio = 0.25F;
    m_session->fec = std::make_shared<FakeFecShare>();
    m_session->fec->ratio = 0.3;
    // Large enough to force the cap: the sum with the selector would be 1250000 + 5000000 =
    // 6250000.
    m_session->fec->maxRatio = 5.0;
    m_session->fec->recoveryEncoder = true;

    // Selector 0 adds the RTX limit of 50000 and 0.3 x 1000000 for FEC. The total of 1350000 is
    // below the cap of 2000000, so it is returned whole.
    EXPECT_EQ(Contact().GetMaxBandwidth(0, 1.0F, false), 1000000U + 50000 + 300000);
    EXPECT_EQ(m_session->fec->probeRateBps, (1000000U + 50000 + 300000) * 8);
    // With the selector, the RTX ratio and the maximum FEC ratio: 1000000 x 1.25 + 5000000 is over 2 x media.
    EXPECT_EQ(Contact().GetMaxBandwidth(1, 1.0F, false), 2000000U);

    // Cleared so that the check after the next call can tell whether a probe rate was written
    // again.
    m_session->fec->probeRateBps = 0;
    EXPECT_EQ(Contact().GetMaxBandwidth(1, 0.0F, false), 1000000U) << "no weight, no shares";
    EXPECT_EQ(m_session->fec->probeRateBps, 0U);
}

TEST_F(BandwidthContactTest, LargeAnswersSaturate)
{
    m_filter.answers[QUERY_MAX_BW] = 0xFFFFFFFF;
    m_filter.answers[QUERY_MAX_SUBSCRIBED_BW] = 0xFFFFFFFF;
    m_session->rtx = std::make_shared<FakeRtxShare>();
    m_session->rtx->limit = 0xFFFFFFFF;
    m_session->fec = std::make_shared<FakeFecShare>();
    m_session->fec->ratio = 1.0;
    m_session->fec->recoveryEncoder = true;
    EXPECT_EQ(Contact().GetMaxBandwidth(0, 1.0F, false), 0xFFFFFFFFU);
    // The probe rate is eight times the bandwidth, so it has to saturate separately even when the
    // bandwidth already fits in 32 bits.
    EXPECT_EQ(m_session->fec->probeRateBps, 0xFFFFFFFFU);
    EXPECT_EQ(Contact().GetMaxSubscribedBandwidth(), 0xFFFFFFFFU);

    // The type is switched on the live session, and the same contact then has to saturate on the
    // audio path too.
    m_session->type = QRTP_SESSION_AUDIO;
    EXPECT_EQ(Contact().GetMaxSubscribedBandwidth(), 0xFFFFFFFFU);
    Contact().GetMaxBandwidth(0, 1.0F, false);
    EXPECT_EQ(Contact().GetLastMaxBandwidth(), 0xFFFFFFFFU);
}

TEST_F(BandwidthContactTest, FailedQueriesAnswerZeroAndKeepTheCaches)
{
    CTraceCapture trace;
    m_filter.answers[QUERY_MAX_BW] = 900000;
    // A successful query first, so that there are cached values for the failing one to leave
    // alone.
    EXPECT_EQ(Contact().GetMaxBandwidth(0, 1.0F, false), 1000000U);

    m_filter.failures[QUERY_MAX_BW] = QRTP_ERR_FAILED;
    // This query would succeed, so the zero below shows that the failed maximum query decides the
    // result.
    m_filter.answers[QUERY_MAX_SUBSCRIBED_BW] = 700000;
    EXPECT_EQ(Contact().GetMaxBandwidth(0, 1.0F, true), 0U);
    EXPECT_EQ(Contact().GetMaxRequiredUplinkConstrainedBW(), 900000U);
    EXPECT_EQ(m_session->maxRequired, 900000U);
    EXPECT_EQ(trace.Lines("CBandwidthBound::GetMaxBandwidth(): failed QUERY_MAX_BW query : err: ").size(), 1U);

    m_filter.failures[QUERY_MIN_BW] = QRTP_ERR_FAILED;
    EXPECT_EQ(Contact().GetMinBandwidth(), 0U);
    EXPECT_EQ(
        trace.Lines("CBandwidthBound::GetMinBandwidth(): failed to query min bandwidth from filter, err: ").size(), 1U);
}

TEST_F(BandwidthContactTest, AdaptiveAudioConfigIsStoredEvenWithoutAQuery)
{
    qqos::AdaptiveAudioBWConfig config;
    config.bandwidthLevels = {1, 2, 3};
    Contact().GetAdaptiveAudioBWConfig(config);
    EXPECT_EQ(m_filter.queries, 0) << "a video session asks nothing";
    EXPECT_EQ(m_session->audioConfig, config);

    m_session->type = QRTP_SESSION_AUDIO;
    m_filter.failures[QUERY_ADAPTIVE_AUDIO_BW_CONFIG] = QRTP_ERR_FAILED;
    // Changed so that the comparison below can succeed only if this second call stored the config,
    // not the first.
    config.mode = 7;
    Contact().GetAdaptiveAudioBWConfig(config);
    // Still one query in total, made by the audio call. Its failure did not stop the config from
    // being stored.
    EXPECT_EQ(m_filter.queries, 1);
    EXPECT_EQ(m_session->audioConfig, config);
}

TEST_F(BandwidthContactTest, SwitchesAndScreenShare)
{
    Contact().SetRateDiscountEnabled(false);
    EXPECT_FALSE(m_session->rateDiscount);
    Contact().SetBandwidthShareFlag(true);
    EXPECT_TRUE(m_session->shareFlag);
    EXPECT_TRUE(Contact().GetContactFlag());
    EXPECT_FALSE(Contact().IsScreenShareSession());
    m_session->type = QRTP_SESSION_SCREEN_SHARE;
    EXPECT_TRUE(Contact().IsScreenShareSession());
    // Sharing over video overrides the session type, which is still screen share here.
    m_session->sharingOverVideo = true;
    EXPECT_FALSE(Contact().IsScreenShareSession());
    EXPECT_EQ(Contact().GetRtxBandwidth(1000), 100U);
    EXPECT_EQ(Contact().GetRequiredBandwidth(1000), 1001U);
}

} // namespace
} // namespace qrtp::test
