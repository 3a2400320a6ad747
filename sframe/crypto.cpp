/*
 * Wraps OpenSSL's HMAC and AES for SFrame: key derivation with HKDF, and sealing and opening of
 * frames. Aead takes one of two paths by suite, either AES-CTR with a separate HMAC tag or AES-GCM
 * with its own tag, and both give ciphertext followed by tag. Contexts are keyed once in the
 * constructors and restarted for each message, so an Hmac or Aead object holds changing state and
 * must not be used by two threads at once. Failed OpenSSL calls become exceptions.
 */
#include "sframe/crypto.h"

#include "sframe/errors.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace sframe {
namespace {

constexpr size_t kAesBlockSize = 16;
constexpr size_t kMaxTagSize = 16;
constexpr size_t kMaxExpandSize = 64;

void check(int status)
{
    // OpenSSL reports some failures as 0 and others as negative numbers, so anything but 1 counts
    // as failure.
    if (status != 1)
        throw crypto_error();
}

template <typename T>
T* check(T* object)
{
    if (object == nullptr)
        throw crypto_error();
    return object;
}

// Fetching searches the providers under a lock, so each algorithm is fetched once and kept for good.
EVP_MAC* openssl_hmac()
{
    static EVP_MAC* const hmac = check(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    return hmac;
}

const EVP_CIPHER* openssl_cipher(const Suite& suite)
{
    const auto fetch = [](const char* name) { return check(EVP_CIPHER_fetch(nullptr, name, nullptr)); };
    // The cipher enumerator is used as the index, so this order must match the enumeration; an
    // index past the end makes at() throw.
    static const std::array ciphers = {fetch("AES-128-CTR"), fetch("AES-128-GCM"), fetch("AES-256-GCM")};
    return ciphers.at(static_cast<size_t>(suite.cipher));
}

std::unique_ptr<EVP_MAC_CTX, OpenSslDeleter> hmac_init(const Suite& suite, input_bytes key)
{
    std::unique_ptr<EVP_MAC_CTX, OpenSslDeleter> context(check(EVP_MAC_CTX_new(openssl_hmac())));
    const char* digest = suite.hash == Hash::Sha512 ? OSSL_DIGEST_NAME_SHA2_512 : OSSL_DIGEST_NAME_SHA2_256;
    // Length 0 tells OpenSSL to measure the string itself, and the end marker is needed because
    // the array is passed without a count.
    const std::array params = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                               OSSL_PARAM_construct_end()};

    // To OpenSSL a null key means "keep the key", not "the empty key".
    const uint8_t emptyKey = 0;
    check(EVP_MAC_init(context.get(), key.empty() ? &emptyKey : key.data(), key.size(), params.data()));
    return context;
}

} // namespace

void OpenSslDeleter::operator()(EVP_MAC_CTX* context) const
{
    EVP_MAC_CTX_free(context);
}

void OpenSslDeleter::operator()(EVP_CIPHER_CTX* context) const
{
    EVP_CIPHER_CTX_free(context);
}

Hmac::Hmac(const Suite& suite, input_bytes key) : m_context(hmac_init(suite, key)) {}

void Hmac::compute(output_bytes out, std::initializer_list<input_bytes> pieces)
{
    // A null key restarts the calculation under the key given at construction, so one object can
    // compute many digests.
    check(EVP_MAC_init(m_context.get(), nullptr, 0, nullptr));
    for (const input_bytes piece : pieces)
        check(EVP_MAC_update(m_context.get(), piece.data(), piece.size()));

    std::array<uint8_t, kSha512Size> digest{};
    size_t size = 0;
    check(EVP_MAC_final(m_context.get(), digest.data(), &size, digest.size()));
    // A shorter output gets the front of the digest: a 10-byte tag takes the first 10 of 32 bytes.
    // If the output is longer than the digest, its remaining bytes are left as they were.
    std::copy_n(digest.begin(), std::min(size, out.size()), out.begin());
    // The digest may be derived key material, since the HKDF functions run through here, so the
    // stack copy is wiped.
    OPENSSL_cleanse(digest.data(), digest.size());
}

SecretBytes hkdf_extract(const Suite& suite, input_bytes salt, input_bytes inputKey)
{
    SecretBytes key(suite.hash_size());
    // In HKDF extraction the salt is the HMAC key and the input key is the message, not the other
    // way round.
    Hmac(suite, salt).compute(key.buffer(), {inputKey});
    return key;
}

