/*
 * Declares the strategy that supplies libsrtp policies to its base class, and the factory that
 * creates it ready for use. The base class owns the session, the key and the packet calls; the
 * subclass adds just the choice of policy, through one overridden method that hands over to a
 * method per suite.
 */
#pragma once

#include "security/security_strategy_wrapper.h"

#include <memory>
#include <string>

namespace qrtp {

/// The libsrtp crypto policy of each suite and security service.
class CSecurityStrategyClientWrapper final : public CSecurityStrategyWrapper {
public:
    CSecurityStrategyClientWrapper(std::shared_ptr<CSRTPStatistics> statistics, std::string_view tag);

    // Fills `policy` for one SecurityPacketKind. A result other than QRTP_ERR_NOERR means that the
    // policy was not filled and the stream must not be added.
    Result SetupSRTPPolicyWithCryptoConfiguration(srtp_crypto_policy_t* policy, uint32_t service,
                                                  int32_t kind) override;

private:
    Result InitSRTPCryptoPolicyFor_NULL_Cipher_HMAC_SHA1_80(srtp_crypto_policy_t* policy, uint32_t service);
    // Takes the kind because RTP and RTCP differ in tag length here.
    Result InitSRTPCryptoPolicyFor_AES_CM_128_HMAC_SHA1_32(srtp_crypto_policy_t* policy, uint32_t service,
                                                           int32_t kind);
    Result InitSRTPCryptoPolicyFor_AES_CM_128_HMAC_SHA1_80(srtp_crypto_policy_t* policy, uint32_t service);
    Result InitSRTPCryptoPolicyFor_AES_CM_256_HMAC_SHA1_80(srtp_crypto_policy_t* policy, uint32_t service);
    Result InitSRTPCryptoPolicyFor_AEAD_AES_128_GCM(srtp_crypto_policy_t* policy, uint32_t service);
    Result InitSRTPCryptoPolicyFor_AEAD_AES_256_GCM(srtp_crypto_policy_t* policy, uint32_t service);
};

class CClientSecurityStrategyFactory {
public:
    /// An initialised strategy, or null when the configuration cannot be used.
    static std::shared_ptr<ISecurityStrategy> CreateSecurityStrategy(const CryptoConfiguration& configuration,
                                                                     std::shared_ptr<CSRTPStatistics> statistics,
                                                                     uint32_t direction, const std::string& tag);
};

} // namespace qrtp
