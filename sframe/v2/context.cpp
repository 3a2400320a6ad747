/*
 * Derives a key record for a KID and seals and opens RFC 9605 frames with it. protect takes the
 * KID's next counter, writes the header and leaves the rest to protect_inner; unprotect_inner goes
 * through open_with, which also takes a record from outside the map. Records live in m_keys, and a
 * KID without one throws, so add_key or a derived class must have put it there first. Header and
 * metadata are authenticated together, so both ends must pass the same metadata.
 */
#include "sframe/v2/context.h"

#include <string>

namespace sframe_v2 {
namespace {

// The spaces at the ends of these labels are part of the derivation: without them the keys would
// no longer match the other end's.
constexpr std::string_view kLabelPrefix = "SFrame 1.0 Secret ";
constexpr std::string_view kKeyLabel = "key ";
constexpr std::string_view kSaltLabel = "salt ";

sframe::Aad make_aad(const Header& header, input_bytes metadata)
{
    if (metadata.size() > Context::kMaxMetadataSize)
        throw buffer_too_small_error("Metadata too large");
    return {header.encoded(), metadata};
}

void require_room_for_tag(size_t available, size_t needed)
{
    if (available < needed)
        throw buffer_too_small_error("Ciphertext too small for cipher overhead");
}

} // namespace

KeyRecord KeyRecord::from_base_key(const sframe::Suite& suite, uint64_t keyId, input_bytes baseKey)
{
    const sframe::SecretBytes secret = sframe::hkdf_extract(suite, {}, baseKey);
    const auto expand = [&](std::string_view purpose, size_t size) {
        // Holding the KID and the suite, the label makes one base key give different keys for
        // different KIDs.
        const sframe::SecretBytes label({sframe::as_bytes(kLabelPrefix), sframe::as_bytes(purpose),
                                         sframe::to_big_endian(keyId), sframe::to_big_endian(suite.id)});
        return sframe::hkdf_expand(suite, secret.view(), label.view(), size);
    };
    return {suite, expand(kKeyLabel, suite.key_size()).view(), expand(kSaltLabel, sframe::kNonceSize)};
}

Context::Context(uint16_t suite) : m_suite(sframe::find_suite(sframe::Version::V2, suite)) {}

void Context::add_key(uint64_t keyId, input_bytes baseKey)
{
    // The record is derived even when the KID has one, and is then discarded. Replacing the old
    // one would start its counter again and, with the same base key, repeat nonces.
    m_keys.try_emplace(keyId, KeyRecord::from_base_key(m_suite, keyId, baseKey));
}

output_bytes Context::protect(uint64_t keyId, output_bytes ciphertext, input_bytes plaintext, input_bytes metadata)
{
    const Header header = Header::encode(keyId, key_of(keyId).take_counter());
    // The header's size varies with the counter, so it can be checked only after the counter is
    // spent.
    if (ciphertext.size() < header.size())
        throw buffer_too_small_error("Ciphertext too small for SFrame header");

    std::copy_n(header.encoded().begin(), header.size(), ciphertext.begin());
    const output_bytes sealed = protect_inner(header, ciphertext.subspan(header.size()), plaintext, metadata);
    return ciphertext.first(header.size() + sealed.size());
}

output_bytes Context::protect_inner(const Header& header, output_bytes ciphertext, input_bytes plaintext,
                                    input_bytes metadata)
{
    require_room_for_tag(ciphertext.size(), plaintext.size() + m_suite.tagSize);
    return key_of(header.key_id()).seal(header.counter(), ciphertext, make_aad(header, metadata), plaintext);
}

output_bytes Context::unprotect_inner(const Header& header, output_bytes plaintext, input_bytes ciphertext,
                                      input_bytes metadata)
{
    return open_with(key_of(header.key_id()), header, plaintext, ciphertext, metadata);
}

output_bytes Context::open_with(KeyRecord& key, const Header& header, output_bytes plaintext, input_bytes ciphertext,
                                input_bytes metadata) const
{
    require_room_for_tag(ciphertext.size(), m_suite.tagSize);
    // The check above keeps this subtraction from wrapping. With a 10-byte tag, 110 bytes of
    // ciphertext need room for 100.
    if (plaintext.size() < ciphertext.size() - m_suite.tagSize)
        throw buffer_too_small_error("Plaintext too small for decrypted value");
    return key.open(header.counter(), plaintext, make_aad(header, metadata), ciphertext);
}

KeyRecord& Context::key_of(uint64_t keyId)
{
    const auto found = m_keys.find(keyId);
    if (found == m_keys.end())
        throw invalid_parameter_error("Unknown key: " + std::to_string(keyId));
    return found->second;
}

} // namespace sframe_v2
