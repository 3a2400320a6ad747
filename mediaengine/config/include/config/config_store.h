#pragma once

#include "config/config_keys.h"
#include "util/config_data.h"
#include "util/export.h"

#include <cstdint>
#include <string_view>

/// The host's side of the configuration store, which holds values by call id, in memory, and starts empty. Any thread
/// may set while others read. Most values are read when a session is made or configured, so set them before that.
namespace qmeStore {

/// An absent `value` removes the entry. Under kNoCallId nothing is stored.
QRTP_API void SetFeatureToggle(uint32_t callId, QmeFeatureToggleID toggle, ConfigData value);
QRTP_API void SetQmeConfig(uint32_t callId, std::string_view key, QmeConfigGroup group, ConfigData value);

/// Forgets everything of a call that has ended.
QRTP_API void RemoveCall(uint32_t callId);

} // namespace qmeStore
