/*
 * Offers settings from two sources: an INI-style file, parsed once when the object is built, and a
 * process-wide table of integers that can change at run time. File values stay text until a getter
 * asks for a number, and a missing or malformed one yields the caller's default. The default path
 * and the table each have their own mutex.
 */
#include "util/config_file.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>

namespace {

struct DefaultPath {
    std::mutex mutex;
    std::string path;
};

// The object is never deleted, so it can still be used while other static objects are being
// destroyed.
DefaultPath& SharedDefaultPath()
{
    static auto& shared = *new DefaultPath;
    return shared;
}

// Returns a copy made under the lock, so a later SetDefaultPath cannot change it in the reader's
// hands.
std::string GetDefaultPath()
{
    const std::scoped_lock lock(SharedDefaultPath().mutex);
    return SharedDefaultPath().path;
}

// For " a b\r" the first kept index is 1 and the last is 3, which gives "a b". Removing '\r' lets
// files with Windows line ends work.
std::string_view Trim(std::string_view text)
{
    constexpr std::string_view kBlanks = " \t\r";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

class CDebugConfig final : public CQmeDebugFileConfig {
public:
    CmResult GetValueInt(std::string_view key, int32_t& value) const override
    {
        // Spares the lock while the table is empty. A value being set at this moment may be
        // missed; the map itself is read only under the mutex.
        if (m_isEmpty.load(std::memory_order_relaxed))
            return CM_ERROR_NOT_FOUND;
        const std::scoped_lock lock(m_mutex);
        const auto entry = m_values.find(key);
        if (entry == m_values.end())
            return CM_ERROR_NOT_FOUND;
        value = entry->second;
        return CM_OK;
    }

    void SetValueInt(std::string_view key, int32_t value) override
    {
        const std::scoped_lock lock(m_mutex);
        m_values.insert_or_assign(std::string(key), value);
        m_isEmpty = false;
    }

    void RemoveValue(std::string_view key) override
    {
        const std::scoped_lock lock(m_mutex);
        m_values.erase(std::string(key));
        // Changed under the same lock as the map, so the flag cannot end up disagreeing with it.
        m_isEmpty = m_values.empty();
    }

private:
    mutable std::mutex m_mutex;
    // std::less<> lets GetValueInt search by string_view without building a string.
    std::map<std::string, int32_t, std::less<>> m_values;
    std::atomic<bool> m_isEmpty{true};
};

} // namespace

CCmConfigInitFile::CCmConfigInitFile() : CCmConfigInitFile(GetDefaultPath()) {}

// A file that cannot be opened gives no values. Keys above the first header belong to the section
// "", and the last of several equal keys wins. Only the first '=' splits a line: "a = b=c" sets
// "a" to "b=c".
CCmConfigInitFile::CCmConfigInitFile(const std::string& path)
{
    std::ifstream file(path);
    std::string section;
    for (std::string rawLine; std::getline(file, rawLine);) {
        // Cuts at the first '#' or ';' wherever it stands, so a value cannot contain either.
        const std::string_view line = Trim(std::string_view(rawLine).substr(0, rawLine.find_first_of("#;")));
        if (line.starts_with('[') && line.ends_with(']'))
            section = Trim(line.substr(1, line.size() - 2));
        else if (const size_t equals = line.find('='); equals != std::string_view::npos)
            m_values[{section, std::string(Trim(line.substr(0, equals)))}] = Trim(line.substr(equals + 1));
    }
}

void CCmConfigInitFile::SetDefaultPath(std::string path)
{
    const std::scoped_lock lock(SharedDefaultPath().mutex);
    SharedDefaultPath().path = std::move(path);
}

// The whole text must be one number in range: "12" is found, while "12ms" and "+5" are not.
template <class Number>
std::optional<Number> CCmConfigInitFile::Find(std::string_view section, std::string_view key) const
{
    const auto entry = m_values.find({std::string(section), std::string(key)});
    if (entry == m_values.end())
        return std::nullopt;
    const char* end = entry->second.data() + entry->second.size();
    Number number{};
    const std::from_chars_result parsed = std::from_chars(entry->second.data(), end, number);
    return parsed.ec == std::errc() && parsed.ptr == end ? std::optional(number) : std::nullopt;
}

int32_t CCmConfigInitFile::GetIntParam(std::string_view section, std::string_view key, int32_t defaultValue) const
{
    return Find<int32_t>(section, key).value_or(defaultValue);
}

float CCmConfigInitFile::GetFloatParam(std::string_view section, std::string_view key, float defaultValue) const
{
    const std::optional<float> value = Find<float>(section, key);
    // from_chars also accepts "inf" and "nan", which are turned away here.
    return value && std::isfinite(*value) ? *value : defaultValue;
}

CQmeDebugFileConfig& CQmeDebugFileConfig::instance()
{
    static auto& config = *new CDebugConfig;
    return config;
}
