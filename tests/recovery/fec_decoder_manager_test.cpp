/*
 * Runs real encoder managers against a decoder manager. CFecSender produces media and repair
 * packets, and the fixture passes them on, less those that a test declares lost; the decoder
 * manager's two callbacks fill m_rebuilt and m_notices, which the assertions read. Time moves only
 * through AdvanceMs, and each packet passed through Receive adds 2 ms, so the idle times in the
 * tests follow from the number of packets and the explicit steps. Sending and receiving use
 * separate sessions, so a flag set for one side does not reach the other.
 */
#include "fake_recovery_session.h"
#include "fec_test_stream.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/fec_encoder_manager.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "support/resilience_log_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <random>

namespace qrtp {
namespace {

using test::Bytes;

constexpr uint32_t kClockRate = 90000;
constexpr uint32_t kMediaSsrc = 0x4D4D;
constexpr uint32_t kCsi = 0x77;
// Also the largest number of media packets that a test drops from one block: 2 of 4 media plus 2
// repairs still make the 4 packets that a block needs.
constexpr int32_t kRepairs = 2;
constexpr uint32_t kBlockPackets = 4;

struct Block {
    std::vector<Bytes> media;
    std::vector<Bytes> repairs;
};

struct Rebuilt {
    uint32_t csi;
    uint32_t ssrc;
    uint16_t seq;
    Bytes bytes;
};

// A call of the second callback. The SSRC is that of the FEC stream, not of the media, and both
// ends of the range are included: two repair packets give last - first = 1.
struct Notice {
    uint32_t ssrc;
    uint16_t first;
    uint16_t last;
};

/// The sending side of one FEC stream, which protects kMediaSsrc with 2 repair packets per 4 media packets.
class CFecSender {
public:
    CFecSender(const std::shared_ptr<IRecoverySession>& session, uint8_t version)
    {
        FECInfo info;
        info.fecVersion = version;
        info.fecPayloadType = test::kFecPayloadType;
        m_encoder = std::make_shared<CRovaEncoderManager>(session, info, kClockRate, nullptr);
        // The configuration has to be in place before the first media packet, since it decides
        // after how many packets the repairs are made.
        m_encoder->OnFecConfigChange(test::FixedFecConfig(kRepairs, kBlockPackets), NowMs());
    }

    // Makes the next four media packets, numbered on from the block before, and takes the repairs
    // that the encoder made for them. Calling it and ignoring the result still moves the sequence
    // numbers on, as for a block lost in whole.
    Block NextBlock()
    {
        Block block;
        for (uint32_t i = 0; i < kBlockPackets; ++i) {
            // The size argument runs from 100 to 999, so the packets of a block usually differ in
            // length, and a rebuilt one must match in length as well as content.
            block.media.push_back(test::MakeMediaPacket(kMediaSsrc, m_seq, kCsi, 100 + m_random() % 900, m_random));
            CCmMessageBlock view = CCmMessageBlock::View(block.media.back());
            EXPECT_TRUE(m_encoder->AddMediaPacket(kCsi, kMediaSsrc, m_seq++, view, false, 0));
        }
        block.repairs = test::DrainFecPackets(*m_encoder);
        EXPECT_EQ(block.repairs.size(), static_cast<size_t>(kRepairs));
        // The tests read each repair: a short block fails them, with empty packets, rather than ending the run.
        block.repairs.resize(kRepairs);
        return block;
    }

    /// Media of the protected SSRC that another sender also protects: the same packets, as the other made them.
    void Protect(const Bytes& media)
    {
        // The sequence number is read from the packet's RTP header, high byte first: 0xFD and 0xE8
        // give 65000. Both senders' repairs then refer to the same packets.
        CCmMessageBlock view = CCmMessageBlock::View(media);
        EXPECT_TRUE(m_encoder->AddMediaPacket(kCsi, kMediaSsrc, static_cast<uint16_t>(media[2] << 8 | media[3]), view,
                                              false, 0));
    }

