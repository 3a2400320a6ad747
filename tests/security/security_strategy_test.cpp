/*
 * Drives CSecurityStrategyClientWrapper through real libsrtp sessions and checks its results,
 * traces and failure counters. The refusal tests build a new strategy for each case, because a
 * strategy that has been initialised ignores a further Init. The inbound tests let a bare libsrtp
 * peer seal packets under the same key, feed them to the strategy, end streams with RemoveStream
 * and watch which later packets still pass. That order matters: a stream has to be heard before it
 * can be ended, and ended streams are kept up to a limit, after which the oldest is refused
 * outright. The last test ties an outbound strategy's lifetime to the process-wide SSRC registry.
 */
#include "base/ssrc_registry.h"
#include "qrtp/result.h"
#include "qrtp/ssrc.h"
#include "qrtp/types.h"
#include "security/security_strategy_client_wrapper.h"
#include "srtp_test_support.h"
#include "support/trace_capture.h"

namespace qrtp::test {
namespace {

class SecurityStrategyTest : public ::testing::Test {
protected:
    void SetUp() override { InitSrtpOnce(); }

    // Declared before the strategy, whose initialiser uses it. Strategies that a test builds for
    // itself share this object too, so a snapshot covers them all.
    std::shared_ptr<CSRTPStatistics> statistics = std::make_shared<CSRTPStatistics>();
    // Left uninitialised, so that a test can choose the configuration and direction or check the
    // answers before Init. The tag becomes part of the traced class name, as in
    // "CSecurityStrategyClientWrapper_tag::"; an empty tag adds nothing.
    CSecurityStrategyClientWrapper strategy{statistics, "tag"};
};

// Starts each case from an otherwise usable configuration with one thing spoilt, so the traced
// text can be traced back to a single check.
TEST_F(SecurityStrategyTest, RefusesAnUnusableConfigurationAndTracesWhy)
{
    // One byte less than the suite needs: a 16-byte key and a 14-byte salt make 30. It has a name
    // because the configuration keeps a bare pointer to the bytes, which must outlive the table.
    const Bytes shortKey = CountingBytes(29);
    const struct {
        CryptoConfiguration configuration;
        Result traced;
        const char* text;
    } cases[] = {
        {Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA, SECURITY_SERVICE_NONE), QRTP_ERR_SRTP_UNSUPPORTED_POLICY,
         "the rtp security service is NONE!!!"},
        {[] {
             auto c = Configuration(AES_CM_128_HMAC_SHA1_80);
             c.rtcpService = SECURITY_SERVICE_NONE;
             return c;
         }(),
         QRTP_ERR_SRTP_UNSUPPORTED_POLICY, "the rtcp security service is NONE!!!"},
        {Configuration(6), QRTP_ERR_SRTP_UNSUPPORTED_POLICY, "invalid crypto-suite, type = 6"},
        {Configuration(CRYPTO_SUITE_NONE), QRTP_ERR_SRTP_UNSUPPORTED_POLICY, "invalid crypto-suite, type = 100"},
        {[] {
             auto c = Configuration(AES_CM_128_HMAC_SHA1_80);
             c.masterKey = nullptr;
             return c;
         }(),
         QRTP_ERR_SRTP_KEY_NULL, "the primary key is NULL!!!"},
        {Configuration(AES_CM_128_HMAC_SHA1_80, shortKey), QRTP_ERR_SRTP_KEY_TOO_SHORT,
         "the key is too short, len = 29"},
        {[] {
             auto c = Configuration(AES_CM_128_HMAC_SHA1_80);
             c.rtcpService = SECURITY_SERVICE_CONFIDENTIALITY;
             return c;
         }(),
         QRTP_ERR_SRTCP_NEEDS_AUTHENTICATION, "RTCP should enable authentication service, but service = 1"},
        {[] {
             auto c = Configuration(AES_CM_128_HMAC_SHA1_80);
             c.ekt = 1;
             return c;
         }(),
         QRTP_ERR_NOT_SUPPORTED, "EKT is not supported!!!"},
    };

