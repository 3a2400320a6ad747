#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

namespace rova {

enum class LogLevel : int32_t { Debug = 0, Detail = 1, Info = 2, Warning = 3, Error = 4 };

/// The text of one log line. Like an ostream, except that 8-bit integers print as numbers.
class CLogStream {
public:
    template <typename T>
    CLogStream& operator<<(const T& value)
    {
        m_text << value;
        return *this;
    }
    CLogStream& operator<<(uint8_t value) { return *this << unsigned{value}; }
    CLogStream& operator<<(int8_t value) { return *this << int{value}; }

    std::string Text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
};

using LogLevelHook = bool (*)(LogLevel level);
using LogSinkHook = void (*)(LogLevel level, const CLogStream& line);

/// Routes the component's log: `isEnabled` is asked before a line is built, and `sink` gets the finished line. Both
/// are called on whichever thread logs. Until they are set, or with null, nothing is logged. Thread-safe.
void SetLogHooks(LogLevelHook isEnabled, LogSinkHook sink);

namespace detail {
inline std::atomic<LogLevelHook> g_logLevelHook{nullptr};
}

inline bool IsLogEnabled(LogLevel level)
{
    const LogLevelHook isEnabled = detail::g_logLevelHook.load(std::memory_order_acquire);
    return isEnabled != nullptr && isEnabled(level);
}

void WriteLog(LogLevel level, const CLogStream& line);

/// The library trace level of a component level: Debug is the library's most detailed level 4, Error its 0.
constexpr int32_t ToLibraryTraceLevel(LogLevel level)
{
    return static_cast<int32_t>(LogLevel::Error) - static_cast<int32_t>(level);
}

/// Base of the classes whose log lines begin with a text that their owner chooses. A class that contains others
/// overrides SetLogPrefix to pass it on.
class CLogPrefix {
public:
    virtual ~CLogPrefix() = default;
    virtual void SetLogPrefix(const std::string& prefix) { m_logPrefix = prefix; }
    const std::string& GetLogPrefix() const { return m_logPrefix; }

protected:
    std::string m_logPrefix;
};

} // namespace rova

/// A bare line. `level` is Debug, Detail, Info, Warning or Error; `text` is a << chain, evaluated only when written.
#define ROVA_LOG(level, text)                                                                                          \
    do {                                                                                                               \
        if (::rova::IsLogEnabled(::rova::LogLevel::level)) [[unlikely]] {                                              \
            ::rova::CLogStream rovaLogLine;                                                                            \
            rovaLogLine << text; /* NOLINT(bugprone-macro-parentheses) */                                              \
            ::rova::WriteLog(::rova::LogLevel::level, rovaLogLine);                                                    \
        }                                                                                                              \
    } while (false)

/// A line of a member function: the prefix, the tag, the text and the object's address.
#define ROVA_LOG_THIS(level, prefix, tag, text)                                                                        \
    ROVA_LOG(level, (prefix) << (tag) << text << " this=" << static_cast<const void*>(this))

/// The same for an object that has an `m_logPrefix`, with the tag of its family.
#define RTX_LOG(level, text) ROVA_LOG_THIS(level, m_logPrefix, " [rtx] ", text)
#define RSFEC_LOG(level, text) ROVA_LOG_THIS(level, m_logPrefix, " [rsfec] ", text)
#define ALLOCATOR_LOG(level, text) ROVA_LOG_THIS(level, m_logPrefix, " [FreshAPI] ", text)

/// Logs a broken invariant and goes on.
#define ROVA_ASSERT(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]]                                                                                 \
            ROVA_LOG(Error, "Assert failed: " #condition);                                                             \
    } while (false)
