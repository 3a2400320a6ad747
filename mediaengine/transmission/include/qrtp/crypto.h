#pragma once

#include "qrtp/resilience.h"

#include <cstdint>

namespace qrtp {

/// The SRTP suites (RFC 3711, 6188, 7714), each with the bytes of master key and salt that it needs.
enum CryptoSuiteType : uint32_t {
    NULL_Cipher_HMAC_SHA1_80 = 0, ///< 30
    AES_CM_128_HMAC_SHA1_32 = 1,  ///< 30
    AES_CM_128_HMAC_SHA1_80 = 2,  ///< 30
    AES_CM_256_HMAC_SHA1_80 = 3,  ///< 46
    AEAD_AES_128_GCM = 4,         ///< 28
    AEAD_AES_256_GCM = 5,         ///< 44
    /// No SRTP in this direction.
    CRYPTO_SUITE_NONE = 100,
};

/// A set of services. The empty set is refused.
enum SecurityService : uint32_t {
    SECURITY_SERVICE_NONE = 0,
    SECURITY_SERVICE_CONFIDENTIALITY = 1,
    SECURITY_SERVICE_AUTHENTICATION = 2,
    SECURITY_SERVICE_BOTH = SECURITY_SERVICE_CONFIDENTIALITY | SECURITY_SERVICE_AUTHENTICATION,
};

/// SRTP for one direction. The library copies what it needs during the call.
///
/// Giving the key in force again, with its suite and services, changes nothing but rtcpBypass. A new key starts the
/// packet indexes again, so never give a key that was replaced or turned off, nor one key with another suite or
/// other services: packets would be encrypted twice under one key and nonce, and old packets would be taken again.
struct CryptoConfiguration {
    CryptoSuiteType suiteType = AES_CM_128_HMAC_SHA1_80;
    /// The master key, followed at once by the master salt.
    const uint8_t* masterKey = nullptr;
    /// Bytes at masterKey.
    uint32_t keyLength = 0;
    SecurityService rtpService = SECURITY_SERVICE_BOTH;
    /// Must include authentication.
    SecurityService rtcpService = SECURITY_SERVICE_BOTH;
    /// Holds until RegisterFECInfo gives a negotiated order.
    SrtpFecOrder srtpFecOrder = SRTP_FEC_ORDER_SRTP_FIRST;
    /// Encrypted key transport is not supported; anything but 0 is refused.
    uint64_t ekt = 0;
    /// RTCP travels unprotected, in both directions. The direction configured last decides.
    bool rtcpBypass = false;
    /// In packets. A value below 64 means 1024.
    uint32_t replayWindow = 0;
};

/// Received packets that SRTP refused since the session began, by reason.
struct SRTPFailureCounters {
    uint32_t rtpAuthFail = 0;
    uint32_t rtcpAuthFail = 0;
    uint32_t rtpReplay = 0;
    uint32_t rtcpReplay = 0;
    uint32_t rtpCipherFail = 0;
    uint32_t rtcpCipherFail = 0;
    uint32_t rtpUnknownFail = 0;
    uint32_t rtcpUnknownFail = 0;

    bool operator==(const SRTPFailureCounters&) const = default;
};

struct SecurityState {
    /// In either direction.
    bool srtpEnabled = false;
    SRTPFailureCounters failures;
};

/// The version argument of InitSframe. Any number but the first selects the second.
enum SframeVersion : uint32_t {
    SFRAME_VERSION_1 = 1,
    /// RFC 9605.
    SFRAME_VERSION_2 = 2,
};

} // namespace qrtp
