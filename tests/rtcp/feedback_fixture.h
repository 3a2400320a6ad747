/*
 * Drives a handler with feedback packets and keeps what it reports, so that a test can compare the
 * two. The Receive helpers pass a packet through Received, which encodes and parses it, and hand
 * the parsed copy to the handler; the handler calls the sink, which stores the arguments under its
 * mutex. A test sets up the session and the results the sink is to return, receives its packets,
 * then locks the mutex and reads the lists. The mutex is not recursive, so the test has to release
 * it before it feeds a packet that makes the handler call the sink again.
 */
#pragma once

// One RTCP handler over a fake session, with a sink that records what it is told, for the tests of received
// feedback. Packets are encoded to the wire and read back as a received compound is, so that their header fields are
// those of a received packet.

#include "packet/rtcp_feedback.h"
#include "packet/rtcp_test_support.h"
#include "rtcp/fake_rtcp_session.h"
#include "rtcp/rtcp_handler.h"
#include "rtcp/stats/stream_monitor.h"
#include "support/trace_capture.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qrtp::test {

/// Records every call. Thread-safe.
class CRecordingSink final : public IRTCPHandlerSink {
public:
    struct PictureLoss {
        uint32_t ssrc;
        PictureLossIndicationRecord record;
    };

    Result SendRTCPData(CCmMessageBlock& compound) override
    {
        const std::scoped_lock lock(mutex);
        // The sent, spareBytes and sendingThreads lists grow together, so the same index in each
        // describes one send. Recording comes before the result is returned, so a send that
        // sendResult makes fail is still in the lists.
        sent.push_back(ToBytes(compound.Bytes()));
        spareBytes.push_back(compound.GetTopLevelSpace());
        sendingThreads.push_back(std::this_thread::get_id());
        return sendResult;
    }
    Result OnPictureLossIndication(uint32_t ssrc, const PictureLossIndicationRecord& request) override
    {
        const std::scoped_lock lock(mutex);
        pictureLosses.push_back({ssrc, request});
        return pictureLossResult;
    }
    void OnRecvSenderReport(uint32_t ssrc, NTPTimestamp ntp, uint32_t rtpTimestamp) override
    {
        const std::scoped_lock lock(mutex);
        senderReports.push_back({ssrc, ntp, rtpTimestamp});
    }
    Result OnRecvASNO(const std::vector<uint32_t>& csis) override
    {
        const std::scoped_lock lock(mutex);
        activeSpeakers.push_back(csis);
        return QRTP_ERR_NOERR;
    }
    void OnRecvReportBlock(uint32_t ssrc, uint32_t /*extendedHighestSequence*/) override
    {
        const std::scoped_lock lock(mutex);
        reportBlocks.push_back(ssrc);
    }
    void OnLossRatioIndication(float lossRatio) override
    {
        const std::scoped_lock lock(mutex);
        lossRatios.push_back(lossRatio);
    }
    void OnStreamNotice(uint32_t /*ssrc*/, uint32_t /*notice*/) override {}
    void OnStreamBandwidthUpdated(uint32_t ssrc, uint32_t bytesPerSecond) override
    {
        const std::scoped_lock lock(mutex);
        streamBandwidths.push_back({ssrc, bytesPerSecond});
    }
    void OnRecvNetworkMetrics(const qqos::NetworkMetricsRecord& /*metrics*/, uint32_t /*nowMs*/) override {}
    void OnSendNetworkMetrics(const qqos::NetworkMetricsRecord& metrics, uint32_t /*nowMs*/) override
    {
        const std::scoped_lock lock(mutex);
        sendMetrics.push_back(metrics);
    }
    Result OnRecvBYE(uint32_t ssrc) override
    {
        const std::scoped_lock lock(mutex);
        byes.push_back(ssrc);
        return QRTP_ERR_NOERR;
    }
    void OnRecvFecFeedback(uint32_t ssrc, const rova::FecFeedbackReport& report, uint32_t /*nowMs*/) override
    {
        const std::scoped_lock lock(mutex);
        fecFeedbacks.push_back({ssrc, report});
    }
    Result OnRecvGenericNACK(uint32_t ssrc, const std::vector<uint16_t>& sequences) override
    {
        const std::scoped_lock lock(mutex);
        nacks.push_back({ssrc, sequences});
        return QRTP_ERR_NOERR;
    }
    bool GetVoIPMetrics(VoIPMetricsRecord& metrics) override
    {
        // Works without the mutex because the switch is atomic and the values are constants. When
        // it is on, only the loss rate and the round trip are written, and the other fields keep
        // what the caller put there.
        if (!voipMetrics)
            return false;
        metrics.lossRate = kVoipLossRate;
        metrics.roundTripDelayMs = kVoipRoundTripMs;
        return true;
    }
    void OnRecvBandwidthChanged(uint32_t bitsPerSecond) override
    {
        const std::scoped_lock lock(mutex);
        receiveBandwidths.push_back(bitsPerSecond);
    }
    void OnNetworkControlledInformation(uint32_t /*state*/, const qqos::QoSInformationRecord& /*info*/,
                                        uint32_t bandwidth, uint32_t /*targetRate*/, bool /*receiveSide*/,
                                        uint8_t /*lowBandwidth*/, bool /*hold*/) override
    {
        const std::scoped_lock lock(mutex);
        sendBandwidths.push_back(bandwidth);
    }

