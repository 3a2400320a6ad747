#pragma once

#include "sframe/crypto.h"

namespace sframe {

/// One sender's key and salt, and the counter of the frames sent under them. It can be neither copied nor
/// overwritten, as either would let a counter be used twice.
class FrameKey {
public:
    FrameKey(const Suite& suite, input_bytes key, SecretBytes salt);

    /// The next unused counter. It is spent even when its frame is never sent.
    uint64_t take_counter() { return m_counter++; }

    output_bytes seal(uint64_t counter, output_bytes buffer, const Aad& aad, input_bytes plaintext);
    output_bytes open(uint64_t counter, output_bytes buffer, const Aad& aad, input_bytes sealed);

private:
    Nonce nonce(uint64_t counter) const;

    Aead m_aead;
    SecretBytes m_salt;
    uint64_t m_counter = 0;
};

} // namespace sframe
