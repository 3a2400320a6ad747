#pragma once

// Two RTCP handlers that talk to each other before sessions exist: each over a fake session with a recording sink,
// joined by delayed links on the virtual clock, one for RTCP each way and one for the RTP that the first side sends.
// With SRTCP on, each side protects with its own key and the other unprotects with it before the receive entry, and
// the receiver's copy of a compound is freed right after the entry returns.

#include "rtcp/feedback_fixture.h"
#include "security/crypto_suite.h"
#include "security/srtp_test_support.h"
#include "support/link.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace qrtp::test {

/// A QoS handler that asks for transport-wide and network-metric feedback when the test says so, and writes
/// transport-wide feedback of the size that the test gives.
class CFakeQoSHandler final : public IQoSHandler {
public:
    Result InitQoS(qqos::IQoSServiceListener* /*listener*/, const QoSEnableParams& /*params*/,
                   uint32_t /*transportType*/) override
    {
        return QRTP_ERR_NOERR;
    }
    std::string GetSecondaryName() const override { return {}; }
    uint32_t GetServiceID() const override { return kServiceId; }
    int32_t ResetQoS() override { return ++resets; }
    int32_t RestartQoS() override { return ++restarts; }
    void OnRTPPacketSent(uint32_t /*nowMs*/, const RTPPacketSendInfo& /*info*/, bool /*sendFailed*/) override
    {
        ++packetsSent;
    }
    void OnMaxDelayReached() override {}
    /// Network-metric feedback falls due on the resilience path, whose id is the source's, not the service's.
    int32_t OnRTPPacketReceived(uint32_t /*nowMs*/, uint32_t id, uint16_t /*sequence*/, uint32_t /*length*/,
                                uint32_t /*time*/, uint32_t /*kind*/, bool /*isMedia*/) override
    {
        return id != kServiceId && metricsDue.exchange(false) ? 1 : 0;
    }
    int32_t GetNetworkMetricFeedback(uint32_t /*nowMs*/, qqos::NetworkMetricsRecord& metrics) override
    {
        metrics = networkMetrics;
        return 0;
    }
    int32_t OnFeedbackReceived(uint32_t /*nowMs*/, const qqos::NetworkMetricsRecord& /*metrics*/,
                               uint32_t /*value*/) override
    {
        ++feedbacksReceived;
        return 0;
    }
    void SetBandwidthControllerSwitch(bool on) override { controllerSwitch = on; }
    void OnTick(uint32_t /*nowMs*/) override { ++ticks; }
    bool IsTickRequired() override { return true; }
    void OnTWCCPacketReceived(uint64_t /*receiveTimeUs*/, uint16_t /*twccSequence*/, uint32_t /*length*/) override {}
    int32_t CheckTWCCFeedback(uint64_t /*receiveTimeUs*/) override { return twccDue.exchange(false) ? 0 : 1; }
    /// A transport-wide feedback message of twccBytes, whose FCI is zeros.
    uint32_t BuildTWCCFeedback(uint8_t* buffer, uint32_t limit, uint32_t ownSsrc, uint32_t mediaSsrc,
                               uint8_t /*feedbackCount*/, uint16_t redundancy, uint64_t /*receiveTimeUs*/) override
    {
        lastRedundancy = redundancy;
        const uint32_t length = twccBytes;
        if (length < CFBPacket::kFixedSize || length > limit + 100)
            return 0;
        std::memset(buffer, 0, length);
        CCmByteWriter writer(std::span(buffer, length));
        writer.WriteU8(CRTCPPacket::kNewFirstByte | kTwccMessageType);
        writer.WriteU8(RTCP_RTPFB);
        writer.WriteU16(static_cast<uint16_t>(length / 4 - 1));
        writer.WriteU32(ownSsrc);
        writer.WriteU32(mediaSsrc);
        return length;
    }
    std::shared_ptr<qqos::IQoSBandwidthController> GetController() const override { return nullptr; }

    static constexpr uint32_t kServiceId = 77;
    static constexpr uint8_t kTwccMessageType = 15;

