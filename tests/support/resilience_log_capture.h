/*
 * Routes the process-wide log hooks into a list that a test can search. The hooks capture nothing
 * and find the living object through a static pointer, so a second capture would take over the
 * first one's lines. Logging threads append under the same mutex that readers hold while they copy
 * or count.
 */
#pragma once

#include "resilience/log.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qrtp::test {

/// Collects the resilience component's log lines from `lowest` up while it lives. One at a time.
class CResilienceLogCapture {
public:
    struct Line {
        rova::LogLevel level;
        std::string text;
    };

    explicit CResilienceLogCapture(rova::LogLevel lowest = rova::LogLevel::Debug) : m_lowest(lowest)
    {
        // Must come before the hooks are installed, because a line logged right after that already
        // dereferences it.
        s_current = this;
        rova::SetLogHooks([](rova::LogLevel level) { return level >= s_current->m_lowest; },
                          [](rova::LogLevel level, const rova::CLogStream& line) {
                              const std::lock_guard lock(s_current->m_mutex);
                              s_current->m_lines.push_back({level, line.Text()});
                          });
    }
    ~CResilienceLogCapture() { rova::SetLogHooks(nullptr, nullptr); }

    std::vector<Line> Lines() const
    {
        const std::lock_guard lock(m_mutex);
        return m_lines;
    }

    /// How many lines contain `text`.
    size_t Count(std::string_view text) const
    {
        const std::lock_guard lock(m_mutex);
        // An empty `text` matches each line, so Count then gives the total.
        return std::count_if(m_lines.begin(), m_lines.end(),
                             [&](const Line& line) { return line.text.find(text) != std::string::npos; });
    }
    bool Contains(std::string_view text) const { return Count(text) != 0; }

private:
    static inline CResilienceLogCapture* s_current = nullptr;

    const rova::LogLevel m_lowest;
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

} // namespace qrtp::test