    for (const auto& test : cases) {
        // The empty tag matters here: the expected trace below has no suffix after the class name.
        CSecurityStrategyClientWrapper fresh(statistics, "");
        const CTraceCapture traces;
        // The caller gets the same general code whichever check fails. The specific code and the
        // reason are found in the traces alone.
        EXPECT_EQ(fresh.Init(test.configuration, STREAM_OUT), QRTP_ERR_INVALID_PARAM) << test.text;
        EXPECT_TRUE(
            traces.Contains(std::string("CSecurityStrategyClientWrapper::CheckCryptoConfiguration: ") + test.text))
            << test.text;
        EXPECT_TRUE(traces.Contains("Init: the configuration is invalid!!! err: " + std::to_string(test.traced)));
        // Null arguments still give the not-initialised answer, so that check has to come before
        // any look at the packet.
        EXPECT_EQ(fresh.ProtectRTP(nullptr, nullptr), QRTP_ERR_SRTP_NOT_INITIALIZED);
        EXPECT_EQ(fresh.GetTagLength(SECURITY_PACKET_RTP), 0u);
    }
}

TEST_F(SecurityStrategyTest, RefusesSuitesAndServicesWithoutAPolicy)
{
    // These configurations pass the first check and fail later, when a policy is sought, hence a
    // different code from the INVALID_PARAM above. All four pairs of one lone service and one GCM
    // suite are refused.
    for (const uint32_t service : {SECURITY_SERVICE_CONFIDENTIALITY, SECURITY_SERVICE_AUTHENTICATION}) {
        for (const uint32_t suite : {AEAD_AES_128_GCM, AEAD_AES_256_GCM}) {
            CSecurityStrategyClientWrapper fresh(statistics, "");
            EXPECT_EQ(fresh.Init(Configuration(suite, kKeyA, service), STREAM_IN), QRTP_ERR_SRTP_UNSUPPORTED_POLICY);
        }
    }
    // libsrtp takes no 4-byte tag on RTCP.
    CryptoConfiguration authenticationOnly =
        Configuration(AES_CM_128_HMAC_SHA1_32, kKeyA, SECURITY_SERVICE_AUTHENTICATION);
    // The helper sets the RTP service alone, so the RTCP service has to be set by hand.
    authenticationOnly.rtcpService = SECURITY_SERVICE_AUTHENTICATION;
    EXPECT_EQ(strategy.Init(authenticationOnly, STREAM_OUT), QRTP_ERR_SRTP_ADD_STREAM_FAILED);

    // Dropping authentication is accepted for RTP with a counter-mode suite. RTCP keeps its
    // default service here, since Init refuses RTCP without authentication.
    CSecurityStrategyClientWrapper confidentialOnly(statistics, "");
    EXPECT_EQ(confidentialOnly.Init(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA, SECURITY_SERVICE_CONFIDENTIALITY),
                                    STREAM_OUT),
              QRTP_ERR_NOERR);
}

TEST_F(SecurityStrategyTest, KeepsExactlyTheSuitesKeyAndIgnoresASecondInit)
{
    // Ten bytes more than the suite's 30, to show that the surplus is dropped and not kept or
    // refused.
    Bytes longKey = CountingBytes(40);
    ASSERT_EQ(strategy.Init(Configuration(AES_CM_128_HMAC_SHA1_80, longKey), STREAM_OUT), QRTP_ERR_NOERR);
    const CTraceCapture traces;
    // Suite and key both differ from the first call, so the getter below would reveal it if any of
    // this were taken over. The ignored call still reports success.
    EXPECT_EQ(strategy.Init(Configuration(AEAD_AES_256_GCM, kKeyB), STREAM_OUT), QRTP_ERR_NOERR);
    EXPECT_TRUE(traces.Contains("CSecurityStrategyClientWrapper_tag::Init: re-initializing, just ignore this call!"));

    uint32_t suite = 0;
    Bytes buffer(46);
    // The length is the buffer's capacity on the way in and the key's length on the way out. A
    // capacity of 29 cannot hold the 30 bytes and fails; 30 just fits.
    uint32_t length = 29;
    EXPECT_FALSE(strategy.GetSRTPConfig(&suite, buffer.data(), &length));
    length = 30;
    ASSERT_TRUE(strategy.GetSRTPConfig(&suite, buffer.data(), &length));
    EXPECT_EQ(suite, AES_CM_128_HMAC_SHA1_80);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 30), Bytes(longKey.begin(), longKey.begin() + 30));

    CryptoConfiguration sameKey = Configuration(AES_CM_128_HMAC_SHA1_80, longKey);
    // The strategy was given 40 bytes but compares as one with a 30-byte key, because it kept just
    // those 30.
    sameKey.keyLength = 30;
    EXPECT_TRUE(strategy.IsConfiguredAs(sameKey));
    // Index 29 is the last byte that counts. The configuration points into longKey and so sees the
    // change, while the strategy compares with its own copy and no longer matches.
    longKey[29] ^= 1;
    EXPECT_FALSE(strategy.IsConfiguredAs(sameKey));
}

