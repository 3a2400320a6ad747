/*
 * Appends trace lines to a file under a mutex, each as its level and text, such as "2 started";
 * without an open file they are dropped.
 */
#include "util/file_trace.h"

CmResult CCmQloTrace::Open(const std::string& path)
{
    const std::scoped_lock lock(m_mutex);
    Close();
    m_file = std::fopen(path.c_str(), "a");
    return m_file != nullptr ? CM_OK : CM_ERROR_NOT_AVAILABLE;
}

void CCmQloTrace::Write(uint32_t level, std::string_view text)
{
    const std::scoped_lock lock(m_mutex);
    if (m_file == nullptr)
        return;
    std::fprintf(m_file, "%u %.*s\n", level, static_cast<int>(text.size()), text.data());
    // Flushing each line keeps it from being lost in the process's buffer if the program dies.
    std::fflush(m_file);
}

void CCmQloTrace::Close()
{
    const std::scoped_lock lock(m_mutex);
    if (m_file != nullptr)
        std::fclose(m_file);
    m_file = nullptr;
}
