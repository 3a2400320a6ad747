#pragma once

#include "sframe/epoch_table.h"
#include "sframe/v1/sframe.h"

namespace sframe_v1 {

/// A secret and the keys derived from it, by the sender part of their KID.
struct SenderKeys {
    explicit SenderKeys(input_bytes epochSecret) : secret({epochSecret}) {}

    sframe::SecretBytes secret;
    std::map<uint64_t, KeyAndSalt> cache;
};

struct EpochKeys {
    uint64_t epochId;
    uint64_t senderBits;
    /// The epoch's index does not enter the keys of version 1, so live epochs with one secret share their counters.
    std::shared_ptr<SenderKeys> senders;
};

/// SFrame version 1 with keys derived, on first use, from the secrets of a group's epochs. Not thread-safe.
class MLSContext : public SFrame {
public:
    /// `suite` is a `CipherSuite`; `epochBits` is at most 63.
    MLSContext(uint16_t suite, uint64_t epochBits);

    /// Takes the slot of the epoch's index. When a live epoch has this secret already, its keys and counters go on.
    /// `senderBits` is checked only by `protect`.
    void add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits = 0);
    /// Drops the epochs with a lower id, and their keys.
    void purge_before(uint64_t epochId);

    output_bytes protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                         input_bytes plaintext);
    /// Gives the sender id every bit above the epoch's, whatever the epoch's sender bits.
    output_bytes protect(uint64_t epochId, uint64_t senderId, output_bytes ciphertext, input_bytes plaintext);

    /// The number of KIDs whose keys are kept.
    size_t key_count() const;

private:
    KeyAndSalt* find_keys(uint64_t keyId) override;
    KeyAndSalt derive_keys(uint64_t keyId) override;
    KeyAndSalt& keep_keys(uint64_t keyId, KeyAndSalt derived) override;

    SenderKeys& senders_of(uint64_t keyId);
    std::shared_ptr<SenderKeys> senders_for_secret(input_bytes secret) const;

    sframe::EpochTable<EpochKeys> m_epochs;
};

} // namespace sframe_v1
