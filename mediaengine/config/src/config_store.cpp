/*
 * Keeps all configuration values in one process-wide map, ordered by call id, kind, number and
 * key. The free functions write to it and QmeConfigHelper reads from it, both by way of an
 * AddressOf overload that builds the address. One mutex guards the map, and an atomic flag beside
 * it lets reads of an empty store return without locking.
 */
#include "config/config_store.h"

#include "config/config_helper.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace qmeStore {
namespace {

// Keeps toggle numbers and group numbers apart, so that equal numbers cannot collide.
enum class Kind { Toggle, Keyed };

/// Call id, kind, toggle or group number, and key.
using AddressView = std::tuple<uint32_t, Kind, uint32_t, std::string_view>;

/// The stored form of an address, which owns its key.
struct Address {
    explicit Address(const AddressView& view)
        : callId(std::get<0>(view)), kind(std::get<1>(view)), number(std::get<2>(view)), key(std::get<3>(view))
    {}

    // The view's key points into this address, so it must not outlive it.
    AddressView View() const { return {callId, kind, number, key}; }

    uint32_t callId;
    Kind kind;
    uint32_t number;
    std::string key;
};

/// Orders stored addresses and views alike, so that a lookup needs no allocation.
struct AddressOrder {
    using is_transparent = void;

    static AddressView ViewOf(const Address& address) { return address.View(); }
    static const AddressView& ViewOf(const AddressView& view) { return view; }

    template <class A, class B>
    bool operator()(const A& a, const B& b) const
    {
        // Tuples compare from the left: for one call, toggle 310 sorts before group 6, because
        // Kind decides before the number does.
        return ViewOf(a) < ViewOf(b);
    }
};

AddressView AddressOf(uint32_t callId, QmeFeatureToggleID toggle)
{
    return {callId, Kind::Toggle, static_cast<uint32_t>(toggle), {}};
}

AddressView AddressOf(uint32_t callId, std::string_view key, QmeConfigGroup group)
{
    return {callId, Kind::Keyed, static_cast<uint32_t>(group), key};
}

class CStore {
public:
    static CStore& Instance()
    {
        // Never deleted, so threads and static destructors that still run at exit can use the
        // store.
        static auto& store = *new CStore;
        return store;
    }

    ConfigData Get(const AddressView& address) const
    {
        // Some values are looked up for every feedback message, and are mostly absent.
        if (m_isEmpty.load(std::memory_order_acquire))
            return {};
        const std::scoped_lock lock(m_mutex);
        const auto entry = m_values.find(address);
        // The value is copied out while the lock is held, so a later Set or RemoveCall cannot pull
        // it from under the caller.
        return entry != m_values.end() ? entry->second : ConfigData();
    }

    void Set(const AddressView& address, ConfigData value)
    {
        if (std::get<0>(address) == kNoCallId)
            return;
        const std::scoped_lock lock(m_mutex);
        if (value.IsValid())
            m_values.insert_or_assign(Address(address), std::move(value));
        else if (const auto entry = m_values.find(address); entry != m_values.end())
            m_values.erase(entry);
        // Updated under the lock after every change. If it stayed true after an insert, Get would
        // go on reporting the value as absent.
        m_isEmpty = m_values.empty();
    }

    void RemoveCall(uint32_t callId)
    {
        const std::scoped_lock lock(m_mutex);
        // Visits the entries of every call, not just this one's, with the lock held.
        std::erase_if(m_values, [callId](const auto& entry) { return entry.first.callId == callId; });
        m_isEmpty = m_values.empty();
    }

private:
    mutable std::mutex m_mutex;
    std::map<Address, ConfigData, AddressOrder> m_values;
    std::atomic<bool> m_isEmpty{true};
};

} // namespace

void SetFeatureToggle(uint32_t callId, QmeFeatureToggleID toggle, ConfigData value)
{
    CStore::Instance().Set(AddressOf(callId, toggle), std::move(value));
}

void SetQmeConfig(uint32_t callId, std::string_view key, QmeConfigGroup group, ConfigData value)
{
    CStore::Instance().Set(AddressOf(callId, key, group), std::move(value));
}

void RemoveCall(uint32_t callId)
{
    CStore::Instance().RemoveCall(callId);
}

ConfigData QmeConfigHelper::GetFeatureToggle(QmeFeatureToggleID toggle) const
{
    // The call id is loaded at each lookup, so SetCallId takes effect from the next one.
    return CStore::Instance().Get(AddressOf(GetCallId(), toggle));
}

ConfigData QmeConfigHelper::GetQmeConfig(std::string_view key, QmeConfigGroup group) const
{
    return CStore::Instance().Get(AddressOf(GetCallId(), key, group));
}

} // namespace qmeStore
