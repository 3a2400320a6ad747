// Game state between two sessions over a queued link, through the public headers.

#include "session/session_pair.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::PairConfig;
using test::SessionEnd;

constexpr CodecType kGameCodec = 60;
constexpr uint8_t kGamePayloadType = 120;
constexpr uint32_t kGameClockRate = 90000;

std::vector<uint8_t> State(uint32_t n)
{
    std::vector<uint8_t> bytes(20 + n * 37 % 900);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(n * 11 + i);
    return bytes;
}

Result SendState(SessionEnd& end, const std::vector<uint8_t>& state)
{
    MediaDataRecord record;
    record.type = MEDIA_TYPE_GAMESTATE;
    record.codecType = kGameCodec;
    record.data = state.data();
    record.size = static_cast<uint32_t>(state.size());
    record.marker = true;
    return end.channel->SendMediaData(&record);
}

class GamestateSession : public test::CVirtualClockTest {
protected:
    static PairConfig Config()
    {
        PairConfig config;
        config.type = QRTP_SESSION_GAMESTATE;
        config.codecType = kGameCodec;
        config.payloadType = kGamePayloadType;
        config.clockRate = kGameClockRate;
        config.link.delayMs = 15;
        return config;
    }
};

TEST_F(GamestateSession, StateArrivesUnchangedBothWaysWithoutPacing)
{
    CSessionPair pair(Config());
    ASSERT_NE(pair.A().channel, nullptr);
    ASSERT_NE(pair.B().channel, nullptr);
    std::vector<std::vector<uint8_t>> fromA;
    std::vector<std::vector<uint8_t>> fromB;
    for (uint32_t n = 0; n < 40; ++n) {
        fromA.push_back(State(n));
        fromB.push_back(State(n + 100));
        // Game state leaves inside the call: the wire holds it before the clock moves.
        const size_t sentBefore = pair.A().engine->RtpSent();
        ASSERT_EQ(SendState(pair.A(), fromA.back()), QRTP_ERR_NOERR);
        EXPECT_EQ(pair.A().engine->RtpSent(), sentBefore + 1);
        ASSERT_EQ(SendState(pair.B(), fromB.back()), QRTP_ERR_NOERR);
        pair.Run(20);
    }
    pair.Run(2000);
    EXPECT_EQ(pair.B().engine->Received(), fromA);
    EXPECT_EQ(pair.A().engine->Received(), fromB);
    EXPECT_GT(pair.B().engine->RtcpSent(), 0U);
}

TEST_F(GamestateSession, HasNoKeyFrameRequestsEyePositionOrPacedPass)
{
    CSessionPair pair(Config());
    IRTPSessionClient& session = *pair.A().session;
    const size_t rtcpBefore = pair.A().engine->RtcpSent();
    TrivueEyePosition position;
    EXPECT_EQ(session.SendTrivueEyePosition(1, &position), QRTP_ERR_NOT_APPLICABLE);
    EXPECT_EQ(session.IndicatePictureLoss(1, 0x1234, 0, true, nullptr), QRTP_ERR_NOERR);
    EXPECT_EQ(session.EnableMSync(true), QRTP_ERR_NOERR);
    EXPECT_FALSE(session.IsMSyncEnabled());
    EXPECT_EQ(session.RunModeOnSendThread(), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(pair.A().engine->RtcpSent(), rtcpBefore);
}

TEST_F(GamestateSession, SessionsComeAndGoWithStateInFlight)
{
    for (uint32_t round = 0; round < 6; ++round) {
        CSessionPair pair(Config());
        for (uint32_t n = 0; n < 5 + round; ++n) {
            ASSERT_EQ(SendState(pair.A(), State(n)), QRTP_ERR_NOERR);
            ASSERT_EQ(SendState(pair.B(), State(n)), QRTP_ERR_NOERR);
            pair.Run(round + 1, 1);
        }
        pair.Release();
    }
}

} // namespace
} // namespace qrtp
