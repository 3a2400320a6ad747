// When audio FEC reaches the wire, through the public headers alone. FEC for audio is dynamic: none without loss.
// Beside retransmission it waits for a loss and a round trip at which a repair by retransmission would come late.
// The fixed scheme sends it from the first packet; on the newer interface only without retransmission, since there
// FEC beside retransmission is always left to the QoS controller.

#include "session/whole_media.h"

#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::CWireTap;
using test::WirePacket;

// Runs a two-way audio call for each table row over a simulated link, and judges from the packets
// heading to B whether FEC was sent. The row's settings go into the configuration before the pair
// is built, the extension and the scheme are set next, and the tap is placed last, so frames flow
// only once all of it is ready. The tap's count is then held against the sender's own statistics,
// and the records at B against the frames that were sent.
constexpr uint32_t kFrameMs = 20;
// 960 samples in 20 ms make a 48 kHz clock, so frame 2 carries timestamp 1920.
constexpr uint32_t kSamplesPerFrame = 960;

struct FecCase {
    const char* name;
    bool freshApi;
    bool rtx;
    /// SetDynamicFecScheme's id, or -1 to leave the default.
    int scheme;
    uint32_t delayMs;
    double loss;
    // Length of the sending phase in virtual time: 10 gives 10 * 1000 / 20 = 500 frames.
    uint32_t seconds;
    bool expectFec;
};

void PrintTo(const FecCase& c, std::ostream* out)
{
    *out << c.name;
}

class WholeAudioFec : public test::CVirtualClockTest, public ::testing::WithParamInterface<FecCase> {};

TEST_P(WholeAudioFec, ReachesTheWireWhenItShould)
{
    const FecCase& c = GetParam();
    test::PairConfig config = test::WholeConfig(QRTP_SESSION_AUDIO, c.freshApi);
    config.fec = true;
    config.rtx = c.rtx;
    config.qos = true;
    config.link.delayMs = c.delayMs;
    config.link.lossRatio = c.loss;
    CSessionPair pair(config);
    ASSERT_NE(pair.A().channel, nullptr);
    if (!c.rtx) {
        // The send-time extension that network-metric feedback reads; retransmission registers it too.
        const std::string uri = "http://" + GetRTPExtensionUriHosts().library + "/timestamp#100us";
        for (IRTPSessionClient* session : {pair.A().session, pair.B().session})
            ASSERT_EQ(session->RegisterRTPExtensionId(uri.c_str(), test::kPairTimestampExtensionId, STREAM_BOTH),
                      QRTP_ERR_NOERR);
    }
    // Zero is a scheme id in its own right, so only a negative value means the default. Both ends
    // get the scheme before either sends.
    if (c.scheme >= 0) {
        ASSERT_EQ(pair.A().session->SetDynamicFecScheme(static_cast<DynamicFecScheme>(c.scheme)), QRTP_ERR_NOERR);
        ASSERT_EQ(pair.B().session->SetDynamicFecScheme(static_cast<DynamicFecScheme>(c.scheme)), QRTP_ERR_NOERR);
    }
    CWireTap tap(pair.ToB());

    const auto frames = test::MakeFrames(QRTP_SESSION_AUDIO, c.seconds * 1000 / kFrameMs, 125);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(test::SendFrame(pair.A(), QRTP_SESSION_AUDIO, frames[i], static_cast<uint32_t>(i) * kSamplesPerFrame,
                                  CODEC_TYPE_AUDIO_FIRST),
                  QRTP_ERR_NOERR);
        ASSERT_EQ(test::SendFrame(pair.B(), QRTP_SESSION_AUDIO, frames[i], static_cast<uint32_t>(i) * kSamplesPerFrame,
                                  CODEC_TYPE_AUDIO_FIRST),
                  QRTP_ERR_NOERR);
        pair.Run(kFrameMs, 10);
    }
    // One more second without new frames lets packets still on the link, and late repairs, arrive
    // before anything is counted.
    pair.Run(1000);

    size_t fecOnWire = 0;
    size_t firstFec = 0;
    const auto packets = tap.Packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        if (!packets[i].rtcp && test::PayloadTypeOf(packets[i]) == test::kPairFecPayloadType) {
            // The index must be taken before the count goes up, since a count of 0 is what marks
            // the first FEC packet.
            firstFec = fecOnWire == 0 ? i : firstFec;
            ++fecOnWire;
        }
    }
    RTPSessionStats sender;
    RTPSessionStats receiver;
    ASSERT_EQ(pair.A().session->GetSessionStats(sender), QRTP_ERR_NOERR);
    ASSERT_EQ(pair.B().session->GetSessionStats(receiver), QRTP_ERR_NOERR);
    std::cout << c.name << ": " << fecOnWire << " FEC packets of " << packets.size() << " sent, the first at "
              << firstFec << "; " << receiver.recv.FECRecoveredPackets << " recovered, rtt " << sender.send.rtt
              << " ms, lost " << pair.ToB().Counters().lost << "\n";
    if (!c.expectFec) {
        EXPECT_EQ(fecOnWire, 0U);
        EXPECT_EQ(sender.send.fecSentPackets, 0U);
        return;
    }
    // A twentieth of the frames is the floor: 10 seconds give 500 frames, so more than 25 FEC
    // packets are needed.
    EXPECT_GT(fecOnWire, frames.size() / 20);
    // Under loss the two counts can agree only if the tap records a packet before the link drops
    // it.
    EXPECT_EQ(sender.send.fecSentPackets, fecOnWire);
    if (c.loss > 0) {
        EXPECT_GT(receiver.recv.FECRecoveredPackets, 0U);
    }
    // What arrived, recovered or not, arrived once and byte for byte.
    std::set<std::vector<uint8_t>> sent;
    for (const auto& frame : frames)
        sent.insert(frame.bytes);
    std::set<std::vector<uint8_t>> seen;
    // Neither gaps nor order are judged here, since loss may leave some frames unrepaired.
    for (const auto& record : pair.B().engine->Received()) {
        EXPECT_EQ(sent.count(record), 1U) << record.size() << " bytes that were never sent";
        // This relies on MakeFrames giving frames that differ from each other; two equal ones
        // would look like a double delivery.
        EXPECT_TRUE(seen.insert(record).second) << "a record delivered twice";
    }
}

