/*
 * Checks the suite that protects and opens RTP and RTCP packets, largely by exchanging packets
 * with bare libsrtp sessions that hold the same keys. A test configures a direction, passes
 * packets through Protect or Unprotect, and compares the bytes, the results, the failure counters
 * and the trace lines. Later tests replace keys while packets of the old one still arrive, repeat
 * the key in force, remove streams and configure from several threads. Sequence numbers and SRTCP
 * indexes belong to a session, so the order of the packets matters within each test.
 */
#include "qrtp/result.h"
#include "qrtp/types.h"
#include "security/crypto_suite.h"
#include "srtp_test_support.h"
#include "support/trace_capture.h"

#include <atomic>
#include <latch>
#include <set>
#include <thread>

namespace qrtp::test {
namespace {

// Must match the length of the compound that RtcpCompound makes, because SrtcpIndexOf looks for
// the index right behind that many bytes.
constexpr size_t kRtcpBytes = 28;
// Has to be large enough for kFirstSequence plus the loop index to pass 65535, where the 16-bit
// sequence number wraps and the rollover counter goes up.
constexpr int kPacketsAcrossTheWrap = 12;

/// The SRTCP index behind a protected compound's own bytes (RFC 3711, section 3.4), without the E bit.
uint32_t SrtcpIndexOf(const Bytes& protectedCompound)
{
    uint32_t index = 0;
    // The index stands between the compound and the tag, high byte first. The bytes 80 00 00 05
    // give 0x80000005, and the mask leaves 5.
    for (size_t i = kRtcpBytes; i < kRtcpBytes + 4; ++i)
        index = (index << 8) | protectedCompound[i];
    return index & 0x7FFFFFFF;
}

// Holds the block's bytes after the call even when it failed, so tests can check what a refusal
// leaves behind.
struct Sealed {
    Result result;
    Bytes bytes;
};

// Works on a block of its own, since the suite changes it in place and the caller still needs the
// plain packet for comparison.
Sealed Protect(CCryptoSuite& suite, const Bytes& packet, bool rtcp = false)
{
    const auto block = BlockOf(packet);
    const Result result = rtcp ? suite.ProtectRTCP(*block) : suite.ProtectRTP(*block);
    return {result, ToBytes(*block)};
}

Sealed Unprotect(CCryptoSuite& suite, const Bytes& packet, bool rtcp = false)
{
    const auto block = BlockOf(packet);
    const Result result = rtcp ? suite.UnprotectRTCP(*block) : suite.UnprotectRTP(*block);
    return {result, ToBytes(*block)};
}

class CryptoSuiteTest : public ::testing::Test {
protected:
    // libsrtp has to be initialised before a session is created. The suite itself is constructed
    // earlier, with the fixture, but it is configured only in the test bodies.
    void SetUp() override { InitSrtpOnce(); }

