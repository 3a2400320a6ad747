#pragma once

#include "video/av1_rtp_stream_reader.h"
#include "video/av1_rtp_stream_writer.h"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace qrtp::test {

/// Storage for a state and its data area, aligned as a data block is.
class Av1Block {
public:
    explicit Av1Block(uint64_t size = kAv1RtpBlockSize) : m_words((size + 7) / 8), m_size(size) {}

    void* Get() { return m_words.data(); }
    uint64_t Size() const { return m_size; }

private:
    std::vector<uint64_t> m_words;
    uint64_t m_size;
};

/// Bits written most significant first, as (value, width) pairs; the last byte is filled with zero bits.
class BitWriter {
public:
    BitWriter& Put(uint32_t value, uint32_t width)
    {
        for (uint32_t bit = width; bit-- > 0;) {
            if (m_bits % 8 == 0)
                m_bytes.push_back(0);
            if (bit < 32 && ((value >> bit) & 1U))
                m_bytes.back() |= static_cast<uint8_t>(0x80U >> (m_bits % 8));
            ++m_bits;
        }
        return *this;
    }
    BitWriter& Put(std::initializer_list<std::pair<uint32_t, uint32_t>> fields)
    {
        for (const auto& [value, width] : fields)
            Put(value, width);
        return *this;
    }
    BitWriter& Zeros(uint32_t count) { return Put(0, count); }

    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_bits = 0;
};

} // namespace qrtp::test
