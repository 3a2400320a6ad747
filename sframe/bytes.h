#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

/// What the two versions of SFrame have in common.
namespace sframe {

using input_bytes = std::span<const uint8_t>;
using output_bytes = std::span<uint8_t>;

constexpr size_t kBitsPerByte = 8;
constexpr uint64_t kWordBits = 64;

/// Key material. Its size never changes, so no stale copy is left behind, and it is wiped on release.
class SecretBytes {
public:
    explicit SecretBytes(size_t size);
    /// Copies the pieces, one after the other.
    explicit SecretBytes(std::initializer_list<input_bytes> pieces);
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) = delete;
    ~SecretBytes();

    input_bytes view() const { return m_bytes; }
    output_bytes buffer() { return m_bytes; }
    bool equals(input_bytes other) const;

private:
    std::vector<uint8_t> m_bytes;
};

/// Compares in a time that depends on the lengths only.
bool constant_time_equal(input_bytes a, input_bytes b);

inline input_bytes as_bytes(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// The fewest bytes that hold the value; 1 for zero.
constexpr size_t byte_count(uint64_t value)
{
    const auto bits = static_cast<size_t>(std::bit_width(value));
    return std::max<size_t>(1, (bits + kBitsPerByte - 1) / kBitsPerByte);
}

/// The largest value of a field of that many bits.
constexpr uint64_t max_value(uint64_t bits)
{
    return bits >= kWordBits ? UINT64_MAX : (uint64_t{1} << bits) - 1;
}

/// Fills the whole of `out` with the value's low bytes.
constexpr void write_big_endian(uint64_t value, output_bytes out)
{
    for (size_t i = out.size(); i > 0; --i, value >>= kBitsPerByte)
        out[i - 1] = static_cast<uint8_t>(value);
}

template <typename T>
constexpr std::array<uint8_t, sizeof(T)> to_big_endian(T value)
{
    std::array<uint8_t, sizeof(T)> bytes{};
    write_big_endian(value, bytes);
    return bytes;
}

constexpr uint64_t read_big_endian(input_bytes bytes)
{
    uint64_t value = 0;
    for (const uint8_t byte : bytes)
        value = (value << kBitsPerByte) | byte;
    return value;
}

} // namespace sframe
