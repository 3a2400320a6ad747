/*
 * Implements the key buffer, which is sized once, filled in place and wiped at the end, and the
 * comparison that its equals method shares with tag checking.
 */
#include "sframe/bytes.h"

#include <openssl/crypto.h>

namespace sframe {
namespace {

size_t total_size(std::initializer_list<input_bytes> pieces)
{
    size_t size = 0;
    for (const input_bytes piece : pieces)
        size += piece.size();
    return size;
}

} // namespace

SecretBytes::SecretBytes(size_t size) : m_bytes(size) {}

SecretBytes::SecretBytes(std::initializer_list<input_bytes> pieces) : m_bytes(total_size(pieces))
{
    auto next = m_bytes.begin();
    for (const input_bytes piece : pieces)
        next = std::copy(piece.begin(), piece.end(), next);
}

SecretBytes::~SecretBytes()
{
    // Unlike a plain fill before release, this call is not optimised away. A moved-from object is
    // empty and has nothing to wipe.
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

bool SecretBytes::equals(input_bytes other) const
{
    return constant_time_equal(m_bytes, other);
}

bool constant_time_equal(input_bytes a, input_bytes b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace sframe
