#pragma once

#include <cstddef>
#include <cstdint>

namespace sframe {

enum class Cipher : uint8_t { Aes128Ctr, Aes128Gcm, Aes256Gcm };
enum class Hash : uint8_t { Sha256, Sha512 };

/// The versions use the same algorithms but for the input of the CTR suites' tag and the longest HKDF output.
enum class Version : uint8_t { V1, V2 };

constexpr size_t kNonceSize = 12;
constexpr size_t kAes128KeySize = 16;
constexpr size_t kAes256KeySize = 32;
constexpr size_t kSha256Size = 32;
constexpr size_t kSha512Size = 64;

/// The algorithms and sizes (in bytes) of one cipher suite.
struct Suite {
    Version version;
    uint16_t id; ///< The suite's number within its version.
    Cipher cipher;
    Hash hash;
    size_t tagSize;

    constexpr bool uses_hmac_tag() const { return cipher == Cipher::Aes128Ctr; }
    constexpr size_t hash_size() const { return hash == Hash::Sha512 ? kSha512Size : kSha256Size; }
    constexpr size_t cipher_key_size() const { return cipher == Cipher::Aes256Gcm ? kAes256KeySize : kAes128KeySize; }
    /// The cipher's key, followed in the CTR suites by the HMAC key.
    constexpr size_t key_size() const { return cipher_key_size() + (uses_hmac_tag() ? hash_size() : 0); }
};

/// Throws `unsupported_ciphersuite_error` when the version has no suite of that number.
const Suite& find_suite(Version version, uint16_t id);

} // namespace sframe

namespace sframe_v1 {

enum CipherSuite : uint16_t {
    AES_128_CTR_HMAC_SHA256_32 = 1,
    AES_128_CTR_HMAC_SHA256_64 = 2,
    AES_128_GCM_SHA256_128 = 3,
    AES_256_GCM_SHA512_128 = 4,
};

} // namespace sframe_v1

namespace sframe_v2 {

/// RFC 9605, section 4.5.
enum CipherSuite : uint16_t {
    AES_128_CTR_HMAC_SHA256_80 = 1,
    AES_128_CTR_HMAC_SHA256_64 = 2,
    AES_128_CTR_HMAC_SHA256_32 = 3,
    AES_128_GCM_SHA256_128 = 4,
    AES_256_GCM_SHA512_128 = 5,
};

} // namespace sframe_v2
