/*
 * Sends game state records from one channel to another across two fake sessions, on the virtual
 * clock. A test takes the packets off the sender's wire, feeds them to the receiver by hand and
 * compares what the recording sink got with what was sent. Handing packets over itself lets a test
 * inspect or repeat them in between.
 */
#include "fake_channel_session.h"
#include "qrtp/rtp_packet.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

namespace qrtp::test {
namespace {

constexpr CodecType kGameCodec = 60;
constexpr uint8_t kGamePayloadType = 120;
constexpr uint32_t kClockRate = 90000;
constexpr uint32_t kTicksPerMs = kClockRate / 1000;

// Size and bytes both depend on `n`, so a mixed-up or shortened record shows: State(1) has 31
// bytes, starting 1, 4, 7. A `size` of 0 selects this default length.
Bytes State(uint32_t n, size_t size = 0)
{
    Bytes bytes(size != 0 ? size : 30 + n % 50);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(n + i * 3);
    return bytes;
}

// The record only points into `content`, which must outlive every use of the record; a temporary
// would leave it dangling.
MediaDataRecord GameRecord(const Bytes& content, uint32_t captureTick, bool marker)
{
    MediaDataRecord record;
    record.type = MEDIA_TYPE_GAMESTATE;
    record.codecType = kGameCodec;
    record.data = content.data();
    record.size = static_cast<uint32_t>(content.size());
    record.captureTick = captureTick;
    record.marker = marker;
    return record;
}

class GamestateChannelTest : public CVirtualClockTest {
protected:
    GamestateChannelTest()
    {
        for (CFakeChannelSession* session : {&m_senderSession, &m_receiverSession})
            session->RegisterCodec(kGameCodec, kGamePayloadType, kClockRate);
        m_receiver->SetMediaDataSink(&m_sink);
    }

    // The sessions are declared before the channels that refer to them, so they are destroyed
    // after them.
    CFakeChannelSession m_senderSession{QRTP_SESSION_GAMESTATE};
    CFakeChannelSession m_receiverSession{QRTP_SESSION_GAMESTATE};
    CChannelHandle m_sender{m_senderSession, 4};
    CChannelHandle m_receiver{m_receiverSession, 5};
    CRecordingSink m_sink;
};

TEST_F(GamestateChannelTest, StateArrivesUnchangedWithoutMarkersAndWithItsTiming)
{
    // SendMediaData writes the tick it used back into the record. With the first send at T the
    // list therefore starts T - 5, T + 33, T + 61.
    std::vector<uint32_t> captureTicks;
    for (uint32_t n = 1; n <= 10; ++n) {
        const Bytes content = State(n);
        // A capture tick of 0 becomes the time of sending.
        MediaDataRecord record = GameRecord(content, n % 2 == 0 ? 0 : NowMs() - 5, true);
        ASSERT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
        captureTicks.push_back(record.captureTick);
        EXPECT_EQ(record.captureTick, n % 2 == 0 ? NowMs() : NowMs() - 5);
        AdvanceMs(33);
    }
    const auto wire = m_senderSession.TakeWire();
    ASSERT_EQ(wire.size(), 10U);
    for (const auto& sent : wire) {
        CRTPPacket packet;
        const CCmMessageBlock view = CCmMessageBlock::View(sent.bytes);
        ASSERT_EQ(packet.Unpack(view), QRTP_ERR_NOERR);
        EXPECT_FALSE(packet.HasMarker());
        EXPECT_EQ(packet.GetPayloadType(), kGamePayloadType);
        EXPECT_EQ(m_receiver->ReceiveRTPData(sent.bytes.data(), sent.bytes.size(), false), QRTP_ERR_NOERR);
    }
    // The second copy of a packet is dropped after it was accounted.
    EXPECT_EQ(m_receiver->ReceiveRTPData(wire[2].bytes.data(), wire[2].bytes.size(), false), QRTP_ERR_NOERR);

    ASSERT_EQ(m_sink.records.size(), 10U);
    EXPECT_EQ(m_receiverSession.received.size(), 11U);
    // The second record was captured 38 ms after the first, so its RTP timestamp must be 38 * 90 =
    // 3420 higher.
    for (uint32_t n = 1; n <= 10; ++n) {
        const auto& record = m_sink.records[n - 1];
        EXPECT_EQ(record.payload, State(n));
        // The record went out as MEDIA_TYPE_GAMESTATE but comes back labelled audio; the codec
        // type is what still tells it apart.
        EXPECT_EQ(record.type, MEDIA_TYPE_AUDIO);
        EXPECT_EQ(record.codecType, kGameCodec);
        // 90 kHz from the sender's clock, and back to ticks on ours, which started at the same time.
        EXPECT_EQ(record.rtpTimestamp - m_sink.records[0].rtpTimestamp,
                  (captureTicks[n - 1] - captureTicks[0]) * kTicksPerMs);
        EXPECT_EQ(record.captureTick - captureTicks[n - 1], 0U) << n;
    }
}

TEST_F(GamestateChannelTest, RefusesStateThatItWouldCutOrCannotName)
{
    // One byte more than the 65535 that a 16-bit length can express.
    const Bytes tooLarge = State(1, 65536);
    MediaDataRecord record = GameRecord(tooLarge, 0, false);
    EXPECT_EQ(m_sender->TryToSendMediaData(record), QRTP_ERR_INVALID_PARAM);
    const Bytes content = State(2);
    // Each further case starts from a fresh valid record and spoils a single field, so the refusal
    // can only come from that field.
    record = GameRecord(content, 0, false);
    record.type = MEDIA_TYPE_VIDEO;
    EXPECT_EQ(m_sender->CheckMediaData(&record), QRTP_ERR_INVALID_PARAM);
    record = GameRecord(content, 0, false);
    record.codecType = kGameCodec + 1;
    EXPECT_EQ(m_sender->CheckMediaData(&record), QRTP_ERR_INVALID_PARAM);
    // None of the refused records may have left a packet behind, which also lets the count of 2
    // below cover just the accepted ones.
    EXPECT_TRUE(m_senderSession.TakeWire().empty());

    // Cleanup ends the sending stream; the next record leaves under a new SSRC.
    record = GameRecord(content, 0, false);
    ASSERT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
    m_sender->Cleanup();
    ASSERT_EQ(m_sender->SendMediaData(&record), QRTP_ERR_NOERR);
    const auto wire = m_senderSession.TakeWire();
    ASSERT_EQ(wire.size(), 2U);
    EXPECT_NE(wire[0].info.ssrc, wire[1].info.ssrc);
}

} // namespace
} // namespace qrtp::test