    // Takes the waiting repairs out of the encoder, so call it once for each protected block;
    // otherwise they are handed over with those of a later one.
    std::vector<Bytes> Repairs() { return test::DrainFecPackets(*m_encoder); }
    uint32_t Ssrc() const { return m_encoder->GetFecSSRC(); }

private:
    std::shared_ptr<CRovaEncoderManager> m_encoder;
    uint16_t m_seq = 65000;
    // The fixed seed gives the same packets in each run. Two senders that both call NextBlock
    // would also make identical media, so tests with two streams let one sender make the packets
    // and the other protect them.
    std::mt19937 m_random{99};
};

/// A forged repair packet from `fecSsrc` whose header lists one packet of each SSRC given.
Bytes ForgedRepair(uint32_t fecSsrc, uint16_t seq, const std::vector<uint32_t>& listed)
{
    rova::CRsFecHeader header;
    for (const uint32_t ssrc : listed)
        EXPECT_TRUE(header.AddSourceSymbol(ssrc, 7, false));
    header.SetRepairCount(1);
    // The repair's index follows those of the sources: with three SSRCs listed, the sources are 0
    // to 2 and the repair is 3.
    header.SetEncSymIdx(static_cast<uint8_t>(listed.size()));
    // After the header come two bytes that hold the size 60, high byte first, and then 60 bytes of
    // filler.
    Bytes payload(header.GetHeaderLength() + 2 + 60, 0x5A);
    EXPECT_NE(header.Generate(payload), 0);
    payload[header.GetHeaderLength()] = 0;
    payload[header.GetHeaderLength() + 1] = 60;
    CRTPPacket packet;
    packet.SetSSRC(fecSsrc);
    packet.SetSequenceNumber(seq);
    packet.SetPayloadType(test::kFecPayloadType);
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    return test::PackFecPacket(packet);
}

class FecDecoderManager : public test::CVirtualClockTest {
protected:
    // The members' initializers have run by now, so m_session exists when Make passes it on.
    FecDecoderManager() { m_manager = Make(0); }

    // The manager is tied to the m_session of this moment. A test that replaces the session has to
    // call Make again, or the old manager keeps the old one.
    std::shared_ptr<CRovaDecoderManager> Make(uint8_t version, uint8_t payloadType = test::kFecPayloadType)
    {
        FECInfo info;
        info.fecVersion = version;
        info.fecPayloadType = payloadType;
        return std::make_shared<CRovaDecoderManager>(
            m_session, info, kClockRate,
            [this](uint32_t csi, uint32_t ssrc, uint16_t seq, CCmMessageBlock& packet) {
                // Recorded before m_onRebuilt runs, so anything rebuilt because of the hook is
                // listed after this packet.
                m_rebuilt.push_back({csi, ssrc, seq, test::ToBytes(packet)});
                if (m_onRebuilt)
                    m_onRebuilt(packet);
            },
            [this](uint32_t ssrc, uint16_t first, uint16_t last) {
                m_notices.push_back({ssrc, first, last});
            });
    }

    // Returns the manager's own result: the tests expect 0 for a packet that is refused or that no
    // FEC stream wants, and 1 where one stream takes it.
    uint32_t Receive(const Bytes& packet, uint8_t rtxMark = 0)
    {
        CCmMessageBlock block = CCmMessageBlock::View(packet);
        const uint32_t offered = m_manager->ReceivePacket(block, rtxMark);
        AdvanceMs(2);
        return offered;
    }

    /// Delivers the block without the media packets at `lost`, repair packets last.
    void ReceiveBlock(const Block& block, std::initializer_list<size_t> lost = {})
    {
        // The entries of `lost` are positions in the block, not sequence numbers: {1, 2} in a
        // sender's second block drops 65005 and 65006.
        for (size_t i = 0; i < block.media.size(); ++i) {
            if (std::find(lost.begin(), lost.end(), i) == lost.end())
                Receive(block.media[i]);
        }
        for (const Bytes& repair : block.repairs)
            Receive(repair);
    }

