#pragma once

#include "sframe/frame_key.h"

namespace sframe_v1 {

using sframe::input_bytes;
using sframe::output_bytes;

/// The key, salt and send counter of one sender.
class KeyAndSalt : public sframe::FrameKey {
public:
    using FrameKey::FrameKey;

    static KeyAndSalt from_base_key(const sframe::Suite& suite, input_bytes baseKey);
};

/// Seals and opens frames of version 1, the form that came before RFC 9605, with keys that a derived class keeps.
/// Results are views into the buffer given, which must not overlap the input. Replays are not detected.
/// Not thread-safe.
class SFrame {
public:
    virtual ~SFrame() = default;

    /// A frame that is refused changes nothing.
    output_bytes unprotect(output_bytes plaintext, input_bytes ciphertext);

protected:
    /// `suite` is a `CipherSuite`.
    explicit SFrame(uint16_t suite);

    /// Writes a whole frame under the KID's next counter, which is spent even when the call throws.
    output_bytes protect(uint64_t keyId, output_bytes ciphertext, input_bytes plaintext);

    const sframe::Suite& suite() const { return m_suite; }

private:
    /// The KID's keys if they are kept, else null. Throws for a KID that can have none.
    virtual KeyAndSalt* find_keys(uint64_t keyId) = 0;
    virtual KeyAndSalt derive_keys(uint64_t keyId) = 0;
    virtual KeyAndSalt& keep_keys(uint64_t keyId, KeyAndSalt derived) = 0;

    /// The KID's keys, derived and kept on first use.
    KeyAndSalt& keys(uint64_t keyId);

    sframe::Suite m_suite;
};

} // namespace sframe_v1
