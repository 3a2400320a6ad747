#include "config/config_store.h"

#include "config/config_helper.h"

#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace qmeStore {
namespace {

enum class Kind { Toggle, Keyed };

/// Call id, kind, toggle or group number, and key. Lookups use the form with a view, which needs no allocation.
template <class Text>
using Address = std::tuple<uint32_t, Kind, uint32_t, Text>;
using AddressView = Address<std::string_view>;

/// Orders owned addresses and views alike, comparing keys as views.
struct AddressLess {
    using is_transparent = void;

    template <class A, class B>
    bool operator()(const A& a, const B& b) const
    {
        return AsView(a) < AsView(b);
    }

    template <class Text>
    static AddressView AsView(const Address<Text>& address)
    {
        return {std::get<0>(address), std::get<1>(address), std::get<2>(address), std::get<3>(address)};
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
        static auto& store = *new CStore;
        return store;
    }

    ConfigData Get(const AddressView& address) const
    {
        const std::scoped_lock lock(m_mutex);
        const auto entry = m_values.find(address);
        return entry != m_values.end() ? entry->second : ConfigData();
    }

    void Set(const AddressView& address, ConfigData value)
    {
        if (std::get<0>(address) == kNoCallId)
            return;
        Address<std::string> owned(address);
        const std::scoped_lock lock(m_mutex);
        if (value.IsValid())
            m_values.insert_or_assign(std::move(owned), std::move(value));
        else
            m_values.erase(owned);
    }

    void RemoveCall(uint32_t callId)
    {
        const std::scoped_lock lock(m_mutex);
        std::erase_if(m_values, [callId](const auto& entry) { return std::get<0>(entry.first) == callId; });
    }

private:
    mutable std::mutex m_mutex;
    std::map<Address<std::string>, ConfigData, AddressLess> m_values;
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
    return CStore::Instance().Get(AddressOf(GetCallId(), toggle));
}

ConfigData QmeConfigHelper::GetQmeConfig(std::string_view key, QmeConfigGroup group) const
{
    return CStore::Instance().Get(AddressOf(GetCallId(), key, group));
}

} // namespace qmeStore
