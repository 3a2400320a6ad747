#pragma once

#include "sframe/bytes.h"
#include "sframe/errors.h"

namespace sframe {

/// A frame's key id (KID) and counter (CTR), with the bytes that carry them: a configuration byte, the KID bytes and
/// the CTR bytes. The versions differ in the configuration byte.
class FrameHeader {
public:
    static constexpr size_t kMaxSize = 1 + 2 * sizeof(uint64_t);

    uint64_t key_id() const { return m_keyId; }
    uint64_t counter() const { return m_counter; }
    size_t size() const { return m_size; }
    /// Exactly as sent or received, since the tag covers them.
    input_bytes encoded() const { return input_bytes(m_bytes).first(m_size); }

protected:
    /// A value and the number of bytes that it takes after the configuration byte: 0 when it stands inside that byte.
    struct Field {
        uint64_t value;
        size_t size;
    };

    /// The largest value that fits into the configuration byte.
    static constexpr uint8_t kMaxInlineValue = 7;

    FrameHeader(uint8_t config, Field keyId, Field counter)
        : m_keyId(keyId.value), m_counter(counter.value), m_size(1 + keyId.size + counter.size)
    {
        m_bytes[0] = config;
        write_big_endian(keyId.value, output_bytes(m_bytes).subspan(1, keyId.size));
        write_big_endian(counter.value, output_bytes(m_bytes).subspan(1 + keyId.size, counter.size));
    }

    static constexpr const char* kHeaderMissing = "Ciphertext too small to decode header";
    static constexpr const char* kKeyIdMissing = "Ciphertext too small to decode KID";
    static constexpr const char* kCounterMissing = "Ciphertext too small to decode CTR";

    /// Takes a field of `size` bytes off the front of `rest`.
    static Field read_field(input_bytes& rest, size_t size, const char* errorWhenMissing)
    {
        if (rest.size() < size)
            throw buffer_too_small_error(errorWhenMissing);
        const Field field{read_big_endian(rest.first(size)), size};
        rest = rest.subspan(size);
        return field;
    }

private:
    uint64_t m_keyId;
    uint64_t m_counter;
    size_t m_size;
    std::array<uint8_t, kMaxSize> m_bytes{};
};

} // namespace sframe
