/*
 * Drives the FEC encoder managers against a fake session and a virtual clock, and checks the
 * repair packets they queue, send, drop and count. Most tests follow one path: a protection
 * setting is applied, media goes in until a block closes, and the repair packets are then either
 * pulled from the queue or sent through a callback that records them. The fixture holds the state
 * the tests share: the session, the running media sequence number, the recorded sends and the
 * result the callback returns. Protection has to be set before the media, because it decides how
 * many packets close a block.
 */
#include "base/ssrc_registry.h"
#include "fake_recovery_session.h"
#include "fec_test_stream.h"
#include "qrtp/ssrc.h"
#include "recovery/fec_encoder_manager.h"
#include "resilience/fec_feedback_handlers.h"
#include "resilience/rsfec/rs_fec_header.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

namespace qrtp {
namespace {

using test::Bytes;

constexpr uint32_t kClockRate = 90000;
constexpr uint32_t kMediaSsrc = 0x5000;
constexpr uint32_t kCsi = 0xC5;
constexpr uint32_t kFecOverhead = 40;

// A record of one call to the send callback. The payload is copied, so it can be compared after
// the packet itself is gone.
struct Sent {
    uint16_t seq;
    uint32_t timestamp;
    Bytes payload;
    CRTPPacketMetaInfo meta;
};

// Reads the FEC header from the start of the RTP payload. A header that cannot be read marks the
// test as failed but does not stop it, so the number returned then means nothing.
uint16_t SourceBlockOf(const CRTPPacket& packet)
{
    rova::CRsFecHeader header;
    EXPECT_NE(header.Read({packet.GetPayloadData(), packet.GetPayloadLength()}), 0);
    return header.GetSourceBlockNumber();
}

class FecEncoderManager : public test::CVirtualClockTest {
protected:
    FecEncoderManager()
    {
        m_session->fecPacketOverhead = kFecOverhead;
        m_manager = Make<CRovaEncoderManager>();
    }

    // Builds either manager type on the shared session. The callback captures the fixture by
    // reference, so a manager must not send once the fixture is gone.
    template <typename Manager>
    std::shared_ptr<Manager> Make()
    {
        FECInfo info;
        info.fecPayloadType = test::kFecPayloadType;
        return std::make_shared<Manager>(
            m_session, info, kClockRate, [this](RTPPacketPtr& packet, CRTPPacketMetaInfo& meta) {
                // The packet is recorded before the result is returned, so refused packets appear
                // in m_sent as well as accepted ones.
                m_sent.push_back(
                    {packet->GetSequenceNumber(), packet->GetTimestamp(),
                     Bytes(packet->GetPayloadData(), packet->GetPayloadData() + packet->GetPayloadLength()), meta});
                return m_sendResult;
            });
    }

    /// Media packets of `length` payload bytes; with the fixed protection below, every 4 close a block with 2
    /// repair packets.
    void SendMedia(CRovaEncoderManager& manager, size_t count, size_t length = 200)
    {
        for (size_t i = 0; i < count; ++i) {
            const Bytes packet = test::MakeMediaPacket(kMediaSsrc, m_mediaSeq, kCsi, length, m_random);
            CCmMessageBlock block = CCmMessageBlock::View(packet);
            // The number passed is the one the packet was built with; it moves on afterwards and
            // keeps running across calls and managers. The check also requires the manager to
            // accept the packet.
            EXPECT_TRUE(manager.AddMediaPacket(kCsi, kMediaSsrc, m_mediaSeq++, block, false, 2));
        }
    }

    void Protect(CRovaEncoderManager& manager, int32_t repairs = 2, uint32_t packets = 4)
    {
        manager.OnFecConfigChange(test::FixedFecConfig(repairs, packets), NowMs());
    }