SecretBytes hkdf_expand(const Suite& suite, input_bytes key, input_bytes info, size_t size)
{
    if (size > (suite.version == Version::V1 ? suite.hash_size() : kMaxExpandSize))
        throw invalid_parameter_error("Size too big for hkdf_expand");

    Hmac hmac(suite, key);
    SecretBytes result(size);
    output_bytes rest = result.buffer();
    input_bytes previous;
    // Each block is the HMAC of the previous block, the info and a one-byte index from 1. For 48
    // bytes with a 32-byte hash, index 1 fills 32 bytes and index 2 the last 16. The size limit
    // above keeps the index far from wrapping.
    for (uint8_t index = 1; !rest.empty(); ++index) {
        const output_bytes block = rest.first(std::min(rest.size(), suite.hash_size()));
        hmac.compute(block, {previous, info, to_big_endian(index)});
        // A view into the result, not a copy. A shortened block can only be the last, so it is
        // never fed into another round.
        previous = block;
        rest = rest.subspan(block.size());
    }
    return result;
}

Aead::Aead(const Suite& suite, input_bytes key) : m_suite(suite), m_cipher(check(EVP_CIPHER_CTX_new()))
{
    if (key.size() != suite.key_size())
        throw invalid_parameter_error("Key size mismatch");

    // The AES key is read from the front of the key; for suites with an HMAC tag the bytes behind
    // it key the HMAC. No nonce is set yet, as start() supplies one per frame.
    check(EVP_EncryptInit_ex2(m_cipher.get(), openssl_cipher(suite), key.data(), nullptr, nullptr));
    if (suite.uses_hmac_tag())
        m_hmac.emplace(suite, key.subspan(suite.cipher_key_size()));
}

output_bytes Aead::seal(const Nonce& nonce, output_bytes buffer, const Aad& aad, input_bytes plaintext)
{
    if (buffer.size() < plaintext.size() + m_suite.tagSize)
        throw buffer_too_small_error("Ciphertext buffer too small");

    const output_bytes ciphertext = buffer.first(plaintext.size());
    const output_bytes tag = buffer.subspan(plaintext.size(), m_suite.tagSize);
    if (m_suite.uses_hmac_tag()) {
        ctr_crypt(nonce, ciphertext, plaintext);
        // The tag covers the ciphertext, so it has to follow the encryption.
        compute_tag(tag, nonce, aad, ciphertext);
    } else {
        seal_gcm(nonce, ciphertext, tag, aad, plaintext);
    }
    return buffer.first(ciphertext.size() + tag.size());
}

output_bytes Aead::open(const Nonce& nonce, output_bytes buffer, const Aad& aad, input_bytes sealed)
{
    // Without this check the subtraction below would wrap for input shorter than a tag. A sealed
    // frame of 100 bytes with a 16-byte tag leaves 84 bytes of ciphertext.
    if (sealed.size() < m_suite.tagSize)
        throw buffer_too_small_error("Ciphertext buffer too small");
    const input_bytes ciphertext = sealed.first(sealed.size() - m_suite.tagSize);
    const input_bytes tag = sealed.last(m_suite.tagSize);
    if (buffer.size() < ciphertext.size())
        throw buffer_too_small_error("Plaintext buffer too small");

    const output_bytes plaintext = buffer.first(ciphertext.size());
    if (m_suite.uses_hmac_tag())
        open_ctr(nonce, plaintext, aad, ciphertext, tag);
    else
        open_gcm(nonce, plaintext, aad, ciphertext, tag);
    return plaintext;
}

void Aead::ctr_crypt(const Nonce& nonce, output_bytes out, input_bytes in)
{
    if (out.size() != in.size())
        throw buffer_too_small_error("CTR size mismatch");

    // Bytes that the nonce does not fill stay zero, so the block counter starts from zero for each
    // frame.
    std::array<uint8_t, kAesBlockSize> counterBlock{};
    std::copy(nonce.begin(), nonce.end(), counterBlock.begin());
    // CTR mode XORs the data with a key stream, so encrypting again decrypts; open_ctr relies on
    // this.
    start(Direction::Encrypt, counterBlock.data());
    update(out.data(), in);
}

