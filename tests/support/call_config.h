#pragma once

#include "config/config_store.h"

namespace qrtp::test {

/// Sets toggles and keyed values of one call, and takes them out of the process-wide store when it goes.
class CCallConfig {
public:
    explicit CCallConfig(uint32_t callId) : m_callId(callId) {}
    CCallConfig(const CCallConfig&) = delete;
    CCallConfig& operator=(const CCallConfig&) = delete;
    ~CCallConfig() { qmeStore::RemoveCall(m_callId); }

    uint32_t CallId() const { return m_callId; }

    /// Each takes a bool or an int.
    template <class Value>
    void Set(qmeStore::QmeFeatureToggleID toggle, Value value) const
    {
        qmeStore::SetFeatureToggle(m_callId, toggle, ToData(value));
    }
    template <class Value>
    void Set(std::string_view key, qmeStore::QmeConfigGroup group, Value value) const
    {
        qmeStore::SetQmeConfig(m_callId, key, group, ToData(value));
    }

private:
    static ConfigData ToData(bool value) { return ConfigData::FromBool(value); }
    static ConfigData ToData(int32_t value) { return ConfigData::FromInt(value); }

    uint32_t m_callId;
};

} // namespace qrtp::test
