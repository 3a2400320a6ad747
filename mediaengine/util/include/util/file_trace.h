#pragma once

#include "util/export.h"
#include "util/result.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

/// Appends trace lines to a file that the host names, one line each. Thread-safe.
class QRTP_API CCmQloTrace {
public:
    CCmQloTrace() = default;
    CCmQloTrace(const CCmQloTrace&) = delete;
    CCmQloTrace& operator=(const CCmQloTrace&) = delete;
    ~CCmQloTrace() { Close(); }

    /// Closes an earlier file. CM_ERROR_NOT_AVAILABLE when the file cannot be opened for appending.
    CmResult Open(const std::string& path);
    /// Writes "<level> <text>" and a line end; nothing while no file is open.
    void Write(uint32_t level, std::string_view text);
    void Close();

private:
    std::recursive_mutex m_mutex;
    std::FILE* m_file = nullptr; ///< Guarded by m_mutex.
};