// After the name, a row reads: newer interface, retransmission, scheme, delay in ms, loss ratio,
// seconds, FEC expected. The names become test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeAudioFec,
    ::testing::Values(FecCase{"OlderNoLossNoFec", false, true, -1, 20, 0, 10, false},
                      FecCase{"OlderFixedSchemeWithoutLoss", false, true, 0, 20, 0, 4, true},
                      FecCase{"OlderFixedSchemeUnderLoss", false, true, 0, 20, 0.1, 6, true},
                      FecCase{"OlderWithoutRtxUnderLoss", false, false, -1, 20, 0.1, 20, true},
                      FecCase{"OlderWithRtxAtASmallLossAndShortRoundTrip", false, true, -1, 20, 0.05, 20, false},
                      FecCase{"OlderWithRtxAtAHighLossAndLongRoundTrip", false, true, -1, 100, 0.3, 30, true},
                      FecCase{"NewerNoLossNoFec", true, true, -1, 20, 0, 10, false},
                      FecCase{"NewerWithRtxAtASmallLossAndShortRoundTrip", true, true, -1, 20, 0.1, 20, false},
                      FecCase{"NewerWithRtxAtAHighLossAndLongRoundTrip", true, true, -1, 100, 0.3, 30, true},
                      FecCase{"NewerFixedSchemeWithRtx", true, true, 0, 20, 0.1, 10, false},
                      FecCase{"NewerFixedSchemeWithoutRtx", true, false, 0, 20, 0.1, 10, true},
                      FecCase{"NewerWithoutRtxUnderLoss", true, false, -1, 20, 0.1, 20, true}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace qrtp
