#pragma once

#include "config/config_keys.h"
#include "util/config_data.h"
#include "util/export.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qmeStore {

/// Reads the configuration of one call from the store (config/config_store.h), afresh at every call. Thread-safe; a
/// lookup allocates nothing. What the store lacks comes as a ConfigData that is not valid.
class QRTP_API QmeConfigHelper {
public:
    explicit QmeConfigHelper(uint32_t callId = kNoCallId) : m_callId(callId) {}

    void SetCallId(uint32_t callId) { m_callId.store(callId, std::memory_order_relaxed); }
    uint32_t GetCallId() const { return m_callId.load(std::memory_order_relaxed); }

    bool HaveFeatureToggle(QmeFeatureToggleID toggle) const { return GetFeatureToggle(toggle).IsValid(); }
    ConfigData GetFeatureToggle(QmeFeatureToggleID toggle) const;
    ConfigData GetQmeConfig(std::string_view key, QmeConfigGroup group) const;

private:
    std::atomic<uint32_t> m_callId;
};

} // namespace qmeStore
