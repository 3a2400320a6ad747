#pragma once

#include "util/export.h"
#include "util/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// Tells the layer where the library's configuration file is.
class QRTP_API IConfigPathProvider {
public:
    /// Empty for none.
    virtual std::string GetConfigPath() const = 0;
    virtual ~IConfigPathProvider() = default;
};

/// An INI-style file, read once when the object is made: "[section]" lines, "key = value" lines, and comments from
/// "#" or ";" to the end of the line. Names are case-sensitive; of two equal keys the later one holds. A missing file
/// or key, or a value that is not wholly a number in range, gives the caller's default.
class QRTP_API CCmConfigInitFile {
public:
    /// Reads the library's configuration file.
    CCmConfigInitFile();
    explicit CCmConfigInitFile(const std::string& path);

    /// Names the library's configuration file for objects made from now on. Empty, as at first, is none. Thread-safe.
    static void SetDefaultPath(std::string path);
    static void SetDefaultPath(const IConfigPathProvider& provider) { SetDefaultPath(provider.GetConfigPath()); }

    int32_t GetIntParam(std::string_view section, std::string_view key, int32_t defaultValue) const;
    /// Infinities and NaN count as unreadable.
    float GetFloatParam(std::string_view section, std::string_view key, float defaultValue) const;

private:
    template <class Number>
    std::optional<Number> Find(std::string_view section, std::string_view key) const;

    /// By section and key.
    std::map<std::pair<std::string, std::string>, std::string> m_values;
};

/// The process's integer debug switches, which a host sets. Thread-safe; a lookup neither allocates nor reads a file,
/// and takes no lock while nothing is set.
class QRTP_API CQmeDebugFileConfig {
public:
    static CQmeDebugFileConfig& instance();

    /// CM_ERROR_NOT_FOUND, leaving `value` alone, for a key that is not set.
    virtual CmResult GetValueInt(std::string_view key, int32_t& value) const = 0;
    virtual void SetValueInt(std::string_view key, int32_t value) = 0;
    virtual void RemoveValue(std::string_view key) = 0;

protected:
    virtual ~CQmeDebugFileConfig() = default;
};
