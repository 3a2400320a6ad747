/*
 * Finds, derives and keeps the version 1 keys of each sender, reached through the epoch slot that
 * a KID's low bits select. The frame calls build a KID and leave the rest to `SFrame`, for which
 * the three overrides here supply the keys.
 */
#include "sframe/v1/mls_context.h"

namespace sframe_v1 {

MLSContext::MLSContext(uint16_t suite, uint64_t epochBits) : SFrame(suite), m_epochs(epochBits) {}

void MLSContext::add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits)
{
    // The secret is looked up before `put` empties the slot, so adding an epoch again with its own
    // secret keeps its counters. Restarting them would repeat nonces under the same keys.
    m_epochs.put({epochId, senderBits, senders_for_secret(secret)});
}

void MLSContext::purge_before(uint64_t epochId)
{
    // Keys shared with a remaining epoch survive, as that epoch still owns them too.
    m_epochs.erase_before(epochId);
}

output_bytes MLSContext::protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                                 input_bytes plaintext)
{
    const uint64_t senderBits = m_epochs.get(epochId, senderId).senderBits;
    const uint64_t maxSenderId = sframe::max_value(senderBits);
    // A larger id would spill into the context id's bits. With 4 sender bits, 15 is the last one
    // accepted.
    if (senderId > maxSenderId) {
        throw invalid_parameter_error("Sender ID too large: " + std::to_string(senderId) + " > " +
                                      std::to_string(maxSenderId + 1) + " sender_bits:" + std::to_string(senderBits));
    }
    // With 4 epoch bits and 8 sender bits, epoch 0x12, sender 5 and context 3 give KID 0x3052.
    return SFrame::protect(m_epochs.key_id(epochId, senderBits, senderId, contextId), ciphertext, plaintext);
}

output_bytes MLSContext::protect(uint64_t epochId, uint64_t senderId, output_bytes ciphertext, input_bytes plaintext)
{
    return SFrame::protect(m_epochs.key_id(epochId, senderId), ciphertext, plaintext);
}

size_t MLSContext::key_count() const
{
    size_t count = 0;
    // Epochs that share a cache each count it, since their indexes make different KIDs.
    for (const auto& [index, epoch] : m_epochs.slots())
        count += epoch.senders->cache.size();
    return count;
}

KeyAndSalt* MLSContext::find_keys(uint64_t keyId)
{
    auto& cache = senders_of(keyId).cache;
    const auto found = cache.find(m_epochs.sender_part(keyId));
    return found == cache.end() ? nullptr : &found->second;
}

KeyAndSalt MLSContext::derive_keys(uint64_t keyId)
{
    // Only the sender part enters the derivation, so equal secrets give equal keys in any slot.
    const auto baseKey = sframe::sender_base_key(suite(), senders_of(keyId).secret, m_epochs.sender_part(keyId));
    return KeyAndSalt::from_base_key(suite(), baseKey.view());
}

KeyAndSalt& MLSContext::keep_keys(uint64_t keyId, KeyAndSalt derived)
{
    // An entry already present wins over `derived`, which preserves its counter.
    return senders_of(keyId).cache.try_emplace(m_epochs.sender_part(keyId), std::move(derived)).first->second;
}

SenderKeys& MLSContext::senders_of(uint64_t keyId)
{
    // An empty slot throws here, so `find_keys` returns null only for a sender without keys in a
    // live epoch.
    return *m_epochs.get(keyId, m_epochs.sender_part(keyId)).senders;
}

std::shared_ptr<SenderKeys> MLSContext::senders_for_secret(input_bytes secret) const
{
    for (const auto& [index, epoch] : m_epochs.slots()) {
        if (epoch.senders->secret.equals(secret))
            return epoch.senders;
    }
    return std::make_shared<SenderKeys>(secret);
}

} // namespace sframe_v1
