#pragma once

#include <concepts>
#include <limits>

namespace rova {

/// Truncates toward zero like a cast, but is defined for every input: a value out of range gives the nearest limit,
/// and NaN gives 0.
template <std::integral To, std::floating_point From>
constexpr To SaturateTo(From value)
{
    constexpr To kLowest = std::numeric_limits<To>::min();
    constexpr To kHighest = std::numeric_limits<To>::max();
    if (value >= static_cast<From>(kHighest))
        return kHighest;
    if (value > static_cast<From>(kLowest))
        return static_cast<To>(value);
    return value <= static_cast<From>(kLowest) ? kLowest : To{0};
}

} // namespace rova
