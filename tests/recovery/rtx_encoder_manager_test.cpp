#include "base/ssrc_registry.h"
#include "fake_recovery_session.h"
#include "qrtp/rtp_packet.h"
#include "qrtp/ssrc.h"
#include "recovery/rtx_encoder_manager.h"
#include "support/blocks.h"
#include "support/resilience_log_capture.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qrtp {
namespace {

using test::Bytes;

constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kMediaSsrc = 0x4444;

/// A media packet of `payloadBytes` with its sequence number in the header.
CCmMessageBlockPtr Media(uint16_t seq, uint32_t payloadBytes = 100)
{
    CRTPPacket packet;
    packet.SetSSRC(kMediaSsrc);
    packet.SetPayloadType(96);
    packet.SetSequenceNumber(seq);
    const Bytes payload(payloadBytes, 0x5A);
    packet.SetPayload(payload.data(), payloadBytes);
    CCmMessageBlock block;
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    return CCmMessageBlock::CopyOf(test::ToBytes(block));
}

struct Sent {
    uint16_t rtxSeq;
    uint32_t rtxSsrc;
    uint8_t payloadType;
    bool padded;
    Bytes payload;
};

class RtxEncoderManager : public test::CVirtualClockTest {
protected:
    template <class Manager = CRTXEncoderManager>
    std::shared_ptr<Manager> Make(QRTPSessionType type = QRTP_SESSION_VIDEO)
    {
        m_session = std::make_shared<test::CFakeRecoverySession>(type);
        return std::make_shared<Manager>(
            m_session, RTXInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 3000}, 90'000,
            [this](CRTPPacket& packet, CRTPPacketMetaInfo& meta) {
                EXPECT_TRUE(meta.isRtx);
                EXPECT_EQ(meta.clockRate, 90'000u);
                m_sent.push_back({packet.GetSequenceNumber(), packet.GetSSRC(), packet.GetPayloadType(),
                                  packet.HasPadding(),
                                  Bytes(packet.GetPayloadData(), packet.GetPayloadData() + packet.GetPayloadLength())});
                return m_sendResult;
            });
    }

    static void Cache(CRTXEncoderManager& manager, uint16_t first, uint16_t count, uint32_t payloadBytes = 100)
    {
        for (uint16_t i = 0; i < count; ++i) {
            const auto seq = static_cast<uint16_t>(first + i);
            EXPECT_EQ(manager.CacheOrigPacket(kMediaSsrc, seq, *Media(seq, payloadBytes), 0, rtx::kMediaPacket),
                      QRTP_ERR_NOERR);
        }
    }

    static int32_t Drain(CRTXEncoderManager& manager)
    {
        int32_t sent = 0;
        while (manager.GetRtxPacketCount() > 0 && manager.SendNextRtxPacket(false) > 0)
            ++sent;
        return sent;
    }

    std::shared_ptr<test::CFakeRecoverySession> m_session;
    std::vector<Sent> m_sent;
    int32_t m_sendResult = 500;
};

TEST_F(RtxEncoderManager, ResendsTheWholeOriginalAsItsOwnStream)
{
    const auto manager = Make();
    Cache(*manager, 1, 3); // RTX is off
    const std::vector<uint16_t> nack{1, 2};
    manager->FeedbackReceived(kMediaSsrc, nack);
    EXPECT_EQ(manager->GetRtxPacketCount(), 0);

    manager->EnableRtx(true);
    Cache(*manager, 1, 3);
    const test::CTraceCapture trace;
    manager->FeedbackReceived(kMediaSsrc, nack);
    EXPECT_TRUE(trace.Contains("CRTXEncoderManager_call::FeedbackReceived: ssrc=17476, rtxSeqs=[1,2] "));
    ASSERT_EQ(manager->GetRtxPacketCount(), 2);
    EXPECT_EQ(manager->GetNextRtxPacketSize(), static_cast<int32_t>(Media(1)->GetChainedLength()) + 24);
    EXPECT_EQ(Drain(*manager), 2);
    ASSERT_EQ(m_sent.size(), 2u);
    EXPECT_EQ(m_sent[0].payload, test::ToBytes(*Media(1)));
    EXPECT_EQ(m_sent[0].payloadType, kRtxPayloadType);
    EXPECT_EQ(m_sent[0].rtxSsrc, manager->GetRtxSSRC());
    EXPECT_EQ(m_sent[1].rtxSeq, static_cast<uint16_t>(m_sent[0].rtxSeq + 1));

    // A packet kept as a chain of blocks goes out whole.
    const Bytes whole = test::ToBytes(*Media(9));
    CCmMessageBlockPtr chain = CCmMessageBlock::CopyOf(std::span(whole).first(20));
    chain->Append(CCmMessageBlock::CopyOf(std::span(whole).subspan(20)));
    manager->CacheOrigPacket(kMediaSsrc, 9, *chain, 0, rtx::kMediaPacket);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{9});
    Drain(*manager);
    ASSERT_EQ(m_sent.size(), 3u);
    EXPECT_EQ(m_sent[2].payload, whole);
    m_sent.pop_back();

