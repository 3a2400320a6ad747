/*
 * Keeps epoch secrets in a table and derives from them, on first use, the key of a KID, which is
 * then cached in the inherited m_keys. A KID carries the epoch's index together with the sender
 * and context ids, so a received header is enough to find the secret. A cached key must not
 * outlive the secret it came from, so replacing or purging an epoch removes its keys too.
 */
#include "sframe/v2/mls_context.h"

namespace sframe_v2 {

MLSContext::MLSContext(uint16_t suite, uint64_t epochBits) : Context(suite), m_epochs(epochBits) {}

void MLSContext::add_epoch(uint64_t epochId, input_bytes secret, uint64_t senderBits)
{
    if (senderBits > m_epochs.sender_part_bits()) {
        purge_epoch(epochId);
        throw invalid_parameter_error("Sender ID field too large");
    }

    // The same secret gives the same keys, whose counters must not start again.
    const EpochKeys* held = m_epochs.find(epochId);
    // Comparing the secret alone is enough, because derive_key reads nothing else from the epoch:
    // cached keys stay right even if the epoch id or senderBits differ.
    if (held != nullptr && !held->secret.equals(secret))
        purge_epoch(epochId);
    m_epochs.put({epochId, sframe::SecretBytes({secret}), senderBits == 0 ? m_epochs.sender_part_bits() : senderBits});
}

void MLSContext::purge_before(uint64_t epochId)
{
    m_epochs.erase_before(epochId);
    // Needs the epochs erased first: a key goes when its KID no longer finds one.
    std::erase_if(m_keys, [this](const auto& key) { return m_epochs.find(key.first) == nullptr; });
}

output_bytes MLSContext::protect(uint64_t epochId, uint64_t senderId, uint64_t contextId, output_bytes ciphertext,
                                 input_bytes plaintext, input_bytes metadata)
{
    const EpochKeys& epoch = m_epochs.get(epochId, senderId);
    // A sender id too wide for its field could end up with another sender's KID, and so its key.
    // With 8 bits, 255 passes and 256 throws.
    if (senderId > sframe::max_value(epoch.senderBits))
        throw invalid_parameter_error("Sender ID overflow");

    const uint64_t keyId = m_epochs.key_id(epochId, epoch.senderBits, senderId, contextId);
    // Context::protect throws for a KID without a record, so the record must exist by now.
    ensure_key(keyId);
    return Context::protect(keyId, ciphertext, plaintext, metadata);
}

output_bytes MLSContext::protect(uint64_t epochId, uint64_t senderId, output_bytes ciphertext, input_bytes plaintext,
                                 input_bytes metadata)
{
    return protect(epochId, senderId, 0, ciphertext, plaintext, metadata);
}

output_bytes MLSContext::unprotect(output_bytes plaintext, input_bytes ciphertext, input_bytes metadata)
{
    const Header header = Header::parse(ciphertext);
    const input_bytes sealed = ciphertext.subspan(header.size());
    if (m_keys.contains(header.key_id()))
        return unprotect_inner(header, plaintext, sealed, metadata);

    // Anyone can make up a KID: only one that has authenticated a frame earns a place in the cache.
    KeyRecord key = derive_key(header.key_id());
    const output_bytes opened = open_with(key, header, plaintext, sealed, metadata);
    m_keys.emplace(header.key_id(), std::move(key));
    return opened;
}

void MLSContext::purge_epoch(uint64_t epochId)
{
    m_epochs.erase(epochId);
    // A KID holds just the epoch's index. With 4 epoch bits, epochs 0x02 and 0x12 share index 2.
    std::erase_if(m_keys, [&](const auto& key) { return m_epochs.index(key.first) == m_epochs.index(epochId); });
}

void MLSContext::ensure_key(uint64_t keyId)
{
    if (!m_keys.contains(keyId))
        m_keys.emplace(keyId, derive_key(keyId));
}

KeyRecord MLSContext::derive_key(uint64_t keyId)
{
    const EpochKeys* epoch = m_epochs.find(keyId);
    if (epoch == nullptr)
        throw invalid_parameter_error("Unknown epoch: " + std::to_string(m_epochs.index(keyId)));

    const sframe::SecretBytes baseKey = sframe::sender_base_key(m_suite, epoch->secret, m_epochs.sender_part(keyId));
    return KeyRecord::from_base_key(m_suite, keyId, baseKey.view());
}

} // namespace sframe_v2