    CCryptoSuite suite{"test"};
};

// How many bytes protection adds. For RTP that is the tag. For RTCP it is the tag and the 4-byte
// index, so 10 + 4 = 14 or 16 + 4 = 20. Suite 1 shortens its RTP tag to 4 bytes but keeps the
// 10-byte tag for RTCP.
struct SuiteGrowth {
    uint32_t suite;
    size_t rtpGrowth;
    size_t rtcpGrowth;
};

class EverySuite : public CryptoSuiteTest, public ::testing::WithParamInterface<SuiteGrowth> {};

INSTANTIATE_TEST_SUITE_P(Suites, EverySuite,
                         ::testing::Values(SuiteGrowth{0, 10, 14}, SuiteGrowth{1, 4, 14}, SuiteGrowth{2, 10, 14},
                                           SuiteGrowth{3, 10, 14}, SuiteGrowth{4, 16, 20}, SuiteGrowth{5, 16, 20}));

TEST_P(EverySuite, SpeaksWithABareLibsrtpSessionBothWaysAcrossTheWrap)
{
    const SuiteGrowth& expected = GetParam();
    // The two directions use different keys, so a suite that mixed them up would fail against the
    // bare peers.
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(expected.suite)), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(expected.suite, kKeyB)), QRTP_ERR_NOERR);
    CBareSrtpPeer receiver(expected.suite, ssrc_any_inbound, kKeyA);
    CBareSrtpPeer sender(expected.suite, ssrc_any_outbound, kKeyB);

    for (int i = 0; i < kPacketsAcrossTheWrap; ++i) {
        const Bytes packet = RtpPacket(static_cast<uint16_t>(kFirstSequence + i));
        Sealed sent = Protect(suite, packet);
        ASSERT_EQ(sent.result, QRTP_ERR_NOERR);
        EXPECT_EQ(sent.bytes.size(), packet.size() + expected.rtpGrowth);
        // The null cipher authenticates without encrypting, so for that suite alone the packet
        // must appear unchanged in front of the tag.
        EXPECT_EQ(expected.suite == NULL_Cipher_HMAC_SHA1_80,
                  std::equal(packet.begin(), packet.end(), sent.bytes.begin()));
        // The peer opens the bytes in place, which is why `sent` is not const and is compared with
        // the plain packet afterwards.
        ASSERT_EQ(receiver.Unprotect(sent.bytes), srtp_err_status_ok);
        EXPECT_EQ(sent.bytes, packet);

        const Sealed received = Unprotect(suite, sender.Protect(packet));
        ASSERT_EQ(received.result, QRTP_ERR_NOERR);
        EXPECT_EQ(received.bytes, packet);

        const Bytes compound = RtcpCompound();
        Sealed report = Protect(suite, compound, true);
        ASSERT_EQ(report.result, QRTP_ERR_NOERR);
        EXPECT_EQ(report.bytes.size(), compound.size() + expected.rtcpGrowth);
        ASSERT_EQ(receiver.Unprotect(report.bytes, true), srtp_err_status_ok);
        EXPECT_EQ(report.bytes, compound);
        EXPECT_EQ(Unprotect(suite, sender.Protect(compound, true), true).bytes, compound);
    }
    EXPECT_EQ(suite.GetStatistics()->Snapshot(), SRTPFailureCounters{});
}

TEST_P(EverySuite, RefusesAFlippedBitAndAReplayAndCountsThem)
{
    const uint32_t suiteType = GetParam().suite;
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(suiteType)), QRTP_ERR_NOERR);
    CBareSrtpPeer sender(suiteType, ssrc_any_outbound);

    for (const bool rtcp : {false, true}) {
        const Bytes sealed = sender.Protect(rtcp ? RtcpCompound() : RtpPacket(kFirstSequence), rtcp);
        Bytes damaged = sealed;
        // Byte 20 lies behind both the 12-byte RTP header and the 8 leading bytes that SRTCP
        // leaves in the clear, so the stream and the sequence number are still read correctly and
        // it is authentication that fails.
        damaged[20] ^= 0x04;
        const Sealed refused = Unprotect(suite, damaged, rtcp);
        EXPECT_EQ(refused.result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
        EXPECT_EQ(refused.bytes.size(), damaged.size());
        // The damaged copy must not mark its sequence number as seen, or the genuine packet would
        // be refused here. Only the second arrival of the genuine packet is a replay.
        ASSERT_EQ(Unprotect(suite, sealed, rtcp).result, QRTP_ERR_NOERR);
        EXPECT_EQ(Unprotect(suite, sealed, rtcp).result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
    }

    SRTPFailureCounters expected;
    // The loop makes one damaged and one repeated packet for RTP and the same for RTCP, so each of
    // the four counters stands at 1.
    expected.rtpAuthFail = expected.rtcpAuthFail = expected.rtpReplay = expected.rtcpReplay = 1;
    EXPECT_EQ(suite.GetStatistics()->Snapshot(), expected);
}

TEST_F(CryptoSuiteTest, PassesEverythingWithoutConfigurationOrWithSuiteNone)
{
    const Bytes packet = RtpPacket(1);
    for (const bool rtcp : {false, true}) {
        EXPECT_EQ(Protect(suite, packet, rtcp).bytes, packet);
        EXPECT_EQ(Unprotect(suite, packet, rtcp).bytes, packet);
    }

    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    // Suite none takes the protection away again: packets pass unchanged, as before any
    // configuration, and are not sent with the earlier key.
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(CRYPTO_SUITE_NONE)), QRTP_ERR_NOERR);
    const Sealed sent = Protect(suite, packet);
    EXPECT_EQ(sent.result, QRTP_ERR_NOERR);
    EXPECT_EQ(sent.bytes, packet);
}