TEST_F(SecurityStrategyTest, ReservesTheLongestTagOfItsSuite)
{
    EXPECT_EQ(strategy.GetMaxTagLength(SECURITY_PACKET_RTCP), 0u);
    // Indexed by the suite's number: suite 1 reserves 4 bytes, the other five 16.
    const uint32_t rtpReserves[] = {16, 4, 16, 16, 16, 16};
    for (uint32_t suite = 0; suite < std::size(rtpReserves); ++suite) {
        CSecurityStrategyClientWrapper fresh(statistics, "");
        ASSERT_EQ(fresh.Init(Configuration(suite), STREAM_OUT), QRTP_ERR_NOERR);
        EXPECT_EQ(fresh.GetMaxTagLength(SECURITY_PACKET_RTP), rtpReserves[suite]);
        EXPECT_EQ(fresh.GetTagLength(SECURITY_PACKET_RTCP), 20u);
    }
}

TEST_F(SecurityStrategyTest, ASilentStrategyFailsAlikeButCountsAndTracesNothing)
{
    ASSERT_EQ(strategy.Init(Configuration(AES_CM_128_HMAC_SHA1_80), STREAM_IN), QRTP_ERR_NOERR);
    strategy.SetSilentMode(true);
    const CTraceCapture traces;
    // Neither packet is sealed, so authentication fails for both. The loop variable is a copy,
    // which the in-place unprotect calls may write to.
    for (Bytes packet : {RtpPacket(1), RtcpCompound()}) {
        auto length = static_cast<int32_t>(packet.size());
        // Size tells the two apart: the RTP packet has 12 + 160 = 172 bytes, the compound 28.
        const bool rtcp = packet.size() == RtcpCompound().size();
        EXPECT_EQ(rtcp ? strategy.UnprotectRTCP(packet.data(), &length) : strategy.UnprotectRTP(packet.data(), &length),
                  QRTP_ERR_SRTP_UNPROTECT_FAILED);
        // A failed call must leave the caller's length as it was.
        EXPECT_EQ(length, static_cast<int32_t>(packet.size()));
    }
    EXPECT_EQ(statistics->Snapshot(), SRTPFailureCounters{});
    EXPECT_TRUE(traces.Lines().empty());
}