void Aead::compute_tag(output_bytes tag, const Nonce& nonce, const Aad& aad, input_bytes ciphertext)
{
    if (m_suite.version == Version::V1) {
        m_hmac->compute(tag, {aad.header, aad.metadata, ciphertext});
        return;
    }

    // RFC 9605, section 4.5.1.
    const auto aadSize = to_big_endian<uint64_t>(aad.header.size() + aad.metadata.size());
    const auto ciphertextSize = to_big_endian<uint64_t>(ciphertext.size());
    const auto tagSize = to_big_endian<uint64_t>(tag.size());
    // The sizes go first as 8-byte numbers, which fixes where the associated data ends. A 4-byte
    // header, 6 bytes of metadata, 100 of ciphertext and a 10-byte tag give 10, 100 and 10.
    m_hmac->compute(tag, {aadSize, ciphertextSize, tagSize, nonce, aad.header, aad.metadata, ciphertext});
}

void Aead::open_ctr(const Nonce& nonce, output_bytes plaintext, const Aad& aad, input_bytes ciphertext, input_bytes tag)
{
    std::array<uint8_t, kMaxTagSize> storage{};
    // The suite's tagSize must not exceed kMaxTagSize, or this view would reach past the storage.
    const output_bytes expected = output_bytes(storage).first(tag.size());
    compute_tag(expected, nonce, aad, ciphertext);
    // Checked before decrypting, so on a mismatch the plaintext buffer has not been written.
    if (!constant_time_equal(expected, tag))
        throw authentication_error();
    ctr_crypt(nonce, plaintext, ciphertext);
}

void Aead::seal_gcm(const Nonce& nonce, output_bytes ciphertext, output_bytes tag, const Aad& aad,
                    input_bytes plaintext)
{
    start_gcm(Direction::Encrypt, nonce, aad);
    update(ciphertext.data(), plaintext);
    if (!finish())
        throw crypto_error();
    // The tag exists only once finish() has succeeded.
    check(EVP_CIPHER_CTX_ctrl(m_cipher.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()));
}

void Aead::open_gcm(const Nonce& nonce, output_bytes plaintext, const Aad& aad, input_bytes ciphertext, input_bytes tag)
{
    start_gcm(Direction::Decrypt, nonce, aad);
    // The expected tag must be set before finish(), which does the comparison. The cast is there
    // because the control call takes a non-const pointer.
    check(EVP_CIPHER_CTX_ctrl(m_cipher.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                              const_cast<uint8_t*>(tag.data())));
    update(plaintext.data(), ciphertext);
    if (!finish()) {
        // GCM has already written the decrypted bytes by the time the tag is judged, so they are
        // zeroed before the failure is reported.
        std::fill(plaintext.begin(), plaintext.end(), uint8_t{0});
        throw authentication_error();
    }
}

void Aead::start_gcm(Direction direction, const Nonce& nonce, const Aad& aad)
{
    start(direction, nonce.data());
    // Associated data has to go in before the frame's data, and in the same order for sealing and
    // opening, or the tags differ.
    update(nullptr, aad.header);
    update(nullptr, aad.metadata);
}

// Both modes use only the forward AES key schedule, so one keyed context serves both directions.
void Aead::start(Direction direction, const uint8_t* iv)
{
    // The null cipher and key keep those set in the constructor. The direction becomes OpenSSL's
    // flag, where 1 encrypts and 0 decrypts.
    check(EVP_CipherInit_ex2(m_cipher.get(), nullptr, nullptr, iv, static_cast<int>(direction), nullptr));
}

// With a null `out` the input is authenticated only.
void Aead::update(uint8_t* out, input_bytes in)
{
    if (in.empty())
        return;
    // OpenSSL takes the length as an int, which a larger size would not fit.
    if (in.size() > INT_MAX)
        throw invalid_parameter_error("Frame too large");

    int written = 0;
    check(EVP_CipherUpdate(m_cipher.get(), out, &written, in.data(), static_cast<int>(in.size())));
}

bool Aead::finish()
{
    std::array<uint8_t, kAesBlockSize> unused{};
    int written = 0;
    // When opening, a failure here is how a wrong tag shows, so the result is returned and the
    // caller picks the exception. GCM puts out no final bytes, but the call still wants a buffer.
    return EVP_CipherFinal_ex(m_cipher.get(), unused.data(), &written) == 1;
}

} // namespace sframe