TEST_F(CryptoSuiteTest, RefusesAConfigurationAndKeepsTheStrategyInPlace)
{
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    // An AEAD cipher cannot be used for authentication alone, so no policy can be made from this
    // combination. It also names another key, so the exchange below would fail if any of it had
    // been taken over.
    CryptoConfiguration unusable = Configuration(AEAD_AES_128_GCM, kKeyB, SECURITY_SERVICE_AUTHENTICATION);
    const CTraceCapture traces;
    EXPECT_EQ(suite.SetOutboundSecurityConfiguration(unusable), QRTP_ERR_INVALID_PARAM);
    EXPECT_TRUE(traces.Contains(
        "CSecurityStrategyClientWrapper_test::InitSRTPCryptoPolicyFor_AEAD_AES_128_GCM failed with service = 2"));
    EXPECT_TRUE(traces.Contains("CCryptoSuite_test::SetOutboundSecurityConfiguration: Failed to create outbound "
                                "security policy, err: 17170441"));

    CBareSrtpPeer receiver(AES_CM_128_HMAC_SHA1_80, ssrc_any_inbound);
    Bytes sent = Protect(suite, RtpPacket(7)).bytes;
    EXPECT_EQ(receiver.Unprotect(sent), srtp_err_status_ok);
}

TEST_F(CryptoSuiteTest, NeedsRoomForTheTag)
{
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    const Bytes packet = RtpPacket(1);
    // 16 bytes of room are demanded although this suite's tag takes 10, so 15 is refused and 16 is
    // enough. The refusal comes before the packet is touched.
    const auto tight = BlockOf(packet, 15);
    EXPECT_EQ(suite.ProtectRTP(*tight), QRTP_ERR_SRTP_NO_ROOM_FOR_TAG);
    EXPECT_EQ(ToBytes(*tight), packet);

    const auto enough = BlockOf(packet, 16);
    EXPECT_EQ(suite.ProtectRTP(*enough), QRTP_ERR_NOERR);
    EXPECT_EQ(enough->GetTopLevelLength(), packet.size() + 10);
    // RTCP needs more room because the index is added too: 19 bytes are refused although the
    // compound would grow by just 14.
    EXPECT_EQ(suite.ProtectRTCP(*BlockOf(RtcpCompound(), 19)), QRTP_ERR_SRTP_NO_ROOM_FOR_TAG);
}

TEST_F(CryptoSuiteTest, BypassesRtcpWhenTheDirectionConfiguredLastSaysSo)
{
    CryptoConfiguration bypassing = Configuration(AES_CM_128_HMAC_SHA1_80);
    bypassing.rtcpBypass = true;
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    // The bypass flag is shared by both directions and follows the latest configuration. It is
    // given, followed by suite none, and given again, to show that it also takes effect after the
    // inbound side was emptied.
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(bypassing), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(CRYPTO_SUITE_NONE)), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(bypassing), QRTP_ERR_NOERR);

    const Bytes compound = RtcpCompound();
    EXPECT_EQ(Protect(suite, compound, true).bytes, compound);
    EXPECT_EQ(Unprotect(suite, compound, true).bytes, compound);
    // The bypass covers RTCP alone, so RTP still gets its 10-byte tag.
    EXPECT_EQ(Protect(suite, RtpPacket(1)).bytes.size(), RtpPacket(1).size() + 10);

    // Configuring the outbound side without the flag ends the bypass, so the compound grows by 14
    // bytes again.
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB)), QRTP_ERR_NOERR);
    EXPECT_EQ(Protect(suite, compound, true).bytes.size(), compound.size() + 14);
}

