// End-to-end payload protection by SFrame through an audio channel pair.

#include "fake_channel_session.h"
#include "qrtp/rtp_packet.h"
#include "recovery/rtx_decoder_manager.h"
#include "support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qrtp::test {
namespace {

// Sends audio records through a channel whose session has SFrame enabled, looks for the plaintext
// in the packets that leave, and hands them, intact or altered, to a second channel whose sink
// shows what was decrypted. Enabling SFrame and giving it a key are separate steps: the fixture
// does the first for both sessions, and each test decides on the second by calling KeySFrame
// before it sends. Send collects the whole wire output before anything is delivered, so a test is
// free to rewrite, skip or delay single packets.
constexpr CodecType kOpus = CODEC_TYPE_AUDIO_FIRST;
constexpr uint8_t kOpusPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kClockRate = 48000;

// The alphabet running from a start that depends on n: record 1 begins with 'b' and reaches 'a'
// again at byte 25. Records fewer than 26 apart therefore differ, which lets the tests tell which
// one arrived.
Bytes Plaintext(uint32_t n)
{
    Bytes bytes(48);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>('a' + (n + i) % 26);
    return bytes;
}

bool Contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class SFrameChannelTest : public CVirtualClockTest {
protected:
    SFrameChannelTest()
    {
        for (CFakeChannelSession* session : {&m_senderSession, &m_receiverSession}) {
            session->RegisterCodec(kOpus, kOpusPayloadType, kClockRate);
            session->sframeEnabled = true;
        }
        m_receiver->SetMediaDataSink(&m_sink);
    }

    // Removes the RTX manager that one of the tests installs while the session and its channel
    // still exist, since members are destroyed after this body.
    ~SFrameChannelTest() override { m_receiverSession.Context().GetInboundConfig().SetRTXDecoderManager(nullptr); }

    // Numbers start at 1 on each call, so record n is found at index n - 1 when nothing was
    // dropped. The result kept is that of the last record only; earlier ones show through the
    // number of packets returned.
    std::vector<Bytes> Send(uint32_t count)
    {
        for (uint32_t n = 1; n <= count; ++n) {
            const Bytes payload = Plaintext(n);
            MediaDataRecord record;
            record.type = MEDIA_TYPE_AUDIO;
            record.codecType = kOpus;
            record.data = payload.data();
            record.size = static_cast<uint32_t>(payload.size());
            record.rtpTimestamp = n * 960;
            m_lastResult = m_sender->SendMediaData(&record);
        }
        std::vector<Bytes> packets;
        for (auto& sent : m_senderSession.TakeWire())
            packets.push_back(std::move(sent.bytes));
        return packets;
    }

    Result Deliver(const Bytes& packet) { return m_receiver->ReceiveRTPData(packet.data(), packet.size(), false); }

    /// The packet with its payload type changed, or its first payload byte flipped.
    static Bytes Rewritten(const Bytes& bytes, std::optional<uint8_t> payloadType, bool flipPayload)
    {
        CRTPPacket packet;
        // The view refers to the caller's bytes, which therefore have to stay alive until the
        // packet is packed again.
        const CCmMessageBlock view = CCmMessageBlock::View(bytes);
        EXPECT_EQ(packet.Unpack(view), QRTP_ERR_NOERR);
        if (payloadType)
            packet.SetPayloadType(*payloadType);
        Bytes payload(packet.GetPayloadData(), packet.GetPayloadData() + packet.GetPayloadLength());
        // One bit of the payload's last byte changes, while the header and the length stay as they
        // were. Nothing but a check of the payload itself can notice it.
        if (flipPayload)
            payload.back() ^= 0x01;
        packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
        CCmMessageBlock block;
        EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
        return ToBytes(block);
    }

    CFakeChannelSession m_senderSession{QRTP_SESSION_AUDIO};
    CFakeChannelSession m_receiverSession{QRTP_SESSION_AUDIO};
    CChannelHandle m_sender{m_senderSession, 1};
    CChannelHandle m_receiver{m_receiverSession, 2};
    CRecordingSink m_sink;
    Result m_lastResult = QRTP_ERR_NOERR;
};

TEST_F(SFrameChannelTest, NoPlaintextLeavesAndTheReceiverGetsItBack)
{
    m_senderSession.KeySFrame();
    m_receiverSession.KeySFrame();
    const std::vector<Bytes> packets = Send(5);
    ASSERT_EQ(packets.size(), 5U);
    for (uint32_t n = 1; n <= 5; ++n) {
        EXPECT_FALSE(Contains(packets[n - 1], Plaintext(n)));
        EXPECT_EQ(Deliver(packets[n - 1]), QRTP_ERR_NOERR);
    }
    ASSERT_EQ(m_sink.records.size(), 5U);
    for (uint32_t n = 1; n <= 5; ++n)
        EXPECT_EQ(m_sink.records[n - 1].payload, Plaintext(n));
}

// SFrame is enabled but KeySFrame is not called. The channel must then drop the record and say so,
// not fall back to sending it in clear.
TEST_F(SFrameChannelTest, WithoutAKeyNothingLeaves)
{
    const std::vector<Bytes> packets = Send(3);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(m_lastResult, QRTP_ERR_PACKET_DROPPED);
}

TEST_F(SFrameChannelTest, AStreamWithoutItsChannelSendsNothing)
{
    // The key is set so that its absence cannot be the cause of the refusal; that would give
    // QRTP_ERR_PACKET_DROPPED, as in the test above.
    m_senderSession.KeySFrame();
    const auto stream = m_senderSession.BuildStream(0x12345678, kClockRate, STREAM_OUT);
    const Bytes payload = Plaintext(1);
    MediaDataRecord record;
    record.type = MEDIA_TYPE_AUDIO;
    record.codecType = kOpus;
    record.data = payload.data();
    record.size = static_cast<uint32_t>(payload.size());
    EXPECT_EQ(stream->SendMediaData(record), QRTP_ERR_WRONG_STATE);
    EXPECT_TRUE(m_senderSession.TakeWire().empty());

    // Nor does one whose channel has left its session.
    const std::vector<Bytes> sent = Send(1);
    ASSERT_EQ(sent.size(), 1U);
    CRTPPacket packet;
    const CCmMessageBlock view = CCmMessageBlock::View(sent[0]);
    // The packet is parsed to learn the SSRC under which the channel sends, by which its stream is
    // then looked up.
    ASSERT_EQ(packet.Unpack(view), QRTP_ERR_NOERR);
    const auto bound = m_sender->GetStream(packet.GetSSRC(), STREAM_OUT);
    ASSERT_NE(bound, nullptr);
    // The stream is still held by bound after the release, so the call below reaches a live stream
    // that has lost its channel.
    m_sender.Release();
    EXPECT_EQ(bound->SendMediaData(record), QRTP_ERR_WRONG_STATE);
    EXPECT_TRUE(m_senderSession.TakeWire().empty());
}

TEST_F(SFrameChannelTest, NoForgedOrUndecryptedPayloadReachesTheSink)
{
    m_senderSession.KeySFrame();
    m_receiverSession.KeySFrame();
    // RTX is registered as a session registers it, but these packets of its payload type are consumed by no repair
    // stage.
    m_receiverSession.RegisterCodec(CODEC_TYPE_RTX, kRtxPayloadType, kClockRate);
    const RTXInfo rtxInfo{.payloadType = kRtxPayloadType, .maxBufTimeInMs = 1000};
    // The callback does nothing, so a packet the manager restored would not come back to the
    // channel and could not add a record to the sink.
    m_receiverSession.Context().GetInboundConfig().SetRTXDecoderManager(std::make_shared<CRTXDecoderManager>(
        m_receiverSession.GetSessionContext(), rtxInfo, kClockRate, [](uint32_t, CCmMessageBlock&, bool) {}));
    const std::vector<Bytes> packets = Send(6);
    ASSERT_EQ(packets.size(), 6U);

    // A changed payload, a packet of version 1, and an RTX packet inside an RTX packet.
    EXPECT_EQ(Deliver(Rewritten(packets[0], std::nullopt, true)), QRTP_ERR_NOERR);
    Bytes versionOne = packets[1];
    // The mask clears the two version bits and 0x40 sets them to 1, leaving the other bits alone:
    // a first byte of 0x90 becomes 0x50.
    versionOne[0] = static_cast<uint8_t>((versionOne[0] & 0x3F) | 0x40);
    EXPECT_EQ(Deliver(versionOne), QRTP_ERR_NOERR);
    CCmMessageBlockPtr nested = CCmMessageBlock::CopyOf(Rewritten(packets[2], kRtxPayloadType, false));
    // The third argument presents the packet as one that RTX has already restored, although its
    // payload type is still that of RTX.
    EXPECT_EQ(m_receiver->HandleReceivedPacket(*nested, false, true, false), QRTP_ERR_NOERR);
    // Audio retransmission goes out of use three minutes after the last loss: its packets then reach decryption.
    m_receiverSession.recvLossRatio = 0.1F;
    // An intact packet has to arrive while the loss ratio is above zero, so that the channel sees
    // the loss from which the hold time counts. It is also the first record in the sink.
    EXPECT_EQ(Deliver(packets[3]), QRTP_ERR_NOERR);
    m_receiverSession.recvLossRatio = 0;
    // One millisecond more than the hold time puts the next packet just past the limit.
    AdvanceMs(CRTPChannel::kAudioRtxHoldMs + 1);
    EXPECT_EQ(Deliver(Rewritten(packets[4], kRtxPayloadType, false)), QRTP_ERR_NOERR);
    EXPECT_EQ(Deliver(packets[5]), QRTP_ERR_NOERR);

    // Of the six packets only those at indexes 3 and 5 were delivered unaltered, and they carry
    // records 4 and 6. The last one also shows that the rejected packets did not stop the stream.
    ASSERT_EQ(m_sink.records.size(), 2U);
    EXPECT_EQ(m_sink.records[0].payload, Plaintext(4));
    EXPECT_EQ(m_sink.records[1].payload, Plaintext(6));
}

} // namespace
} // namespace qrtp::test
