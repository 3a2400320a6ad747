// Game state between two sessions, through the public headers alone.

#include "session/session_pair.h"

#include <gtest/gtest.h>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::PairConfig;

constexpr CodecType kGameCodec = 60;

// The virtual clock stands still until a test runs the pair, so how much time lies between two
// sends is the test's choice.
class GamestateSession : public test::CVirtualClockTest {};

// Fills one record from `state` and sends it at the current virtual time. The record only points
// at the vector's bytes, so the vector must stay alive and unchanged for the length of the call.
Result SendState(test::SessionEnd& end, const std::vector<uint8_t>& state)
{
    MediaDataRecord record;
    record.type = MEDIA_TYPE_GAMESTATE;
    record.codecType = kGameCodec;
    record.captureTick = NowMs();
    record.data = state.data();
    record.size = static_cast<uint32_t>(state.size());
    return end.channel->SendMediaData(&record);
}

TEST_F(GamestateSession, StatesArriveUnchangedAndTheSessionAnswersLikeAGameStateOne)
{
    PairConfig config;
    config.type = QRTP_SESSION_GAMESTATE;
    config.codecType = kGameCodec;
    config.payloadType = 120;
    // The other test uses 90000 here, so delivery is checked both with and without a clock rate.
    config.clockRate = 0;
    config.link.delayMs = 15;
    CSessionPair pair(config);
    ASSERT_NE(pair.A().channel, nullptr);

    std::vector<std::vector<uint8_t>> sent;
    for (uint8_t i = 0; i < 20; ++i) {
        // State i holds 30 + i bytes of value i, from 30 to 49 bytes, so a lost, swapped or merged
        // state breaks the comparison below.
        sent.emplace_back(static_cast<size_t>(30 + i), i);
        ASSERT_EQ(SendState(pair.A(), sent.back()), QRTP_ERR_NOERR) << int{i};
        pair.Run(50);
    }
    pair.Run(200);
    EXPECT_EQ(pair.B().engine->Received(), sent);

    // Counted after the run, so the last check sees just what the two feedback calls add: nothing,
    // even though the second one returns success.
    const size_t rtcp = pair.A().engine->RtcpSent();
    EXPECT_EQ(pair.A().session->SendTrivueEyePosition(1, nullptr), QRTP_ERR_NOT_APPLICABLE);
    bool usedMSync = true;
    EXPECT_EQ(pair.A().session->IndicatePictureLoss(1, 0, 0, false, &usedMSync), QRTP_ERR_NOERR);
    EXPECT_EQ(pair.A().engine->RtcpSent(), rtcp);
}

TEST_F(GamestateSession, StateGoesBothWaysInsideTheCallAndSessionsComeAndGoWithStateInFlight)
{
    PairConfig config;
    config.type = QRTP_SESSION_GAMESTATE;
    config.codecType = kGameCodec;
    config.payloadType = 120;
    config.clockRate = 90000;
    config.link.delayMs = 15;
    for (uint32_t round = 0; round < 4; ++round) {
        CSessionPair pair(config);
        std::vector<std::vector<uint8_t>> fromA;
        std::vector<std::vector<uint8_t>> fromB;
        for (uint32_t n = 0; n < 10 + round; ++n) {
            // Sizes run from 20 to 464 bytes for A and from 40 to 676 for B. The fill bytes differ
            // by 100, so a state that came back to its own sender would show.
            fromA.emplace_back(static_cast<size_t>(20 + n * 37 % 900), static_cast<uint8_t>(n));
            fromB.emplace_back(static_cast<size_t>(40 + n * 53 % 700), static_cast<uint8_t>(n + 100));
            // Game state leaves inside the call: the wire holds it before the clock moves.
            const size_t sentBefore = pair.A().engine->RtpSent();
            ASSERT_EQ(SendState(pair.A(), fromA.back()), QRTP_ERR_NOERR);
            EXPECT_EQ(pair.A().engine->RtpSent(), sentBefore + 1);
            ASSERT_EQ(SendState(pair.B(), fromB.back()), QRTP_ERR_NOERR);
            pair.Run(20);
        }
        // Rounds 1 and 3 end without comparing what arrived; rounds 0 and 2 wait 500 ms, far
        // beyond the 15 ms delay, and compare.
        if (round % 2 == 1) {
            // Released with the last states still on the link.
            pair.Release();
            continue;
        }
        pair.Run(500);
        EXPECT_EQ(pair.B().engine->Received(), fromA);
        EXPECT_EQ(pair.A().engine->Received(), fromB);
        // Nothing of the video client: no MSync and no paced pass.
        EXPECT_EQ(pair.A().session->EnableMSync(true), QRTP_ERR_NOERR);
        EXPECT_FALSE(pair.A().session->IsMSyncEnabled());
        EXPECT_EQ(pair.A().session->RunModeOnSendThread(), QRTP_ERR_INVALID_PARAM);
    }
}

} // namespace
} // namespace qrtp
