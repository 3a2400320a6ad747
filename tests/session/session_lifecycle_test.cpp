// Sessions made, used from several threads and released, again and again: no callback after the last release and
// none of the library's threads left behind.

#include "base/thread_singleton.h"
#include "send/network_indicator.h"
#include "session/session_pair.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace qrtp {
namespace {

using test::CSessionPair;
using test::PairConfig;
using test::SendAudio;

class SessionLifecycle : public test::CVirtualClockTest {};

constexpr uint32_t kRounds = 8;
constexpr uint32_t kFramesPerRound = 40;

/// Sends a round's frames on one end from a thread of its own.
class CSender {
public:
    CSender(test::SessionEnd& end, uint8_t fill) : m_end(end), m_fill(fill) {}
    void Start()
    {
        m_thread = std::thread([this] {
            const std::vector<uint8_t> payload(120, m_fill);
            for (uint32_t i = 0; i < kFramesPerRound; ++i) {
                SendAudio(m_end, payload, i * 960);
                std::this_thread::yield();
            }
        });
    }
    void Join() { m_thread.join(); }

private:
    test::SessionEnd& m_end;
    uint8_t m_fill;
    std::thread m_thread;
};

TEST_F(SessionLifecycle, ReleasingWithTrafficInFlightLeavesNoCallbackAndNoThread)
{
    for (uint32_t round = 0; round < kRounds; ++round) {
        PairConfig config;
        config.link.delayMs = 20;
        CSessionPair pair(config);
        CSender fromA(pair.A(), 0xA0);
        CSender fromB(pair.B(), 0xB0);
        fromA.Start();
        fromB.Start();
        std::atomic<bool> delivering{true};
        std::thread deliverer([&] {
            while (delivering.load()) {
                pair.Deliver();
                std::this_thread::yield();
            }
        });
        pair.Run(1500, 20);
        fromA.Join();
        fromB.Join();
        pair.Run(200, 20);
        delivering.store(false);
        deliverer.join();
        EXPECT_EQ(pair.B().engine->Received().size(), kFramesPerRound) << round;
        EXPECT_EQ(pair.A().engine->Received().size(), kFramesPerRound) << round;

        pair.Release();
        const size_t rtcpA = pair.A().engine->RtcpSent();
        const size_t rtpA = pair.A().engine->RtpSent();
        const size_t received = pair.B().engine->Received().size();
        pair.Run(3000, 100);
        EXPECT_EQ(pair.A().engine->RtcpSent(), rtcpA) << round;
        EXPECT_EQ(pair.A().engine->RtpSent(), rtpA) << round;
        EXPECT_EQ(pair.B().engine->Received().size(), received) << round;
        EXPECT_EQ(GetRTCPThread(), nullptr) << round;
        EXPECT_FALSE(CNetworkIndicatorImp::Instance().IsStarted()) << round;
    }
}

TEST_F(SessionLifecycle, SessionsOfSeveralThreadsComeAndGoTogether)
{
    constexpr int kThreads = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (uint32_t round = 0; round < kRounds; ++round) {
                CSessionPair pair;
                const std::vector<uint8_t> payload(64, static_cast<uint8_t>(round));
                for (uint32_t i = 0; i < 10; ++i) {
                    SendAudio(pair.A(), payload, i * 960);
                    pair.Deliver();
                }
                pair.Release();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(GetRTCPThread(), nullptr);
    EXPECT_FALSE(CNetworkIndicatorImp::Instance().IsStarted());
}

} // namespace
} // namespace qrtp
