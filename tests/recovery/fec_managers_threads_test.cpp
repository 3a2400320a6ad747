#include "fake_recovery_session.h"
#include "fec_test_stream.h"
#include "recovery/fec_decoder_manager.h"
#include "recovery/fec_encoder_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace qrtp {
namespace {

using test::Bytes;

constexpr uint32_t kMediaSsrcs[] = {0xA1, 0xA2};
constexpr size_t kMediaPackets = 1500;

/// Sending, pacing, control and receiving on threads of their own, the way a session drives both managers; the
/// receiver's callback feeds each rebuilt packet back in, as a rebuilt retransmission comes back.
TEST(FecManagersThreads, SendReceiveAndControlAtOnceRebuildOnlyTrueBytes)
{
    auto sending = std::make_shared<test::CFakeRecoverySession>();
    auto receiving = std::make_shared<test::CFakeRecoverySession>();
    receiving->rtxForFec = true;
    FECInfo info;
    info.fecPayloadType = test::kFecPayloadType;
    info.fecVersion = 1;

    std::mutex sentMutex;
    std::map<uint64_t, Bytes> sent;
    std::atomic<int> rebuilt{0};
    std::atomic<int> wrong{0};
    std::shared_ptr<CRovaDecoderManager> decoder;
    decoder = std::make_shared<CRovaDecoderManager>(
        receiving, info, 90000,
        [&](uint32_t, uint32_t ssrc, uint16_t seq, CCmMessageBlock& packet) {
            {
                const std::lock_guard lock(sentMutex);
                const auto original = sent.find(uint64_t{ssrc} << 16 | seq);
                if (original == sent.end() || original->second != test::ToBytes(packet))
                    ++wrong;
            }
            ++rebuilt;
            decoder->ReceivePacket(packet, 1);
        },
        [](uint32_t, uint16_t, uint16_t) {});
    decoder->EnableFecFeedback(true);

    auto encoder =
        std::make_shared<CRovaEncoderManager>(sending, info, 90000, [&](RTPPacketPtr& packet, CRTPPacketMetaInfo&) {
            const Bytes bytes = test::PackFecPacket(*packet);
            CCmMessageBlock block = CCmMessageBlock::View(bytes);
            decoder->ReceivePacket(block, 0);
            return static_cast<int32_t>(bytes.size());
        });
    encoder->OnFecConfigChange(test::FixedFecConfig(2, 6), 0);

    std::mutex linkMutex;
    std::deque<Bytes> link;
    std::atomic<bool> sendingDone{false};

    std::thread sender([&] {
        std::mt19937 random(1);
        uint16_t seq = 65000;
        for (size_t i = 0; i < kMediaPackets; ++i) {
            const uint32_t ssrc = kMediaSsrcs[i % 2];
            Bytes media = test::MakeMediaPacket(ssrc, seq, 0x99, 50 + random() % 1000, random);
            {
                const std::lock_guard lock(sentMutex);
                sent[uint64_t{ssrc} << 16 | seq] = media;
            }
            CCmMessageBlock block = CCmMessageBlock::View(media);
            encoder->AddMediaPacket(0x99, ssrc, seq, block, false, 0);
            if (i % 2 == 1)
                ++seq;
            {
                const std::lock_guard lock(linkMutex);
                link.push_back(std::move(media));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        sendingDone = true;
    });
    std::thread receiver([&] {
        std::mt19937 random(2);
        for (;;) {
            Bytes media;
            {
                const std::lock_guard lock(linkMutex);
                if (link.empty()) {
                    if (sendingDone)
                        return;
                    continue;
                }
                media = std::move(link.front());
                link.pop_front();
            }
            if (random() % 7 == 0)
                continue;
            CCmMessageBlock block = CCmMessageBlock::View(media);
            decoder->ReceivePacket(block, 0);
        }
    });
    std::thread pacer([&] {
        while (!sendingDone) {
            encoder->SetPacedByteBudget(3000);
            encoder->GetNextFecPacketSize();
            encoder->SendNextFecPacket();
            encoder->GenerateProbingFecPacket();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (encoder->GetFecPacketCount() > 100)
                encoder->ClearAllFecPackets();
        }
    });
    std::thread control([&] {
        std::mt19937 random(3);
        std::vector<CRovaDecoderManager::FeedbackEntry> reports;
        for (uint32_t round = 0; !sendingDone; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            NetworkStatus status;
            status.bandwidth = 100'000 + random() % 100'000;
            status.lossRatio = 0.1f;
            status.rttMs = 80;
            encoder->UpdateNetworkStatus(status, 0);
            if (round % 20 == 0)
                encoder->UpdateFecLevelType(static_cast<int32_t>(random() % 7));
            encoder->SetMaxFecOverheadRatio(0.3);
            encoder->SetDynamicFecMode(random() % 3);
            encoder->UpdateFecFeedback(encoder->GetFecSSRC(), rova::FecFeedbackReport{});
            encoder->OnFecConfigChange(test::FixedFecConfig(2, 6), 0);
            decoder->SetFecExpiration(random() % 1000);
            decoder->TakeFeedbackReports(reports);
            reports.clear();
        }
    });
    for (std::thread* thread : {&sender, &receiver, &pacer, &control})
        thread->join();
    while (encoder->SendNextFecPacket() != 0) {
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(rebuilt.load(), 0);
    EXPECT_EQ(static_cast<uint32_t>(rebuilt.load()), decoder->GetRecoveredCount());
}

} // namespace
} // namespace qrtp