    std::shared_ptr<test::CFakeRecoverySession> m_session = std::make_shared<test::CFakeRecoverySession>();
    std::shared_ptr<test::CFakeRecoverySession> m_sending = std::make_shared<test::CFakeRecoverySession>();
    std::shared_ptr<CRovaDecoderManager> m_manager;
    std::vector<Rebuilt> m_rebuilt;
    std::vector<Notice> m_notices;
    std::function<void(CCmMessageBlock&)> m_onRebuilt;
};

TEST_F(FecDecoderManager, RefusesStrangersDuplicatesAndMediaOfNoFecStream)
{
    CFecSender sender(m_sending, rova::kFecHeaderV0);
    const Block block = sender.NextBlock();
    EXPECT_EQ(Receive(block.media[0]), 0U) << "no FEC stream lists the SSRC yet";
    EXPECT_EQ(Receive(Bytes{0x80, 0x60, 0x00}), 0U);
    Bytes notFec = block.repairs[0];
    // The fixed RTP header of 12 bytes stays intact, so the payload type still matches and the
    // refusal must come from the FEC payload itself.
    std::fill(notFec.begin() + 16, notFec.end(), 0xFF);
    EXPECT_EQ(Receive(notFec), 0U);

    EXPECT_EQ(Receive(block.repairs[1]), 1U);
    EXPECT_EQ(Receive(block.repairs[1]), 0U);
    EXPECT_EQ(Receive(block.media[1]), 1U);
    EXPECT_EQ(Receive(block.media[1]), 0U);
    EXPECT_EQ(m_manager->GetDecoderCount(), 1U);

    // A new manager has no memory of earlier packets, so the 0 below comes from the payload type
    // and not from a duplicate.
    m_manager = Make(0, 0);
    EXPECT_EQ(Receive(block.repairs[0]), 0U);
}

TEST_F(FecDecoderManager, ANewRegistrationMovesThePayloadTypeThatTheReceivePathMatches)
{
    EXPECT_EQ(m_manager->GetFecPayloadType(), test::kFecPayloadType);
    FECInfo info;
    info.fecPayloadType = test::kFecPayloadType + 1;
    info.fecVersion = 1;
    m_manager->UpdateFecInfo(info, kClockRate);
    EXPECT_EQ(m_manager->GetFecPayloadType(), test::kFecPayloadType + 1);
    EXPECT_EQ(m_manager->GetFecVersion(), 1);
}

TEST_F(FecDecoderManager, RebuildsWithANewerHeaderVersionAndTellsTheRetransmissionWhenAsked)
{
    // Set before the manager is made, so it holds from the manager's construction on.
    m_session->rtxForFec = true;
    m_manager = Make(rova::kFecHeaderV0);
    CFecSender sender(m_sending, rova::kFecHeaderV1);
    ReceiveBlock(sender.NextBlock());
    const Block block = sender.NextBlock();
    // Two losses are as many as there are repairs, so the block is rebuilt only if both repairs
    // are used. The decoder was set up for V0 and must follow the version in the packets.
    ReceiveBlock(block, {1, 2});

    ASSERT_EQ(m_rebuilt.size(), 2U);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(m_rebuilt[i].bytes, block.media[i + 1]);
        EXPECT_EQ(m_rebuilt[i].csi, kCsi);
        EXPECT_EQ(m_rebuilt[i].ssrc, kMediaSsrc);
    }
    ASSERT_FALSE(m_notices.empty());
    EXPECT_EQ(m_notices.back().ssrc, sender.Ssrc());
    // The cast keeps the difference right even where the repair sequence numbers wrap between
    // first and last.
    EXPECT_EQ(static_cast<uint16_t>(m_notices.back().last - m_notices.back().first), kRepairs - 1);
}

TEST_F(FecDecoderManager, AScreenShareTakesAnExpirationOnlyWithRetransmissionForItsShare)
{
    // The log text expected below contains this number, so the two have to change together.
    constexpr uint32_t kExpirationMs = 500;
    const struct {
        QRTPSessionType type;
        bool rtxForHfpsShare;
        bool taken;
    } cases[] = {
        {QRTP_SESSION_VIDEO, false, true},
        {QRTP_SESSION_SCREEN_SHARE, false, false},
        {QRTP_SESSION_SCREEN_SHARE, true, true},
    };
    for (const auto& c : cases) {
        m_session = std::make_shared<test::CFakeRecoverySession>(c.type);
        m_session->rtxForHfpsShare = c.rtxForHfpsShare;
        m_manager = Make(rova::kFecHeaderV0);
        m_manager->SetFecExpiration(kExpirationMs);
        // Capturing starts after SetFecExpiration on the manager, so a match can come only from
        // what is logged while the block is received.
        const qrtp::test::CResilienceLogCapture log;
        CFecSender sender(m_sending, rova::kFecHeaderV0);
        ReceiveBlock(sender.NextBlock());
        EXPECT_EQ(log.Contains("CRovaRSRecoveryDecoder::SetFecExpiration, expirationMs=500"), c.taken) << c.type;
    }
}

TEST_F(FecDecoderManager, ACallbackMayFeedPacketsBackIn)
{
    CFecSender sender(m_sending, rova::kFecHeaderV0);
    ReceiveBlock(sender.NextBlock());
    const Block next = sender.NextBlock();
    // As a session does with a rebuilt retransmission: the packet comes back, restored by retransmission.
    m_onRebuilt = [&](CCmMessageBlock& packet) { m_manager->ReceivePacket(packet, 1); };
    // The hook calls ReceivePacket from inside the callback that another ReceivePacket made. The
    // manager must therefore allow re-entry, and the returning packet must not be delivered a
    // second time, which the size of 1 checks.
    ReceiveBlock(next, {0});
    ASSERT_EQ(m_rebuilt.size(), 1U);
    EXPECT_EQ(m_rebuilt[0].bytes, next.media[0]);
}

// Anyone can send repair packets that list the genuine media, so the media that a stream protects keep no decoder:
// only the stream's own repair packets do.
TEST_F(FecDecoderManager, AStreamGoesWhenItsRepairPacketsStopThoughItsMediaGoOn)
{
    CFecSender first(m_sending, rova::kFecHeaderV0);
    CFecSender second(m_sending, rova::kFecHeaderV0);
    auto sendBoth = [&](std::initializer_list<size_t> lost, bool secondToo) {
        const Block block = first.NextBlock();
        for (const Bytes& media : block.media)
            second.Protect(media);
        // Drained even when they are not sent, so that a later round does not deliver old repairs.
        const std::vector<Bytes> secondRepairs = second.Repairs();
        if (secondToo) {
            for (const Bytes& repair : secondRepairs)
                Receive(repair);
        }
        ReceiveBlock(block, lost);
        return block;
    };
    sendBoth({}, true);
    EXPECT_EQ(m_manager->GetDecoderCount(), 2U);

    // The second stream stops; the media that it protects go on, with the first stream's repairs.
    for (int i = 0; i < 24; ++i) {
        // A round takes 6 packets of 2 ms plus 200 ms, 212 ms in all. The last packet of the 24th
        // arrives 4.9 s after the second stream's last repair, just short of the limit; the clock
        // passes 5 s only afterwards, when no packet is there to act on it.
        sendBoth({}, false);
        AdvanceMs(200);
    }
    EXPECT_EQ(m_manager->GetDecoderCount(), 2U) << "not yet 5 s without its repair packets";
    for (int i = 0; i < 6; ++i) {
        sendBoth({}, false);
        AdvanceMs(200);
    }
    // By now about 6.4 s have passed since the second stream's last repair, while the first
    // stream's repairs came in every round and keep its decoder.
    sendBoth({}, false);
    EXPECT_EQ(m_manager->GetDecoderCount(), 1U);
    const Block lossy = sendBoth({2}, false);
    ASSERT_FALSE(m_rebuilt.empty());
    EXPECT_EQ(m_rebuilt.back().bytes, lossy.media[2]);
}

// A sender that turns FEC off while its media go on, and on again later: the decoder that went in the pause comes back
// with the first repair packet, and repairs from the next block.
TEST_F(FecDecoderManager, AStreamThatPausedPastTheIdleTimeRepairsAgain)
{
    CFecSender sender(m_sending, rova::kFecHeaderV0);
    ReceiveBlock(sender.NextBlock());
    // Past the idle time and the sweep after it.
    for (int i = 0; i < 60; ++i) {
        // The repairs of these blocks are thrown away. The loop's range refers to a member of the
        // temporary Block, which keeps the whole Block alive until the loop ends. Sixty rounds of
        // 208 ms make about 12.5 s.
        for (const Bytes& media : sender.NextBlock().media)
            Receive(media);
        AdvanceMs(200);
    }
    EXPECT_EQ(m_manager->GetDecoderCount(), 0U);

    ReceiveBlock(sender.NextBlock());
    EXPECT_EQ(m_manager->GetDecoderCount(), 1U);
    const Block lossy = sender.NextBlock();
    ReceiveBlock(lossy, {1});
    ASSERT_EQ(m_rebuilt.size(), 1U);
    EXPECT_EQ(m_rebuilt[0].bytes, lossy.media[1]);
}

TEST_F(FecDecoderManager, TwoFecStreamsOfOneSsrcDeliverARebuiltPacketOnce)
{
    CFecSender first(m_sending, rova::kFecHeaderV0);
    CFecSender second(m_sending, rova::kFecHeaderV1);
    Block lossy;
    for (int round = 0; round < 3; ++round) {
        const Block block = first.NextBlock();
        for (const Bytes& media : block.media)
            second.Protect(media);
        const std::vector<Bytes> secondRepairs = second.Repairs();
        // Two rounds without loss let both streams become known before the third drops a packet.
        if (round < 2) {
            ReceiveBlock(block);
        } else {
            ReceiveBlock(block, {2});
            lossy = block;
        }
        // Coming last, the second stream's repairs could rebuild the packet that the first stream
        // has already restored. It must be neither delivered nor counted again.
        for (const Bytes& repair : secondRepairs)
            Receive(repair);
    }
    ASSERT_EQ(m_rebuilt.size(), 1U);
    EXPECT_EQ(m_rebuilt[0].bytes, lossy.media[2]);
    EXPECT_EQ(m_manager->GetRecoveredCount(), 1U);
}

TEST_F(FecDecoderManager, MediaReceivedBeforeTheirFirstRepairPacketAreNotDeliveredAgain)
{
    // As many repair packets as media: the first block can be rebuilt from them alone.
    FECInfo info;
    info.fecPayloadType = test::kFecPayloadType;
    auto encoder = std::make_shared<CRovaEncoderManager>(m_sending, info, kClockRate, nullptr);
    encoder->OnFecConfigChange(test::FixedFecConfig(3, 3), NowMs());
    std::mt19937 random(3);
    std::vector<Bytes> media;
    for (uint16_t seq = 10; seq < 13; ++seq) {
        media.push_back(test::MakeMediaPacket(kMediaSsrc, seq, kCsi, 300, random));
        CCmMessageBlock view = CCmMessageBlock::View(media.back());
        ASSERT_TRUE(encoder->AddMediaPacket(kCsi, kMediaSsrc, seq, view, false, 0));
    }
    const std::vector<Bytes> repairs = test::DrainFecPackets(*encoder);
    ASSERT_EQ(repairs.size(), 3U);

    // No stream lists the SSRC yet, so each packet is offered to nobody, but its sequence number
    // must still be remembered, or the repairs below would deliver all three again.
    for (const Bytes& packet : media)
        EXPECT_EQ(Receive(packet), 0U);
    for (const Bytes& repair : repairs)
        Receive(repair);
    EXPECT_TRUE(m_rebuilt.empty());
    EXPECT_EQ(m_manager->GetRecoveredCount(), 0U);
}

TEST_F(FecDecoderManager, AMediaSsrcSilentFor5SecondsGetsAFreshWindow)
{
    CFecSender sender(m_sending, rova::kFecHeaderV0);
    const Block block = sender.NextBlock();
    ReceiveBlock(block);
    const Bytes& media = block.media[0];
    EXPECT_EQ(Receive(media), 0U);
    // Three steps of about 2 s leave the media silent for some 6 s, while the repairs are never
    // more than about 2 s apart. The packet refused as a duplicate above is then taken as new.
    for (int i = 0; i < 3; ++i) {
        AdvanceMs(2000);
        // Repair packets keep the FEC stream alive; its media stay away.
        Receive(sender.NextBlock().repairs[0]);
    }
    EXPECT_EQ(Receive(media), 1U);
}

TEST_F(FecDecoderManager, CollectsReportsAtMostOnceASecondWhileFeedbackIsOn)
{
    CFecSender sender(m_sending, rova::kFecHeaderV0);
    std::vector<CRovaDecoderManager::FeedbackEntry> reports;
    for (int i = 0; i < 40; ++i)
        ReceiveBlock(sender.NextBlock(), {1});
    EXPECT_FALSE(m_manager->TakeFeedbackReports(reports)) << "feedback is off";

    m_manager->EnableFecFeedback(true);
    // Each round lasts 5 packets of 2 ms plus 30 ms, so 40 rounds span 1.6 s, more than the second
    // that a report needs. One packet in four is lost and rebuilt, hence a loss before repair and
    // none after it.
    for (int i = 0; i < 40; ++i) {
        ReceiveBlock(sender.NextBlock(), {1});
        AdvanceMs(30);
    }
    ASSERT_TRUE(m_manager->TakeFeedbackReports(reports));
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_EQ(reports[0].groupId, sender.Ssrc());
    EXPECT_GT(reports[0].report.beforeLoss, 0);
    EXPECT_EQ(reports[0].report.afterLoss, 0);

    std::vector<CRovaDecoderManager::FeedbackEntry> again;
    // This block adds only 12 ms since the last reports were taken.
    ReceiveBlock(sender.NextBlock());
    EXPECT_FALSE(m_manager->TakeFeedbackReports(again));
}

TEST_F(FecDecoderManager, AFloodOfForgedSsrcsStaysBoundedAndARealStreamRecoversAfterwards)
{
    std::mt19937 random(5);
    // Counts up without reuse, so no two forged SSRCs are equal: the first stream is 0x10000000
    // and lists the next three, and the second stream is 0x10000004.
    uint32_t forged = 0x10000000;
    // New FEC streams, each listing new media SSRCs; then one stream that lists new ones without end.
    for (int i = 0; i < 300; ++i) {
        const uint32_t fecSsrc = forged++;
        // Each of these streams accounts for four tracked SSRCs, its own and the three listed,
        // which is the 4 in the total below.
        Receive(ForgedRepair(fecSsrc, static_cast<uint16_t>(random()), {forged, forged + 1, forged + 2}));
        forged += 3;
    }
    EXPECT_EQ(m_manager->GetDecoderCount(), CRovaDecoderManager::kMaxDecoders);
    const uint32_t greedy = forged++;
    const uint32_t firstListed = forged;
    for (uint16_t seq = 0; seq < 200; ++seq) {
        Receive(ForgedRepair(greedy, seq, {forged, forged + 1}));
        forged += 2;
    }
    // One stream was dropped for the greedy one, which keeps only the SSRCs that it listed last.
    EXPECT_EQ(m_manager->GetTrackedSsrcCount(),
              (CRovaDecoderManager::kMaxDecoders - 1) * 4 + 1 + CRovaDecoderManager::kMaxProtectedSsrcs);
    // The greedy stream's first SSRC has been pushed out by later ones, whereas forged - 1, the
    // last that it listed, is still protected.
    EXPECT_EQ(Receive(test::MakeMediaPacket(firstListed, 1, 0, 20, random)), 0U);
    EXPECT_EQ(Receive(test::MakeMediaPacket(forged - 1, 1, 0, 20, random)), 1U);
    // Media of SSRCs that nobody protects, each with a duplicate window of its own.
    for (int i = 0; i < 5000; ++i) {
        // These go straight to the manager and not through Receive, so the clock stands still:
        // nothing can expire, and only the limits themselves keep the counts down.
        const Bytes media = test::MakeMediaPacket(forged++, 1, 0, 20, random);
        CCmMessageBlock block = CCmMessageBlock::View(media);
        m_manager->ReceivePacket(block, 0);
    }
    EXPECT_LE(m_manager->GetDecoderCount(), CRovaDecoderManager::kMaxDecoders);
    EXPECT_LE(m_manager->GetSequenceWindowCount(), CRovaDecoderManager::kMaxSequenceWindows);
    EXPECT_LE(m_manager->GetTrackedSsrcCount(),
              CRovaDecoderManager::kMaxDecoders * (CRovaDecoderManager::kMaxProtectedSsrcs + 1));

    CFecSender sender(m_sending, rova::kFecHeaderV1);
    // With the table of decoders full of forged streams, the real one must still win a place, and
    // then repair two losses in its second block.
    ReceiveBlock(sender.NextBlock());
    const Block block = sender.NextBlock();
    ReceiveBlock(block, {0, 3});
    ASSERT_EQ(m_rebuilt.size(), 2U);
    EXPECT_EQ(m_rebuilt[0].bytes, block.media[0]);
    EXPECT_EQ(m_rebuilt[1].bytes, block.media[3]);
}

} // namespace
} // namespace qrtp