    /// The packets of every compound sent, in order.
    std::vector<CCmRefPtr<CRTCPPacket>> SentPackets()
    {
        // Takes the mutex itself, so a test that already holds it would deadlock here; call this
        // first and lock afterwards.
        const std::scoped_lock lock(mutex);
        std::vector<CCmRefPtr<CRTCPPacket>> packets;
        for (const Bytes& compound : sent) {
            auto parsed = ParseCompound(compound);
            // A compound that does not parse fails the test but is skipped, so the packets of the
            // others are still returned. The fatal ASSERT form cannot be used in a function that
            // returns a value.
            EXPECT_TRUE(parsed.has_value());
            if (parsed)
                packets.insert(packets.end(), parsed->begin(), parsed->end());
        }
        return packets;
    }

    // Public because tests lock it while they read the lists, which a handler thread may be
    // appending to.
    std::mutex mutex;
    Result sendResult = QRTP_ERR_NOERR;
    // Returned by OnPictureLossIndication after it has recorded the request, so a refused request
    // is listed too.
    Result pictureLossResult = QRTP_ERR_NOERR;
    std::vector<Bytes> sent;
    std::vector<uint32_t> spareBytes;
    /// The thread of each send.
    std::vector<std::thread::id> sendingThreads;
    std::vector<PictureLoss> pictureLosses;
    struct SenderReport {
        uint32_t ssrc;
        NTPTimestamp ntp;
        uint32_t rtpTimestamp;
    };
    std::vector<SenderReport> senderReports;
    std::vector<std::vector<uint32_t>> activeSpeakers;
    std::vector<uint32_t> reportBlocks;
    std::vector<float> lossRatios;
    std::vector<std::pair<uint32_t, uint32_t>> streamBandwidths;
    std::vector<qqos::NetworkMetricsRecord> sendMetrics;
    std::vector<uint32_t> byes;
    std::vector<std::pair<uint32_t, rova::FecFeedbackReport>> fecFeedbacks;
    /// Whether the session has VoIP metrics to give, and what it gives.
    std::atomic<bool> voipMetrics{false};
    // Fixed values that a test can look for in whatever the handler makes of the metrics.
    static constexpr uint8_t kVoipLossRate = 5;
    static constexpr uint16_t kVoipRoundTripMs = 77;
    std::vector<std::pair<uint32_t, std::vector<uint16_t>>> nacks;
    std::vector<uint32_t> receiveBandwidths;
    std::vector<uint32_t> sendBandwidths;
};

/// A handler of a video session, its sink set, on the virtual clock.
class FeedbackTest : public CVirtualClockTest {
protected:
    static constexpr uint32_t kPeerSsrc = 0x5EE50001;
    static constexpr uint32_t kLocalSsrc = 0x10CA1001;

    // The members below are already built when this body runs, so the handler exists and can take
    // the sink. The local stream is added to the statistics only; a test that needs a remote
    // stream or FIR numbers adds them itself.
    FeedbackTest()
    {
        session->streams.AddLocal(kLocalSsrc);
        handler->SetSink(&sink);
    }
    // Stops the handler while the sink is still alive: the handler has only a plain pointer to it,
    // and members are destroyed after this body.
    ~FeedbackTest() override { handler->Stop(); }

    /// `packet` as the receive entry reads it from the wire.
    template <class Packet>
    Packet& Received(Packet& packet)
    {
        // Keeps the parsed packets in a member, because the returned reference points into them.
        // It holds until the next call of Received, which replaces the list.
        m_parsed = ParseCompound(EncodeAll(packet));
        EXPECT_TRUE(m_parsed.has_value() && m_parsed->size() == 1);
        return As<Packet>(m_parsed->front());
    }

    /// An application-layer feedback packet from the peer with `fci`.
    static CPSFBPacket AppFeedback(const Bytes& fci, uint32_t mediaSsrc = 0)
    {
        CPSFBPacket packet;
        packet.SetMessageType(PSFB_AFB);
        packet.senderSsrc = kPeerSsrc;
        packet.mediaSsrc = mediaSsrc;
        packet.SetFCI(fci);
        return packet;
    }

    // Takes the packet by value, so that a test can pass a temporary although Received needs an
    // lvalue. It enters at the PSFB handler directly and returns that handler's result.
    Result ReceivePSFB(CPSFBPacket packet) { return handler->HandlePSFBPacket(Received(packet), NowMs()); }
    Result ReceiveRTPFB(CRTPFBPacket packet) { return handler->HandleRTPFBPacket(Received(packet)); }
    // Enters one level higher, where the handler picks the path by packet type; the effect is seen
    // in the sink or the session, as no result is returned.
    template <class Packet>
    void ReceivePacket(Packet packet)
    {
        handler->HandleRTCPPacket(Received(packet), NTPTimestamp::Now(), NowMs());
    }

    // Declared before the handler, whose constructor receives it. What the handler reads from the
    // session when it is made, such as configId, can no longer be changed from a test body.
    std::shared_ptr<CFakeSessionView> session = std::make_shared<CFakeSessionView>();
    CRecordingSink sink;
    std::shared_ptr<CRTCPHandler> handler = std::make_shared<CRTCPHandler>(session);

private:
    std::optional<PacketList> m_parsed;
};

} // namespace qrtp::test
