#pragma once

#include <cstdint>
#include <vector>

namespace qqos {

/// The bytes that a settable option last received, none before: QoSSetOption keeps options that change nothing in
/// this layer, and this reads them back for the tests. Not exported.
std::vector<uint8_t> QoSGetKeptOption(uint32_t option);

} // namespace qqos
