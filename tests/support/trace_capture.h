#pragma once

#include "util/trace.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qrtp::test {

struct TraceLine {
    int32_t level = 0;
    std::string module;
    std::string text;
};

/// Sets the trace mask and collects the lines of every thread while it lives. One at a time.
class CTraceCapture {
public:
    explicit CTraceCapture(int32_t mask = kTraceVerbose)
    {
        Clear();
        set_external_trace_mask(mask);
        set_util_external_trace_sink(&Collect);
    }
    CTraceCapture(const CTraceCapture&) = delete;
    CTraceCapture& operator=(const CTraceCapture&) = delete;
    ~CTraceCapture()
    {
        set_util_external_trace_sink(nullptr);
        set_external_trace_mask(m_formerMask);
    }

    /// The lines whose text holds `part`; all of them by default.
    std::vector<TraceLine> Lines(std::string_view part = {}) const
    {
        const std::scoped_lock lock(Shared().mutex);
        std::vector<TraceLine> found;
        std::copy_if(Shared().lines.begin(), Shared().lines.end(), std::back_inserter(found),
                     [part](const TraceLine& line) { return line.text.find(part) != std::string::npos; });
        return found;
    }

    /// The texts of those lines.
    std::vector<std::string> Texts(std::string_view part = {}) const
    {
        std::vector<std::string> texts;
        for (const TraceLine& line : Lines(part))
            texts.push_back(line.text);
        return texts;
    }

    size_t Count(std::string_view part = {}) const { return Lines(part).size(); }
    bool Contains(std::string_view part) const { return Count(part) != 0; }
    bool Contains(int32_t level, std::string_view part) const
    {
        const auto lines = Lines(part);
        return std::any_of(lines.begin(), lines.end(), [level](const TraceLine& line) { return line.level == level; });
    }

    void Clear()
    {
        const std::scoped_lock lock(Shared().mutex);
        Shared().lines.clear();
    }

private:
    /// Outlives every capture, as a worker thread may still be inside the sink when one ends.
    struct Store {
        std::mutex mutex;
        std::vector<TraceLine> lines;
    };

    static Store& Shared()
    {
        static auto& store = *new Store;
        return store;
    }

    static void Collect(uint32_t level, const char* text, uint32_t length)
    {
        constexpr std::string_view kModuleEnd = "] ";
        const std::string_view line(text, length);
        const size_t moduleEnd = line.find(kModuleEnd);
        const std::scoped_lock lock(Shared().mutex);
        Shared().lines.push_back({static_cast<int32_t>(level), std::string(line.substr(1, moduleEnd - 1)),
                                  std::string(line.substr(moduleEnd + kModuleEnd.size()))});
    }

    int32_t m_formerMask = get_external_trace_mask();
};

} // namespace qrtp::test
