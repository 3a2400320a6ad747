/*
 * Keeps the log hooks in atomics and drops lines while no sink is set.
 */
#include "resilience/log.h"

namespace rova {
namespace {

std::atomic<LogSinkHook> g_logSinkHook{nullptr};

} // namespace

void SetLogHooks(LogLevelHook isEnabled, LogSinkHook sink)
{
    // Stored first, so a thread that acquires the new level hook also sees this sink.
    g_logSinkHook.store(sink, std::memory_order_release);
    detail::g_logLevelHook.store(isEnabled, std::memory_order_release);
}

void WriteLog(LogLevel level, const CLogStream& line)
{
    if (const LogSinkHook sink = g_logSinkHook.load(std::memory_order_acquire))
        sink(level, line);
}

} // namespace rova