TEST_F(SecurityStrategyTest, DescribesThePacketThatFailsAndRefusesSsrcZero)
{
    ASSERT_EQ(strategy.Init(Configuration(AES_CM_128_HMAC_SHA1_80), STREAM_IN), QRTP_ERR_NOERR);
    const CTraceCapture traces;
    // The traced fields follow from RtpPacket: SSRC 77, its fixed timestamp 0x1000 = 4096,
    // sequence 300 and 20 payload bytes. Unsealed, it fails with libsrtp's status 7, an
    // authentication failure.
    Bytes packet = RtpPacket(300, 77, 20);
    auto length = static_cast<int32_t>(packet.size());
    // Each test runs in a process of its own, so this is the line's first occasion, which is always written.
    EXPECT_EQ(strategy.UnprotectRTP(packet.data(), &length), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(statistics->Snapshot().rtpAuthFail, 1u);
    EXPECT_TRUE(traces.Contains("CSecurityStrategyClientWrapper_tag::UnprotectRTP: Failed to call srtp_unprotect(), "
                                "err: 7, SSRC:TS:SEQ=[77:4096:300], P=0, X=0, M=0, PT=96, CC=0, CSRC={}, "
                                "payloadLen=20 [this="));

    EXPECT_EQ(strategy.AddStream(0, SECURITY_SERVICE_BOTH, 3), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(strategy.RemoveStream(0), QRTP_ERR_INVALID_PARAM);
    EXPECT_EQ(strategy.AddStream(kSsrc, SECURITY_SERVICE_AUTHENTICATION, 1), QRTP_ERR_NOERR);
    EXPECT_EQ(strategy.RemoveStream(kSsrc), QRTP_ERR_NOERR);
}

/// An inbound strategy and the peer that seals what it receives.
class EndedInboundStream : public SecurityStrategyTest {
protected:
    void SetUp() override
    {
        // The base class comes first because libsrtp has to be initialised before Init creates a
        // session.
        SecurityStrategyTest::SetUp();
        ASSERT_EQ(strategy.Init(Configuration(AES_CM_128_HMAC_SHA1_80), STREAM_IN), QRTP_ERR_NOERR);
    }

    // Takes a copy because libsrtp decrypts in place. The caller's sealed bytes stay intact and
    // can be sent again as a replay.
    Result Unprotect(Bytes packet)
    {
        auto length = static_cast<int32_t>(packet.size());
        return strategy.UnprotectRTP(packet.data(), &length);
    }

    Result UnprotectRtcp(Bytes compound)
    {
        auto length = static_cast<int32_t>(compound.size());
        return strategy.UnprotectRTCP(compound.data(), &length);
    }

    /// Streams of `count` SSRCs from `first` on, each heard once and then ended.
    void EndHeardStreams(uint32_t first, size_t count)
    {
        for (uint32_t ssrc = first; ssrc < first + count; ++ssrc) {
            // The stream has to be heard first, as RemoveStream fails for an unknown SSRC. A
            // failed ASSERT leaves this helper, not the test that called it.
            ASSERT_EQ(Unprotect(peer.Protect(RtpPacket(100, ssrc))), QRTP_ERR_NOERR);
            ASSERT_EQ(strategy.RemoveStream(ssrc), QRTP_ERR_NOERR);
        }
    }

    // Built before SetUp runs, which works because the peer initialises libsrtp itself. It uses
    // the same default key as the strategy, and one session seals for any SSRC.
    CBareSrtpPeer peer{AES_CM_128_HMAC_SHA1_80, ssrc_any_outbound};
};

// A source's BYE may overtake its last packets, and a stranger may replay what it heard before the BYE.
TEST_F(EndedInboundStream, KeepsItsRolloverAndReplayListsAfterTheStreamIsRemoved)
{
    std::vector<Bytes> sealed;
    // The cast wraps the sequence numbers: twelve packets run from 65530 to 65535 and then from 0
    // to 5.
    for (uint16_t i = 0; i < 12; ++i)
        sealed.push_back(peer.Protect(RtpPacket(static_cast<uint16_t>(kFirstSequence + i))));
    // The last packet comes after the BYE, in the sequence numbers' second round.
    const Bytes overtaken = sealed.back();
    sealed.pop_back();
    for (const Bytes& packet : sealed)
        ASSERT_EQ(Unprotect(packet), QRTP_ERR_NOERR);

    EXPECT_EQ(strategy.RemoveStream(kSsrc), QRTP_ERR_NOERR);
    // Sequence 5 was sealed with a rollover counter of 1. A stream started afresh would assume 0
    // and fail the tag, so passing proves that the counter survived the removal.
    EXPECT_EQ(Unprotect(overtaken), QRTP_ERR_NOERR);
    for (const Bytes& replay : sealed)
        EXPECT_EQ(Unprotect(replay), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(statistics->Snapshot().rtpReplay, sealed.size());
    // Removed again, it stays as it is.
    EXPECT_EQ(strategy.RemoveStream(kSsrc), QRTP_ERR_NOERR);
    // 65530 + 12 wraps to 6, the next packet after the overtaken one, and it passes after the
    // second removal too.
    EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(static_cast<uint16_t>(kFirstSequence + 12)))), QRTP_ERR_NOERR);
}

