/*
 * Maps a crypto suite, a security service and a kind of packet to the libsrtp function that fills
 * the matching crypto policy. Each suite has a constant table with one setter per service, and
 * AES_CM_128_HMAC_SHA1_32 has a table for RTP and another for RTCP. The switch on the stored suite
 * picks a small method, which passes its table to ApplyPolicy, where the setter is looked up and
 * run or the service is refused. The factory at the end builds a strategy and runs Init on it,
 * during which the base class calls back here for the RTP policy and then the RTCP one.
 */
#include "security/security_strategy_client_wrapper.h"

#include "base/trace.h"

#include <srtp2/crypto_types.h>

namespace qrtp {
namespace {

using PolicySetter = void (*)(srtp_crypto_policy_t*);

/// The policy of one suite for each service, by kind of packet; null where the suite has none.
struct ServicePolicies {
    // Used only in trace lines; the choice of policy does not depend on it.
    const char* suiteName;
    PolicySetter confidentiality;
    PolicySetter authentication;
    PolicySetter both;
};

// Length in bytes of the HMAC-SHA1 session key, which is as long as the SHA-1 digest (160 bits).
constexpr int kSha1KeyBytes = 20;
// The 32-bit tag in bytes. It equals the rtpReserve of this suite in kSuiteSizes, so a longer tag
// here would outgrow the room reserved behind an RTP packet.
constexpr int kShortTagBytes = 4;

/// AES_CM_128_HMAC_SHA1_32 with authentication alone: the short tag, and no cipher.
void SetNullCipherHmacSha1_32(srtp_crypto_policy_t* policy)
{
    policy->cipher_type = SRTP_NULL_CIPHER;
    policy->cipher_key_len = 0;
    policy->auth_type = SRTP_HMAC_SHA1;
    policy->auth_key_len = kSha1KeyBytes;
    policy->auth_tag_len = kShortTagBytes;
    // This field tells libsrtp which services to run; the algorithms above are not enough on their
    // own. With sec_serv_auth the payload stays readable and only the tag is added.
    policy->sec_serv = sec_serv_auth;
}

constexpr ServicePolicies kNullCipherSha1_80 = {
    "NULL_Cipher_HMAC_SHA1_80", srtp_crypto_policy_set_null_cipher_hmac_null,
    srtp_crypto_policy_set_null_cipher_hmac_sha1_80, srtp_crypto_policy_set_null_cipher_hmac_sha1_80};
constexpr ServicePolicies kAesCm128Sha1_32Rtp = {"AES_CM_128_HMAC_SHA1_32", srtp_crypto_policy_set_aes_cm_128_null_auth,
                                                 SetNullCipherHmacSha1_32,
                                                 srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32};
// RTCP keeps the 80-bit tag when it is also encrypted.
constexpr ServicePolicies kAesCm128Sha1_32Rtcp = {"AES_CM_128_HMAC_SHA1_32",
                                                  srtp_crypto_policy_set_aes_cm_128_null_auth, SetNullCipherHmacSha1_32,
                                                  srtp_crypto_policy_set_rtcp_default};
// libsrtp's RTP default is AES-128 counter mode with an 80-bit HMAC-SHA1 tag, which is this very
// suite, so it serves as the policy for both services together.
constexpr ServicePolicies kAesCm128Sha1_80 = {"AES_CM_128_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_128_null_auth,
                                              srtp_crypto_policy_set_null_cipher_hmac_sha1_80,
                                              srtp_crypto_policy_set_rtp_default};
constexpr ServicePolicies kAesCm256Sha1_80 = {"AES_CM_256_HMAC_SHA1_80", srtp_crypto_policy_set_aes_cm_256_null_auth,
                                              srtp_crypto_policy_set_null_cipher_hmac_sha1_80,
                                              srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80};
// GCM encrypts and authenticates in one operation, so the table has no setter for either service
// alone. A configuration that asks for just one of them passes CheckCryptoConfiguration as far as
// the suite is concerned, but ends in QRTP_ERR_SRTP_UNSUPPORTED_POLICY when the stream is added.
constexpr ServicePolicies kAesGcm128 = {"AEAD_AES_128_GCM", nullptr, nullptr,
                                        srtp_crypto_policy_set_aes_gcm_128_16_auth};
constexpr ServicePolicies kAesGcm256 = {"AEAD_AES_256_GCM", nullptr, nullptr,
                                        srtp_crypto_policy_set_aes_gcm_256_16_auth};

// Null means that the service cannot be had: either the table has no setter for it, or the value
// is none of the three services, SECURITY_SERVICE_NONE included. The caller must test for null
// before calling the result.
PolicySetter SetterFor(const ServicePolicies& policies, uint32_t service)
{
    switch (service) {
    case SECURITY_SERVICE_CONFIDENTIALITY: return policies.confidentiality;
    case SECURITY_SERVICE_AUTHENTICATION: return policies.authentication;
    case SECURITY_SERVICE_BOTH: return policies.both;
    default: return nullptr;
    }
}

/// Fills `policy`, or traces and refuses a service that the suite has no policy for. The lines begin with the
/// strategy's key.
Result ApplyPolicy(const std::string& key, const ServicePolicies& policies, srtp_crypto_policy_t* policy,
                   uint32_t service)
{
    QRTP_INFO_PLAIN(key << "::InitSRTPCryptoPolicyFor_" << policies.suiteName << " called with service = " << service);
    const PolicySetter setter = SetterFor(policies, service);
    // On a refusal the policy is left untouched, so the caller must not hand it to libsrtp.
    // AddStreamImpl returns at once in that case, before srtp_add_stream.
    if (setter == nullptr) {
        QRTP_ERROR_PLAIN(key << "::InitSRTPCryptoPolicyFor_" << policies.suiteName
                             << " failed with service = " << service);
        return QRTP_ERR_SRTP_UNSUPPORTED_POLICY;
    }
    setter(policy);
    return QRTP_ERR_NOERR;
}

} // namespace

CSecurityStrategyClientWrapper::CSecurityStrategyClientWrapper(std::shared_ptr<CSRTPStatistics> statistics,
                                                               std::string_view tag)
    : CSecurityStrategyWrapper("CSecurityStrategyClientWrapper", std::move(statistics), tag)
{}

// Called by the base class once for RTP and once for RTCP for each stream that it adds. The suite
// is not a parameter but comes from the stored configuration, so StoreConfiguration has to run
// first.
Result CSecurityStrategyClientWrapper::SetupSRTPPolicyWithCryptoConfiguration(srtp_crypto_policy_t* policy,
                                                                              uint32_t service, int32_t kind)
{
    // Checked before the switch because the 32-bit suite treats whatever is not RTP as RTCP; an
    // unknown kind would otherwise get the RTCP policy.
    if (kind != SECURITY_PACKET_RTP && kind != SECURITY_PACKET_RTCP)
        return QRTP_ERR_INVALID_PARAM;

    switch (SuiteType()) {
    case NULL_Cipher_HMAC_SHA1_80: return InitSRTPCryptoPolicyFor_NULL_Cipher_HMAC_SHA1_80(policy, service);
    // The one suite whose policy depends on the kind of packet, hence the extra argument.
    case AES_CM_128_HMAC_SHA1_32: return InitSRTPCryptoPolicyFor_AES_CM_128_HMAC_SHA1_32(policy, service, kind);
    case AES_CM_128_HMAC_SHA1_80: return InitSRTPCryptoPolicyFor_AES_CM_128_HMAC_SHA1_80(policy, service);
    case AES_CM_256_HMAC_SHA1_80: return InitSRTPCryptoPolicyFor_AES_CM_256_HMAC_SHA1_80(policy, service);
    case AEAD_AES_128_GCM: return InitSRTPCryptoPolicyFor_AEAD_AES_128_GCM(policy, service);
    case AEAD_AES_256_GCM: return InitSRTPCryptoPolicyFor_AEAD_AES_256_GCM(policy, service);
    default:
        QRTP_WARN_PLAIN(QRTP_KEY << "SetupSRTPPolicyWithCryptoConfiguration: Unsupported crypto suite type: "
                                 << SuiteType());
        return QRTP_ERR_SRTP_UNSUPPORTED_POLICY;
    }
}

Result CSecurityStrategyClientWrapper::InitSRTPCryptoPolicyFor_NULL_Cipher_HMAC_SHA1_80(srtp_crypto_policy_t* policy,
                                                                                        uint32_t service)
{
    return ApplyPolicy(GetObjectKey(), kNullCipherSha1_80, policy, service);
}

Result CSecurityStrategyClientWrapper::InitSRTPCryptoPolicyFor_AES_CM_128_HMAC_SHA1_32(srtp_crypto_policy_t* policy,
                                                                                       uint32_t service, int32_t kind)
{
    // With both services an RTP packet grows by 4 bytes of tag, while an RTCP compound grows by
    // 14: the 4-byte SRTCP index and a 10-byte tag. That stays within the 20 bytes of
    // kRtcpReserveBytes.
    return ApplyPolicy(GetObjectKey(), kind == SECURITY_PACKET_RTP ? kAesCm128Sha1_32Rtp : kAesCm128Sha1_32Rtcp, policy,
                       service);
}

Result CSecurityStrategyClientWrapper::InitSRTPCryptoPolicyFor_AES_CM_128_HMAC_SHA1_80(srtp_crypto_policy_t* policy,
                                                                                       uint32_t service)
{
    return ApplyPolicy(GetObjectKey(), kAesCm128Sha1_80, policy, service);
}

Result CSecurityStrategyClientWrapper::InitSRTPCryptoPolicyFor_AES_CM_256_HMAC_SHA1_80(srtp_crypto_policy_t* policy,
                                                                                       uint32_t service)
{
    return ApplyPolicy(GetObjectKey(), kAesCm256Sha1_80, policy, service);
}

Result CSecurityStrategyClientWrapper::InitSRTPCryptoPolicyFor_AEAD_AES_128_GCM(srtp_crypto_policy_t* policy,
                                                                                uint32_t service)
{
    return ApplyPolicy(GetObjectKey(), kAesGcm128, policy, service);
}

Result CSecurityStrategyClientWrapper::InitSRTPCryptoPolicyFor_AEAD_AES_256_GCM(srtp_crypto_policy_t* policy,
                                                                                uint32_t service)
{
    return ApplyPolicy(GetObjectKey(), kAesGcm256, policy, service);
}

// Hands out a strategy only after its Init has succeeded, so the caller never has to run Init
// itself. The statistics object is shared with the strategy, which counts its unprotect failures
// there.
std::shared_ptr<ISecurityStrategy>
CClientSecurityStrategyFactory::CreateSecurityStrategy(const CryptoConfiguration& configuration,
                                                       std::shared_ptr<CSRTPStatistics> statistics, uint32_t direction,
                                                       const std::string& tag)
{
    auto strategy = std::make_shared<CSecurityStrategyClientWrapper>(std::move(statistics), tag);
    // The result code goes no further than this trace line, since the caller sees only null. The
    // half-built strategy is destroyed on return, and its destructor frees the libsrtp session
    // that Init may have created.
    if (const Result result = strategy->Init(configuration, direction); result != QRTP_ERR_NOERR) {
        QRTP_ERROR_PLAIN("CClientSecurityStrategyFactory::CreateSecurityStrategy: Failed to init "
                         "CSecurityStrategyClientWrapper, err: "
                         << result);
        return nullptr;
    }
    return strategy;
}

} // namespace qrtp
