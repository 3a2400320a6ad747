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
