#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rova {

/// The position in a buffer that the reader and the writer share. An access that does not fit fails, and so does
/// every one after it, so a whole header can be handled before Ok() is asked once.
template <typename Byte>
class CByteCursor {
public:
    explicit constexpr CByteCursor(std::span<Byte> bytes) : m_bytes(bytes) {}

    constexpr bool Ok() const { return m_ok; }
    constexpr size_t Position() const { return m_position; }
    constexpr size_t Remaining() const { return m_bytes.size() - m_position; }
    constexpr std::span<Byte> Rest() const { return m_bytes.subspan(m_position); }
    constexpr void Skip(size_t count) { Take(count); }

    /// Steps over the next `count` bytes and gives them; empty on failure.
    constexpr std::span<Byte> Take(size_t count)
    {
        if (!m_ok || count > Remaining()) {
            m_ok = false;
            return {};
        }
        m_position += count;
        return m_bytes.subspan(m_position - count, count);
    }

private:
    std::span<Byte> m_bytes;
    size_t m_position = 0;
    bool m_ok = true;
};

/// Bounds-checked big-endian reader. A failed read gives 0.
class CByteReader : public CByteCursor<const uint8_t> {
public:
    using CByteCursor::CByteCursor;

    constexpr uint8_t ReadU8() { return static_cast<uint8_t>(Read(1)); }
    constexpr uint16_t ReadU16() { return static_cast<uint16_t>(Read(2)); }
    constexpr uint32_t ReadU24() { return static_cast<uint32_t>(Read(3)); }
    constexpr uint32_t ReadU32() { return static_cast<uint32_t>(Read(4)); }
    constexpr uint64_t ReadU64() { return Read(8); }

private:
    constexpr uint64_t Read(size_t width)
    {
        uint64_t value = 0;
        for (const uint8_t byte : Take(width))
            value = value << 8 | byte;
        return value;
    }
};

/// Bounds-checked big-endian writer. A failed write changes nothing.
class CByteWriter : public CByteCursor<uint8_t> {
public:
    using CByteCursor::CByteCursor;

    constexpr void WriteU8(uint8_t value) { Write(value, 1); }
    constexpr void WriteU16(uint16_t value) { Write(value, 2); }
    /// Writes the low 24 bits.
    constexpr void WriteU24(uint32_t value) { Write(value, 3); }
    constexpr void WriteU32(uint32_t value) { Write(value, 4); }
    constexpr void WriteU64(uint64_t value) { Write(value, 8); }

    constexpr void WriteBytes(std::span<const uint8_t> bytes)
    {
        const std::span<uint8_t> target = Take(bytes.size());
        std::copy_n(bytes.begin(), target.size(), target.begin());
    }

    constexpr void WriteZeros(size_t count)
    {
        const std::span<uint8_t> target = Take(count);
        std::fill(target.begin(), target.end(), uint8_t{0});
    }

private:
    constexpr void Write(uint64_t value, size_t width)
    {
        for (uint8_t& byte : Take(width))
            byte = static_cast<uint8_t>(value >> 8 * --width);
    }
};

} // namespace rova
