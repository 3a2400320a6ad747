#include "context/session_context.h"
#include "rtcp/stats/stream_monitor.h"
#include "security/srtp_test_support.h"
#include "session/session_security.h"
#include "session/session_statistics.h"
#include "session/test_session_key.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace qrtp::test {
namespace {

class SessionStatisticsTest : public CVirtualClockTest {
protected:
    SessionStatisticsTest()
    {
        CSessionStatistics::Hooks hooks;
        hooks.lastSendingChannelLocalStats = [this](LocalVidStatsRecord* records, uint32_t* count,
                                                    bool byDid) -> std::optional<Result> {
            if (!m_channelHasSent)
                return std::nullopt;
            m_askedByDid = byDid;
            records[0].ssrc = 0x77;
            *count = 1;
            return QRTP_ERR_NOERR;
        };
        hooks.receivingChannels = [this] {
            std::vector<CSessionStatistics::ChannelRemoteStats> channels;
            for (const uint32_t ssrc : m_receivingChannels)
                channels.emplace_back([ssrc](RemoteVidStatsRecord& record) {
                    record.ssrc = ssrc;
                    return ssrc != 0 ? QRTP_ERR_NOERR : QRTP_ERR_NO_STATISTICS;
                });
            return channels;
        };
        m_statistics = std::make_unique<CSessionStatistics>(test::TestSessionKey(), m_context, hooks);
    }

    void ReceiveVid(uint8_t vid, uint32_t ssrc)
    {
        const std::array<uint8_t, 1> vids{vid};
        RTPPacketRecvInfo info;
        info.ssrc = ssrc;
        info.sequence = 1;
        info.length = 200;
        info.clockRate = 90000;
        info.vids = vids;
        m_context->GetStreamMonitor()->NotifyRTPPacketRecv(info, NowMs(), false, false);
    }

    std::shared_ptr<CRTPSessionContext> m_context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_VIDEO, 7);
    bool m_channelHasSent = false;
    bool m_askedByDid = false;
    std::vector<uint32_t> m_receivingChannels;
    std::unique_ptr<CSessionStatistics> m_statistics;
};

TEST_F(SessionStatisticsTest, LocalStatisticsComeFromTheChannelThatSentLast)
{
    std::array<LocalVidStatsRecord, 2> records{};
    uint32_t count = 2;
    EXPECT_EQ(m_statistics->GetLocalStats(records.data(), &count, true), QRTP_ERR_WRONG_STATE);
    m_channelHasSent = true;
    EXPECT_EQ(m_statistics->GetLocalStats(records.data(), &count, true), QRTP_ERR_NOERR);
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(records[0].ssrc, 0x77U);
    EXPECT_TRUE(m_askedByDid);
}

TEST_F(SessionStatisticsTest, RemoteStatisticsArePerVidUpToTheRoom)
{
    ReceiveVid(9, 0x11);
    ReceiveVid(3, 0x12);
    ReceiveVid(5, 0x13);
    m_receivingChannels = {0x99};
    std::array<RemoteVidStatsRecord, 2> records{};
    uint32_t count = 2;
    ASSERT_EQ(m_statistics->GetRemoteStats(records.data(), &count), QRTP_ERR_NOERR);
    ASSERT_EQ(count, 2U);
    EXPECT_EQ(records[0].vid, 3);
    EXPECT_EQ(records[1].vid, 5);
    EXPECT_TRUE(records[0].isVidRecord);
}

TEST_F(SessionStatisticsTest, WithoutVidsTheReceivingChannelsAnswer)
{
    std::array<RemoteVidStatsRecord, 2> records{};
    uint32_t count = 2;
    EXPECT_EQ(m_statistics->GetRemoteStats(records.data(), &count), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(count, 0U);

    // A channel that cannot answer is passed over; the room bounds the rest.
    m_receivingChannels = {0, 0x21, 0x22, 0x23};
    count = 2;
    ASSERT_EQ(m_statistics->GetRemoteStats(records.data(), &count), QRTP_ERR_NOERR);
    ASSERT_EQ(count, 2U);
    EXPECT_EQ(records[0].ssrc, 0x21U);
    EXPECT_EQ(records[1].ssrc, 0x22U);

    count = 2;
    EXPECT_EQ(m_statistics->GetRemoteStats(nullptr, &count), QRTP_ERR_WRONG_STATE);
    EXPECT_EQ(count, 0U);
    EXPECT_EQ(m_statistics->GetRemoteStats(records.data(), nullptr), QRTP_ERR_INVALID_PARAM);
}

TEST_F(SessionStatisticsTest, CountersAndBlocksNeedSomewhereToGo)
{
    uint32_t a = 1;
    uint32_t b = 1;
    uint32_t c = 1;
    uint32_t d = 1;
    EXPECT_EQ(m_statistics->GetIOStatistics(&a, &b, &c, nullptr), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_statistics->GetIOStatistics(&a, &b, &c, &d), QRTP_ERR_NOERR);
    EXPECT_EQ(a + b + c + d, 0U);
    EXPECT_EQ(m_statistics->GetMonitorStatsBlock(nullptr), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_statistics->GetMonitorStatsBlockEx(nullptr), QRTP_ERR_INVALID_PARAM);
    LossRunBuckets buckets;
    ReorderHistograms histograms;
    EXPECT_EQ(m_statistics->GetMonitorStatsBlock(&buckets), QRTP_ERR_NOERR);
    EXPECT_EQ(buckets.bursts, m_context->GetStreamMonitor()->GetLossRunBuckets().bursts);
    EXPECT_EQ(m_statistics->GetMonitorStatsBlockEx(&histograms), QRTP_ERR_NOERR);
}

class SessionSecurityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitSrtpOnce(); }

    SessionSecurityTest()
        : m_security(test::TestSessionKey(), m_context,
                     {[this](SrtpFecOrder order, StreamDirection directions, bool negotiated) {
                          m_orders.push_back({order, directions, negotiated});
                          return QRTP_ERR_NOERR;
                      },
                      [this] { ++m_clears; }})
    {}

    static CryptoConfiguration Config(CryptoSuiteType suite, const std::vector<uint8_t>& key)
    {
        CryptoConfiguration config;
        config.suiteType = suite;
        config.masterKey = key.data();
        config.keyLength = static_cast<uint32_t>(key.size());
        config.srtpFecOrder = SRTP_FEC_ORDER_FEC_FIRST;
        return config;
    }

    struct Order {
        SrtpFecOrder order;
        StreamDirection directions;
        bool negotiated;
    };
    std::shared_ptr<CRTPSessionContext> m_context = std::make_shared<CRTPSessionContext>(QRTP_SESSION_AUDIO, 7);
    std::vector<Order> m_orders;
    int m_clears = 0;
    CSessionSecurity m_security;
};