    // On TCP a send that sent nothing gives its number back.
    m_session->transportType = TRANSPORT_TYPE_TCP;
    m_sendResult = 0;
    AdvanceMs(200);
    manager->FeedbackReceived(kMediaSsrc, nack);
    EXPECT_EQ(manager->SendNextRtxPacket(false), 0);
    m_sendResult = 500;
    EXPECT_GT(manager->SendNextRtxPacket(false), 0);
    ASSERT_EQ(m_sent.size(), 4u);
    EXPECT_EQ(m_sent[3].rtxSeq, m_sent[2].rtxSeq);
}

TEST_F(RtxEncoderManager, KeepsItsOwnCopyOfAPacketThatIsChangedAfterwards)
{
    const auto manager = Make();
    manager->EnableRtx(true);
    const Bytes whole = test::ToBytes(*Media(5));
    CCmMessageBlockPtr chain = CCmMessageBlock::CopyOf(std::span(whole).first(20));
    chain->Append(CCmMessageBlock::CopyOf(std::span(whole).subspan(20)));
    auto copy = CRTXEncoderManager::CopyForHistory(*chain);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->GetNext(), nullptr);
    EXPECT_EQ(manager->CacheOrigPacket(kMediaSsrc, 5, std::move(copy), 0, rtx::kMediaPacket), QRTP_ERR_NOERR);
    // The original changes in place, as SRTP changes it, after it was kept.
    for (CCmMessageBlock* block = chain.get(); block != nullptr; block = block->GetNext())
        std::ranges::fill(block->MutableBytes(), uint8_t{0xEE});
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{5});
    EXPECT_EQ(Drain(*manager), 1);
    ASSERT_EQ(m_sent.size(), 1u);
    EXPECT_EQ(m_sent[0].payload, whole);

    // No copy of a block locked for reading; a null block is not kept.
    chain->LockReading();
    EXPECT_EQ(CRTXEncoderManager::CopyForHistory(*chain), nullptr);
    EXPECT_EQ(manager->CacheOrigPacket(kMediaSsrc, 6, std::shared_ptr<CCmMessageBlock>(), 0, rtx::kMediaPacket),
              QRTP_ERR_NOERR);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{6});
    EXPECT_EQ(manager->GetRtxPacketCount(), 0);
}

