// A channel released while packets rebuilt on another channel's receive thread still enter it.

#include "fake_channel_session.h"
#include "qrtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qrtp::test {
namespace {

constexpr CodecType kOpus = CODEC_TYPE_AUDIO_FIRST;
constexpr uint8_t kOpusPayloadType = 96;
constexpr uint32_t kClockRate = 48000;
constexpr int kRounds = 20;
constexpr int kPacketsPerRound = 200;

Bytes AudioPacket(uint32_t ssrc, uint16_t sequence)
{
    CRTPPacket packet;
    packet.SetSSRC(ssrc);
    packet.SetSequenceNumber(sequence);
    packet.SetPayloadType(kOpusPayloadType);
    packet.SetTimestamp(sequence * 960U);
    const Bytes payload(60, static_cast<uint8_t>(sequence));
    packet.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
    CCmMessageBlock block;
    EXPECT_EQ(packet.Pack(block), QRTP_ERR_NOERR);
    return ToBytes(block);
}

TEST(ChannelReleaseTest, ReleasingWhileRepairedPacketsComeInIsClean)
{
    for (int round = 0; round < kRounds; ++round) {
        CFakeChannelSession session(QRTP_SESSION_AUDIO);
        session.RegisterCodec(kOpus, kOpusPayloadType, kClockRate);
        CRecordingSink sinkA;
        CRecordingSink sinkB;
        CChannelHandle channelA(session, 1);
        auto channelB = std::make_unique<CChannelHandle>(session, 2);
        channelA->SetMediaDataSink(&sinkA);
        (*channelB)->SetMediaDataSink(&sinkB);
        // The session's snapshot of its channels, as the recovered-packet path walks it.
        const std::weak_ptr<CRTPChannel> weakB = channelB->Shared();

        std::atomic<bool> started{false};
        std::thread receiving([&] {
            for (int i = 0; i < kPacketsPerRound; ++i) {
                const Bytes own = AudioPacket(0xA0A0, static_cast<uint16_t>(i));
                EXPECT_EQ(channelA->ReceiveRTPData(own.data(), static_cast<uint32_t>(own.size()), false),
                          QRTP_ERR_NOERR);
                // A packet that FEC rebuilt on this thread enters the other channel.
                if (const auto other = weakB.lock()) {
                    CCmMessageBlockPtr rebuilt = CCmMessageBlock::CopyOf(AudioPacket(0xB0B0, static_cast<uint16_t>(i)));
                    other->HandleReceivedPacket(*rebuilt, true, false, false);
                }
                started = true;
            }
        });
        // The engine's own receive thread of channel B, which stops before the release.
        for (int i = 0; i < kPacketsPerRound / 2; ++i) {
            const Bytes own = AudioPacket(0xC0C0, static_cast<uint16_t>(i));
            (*channelB)->ReceiveRTPData(own.data(), static_cast<uint32_t>(own.size()), false);
        }
        while (!started) {
        }
        channelB->Release();
        const size_t deliveredToB = sinkB.Count();
        receiving.join();
        channelB.reset();

        EXPECT_EQ(sinkA.Count(), static_cast<size_t>(kPacketsPerRound));
        // B's own packets all arrived before the release; after it nothing reached B's sink, though rebuilt packets
        // kept coming: a released channel takes no packet.
        EXPECT_GE(deliveredToB, static_cast<size_t>(kPacketsPerRound / 2));
        EXPECT_EQ(sinkB.Count(), deliveredToB);
        EXPECT_EQ(session.removedChannels, std::vector<uint32_t>{2});
        EXPECT_EQ(session.userCount.load(), 1);
    }
}

} // namespace
} // namespace qrtp::test
