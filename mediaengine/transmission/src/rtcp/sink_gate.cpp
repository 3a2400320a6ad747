/*
 * Counts the calls under way per thread, and closes by raising the flag first and then waiting
 * until no thread but the closing one is inside.
 */
#include "rtcp/sink_gate.h"

namespace qrtp {

std::optional<CSinkGate::Pass> CSinkGate::Enter()
{
    const std::scoped_lock lock(m_mutex);
    if (m_closed)
        return std::nullopt;
    ++m_inside[std::this_thread::get_id()];
    return std::optional<Pass>(std::in_place, *this);
}

void CSinkGate::Leave()
{
    const std::scoped_lock lock(m_mutex);
    // Looked up by the calling thread, so a Pass must end on the thread that entered.
    const auto entry = m_inside.find(std::this_thread::get_id());
    if (entry != m_inside.end() && --entry->second == 0)
        m_inside.erase(entry);
    m_left.notify_all();
}

void CSinkGate::Close()
{
    std::unique_lock lock(m_mutex);
    m_closed = true;
    const auto self = std::this_thread::get_id();
    m_left.wait(lock, [&] { return m_inside.empty() || (m_inside.size() == 1 && m_inside.begin()->first == self); });
}

bool CSinkGate::IsClosed() const
{
    const std::scoped_lock lock(m_mutex);
    return m_closed;
}

} // namespace qrtp
