#pragma once

#include "sframe/epoch_table.h"
#include "sframe/v2/context.h"

namespace sframe_v2 {

struct EpochKeys {
    uint64_t epochId;
    sframe::SecretBytes secret;
    uint64_t senderBits; ///< The KID's remaining bits are the context id's.
};

/// SFrame version 2 with keys derived, on first use, from the secrets of a group's epochs. Not thread-safe.
///
/// The frames are those of RFC 9605, but the keying is not that of its section 5.2: each sender's base key is
/// expanded from the epoch secret.
class MLSContext : private Context {
public:
    /// `suite` is a `CipherSuite`; `epochBits` is at most 63.
    MLSContext(uint16_t suite, uint64_t epochBits);

    /// Takes the slot of the epoch's index. When the slot holds this secret already, its keys and counters go on.
    /// `senderBits` 0 gives the sender id every bit and the context id none. Too many bits throw, and empty the slot.
    void add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits = 0);
    /// Drops the epochs with a lower id, and their keys.
    void purge_before(uint64_t epochId);

    output_bytes protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                         input_bytes plaintext, input_bytes metadata);
    /// With context id 0.
    output_bytes protect(uint64_t epochId, uint64_t senderId, output_bytes ciphertext, input_bytes plaintext,
                         input_bytes metadata);
    /// A frame that is refused changes nothing.
    output_bytes unprotect(output_bytes plaintext, input_bytes ciphertext, input_bytes metadata);

    using Context::key_count;

private:
    void purge_epoch(uint64_t epochId);
    void ensure_key(uint64_t keyId);
    KeyRecord derive_key(uint64_t keyId);

    sframe::EpochTable<EpochKeys> m_epochs;
};

} // namespace sframe_v2
