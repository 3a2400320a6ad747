#pragma once

#include "sframe/crypto.h"
#include "sframe/errors.h"

#include <map>
#include <string>

namespace sframe {

/// The live epochs of a context, and the layout of the key ids that refer to them. From its least significant bit a
/// KID holds the epoch's index (the low bits of its id), the sender id and the context id. Epochs with one index
/// share a slot. `Epoch` has a member `epochId`.
template <typename Epoch>
class EpochTable {
public:
    explicit EpochTable(uint64_t epochBits) : m_epochBits(epochBits)
    {
        if (epochBits >= kWordBits)
            throw invalid_parameter_error("Epoch ID field too large");
    }

    /// The bits of a KID that the sender id and the context id share.
    uint64_t sender_part_bits() const { return kWordBits - m_epochBits; }
    uint64_t sender_part(uint64_t keyId) const { return keyId >> m_epochBits; }
    /// Takes an epoch id or a KID.
    uint64_t index(uint64_t id) const { return id & max_value(m_epochBits); }
    uint64_t key_id(uint64_t epochId, uint64_t senderPart) const
    {
        return (senderPart << m_epochBits) | index(epochId);
    }

    /// Refuses a context id that would lose bits, since two contexts would then share a key.
    uint64_t key_id(uint64_t epochId, uint64_t senderBits, uint64_t senderId, uint64_t contextId) const
    {
        if (senderBits > sender_part_bits() || contextId > max_value(sender_part_bits() - senderBits))
            throw invalid_parameter_error("Context ID overflow");
        return key_id(epochId, contextId == 0 ? senderId : (contextId << senderBits) | senderId);
    }

    /// The epoch in the slot of an epoch id or KID, or null.
    Epoch* find(uint64_t id)
    {
        const auto slot = m_slots.find(index(id));
        return slot == m_slots.end() ? nullptr : &slot->second;
    }

    /// As `find`, but an empty slot throws; the sender id is for the message.
    Epoch& get(uint64_t id, uint64_t senderId)
    {
        if (Epoch* epoch = find(id))
            return *epoch;
        throw invalid_parameter_error("Unknown epoch. epoch_index: " + std::to_string(index(id)) +
                                      ", sender_id:" + std::to_string(senderId));
    }

    /// Replaces whatever the epoch's slot holds.
    void put(Epoch epoch)
    {
        const uint64_t slot = index(epoch.epochId);
        m_slots.erase(slot);
        m_slots.emplace(slot, std::move(epoch));
    }

    void erase(uint64_t id) { m_slots.erase(index(id)); }

    void erase_before(uint64_t epochId)
    {
        std::erase_if(m_slots, [epochId](const auto& slot) { return slot.second.epochId < epochId; });
    }

    /// The occupied slots, by index.
    const std::map<uint64_t, Epoch>& slots() const { return m_slots; }

private:
    uint64_t m_epochBits;
    std::map<uint64_t, Epoch> m_slots;
};

/// The base key of one sender and context within an epoch.
inline SecretBytes sender_base_key(const Suite& suite, const SecretBytes& epochSecret, uint64_t senderPart)
{
    return hkdf_expand(suite, epochSecret.view(), to_big_endian(senderPart), suite.hash_size());
}

} // namespace sframe
