#include "rtcp/rtcp_peer_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qrtp::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLocalVideoSsrc = 0x10CA1001;

/// Counts every call, and those that come after the test said that the handler has stopped. Thread-safe.
class CCountingSink final : public IRTCPHandlerSink {
public:
    Result SendRTCPData(CCmMessageBlock& /*compound*/) override { return Count(); }
    Result OnPictureLossIndication(uint32_t /*ssrc*/, const PictureLossIndicationRecord& /*request*/) override
    {
        // A slow engine, so that Stop has a call to wait for.
        std::this_thread::sleep_for(100us);
        return Count();
    }
    void OnRecvSenderReport(uint32_t /*ssrc*/, NTPTimestamp /*ntp*/, uint32_t /*rtpTimestamp*/) override { Count(); }
    Result OnRecvASNO(const std::vector<uint32_t>& /*csis*/) override { return Count(); }
    void OnRecvReportBlock(uint32_t /*ssrc*/, uint32_t /*extendedHighestSequence*/) override { Count(); }
    void OnLossRatioIndication(float /*lossRatio*/) override { Count(); }
    void OnStreamNotice(uint32_t /*ssrc*/, uint32_t /*notice*/) override { Count(); }
    void OnStreamBandwidthUpdated(uint32_t /*ssrc*/, uint32_t /*bytesPerSecond*/) override { Count(); }
    void OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& /*metrics*/, uint32_t /*nowMs*/) override { Count(); }
    void OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& /*metrics*/, uint32_t /*nowMs*/) override { Count(); }
    Result OnRecvBYE(uint32_t /*ssrc*/) override { return Count(); }
    void OnRecvFecFeedback(uint32_t /*ssrc*/, const rova::FecFeedbackReport& /*report*/, uint32_t /*nowMs*/) override
    {
        Count();
    }
    Result OnRecvGenericNACK(uint32_t /*ssrc*/, const std::vector<uint16_t>& /*sequences*/) override { return Count(); }
    bool GetVoIPMetrics(VoIPMetricsRecord& /*metrics*/) override { return Count() == QRTP_ERR_NOERR; }
    void OnRecvBandwidthChanged(uint32_t /*bitsPerSecond*/) override { Count(); }
    void OnNetworkControlledInformation(uint32_t /*state*/, const qqos::QoSInformationRecord& /*info*/,
                                        uint32_t /*bandwidth*/, uint32_t /*targetRate*/, bool /*receiveSide*/,
                                        uint8_t /*lowBandwidth*/, bool /*hold*/) override
    {
        Count();
    }

    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> callsAfterStop{0};
    std::atomic<bool> stopped{false};

private:
    Result Count()
    {
        ++calls;
        if (stopped)
            ++callsAfterStop;
        return QRTP_ERR_NOERR;
    }
};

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
    // The traffic threads and the queued events hold the handler weakly, so it goes while they run.
    handler.reset();
    std::this_thread::sleep_for(20ms);
    StopTraffic();
}

} // namespace
} // namespace qrtp::test