    std::shared_ptr<test::CFakeRecoverySession> m_session = std::make_shared<test::CFakeRecoverySession>();
    std::shared_ptr<CRovaEncoderManager> m_manager;
    std::vector<Sent> m_sent;
    // Read at the moment of sending, so a test can change it between two sends. A positive value
    // stands for a packet that went out, 0 for a refusal.
    int32_t m_sendResult = 1200;
    uint16_t m_mediaSeq = 100;
    // The fixed seed makes the payloads the same on every run.
    std::mt19937 m_random{7};
};

TEST_F(FecEncoderManager, StampsItsPacketsAsOneStreamOfConsecutiveNumbersAndProbesWithTheNext)
{
    Protect(*m_manager);
    // Eight media packets close two blocks of 4, and 2 repair packets for each make the 4 expected
    // below.
    SendMedia(*m_manager, 8);
    ASSERT_EQ(m_manager->GetFecPacketCount(), 4U);

    std::vector<RTPPacketPtr> packets;
    std::vector<CRTPPacketMetaInfo> metas;
    for (int i = 0; i < 4; ++i) {
        RTPPacketPtr packet;
        CRTPPacketMetaInfo meta;
        // Pulling packets bypasses the send callback, so m_sent stays empty until the probe
        // further down.
        m_manager->GetFecPacket(packet, meta);
        ASSERT_TRUE(packet);
        packets.push_back(std::move(packet));
        metas.push_back(meta);
        AdvanceMs(10);
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        const CRTPPacket& packet = *packets[i];
        // The cast keeps the comparison right when the 16-bit number wraps, for example from 65535
        // to 0.
        EXPECT_EQ(packet.GetSequenceNumber(), static_cast<uint16_t>(packets[0]->GetSequenceNumber() + i));
        EXPECT_EQ(packet.GetPayloadType(), test::kFecPayloadType);
        EXPECT_EQ(packet.GetSSRC(), m_manager->GetFecSSRC());
        EXPECT_FALSE(packet.HasMarker());
        ASSERT_EQ(packet.GetCSRCCount(), 1);
        EXPECT_EQ(packet.GetCSRC(0), kCsi);
        // The FEC stream's clock runs at 90 kHz: 900 per 10 ms.
        EXPECT_EQ(packet.GetTimestamp() - packets[0]->GetTimestamp(), 900 * i);
        EXPECT_TRUE(metas[i].isFec);
        EXPECT_EQ(metas[i].clockRate, kClockRate);
        EXPECT_EQ(metas[i].captureTick, metas[0].captureTick + 10 * i);
    }
    // The queue keeps block order: packets 0 and 1 belong to the first block, packet 2 begins the
    // second.
    EXPECT_EQ(SourceBlockOf(*packets[0]), SourceBlockOf(*packets[1]));
    EXPECT_NE(SourceBlockOf(*packets[1]), SourceBlockOf(*packets[2]));

    // A probe repeats the payload of the packet handed out last under a new sequence number, so it
    // continues the stream without needing a queued repair packet.
    ASSERT_EQ(m_manager->GenerateProbingFecPacket(), m_sendResult);
    ASSERT_EQ(m_sent.size(), 1U);
    EXPECT_EQ(m_sent[0].seq, static_cast<uint16_t>(packets[3]->GetSequenceNumber() + 1));
    EXPECT_EQ(m_sent[0].payload,
              Bytes(packets[3]->GetPayloadData(), packets[3]->GetPayloadData() + packets[3]->GetPayloadLength()));
    EXPECT_TRUE(m_sent[0].meta.isFec);
}

TEST_F(FecEncoderManager, TakesBackARefusedNumberOnlyOnAStreamTransport)
{
    const struct {
        TransportType transport;
        // The distance between the refused number and the next one sent: 0 means the number was
        // used again, 1 means it was skipped.
        uint16_t gapAfterRefusal;
    } cases[] = {{TRANSPORT_TYPE_TCP, 0}, {TRANSPORT_TYPE_UDP, 1}};
    for (const auto& c : cases) {
        m_session->transportType = c.transport;
        m_sent.clear();
        auto manager = Make<CRovaEncoderManager>();
        Protect(*manager);
        // One closed block gives two repair packets, one for the refused attempt and one for the
        // accepted attempt.
        SendMedia(*manager, 4);
        m_sendResult = 0;
        EXPECT_EQ(manager->SendNextFecPacket(), 0);
        m_sendResult = 1200;
        EXPECT_EQ(manager->SendNextFecPacket(), 1200);
        // Entry 0 is the refused packet and entry 1 the accepted one.
        ASSERT_EQ(m_sent.size(), 2U);
        EXPECT_EQ(static_cast<uint16_t>(m_sent[1].seq - m_sent[0].seq), c.gapAfterRefusal) << c.transport;
    }
}

TEST_F(FecEncoderManager, KeepsTheNewest1024PacketsWhenNothingDrainsTheQueue)
{
    // With one media packet per block, 600 media packets close 600 blocks, enough to overrun the
    // queue.
    Protect(*m_manager, 2, 1);
    SendMedia(*m_manager, 600);
    EXPECT_EQ(m_manager->GetFecPacketCount(), CRovaEncoderManager::kMaxQueuedPackets);

    // 1200 repair packets, two per block: the 176 oldest, of blocks 0 to 87, are gone.
    RTPPacketPtr oldest;
    CRTPPacketMetaInfo meta;
    m_manager->GetFecPacket(oldest, meta);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(SourceBlockOf(*oldest), 88);
}

TEST_F(FecEncoderManager, ClearingKeepsTheBlockInFlightOnlyWhileTheControllerWantsFec)
{
    const struct {
        double fecToRtpRatio;
        // Packets expected in the queue after clearing. A NaN ratio counts as still wanting FEC;
        // only the zero ratio empties the queue.
        uint32_t left;
    } cases[] = {{0.5, 1}, {std::nan(""), 1}, {0.0, 0}};
    for (const auto& c : cases) {
        auto manager = Make<CRovaEncoderManager>();
        Protect(*manager);
        SendMedia(*manager, 8);
        rova::MediaConfig media;
        media.fecToRtpRatio = c.fecToRtpRatio;
        manager->OnMediaConfigChange(media, NowMs());
        // Sending one of the 4 queued packets puts the first block in flight. Clearing then drops
        // both packets of the second block and, unless the ratio is 0, keeps the one left of the
        // first.
        EXPECT_EQ(manager->SendNextFecPacket(), m_sendResult);

        manager->ClearAllFecPackets();
        EXPECT_EQ(manager->GetFecPacketCount(), c.left) << c.fecToRtpRatio;
    }
}

TEST_F(FecEncoderManager, ProtectsOnlyPacketsThatTheEncoderTakesAndNothingWhileSwitchedOff)
{
    Protect(*m_manager);
    // The payload alone already has the maximum size, so the RTP header takes the whole packet
    // over the limit.
    const Bytes tooLong = test::MakeMediaPacket(kMediaSsrc, 1, kCsi, CRovaEncoderManager::kMaxFecPacketSize, m_random);
    CCmMessageBlock longBlock = CCmMessageBlock::View(tooLong);
    EXPECT_FALSE(m_manager->AddMediaPacket(kCsi, kMediaSsrc, 1, longBlock, false, 0));
    CCmMessageBlock empty;
    EXPECT_FALSE(m_manager->AddMediaPacket(kCsi, kMediaSsrc, 2, empty, false, 0));

    m_manager->EnableFec(false);
    // SendMedia checks that packets are accepted, so a manager that is switched off must still
    // return true; it just makes no repair packets, although 8 would have closed two blocks.
    SendMedia(*m_manager, 8);
    EXPECT_EQ(m_manager->GetFecPacketCount(), 0U);
    m_manager->EnableFec(true);
    SendMedia(*m_manager, 4);
    EXPECT_EQ(m_manager->GetFecPacketCount(), 2U);
}

TEST_F(FecEncoderManager, SizesCountTheSessionsFecOverheadAndProbingNeedsAPacketHandedOut)
{
    EXPECT_EQ(m_manager->GetNextFecPacketSize(), 0);
    EXPECT_EQ(m_manager->GetLastFecPacketSize(), 0);
    // With nothing handed out there is no payload to repeat, so the probe returns 0 and the
    // callback is not called.
    EXPECT_EQ(m_manager->GenerateProbingFecPacket(), 0);
    EXPECT_TRUE(m_sent.empty());

    Protect(*m_manager);
    SendMedia(*m_manager, 4);
    // Must be read before sending, since the send takes this packet off the queue and makes it the
    // last one.
    const int32_t next = m_manager->GetNextFecPacketSize();
    ASSERT_EQ(m_manager->SendNextFecPacket(), m_sendResult);
    ASSERT_EQ(m_sent.size(), 1U);
    // The size is the FEC payload plus the 40 bytes the session reports as overhead.
    EXPECT_EQ(next, static_cast<int32_t>(m_sent[0].payload.size() + kFecOverhead));
    EXPECT_EQ(m_manager->GetLastFecPacketSize(), next);
}

TEST_F(FecEncoderManager, OldPacketsExpireAfter100Ms)
{
    Protect(*m_manager);
    SendMedia(*m_manager, 4);
    AdvanceMs(60);
    SendMedia(*m_manager, 4);
    // The first block's packets are now 60 + 41 = 101 ms old and expire; the second block's are 41
    // ms old and stay.
    AdvanceMs(41);
    m_manager->RemoveExpiredFecPackets();
    EXPECT_EQ(m_manager->GetFecPacketCount(), 2U);
}

TEST_F(FecEncoderManager, GivesItsFecSsrcBackWhenDestroyed)
{
    const uint32_t ssrc = m_manager->GetFecSSRC();
    // Registration fails while the number is taken, which shows that the manager holds it.
    EXPECT_FALSE(RegisterGeneratedSSRC(ssrc));
    m_manager.reset();
    // This success claims the number for the test, so it has to be released again below.
    EXPECT_TRUE(RegisterGeneratedSSRC(ssrc));
    RemoveSSRC(ssrc);
}

TEST_F(FecEncoderManager, TheLevelTypeMakesAControllerThatDrivesTheEncoder)
{
    EXPECT_EQ(m_manager->IsFecTakingEffect(), rova::FEC_EFFECT_NOT_TAKING);
    m_manager->UpdateFecLevelType(rova::FEC_LEVEL_STATIC_VIDEO);
    NetworkStatus status;
    status.bandwidth = 250'000;
    status.targetRate = 300'000;
    m_manager->UpdateNetworkStatus(status, 0);
    EXPECT_GT(m_manager->GetFecBudgetBytes(), 0U);
    EXPECT_GT(m_manager->GetFecToRtpRatio(), 0.0);

    // Static video: 2 repair packets for each 10 media packets.
    SendMedia(*m_manager, 10);
    EXPECT_EQ(m_manager->GetFecPacketCount(), 2U);

    rova::FecFeedbackReport report;
    EXPECT_TRUE(m_manager->UpdateFecFeedback(m_manager->GetFecSSRC(), report));
    // Feedback counts only when it names the manager's own FEC SSRC.
    EXPECT_FALSE(m_manager->UpdateFecFeedback(m_manager->GetFecSSRC() + 1, report));
}

TEST_F(FecEncoderManager, ANewRegistrationSetsTheHeaderVersionOfTheNextBlocks)
{
    constexpr uint8_t kVersionByteV0 = 0x00;
    constexpr uint8_t kVersionByteV1 = 0x40;
    Protect(*m_manager);
    SendMedia(*m_manager, 4);
    FECInfo info;
    info.fecPayloadType = test::kFecPayloadType;
    info.fecVersion = rova::kFecHeaderV1;
    // Called between two blocks: the two packets already queued keep the old header, and the two
    // of the next block get the new one.
    m_manager->UpdateFecInfo(info, kClockRate);
    SendMedia(*m_manager, 4);
    // Sends until the result is no longer positive, which happens once the queue is empty.
    while (m_manager->SendNextFecPacket() > 0) {
    }
    ASSERT_EQ(m_sent.size(), 4U);
    EXPECT_EQ(m_sent[0].payload[0], kVersionByteV0);
    EXPECT_EQ(m_sent[3].payload[0], kVersionByteV1);
}

TEST_F(FecEncoderManager, TracesTheControlsLinesAsItsOwn)
{
    // Has to exist before the calls whose lines it is to collect.
    const test::CTraceCapture trace;
    m_manager->UpdateFecLevelType(rova::FEC_LEVEL_STATIC_VIDEO);
    // An unsupported level type, there to provoke the error line checked at the end.
    m_manager->UpdateFecLevelType(7);
    std::ostringstream address;
    // The cast prints the pointer as an address, the form in which the trace line names its
    // manager.
    address << static_cast<const void*>(m_manager.get());
    const auto lines = trace.Lines("UpdateFecLevelType: ");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].module, "RTP");
    EXPECT_EQ(lines[0].level, kTraceInfo);
    EXPECT_EQ(lines[0].text, "CRovaEncoderManager_call::UpdateFecLevelType: No_Fec(0) -> Static_Fec_Video(2) [this=" +
                                 address.str() + "]");
    const auto unsupported = trace.Lines("Unsupported FEC level type");
    ASSERT_EQ(unsupported.size(), 1U);
    EXPECT_EQ(unsupported[0].text, "Unsupported FEC level type");
    EXPECT_EQ(unsupported[0].module, "RTP");
    EXPECT_EQ(unsupported[0].level, kTraceError);
}

