#include "util/thread_manager.h"

bool CCmThreadManager::CListenElement::operator<(const CListenElement& other) const
{
    for (size_t i = 0; i < address.size(); ++i) {
        const auto left = static_cast<unsigned char>(address[i]);
        const auto right = static_cast<unsigned char>(i < other.address.size() ? other.address[i] : '\0');
        if (left != right)
            return left < right;
    }
    if (port != other.port)
        return port < other.port;
    return type < other.type;
}

CCmThreadManager& CCmThreadManager::Instance()
{
    static auto& manager = *new CCmThreadManager;
    return manager;
}

void CCmThreadManager::GetLinkSummaryInfo(LinkSummaryMap& summaries)
{
    const std::scoped_lock lock(m_singletonMutex);
    summaries = m_linkSummaries;
}

void ThreadWaiter::Signal()
{
    const std::scoped_lock lock(m_mutex);
    if (m_count == 0 || --m_count != 0)
        return;
    m_released.notify_all();
}

void ThreadWaiter::Wait()
{
    std::unique_lock lock(m_mutex);
    m_released.wait(lock, [this] { return m_count == 0; });
}
