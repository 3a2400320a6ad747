/*
 * Turns a base key into a sender's key and salt, and seals and opens whole frames with them.
 * Sending encodes a header from the KID and its next counter, copies it to the front of the buffer
 * and seals the payload behind it; receiving parses the header and opens the rest. The header's
 * bytes go in as associated data both ways. Where keys are stored is left to the derived class,
 * reached through find_keys, derive_keys and keep_keys.
 */
#include "sframe/v1/sframe.h"

#include "sframe/v1/header.h"

namespace sframe_v1 {
namespace {

using sframe::as_bytes;
using sframe::hkdf_expand;
using sframe::hkdf_extract;
using sframe::SecretBytes;

constexpr std::string_view kSecretLabel = "SFrame10";
constexpr std::string_view kKeyLabel = "key";
constexpr std::string_view kSaltLabel = "salt";
constexpr std::string_view kCtrSecretLabel = "SFrame10 AES CM AEAD";
constexpr std::string_view kEncryptionLabel = "enc";
constexpr std::string_view kAuthenticationLabel = "auth";

/// The CTR suites stretch the key into an encryption key followed by an authentication key.
SecretBytes split_ctr_key(const sframe::Suite& suite, const SecretBytes& key)
{
    // `key` was itself expanded from the base key; here it is the input of a second extraction,
    // under a label of its own.
    const SecretBytes secret = hkdf_extract(suite, as_bytes(kCtrSecretLabel), key.view());
    return SecretBytes({hkdf_expand(suite, secret.view(), as_bytes(kEncryptionLabel), suite.cipher_key_size()).view(),
                        hkdf_expand(suite, secret.view(), as_bytes(kAuthenticationLabel), suite.hash_size()).view()});
}

} // namespace

KeyAndSalt KeyAndSalt::from_base_key(const sframe::Suite& suite, input_bytes baseKey)
{
    const SecretBytes secret = hkdf_extract(suite, as_bytes(kSecretLabel), baseKey);
    const SecretBytes key = hkdf_expand(suite, secret.view(), as_bytes(kKeyLabel), suite.cipher_key_size());
    SecretBytes salt = hkdf_expand(suite, secret.view(), as_bytes(kSaltLabel), sframe::kNonceSize);
    if (suite.uses_hmac_tag())
        return {suite, split_ctr_key(suite, key).view(), std::move(salt)};
    return {suite, key.view(), std::move(salt)};
}

SFrame::SFrame(uint16_t suite) : m_suite(sframe::find_suite(sframe::Version::V1, suite)) {}

output_bytes SFrame::protect(uint64_t keyId, output_bytes ciphertext, input_bytes plaintext)
{
    KeyAndSalt& key = keys(keyId);
    // The counter is taken before the buffer is checked, so a call that throws leaves a gap in the
    // counters instead of a value that could be used twice.
    const Header header = Header::encode(keyId, key.take_counter());
    if (ciphertext.size() < header.size())
        throw buffer_too_small_error("Buffer too small to encode header");

    std::copy_n(header.encoded().begin(), header.size(), ciphertext.begin());
    const output_bytes sealed =
        key.seal(header.counter(), ciphertext.subspan(header.size()), {header.encoded(), {}}, plaintext);
    return ciphertext.first(header.size() + sealed.size());
}

output_bytes SFrame::unprotect(output_bytes plaintext, input_bytes ciphertext)
{
    const Header header = Header::parse(ciphertext);
    const auto openWith = [&](KeyAndSalt& key) {
        return key.open(header.counter(), plaintext, {header.encoded(), {}}, ciphertext.subspan(header.size()));
    };
    if (KeyAndSalt* kept = find_keys(header.key_id()))
        return openWith(*kept);

    // Anyone can make up a KID: only one that has authenticated a frame has its keys kept.
    KeyAndSalt derived = derive_keys(header.key_id());
    // Has to come before keep_keys: if opening throws, the derived keys are dropped on the way
    // out.
    const output_bytes opened = openWith(derived);
    keep_keys(header.key_id(), std::move(derived));
    return opened;
}

KeyAndSalt& SFrame::keys(uint64_t keyId)
{
    KeyAndSalt* kept = find_keys(keyId);
    // The KID to send with comes from the caller, not from a received frame, so its keys are kept
    // at once.
    return kept != nullptr ? *kept : keep_keys(keyId, derive_keys(keyId));
}

} // namespace sframe_v1
