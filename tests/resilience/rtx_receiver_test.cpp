/*
 * Feeds a retransmission receiver with hand-made media and RTX packets and checks which numbers it
 * requests, what it restores and how it copes with bytes that are not RTP. Receive passes a packet
 * in and Collect asks for the NACKs due at a given time, while restored packets arrive through a
 * callback in m_recovered. Requests depend on earlier packets and collections, so the steps of a
 * test build on one another. Each test runs with both kinds of NACK generator.
 */
#include "fake_rtp.h"
#include "resilience/rtx_receiver.h"
#include "support/resilience_log_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace rtx {
namespace {

using test::FakeRtp;

constexpr uint32_t kSsrc = 0x5000;
constexpr uint32_t kRtxSsrc = 0x5001;

struct Recovered {
    std::vector<uint8_t> packet;
    uint32_t nowMs;
    bool recoveredFlag;
};

class RtxReceiver : public testing::TestWithParam<uint32_t> {
protected:
    // The result tells whether feedback is due: the first packet says yes, and one that comes 10
    // ms after a collection says no.
    bool Receive(const std::vector<uint8_t>& packet, uint32_t nowMs, uint32_t recvType = kRecvOrdinary)
    {
        return m_receiver.ReceivedRtpPacket(packet, nowMs, recvType);
    }

    NackLists Collect(uint32_t nowMs)
    {
        NackLists lists;
        m_receiver.GetRtxNackSeqs(lists, nowMs);
        return lists;
    }

    std::vector<Recovered> m_recovered;
    CRovaRtxReceiver m_receiver{
        this,
        [](void* instance, std::span<const uint8_t> packet, uint32_t nowMs, bool recoveredFlag) {
            static_cast<RtxReceiver*>(instance)->m_recovered.push_back(
                {{packet.begin(), packet.end()}, nowMs, recoveredFlag});
        },
        [](void*, std::span<const uint8_t> packet, RtpPacketInfo& info) { return FakeRtp::Parse(packet, info); },
        50,
        10,
        1000,
        3000,
        180'000,
        GetParam()};
};

INSTANTIATE_TEST_SUITE_P(, RtxReceiver, testing::Values(kRingNackGenerator, kMapNackGenerator),
                         [](const auto& kind) { return kind.param == kMapNackGenerator ? "Map" : "Ring"; });

TEST_P(RtxReceiver, RestoresALostPacketOnceAndMeasuresHowLateItCame)
{
    const auto lost = FakeRtp::Media(kSsrc, 2, 100);
    EXPECT_TRUE(Receive(FakeRtp::Media(kSsrc, 1, 80), 1000));
    Receive(FakeRtp::Media(kSsrc, 3, 120), 1040);
    EXPECT_EQ(Collect(1050), (NackLists{{kSsrc, {2}}}));
    EXPECT_FALSE(Receive(FakeRtp::Media(kSsrc, 4, 140), 1060)); // within the feedback interval

    Receive(FakeRtp::Rtx(kRtxSsrc, 7, 190, lost), 1100, kRecvRecoveredByFec);
    // A second copy of a number already restored is dropped, and its later time stamp does not
    // change the delay.
    Receive(FakeRtp::Rtx(kRtxSsrc, 8, 230, lost), 1110);
    ASSERT_EQ(m_recovered.size(), 1u);
    EXPECT_EQ(m_recovered[0].packet, lost);
    EXPECT_EQ(m_recovered[0].nowMs, 1100u);
    EXPECT_TRUE(m_recovered[0].recoveredFlag);
    // The delay is the difference of the time stamps, 190 - 100 = 90, and not of the arrival
    // times.
    EXPECT_EQ(m_receiver.GetLastRtxDelay(1110), 90u);
    EXPECT_EQ(Collect(1200), NackLists{});

    // A packet that came by itself is not restored again, and the delay stays.
    Receive(FakeRtp::Rtx(kRtxSsrc, 9, 300, FakeRtp::Media(kSsrc, 3, 120)), 1200);
    EXPECT_EQ(m_recovered.size(), 1u);
    EXPECT_EQ(m_receiver.GetLastRtxDelay(2100), 90u);
    // The value is kept for 1000 ms after the restoration at 1100. Reading it later clears it,
    // which is why the earlier time 1500 then gives 0 as well.
    EXPECT_EQ(m_receiver.GetLastRtxDelay(2101), 0u);
    EXPECT_EQ(m_receiver.GetLastRtxDelay(1500), 0u);
}

TEST_P(RtxReceiver, IgnoresWhatItRestoredItselfAndWhatItCannotParse)
{
    const qrtp::test::CResilienceLogCapture log;
    Receive(FakeRtp::Media(kSsrc, 1), 0);
    // Had this packet been taken as an arrival, it would have opened a gap from 2 to 4 and led to
    // requests.
    EXPECT_FALSE(Receive(FakeRtp::Media(kSsrc, 5), 10, kRecvRecoveredByRtx));
    EXPECT_EQ(Collect(100), NackLists{});

    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> garbage(random() % 16);
        for (uint8_t& byte : garbage)
            byte = static_cast<uint8_t>(random());
        const auto rtx = FakeRtp::Rtx(kRtxSsrc, static_cast<uint16_t>(i), 0, garbage);
        // Pieces too short for a header are wrapped as RTX payload, so that the inner parse meets
        // them; longer ones go in as they are.
        Receive(garbage.size() < FakeRtp::kHeaderBytes ? rtx : garbage, 200);
    }
    EXPECT_GT(log.Count("Error when parsing rtp packet"), 0u);
    // Random bytes that do parse can name a new SSRC each time, so the number of generators has to
    // stay bounded.
    EXPECT_LE(m_receiver.GetNackGenerator().GeneratorCount(), MultistreamNackGenerator::kMaxGenerators);
}

TEST_P(RtxReceiver, ForwardsItsSettingsToTheGenerators)
{
    m_receiver.SetExpiration(300);
    m_receiver.SetMaxRetry(2);
    // Without this wait the gap can be requested in the same millisecond in which it appears.
    m_receiver.SetOutOfOrderWait(0);
    m_receiver.SetMaxSize(3);
    EXPECT_EQ(m_receiver.GetExpiration(), 300u);
    m_receiver.UpdateRTT(5, 0);
    EXPECT_EQ(m_receiver.GetRTT(), MultistreamNackGenerator::kMinRttMs);

    Receive(FakeRtp::Media(kSsrc, 1), 0);
    Receive(FakeRtp::Media(kSsrc, 5), 0);
    NackLists lists;
    // The three missing numbers reach the maximum size of 3. The code reports that, but the list
    // is still filled.
    EXPECT_EQ(m_receiver.GetRtxNackSeqs(lists, 0), kNackLimitReached);
    EXPECT_EQ(lists, (NackLists{{kSsrc, {2, 3, 4}}}));
    // Both ends of the range are included, so only 4 is left to request.
    m_receiver.MarkRangeReceived(kSsrc, 2, 3, 60);
    EXPECT_EQ(Collect(60), (NackLists{{kSsrc, {4}}}));
    EXPECT_EQ(Collect(120), NackLists{}); // two requests are the most
}

} // namespace
} // namespace rtx