TEST_F(EndedInboundStream, RefusesTheOldestEndedStreamOnceTheKeptOnesAreFull)
{
    constexpr uint32_t kFirstSsrc = 0x70000000;
    // One more than are kept, so exactly one stream, the first, is pushed out.
    constexpr size_t kEnded = kMaxEndedInboundStreams + 1;
    std::vector<Bytes> sealed;
    for (uint32_t i = 0; i < kEnded; ++i) {
        sealed.push_back(peer.Protect(RtpPacket(100, kFirstSsrc + i)));
        ASSERT_EQ(Unprotect(sealed.back()), QRTP_ERR_NOERR);
        ASSERT_EQ(strategy.RemoveStream(kFirstSsrc + i), QRTP_ERR_NOERR);
    }

    // The oldest has been let go: a fresh stream of its SSRC would take its replays, so all of its packets are
    // refused, and those of its RTCP too.
    EXPECT_EQ(Unprotect(sealed.front()), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    // New and correctly sealed, yet refused: once a stream has been let go, its SSRC is closed to
    // genuine packets as well.
    EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(101, kFirstSsrc))), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    Bytes report = peer.Protect(RtcpCompound(kFirstSsrc), true);
    auto length = static_cast<int32_t>(report.size());
    EXPECT_EQ(strategy.UnprotectRTCP(report.data(), &length), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    // The next oldest is still known in full.
    EXPECT_EQ(Unprotect(sealed[1]), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(101, kFirstSsrc + 1))), QRTP_ERR_NOERR);
    const SRTPFailureCounters counters = statistics->Snapshot();
    // Refusals of the stream let go count as replays: its old packet and its new one, plus the
    // true replay on the second stream, make 3.
    EXPECT_EQ(counters.rtpReplay, 3U);
    EXPECT_EQ(counters.rtcpReplay, 1U);
}

// A source may say BYE and go on under its SSRC, and under RTCP in the clear anyone may send a BYE of it: its packets
// that authenticate take it off the ended streams, so that later endings never get it refused while it sends.
TEST_F(EndedInboundStream, AStreamWhosePacketsAuthenticateAfterItsEndIsNeverRefused)
{
    constexpr uint32_t kGoesOn = 0x70000001;
    constexpr uint32_t kReportsOn = 0x70000002;
    constexpr uint32_t kReplayed = 0x70000003;
    // Sealed and kept, so that the same bytes can be delivered before and after the end.
    const Bytes recorded = peer.Protect(RtpPacket(100, kReplayed));
    ASSERT_EQ(Unprotect(peer.Protect(RtpPacket(100, kGoesOn))), QRTP_ERR_NOERR);
    ASSERT_EQ(Unprotect(peer.Protect(RtpPacket(100, kReportsOn))), QRTP_ERR_NOERR);
    ASSERT_EQ(Unprotect(recorded), QRTP_ERR_NOERR);
    for (const uint32_t ssrc : {kGoesOn, kReportsOn, kReplayed})
        ASSERT_EQ(strategy.RemoveStream(ssrc), QRTP_ERR_NOERR);

    // One stream comes back through RTP and the next through RTCP; either proof is enough.
    EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(101, kGoesOn))), QRTP_ERR_NOERR);
    EXPECT_EQ(UnprotectRtcp(peer.Protect(RtcpCompound(kReportsOn), true)), QRTP_ERR_NOERR);
    // A replay fails libsrtp's lists and proves nothing: that stream stays ended.
    EXPECT_EQ(Unprotect(recorded), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    // Fills all the places with other streams. Whatever was still among the ended ones, here
    // kReplayed, is pushed out; the two that came back are not there to be lost.
    EndHeardStreams(0x71000000, kMaxEndedInboundStreams);

    for (uint16_t sequence = 102; sequence < 110; ++sequence) {
        EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(sequence, kGoesOn))), QRTP_ERR_NOERR);
        EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(sequence, kReportsOn))), QRTP_ERR_NOERR);
    }
    // Correctly sealed and never seen before, but its stream has been let go. With the replay
    // above it makes the two counted below.
    EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(101, kReplayed))), QRTP_ERR_SRTP_UNPROTECT_FAILED);
    EXPECT_EQ(statistics->Snapshot().rtpReplay, 2U);
}

