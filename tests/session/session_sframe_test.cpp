#include "session/session_sframe.h"
#include "session/test_session_key.h"
#include "sframe/v1/header.h"
#include "support/trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace qrtp::test {
namespace {

const std::vector<uint8_t> kSecret(32, 0x5A);
const std::vector<uint8_t> kPayload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr uint64_t kEpoch = 1;
constexpr uint16_t kSenderBits = 8;
constexpr uint16_t kSuiteAes256Gcm = 4;
/// Version 2 only.
constexpr uint16_t kSuiteCtr80 = 1;

/// One session's SFrame state and what it told its outbound configuration.
struct Session {
    explicit Session(uint32_t senderId = 1)
        : sframe(test::TestSessionKey("CRTPSessionClientAudio_A010203"),
                 [this](bool enabled) { outboundFlag = enabled; })
    {
        sframe.UpdateEpochKey(kEpoch, kSecret.data(), static_cast<uint32_t>(kSecret.size()), true, senderId,
                              kSenderBits);
        sframe.SetUseEpoch(kEpoch);
    }

    std::vector<uint8_t> Encrypt(const std::vector<uint8_t>& payload = kPayload)
    {
        std::vector<uint8_t> output(payload.size() + sframe_impl::kMaxOverhead);
        const auto frame = sframe.EncryptFrame(payload, output);
        return {frame.begin(), frame.end()};
    }
    std::vector<uint8_t> Decrypt(const std::vector<uint8_t>& frame)
    {
        std::vector<uint8_t> output(frame.size());
        const auto plain = sframe.DecryptFrame(frame, output);
        return {plain.begin(), plain.end()};
    }

