/*
 * Sends key-frame requests through the handler in both directions and checks what reaches the
 * recording sink. Incoming FIR, PLI and MSync packets go in through ReceivePSFB; the picture
 * losses the sink recorded are then compared with the session's counters, since a request can be
 * counted without the engine being asked. A dropped base-layer frame takes a third way in and is
 * answered from another thread, so that case must call Settle before it looks. The last case turns
 * round and decodes the requests that the handler itself sends.
 */
#include "feedback_fixture.h"

#include <array>

namespace qrtp::test {
namespace {

class KeyFrameTest : public FeedbackTest {
protected:
    static CPSFBPacket Fir(std::vector<FIREntry> entries)
    {
        CPSFBPacket packet;
        EXPECT_TRUE(EncodeFIRFeedback(kPeerSsrc, entries, packet));
        return packet;
    }

    // Encodes the record and parses the bytes again, so the handler gets the packet in the form
    // the receive path would produce. The packet is returned by value because the parsed compound
    // dies with this function.
    static CPSFBPacket MSync(uint32_t mediaSsrc, uint32_t rtpTimestamp, bool mandatory)
    {
        MSyncMessageRecord record;
        record.senderSsrc = kPeerSsrc;
        record.mediaSsrc = mediaSsrc;
        record.rtpTimestamp = rtpTimestamp;
        record.m_bit = mandatory ? 1 : 0;
        std::array<uint8_t, kMSyncFixedSize> wire{};
        EXPECT_EQ(EncodeMSyncMessage(record, wire), kMSyncFixedSize);
        auto packets = ParseCompound(Bytes(wire.begin(), wire.end()));
        return As<CPSFBPacket>(packets->front());
    }

