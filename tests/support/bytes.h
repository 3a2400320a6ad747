#pragma once

#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qrtp::test {

using Bytes = std::vector<uint8_t>;

/// Two hexadecimal digits for each byte; spaces between bytes are skipped.
inline Bytes FromHex(std::string_view hex)
{
    Bytes bytes;
    for (size_t i = hex.find_first_not_of(' '); i < hex.size(); i = hex.find_first_not_of(' ', i + 2))
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

/// Lower case, without spaces.
inline std::string ToHex(std::span<const uint8_t> bytes)
{
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

inline Bytes ToBytes(std::span<const uint8_t> bytes)
{
    return {bytes.begin(), bytes.end()};
}

inline Bytes TextBytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

/// `first`, `first + 1` and so on, modulo 256.
inline Bytes CountingBytes(size_t size, uint8_t first = 0)
{
    Bytes bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

} // namespace qrtp::test
