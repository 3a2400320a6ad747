#pragma once

#include "sframe/frame_key.h"
#include "sframe/v2/header.h"

#include <map>

namespace sframe_v2 {

using sframe::input_bytes;
using sframe::output_bytes;

/// The key, salt and send counter of one KID.
class KeyRecord : public sframe::FrameKey {
public:
    using FrameKey::FrameKey;

    /// RFC 9605, section 4.4.2.
    static KeyRecord from_base_key(const sframe::Suite& suite, uint64_t keyId, input_bytes baseKey);
};

/// Seals and opens frames in the format of RFC 9605, with a key for each KID. Results are views into the buffer given,
/// which must not overlap the input. Replays are not detected. Not thread-safe.
class Context {
public:
    static constexpr size_t kMaxMetadataSize = 512;

    /// `suite` is a `CipherSuite`.
    explicit Context(uint16_t suite);
    virtual ~Context() = default;

    /// A KID that has a key keeps it, and its counter with it.
    void add_key(uint64_t keyId, input_bytes baseKey);
    size_t key_count() const { return m_keys.size(); }

    /// Writes a whole frame under the KID's next counter, which is spent even when the call throws.
    output_bytes protect(uint64_t keyId, output_bytes ciphertext, input_bytes plaintext, input_bytes metadata);

    /// Writes what follows the header. The caller answers for the header's counter being unused.
    output_bytes protect_inner(const Header& header, output_bytes ciphertext, input_bytes plaintext,
                               input_bytes metadata);
    /// Opens what follows the header.
    output_bytes unprotect_inner(const Header& header, output_bytes plaintext, input_bytes ciphertext,
                                 input_bytes metadata);

protected:
    /// As `unprotect_inner`, with a key that need not be in the cache.
    output_bytes open_with(KeyRecord& key, const Header& header, output_bytes plaintext, input_bytes ciphertext,
                           input_bytes metadata) const;

    sframe::Suite m_suite;
    std::map<uint64_t, KeyRecord> m_keys;

private:
    KeyRecord& key_of(uint64_t keyId);
};

} // namespace sframe_v2