    bool outboundFlag = false;
    CSessionSframe sframe;
};

uint64_t KeyIdOf(const std::vector<uint8_t>& frame)
{
    return sframe_v1::Header::parse(frame).key_id();
}

TEST(SessionSframeTest, SessionsSwitchedOnWithoutInitGetKeyIdsOfTheirOwn)
{
    Session audio;
    Session video;
    EXPECT_EQ(audio.sframe.GetContextId(), 0U);
    audio.sframe.EnableSframe(true);
    video.sframe.EnableSframe(true);
    EXPECT_TRUE(audio.outboundFlag);
    EXPECT_TRUE(audio.sframe.IsSFrameEnabled());
    ASSERT_NE(audio.sframe.GetContextId(), 0U);
    EXPECT_NE(audio.sframe.GetContextId(), video.sframe.GetContextId());

    const auto audioFrame = audio.Encrypt();
    const auto videoFrame = video.Encrypt();
    ASSERT_FALSE(audioFrame.empty());
    ASSERT_FALSE(videoFrame.empty());
    EXPECT_NE(KeyIdOf(audioFrame), KeyIdOf(videoFrame));
    // A receiver learns the context from the key id.
    Session receiver(2);
    EXPECT_EQ(receiver.Decrypt(audioFrame), kPayload);
    EXPECT_EQ(receiver.Decrypt(videoFrame), kPayload);

    // Switching off and on again keeps the id.
    const uint64_t id = audio.sframe.GetContextId();
    audio.sframe.EnableSframe(false);
    EXPECT_FALSE(audio.outboundFlag);
    audio.sframe.EnableSframe(true);
    EXPECT_EQ(audio.sframe.GetContextId(), id);
}

TEST(SessionSframeTest, EachInitTakesTheNextContextId)
{
    Session first;
    Session second;
    ASSERT_EQ(first.sframe.InitSframe(kSuiteAes256Gcm, 8, 1), QRTP_ERR_NOERR);
    ASSERT_EQ(second.sframe.InitSframe(kSuiteAes256Gcm, 8, 1), QRTP_ERR_NOERR);
    EXPECT_EQ(second.sframe.GetContextId(), first.sframe.GetContextId() + 1);
    EXPECT_TRUE(first.outboundFlag);

    // A new context has no keys.
    EXPECT_TRUE(first.Encrypt().empty());
    first.sframe.UpdateEpochKey(kEpoch, kSecret.data(), static_cast<uint32_t>(kSecret.size()), true, 1, kSenderBits);
    const auto frame = first.Encrypt();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(second.Decrypt(frame), std::vector<uint8_t>{}) << "second has no key yet";
}

TEST(SessionSframeTest, ARefusedSuiteLeavesSframeOnWithoutAContext)
{
    const CTraceCapture capture;
    Session session;
    ASSERT_FALSE(session.Encrypt().empty());

    EXPECT_EQ(session.sframe.InitSframe(kSuiteCtr80, 8, 1), QRTP_ERR_INVALID_PARAM);
    EXPECT_TRUE(capture.Contains(kTraceError, "InitSframe: exception caught: "));
    EXPECT_TRUE(session.sframe.IsSFrameEnabled());
    EXPECT_TRUE(session.outboundFlag);
    // Nothing leaves: neither in the clear nor under the old keys.
    EXPECT_TRUE(session.Encrypt().empty());
    EXPECT_EQ(session.sframe.UpdateEpochKey(kEpoch, kSecret.data(), 32, true, 1, kSenderBits), QRTP_ERR_NOERR);
    EXPECT_EQ(session.sframe.PurgeKeyBefore(kEpoch + 1), QRTP_ERR_NOERR);
    EXPECT_TRUE(session.Encrypt().empty());

    // An epoch width that no version takes is refused the same way; a good one brings SFrame back.
    EXPECT_EQ(session.sframe.InitSframe(kSuiteAes256Gcm, 64, 2), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(session.sframe.InitSframe(kSuiteAes256Gcm, 8, 2), QRTP_ERR_NOERR);
}

TEST(SessionSframeTest, EpochKeysAreAddedOnlyWhenAskedAndRefusalsAreTraced)
{
    const CTraceCapture capture;
    Session session(1);
    const uint64_t before = KeyIdOf(session.Encrypt());

    // Without `add` only the sender id changes: the frame names sender 2 under the same epoch.
    session.sframe.UpdateEpochKey(2, kSecret.data(), 32, false, 2, kSenderBits);
    const uint64_t after = KeyIdOf(session.Encrypt());
    EXPECT_NE(after, before);
    session.sframe.SetUseEpoch(2);
    EXPECT_TRUE(session.Encrypt().empty()) << "epoch 2 was never added";

    // A sender field wider than the key id leaves is refused by the context, traced, and answered with 0.
    ASSERT_EQ(session.sframe.InitSframe(kSuiteAes256Gcm, 8, 2), QRTP_ERR_NOERR);
    EXPECT_EQ(session.sframe.UpdateEpochKey(3, kSecret.data(), 32, true, 1, 60), QRTP_ERR_NOERR);
    EXPECT_TRUE(capture.Contains(kTraceError, "UpdateEpochKey: exception caught: "));
    EXPECT_EQ(session.sframe.UpdateEpochKey(3, nullptr, 32, true, 1, kSenderBits), QRTP_ERR_NOERR);
    // The key bytes never reach a trace line.
    for (const auto& text : capture.Texts("UpdateEpochKey"))
        EXPECT_EQ(text.find("ZZZZ"), std::string::npos) << text;
}

TEST(SessionSframeTest, PurgedEpochsNoLongerProtect)
{
    Session session;
    ASSERT_FALSE(session.Encrypt().empty());
    session.sframe.PurgeKeyBefore(kEpoch + 1);
    EXPECT_TRUE(session.Encrypt().empty());
}

TEST(SessionSframeTest, ProtectsAndUnprotectsInPlace)
{
    Session sender;
    Session receiver(2);
    std::vector<uint8_t> buffer(kPayload.size() + sframe_impl::kMaxOverhead);
    std::copy(kPayload.begin(), kPayload.end(), buffer.begin());
    const auto frame = sender.sframe.EncryptFrame(std::span(buffer).first(kPayload.size()), buffer);
    ASSERT_FALSE(frame.empty());
    const std::vector<uint8_t> sent(frame.begin(), frame.end());
    EXPECT_EQ(receiver.Decrypt(sent), kPayload);

    const auto plain = receiver.sframe.DecryptFrame(frame, buffer);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.end()), kPayload);
    // A frame whose bytes changed does not authenticate.
    std::vector<uint8_t> forged = sent;
    forged.back() ^= 1;
    EXPECT_TRUE(receiver.Decrypt(forged).empty());
}

/// Frames keep coming while another thread replaces the context and its keys: each frame is whole, decrypts under
/// the secret, and names the context that made it.
TEST(SessionSframeTest, RekeyingWhileSendingKeepsContextAndIdTogether)
{
    Session sender;
    Session receiver(2);
    sender.sframe.EnableSframe(true);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> frames{0};
    std::atomic<uint32_t> wrong{0};
    std::thread sending([&] {
        while (!stop.load()) {
            const auto frame = sender.Encrypt();
            if (frame.empty())
                continue;
            ++frames;
            if (receiver.Decrypt(frame) != kPayload)
                ++wrong;
        }
    });
    for (int round = 0; round < 200; ++round) {
        sender.sframe.InitSframe(kSuiteAes256Gcm, 8, 1);
        sender.sframe.UpdateEpochKey(kEpoch, kSecret.data(), 32, true, 1, kSenderBits);
        sender.sframe.SetUseEpoch(kEpoch);
    }
    while (frames.load() < 10)
        std::this_thread::yield();
    stop = true;
    sending.join();
    EXPECT_EQ(wrong.load(), 0U);
}

} // namespace
} // namespace qrtp::test
