#include "fake_recovery_session.h"
#include "qrtp/rtp_packet.h"
#include "recovery/rtx_decoder_manager.h"
#include "recovery/rtx_encoder_manager.h"
#include "support/blocks.h"
#include "support/resilience_log_capture.h"
#include "support/virtual_clock.h"
#include "util/clock.h"
#include "util/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qrtp {
namespace {

constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kMediaSsrc = 0x5555;
constexpr int kRounds = 300;

CCmMessageBlockPtr Media(uint16_t seq)
{
    CRTPPacket packet;
    packet.SetSSRC(kMediaSsrc);
    packet.SetPayloadType(96);
    packet.SetSequenceNumber(seq);
    const uint8_t payload[64] = {};
    packet.SetPayload(payload, sizeof(payload));
    CCmMessageBlock block;
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    return CCmMessageBlock::CopyOf(test::ToBytes(block));
}

// Runs the calls that come from the send path, the receive path, the "rtcp" thread and the engine's configuration all
// at once; the sanitizer sees whether they share anything unguarded. Retransmissions go straight to the decoder, which
// misses every fifth packet, and whose output asks it again.
TEST(RtxManagerThreads, CachingNacksNetworkStatusAndRegistrationsRunAtOnce)
{
    const auto session = std::make_shared<test::CFakeRecoverySession>(QRTP_SESSION_AUDIO);
    session->sessionBandwidth = 100'000;
    session->longDelayTolerant = true;
    session->transportWideForAll = true; // the packets carry no resilience timestamp
    const RTXInfo rtxInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 2000};
    std::shared_ptr<CRTXDecoderManager> decoder;
    std::atomic<int> restored{0};
    std::atomic<int> wrong{0};
    decoder = std::make_shared<CRTXDecoderManager>(
        session, rtxInfo, 48'000, [&](uint32_t ssrc, CCmMessageBlock& packet, bool) {
            uint32_t collections = 0;
            uint32_t ignored = 0;
            decoder->GetNackStats(collections, ignored);
            // Only the original of a retransmission comes out, byte for byte.
            const test::Bytes bytes = test::ToBytes(packet);
            const auto seq = static_cast<uint16_t>(bytes.size() > 3 ? bytes[2] << 8 | bytes[3] : 0);
            if (ssrc != kMediaSsrc || bytes != test::ToBytes(*Media(seq)))
                ++wrong;
            ++restored;
        });
    const auto encoder =
        std::make_shared<CRTXEncoderManager>(session, rtxInfo, 48'000, [&](CRTPPacket& packet, CRTPPacketMetaInfo&) {
            CCmMessageBlock block;
            EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
            decoder->ReceivedRtpPacket(block, rtx::kRecvOrdinary);
            return 100;
        });
    encoder->EnableRtx(true);

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto seq = static_cast<uint16_t>(i);
            const CCmMessageBlockPtr block = Media(seq);
            encoder->CacheOrigPacket(kMediaSsrc, seq, *block, 0, rtx::kMediaPacket);
            if (i % 5 != 0)
                decoder->ReceivedRtpPacket(*block, rtx::kRecvOrdinary);
            encoder->SendNextRtxPacket(i % 2 == 0);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::vector<uint16_t> seqs{static_cast<uint16_t>(i / 2), static_cast<uint16_t>(i / 3)};
            encoder->FeedbackReceived(kMediaSsrc, seqs);
            encoder->UpdateNetworkStatus({.state = i % 7 == 0 ? 0x102u : 0u, .bandwidth = 50'000, .rttMs = 30},
                                         i % 50 == 0, false);
            std::map<uint32_t, std::vector<uint16_t>> lists;
            decoder->GetRtxNackSeqs(lists);
            decoder->UpdateRTT(30);
            encoder->GenerateRtxForProbing(500);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            encoder->UpdateRtxInfo(rtxInfo, 48'000);
            decoder->UpdateRtxInfo(rtxInfo, 48'000);
            encoder->UpdateLongDelayState(i % 2 == 0);
            decoder->UpdateLongDelayState(i % 2 == 0);
            encoder->SetDuplicateEliminationThreshold(i % 3 == 0 ? 10 : 0);
            encoder->SetRtxProbingAllowed(i % 2 == 0);
            encoder->EnableRtx(i % 10 != 0);
            if (i % 50 == 0)
                encoder->ClearRtxHistory(kMediaSsrc);
            uint32_t collections = 0;
            uint32_t ignored = 0;
            decoder->GetNackStats(collections, ignored);
            encoder->IsRtxDowngrading();
            encoder->GetRtxRateBudget();
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    encoder->ClearAllRtxPackets();
    EXPECT_EQ(encoder->GetRtxPacketCount(), 0);
}

/// A session whose round-trip notice, which the encoder gives under its lock, lets a test act inside that lock.
class CLockHoldingSession : public test::CFakeRecoverySession {
public:
    void SetRtxRoundTripMs(uint32_t ms) override
    {
        CFakeRecoverySession::SetRtxRoundTripMs(ms);
        if (insideLock)
            insideLock();
    }

    std::function<void()> insideLock;
};

/// Lets a call on one thread read its tick and wait for the encoder's sender lock while another thread, inside that
/// lock, lets 10 ms pass and acts first.
class CLockRace {
public:
    static constexpr uint32_t kLaterMs = 10;

    CLockRace()
    {
        encoder->EnableRtx(true);
        session->insideLock = [this] {
            holding = true;
            while (!waiterSetOff.load())
                std::this_thread::yield();
            for (int i = 0; i < kYieldsForTheWaiter; ++i)
                std::this_thread::yield();
            test::CVirtualTime::AdvanceMs(kLaterMs);
            inside();
        };
    }

    /// One round: `inside` runs under the lock after `waiting` has set off on its own thread.
    void Run(const std::function<void()>& insideCall, const std::function<void()>& waiting)
    {
        inside = insideCall;
        holding = false;
        waiterSetOff = false;
        std::thread holder([this] { encoder->UpdateNetworkStatus({.bandwidth = 50'000, .rttMs = 30}, false, false); });
        std::thread waiter([&] {
            while (!holding.load())
                std::this_thread::yield();
            waiterSetOff = true;
            waiting();
        });
        holder.join();
        waiter.join();
    }

    const test::CVirtualTime time;
    const std::shared_ptr<CLockHoldingSession> session = std::make_shared<CLockHoldingSession>();
    const std::shared_ptr<CRTXEncoderManager> encoder =
        std::make_shared<CRTXEncoderManager>(session, RTXInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 3000},
                                             90'000, [](CRTPPacket&, CRTPPacketMetaInfo&) { return 100; });

private:
    static constexpr int kYieldsForTheWaiter = 200;

    std::function<void()> inside;
    std::atomic<bool> holding{false};
    std::atomic<bool> waiterSetOff{false};
};

// A NACK that waits for the lock while a packet is cached 10 ms later must be answered at the later time, not at the
// tick it may have read before it waited, to which the packet would seem 49 days old.
TEST(RtxManagerThreads, ANackThatWaitsForTheLockIsAnsweredAtTheTimeItGetsIt)
{
    constexpr int kNackRounds = 100;
    CLockRace race;
    int answered = 0;
    for (int round = 0; round < kNackRounds; ++round) {
        const auto seq = static_cast<uint16_t>(round);
        race.Run([&] { race.encoder->CacheOrigPacket(kMediaSsrc, seq, *Media(seq), 0, rtx::kMediaPacket); },
                 [&] { race.encoder->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{seq}); });
        answered += race.encoder->GetRtxPacketCount();
        race.encoder->ClearAllRtxPackets();
    }
    EXPECT_EQ(answered, kNackRounds);
}

// An FEC packet whose sender read its tick before it waited for the lock, while another was counted 10 ms later, must
// not take the sent-rate meter back in time, which would start it over.
TEST(RtxManagerThreads, AnFecPacketThatWaitsForTheLockIsCountedAtTheTimeItGetsIt)
{
    constexpr int kFecRounds = 50;
    constexpr uint32_t kFecBytes = 200;
    CLockRace race;
    race.encoder->CacheOrigPacket(kMediaSsrc, 0, *Media(0), 0, rtx::kMediaPacket); // the first count makes the meters
    const test::CResilienceLogCapture log(rova::LogLevel::Warning);
    for (int round = 0; round < kFecRounds; ++round)
        race.Run([&] { race.encoder->OnFecPacketSent(kFecBytes, NowMs()); },
                 [&] { race.encoder->OnFecPacketSent(kFecBytes, NowMs()); });
    EXPECT_EQ(log.Count("time rollback"), 0U);
}

// A probe that waits for the lock while a packet is cached 10 ms later must find it fresh, not 49 days old and past
// its cache time.
TEST(RtxManagerThreads, AProbeThatWaitsForTheLockCopiesThePacketCachedMeanwhile)
{
    constexpr int kProbeRounds = 100;
    constexpr uint32_t kProbeBytes = 10'000;
    CLockRace race;
    int copied = 0;
    for (int round = 0; round < kProbeRounds; ++round) {
        const auto seq = static_cast<uint16_t>(round);
        race.Run([&] { race.encoder->CacheOrigPacket(kMediaSsrc, seq, *Media(seq), 0, rtx::kMediaPacket); },
                 [&] { race.encoder->GenerateRtxForProbing(kProbeBytes); });
        copied += race.encoder->GetRtxPacketCount() > 0 ? 1 : 0;
        race.encoder->ClearAll();
    }
    EXPECT_EQ(copied, kProbeRounds) << "rounds with a copy";
}

// A sender that asks whether its long-delay history is full while, 10 ms later, the oldest packet is resent must find
// it full: the resend is not 49 days old.
TEST(RtxManagerThreads, AFullnessQueryThatWaitsForTheLockSeesTheResendMadeMeanwhile)
{
    constexpr int kFullRounds = 50;
    constexpr uint16_t kHistoryPackets = 3000;
    CLockRace race;
    race.session->longDelayTolerant = true;
    race.encoder->UpdateLongDelayState(true);
    const CCmMessageBlockPtr media = Media(0);
    int full = 0;
    for (int round = 0; round < kFullRounds; ++round) {
        for (uint16_t seq = 0; seq < kHistoryPackets; ++seq)
            race.encoder->CacheOrigPacket(kMediaSsrc, seq, *media, 0, rtx::kMediaPacket);
        bool answer = false;
        race.Run([&] { race.encoder->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{0}); },
                 [&] { answer = race.encoder->IsLongDelayFull(kMediaSsrc); });
        full += answer ? 1 : 0;
        race.encoder->ClearAll();
    }
    EXPECT_EQ(full, kFullRounds) << "rounds that found the history full";
}

// A network status that waits for the lock while another, 10 ms later, starts observing a cut with loss must not take
// the observation for 49 days old and end it.
TEST(RtxManagerThreads, ANetworkStatusThatWaitsForTheLockKeepsTheObservationStartedMeanwhile)
{
    constexpr int kStatusRounds = 50;
    constexpr float kLoss = 0.1f;
    CLockRace race;
    const test::CResilienceLogCapture log(rova::LogLevel::Detail);
    for (int round = 0; round < kStatusRounds; ++round) {
        // The status inside the lock reaches the lock's hook again, which lets it through this time.
        bool entered = false;
        race.Run(
            [&] {
                if (std::exchange(entered, true))
                    return;
                race.encoder->UpdateNetworkStatus(
                    {.state = qqos::BANDWIDTH_DOWN, .bandwidth = 50'000, .rttMs = 30, .lossRatio = kLoss}, false,
                    false);
            },
            [&] { race.encoder->UpdateNetworkStatus({.bandwidth = 50'000, .rttMs = 30}, false, false); });
    }
    EXPECT_TRUE(log.Count("Observing, started") > 0);
    EXPECT_EQ(log.Count("Observing, stopped"), 0U);
}

/// Runs `inside` on the thread that empties the encoder's retransmission queue, inside the queue's lock, as the line
/// that tells how many it drops is written.
class CQueueLockHook {
public:
    explicit CQueueLockHook(std::function<void()> inside)
    {
        Inside() = std::move(inside);
        set_external_trace_mask(kTraceInfo);
        set_util_external_trace_sink(&OnLine);
    }
    CQueueLockHook(const CQueueLockHook&) = delete;
    CQueueLockHook& operator=(const CQueueLockHook&) = delete;
    ~CQueueLockHook()
    {
        set_util_external_trace_sink(nullptr);
        set_external_trace_mask(m_formerMask);
        Inside() = nullptr;
    }

private:
    static std::function<void()>& Inside()
    {
        static std::function<void()> inside;
        return inside;
    }
    static void OnLine(uint32_t /*level*/, const char* text, uint32_t length)
    {
        if (std::string_view(text, length).find("ClearAllRtxPackets, dropped count=") != std::string_view::npos &&
            Inside())
            Inside()();
    }

    const int32_t m_formerMask = get_external_trace_mask();
};

// A retransmission queued by a NACK that waited for the queue's lock while 10 ms passed is as old as the time it got
// the lock: an expiry pass right after keeps it.
TEST(RtxManagerThreads, ARetransmissionThatWaitsForTheQueueIsQueuedAtTheTimeItGetsIt)
{
    constexpr int kQueueRounds = 100;
    constexpr uint32_t kLifetimeMs = CLockRace::kLaterMs / 2;
    constexpr int kYieldsForTheWaiter = 200;
    const test::CVirtualTime time;
    const auto session = std::make_shared<CLockHoldingSession>();
    const auto encoder =
        std::make_shared<CRTXEncoderManager>(session, RTXInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 3000},
                                             90'000, [](CRTPPacket&, CRTPPacketMetaInfo&) { return 100; });
    encoder->EnableRtx(true);
    std::atomic<bool> holding{false};
    std::atomic<bool> waiterSetOff{false};
    const CQueueLockHook hook([&] {
        holding = true;
        while (!waiterSetOff.load())
            std::this_thread::yield();
        for (int i = 0; i < kYieldsForTheWaiter; ++i)
            std::this_thread::yield();
        test::CVirtualTime::AdvanceMs(CLockRace::kLaterMs);
    });
    int kept = 0;
    for (int round = 0; round < kQueueRounds; ++round) {
        const auto seq = static_cast<uint16_t>(round);
        encoder->CacheOrigPacket(kMediaSsrc, seq, *Media(seq), 0, rtx::kMediaPacket);
        holding = false;
        waiterSetOff = false;
        std::thread holder([&] { encoder->ClearAllRtxPackets(); });
        std::thread waiter([&] {
            while (!holding.load())
                std::this_thread::yield();
            waiterSetOff = true;
            encoder->FeedbackReceived(kMediaSsrc, std::vector<uint16_t>{seq});
        });
        holder.join();
        waiter.join();
        encoder->RemoveExpiredRtxPackets(NowMs(), kLifetimeMs);
        kept += encoder->GetRtxPacketCount();
        encoder->ClearAll();
    }
    EXPECT_EQ(kept, kQueueRounds);
}

} // namespace
} // namespace qrtp