    // Returns a copy made under the sink's mutex, so a test can go through it while the "rtcp"
    // thread may still add to the original.
    std::vector<CRecordingSink::PictureLoss> PictureLosses()
    {
        const std::scoped_lock lock(sink.mutex);
        return sink.pictureLosses;
    }
};

TEST_F(KeyFrameTest, ARepeatedFirNumberAsksOnce)
{
    constexpr uint32_t kOtherLocal = 0x10CA1002;
    session->streams.AddLocal(kOtherLocal);
    EXPECT_EQ(ReceivePSFB(Fir({{kLocalSsrc, 7}})), QRTP_ERR_NOERR);
    // The same number from another requester, and an entry for a stream that this side does not send.
    EXPECT_EQ(ReceivePSFB(Fir({{kLocalSsrc, 7}, {0xDEAD, 1}})), QRTP_ERR_NOERR);
    // Numbers are remembered per stream: 8 is new for kLocalSsrc, and 7 is new for kOtherLocal
    // although kLocalSsrc has used it. With the first packet's 7 that makes three losses; the
    // second packet adds none and still returns no error.
    EXPECT_EQ(ReceivePSFB(Fir({{kLocalSsrc, 8}, {kOtherLocal, 7}})), QRTP_ERR_NOERR);

    const auto losses = PictureLosses();
    ASSERT_EQ(losses.size(), 3U);
    EXPECT_EQ(losses[0].ssrc, kLocalSsrc);
    EXPECT_EQ(losses[1].ssrc, kLocalSsrc);
    EXPECT_EQ(losses[2].ssrc, kOtherLocal);
    EXPECT_TRUE(losses[0].record.bFir);
    EXPECT_FALSE(losses[0].record.instant);
    EXPECT_EQ(losses[0].record.resolution, kNoResolution);
}

TEST_F(KeyFrameTest, RefusesAFirOfPartEntries)
{
    CPSFBPacket packet;
    packet.SetMessageType(PSFB_FIR);
    // A FIR entry takes 8 bytes, so 12 bytes are one and a half entries. The whole packet is
    // refused, before it is counted.
    packet.SetFCI(Bytes(12, 0));
    EXPECT_EQ(ReceivePSFB(packet), QRTP_ERR_INVALID_PACKET);
    RTPSessionStats stats{};
    handler->GetSessionStats(stats);
    EXPECT_EQ(stats.recv.keyFrameRequestsReceived, 0U);
    EXPECT_TRUE(PictureLosses().empty());
}

TEST_F(KeyFrameTest, APliWithoutASinkIsCountedAndRefused)
{
    handler->SetSink(nullptr);
    CPSFBPacket pli;
    pli.SetMessageType(PSFB_PLI);
    pli.mediaSsrc = kLocalSsrc;
    // The request is counted before the sink is looked up, which is why the total below is 2 with
    // a single picture loss.
    EXPECT_EQ(ReceivePSFB(pli), QRTP_ERR_WRONG_STATE);
    handler->SetSink(&sink);
    EXPECT_EQ(ReceivePSFB(pli), QRTP_ERR_NOERR);
    EXPECT_EQ(PictureLosses().size(), 1U);
    RTPSessionStats stats{};
    handler->GetSessionStats(stats);
    EXPECT_EQ(stats.recv.keyFrameRequestsReceived, 2U);
}

TEST_F(KeyFrameTest, MSyncCarriesItsTimestampAndMandatoryBit)
{
    EXPECT_EQ(ReceivePSFB(MSync(kLocalSsrc, 90000, true)), QRTP_ERR_NOERR);
    handler->SetDisableResponseMSync(true);
    // Switching the answer off is no error for the peer's packet: it is accepted and counted, and
    // only the call to the sink is left out.
    EXPECT_EQ(ReceivePSFB(MSync(kLocalSsrc, 93000, false)), QRTP_ERR_NOERR);

    const auto losses = PictureLosses();
    ASSERT_EQ(losses.size(), 1U) << "answering is off for the second";
    EXPECT_EQ(losses[0].ssrc, kLocalSsrc);
    EXPECT_TRUE(losses[0].record.bMandatory);
    EXPECT_EQ(losses[0].record.rtpTimestamp, 90000U);
    EXPECT_FALSE(losses[0].record.bFir);
    RTPSessionStats stats{};
    handler->GetSessionStats(stats);
    EXPECT_EQ(stats.recv.msyncRequestsReceived, 2U);
}

TEST_F(KeyFrameTest, ADroppedBaseLayerFrameAsksTheLocalEngineOnTheRtcpThread)
{
    EXPECT_EQ(handler->HandleT0FrameDropped(kLocalSsrc), QRTP_ERR_NOERR);
    // The request is handed to the "rtcp" thread, so the sink has it only once that thread has
    // worked through its queue.
    Settle();
    const auto losses = PictureLosses();
    ASSERT_EQ(losses.size(), 1U);
    EXPECT_TRUE(losses[0].record.instant);

    handler->Stop();
    EXPECT_EQ(handler->HandleT0FrameDropped(kLocalSsrc), 0xFFFFFFFF);
    Settle();
    EXPECT_EQ(PictureLosses().size(), 1U);
}

TEST_F(KeyFrameTest, SendsEachRequestWithRoomForTheSrtcpTrailer)
{
    constexpr uint32_t kRemote = 0x0E0E0E0E;
    // 254 is the number that the first FIR to this stream carries; the second carries 255.
    session->AddRemote(kRemote, 254);
    handler->SendPLIFeedback(kRemote);
    handler->SendFIRFeedback(kRemote);
    handler->SendFIRFeedback(kRemote);
    handler->SendFIRFeedback(0x1234) /* no such stream: nothing leaves */;
    EXPECT_EQ(handler->SendMSyncFeedback(kRemote, 4321), 1);

    const auto packets = sink.SentPackets();
    ASSERT_EQ(packets.size(), 4U);
    const auto& pli = As<CPSFBPacket>(packets[0]);
    EXPECT_EQ(pli.GetMessageType(), PSFB_PLI);
    // A PLI has no payload of its own: 4 bytes of header and two SSRCs of 4 bytes each.
    EXPECT_EQ(pli.GetLength(), 12U);
    EXPECT_EQ(pli.mediaSsrc, kRemote);
    EXPECT_EQ(pli.senderSsrc, handler->GetOwnSSRC());
    for (const size_t i : {1, 2}) {
        std::vector<FIREntry> entries;
        ASSERT_TRUE(DecodeFIRFci(As<CPSFBPacket>(packets[i]), entries));
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].ssrc, kRemote);
        EXPECT_EQ(entries[0].sequenceNumber, i == 1 ? 254 : 255);
    }
    MSyncMessageRecord msync;
    EXPECT_TRUE(DecodeMSyncMessage(msync, sink.sent[3]));
    EXPECT_EQ(msync.rtpTimestamp, 4321U);
    EXPECT_EQ(msync.mediaSsrc, kRemote);
    for (const uint32_t spare : sink.spareBytes)
        EXPECT_GE(spare, CRTCPHandler::kSrtcpTrailerRoom);
}

} // namespace
} // namespace qrtp::test
