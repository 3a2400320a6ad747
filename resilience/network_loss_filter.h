#pragma once

#include <cstdint>

namespace rova {

/// Smooths the loss ratio: slow to follow single readings, but it jumps to the reading once 40 in a row have lain on
/// one side of it. Not thread-safe.
class NetworkLossFilter {
public:
    /// Gives the new value.
    float Update(float loss);
    float Value() const { return m_value; }

private:
    float m_value = 0;
    int32_t m_runCount = 0; ///< Readings in a row above (positive) or below (negative) the value.
};

} // namespace rova