// An expiry pass that read its tick just before a repair packet was queued must find the packet young: the clock
// moves on a millisecond at a time and each round lasts less than the lifetime, so nothing may expire.
TEST_F(FecEncoderManager, AnExpiryPassKeepsAPacketQueuedAfterItReadItsTick)
{
    constexpr int kRounds = 60;
    // Half the lifetime in steps of 1 ms: with 100 ms a round spans 50 ms, so no packet can truly
    // grow too old.
    constexpr uint32_t kStepsPerRound = CRovaEncoderManager::kFecPacketLifetimeMs / 2;
    constexpr uint32_t kRepairsPerBlock = 2;
    // Stays below the queue limit of 1024, so a packet pushed out by overflow cannot be mistaken
    // for one that expired.
    constexpr uint32_t kMaxRepairsPerRound = 512;
    Protect(*m_manager);
    uint32_t lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        // No packet is sent in this test, so no block is in flight and the round starts from an
        // empty queue. Leftovers would upset the subtraction below.
        m_manager->ClearAllFecPackets();
        std::atomic<bool> done{false};
        std::thread expiry([&] {
            while (!done.load())
                m_manager->RemoveExpiredFecPackets();
        });
        std::thread clock([&] {
            for (uint32_t step = 0; step < kStepsPerRound; ++step) {
                AdvanceMs(1);
                std::this_thread::yield();
            }
            // Ends both the expiry loop and the media loop.
            done = true;
        });
        uint32_t repairs = 0;
        while (!done.load() && repairs < kMaxRepairsPerRound) {
            SendMedia(*m_manager, 4);
            repairs += kRepairsPerBlock;
        }
        // Both threads use locals of this round by reference and must end before it does. The
        // queue is counted only once nothing else touches it.
        clock.join();
        expiry.join();
        lost += repairs - m_manager->GetFecPacketCount();
    }
    EXPECT_EQ(lost, 0U);
}