    std::atomic<bool> twccDue{false};
    std::atomic<uint32_t> twccBytes{kTwccFeedbackLimit};
    std::atomic<uint16_t> lastRedundancy{0};
    std::atomic<bool> metricsDue{false};
    qqos::NetworkMetricsRecord networkMetrics;
    std::atomic<int32_t> resets{0};
    std::atomic<int32_t> restarts{0};
    std::atomic<uint32_t> packetsSent{0};
    std::atomic<uint32_t> feedbacksReceived{0};
    std::atomic<uint32_t> ticks{0};
    std::atomic<bool> controllerSwitch{false};

private:
    static constexpr uint32_t kTwccFeedbackLimit = 1200;
};

/// A handler whose QoS handlers are fakes.
class CTestRTCPHandler final : public CRTCPHandler {
public:
    using CRTCPHandler::CRTCPHandler;

    std::shared_ptr<CFakeQoSHandler> FakeQoS(bool receiveSide = false)
    {
        return std::static_pointer_cast<CFakeQoSHandler>(GetQoSHandler(receiveSide));
    }

protected:
    std::shared_ptr<IQoSHandler> CreateQoSHandler() override { return std::make_shared<CFakeQoSHandler>(); }
};

/// One side: its fake session, its sink and its handler.
struct CPeer {
    explicit CPeer(const std::string& tag)
    {
        session->tag = tag;
        handler = std::make_shared<CTestRTCPHandler>(session);
        handler->SetSink(&sink);
    }

    /// Turns transport-wide feedback and network feedback on, with fake QoS handlers.
    void EnableQoS()
    {
        QoSEnableParams params;
        params.twcc = true;
        params.createFeedbackGenerator = true;
        ASSERT_EQ(handler->EnableQoS(params, TRANSPORT_TYPE_UDP), QRTP_ERR_NOERR);
    }

    /// The compounds that the sink was given, each parsed.
    std::vector<PacketList> Compounds()
    {
        const std::scoped_lock lock(sink.mutex);
        std::vector<PacketList> compounds;
        for (const Bytes& bytes : sink.sent) {
            auto packets = ParseCompound(bytes);
            EXPECT_TRUE(packets.has_value());
            if (packets)
                compounds.push_back(std::move(*packets));
        }
        return compounds;
    }

    std::shared_ptr<CFakeSessionView> session = std::make_shared<CFakeSessionView>();
    CRecordingSink sink;
    std::shared_ptr<CTestRTCPHandler> handler;
    /// The sink's compounds up to here are on the link.
    size_t forwarded = 0;
};

/// Side `a` sends RTP of kMediaSsrc to side `b`; both send RTCP.
class RTCPPeers : public CVirtualClockTest {
protected:
    static constexpr uint32_t kMediaSsrc = 0x0A0A0001;
    static constexpr uint32_t kClockRate = 90000;
    static constexpr uint32_t kMediaBytes = 1000;

    RTCPPeers()
    {
        a.session->transportType = TRANSPORT_TYPE_UDP;
        b.session->transportType = TRANSPORT_TYPE_UDP;
        mediaStats = a.session->streams.AddLocal(kMediaSsrc);
        receivedStats = b.session->streams.AddRemote(kMediaSsrc);
    }
    ~RTCPPeers() override
    {
        a.handler->Stop();
        b.handler->Stop();
    }

    /// Both directions protect RTCP with `suite`, each with a key of its own.
    void UseSrtcp(uint32_t suite)
    {
        InitSrtpOnce();
        a.session->crypto = std::make_shared<CCryptoSuite>("a");
        b.session->crypto = std::make_shared<CCryptoSuite>("b");
        ASSERT_EQ(a.session->crypto->SetOutboundSecurityConfiguration(Configuration(suite, kKeyA)), QRTP_ERR_NOERR);
        ASSERT_EQ(b.session->crypto->SetInboundCryptoConfiguration(Configuration(suite, kKeyA)), QRTP_ERR_NOERR);
        ASSERT_EQ(b.session->crypto->SetOutboundSecurityConfiguration(Configuration(suite, kKeyB)), QRTP_ERR_NOERR);
        ASSERT_EQ(a.session->crypto->SetInboundCryptoConfiguration(Configuration(suite, kKeyB)), QRTP_ERR_NOERR);
    }

