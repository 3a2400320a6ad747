/*
 * Supplies the keys, configurations and packets for the SRTP tests, and a plain libsrtp session to
 * act as the other end. Packets are built in the clear, sealed by CBareSrtpPeer and then given to
 * the code under test, or the other way round. Both ends default to kKeyA, so they understand each
 * other unless a test passes another key. The packet builders give the same bytes for the same
 * arguments, which lets tests compare results byte by byte.
 */
#pragma once

#include "qrtp/crypto.h"
#include "support/blocks.h"
#include "support/bytes.h"
#include "util/message_block.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <memory>
#include <mutex>

namespace qrtp::test {

constexpr uint32_t kSsrc = 0x11223344;
constexpr size_t kRtpHeaderBytes = 12;
constexpr size_t kPayloadBytes = 160;
// Room behind a packet for what sealing appends, since libsrtp writes it in place.
constexpr uint32_t kSpareBytes = 64;
constexpr uint16_t kFirstSequence = 65530; // A few packets before the wrap.

// Can be called from any fixture or peer, in any order; srtp_init runs once per process.
inline void InitSrtpOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { ASSERT_EQ(srtp_init(), srtp_err_status_ok); });
}

// Long enough for every suite here: AES-256 in counter mode needs the most, a 32-byte key and a
// 14-byte salt. Shorter suites use the front part.
inline const Bytes kKeyA = CountingBytes(46, 0x10);
inline const Bytes kKeyB = CountingBytes(46, 0x90);

// Stores a pointer to the key and does not copy it, so the key must outlive the configuration; a
// temporary passed here would dangle. The suite is a plain number so that tests can pass invalid
// ones. The RTCP service keeps its default.
inline CryptoConfiguration Configuration(uint32_t suite, const Bytes& key = kKeyA,
                                         uint32_t rtpService = SECURITY_SERVICE_BOTH)
{
    CryptoConfiguration configuration;
    configuration.suiteType = static_cast<CryptoSuiteType>(suite);
    configuration.masterKey = key.data();
    configuration.keyLength = static_cast<uint32_t>(key.size());
    configuration.rtpService = static_cast<SecurityService>(rtpService);
    return configuration;
}

inline Bytes RtpPacket(uint16_t sequence, uint32_t ssrc = kSsrc, size_t payloadBytes = kPayloadBytes)
{
    // Version 2 with no padding, extension or CSRCs, and payload type 96. Sequence 300 is written
    // in network order as 0x01, 0x2C; the timestamp is always 0x1000.
    Bytes packet = {0x80, 96, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 0, 0, 0x10, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
        packet.push_back(static_cast<uint8_t>(ssrc >> shift));
    // The start value follows the sequence number's low byte, so neighbouring packets differ in
    // payload too.
    const Bytes payload = CountingBytes(payloadBytes, static_cast<uint8_t>(sequence));
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

/// A sender report without report blocks.
inline Bytes RtcpCompound(uint32_t ssrc = kSsrc)
{
    // The length field counts 32-bit words less one: 4 + 4 + 20 = 28 bytes are 7 words, hence 6.
    Bytes compound = {0x80, 200, 0, 6};
    for (int shift = 24; shift >= 0; shift -= 8)
        compound.push_back(static_cast<uint8_t>(ssrc >> shift));
    const Bytes rest = CountingBytes(20, 0x40);
    compound.insert(compound.end(), rest.begin(), rest.end());
    return compound;
}

inline CCmMessageBlockPtr BlockOf(const Bytes& bytes, uint32_t spare = kSpareBytes)
{
    return CCmMessageBlock::CopyOf(bytes, spare);
}

/// A libsrtp session set up here, from the suites' definitions, to check the library against.
class CBareSrtpPeer {
public:
    CBareSrtpPeer(uint32_t suite, srtp_ssrc_type_t direction, const Bytes& key = kKeyA)
    {
        InitSrtpOnce();
        srtp_policy_t policy{};
        switch (suite) {
        case NULL_Cipher_HMAC_SHA1_80:
            srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_null_cipher_hmac_sha1_80(&policy.rtcp);
            break;
        case AES_CM_128_HMAC_SHA1_32:
            // The short 32-bit tag is for RTP alone; RTCP keeps the 80-bit one.
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
            break;
        case AES_CM_128_HMAC_SHA1_80:
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
            break;
        case AES_CM_256_HMAC_SHA1_80:
            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp);
            srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtcp);
            break;
        case AEAD_AES_128_GCM:
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
            break;
        case AEAD_AES_256_GCM:
            srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtp);
            srtp_crypto_policy_set_aes_gcm_256_16_auth(&policy.rtcp);
            break;
        default: ADD_FAILURE() << "no suite " << suite;
        }
        // Copied first, so that the policy points at bytes this object owns.
        m_key = key;
        policy.ssrc = {direction, 0};
        policy.key = m_key.data();
        // Zero would choose libsrtp's own default, a smaller replay window.
        policy.window_size = 1024;
        EXPECT_EQ(srtp_create(&m_session, &policy), srtp_err_status_ok);
    }
    // The destructor frees the session, so a copy would free it twice.
    CBareSrtpPeer(const CBareSrtpPeer&) = delete;
    CBareSrtpPeer& operator=(const CBareSrtpPeer&) = delete;
    ~CBareSrtpPeer() { srtp_dealloc(m_session); }

    // Seals a copy and advances the session's state, so packets of one SSRC should be sealed in
    // sending order.
    Bytes Protect(Bytes packet, bool rtcp = false)
    {
        auto length = static_cast<int>(packet.size());
        // The buffer grows for the tag and is then cut to the real length: with an 80-bit tag, 172
        // bytes grow to 236 and end at 182.
        packet.resize(packet.size() + kSpareBytes);
        EXPECT_EQ(rtcp ? srtp_protect_rtcp(m_session, packet.data(), &length)
                       : srtp_protect(m_session, packet.data(), &length),
                  srtp_err_status_ok);
        packet.resize(static_cast<size_t>(length));
        return packet;
    }

    /// The status, and the packet as it then stands.
    srtp_err_status_t Unprotect(Bytes& packet, bool rtcp = false)
    {
        auto length = static_cast<int>(packet.size());
        const srtp_err_status_t status = rtcp ? srtp_unprotect_rtcp(m_session, packet.data(), &length)
                                              : srtp_unprotect(m_session, packet.data(), &length);
        // On failure the packet keeps its size, so a caller can still examine it in full.
        if (status == srtp_err_status_ok)
            packet.resize(static_cast<size_t>(length));
        return status;
    }

private:
    Bytes m_key;
    srtp_t m_session = nullptr;
};

} // namespace qrtp::test