// Without a tag on RTP any bytes pass libsrtp, so none of them can bring an ended stream back.
TEST_F(SecurityStrategyTest, AnUnauthenticatedPacketLeavesAnEndedStreamEnded)
{
    ASSERT_EQ(strategy.Init(Configuration(AES_CM_128_HMAC_SHA1_80, kKeyA, SECURITY_SERVICE_CONFIDENTIALITY), STREAM_IN),
              QRTP_ERR_NOERR);
    const auto unprotect = [this](Bytes packet) {
        auto length = static_cast<int32_t>(packet.size());
        return strategy.UnprotectRTP(packet.data(), &length);
    };
    constexpr uint32_t kFirstSsrc = 0x72000000;
    // Runs one past the limit, so the first stream is let go at the last ending.
    for (uint32_t i = 0; i <= kMaxEndedInboundStreams; ++i) {
        ASSERT_EQ(unprotect(RtpPacket(100, kFirstSsrc + i)), QRTP_ERR_NOERR);
        ASSERT_EQ(strategy.RemoveStream(kFirstSsrc + i), QRTP_ERR_NOERR);
        if (i == 0) {
            // Accepted after the end, as there is no tag to fail. Had it brought the stream back,
            // the packet with sequence 102 would pass at the end.
            ASSERT_EQ(unprotect(RtpPacket(101, kFirstSsrc)), QRTP_ERR_NOERR);
        }
    }
    EXPECT_EQ(unprotect(RtpPacket(102, kFirstSsrc)), QRTP_ERR_SRTP_UNPROTECT_FAILED);
}

TEST_F(EndedInboundStream, ASourceNeverHeardHasNothingToRemoveAndStartsFreshLater)
{
    const CTraceCapture traces;
    // Failing here is an ordinary answer to a BYE from an unheard source, so it leaves no trace,
    // and the SSRC stays open for a later start.
    EXPECT_EQ(strategy.RemoveStream(kSsrc), QRTP_ERR_SRTP_REMOVE_STREAM_FAILED);
    EXPECT_TRUE(traces.Lines().empty());
    EXPECT_EQ(Unprotect(peer.Protect(RtpPacket(kFirstSequence))), QRTP_ERR_NOERR);
}

TEST_F(SecurityStrategyTest, AnOutboundStrategyHoldsARetiredSsrcBackFromTheGeneratorUntilItGoes)
{
    constexpr uint32_t kRetired = 0x0E0E0E01;
    constexpr uint32_t kOther = 0x0E0E0E02;
    // Each call yields a new generator with its own count: its first draw is kRetired and all
    // later ones kOther. The result therefore shows whether the first draw was turned down.
    const auto drawRetiredThenOther = [] { return [draws = 0]() mutable { return draws++ == 0 ? kRetired : kOther; }; };
    EXPECT_FALSE(strategy.RetireOutboundSsrc(kRetired)) << "not initialised";
    ASSERT_TRUE(RegisterGeneratedSSRC(kRetired));
    {
        // The inner scope sets the moment at which the strategy is destroyed and lets go of the
        // SSRC.
        CSecurityStrategyClientWrapper outbound(statistics, "tag");
        ASSERT_EQ(outbound.Init(Configuration(AES_CM_128_HMAC_SHA1_80), STREAM_OUT), QRTP_ERR_NOERR);
        EXPECT_TRUE(outbound.RetireOutboundSsrc(kRetired));
        EXPECT_EQ(GenerateSSRCFrom(drawRetiredThenOther()), kOther);
        // The generator registers what it returns, so the test takes it out again and leaves the
        // process-wide registry as it found it.
        RemoveSSRC(kOther);
    }
    // The test never removed kRetired itself, so drawing it again shows that the strategy's
    // destruction released it.
    EXPECT_EQ(GenerateSSRCFrom(drawRetiredThenOther()), kRetired);
    RemoveSSRC(kRetired);

    ASSERT_EQ(strategy.Init(Configuration(AES_CM_128_HMAC_SHA1_80), STREAM_IN), QRTP_ERR_NOERR);
    EXPECT_FALSE(strategy.RetireOutboundSsrc(kRetired)) << "inbound";
}

} // namespace
} // namespace qrtp::test
