#include "context/rtp_stream_map.h"

namespace qrtp {

CRTPStreamMap::StreamRef CRTPStreamMap::FindStream(uint32_t ssrc) const
{
    const std::scoped_lock lock(m_mutex);
    const auto found = m_streams.find(ssrc);
    return found != m_streams.end() ? found->second : StreamRef();
}

bool CRTPStreamMap::AddStream(uint32_t ssrc, StreamRef stream)
{
    const std::scoped_lock lock(m_mutex);
    auto [entry, inserted] = m_streams.try_emplace(ssrc, stream);
    if (inserted)
        return true;
    if (!entry->second.expired())
        return false;
    // The entry's stream is gone and its deleter has not come by yet; the new stream takes the SSRC.
    entry->second = std::move(stream);
    return true;
}

size_t CRTPStreamMap::RemoveStream(uint32_t ssrc)
{
    const std::scoped_lock lock(m_mutex);
    m_streams.erase(ssrc);
    return m_streams.size();
}

size_t CRTPStreamMap::RemoveStream(uint32_t ssrc, const ISessionStream* stream)
{
    // Released after the mutex, should it be the entry's last reference.
    std::shared_ptr<ISessionStream> current;
    const std::scoped_lock lock(m_mutex);
    const auto found = m_streams.find(ssrc);
    if (found == m_streams.end())
        return m_streams.size();
    current = found->second.lock();
    if (!current || current.get() == stream)
        m_streams.erase(found);
    return m_streams.size();
}

void CRTPStreamMap::GetStreams(std::vector<StreamRef>& streams) const
{
    const std::scoped_lock lock(m_mutex);
    streams.clear();
    streams.reserve(m_streams.size());
    for (const auto& [ssrc, stream] : m_streams)
        streams.push_back(stream);
}

size_t CRTPStreamMap::Size() const
{
    const std::scoped_lock lock(m_mutex);
    return m_streams.size();
}

} // namespace qrtp
