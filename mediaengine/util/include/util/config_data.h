#pragma once

#include "util/export.h"

#include <cstdint>
#include <string>

/// A value of the configuration store: a few bytes that it owns. An absent value has none; it is not valid, reads as
/// false and gives the integer default. Booleans and integers are made and copied without allocation.
class QRTP_API ConfigData {
public:
    ConfigData() = default;
    /// Copies the bytes; absent when `data` is null or `length` is 0.
    ConfigData(const void* data, uint32_t length);

    static ConfigData FromBool(bool value) { return {&value, sizeof(value)}; }
    static ConfigData FromInt(int32_t value) { return {&value, sizeof(value)}; }

    /// Copies `length` bytes; false, copying nothing, when a pointer is null or they do not fit.
    static bool SafeCopy(void* destination, uint32_t destinationSize, const void* source, uint32_t length);

    bool IsValid() const { return !m_bytes.empty(); }
    /// Whether any byte is set.
    bool ToBool() const;
    explicit operator bool() const { return ToBool(); }
    /// The value of an integer, 0 or 1 for a boolean, and else the default.
    int32_t ToIntOrDefault(int32_t defaultValue) const;
    /// False unless `size` is exactly the value's length.
    bool CopyBufferTo(void* destination, uint32_t size) const;

private:
    std::string m_bytes;
};