    void SetLinks(const LinkProfile& profile)
    {
        aToB.SetProfile(profile);
        bToA.SetProfile(profile);
        media.SetProfile(profile);
    }

    /// Side a sends one RTP packet now, as its stream's output stage reports it.
    void SendMedia()
    {
        const uint32_t nowMs = NowMs();
        RTPPacketSendInfo sent;
        sent.ssrc = kMediaSsrc;
        sent.sequence = m_nextSequence++;
        sent.twccSeq = sent.sequence;
        sent.length = kMediaBytes;
        sent.rtpTimestamp = nowMs * (kClockRate / kMsPerSecond);
        sent.captureTick = nowMs;
        sent.sendTick = nowMs;
        sent.clockRate = kClockRate;
        sent.sendingTickUs = NowUs();
        mediaStats->NotifyRTPPacketSent(sent, nowMs, false);
        a.handler->NotifyRTPPacketSend(sent, nowMs, false, false);

        RTPPacketRecvInfo received;
        received.ssrc = kMediaSsrc;
        received.sequence = sent.sequence;
        received.twccSeq = sent.twccSeq;
        received.length = kMediaBytes;
        received.timestamp = sent.rtpTimestamp;
        received.clockRate = kClockRate;
        received.rovaSequence = sent.sequence;
        received.rovaTimestamp = nowMs * qqos::NetworkMetricsRecord::kUnitsPerMs;
        media.Send(received, nowMs);
    }

    /// Moves the clock in steps of a millisecond, carrying what each side sent to the other; with a media interval, a
    /// sends RTP at that interval.
    void Run(uint32_t durationMs, uint32_t mediaIntervalMs = 0)
    {
        for (uint32_t elapsedMs = 0; elapsedMs < durationMs; ++elapsedMs) {
            AdvanceMs(1);
            if (mediaIntervalMs != 0 && elapsedMs % mediaIntervalMs == 0)
                SendMedia();
            Carry();
        }
    }

    /// Puts what the sinks were given on the links and hands over what has arrived.
    void Carry()
    {
        const uint32_t nowMs = NowMs();
        Forward(a, aToB, nowMs);
        Forward(b, bToA, nowMs);
        media.Deliver(nowMs, [&](RTPPacketRecvInfo& info) { ReceiveMedia(info, nowMs); });
        aToB.Deliver(nowMs, [&](Bytes& compound) { ReceiveRtcp(b, compound); });
        bToA.Deliver(nowMs, [&](Bytes& compound) { ReceiveRtcp(a, compound); });
        Settle();
    }

    CVirtualTime& Clock() { return *this; }

    CPeer a{"a"};
    CPeer b{"b"};
    CLink<Bytes> aToB;
    CLink<Bytes> bToA;
    CLink<RTPPacketRecvInfo> media;
    std::shared_ptr<CSendStreamStats> mediaStats;
    std::shared_ptr<CRecvStreamStats> receivedStats;
    std::atomic<uint32_t> unprotectFailures{0};

private:
    static void Forward(CPeer& peer, CLink<Bytes>& link, uint32_t nowMs)
    {
        const std::scoped_lock lock(peer.sink.mutex);
        for (; peer.forwarded < peer.sink.sent.size(); ++peer.forwarded)
            link.Send(peer.sink.sent[peer.forwarded], nowMs);
    }

    void ReceiveRtcp(CPeer& peer, const Bytes& compound)
    {
        CCmMessageBlockPtr block = CCmMessageBlock::CopyOf(compound);
        if (peer.session->crypto != nullptr && peer.session->crypto->UnprotectRTCP(*block) != QRTP_ERR_NOERR) {
            ++unprotectFailures;
            return;
        }
        peer.handler->ReceiveRTCPPacket(*block);
        block.reset();
    }

    void ReceiveMedia(RTPPacketRecvInfo& info, uint32_t nowMs)
    {
        info.recvTickUs = NowUs();
        receivedStats->NotifyRTPPacketRecv(info, nowMs, b.session->monitor.get(), false);
        b.handler->NotifyRTPPacketRecv(info, nowMs, 0);
    }

    uint16_t m_nextSequence = 1000;
};

} // namespace qrtp::test
