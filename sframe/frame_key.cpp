/*
 * Derives each frame's AEAD nonce from the salt and the counter, so that sender and receiver reach
 * the same one without transmitting it.
 */
#include "sframe/frame_key.h"

#include "sframe/errors.h"

namespace sframe {

FrameKey::FrameKey(const Suite& suite, input_bytes key, SecretBytes salt) : m_aead(suite, key), m_salt(std::move(salt))
{
    // `nonce` indexes the salt by the nonce's 12 bytes, which this check keeps in range.
    if (m_salt.view().size() != kNonceSize)
        throw invalid_parameter_error("Salt size mismatch");
}

output_bytes FrameKey::seal(uint64_t counter, output_bytes buffer, const Aad& aad, input_bytes plaintext)
{
    return m_aead.seal(nonce(counter), buffer, aad, plaintext);
}

output_bytes FrameKey::open(uint64_t counter, output_bytes buffer, const Aad& aad, input_bytes sealed)
{
    return m_aead.open(nonce(counter), buffer, aad, sealed);
}

Nonce FrameKey::nonce(uint64_t counter) const
{
    Nonce nonce{};
    // The 8 counter bytes land at the end, so the first 4 bytes stay those of the salt.
    write_big_endian(counter, nonce);
    const input_bytes salt = m_salt.view();
    for (size_t i = 0; i < nonce.size(); ++i)
        nonce[i] ^= salt[i];
    return nonce;
}

} // namespace sframe
