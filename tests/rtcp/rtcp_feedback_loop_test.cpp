// Two handlers, a media sender and a media receiver, over a delayed link on the virtual clock.

#include "feedback_fixture.h"

#include "support/link.h"

namespace qrtp::test {
namespace {

constexpr uint32_t kMediaSsrc = 0x3EDA0001;
constexpr uint32_t kLinkDelayMs = 40;
constexpr uint32_t kPacketIntervalMs = 10;

/// One side of the call: a session, its sink and its handler, whose compounds leave over `out`.
struct Side {
    explicit Side(CLink<Bytes>& out)
    {
        sink.onSend = [&out](const Bytes& compound) { out.Send(compound, NowMs()); };
        handler->SetSink(&sink);
    }
    ~Side() { handler->Stop(); }

    std::shared_ptr<CFakeSessionView> session = std::make_shared<CFakeSessionView>();
    CRecordingSink sink;
    std::shared_ptr<CRTCPHandler> handler = std::make_shared<CRTCPHandler>(session);
};

class FeedbackLoopTest : public CVirtualClockTest {
protected:
    FeedbackLoopTest() { sender.session->streams.AddLocal(kMediaSsrc); }

    /// Moves the clock in packet intervals: the sender sends a media packet, the receiver gets it, and the compounds
    /// that arrived by then are handed to their handler.
    void Run(uint32_t durationMs)
    {
        for (uint32_t elapsed = 0; elapsed < durationMs; elapsed += kPacketIntervalMs) {
            AdvanceMs(kPacketIntervalMs);
            RTPPacketSendInfo sent;
            sent.ssrc = kMediaSsrc;
            sent.sequence = m_sequence;
            sent.length = 1200;
            sender.handler->NotifyRTPPacketSend(sent, NowMs(), false, false);
            RTPPacketRecvInfo received;
            received.ssrc = kMediaSsrc;
            received.sequence = m_sequence++;
            received.length = 1200;
            receiver.handler->NotifyRTPPacketRecv(received, NowMs(), 0);
            Deliver(toReceiver, *receiver.handler);
            Deliver(toSender, *sender.handler);
        }
    }

    static void Deliver(CLink<Bytes>& link, CRTCPHandler& handler)
    {
        link.Deliver(NowMs(),
                     [&handler](Bytes& compound) { handler.ReceiveRTCPPacket(CCmMessageBlock::View(compound)); });
        Settle();
    }

    static std::vector<std::vector<TMMBRTuple>> Sent(CRecordingSink& sink, uint8_t messageType)
    {
        std::vector<std::vector<TMMBRTuple>> found;
        for (auto& packet : sink.SentPackets()) {
            if (packet->GetPacketType() != RTCP_RTPFB || As<CRTPFBPacket>(packet).GetMessageType() != messageType)
                continue;
            found.emplace_back();
            EXPECT_TRUE(DecodeTMMBxFci(As<CRTPFBPacket>(packet), found.back()));
        }
        return found;
    }

    CLink<Bytes> toReceiver{LinkProfile{kLinkDelayMs}};
    CLink<Bytes> toSender{LinkProfile{kLinkDelayMs}};
    Side sender{toReceiver};
    Side receiver{toSender};

private:
    uint16_t m_sequence = 1000;
};

TEST_F(FeedbackLoopTest, AReceiversLimitIsAskedForUntilItsNotificationArrives)
{
    sender.handler->EnableTMMBR(true);
    receiver.handler->EnableTMMBR(true);
    // A second of packets at 100 per second.
    Run(1020);

    const auto decide = [this] { receiver.handler->OnNetworkControlledInformation(0, {}, 125000, 0, true, 0, false); };
    decide();
    const auto requests = Sent(receiver.sink, RTPFB_TMMBR);
    ASSERT_EQ(requests.size(), 1U);
    ASSERT_EQ(requests[0].size(), 1U);
    EXPECT_EQ(requests[0][0], (TMMBRTuple{900000, kMediaSsrc, 112, 0}));
    decide();
    EXPECT_EQ(Sent(receiver.sink, RTPFB_TMMBR).size(), 2U) << "no notification yet";

    Run(2 * kLinkDelayMs + 20);
    {
        const std::scoped_lock lock(sender.sink.mutex);
        ASSERT_FALSE(sender.sink.streamBandwidths.empty());
        // 900000 less 100 packets/s of 112 bytes, in bytes per second.
        EXPECT_EQ(sender.sink.streamBandwidths.back(), std::make_pair(kMediaSsrc, 101300U));
    }
    const auto notifications = Sent(sender.sink, RTPFB_TMMBN);
    ASSERT_FALSE(notifications.empty());
    EXPECT_EQ(notifications.back(), (std::vector<TMMBRTuple>{{900000, receiver.handler->GetOwnSSRC(), 112, 0}}));

    decide();
    EXPECT_EQ(Sent(receiver.sink, RTPFB_TMMBR).size(), 2U) << "answered and unchanged";
    receiver.handler->OnNetworkControlledInformation(0, {}, 100000, 0, true, 0, false);
    EXPECT_EQ(Sent(receiver.sink, RTPFB_TMMBR).size(), 3U);
}

TEST_F(FeedbackLoopTest, LostPacketsReachTheSenderAsTheReceiverListedThem)
{
    const std::vector<uint16_t> lost = {65534, 65535, 0, 17, 40};
    receiver.handler->SendGenericNACKs({{kMediaSsrc, lost}});
    Run(kLinkDelayMs + kPacketIntervalMs);

    const std::scoped_lock lock(sender.sink.mutex);
    // Without the peer's network feedback each NACK leaves three times.
    ASSERT_EQ(sender.sink.nacks.size(), 3U);
    for (const auto& [ssrc, sequences] : sender.sink.nacks) {
        EXPECT_EQ(ssrc, kMediaSsrc);
        EXPECT_EQ(sequences, lost);
    }
}

} // namespace
} // namespace qrtp::test