TEST_F(SessionSecurityTest, AnOutboundConfigurationEndsTheSendingStreams)
{
    const std::vector<uint8_t> key(30, 0x42);
    const CryptoConfiguration config = Config(AES_CM_128_HMAC_SHA1_80, key);
    ASSERT_EQ(m_security.SetOutboundSecurityConfiguration(&config), QRTP_ERR_NOERR);
    EXPECT_TRUE(m_context->GetOutboundConfig().IsSRTPEnabled());
    EXPECT_EQ(m_clears, 1);
    ASSERT_EQ(m_orders.size(), 1U);
    EXPECT_EQ(m_orders[0].order, SRTP_FEC_ORDER_FEC_FIRST);
    EXPECT_EQ(m_orders[0].directions, STREAM_OUT);
    EXPECT_FALSE(m_orders[0].negotiated);

    // The same key again still ends the streams; no SRTP turns the flag off.
    ASSERT_EQ(m_security.SetOutboundSecurityConfiguration(&config), QRTP_ERR_NOERR);
    EXPECT_EQ(m_clears, 2);
    const CryptoConfiguration none = Config(CRYPTO_SUITE_NONE, {});
    ASSERT_EQ(m_security.SetOutboundSecurityConfiguration(&none), QRTP_ERR_NOERR);
    EXPECT_FALSE(m_context->GetOutboundConfig().IsSRTPEnabled());
    EXPECT_EQ(m_clears, 3);
    SecurityState state;
    EXPECT_EQ(m_security.GetSecurityConfiguration(&state), QRTP_ERR_NOERR);
    EXPECT_FALSE(state.srtpEnabled);
}

TEST_F(SessionSecurityTest, ARefusedConfigurationKeepsTheStreamsButNotTheOrder)
{
    const std::vector<uint8_t> shortKey(5, 0x42);
    const CryptoConfiguration config = Config(AES_CM_128_HMAC_SHA1_80, shortKey);
    EXPECT_NE(m_security.SetOutboundSecurityConfiguration(&config), QRTP_ERR_NOERR);
    EXPECT_NE(m_security.SetInboundSecurityConfiguration(&config), QRTP_ERR_NOERR);
    EXPECT_FALSE(m_context->GetOutboundConfig().IsSRTPEnabled());
    EXPECT_EQ(m_clears, 0);
    EXPECT_EQ(m_orders.size(), 2U);
    EXPECT_EQ(m_security.SetOutboundSecurityConfiguration(nullptr), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(m_security.GetSecurityConfiguration(nullptr), QRTP_ERR_INVALID_PARAM);
}

TEST_F(SessionSecurityTest, AnInboundConfigurationKeepsTheStreams)
{
    const std::vector<uint8_t> key(30, 0x17);
    const CryptoConfiguration config = Config(AES_CM_128_HMAC_SHA1_80, key);
    ASSERT_EQ(m_security.SetInboundSecurityConfiguration(&config), QRTP_ERR_NOERR);
    EXPECT_TRUE(m_context->GetInboundConfig().IsSRTPEnabled());
    EXPECT_EQ(m_clears, 0);
    ASSERT_EQ(m_orders.size(), 1U);
    EXPECT_EQ(m_orders[0].directions, STREAM_IN);
    SecurityState state;
    m_security.GetSecurityConfiguration(&state);
    EXPECT_TRUE(state.srtpEnabled);

    EXPECT_EQ(m_security.EnableMultiSSRCforSRTP(true), QRTP_ERR_NOERR);
    EXPECT_TRUE(m_context->IsMultiSSRCforSRTP());
}

} // namespace
} // namespace qrtp::test