// Keeps the statistics it is given and answers feedback with a result the test chooses.
class FakeFecCtrlSink : public IRovaFreshAPIFecCtrlSink {
public:
    void OnFecEncoderStats(const rova::FecEncoderStats& received) override { stats.push_back(received); }
    int32_t OnFecFeedback(const rova::FecFeedbackReport&) override
    {
        ++feedbacks;
        return feedbackResult;
    }

    std::vector<rova::FecEncoderStats> stats;
    int feedbacks = 0;
    int32_t feedbackResult = 0;
};

TEST_F(FecEncoderManager, TheNewerInterfacePassesFeedbackAndStatisticsToTheSessionAndOnlyRecordsTheLevelType)
{
    auto manager = Make<CRovaEncoderManagerFreshAPI>();
    const rova::FecFeedbackReport report;
    // Without a sink there is nobody to take the feedback, so even the right SSRC is refused.
    EXPECT_FALSE(manager->UpdateFecFeedback(manager->GetFecSSRC(), report));

    const auto sink = std::make_shared<FakeFecCtrlSink>();
    manager->SetFecCtrlSink(sink);
    EXPECT_TRUE(manager->UpdateFecFeedback(manager->GetFecSSRC(), report));
    EXPECT_FALSE(manager->UpdateFecFeedback(manager->GetFecSSRC() + 1, report));
    sink->feedbackResult = -1;
    EXPECT_FALSE(manager->UpdateFecFeedback(manager->GetFecSSRC(), report));
    // The sink saw the accepted call and the one it answered with -1. The call with a foreign SSRC
    // was turned down before reaching it.
    EXPECT_EQ(sink->feedbacks, 2);

    manager->UpdateFecLevelType(rova::FEC_LEVEL_DYNAMIC_VIDEO);
    EXPECT_EQ(manager->GetFecLevelType(), rova::FEC_LEVEL_DYNAMIC_VIDEO);
    EXPECT_EQ(manager->IsFecTakingEffect(), rova::FEC_EFFECT_NOT_TAKING);

    Protect(*manager);
    SendMedia(*manager, 4);
    EXPECT_EQ(manager->GetFecPacketCount(), 2U);
    ASSERT_FALSE(sink->stats.empty());
    // The reported maximum matches the 4 media packets per block set by Protect.
    EXPECT_EQ(sink->stats.back().max_K, 4U);
}

} // namespace
} // namespace qrtp
