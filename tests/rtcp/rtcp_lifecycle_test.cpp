#include "rtcp/rtcp_peer_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qrtp::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLocalVideoSsrc = 0x10CA1001;

/// Traffic from three threads of the engine, and picture-loss requests through the "rtcp" thread, against one
/// handler, which the threads reach only through a weak pointer. On the real clock.
class RTCPHandlerUnderTraffic : public ::testing::Test {
protected:
    RTCPHandlerUnderTraffic()
    {
        session->streams.AddLocal(kLocalVideoSsrc);
        handler->SetSink(&sink);
        QoSEnableParams params;
        params.twcc = true;
        params.createFeedbackGenerator = true;
        handler->EnableQoS(params, TRANSPORT_TYPE_UDP);
        handler->EnableRTCPXR(true, true);
        session->e2edReports = true;
    }

    void StartTraffic()
    {
        std::weak_ptr<CTestRTCPHandler> weak = handler;
        m_threads.emplace_back([this, weak] { WhileRunning(weak, &RTCPHandlerUnderTraffic::Send); });
        m_threads.emplace_back([this, weak] { WhileRunning(weak, &RTCPHandlerUnderTraffic::Receive); });
        m_threads.emplace_back([this, weak] { WhileRunning(weak, &RTCPHandlerUnderTraffic::ReceiveRtcp); });
    }
    void StopTraffic()
    {
        m_running = false;
        for (std::thread& thread : m_threads)
            thread.join();
        m_threads.clear();
    }
    ~RTCPHandlerUnderTraffic() override { StopTraffic(); }

    /// Keeps the "rtcp" thread beyond the handler.
    CRTCPThreadUser threadUser;
    std::shared_ptr<CFakeSessionView> session = std::make_shared<CFakeSessionView>();
    CCountingSink sink;
    std::shared_ptr<CTestRTCPHandler> handler = std::make_shared<CTestRTCPHandler>(session);

private:
    using Step = void (RTCPHandlerUnderTraffic::*)(CTestRTCPHandler&, uint16_t);

    void WhileRunning(const std::weak_ptr<CTestRTCPHandler>& weak, Step step)
    {
        for (uint16_t round = 0; m_running; ++round) {
            if (const auto strong = weak.lock())
                (this->*step)(*strong, round);
            std::this_thread::yield();
        }
    }

    void Send(CTestRTCPHandler& target, uint16_t round)
    {
        RTPPacketSendInfo info;
        info.ssrc = kLocalVideoSsrc;
        info.sequence = round;
        info.length = 1000;
        target.NotifyRTPPacketSend(info, NowMs(), false, false);
        target.HandleT0FrameDropped(kLocalVideoSsrc);
    }

    void Receive(CTestRTCPHandler& target, uint16_t round)
    {
        RTPPacketRecvInfo info;
        info.ssrc = 0x0B0B0001;
        info.sequence = round;
        info.twccSeq = round;
        info.length = 1000;
        info.recvTickUs = NowUs();
        info.rovaTimestamp = NowMs() * qqos::NetworkMetricsRecord::kUnitsPerMs;
        if (const auto qos = target.FakeQoS()) {
            qos->twccDue = true;
            qos->twccBytes = 64;
            qos->metricsDue = true;
        }
        target.NotifyRTPPacketRecv(info, NowMs(), 0);
    }

    /// A PLI, SR and BYE from the peer; the engine frees its buffer as soon as the entry returns.
    void ReceiveRtcp(CTestRTCPHandler& target, uint16_t /*round*/)
    {
        CSRPacket sr;
        sr.senderSsrc = 0x0B0B0001;
        CPSFBPacket pli;
        pli.SetMessageType(PSFB_PLI);
        pli.senderSsrc = 0x0B0B0001;
        pli.mediaSsrc = kLocalVideoSsrc;
        CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(EncodeAll(sr, pli));
        target.ReceiveRTCPPacket(*block);
        block.reset();
    }

    std::atomic<bool> m_running{true};
    std::vector<std::thread> m_threads;
};

TEST_F(RTCPHandlerUnderTraffic, NothingReachesTheSinkOnceStopHasReturned)
{
    StartTraffic();
    while (sink.calls < 200)
        std::this_thread::sleep_for(1ms);
    handler->Stop();
    sink.stopped = true;
    std::this_thread::sleep_for(50ms);
    StopTraffic();
    EXPECT_EQ(sink.callsAfterStop, 0U);

    // Stop may come again, and a stopped handler refuses to start a scheduler.
    handler->Stop();
    EXPECT_EQ(handler->SendRTCPPacket(*CCmMessageBlock::Create(64)), QRTP_ERR_WRONG_STATE);
}

TEST_F(RTCPHandlerUnderTraffic, LetsGoUnderTrafficWithoutStop)
{
    StartTraffic();
    while (sink.calls < 200)
        std::this_thread::sleep_for(1ms);
    // The traffic threads and the queued events hold the handler weakly, so it goes while they run; a compound that
    // is being handled keeps it until its end, so the sink must stay until then (a session calls Stop first).
    const std::weak_ptr<CTestRTCPHandler> weak = handler;
    handler.reset();
    std::this_thread::sleep_for(20ms);
    StopTraffic();
    // What the "rtcp" thread did with the handler is over once a later task has run there.
    RunInCmThread(
        GetRTCPThread(), [] {}, Dispatch::Send);
    EXPECT_TRUE(weak.expired()) << "a reference outlived every task and thread that used the handler";

    // Nothing of it is left to call the sink: not its timers, nor a queued task.
    const uint32_t callsAtRelease = sink.calls.load();
    std::this_thread::sleep_for(1200ms);
    RunInCmThread(
        GetRTCPThread(), [] {}, Dispatch::Send);
    EXPECT_EQ(sink.calls.load(), callsAtRelease);
}

} // namespace
} // namespace qrtp::test
