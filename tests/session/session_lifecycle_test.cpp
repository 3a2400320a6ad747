// Sessions made, used from several threads and released, again and again: no callback after the last release and
// none of the library's threads left behind.

#include "base/thread_singleton.h"
#include "send/network_indicator.h"
#include "session/session_pair.h"

#include <array>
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
    // Keeps a reference to the end, so the end must outlive the thread. Join has to run before
    // destruction, since destroying a joinable std::thread terminates the process.
    CSender(test::SessionEnd& end, uint8_t fill) : m_end(end), m_fill(fill) {}
    void Start()
    {
        m_thread = std::thread([this] {
            const std::vector<uint8_t> payload(120, m_fill);
            for (uint32_t i = 0; i < kFramesPerRound; ++i) {
                // At the 48000 Hz clock of the default pair, 960 ticks are 20 ms of audio, so the
                // 40 frames carry timestamps 0 to 37440.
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
        // Delivers at the same time as the main thread's Run, so packets reach both ends from two
        // threads while the senders are still sending.
        std::thread deliverer([&] {
            while (delivering.load()) {
                pair.Deliver();
                std::this_thread::yield();
            }
        });
        pair.Run(1500, 20);
        fromA.Join();
        fromB.Join();
        // Virtual time does not wait for the senders, which may finish after the first run has
        // ended. These 200 ms, well above the 20 ms link delay, bring in what they sent late.
        pair.Run(200, 20);
        delivering.store(false);
        // The deliverer must be gone before Release: Receive reads the session and channel
        // pointers without a lock, and Release clears them.
        deliverer.join();
        EXPECT_EQ(pair.B().engine->Received().size(), kFramesPerRound) << round;
        EXPECT_EQ(pair.A().engine->Received().size(), kFramesPerRound) << round;

        pair.Release();
        // The engine belongs to the SessionEnd and not to the session, so its counters can still
        // be read after the release. They are the baseline for the three virtual seconds that
        // follow.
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

/// A master key and salt that differ by `seed`.
std::array<uint8_t, 30> Key(uint8_t seed)
{
    std::array<uint8_t, 30> key{};
    // The sum wraps to a byte: seed 1 gives 31 to 60, seed 10 gives 54 to 83. Since 31 is odd, no
    // two 8-bit seeds start with the same byte.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(seed * 31 + i);
    return key;
}

/// Gives the receiver the new key first, as the header asks.
void Rekey(test::SessionEnd& sender, test::SessionEnd& receiver, uint8_t seed)
{
    const auto key = Key(seed);
    CryptoConfiguration config;
    // The configuration only points at the local array, so `key` has to stay in scope for both
    // calls below.
    config.masterKey = key.data();
    config.keyLength = static_cast<uint32_t>(key.size());
    receiver.session->SetInboundSecurityConfiguration(&config);
    sender.session->SetOutboundSecurityConfiguration(&config);
}

TEST_F(SessionLifecycle, RekeyFailoverAndANewTransportUnderTrafficNeitherBlockNorLoseTheCall)
{
    PairConfig config;
    config.link.delayMs = 10;
    CSessionPair pair(config);
    Rekey(pair.A(), pair.B(), 1);
    Rekey(pair.B(), pair.A(), 2);
    test::WireLink elsewhere;
    // Nothing delivers the `elsewhere` link, so frames that B sends while on the spare transport
    // are lost. That is why this test does not count the traffic frames.
    test::CEnginePeer spare(elsewhere);
    CSender fromA(pair.A(), 0xA0);
    CSender fromB(pair.B(), 0xB0);
    fromA.Start();
    fromB.Start();
    for (uint8_t step = 0; step < 6; ++step) {
        // Renews only the A to B direction, with seeds 10 to 15; B to A stays on seed 2
        // throughout.
        Rekey(pair.A(), pair.B(), static_cast<uint8_t>(10 + step));
        pair.A().session->Failover();
        pair.B().session->SetMediaTransport(&spare);
        pair.Run(40, 20);
        // Going back to the pair's own engine in every step also means that the session no longer
        // sends through `spare` when that local is destroyed, which happens before the pair is.
        pair.B().session->SetMediaTransport(pair.B().engine.get());
        pair.Run(40, 20);
    }
    fromA.Join();
    fromB.Join();

    // The call goes on under the last keys.
    const size_t before = pair.B().engine->Received().size();
    const std::vector<uint8_t> last(50, 0x77);
    // Timestamp 959040 lies beyond the 37440 of the last traffic frame, and 50 bytes of 0x77
    // cannot be mistaken for a 120-byte traffic payload.
    ASSERT_EQ(SendAudio(pair.A(), last, 999 * 960), QRTP_ERR_NOERR);
    pair.Run(100, 20);
    const auto received = pair.B().engine->Received();
    ASSERT_GT(received.size(), before);
    EXPECT_EQ(received.back(), last);
}

TEST_F(SessionLifecycle, SessionsOfSeveralThreadsComeAndGoTogether)
{
    constexpr int kThreads = 3;
    // Called once before the threads exist, as the pairs below are told to leave initialization
    // out.
    ASSERT_EQ(QRTPInit(), QRTP_ERR_NOERR);
    PairConfig config;
    config.initLibrary = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&config] {
            for (uint32_t round = 0; round < kRounds; ++round) {
                CSessionPair pair(config);
                const std::vector<uint8_t> payload(64, static_cast<uint8_t>(round));
                for (uint32_t i = 0; i < 10; ++i) {
                    SendAudio(pair.A(), payload, i * 960);
                    pair.Deliver();
                }
                // Each thread drops its sessions while others may be creating theirs, so the
                // shared thread and indicator can stop and start again between rounds. The
                // destructor's second Release finds null pointers and does nothing.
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