// An inbound removal follows a BYE. Through SRTCP only the peer can have sent it; in the clear anyone can, so then
// SRTP keeps the stream as if it had said nothing: a source named in the BYEs of many others' streams goes on being
// heard, and a recording of it is still refused.
TEST_F(CryptoSuiteTest, EndsAnInboundStreamOnlyOnAByeThatSrtcpAuthenticated)
{
    constexpr uint32_t kOthers = 0x73000000;
    for (const bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "RTCP in the clear" : "SRTCP");
        // Each pass needs a fresh receiver and sender, because replay state and ended streams
        // would otherwise carry over from the first pass to the second.
        CCryptoSuite receiver("test");
        CryptoConfiguration configuration = Configuration(AES_CM_128_HMAC_SHA1_80);
        configuration.rtcpBypass = bypass;
        ASSERT_EQ(receiver.SetInboundCryptoConfiguration(configuration), QRTP_ERR_NOERR);
        CBareSrtpPeer sender(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound);
        const Bytes recorded = sender.Protect(RtpPacket(kFirstSequence));
        ASSERT_EQ(Unprotect(receiver, recorded).result, QRTP_ERR_NOERR);
        // The removal reports success in both passes, even when the stream is kept, so the
        // difference shows only in the packets that follow.
        EXPECT_EQ(receiver.RemoveStream(kSsrc, STREAM_IN), QRTP_ERR_NOERR);
        // Ends as many other streams as the limit allows, which makes one more than the limit
        // together with kSsrc. The first one ended must not become open to recordings again
        // because of that.
        for (uint32_t ssrc = kOthers; ssrc < kOthers + kMaxEndedInboundStreams; ++ssrc) {
            ASSERT_EQ(Unprotect(receiver, sender.Protect(RtpPacket(1, ssrc))).result, QRTP_ERR_NOERR);
            EXPECT_EQ(receiver.RemoveStream(ssrc, STREAM_IN), QRTP_ERR_NOERR);
        }

        const Bytes next = sender.Protect(RtpPacket(static_cast<uint16_t>(kFirstSequence + 1)));
        // The stream's next genuine packet is accepted exactly when the BYE came in the clear.
        // After an authenticated BYE it is refused like the recording.
        EXPECT_EQ(Unprotect(receiver, next).result == QRTP_ERR_NOERR, bypass);
        EXPECT_EQ(Unprotect(receiver, recorded).result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
    }
}

/// After key A, key B: both are accepted until A has failed 100 times, and only B's failures count.
TEST_F(CryptoSuiteTest, AcceptsTheOldInboundKeyUntilItsHundredthFailure)
{
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA)), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB)), QRTP_ERR_NOERR);
    CBareSrtpPeer senderA(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyA);
    CBareSrtpPeer senderB(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyB);
    const CTraceCapture traces;

    uint16_t sequence = kFirstSequence;
    EXPECT_EQ(Unprotect(suite, senderA.Protect(RtpPacket(sequence++))).bytes.size(), RtpPacket(0).size());
    // The old key is tried first, so every packet of key B costs key A one failure. These 99 stop
    // one short of the limit, and the next packet from A is still accepted.
    for (int i = 0; i < 99; ++i) {
        const Bytes packet = RtpPacket(sequence++);
        EXPECT_EQ(Unprotect(suite, senderB.Protect(packet)).bytes, packet);
    }
    EXPECT_EQ(Unprotect(suite, senderA.Protect(RtpPacket(sequence++))).result, QRTP_ERR_NOERR);
    // This is the 100th failure of key A, and it drops the old key. The success just before did
    // not set the count back. The packet itself is still opened, with key B.
    EXPECT_EQ(Unprotect(suite, senderB.Protect(RtpPacket(sequence++))).result, QRTP_ERR_NOERR);
    EXPECT_EQ(traces.Count("set m_preInboundStrategy to nullptr"), 1u);

    EXPECT_EQ(Unprotect(suite, senderA.Protect(RtpPacket(sequence++))).result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
    // Just the last refusal is counted. The 100 failures of the old key were part of trying it,
    // and the new key then opened those packets.
    EXPECT_EQ(suite.GetStatistics()->Snapshot().rtpAuthFail, 1u);

    // RTCP tries the old key until the new one has opened a compound.
    const Bytes compound = RtcpCompound();
    EXPECT_EQ(Unprotect(suite, senderB.Protect(compound, true), true).bytes, compound);
}

TEST_F(CryptoSuiteTest, TriesTheOldInboundKeyOnlyForPacketsOfUpTo2000Bytes)
{
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA)), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB)), QRTP_ERR_NOERR);
    CBareSrtpPeer senderA(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyA);

    constexpr size_t kTagBytes = 10;
    // The limit applies to the protected packet: the payload is chosen so that header, payload and
    // tag make exactly 2000 bytes, and 2001 for the next one. The larger packet is tried with the
    // new key alone, fails, and is counted once.
    const Bytes largest = RtpPacket(1, kSsrc, 2000 - kRtpHeaderBytes - kTagBytes);
    EXPECT_EQ(Unprotect(suite, senderA.Protect(largest)).bytes, largest);
    const Bytes tooLarge = RtpPacket(2, kSsrc, 2001 - kRtpHeaderBytes - kTagBytes);
    EXPECT_EQ(Unprotect(suite, senderA.Protect(tooLarge)).result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(suite.GetStatistics()->Snapshot().rtpAuthFail, 1u);
}

