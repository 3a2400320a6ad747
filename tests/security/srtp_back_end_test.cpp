#include "security/srtp_back_end.h"
#include "srtp_test_support.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#ifdef QRTP_SRTP_ON_NSS
#include <nss.h>

#include <array>

namespace qrtp {
namespace {

constexpr PRUint32 kHostFlags = NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN;

// Each test needs a process in which NSS has not been started, as ctest runs it.
constexpr const char* kNssStartedEarlier = "NSS was started earlier in this process";

TEST(SrtpBackEnd, LeavesNssThatTheHostStartedToTheHost)
{
    if (NSS_IsInitialized() != PR_FALSE)
        GTEST_SKIP() << kNssStartedEarlier;
    NSSInitContext* host = NSS_InitContext("", "", "", "", nullptr, kHostFlags);
    ASSERT_NE(host, nullptr);

    EXPECT_TRUE(PrepareSrtpCryptoBackEnd());

    // The host's own shutdown stops NSS: no context of the library's holds it.
    ASSERT_EQ(NSS_ShutdownContext(host), SECSuccess);
    EXPECT_EQ(NSS_IsInitialized(), PR_FALSE);
}

TEST(SrtpBackEnd, KeepsNssStartedWhileLibsrtpsContextsComeAndGo)
{
    if (NSS_IsInitialized() != PR_FALSE)
        GTEST_SKIP() << kNssStartedEarlier;
    ASSERT_TRUE(PrepareSrtpCryptoBackEnd());
    test::InitSrtpOnce();
    ASSERT_TRUE(PrepareSrtpCryptoBackEnd()); // Again: NSS stands, nothing more to do.

    std::array<uint8_t, 30> key{};
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc = {ssrc_any_outbound, 0};
    policy.key = key.data();
    for (int round = 0; round < 2; ++round) {
        srtp_t session = nullptr;
        ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
        ASSERT_EQ(srtp_dealloc(session), srtp_err_status_ok);
        EXPECT_NE(NSS_IsInitialized(), PR_FALSE) << "round " << round;
    }
}

} // namespace
} // namespace qrtp

#endif