TEST_F(RtxEncoderManager, CachesWhileProbingOnlyWhenRtxProbingIsAllowed)
{
    const auto manager = Make();
    manager->UpdateNetworkStatus({.state = qqos::BANDWIDTH_PROBING, .bandwidth = 100'000}, false, false);
    Cache(*manager, 1, 1, 800);
    manager->GenerateRtxForProbing(5000);
    EXPECT_EQ(manager->GetRtxPacketCount(), 0);

    manager->SetRtxProbingAllowed(true);
    Cache(*manager, 2, 1, 800);
    Cache(*manager, 3, 1, 900);
    manager->GenerateRtxForProbing(2000);
    EXPECT_EQ(manager->GetRtxPacketCount(), 2);
    manager->SendNextRtxPacket(true);
    manager->SendNextRtxPacket(true);
    ASSERT_EQ(m_sent.size(), 2u);
    // Probing copies below 850 bytes are padded.
    EXPECT_FALSE(m_sent[0].padded); // the newest, of 900 bytes, goes first
    EXPECT_TRUE(m_sent[1].padded);
}

TEST_F(RtxEncoderManager, SizesItsBudgetAndItsCopiesByTheNetworkStatus)
{
    const auto manager = Make();
    m_session->dynamicFecMode = 1;
    manager->EnableRtx(true);
    // A second of 100 packets of 1012 bytes, 809,600 bit/s, of which a loss of 9 % asks for 11 %: 89,056 bit/s.
    for (uint16_t seq = 0; seq <= 100; ++seq) {
        Cache(*manager, seq, 1, 1000);
        AdvanceMs(10);
    }
    manager->UpdateNetworkStatus({.bandwidth = 125'000, .rttMs = 200, .lossRatio = 0.09f}, false, false);
    EXPECT_EQ(manager->GetRtxRateBudget(), 11'132u); // bytes per second
    EXPECT_EQ(m_session->rtxRoundTripMs.load(), 200u);

    // On a long path each NACK round gets two extra copies, within the three of a round.
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{1});
    EXPECT_EQ(manager->GetRtxPacketCount(), 3);
    manager->UpdateNetworkStatus({.bandwidth = 125'000, .rttMs = 100, .lossRatio = 0.1f}, false, false);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{2});
    EXPECT_EQ(manager->GetRtxPacketCount(), 4);

    // A reset forgets what was kept and what waits, and so does switching retransmission off.
    manager->UpdateNetworkStatus({.bandwidth = 125'000, .rttMs = 100}, true, false);
    EXPECT_EQ(manager->GetRtxPacketCount(), 0);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{3});
    EXPECT_EQ(manager->GetRtxPacketCount(), 0);
    Cache(*manager, 101, 1);
    manager->EnableRtx(false);
    manager->EnableRtx(true);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{101});
    EXPECT_EQ(manager->GetRtxPacketCount(), 0);
}

TEST_F(RtxEncoderManager, SendsQueuedCopiesOfOnePacketOnceWhenTheyWaitedTooLong)
{
    const auto manager = Make();
    manager->SetDuplicateEliminationThreshold(10);
    manager->EnableRtx(true);
    Cache(*manager, 1, 2);
    const auto nack = [&](uint16_t seq) { manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{seq}); };
    nack(1);
    AdvanceMs(11);
    // Once the oldest has waited too long, a copy of the newest one's packet is not queued...
    nack(2); // one copy, queued
    nack(2); // two more, dropped
    nack(1); // two more, of which the first is queued
    EXPECT_EQ(manager->GetRtxPacketCount(), 3);
    // ...and sending removes the later copies of a packet.
    EXPECT_EQ(Drain(*manager), 2);
    ASSERT_EQ(m_sent.size(), 2u);
    EXPECT_EQ(m_sent[0].payload, test::ToBytes(*Media(1)));
    EXPECT_EQ(m_sent[1].payload, test::ToBytes(*Media(2)));

    // Without the threshold every copy waits: three for the third round of 1, and there is no fourth.
    manager->SetDuplicateEliminationThreshold(0);
    nack(1);
    nack(1);
    EXPECT_EQ(manager->GetRtxPacketCount(), 3);
}

TEST_F(RtxEncoderManager, DropsOnlyTheRetransmissionsThatWaitedLongerThanTheirLifetime)
{
    constexpr uint32_t kLifetimeMs = 100;
    const auto manager = Make();
    manager->EnableRtx(true);
    Cache(*manager, 1, 2);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{1});
    AdvanceMs(kLifetimeMs);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{2});
    // A tick read just before the second copy was queued finds it young.
    manager->RemoveExpiredRtxPackets(NowMs() - 1, kLifetimeMs);
    EXPECT_EQ(manager->GetRtxPacketCount(), 2);
    manager->RemoveExpiredRtxPackets(NowMs() + 1, kLifetimeMs);
    EXPECT_EQ(manager->GetRtxPacketCount(), 1);
    ASSERT_EQ(Drain(*manager), 1);
    EXPECT_EQ(m_sent[0].payload, test::ToBytes(*Media(2)));
}

TEST_F(RtxEncoderManager, KeepsAtMostSoManyRetransmissionsWaiting)
{
    const auto manager = Make();
    manager->EnableRtx(true);
    Cache(*manager, 0, 2900);
    std::vector<uint16_t> nack(2900);
    for (uint16_t i = 0; i < 2900; ++i)
        nack[i] = i;
    manager->FeedbackReceived(kMediaSsrc, nack);
    AdvanceMs(200);
    manager->FeedbackReceived(kMediaSsrc, nack); // two copies each
    EXPECT_EQ(manager->GetRtxPacketCount(), static_cast<int32_t>(CRTXEncoderManager::kMaxQueuedPackets));
    manager->ClearAllRtxPackets();
    EXPECT_EQ(manager->GetRtxPacketCount(), 0);
}

TEST_F(RtxEncoderManager, LimitsTheAnswersOfAnAudioSessionByItsBucketAndKeepsItsDebt)
{
    const auto manager = Make(QRTP_SESSION_AUDIO);
    manager->EnableRtx(true);
    m_session->sessionBandwidth = 10'000; // bytes per second, all of which retransmission may take
    manager->UpdateNetworkStatus({.bandwidth = 10'000, .rttMs = 20}, false, false);
    Cache(*manager, 1, 40);
    const auto nack = [&](uint16_t first) {
        std::vector<uint16_t> seqs(10);
        for (uint16_t i = 0; i < 10; ++i)
            seqs[i] = static_cast<uint16_t>(first + i);
        const int32_t before = manager->GetRtxPacketCount();
        manager->FeedbackReceived(kMediaSsrc, seqs);
        return manager->GetRtxPacketCount() - before;
    };
    // The bucket starts with a burst, and spending it all leaves a debt that the next NACK cannot pay.
    EXPECT_EQ(nack(1), 10);
    EXPECT_EQ(nack(11), 0);
    // Then the copies follow the rate: 10,000 bytes a second pay for some 73 copies of 136 bytes.
    Cache(*manager, 41, 1000);
    int32_t copies = 0;
    for (uint16_t step = 0; step < 100; ++step) {
        AdvanceMs(10);
        copies += nack(static_cast<uint16_t>(41 + step * 10));
    }
    EXPECT_GE(copies, 65);
    EXPECT_LE(copies, 76);
}

TEST_F(RtxEncoderManager, SwitchesToLongDelaySettings)
{
    const auto manager = Make();
    m_session->longDelayTolerant = true;
    manager->EnableRtx(true);
    manager->UpdateLongDelayState(true);
    EXPECT_EQ(m_session->rtxCacheTimeMs.load(), 3000u);
    Cache(*manager, 1, 1);
    const std::vector<uint16_t> nack{1};
    for (int round = 0; round < 3; ++round) {
        manager->FeedbackReceived(kMediaSsrc, nack);
        AdvanceMs(200);
    }
    EXPECT_EQ(manager->GetRtxPacketCount(), 3); // one copy a round
    manager->ClearAllRtxPackets();

    manager->UpdateLongDelayState(false);
    EXPECT_EQ(m_session->rtxCacheTimeMs.load(), 1000u);
    Cache(*manager, 2, 1);
    for (int round = 0; round < 4; ++round) {
        manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{2});
        AdvanceMs(200);
    }
    EXPECT_EQ(manager->GetRtxPacketCount(), 6); // one, two and three copies, then no more rounds
}

TEST_F(RtxEncoderManager, RefusesAPacketWhenAFullLongDelayHistoryIsStillRepairingItsOldest)
{
    const auto manager = Make();
    m_session->longDelayTolerant = true;
    manager->EnableRtx(true);
    manager->UpdateNetworkStatus({.bandwidth = 100'000, .rttMs = 20}, false, false);
    manager->UpdateLongDelayState(true);
    Cache(*manager, 0, 3000);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{0});
    AdvanceMs(50); // less than the round trip and the guard of 100 ms
    EXPECT_EQ(manager->CacheOrigPacket(kMediaSsrc, 3000, *Media(3000), 0, rtx::kMediaPacket),
              CRTXEncoderManager::kRtxHistoryRefused);
    AdvanceMs(100);
    EXPECT_EQ(manager->CacheOrigPacket(kMediaSsrc, 3000, *Media(3000), 0, rtx::kMediaPacket), QRTP_ERR_NOERR);

    // In the normal state the oldest simply goes.
    manager->UpdateLongDelayState(false); // the encoder, unlike the decoder, switches back at once
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{1});
    EXPECT_EQ(manager->CacheOrigPacket(kMediaSsrc, 3001, *Media(3001), 0, rtx::kMediaPacket), QRTP_ERR_NOERR);
}

TEST_F(RtxEncoderManager, GivesItsSsrcBackWhenItGoes)
{
    auto manager = Make();
    const uint32_t ssrc = manager->GetRtxSSRC();
    EXPECT_FALSE(RegisterGeneratedSSRC(ssrc));
    manager.reset();
    EXPECT_TRUE(RegisterGeneratedSSRC(ssrc));
    RemoveSSRC(ssrc);
}

TEST_F(RtxEncoderManager, OnTheNewerInterfaceTakesItsSettingsOnlyFromTheController)
{
    const auto manager = Make<CRTXEncoderManagerFreshAPI>();
    manager->EnableRtx(true);
    manager->SetRtxConfig(80'000, 40, false, 2, 1, 3);
    EXPECT_EQ(manager->GetRtxRateBudget(), 10'000u);
    EXPECT_EQ(m_session->rtxRoundTripMs.load(), 40u);
    manager->UpdateNetworkStatus({.state = qqos::BANDWIDTH_DOWN, .bandwidth = 1000, .rttMs = 500, .lossRatio = 0.5f},
                                 true, false);
    EXPECT_EQ(manager->GetRtxRateBudget(), 10'000u);
    EXPECT_EQ(m_session->rtxRoundTripMs.load(), 40u);
    EXPECT_FALSE(manager->IsRtxDowngrading());
    EXPECT_EQ(manager->GetMaxRtxRatio(), 1.0f);

    Cache(*manager, 1, 1);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{1});
    EXPECT_EQ(manager->GetRtxPacketCount(), 2); // one extra copy
    AdvanceMs(200);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{1});
    EXPECT_EQ(manager->GetRtxPacketCount(), 5);
    AdvanceMs(200);
    manager->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{1});
    EXPECT_EQ(manager->GetRtxPacketCount(), 5); // two rounds at most
}

/// The FEC rate of the last sender report, as the retransmission control logs it; -1 when it logged none.
int64_t LoggedFecBitrate(const test::CResilienceLogCapture& log)
{
    constexpr std::string_view kField = "senderReport.fecBitrate = ";
    int64_t bitrate = -1;
    for (const auto& line : log.Lines()) {
        if (const size_t at = line.text.find(kField); at != std::string::npos)
            bitrate = std::stoll(line.text.substr(at + kField.size()));
    }
    return bitrate;
}

// Only FEC packets move the tick at which they are counted, so a sender may go 25 days (more than half the range of
// the millisecond tick) without one. The packets after that are counted at their own time: 100 packets of 1000 bytes
// 10 ms apart read 800 000 bit/s (the 99 after the first over the 990 ms that they span).
TEST_F(RtxEncoderManager, ReadsTheFecRateOfASecondThatFollows25DaysWithoutAnFecPacket)
{
    constexpr uint32_t kFecBytes = 1000;
    constexpr int kPacketsPerSecond = 100;
    constexpr uint32_t kPacketIntervalMs = 10;
    constexpr uint64_t kTwentyFiveDaysMs = uint64_t{25} * 24 * 3600 * 1000;
    const auto manager = Make();
    manager->EnableRtx(true);
    const auto sendFecForASecond = [&] {
        for (int i = 0; i < kPacketsPerSecond; ++i) {
            AdvanceMs(kPacketIntervalMs);
            manager->OnFecPacketSent(kFecBytes, NowMs());
        }
    };
    Cache(*manager, 1, 1); // the first count makes the meters
    sendFecForASecond();
    AdvanceMs(kTwentyFiveDaysMs);
    sendFecForASecond();

    const test::CResilienceLogCapture log(rova::LogLevel::Detail);
    Cache(*manager, 2, 1); // a report is due
    manager->UpdateNetworkStatus({.bandwidth = 1'000'000, .rttMs = 30}, false, false);
    EXPECT_EQ(LoggedFecBitrate(log), int64_t{kPacketsPerSecond} * kFecBytes * 8);
}

} // namespace
} // namespace qrtp