TEST_F(CryptoSuiteTest, TriesTheOldInboundKeyForRtcpUntilTheNewOneHasOpenedACompound)
{
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA)), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB)), QRTP_ERR_NOERR);
    CBareSrtpPeer senderA(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyA);
    CBareSrtpPeer senderB(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyB);

    const Bytes compound = RtcpCompound();
    EXPECT_EQ(Unprotect(suite, senderA.Protect(compound, true), true).bytes, compound);
    // Opening this compound with the new key ends the use of the old one for RTCP. There is no
    // count of 100 failures as there is for RTP, so the next compound from A is refused at once.
    EXPECT_EQ(Unprotect(suite, senderB.Protect(compound, true), true).bytes, compound);
    EXPECT_EQ(Unprotect(suite, senderA.Protect(compound, true), true).result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(suite.GetStatistics()->Snapshot().rtcpAuthFail, 1u);
}

/// Without a tag the old key would take every packet of the new one, and deliver garbage.
TEST_F(CryptoSuiteTest, SkipsAnOldInboundKeyThatDoesNotAuthenticateRtp)
{
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(
                  Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA, SECURITY_SERVICE_CONFIDENTIALITY)),
              QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB)), QRTP_ERR_NOERR);
    CBareSrtpPeer senderB(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyB);

    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
        const Bytes packet = RtpPacket(sequence);
        // Compares the bytes and not just the result, because decrypting with the wrong key would
        // still report success when no tag is checked.
        EXPECT_EQ(Unprotect(suite, senderB.Protect(packet)).bytes, packet);
    }
}

/// The key in force, given again, must not start a new libsrtp session: indexes would repeat and replays pass.
TEST_F(CryptoSuiteTest, KeepsItsStateWhenTheKeyInForceIsGivenAgain)
{
    const CryptoConfiguration configuration = Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB);
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(configuration), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(configuration), QRTP_ERR_NOERR);
    CBareSrtpPeer receiver(AES_CM_128_HMAC_SHA1_80, ssrc_any_inbound, kKeyB);
    CBareSrtpPeer sender(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyB);

    // Receives each SRTCP index once. A session started anew would count from the beginning, and
    // the insertion would then report a repeated value.
    std::set<uint32_t> srtcpIndexes;
    std::vector<Bytes> received;
    for (int i = 0; i < kPacketsAcrossTheWrap; ++i) {
        const auto sequence = static_cast<uint16_t>(kFirstSequence + i);
        Bytes rtp = Protect(suite, RtpPacket(sequence)).bytes;
        EXPECT_EQ(receiver.Unprotect(rtp), srtp_err_status_ok) << sequence;
        Bytes report = Protect(suite, RtcpCompound(), true).bytes;
        EXPECT_TRUE(srtcpIndexes.insert(SrtcpIndexOf(report)).second);
        EXPECT_EQ(receiver.Unprotect(report, true), srtp_err_status_ok);

        received.push_back(sender.Protect(RtpPacket(sequence)));
        EXPECT_EQ(Unprotect(suite, received.back()).result, QRTP_ERR_NOERR) << sequence;

        CryptoConfiguration again = configuration;
        // Only the last round sets the bypass, so that the earlier compounds are still encrypted
        // and carry an index. A change of this flag alone must not count as a new key.
        again.rtcpBypass = i + 1 == kPacketsAcrossTheWrap;
        ASSERT_EQ(suite.SetOutboundSecurityConfiguration(again), QRTP_ERR_NOERR);
        ASSERT_EQ(suite.SetInboundCryptoConfiguration(again), QRTP_ERR_NOERR);
    }
    // Every packet is given again after the twelve repeated configurations. A fresh inbound
    // session would have forgotten them and accepted them all.
    for (const Bytes& replay : received)
        EXPECT_EQ(Unprotect(suite, replay).result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(suite.GetStatistics()->Snapshot().rtpReplay, received.size());
    // The bypass flag is still taken.
    EXPECT_EQ(Protect(suite, RtcpCompound(), true).bytes, RtcpCompound());
}

