#pragma once

#include "util/export.h"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

/// Writes a number in lower-case hexadecimal, without a prefix: `text << "0x" << CCmHex{flags}`.
struct CCmHex {
    uint64_t value;
};

/// Appends texts and numbers to the caller's buffer and cuts what does not fit. It writes no terminator.
/// Only `char` is a character: 8-bit integers, enumerators and bools (0 or 1) are written as decimal numbers.
class QRTP_API CCmTextFormator {
public:
    CCmTextFormator(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {}

    CCmTextFormator& operator<<(std::string_view text);
    /// Null is written as "(null)".
    CCmTextFormator& operator<<(const char* text);
    CCmTextFormator& operator<<(char character);
    /// Six significant digits.
    CCmTextFormator& operator<<(double value);
    /// "0x" and the address in hexadecimal.
    CCmTextFormator& operator<<(const void* address);
    CCmTextFormator& operator<<(CCmHex number);

    template <std::integral T>
    CCmTextFormator& operator<<(T value)
    {
        if constexpr (std::is_signed_v<T>)
            return AppendSigned(value);
        else
            return AppendUnsigned(value);
    }

    template <class T>
    requires std::is_enum_v<T> CCmTextFormator& operator<<(T value)
    {
        return *this << static_cast<std::underlying_type_t<T>>(value);
    }

    template <class T>
    CCmTextFormator& operator<<(const std::atomic<T>& value)
    {
        return *this << value.load(std::memory_order_relaxed);
    }

    /// The length of the text so far.
    uint32_t tell() const { return static_cast<uint32_t>(m_length); }
    std::string_view Text() const { return {m_buffer, m_length}; }

private:
    CCmTextFormator& AppendSigned(int64_t value);
    CCmTextFormator& AppendUnsigned(uint64_t value);

    char* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};
