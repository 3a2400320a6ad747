/*
 * Holds a setting as raw bytes and turns them into a bool, an int or a caller's buffer. Null input
 * leaves it empty, which reads as false or as the default.
 */
#include "util/config_data.h"

#include <cstring>

ConfigData::ConfigData(const void* data, uint32_t length) : m_bytes(length, '\0')
{
    if (!SafeCopy(m_bytes.data(), length, data, length))
        m_bytes.clear();
}

bool ConfigData::SafeCopy(void* destination, uint32_t destinationSize, const void* source, uint32_t length)
{
    if (destination == nullptr || source == nullptr || length > destinationSize)
        return false;
    std::memcpy(destination, source, length);
    return true;
}

bool ConfigData::ToBool() const
{
    return m_bytes.find_first_not_of('\0') != std::string::npos;
}

int32_t ConfigData::ToIntOrDefault(int32_t defaultValue) const
{
    // A single byte is taken as a bool, so a byte of 7 gives 1. Four bytes are copied in the
    // machine's own order, and other sizes give the default.
    if (m_bytes.size() == sizeof(bool))
        return ToBool() ? 1 : 0;
    int32_t value = 0;
    return CopyBufferTo(&value, sizeof(value)) ? value : defaultValue;
}

// The size must match exactly; a shorter or longer destination is left untouched.
bool ConfigData::CopyBufferTo(void* destination, uint32_t size) const
{
    return size == m_bytes.size() && SafeCopy(destination, size, m_bytes.data(), size);
}
