#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

/// Reads big-endian fields from bytes that it only looks at. A read past the end gives 0 (or no bytes) and fails the
/// reader for good, so a decoder reads a whole structure and asks IsGood once.
class CCmByteReader {
public:
    constexpr explicit CCmByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    /// Starts `offset` bytes in.
    constexpr CCmByteReader(std::span<const uint8_t> bytes, size_t offset) : m_bytes(bytes) { Skip(offset); }

    constexpr uint8_t ReadU8() { return ReadField<uint8_t, 1>(); }
    constexpr uint16_t ReadU16() { return ReadField<uint16_t, 2>(); }
    constexpr uint32_t ReadU24() { return ReadField<uint32_t, 3>(); }
    constexpr uint32_t ReadU32() { return ReadField<uint32_t, 4>(); }
    constexpr uint64_t ReadU64() { return ReadField<uint64_t, 8>(); }

    /// A view of the next `count` bytes.
    constexpr std::span<const uint8_t> ReadBytes(size_t count)
    {
        if (!m_good || count > m_bytes.size() - m_position) {
            m_good = false;
            return {};
        }
        m_position += count;
        return m_bytes.subspan(m_position - count, count);
    }
    constexpr void Skip(size_t count) { ReadBytes(count); }

    constexpr bool IsGood() const { return m_good; }
    constexpr size_t Position() const { return m_position; }
    /// 0 after a failure, so a loop on it ends.
    constexpr size_t Remaining() const { return m_good ? m_bytes.size() - m_position : 0; }
    /// The unread bytes, without consuming them.
    constexpr std::span<const uint8_t> Rest() const { return m_bytes.subspan(m_position, Remaining()); }

private:
    template <std::unsigned_integral T, size_t Width>
    constexpr T ReadField()
    {
        const auto field = ReadBytes(Width);
        if (!m_good)
            return 0;
        T value = 0;
#pragma GCC unroll 8
        for (size_t i = 0; i < Width; ++i)
            value = static_cast<T>(value << 8U | field[i]);
        return value;
    }

    std::span<const uint8_t> m_bytes;
    size_t m_position = 0;
    bool m_good = true;
};

/// Writes big-endian fields into the caller's bytes. A field that does not fit is not written and fails the writer
/// for good.
class CCmByteWriter {
public:
    constexpr explicit CCmByteWriter(std::span<uint8_t> bytes) : m_bytes(bytes) {}
    /// Starts `offset` bytes in.
    constexpr CCmByteWriter(std::span<uint8_t> bytes, size_t offset) : m_bytes(bytes) { Skip(offset); }

    constexpr void WriteU8(uint8_t value) { WriteField<1>(value); }
    constexpr void WriteU16(uint16_t value) { WriteField<2>(value); }
    /// The low 24 bits.
    constexpr void WriteU24(uint32_t value) { WriteField<3>(value); }
    constexpr void WriteU32(uint32_t value) { WriteField<4>(value); }
    constexpr void WriteU64(uint64_t value) { WriteField<8>(value); }

    constexpr void WriteBytes(std::span<const uint8_t> bytes)
    {
        const auto field = Reserve(bytes.size());
        std::copy_n(bytes.begin(), field.size(), field.begin());
    }
    constexpr void Fill(size_t count, uint8_t value = 0)
    {
        const auto field = Reserve(count);
        std::fill(field.begin(), field.end(), value);
    }

    /// Steps over the next `count` bytes and gives them for the caller to fill; none when they do not fit.
    constexpr std::span<uint8_t> Reserve(size_t count)
    {
        if (!m_good || count > m_bytes.size() - m_position) {
            m_good = false;
            return {};
        }
        m_position += count;
        return m_bytes.subspan(m_position - count, count);
    }
    constexpr void Skip(size_t count) { Reserve(count); }

    constexpr bool IsGood() const { return m_good; }
    constexpr size_t Position() const { return m_position; }
    constexpr size_t Remaining() const { return m_good ? m_bytes.size() - m_position : 0; }
    /// Everything before the position.
    constexpr std::span<uint8_t> Written() const { return m_bytes.first(m_position); }

private:
    template <size_t Width>
    constexpr void WriteField(uint64_t value)
    {
        const auto field = Reserve(Width);
        if (!m_good)
            return;
#pragma GCC unroll 8
        for (size_t i = 0; i < Width; ++i)
            field[i] = static_cast<uint8_t>(value >> (8 * (Width - 1 - i)));
    }

    std::span<uint8_t> m_bytes;
    size_t m_position = 0;
    bool m_good = true;
};