TEST_F(CryptoSuiteTest, RefusesPacketsAndReportsOfARemovedSendingStream)
{
    constexpr uint32_t kOtherSsrc = 0x55667788;
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    // The first packet of each SSRC creates its stream, so all of them must be sent before the
    // removal has anything to remove. The second SSRC shows that the removal touches one stream
    // and not the session.
    ASSERT_EQ(Protect(suite, RtcpCompound(), true).result, QRTP_ERR_NOERR);
    ASSERT_EQ(Protect(suite, RtcpCompound(kOtherSsrc), true).result, QRTP_ERR_NOERR);
    ASSERT_EQ(Protect(suite, RtpPacket(kFirstSequence)).result, QRTP_ERR_NOERR);
    ASSERT_EQ(Protect(suite, RtpPacket(kFirstSequence, kOtherSsrc)).result, QRTP_ERR_NOERR);

    EXPECT_EQ(suite.RemoveStream(kSsrc, STREAM_OUT), QRTP_ERR_NOERR);
    EXPECT_EQ(Protect(suite, RtcpCompound(), true).result, QRTP_ERR_SRTP_PROTECT_FAILED);
    EXPECT_EQ(Protect(suite, RtcpCompound(kOtherSsrc), true).result, QRTP_ERR_NOERR);
    // libsrtp would make the stream anew with rollover 0, so its packets are refused too.
    const Bytes packet = RtpPacket(static_cast<uint16_t>(kFirstSequence + 1));
    const Sealed refused = Protect(suite, packet);
    EXPECT_EQ(refused.result, QRTP_ERR_SRTP_PROTECT_FAILED);
    // The refused packet is left in the clear in its block, so a caller has to go by the result
    // before sending it.
    EXPECT_EQ(refused.bytes, packet);
    EXPECT_EQ(Protect(suite, RtpPacket(static_cast<uint16_t>(kFirstSequence + 1), kOtherSsrc)).result, QRTP_ERR_NOERR);

    const CTraceCapture traces;
    // An SSRC that has sent nothing has no stream to remove. The failure is returned without a
    // trace line.
    EXPECT_EQ(suite.RemoveStream(0x0BADF00D, STREAM_OUT), QRTP_ERR_SRTP_REMOVE_STREAM_FAILED);
    EXPECT_EQ(suite.RemoveStream(kSsrc, STREAM_IN), QRTP_ERR_NOERR); // No inbound strategy.
    EXPECT_TRUE(traces.Lines().empty());
    // A removal needs exactly one direction, so neither none nor both is accepted.
    for (const uint32_t direction : {STREAM_NONE, STREAM_BOTH})
        EXPECT_EQ(suite.RemoveStream(kSsrc, direction), QRTP_ERR_INVALID_PARAM);
}

TEST_F(CryptoSuiteTest, TracesAMismatchedPairAndEqualKeysButNoKeyMaterial)
{
    const CTraceCapture traces;
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    EXPECT_TRUE(traces.Contains("CheckSecurityStrategyPair: primary key is equal!!!"));
    EXPECT_FALSE(traces.Contains("mismatch"));

    // The mismatch is traced but not refused, so the two directions may run different suites. The
    // lengths are key plus 14 bytes of salt: 32 + 14 = 46 and 16 + 14 = 30.
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_256_HMAC_SHA1_80, kKeyB)), QRTP_ERR_NOERR);
    EXPECT_TRUE(traces.Contains("crypto-suite type mismatch, inbound = 3, outbound = 2"));
    EXPECT_TRUE(traces.Contains("length of primary key/salt mismatch, inbound = 46, outbound = 30"));
    EXPECT_TRUE(traces.Contains("SetInboundStrategy: inbound/outbound security strategy mismatch!!! err: 0"));

    for (const TraceLine& line : traces.Lines()) {
        // Looks for the first four bytes of each key in the notation of ToHex, so even the
        // beginning of a key in a trace line would be found.
        for (const Bytes* key : {&kKeyA, &kKeyB})
            EXPECT_EQ(line.text.find(ToHex(std::span(*key).subspan(0, 4))), std::string::npos) << line.text;
    }
}

