#pragma once

#include "sframe/bytes.h"
#include "sframe/suite.h"

#include <openssl/types.h>

#include <memory>
#include <optional>

// HMAC, HKDF and the AEAD constructions, over OpenSSL. A failure of OpenSSL throws `crypto_error`.
// No object here may be used by two threads at once.
namespace sframe {

struct OpenSslDeleter {
    void operator()(EVP_MAC_CTX* context) const;
    void operator()(EVP_CIPHER_CTX* context) const;
};

/// HMAC with the suite's hash under one key, for any number of messages.
class Hmac {
public:
    Hmac(const Suite& suite, input_bytes key);

    /// Fills `out`, which is no longer than the hash, with the first bytes of the HMAC over the pieces.
    void compute(output_bytes out, std::initializer_list<input_bytes> pieces);

private:
    std::unique_ptr<EVP_MAC_CTX, OpenSslDeleter> m_context;
};

/// RFC 5869, section 2.2.
SecretBytes hkdf_extract(const Suite& suite, input_bytes salt, input_bytes inputKey);

/// RFC 5869, section 2.3. Gives at most 64 bytes in version 2, and one hash block in version 1.
SecretBytes hkdf_expand(const Suite& suite, input_bytes key, input_bytes info, size_t size);

using Nonce = std::array<uint8_t, kNonceSize>;

/// The additional authenticated data of a frame: the two pieces, one after the other.
struct Aad {
    input_bytes header;
    input_bytes metadata;
};

/// The suite's AEAD under one key: AES-GCM, or AES-CTR with a truncated HMAC. The OpenSSL contexts are keyed once,
/// because making them costs more than sealing a packet.
class Aead {
public:
    /// `key` has `suite.key_size()` bytes.
    Aead(const Suite& suite, input_bytes key);

    /// Writes the ciphertext and the tag, and returns the written part of `buffer`.
    output_bytes seal(const Nonce& nonce, output_bytes buffer, const Aad& aad, input_bytes plaintext);

    /// Returns the written part of `buffer`. Throws `authentication_error` when the tag does not verify; none of the
    /// decrypted bytes is then left in `buffer`.
    output_bytes open(const Nonce& nonce, output_bytes buffer, const Aad& aad, input_bytes sealed);

private:
    enum class Direction : uint8_t { Decrypt = 0, Encrypt = 1 };

    void ctr_crypt(const Nonce& nonce, output_bytes out, input_bytes in);
    void compute_tag(output_bytes tag, const Nonce& nonce, const Aad& aad, input_bytes ciphertext);
    void open_ctr(const Nonce& nonce, output_bytes plaintext, const Aad& aad, input_bytes ciphertext, input_bytes tag);
    void seal_gcm(const Nonce& nonce, output_bytes ciphertext, output_bytes tag, const Aad& aad, input_bytes plaintext);
    void open_gcm(const Nonce& nonce, output_bytes plaintext, const Aad& aad, input_bytes ciphertext, input_bytes tag);
    void start_gcm(Direction direction, const Nonce& nonce, const Aad& aad);
    void start(Direction direction, const uint8_t* iv);
    void update(uint8_t* out, input_bytes in);
    bool finish();

    Suite m_suite;
    std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter> m_cipher;
    std::optional<Hmac> m_hmac; ///< The CTR suites only.
};

} // namespace sframe
