#include "simulcast/simulcast_retransmitter.h"
#include "simulcast_link.h"
#include "support/trace_capture.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace qrtp {
namespace {

using test::Bytes;
using test::CLinkTransport;

class RetransmitterTest : public test::CVirtualClockTest {
protected:
    std::vector<uint32_t> ResendTimesMs(uint32_t startMs, size_t from = 0) const
    {
        std::vector<uint32_t> times;
        const auto sent = transport->SentMessages();
        for (size_t i = from; i < sent.size(); ++i)
            times.push_back(sent[i].atMs - startMs);
        return times;
    }

    void Start(const Bytes& bytes)
    {
        retransmitter->Start(bytes.data(), static_cast<uint16_t>(bytes.size()), transport);
    }

    CRTCPThreadUser rtcpThread;
    test::CLink<Bytes> link;
    std::shared_ptr<CLinkTransport> transport = std::make_shared<CLinkTransport>(link);
    std::shared_ptr<CSimulcastRetransmitter> retransmitter =
        std::make_shared<CSimulcastRetransmitter>(CSimulcastRetransmitter::Kind::Request, "A");
    const Bytes message = test::FromHex("4d53545200150001");
};

TEST_F(RetransmitterTest, ResendsAtShortIntervalsFirstAndLongerOnesForTheRestOfItsLife)
{
    test::CTraceCapture trace(kTraceInfo);
    const uint32_t startMs = NowMs();
    Start(message);
    AdvanceMs(2250);
    EXPECT_EQ(ResendTimesMs(startMs), (std::vector<uint32_t>{300, 600, 900, 1200, 1700, 2200}));
    for (const auto& sent : transport->SentMessages())
        EXPECT_EQ(sent.bytes, message);
    EXPECT_TRUE(trace.Contains("CSimulcastRetransmitter_A::OnTimer: retransmitted an SCR [5], ret=0"));

    // A later message waits 300 ms once, then 500 ms: the count is never reset.
    const Bytes next = test::FromHex("4d53545200150002");
    const size_t before = transport->SentMessages().size();
    const uint32_t restartMs = NowMs();
    Start(next);
    AdvanceMs(1350);
    EXPECT_EQ(ResendTimesMs(restartMs, before), (std::vector<uint32_t>{300, 800, 1300}));
    EXPECT_EQ(transport->SentMessages().back().bytes, next);
}

TEST_F(RetransmitterTest, FailedSendsAreResentToo)
{
    transport->SetResult(QRTP_ERR_FAILED);
    Start(message);
    AdvanceMs(650);
    EXPECT_EQ(retransmitter->GetResendCount(), 2U);
}

TEST_F(RetransmitterTest, StopEmptyCopyAndMissingBytesEndTheResending)
{
    Start(message);
    AdvanceMs(450);
    retransmitter->Stop(false);
    AdvanceMs(2000);
    EXPECT_EQ(transport->SentMessages().size(), 1U);

    Start(message);
    AdvanceMs(350);
    retransmitter->ClearCopy();
    AdvanceMs(2000);
    EXPECT_EQ(transport->SentMessages().size(), 2U);

    Start(message);
    retransmitter->Start(nullptr, 8, transport);
    Start(Bytes{});
    AdvanceMs(2000);
    EXPECT_EQ(transport->SentMessages().size(), 2U);

    // A transport that is gone ends it silently.
    Start(message);
    transport.reset();
    AdvanceMs(2000);
    EXPECT_EQ(retransmitter->GetResendCount(), 2U);
}

TEST_F(RetransmitterTest, StopThatWaitsLeavesNoResendBehind)
{
    Start(message);
    AdvanceMs(299);
    retransmitter->Stop(true);
    AdvanceMs(1000);
    EXPECT_TRUE(transport->SentMessages().empty());
}

/// Holds the next resend inside the send call until the test lets it go on.
class CHoldingTransport : public ISimulcastRequestTransport {
public:
    Result SendRTCP_PSFB_AFB(const uint8_t*, uint16_t) override
    {
        ++sends;
        if (holdNext.exchange(false)) {
            held = true;
            held.notify_all();
            release.wait(false);
            release = false;
        }
        return QRTP_ERR_NOERR;
    }

    std::atomic<int> sends{0};
    std::atomic<bool> holdNext{false};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
};

// A new message started while a resend re-arms the timer for the old one waits the first interval, whichever of the
// two reaches the timer first.
TEST_F(RetransmitterTest, ANewMessageStartedDuringAResendWaitsItsOwnInterval)
{
    constexpr int kRounds = 1000;
    constexpr int kDelaySteps = 16;
    const auto holding = std::make_shared<CHoldingTransport>();
    const Bytes large(UINT16_MAX, 0x5A); // long to copy, so that the start spans the resend's re-arming
    int lateOrEarly = 0;
    for (int round = 0; round < kRounds; ++round) {
        retransmitter->Start(message.data(), static_cast<uint16_t>(message.size()), holding);
        holding->held = false;
        holding->holdNext = true;
        std::thread rtcp([] { AdvanceMs(CSimulcastRetransmitter::kFirstIntervalMs); });
        holding->held.wait(false);
        holding->release = true;
        holding->release.notify_all();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % kDelaySteps);
        while (std::chrono::steady_clock::now() < until) {
        }
        retransmitter->Start(large.data(), static_cast<uint16_t>(large.size()), holding);
        rtcp.join();
        Settle();
        const int before = holding->sends.load();
        AdvanceMs(CSimulcastRetransmitter::kFirstIntervalMs);
        if (holding->sends.load() != before + 1)
            ++lateOrEarly;
        retransmitter->Stop(true);
    }
    EXPECT_EQ(lateOrEarly, 0);
}

} // namespace
} // namespace qrtp