TEST_F(CryptoSuiteTest, CountsATruncatedCompoundWithoutReadingPastIt)
{
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80)), QRTP_ERR_NOERR);
    const CTraceCapture traces;
    // Seven bytes: three of the sender SSRC are there, the fourth is not.
    const Bytes truncated = {0x80, 200, 0, 1, 0xAB, 0xCD, 0xEF};
    // The line is written once in every 50, counted over the whole process.
    constexpr uint32_t kTracePeriod = 50;
    // Any 50 failures in a row contain exactly one traced one, wherever the process-wide counter
    // stands when the test starts. The failure counter is not thinned out and rises with each of
    // them.
    for (uint32_t i = 0; i < kTracePeriod; ++i)
        EXPECT_EQ(Unprotect(suite, truncated, true).result, QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(suite.GetStatistics()->Snapshot().rtcpUnknownFail, kTracePeriod);
    EXPECT_EQ(traces.Count("Failed to call srtp_unprotect_rtcp(), err: 2, ssrc = 0 [this="), 1u);

    EXPECT_EQ(Protect(suite, truncated, true).result, QRTP_ERR_SRTP_PROTECT_FAILED);
    EXPECT_TRUE(traces.Contains("Failed to call srtp_protect_rtcp(), err: 2, ssrc = 0 [this="));
}

/// Two threads that give the same new inbound key at once make one strategy of it: a second would push the old key out,
/// and take packets that the first has already seen.
TEST_F(CryptoSuiteTest, MakesOneStrategyOfANewKeyGivenOnTwoThreadsAtOnce)
{
    constexpr int kRounds = 40;
    CBareSrtpPeer senderA(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyA);
    // A race need not show in a single try, so it is repeated with a fresh suite each time. The
    // sender is shared, and its sequence numbers rise with the round.
    for (int round = 0; round < kRounds; ++round) {
        CCryptoSuite fresh("race");
        ASSERT_EQ(fresh.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA)), QRTP_ERR_NOERR);
        // Holds both threads until the second has arrived, so that the two configurations begin as
        // close together as possible.
        std::latch start(2);
        const auto configure = [&] {
            start.arrive_and_wait();
            EXPECT_EQ(fresh.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB)),
                      QRTP_ERR_NOERR);
        };
        std::thread other(configure);
        configure();
        other.join();

        const Bytes packet = RtpPacket(static_cast<uint16_t>(round));
        // With a single strategy for key B, key A remains as the old key and still opens the
        // packet. A second one would have made B the old key and dropped A.
        ASSERT_EQ(Unprotect(fresh, senderA.Protect(packet)).bytes, packet) << "round " << round;
    }
}

/// Packets keep flowing while the keys are given again and changed on another thread.
TEST_F(CryptoSuiteTest, SendsAndReceivesWhileAnotherThreadConfigures)
{
    constexpr int kRounds = 400;
    const CryptoConfiguration configuration = Configuration(AES_CM_128_HMAC_SHA1_80, kKeyB);
    ASSERT_EQ(suite.SetOutboundSecurityConfiguration(configuration), QRTP_ERR_NOERR);
    ASSERT_EQ(suite.SetInboundCryptoConfiguration(configuration), QRTP_ERR_NOERR);
    CBareSrtpPeer sender(AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound, kKeyB);
    // The packets are made before the threads start, so the bare sender is used by one thread
    // only.
    std::vector<Bytes> incoming;
    for (int i = 0; i < kRounds; ++i)
        incoming.push_back(sender.Protect(RtpPacket(static_cast<uint16_t>(i))));

    std::atomic<bool> done{false};
    std::thread configurer([&] {
        for (int i = 0; !done; ++i) {
            EXPECT_EQ(suite.SetOutboundSecurityConfiguration(configuration), QRTP_ERR_NOERR);
            // Alternating the inbound key replaces the strategy over and over, while the outbound
            // key stays the same and must keep its session.
            EXPECT_EQ(
                suite.SetInboundCryptoConfiguration(Configuration(AES_CM_128_HMAC_SHA1_80, i % 2 == 0 ? kKeyA : kKeyB)),
                QRTP_ERR_NOERR);
        }
    });
    std::vector<uint32_t> indexes(kRounds);
    std::thread reporter([&] {
        for (uint32_t& index : indexes)
            index = SrtcpIndexOf(Protect(suite, RtcpCompound(), true).bytes);
    });
    // The results are ignored, because whether a packet opens depends on which keys are in force
    // at that moment.
    for (const Bytes& packet : incoming)
        Unprotect(suite, packet);
    // The reporter is joined before `done` is set, so configuration goes on until its last
    // compound. Joining also makes its writes to `indexes` visible to the check below.
    reporter.join();
    done = true;
    configurer.join();

    // All 400 indexes must differ. A repeated configuration that restarted the outbound session
    // would hand out the same ones again.
    EXPECT_EQ(std::set<uint32_t>(indexes.begin(), indexes.end()).size(), indexes.size());
}

} // namespace
} // namespace qrtp::test
